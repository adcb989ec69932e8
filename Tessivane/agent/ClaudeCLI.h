#pragma once

#include "Tessivane/base/ProcessRunner.h"

#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <variant>



namespace tessivane {

// Finds the Claude command-line tool and opens a terminal in which the user signs in.
class ClaudeBinaryDiscovery {
public:
    virtual ~ClaudeBinaryDiscovery() = default;
    virtual std::optional<QString> findClaudeBinary() = 0;
    // Never fails from the caller's point of view.
    // False when no terminal could be found or started.
    virtual bool openLoginTerminal(const QString &claudePath) = 0;
};

// The CLI's own sign-in command, as its help lists it under `auth`. A bare
// `claude login` is not one: the CLI takes "login" as the prompt of a chat.
const QStringList &claudeLoginArguments();
// The command that signs in to Claude, as a user types it into a terminal.
QString claudeLoginCommand(const QString &claudePath);

class DefaultClaudeBinaryDiscovery : public ClaudeBinaryDiscovery {
public:
    // Starts a terminal program detached; a stand-in can run the script itself.
    using TerminalLauncher = std::function<bool(const QString &program, const QStringList &arguments)>;

    struct Options {
        TerminalLauncher launcher;                                   // empty: QProcess::startDetached
        std::function<std::optional<QString>()> findTerminal;        // empty: findTerminalProgram
        std::function<std::optional<QString>(const QString &)> resolveViaLoginShell; // empty: the runner's
        QString temporaryDirectory;                                  // empty: QDir::tempPath()
    };

    DefaultClaudeBinaryDiscovery();
    explicit DefaultClaudeBinaryDiscovery(Options options);

    std::optional<QString> findClaudeBinary() override;
    bool openLoginTerminal(const QString &claudePath) override;

    // The fixed and nvm candidates, in lookup order, for a home folder.
    static QStringList candidatePaths(const QString &home);
    // $TERMINAL, x-terminal-emulator, then the common terminals.
    static std::optional<QString> findTerminalProgram();
    // The arguments that make `terminal` run `script`.
    static QStringList terminalArguments(const QString &terminal, const QString &script);
    static QString loginScript(const QString &claudePath, const QString &scriptPath, const QString &folder);
    // Writes the script into a new private folder; the path, or nothing on failure.
    static std::optional<QString> writeLoginScript(const QString &claudePath, const QString &temporaryDirectory);

private:
    Options m_options;
};

// A one-shot child process's output and status.
struct CommandResult {
    QString stdoutText; // empty when not valid UTF-8
    QString stderrText;
    int exitCode = 0;
};

struct CommandError {
    struct LaunchFailed {
        QString message;
    };
    struct Timeout {};
    std::variant<LaunchFailed, Timeout> value;

    QString description() const;
    bool isTimeout() const { return std::holds_alternative<Timeout>(value); }
};

// A finished child's outcome as runCommand reports it.
std::expected<CommandResult, CommandError> commandOutcome(const ProcessResult &result);

// Runs `program` with an argument list and a time limit; at the limit the whole
// process group is ended (SIGTERM, then SIGKILL after 3 s). A nonzero status is a result.
QCoro::Task<std::expected<CommandResult, CommandError>>
runCommand(QString program, QStringList arguments, std::chrono::milliseconds limit,
           std::optional<QProcessEnvironment> environment = std::nullopt);

} // namespace tessivane
