#include "Tessivane/agent/AgentSDKInstall.h"

#include "Tessivane/base/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QSysInfo>

namespace tessivane::AgentSDKInstall {

namespace {

// package.json files are small; a larger one is not the SDK's.
constexpr qint64 kPackageJsonMaxBytes = 1024 * 1024;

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

std::optional<QString> findWhole(const QString &nodePath, const QString &bridgeScript)
{
    const QString package = QString::fromLatin1(kPackage);
    const QString nodePrefix = QFileInfo(QFileInfo(nodePath).absolutePath()).absolutePath();
    const QStringList candidates{
        QFileInfo(bridgeScript).absolutePath() + QStringLiteral("/node_modules/") + package,
        nodePrefix + QStringLiteral("/lib/node_modules/") + package,
        Paths::nodeRuntimeDir() + QStringLiteral("/lib/node_modules/") + package,
    };
    for (const QString &candidate : candidates) {
        if (isWhole(candidate))
            return QDir::cleanPath(candidate);
    }
    return std::nullopt;
}

} // namespace tessivane::AgentSDKInstall
