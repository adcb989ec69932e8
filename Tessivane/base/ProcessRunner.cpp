/*
 * Runs a child in a process group of its own, gathers its output and turns its end into one
 * ProcessResult, as a coroutine that needs a running event loop. runProcess() first settles
 * whether the child started, then repeats short waits, checking the stop token and the deadline
 * between them; either one has the whole group terminated. The output handlers write into buffers
 * in the coroutine frame, so they must be disconnected before the frame goes, as the QProcess
 * outlives it until the event loop deletes it.
 */
#include "Tessivane/base/ProcessRunner.h"

#include "Tessivane/base/Clock.h"
#include "Tessivane/base/Wakeup.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcProcess, "tessivane.process")

namespace tessivane {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kReapLimit = std::chrono::seconds(10);

// Waits until the process finishes, the deadline passes or the token stops.
// Polls every 0.1 s so the deadline is honoured on the continuous clock.
QCoro::Task<> waitStep(QProcess *process, std::stop_token token)
{
    Wakeup wakeup(std::move(token));
    QObject::connect(process, &QProcess::finished, &wakeup, &Wakeup::wake);
    QTimer tick;
    tick.setSingleShot(true);
    QObject::connect(&tick, &QTimer::timeout, &wakeup, &Wakeup::wake);
    tick.start(kPollInterval);
    co_await wakeup;
}

bool isRunning(const QProcess *process)
{
    return process->state() != QProcess::NotRunning;
}

void signalGroup(QProcess *process, int sig)
{
    // processId() is 0 when no child runs, and kill() with 0 would signal our own group, so that
    // case must return.
    const qint64 pid = process->processId();
    if (pid <= 0)
        return;
    // The child leads its own group, so its helpers get the signal too.
    if (::kill(-pid_t(pid), sig) != 0)
        ::kill(pid_t(pid), sig);
}

QCoro::Task<> waitUntil(QProcess *process, Clock::time_point deadline)
{
    Clock &clock = Clock::current();
    // An empty token goes in, so a stop request cannot shorten the grace period.
    while (isRunning(process) && clock.now() < deadline)
        co_await waitStep(process, std::stop_token());
}

// Ends a running child: SIGTERM, then SIGKILL after the grace period.
QCoro::Task<> terminate(QProcess *process, std::chrono::milliseconds grace)
{
    signalGroup(process, SIGTERM);
    co_await waitUntil(process, Clock::current().now() + grace);
    if (isRunning(process)) {
        signalGroup(process, SIGKILL);
        // A child stuck in the kernel may outlast even SIGKILL, so this wait is bounded too and
        // the caller has to check again whether the child ended.
        co_await waitUntil(process, Clock::current().now() + kReapLimit);
    }
}

} // namespace

void endProcessGroup(qint64 groupId, std::chrono::milliseconds grace)
{
    // Never our own group, nor init's.
    if (groupId <= 1 || pid_t(groupId) == ::getpgrp())
        return;
    const pid_t group = -pid_t(groupId);
    // Signal 0 delivers nothing; it only tells whether the group can still be signalled.
    if (::kill(group, 0) != 0)
        return; // nobody left
    ::kill(group, SIGTERM);
    // The timer fires from this thread's event loop, so SIGKILL follows only while that loop runs.
    // The group is probed again because it may have emptied during the grace period.
    QTimer::singleShot(grace, [group] {
        if (::kill(group, 0) == 0)
            ::kill(group, SIGKILL);
    });
}

QCoro::Task<ProcessResult> runProcess(ProcessRequest request, std::stop_token token)
{
    ProcessResult result;
    if (token.stop_requested()) {
        result.end = ProcessResult::End::Stopped;
        co_return result;
    }

    // On the heap, because destroying a QProcess whose child still runs kills it and waits, which
    // would block this thread.
    auto *process = new QProcess();
    process->setProgram(request.program);
    process->setArguments(request.arguments);
    if (request.environment)
        process->setProcessEnvironment(*request.environment);
    if (!request.workingDirectory.isEmpty())
        process->setWorkingDirectory(request.workingDirectory);
    const pid_t parent = ::getpid();
    // This runs in the child between fork and exec, so it must keep to plain system calls, without
    // Qt or allocation. setpgid() makes the child's process id its group id too, which
    // signalGroup() and endProcessGroup() rely on.
    process->setChildProcessModifier([inherited = request.inheritedDescriptor, endWith = request.endWithParent, parent] {
        ::setpgid(0, 0);
        if (endWith) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // We may have ended before that took effect.
            if (::getppid() != parent)
                ::_exit(127);
        }
        if (inherited >= 0)
            ::fcntl(inherited, F_SETFD, 0);
    });

    QByteArray out;
    QByteArray err;
    const auto keep = [limit = request.outputLimit](QByteArray &into, QByteArray bytes) {
        // With a limit of 10 and 8 bytes held, a chunk of 5 is cut to 2; once 10 are held, later
        // chunks are cut to nothing.
        if (limit)
            bytes.truncate(std::clamp<qsizetype>(*limit - into.size(), 0, bytes.size()));
        into += bytes;
    };
    QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                     [&out, &keep, process] { keep(out, process->readAllStandardOutput()); });
    QObject::connect(process, &QProcess::readyReadStandardError, process,
                     [&err, &keep, process] { keep(err, process->readAllStandardError()); });

    process->start(QIODevice::ReadWrite);
    // Wait only while the start is undecided: if it is already settled, neither signal would come
    // again to wake us.
    if (process->state() == QProcess::Starting) {
        Wakeup started;
        QObject::connect(process, &QProcess::started, &started, &Wakeup::wake);
        QObject::connect(process, &QProcess::errorOccurred, &started, &Wakeup::wake);
        co_await started;
    }
    if (process->state() == QProcess::NotRunning && process->error() == QProcess::FailedToStart) {
        result.end = ProcessResult::End::FailedToStart;
        result.errorText = process->errorString();
        delete process; // never started, so nothing blocks
        co_return result;
    }
    // Taken now, because processId() no longer gives it after the exit, when endProcessGroup()
    // needs it.
    const qint64 groupId = process->processId();
    if (request.onStarted)
        request.onStarted(groupId);
    if (!request.standardInput.isEmpty())
        process->write(request.standardInput);
    process->closeWriteChannel();

    Clock &clock = Clock::current();
    // The limit counts from here, after the start, not from the call.
    const auto deadline = request.timeLimit ? std::optional(clock.now() + *request.timeLimit) : std::nullopt;
    bool timedOut = false;
    bool stopped = false;
    while (isRunning(process)) {
        // Checked before the deadline, so when both apply the result is Stopped.
        if (token.stop_requested()) {
            stopped = true;
            break;
        }
        if (deadline && clock.now() >= *deadline) {
            timedOut = true;
            break;
        }
        co_await waitStep(process, token);
    }
    if (timedOut || stopped)
        co_await terminate(process, request.gracePeriod);

    keep(out, process->readAllStandardOutput());
    keep(err, process->readAllStandardError());
    if (request.endGroupAtExit)
        endProcessGroup(groupId, request.gracePeriod);
    result.standardOutput = std::move(out);
    result.standardError = std::move(err);
    result.exitCode = process->exitCode();
    // Our own reasons come first: a child ended by our SIGTERM or SIGKILL also reports CrashExit
    // and would otherwise count as Crashed.
    if (timedOut) {
        result.end = ProcessResult::End::TimedOut;
    } else if (stopped) {
        result.end = ProcessResult::End::Stopped;
    } else if (process->exitStatus() == QProcess::CrashExit) {
        result.end = ProcessResult::End::Crashed;
        // On Unix, exitCode() holds the signal number after a crash, so a child ended by SIGSEGV
        // gives 11.
        result.signal = process->exitCode();
    } else {
        result.end = ProcessResult::End::Exited;
    }

    QObject::disconnect(process, nullptr, nullptr, nullptr);
    if (isRunning(process)) {
        // Unkillable for now: let it be reaped later rather than block here.
        qCWarning(lcProcess) << "child" << process->processId() << "did not end after SIGKILL";
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    } else {
        process->deleteLater();
    }
    co_return result;
}

} // namespace tessivane
