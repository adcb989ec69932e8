#include "Tessivane/agent/AgentSDKInstall.h"

#include "Tessivane/agent/ClaudeCodeRunner.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/base/ProcessRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QSysInfo>

namespace tessivane::AgentSDKInstall {

namespace {

// package.json files are small; a larger one is not the SDK's.
constexpr qint64 kPackageJsonMaxBytes = 1024 * 1024;
// As the bridge waits for `npm root -g`.
constexpr std::chrono::milliseconds kNpmTimeLimit{5000};
constexpr qsizetype kNpmOutputLimit = 64 * 1024;

std::optional<QJsonObject> readPackageJson(const QString &packageDir)
{
    QFile file(packageDir + QStringLiteral("/package.json"));
    if (file.size() > kPackageJsonMaxBytes || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

// The entry `import` loads: exports["."] (a path or its "default"/"import"), else main.
QString entryOf(const QJsonObject &package)
{
    const QJsonValue exports = package.value(QStringLiteral("exports"));
    QJsonValue root = exports.isObject() ? exports.toObject().value(QStringLiteral(".")) : exports;
    if (root.isObject()) {
        const QJsonObject conditions = root.toObject();
        root = conditions.contains(QStringLiteral("import")) ? conditions.value(QStringLiteral("import"))
                                                             : conditions.value(QStringLiteral("default"));
    }
    if (root.isString())
        return root.toString();
    return package.value(QStringLiteral("main")).toString(QStringLiteral("index.js"));
}

// Node's names for this machine's processor.
QString nodeArch()
{
    const QString arch = QSysInfo::currentCpuArchitecture();
    if (arch == u"x86_64")
        return QStringLiteral("x64");
    if (arch == u"i386")
        return QStringLiteral("ia32");
    return arch; // arm64, and the rest as Node.js names them
}

bool hasCli(const QString &packageDir)
{
    // Node resolves the CLI package from the SDK's folder: its own node_modules
    // first, then the node_modules folder the SDK stands in.
    const QString modulesAbove = QFileInfo(packageDir).absolutePath() + QStringLiteral("/..");
    const QString base = QString::fromLatin1(kPackage) + QStringLiteral("-linux-") + nodeArch();
    for (const QString &modules : {packageDir + QStringLiteral("/node_modules"), modulesAbove}) {
        for (const QString &name : {base, base + QStringLiteral("-musl")}) {
            const QFileInfo cli(modules + u'/' + name + QStringLiteral("/claude"));
            if (cli.isFile() && cli.isExecutable())
                return true;
        }
    }
    return false;
}

} // namespace

bool isWhole(const QString &packageDir)
{
    const std::optional<QJsonObject> package = readPackageJson(packageDir);
    if (!package || package->value(QStringLiteral("name")).toString() != QLatin1String(kPackage))
        return false;
    if (!QFileInfo(QDir(packageDir).filePath(entryOf(*package))).isFile())
        return false;
    return hasCli(packageDir);
}

namespace {

// node_modules folders node looks in from `dir` upward, as its module resolution
// lists them (a folder named node_modules gets none of its own).
QStringList modulePaths(const QString &dir)
{
    QStringList paths;
    QString current = QDir::cleanPath(QDir(dir).absolutePath());
    for (;;) {
        if (QFileInfo(current).fileName() != u"node_modules")
            paths << (current == u"/" ? QString() : current) + QStringLiteral("/node_modules");
        const QString parent = QFileInfo(current).path();
        if (parent == current)
            break;
        current = parent;
    }
    return paths;
}

// The SDK's package folder in the first of `dirs` that has one (a package.json).
std::optional<QString> firstPackage(const QStringList &dirs)
{
    for (const QString &dir : dirs) {
        const QString package = dir + u'/' + QString::fromLatin1(kPackage);
        if (QFileInfo(package + QStringLiteral("/package.json")).isFile())
            return QDir::cleanPath(package);
    }
    return std::nullopt;
}

// `npm root -g` as the bridge runs it: from home, with the bridge's environment
// less any relative PATH entry (there a folder's own npm would answer).
QCoro::Task<std::optional<QString>> npmGlobalRoot(QString nodePath)
{
    const QString home = Paths::home();
    const QString cwd = QDir::isAbsolutePath(home) && QFileInfo(home).isDir() ? home : QStringLiteral("/");
    QProcessEnvironment environment = ClaudeCodeRunner::bridgeEnvironment(QFileInfo(nodePath).absolutePath());
    QStringList searchPath = environment.value(QStringLiteral("PATH")).split(u':');
    searchPath.removeIf([](const QString &dir) { return !QDir::isAbsolutePath(dir); });
    environment.insert(QStringLiteral("PATH"), searchPath.join(u':'));
    environment.insert(QStringLiteral("PWD"), cwd);
    const QString npm = QStandardPaths::findExecutable(QStringLiteral("npm"), searchPath);
    if (npm.isEmpty())
        co_return std::nullopt;
    ProcessRequest request;
    request.program = npm;
    request.arguments = {QStringLiteral("root"), QStringLiteral("-g")};
    request.environment = std::move(environment);
    request.workingDirectory = cwd;
    request.timeLimit = kNpmTimeLimit;
    request.outputLimit = kNpmOutputLimit;
    const ProcessResult result = co_await runProcess(std::move(request));
    const QString root = QString::fromUtf8(result.standardOutput).trimmed();
    if (!result.succeeded() || root.isEmpty())
        co_return std::nullopt;
    co_return QDir(cwd).absoluteFilePath(root);
}

} // namespace

QCoro::Task<std::optional<QString>> findLoaded(QString nodePath, QString bridgeScript)
{
    // Node reports its own path resolved, and takes its prefix from there.
    const QString realNode = QFileInfo(nodePath).canonicalFilePath();
    const QString nodePrefix =
        QFileInfo(QFileInfo(realNode.isEmpty() ? nodePath : realNode).absolutePath()).absolutePath();
    const QProcessEnvironment environment =
        ClaudeCodeRunner::bridgeEnvironment(QFileInfo(nodePath).absolutePath());
    // Node's resolution from the bridge's folder, with the bridge's environment.
    QStringList fromBridge = modulePaths(QFileInfo(bridgeScript).absolutePath());
    fromBridge << environment.value(QStringLiteral("NODE_PATH")).split(u':', Qt::SkipEmptyParts);
    const QString home = environment.value(QStringLiteral("HOME"));
    if (!home.isEmpty())
        fromBridge << home + QStringLiteral("/.node_modules") << home + QStringLiteral("/.node_libraries");
    fromBridge << nodePrefix + QStringLiteral("/lib/node");
    if (std::optional<QString> found = firstPackage(fromBridge))
        co_return found;
    if (std::optional<QString> found = firstPackage(modulePaths(nodePrefix + QStringLiteral("/lib/node_modules"))))
        co_return found;
    const std::optional<QString> globalRoot = co_await npmGlobalRoot(nodePath);
    if (!globalRoot)
        co_return std::nullopt;
    co_return firstPackage(modulePaths(*globalRoot));
}

} // namespace tessivane::AgentSDKInstall
