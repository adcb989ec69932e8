#pragma once

#include "Tessivane/base/ProcessRunner.h"
#include "Tessivane/base/TaskHandle.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>

namespace tessivane {

// The lock on the private runtime folder that every process of the user takes
// before it installs into it: an flock on ~/.tessivane/tools/.runtime.lock (beside
// node/, which a Node.js download replaces). The kernel lets it go when the last
// holder of its descriptor ends, also one that crashed.
class RuntimeFolderLock {
public:
    RuntimeFolderLock() = default;
    RuntimeFolderLock(RuntimeFolderLock &&other) noexcept;
    RuntimeFolderLock &operator=(RuntimeFolderLock &&other) noexcept;
    RuntimeFolderLock(const RuntimeFolderLock &) = delete;
    RuntimeFolderLock &operator=(const RuntimeFolderLock &) = delete;
    ~RuntimeFolderLock();

    static QString lockFilePath();
    static constexpr std::chrono::minutes kWaitLimit{10};

    // Waits, checking every 0.2 s, until this process holds the lock; fails when
    // `token` stops, the limit passes or the lock file cannot be made.
    static QCoro::Task<std::expected<RuntimeFolderLock, QString>>
    acquire(std::stop_token token, std::chrono::milliseconds limit = kWaitLimit);
    // The lock if no one holds it now; nothing otherwise. Never waits.
    static std::optional<RuntimeFolderLock> tryAcquire();

    bool isHeld() const { return m_fd >= 0; }
    // Close-on-exec; a child handed it (ProcessRequest::inheritedDescriptor)
    // holds the lock with us until it ends.
    int descriptor() const { return m_fd; }

private:
    explicit RuntimeFolderLock(int fd)
        : m_fd(fd)
    {
    }
    int m_fd = -1;
};

// The one installer of the app's private runtime (~/.tessivane/tools/node): the
// Node.js download and every npm install into its prefix run here, one at a time,
// whichever screen asked. Two npm runs into one prefix corrupt it, and two
// downloads would rename the runtime folder from under each other.
//
// A job asked for while the same job (same key) is queued or running joins it and
// gets its outcome; any other job waits for the one before it. A job runs to its
// end even when everyone who asked for it has gone. Main thread only.
class RuntimeInstaller : public QObject {
    Q_OBJECT
public:
    static RuntimeInstaller &shared();

    // Whether a job is queued or running.
    bool isBusy() const { return !m_jobs.isEmpty(); }
    // Whether that job is queued or running.
    bool hasJob(const QString &key) const;

    template<typename R>
    QCoro::Task<R> run(QString key, std::function<QCoro::Task<R>()> job)
    {
        std::function<QCoro::Task<std::shared_ptr<void>>()> erased = [job]() -> QCoro::Task<std::shared_ptr<void>> {
            R value = co_await job();
            co_return std::make_shared<R>(std::move(value));
        };
        const std::shared_ptr<void> outcome = co_await runErased(std::move(key), std::move(erased));
        // Every caller of a joined job gets its own copy of the one outcome.
        R copy = *std::static_pointer_cast<R>(outcome);
        co_return copy;
    }

    // The keys of the two kinds of job.
    static QString npmKey(const QString &package) { return QStringLiteral("npm ") + package; }
    static QString nodeDownloadKey() { return QStringLiteral("node download"); }

    // The npm that installs into the private prefix: the runtime's own, else the
    // one beside `nodePath` (a system Node.js), else the first on PATH. Empty when
    // there is none.
    static QString findNpm(const QString &nodePath);
    // PATH with the private runtime's bin folder and the folder of `nodePath` first.
    static QProcessEnvironment npmEnvironment(const QString &nodePath);

    // `npm install -g <package>` for the private runtime, under the runtime
    // folder's lock, which npm holds too while it runs. npm installs into a
    // staging prefix beside the runtime; only once it succeeded are the packages
    // and commands it installed moved into the runtime, so a failed or stopped
    // install leaves the runtime as it was. Stopped by `token` or by stopAll();
    // npm ends with this process, however it ends.
    static QCoro::Task<ProcessResult> installPackage(QString npm, QString package, QProcessEnvironment environment,
                                                     std::chrono::milliseconds timeLimit, std::stop_token token = {});

    // The quit: every install under way is stopped (its process group ended,
    // its staging removed) and every later one fails at once.
    void stopAll();
    std::stop_token stopToken() const { return m_stop.get_token(); }
    // SIGKILL to the process group of every install still running; for a quit
    // that cannot wait.
    static void killInstallGroupsNow();
    // For the app's start: removes the staging folders of installs whose app was
    // killed, when no install runs (the lock is free). Otherwise they are another
    // copy's, in use, and the next install sweeps them.
    static void sweepStaleStaging();

Q_SIGNALS:
    void busyChanged();

private:
    struct Job {
        QString key;
        TaskHandle handle;
        std::shared_ptr<void> outcome;
    };

    QCoro::Task<std::shared_ptr<void>> runErased(QString key, std::function<QCoro::Task<std::shared_ptr<void>>()> job);
    static QCoro::Task<> body(RuntimeInstaller *self, std::shared_ptr<Job> job, std::shared_ptr<Job> previous,
                              std::function<QCoro::Task<std::shared_ptr<void>>()> work);

    QList<std::shared_ptr<Job>> m_jobs; // queued and running, in order
    std::stop_source m_stop;
};

} // namespace tessivane
