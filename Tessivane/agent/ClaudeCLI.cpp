#include "Tessivane/agent/ClaudeCLI.h"

#include "Tessivane/agent/ClaudeCodeRunner.h"
#include "Tessivane/base/NumericCompare.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/base/ProcessRunner.h"
#include "Tessivane/base/Utf8.h"

#include <QDir>
#include <QRegularExpression>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessivane {

namespace {

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && !info.isDir() && ::access(QFile::encodeName(path).constData(), X_OK) == 0;
}

// Single quotes keep every character of a path literal to the shell.
QString shellQuoted(const QString &text)
{
    QString quoted = text;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

QString textOrEmpty(const QByteArray &bytes)
{
    return decodeUtf8(bytes).value_or(QString());
}

} // namespace

DefaultClaudeBinaryDiscovery::DefaultClaudeBinaryDiscovery()
    : DefaultClaudeBinaryDiscovery(Options{})
{
}

DefaultClaudeBinaryDiscovery::DefaultClaudeBinaryDiscovery(Options options)
    : m_options(std::move(options))
{
}

QStringList DefaultClaudeBinaryDiscovery::candidatePaths(const QString &home)
{
    // The private runtime's npm prefix comes first: that is where sign-in installs the CLI.
    QStringList candidates{
        home + QStringLiteral("/.tessivane/tools/node/bin/claude"),
        QStringLiteral("/usr/local/bin/claude"),
        QStringLiteral("/opt/homebrew/bin/claude"),
        home + QStringLiteral("/.claude/bin/claude"),
        home + QStringLiteral("/.npm-global/bin/claude"),
        home + QStringLiteral("/.local/bin/claude"),
        home + QStringLiteral("/.local/share/claude/bin/claude"),
    };
    const QString nvmRoot = home + QStringLiteral("/.nvm/versions/node");
    QStringList versions = QDir(nvmRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(versions.begin(), versions.end(),
              [](const QString &a, const QString &b) { return compareNumeric(a, b) > 0; });
    for (const QString &version : versions)
        candidates << nvmRoot + u'/' + version + QStringLiteral("/bin/claude");
    return candidates;
}

std::optional<QString> DefaultClaudeBinaryDiscovery::findClaudeBinary()
{
    for (const QString &candidate : candidatePaths(Paths::home())) {
        if (isExecutableFile(candidate))
            return candidate;
    }
    const auto resolved = m_options.resolveViaLoginShell
                              ? m_options.resolveViaLoginShell(QStringLiteral("claude"))
                              : ClaudeCodeRunner::resolveViaLoginShell(QStringLiteral("claude"));
    if (resolved && isExecutableFile(*resolved))
        return resolved;
    return std::nullopt;
}

std::optional<QString> DefaultClaudeBinaryDiscovery::findTerminalProgram()
{
    QStringList names;
    const QString preferred = qEnvironmentVariable("TERMINAL").trimmed();
    if (!preferred.isEmpty())
        names << preferred;
    names << QStringLiteral("x-terminal-emulator") << QStringLiteral("gnome-terminal") << QStringLiteral("konsole")
          << QStringLiteral("xfce4-terminal") << QStringLiteral("mate-terminal") << QStringLiteral("lxterminal")
          << QStringLiteral("tilix") << QStringLiteral("alacritty") << QStringLiteral("kitty")
          << QStringLiteral("xterm");
    for (const QString &name : names) {
        const QString found = QFileInfo(name).isAbsolute() ? (isExecutableFile(name) ? name : QString())
                                                           : QStandardPaths::findExecutable(name);
        if (!found.isEmpty())
            return found;
    }
    return std::nullopt;
}

QStringList DefaultClaudeBinaryDiscovery::terminalArguments(const QString &terminal, const QString &script)
{
    const QString name = QFileInfo(terminal).fileName();
    // These take the command after "--"; the rest accept "-e program".
    if (name == QLatin1String("gnome-terminal") || name == QLatin1String("kitty")
        || name == QLatin1String("tilix") || name == QLatin1String("mate-terminal"))
        return {QStringLiteral("--"), script};
    return {QStringLiteral("-e"), script};
}

const QStringList &claudeLoginArguments()
{
    static const QStringList arguments{QStringLiteral("auth"), QStringLiteral("login")};
    return arguments;
}

QString DefaultClaudeBinaryDiscovery::loginScript(const QString &claudePath, const QString &scriptPath,
                                                  const QString &folder)
{
    return QStringLiteral("#!/bin/bash\n") + shellQuoted(claudePath) + u' ' + claudeLoginArguments().join(u' ')
           + u'\n'
           + QStringLiteral("rm -f -- ") + shellQuoted(scriptPath) + u'\n'
           + QStringLiteral("rmdir -- ") + shellQuoted(folder) + u'\n';
}

std::optional<QString> DefaultClaudeBinaryDiscovery::writeLoginScript(const QString &claudePath,
                                                                      const QString &temporaryDirectory)
{
    // A fresh folder only we can enter (mkdtemp makes it 0700), so no one can plant
    // or swap the script between writing and running it.
    QByteArray pattern = QFile::encodeName(temporaryDirectory + QStringLiteral("/tessivane-login-XXXXXX"));
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::nullopt;
    const QString folder = QFile::decodeName(pattern);
    const QString scriptPath = folder + QStringLiteral("/tessivane-login.command");
    const QByteArray bytes = loginScript(claudePath, scriptPath, folder).toUtf8();
    const int fd = ::open(QFile::encodeName(scriptPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    if (written) {
        qsizetype offset = 0;
        while (written && offset < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.constData() + offset, size_t(bytes.size() - offset));
            if (n < 0 && errno == EINTR)
                continue;
            written = n > 0;
            offset += n > 0 ? n : 0;
        }
        written = ::fchmod(fd, 0755) == 0 && written;
        written = ::close(fd) == 0 && written;
    }
    if (!written) {
        ::unlink(QFile::encodeName(scriptPath).constData());
        ::rmdir(pattern.constData());
        return std::nullopt;
    }
    return scriptPath;
}

bool DefaultClaudeBinaryDiscovery::openLoginTerminal(const QString &claudePath)
{
    const QString tempDir = m_options.temporaryDirectory.isEmpty() ? QDir::tempPath() : m_options.temporaryDirectory;
    const auto terminal = m_options.findTerminal ? m_options.findTerminal() : findTerminalProgram();
    if (!terminal)
        return false;
    const auto launch = [&](const QString &program, const QStringList &arguments) {
        return m_options.launcher ? m_options.launcher(program, arguments)
                                  : QProcess::startDetached(program, arguments);
    };
    const auto script = writeLoginScript(claudePath, tempDir);
    if (!script) {
        // A plain terminal at least; the command still has to be typed.
        launch(*terminal, {});
        return false;
    }
    if (!launch(*terminal, terminalArguments(*terminal, *script))) {
        // Nothing will run it; don't leave it behind.
        QFile::remove(*script);
        QDir().rmdir(QFileInfo(*script).path());
        return false;
    }
    return true;
}

QString claudeLoginCommand(const QString &claudePath)
{
    // Plain paths stay readable; anything a shell would split is quoted.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+-]+$"));
    return (plain.match(claudePath).hasMatch() ? claudePath : shellQuoted(claudePath)) + u' '
           + claudeLoginArguments().join(u' ');
}

QString CommandError::description() const
{
    if (const auto *launch = std::get_if<LaunchFailed>(&value))
        return launch->message;
    return QStringLiteral("Command timed out");
}

QCoro::Task<std::expected<CommandResult, CommandError>>
runCommand(QString program, QStringList arguments, std::chrono::milliseconds limit,
           std::optional<QProcessEnvironment> environment)
{
    ProcessRequest request;
    request.program = std::move(program);
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    request.timeLimit = limit;
    const ProcessResult result = co_await runProcess(std::move(request));
    co_return commandOutcome(result);
}

std::expected<CommandResult, CommandError> commandOutcome(const ProcessResult &result)
{
    switch (result.end) {
    case ProcessResult::End::Exited:
    case ProcessResult::End::Crashed: {
        CommandResult out;
        out.stdoutText = textOrEmpty(result.standardOutput);
        out.stderrText = textOrEmpty(result.standardError);
        // A shell reports death by signal N as 128 + N; do the same.
        out.exitCode = result.end == ProcessResult::End::Exited ? result.exitCode : 128 + result.signal;
        return out;
    }
    case ProcessResult::End::TimedOut:
        return std::unexpected(CommandError{CommandError::Timeout{}});
    case ProcessResult::End::FailedToStart:
    case ProcessResult::End::Stopped:
        break;
    }
    return std::unexpected(CommandError{CommandError::LaunchFailed{result.errorText}});
}

} // namespace tessivane
