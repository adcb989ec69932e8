#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

namespace tessivane {

// One run of a child process: an executable and its argument list, never a shell
// unless the program is one on purpose.
struct ProcessRequest {
    QString program;
    QStringList arguments;
    std::optional<QProcessEnvironment> environment; // nullopt: inherit ours
    QString workingDirectory;                        // empty: ours
    QByteArray standardInput;                        // written, then the pipe is closed
    std::optional<std::chrono::milliseconds> timeLimit;
    std::chrono::milliseconds gracePeriod{3000};     // between SIGTERM and SIGKILL
    // Bytes kept of each output stream; the rest is read and dropped. nullopt: all.
    std::optional<qsizetype> outputLimit;
    // Once the child has exited, whatever it left in its process group (the
    // helpers a wrapper script started) gets SIGTERM, then SIGKILL after the grace period.
    bool endGroupAtExit = false;
    // The child gets SIGKILL when this process ends, whichever way it ends (a crash,
    // SIGKILL). Tied by the kernel to the thread that starts the child: start such
    // children from the main thread only.
    bool endWithParent = false;
    // A descriptor of ours (opened close-on-exec) the child keeps open across its
    // exec, e.g. a lock it is to hold for as long as it runs. -1: none.
    int inheritedDescriptor = -1;
    // Told the child's process id (its group id too) once it runs.
    std::function<void(qint64)> onStarted;
};

struct ProcessResult {
    enum class End {
        Exited,        // exitCode holds the status
        Crashed,       // signal holds the signal that ended it
        FailedToStart, // errorText says why
        TimedOut,      // the time limit passed; the process group was terminated
        Stopped,       // the stop token was stopped; the process group was terminated
    };
    End end = End::FailedToStart;
    int exitCode = -1;
    int signal = 0;
    QByteArray standardOutput;
    QByteArray standardError;
    QString errorText;

    bool succeeded() const { return end == End::Exited && exitCode == 0; }
};

// Runs the process to its end. The time limit is checked every 0.1 s on the
// continuous clock; on time-out or stop the child's process group gets SIGTERM,
// then SIGKILL after the grace period.
QCoro::Task<ProcessResult> runProcess(ProcessRequest request, std::stop_token token = {});

// For a child that led its own process group and has exited: whatever it left
// in the group (the tools it started) gets SIGTERM now and SIGKILL after the
// grace period. Returns at once; a group already empty is left alone.
void endProcessGroup(qint64 groupId, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

} // namespace tessivane
