// Where node and agent-bridge.js are found, and the environment the bridge gets.

#include "Tessivane/agent/ClaudeCodeRunner.h"
#include "Tessivane/base/NumericCompare.h"

#include "Tessivane/base/Paths.h"
#include "Tessivane/base/Resources.h"
#include "Tessivane/base/Utf8.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace tessivane {

namespace {

// A login profile that hangs must not hang the caller with it.
constexpr int kLookupLimitMs = 5000;

bool isExecutableFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    return info.exists() && !info.isDir() && ::access(QFile::encodeName(path).constData(), X_OK) == 0;
}


// Runs a lookup command with no stdin and a time limit; its whole standard output,
// trimmed, must be the path of an executable.
std::optional<QString> runLookup(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    // Its own group, so a timed-out profile's helpers go with the shell.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(kLookupLimitMs))
        return std::nullopt;
    // Both pipes are drained while waiting, so a chatty profile cannot stall it.
    if (!process.waitForFinished(kLookupLimitMs)) {
        const qint64 pid = process.processId();
        if (pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
        process.waitForFinished(1000);
        return std::nullopt;
    }
    const std::optional<QString> output = decodeUtf8(process.readAllStandardOutput());
    if (!output)
        return std::nullopt;
    const QString path = output->trimmed();
    if (path.isEmpty() || !isExecutableFile(path))
        return std::nullopt;
    return path;
}

// Command names are ours ("node", "claude"), but they go into shell text: refuse
// anything a shell could read as more than a word.
bool isPlainCommandName(const QString &name)
{
    if (name.isEmpty())
        return false;
    return std::all_of(name.begin(), name.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-'
            || c == u'_' || c == u'.';
    });
}

} // namespace

QString ClaudeCodeRunner::parentDirectory(const QString &path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(u'/'))
        trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf(u'/');
    if (slash < 0)
        return QString();
    if (slash == 0)
        return QStringLiteral("/");
    return trimmed.left(slash);
}

std::optional<QString> ClaudeCodeRunner::findNode()
{
    const QString home = Paths::home();
    // /usr/bin/node is where Debian's and most distributions' packages put it.
    const QStringList candidates{
        home + QStringLiteral("/.tessivane/tools/node/bin/node"),
        QStringLiteral("/usr/local/bin/node"),
        QStringLiteral("/usr/bin/node"),
        QStringLiteral("/opt/homebrew/bin/node"),
        home + QStringLiteral("/.claude/local/bin/node"),
        home + QStringLiteral("/.local/bin/node"),
    };
    for (const QString &candidate : candidates) {
        if (isExecutableFile(candidate))
            return candidate;
    }
    if (auto nvm = findNodeInNvm(home))
        return nvm;
    if (auto viaShell = resolveViaLoginShell(QStringLiteral("node")))
        return viaShell;
    return resolveViaWhich(QStringLiteral("node"));
}

std::optional<QString> ClaudeCodeRunner::findNodeInNvm(const QString &homeDirectory)
{
    const QString versionsDir = homeDirectory + QStringLiteral("/.nvm/versions/node");
    const QFileInfo info(versionsDir);
    if (!info.isDir() || !info.isReadable())
        return std::nullopt;
    QStringList names = QDir(versionsDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                    QDir::Unsorted);
    std::stable_sort(names.begin(), names.end(),
                     [](const QString &a, const QString &b) { return compareNumeric(a, b) > 0; });
    for (const QString &name : names) {
        const QString candidate = versionsDir + u'/' + name + QStringLiteral("/bin/node");
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::optional<QString> ClaudeCodeRunner::resolveViaLoginShell(const QString &command)
{
    if (!isPlainCommandName(command))
        return std::nullopt;
    QString shell = qEnvironmentVariable("SHELL");
    if (!qEnvironmentVariableIsSet("SHELL"))
        shell = QStringLiteral("/bin/zsh");
    return runLookup(shell, {QStringLiteral("-lc"), QStringLiteral("which ") + command});
}

std::optional<QString> ClaudeCodeRunner::resolveViaWhich(const QString &command)
{
    if (command.isEmpty())
        return std::nullopt;
    return runLookup(QStringLiteral("/usr/bin/which"), {command});
}

std::optional<QString> ClaudeCodeRunner::findBridgeScript()
{
    const QString name = QStringLiteral("agent-bridge.js");
    QStringList candidates{Resources::path(name)};
    if (QCoreApplication::instance()) {
        const QString exeDir = QCoreApplication::applicationDirPath();
        candidates << exeDir + QStringLiteral("/Resources/") + name
                   << exeDir + QStringLiteral("/../share/tessivane/") + name;
    }
    for (const QString &candidate : candidates) {
        const QFileInfo info(candidate);
        if (info.exists())
            return QDir::cleanPath(info.absoluteFilePath());
    }
    return std::nullopt;
}

QProcessEnvironment ClaudeCodeRunner::bridgeEnvironment(const QString &nodeDirectory)
{
    static const char *const allowList[] = {
        "PATH", "HOME", "USER", "LANG", "SHELL", "TMPDIR", "LC_ALL", "LC_CTYPE", "TERM", "SSH_AUTH_SOCK",
        "ANTHROPIC_API_KEY",
    };
    const QProcessEnvironment inherited = QProcessEnvironment::systemEnvironment();
    const QString basePath = inherited.contains(QStringLiteral("PATH")) ? inherited.value(QStringLiteral("PATH"))
                                                                        : QStringLiteral("/usr/bin:/bin");
    QProcessEnvironment environment;
    for (const char *name : allowList) {
        const QString key = QString::fromLatin1(name);
        if (inherited.contains(key))
            environment.insert(key, inherited.value(key));
    }
    environment.insert(QStringLiteral("PATH"), nodeDirectory + u':' + basePath);
    // The guided install puts the SDK into the private runtime's prefix even when
    // the node that runs the bridge is the system's, which never looks there.
    environment.insert(QStringLiteral("NODE_PATH"), Paths::nodeRuntimeDir() + QStringLiteral("/lib/node_modules"));
    environment.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
    environment.insert(QStringLiteral("FORCE_COLOR"), QStringLiteral("0"));
    return environment;
}

} // namespace tessivane
