/*
 * Runs npm installs into a runtime folder that several processes may share. runErased queues jobs
 * inside this process, while RuntimeFolderLock, an flock on a file, keeps other processes out.
 * installPackage takes the lock, lets npm write into a staging folder and moves the outcome into
 * the runtime by rename. stopAll asks for a stop through a stop source, whereas
 * killInstallGroupsNow kills the npm process groups outright, using the set of pids kept while
 * they run.
 */
#include "Tessivane/agent/RuntimeInstaller.h"

#include "Tessivane/base/Clock.h"
#include "Tessivane/base/Paths.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

Q_LOGGING_CATEGORY(lcRuntimeInstaller, "tessivane.agent.runtime-installer")

namespace tessivane {

namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(200);
const QString kStagingPrefix = QStringLiteral("npm-staging-");

// Process groups of the installs running now.
QSet<qint64> &installGroups()
{
    static QSet<qint64> groups;
    return groups;
}

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Left by installs that could not clean up (their app was killed); call only
// with the runtime lock held, so none of them is in use.
void removeStaleStaging(const QString &toolsDir)
{
    for (const QString &stale : QDir(toolsDir).entryList({kStagingPrefix + u'*'}, QDir::Dirs | QDir::Hidden))
        QDir(toolsDir + u'/' + stale).removeRecursively();
}

// What one install into `staging` put there, moved into `runtime`: each
// package folder of lib/node_modules (scoped ones one level down) and each
// command of bin, each replacing its old copy in one rename. The commands are
// relative links into lib/node_modules, so they point at the moved packages.
std::optional<QString> moveInstalled(const QString &staging, const QString &runtime)
{
    // Old copies are parked inside the staging folder, so they go away with it when installPackage
    // returns. rename(2) works only within one file system, so staging and runtime must share one.
    const QString trash = staging + QStringLiteral("/.replaced");
    QDir().mkpath(trash);
    int replaced = 0;
    // Puts one entry at its target; if the move fails, it tries to put the old folder back.
    // Earlier calls are not undone, so an error halfway leaves the packages moved so far in place.
    const auto place = [&](const QString &from, const QString &to) -> std::optional<QString> {
        QDir().mkpath(QFileInfo(to).path());
        const QFileInfo old(to);
        QString moved;
        if (old.isDir() && !old.isSymLink()) {
            // rename(2) cannot replace a non-empty folder: set the old one aside first.
            moved = trash + u'/' + QString::number(replaced++);
            if (::rename(QFile::encodeName(to).constData(), QFile::encodeName(moved).constData()) != 0)
                return QStringLiteral("Cannot replace ") + to + QStringLiteral(": ") + errnoText();
        }
        if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
            // The text is built before the old folder is put back, because that second rename may
            // change errno.
            const QString error = QStringLiteral("Cannot move ") + from + QStringLiteral(" into the runtime: ")
                                  + errnoText();
            if (!moved.isEmpty())
                ::rename(QFile::encodeName(moved).constData(), QFile::encodeName(to).constData());
            return error;
        }
        return std::nullopt;
    };
    // Listed first: once the packages have moved, these links dangle here.
    const QFileInfoList commands =
        QDir(staging + QStringLiteral("/bin")).entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    const QString modules = staging + QStringLiteral("/lib/node_modules");
    for (const QString &name : QDir(modules).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (name.startsWith(u'.'))
            continue; // npm's own bookkeeping
        const QString target = runtime + QStringLiteral("/lib/node_modules/") + name;
        // A folder such as @scope may hold several packages, so its children are moved one by one:
        // replacing the folder whole would drop packages of that scope installed earlier.
        if (name.startsWith(u'@')) {
            for (const QString &scoped : QDir(modules + u'/' + name).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                if (auto error = place(modules + u'/' + name + u'/' + scoped, target + u'/' + scoped))
                    return error;
            }
        } else if (auto error = place(modules + u'/' + name, target)) {
            return error;
        }
    }
    for (const QFileInfo &command : commands) {
        if (auto error = place(command.filePath(), runtime + QStringLiteral("/bin/") + command.fileName()))
            return error;
    }
    return std::nullopt;
}

} // namespace

// Leaves -1 behind, so a single object closes the descriptor.
RuntimeFolderLock::RuntimeFolderLock(RuntimeFolderLock &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

RuntimeFolderLock &RuntimeFolderLock::operator=(RuntimeFolderLock &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

RuntimeFolderLock::~RuntimeFolderLock()
{
    // Closed, not unlocked: a child still holding the descriptor keeps the lock.
    if (m_fd >= 0)
        ::close(m_fd);
}

QString RuntimeFolderLock::lockFilePath()
{
    return Paths::toolsDir() + QStringLiteral("/.runtime.lock");
}

// Tries, then sleeps 200 ms, until the lock is free, the limit has passed or the token stops the
// wait. The limit is tested after each failed try, so even a zero limit gets one attempt. With 500
// ms the tries fall at about 0, 200, 400 and 600 ms, and the last one reports the timeout.
QCoro::Task<std::expected<RuntimeFolderLock, QString>> RuntimeFolderLock::acquire(std::stop_token token,
                                                                                  std::chrono::milliseconds limit)
{
    const QString path = lockFilePath();
    QDir().mkpath(QFileInfo(path).path());
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        co_return std::unexpected(QStringLiteral("Cannot open ") + path + QStringLiteral(": ") + errnoText());
    RuntimeFolderLock lock(fd);
    const QDeadlineTimer deadline(limit);
    bool told = false;
    while (true) {
        // LOCK_NB makes a held lock return at once with EWOULDBLOCK; a blocking flock would freeze
        // the thread that runs this coroutine.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            co_return std::move(lock);
        if (errno != EWOULDBLOCK && errno != EINTR)
            co_return std::unexpected(QStringLiteral("Cannot lock ") + path + QStringLiteral(": ") + errnoText());
        if (!told) {
            qCInfo(lcRuntimeInstaller) << "another install into the runtime is under way; waiting for it";
            told = true;
        }
        if (deadline.hasExpired())
            co_return std::unexpected(QStringLiteral("Another install into the runtime folder is still running."));
        const bool slept = co_await sleepFor(kLockPoll, token);
        if (!slept)
            co_return std::unexpected(QStringLiteral("The install was stopped."));
    }
}

std::optional<RuntimeFolderLock> RuntimeFolderLock::tryAcquire()
{
    const int fd = ::open(QFile::encodeName(lockFilePath()).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt; // no lock file: nothing was ever installed here
    RuntimeFolderLock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return std::nullopt;
    return lock;
}

// Does nothing while an install holds the lock. The lock object lives through the removal, so no
// new install can create its staging meanwhile.
void RuntimeInstaller::sweepStaleStaging()
{
    if (const std::optional<RuntimeFolderLock> lock = RuntimeFolderLock::tryAcquire())
        removeStaleStaging(Paths::toolsDir());
}

void RuntimeInstaller::stopAll()
{
    m_stop.request_stop();
}

void RuntimeInstaller::killInstallGroupsNow()
{
    // A negative pid addresses a whole group. The test keeps out 0 and 1, since kill(0) would hit
    // our own group and kill(-1) every process we may signal, and also spares the app's own group.
    for (const qint64 group : installGroups()) {
        if (group > 1 && pid_t(group) != ::getpgrp())
            ::kill(-pid_t(group), SIGKILL);
    }
}

QCoro::Task<ProcessResult> RuntimeInstaller::installPackage(QString npm, QString package,
                                                            QProcessEnvironment environment,
                                                            std::chrono::milliseconds timeLimit,
                                                            std::stop_token token)
{
    ProcessResult result;
    const std::stop_token quit = shared().stopToken();
    // Either token ends the wait and the run.
    std::stop_source stop;
    std::stop_callback fromCaller(token, [&stop] { stop.request_stop(); });
    std::stop_callback fromQuit(quit, [&stop] { stop.request_stop(); });

    std::expected<RuntimeFolderLock, QString> lock = co_await RuntimeFolderLock::acquire(stop.get_token());
    if (!lock) {
        result.end = stop.stop_requested() ? ProcessResult::End::Stopped : ProcessResult::End::FailedToStart;
        result.errorText = lock.error();
        co_return result;
    }
    const QString toolsDir = Paths::toolsDir();
    const QString runtime = Paths::nodeRuntimeDir();
    // Must come before our own staging is made, which has the same prefix and would be deleted
    // with the rest.
    removeStaleStaging(toolsDir);
    // Declared after the lock and so destroyed before it: the folder is removed while other
    // installs are still kept out.
    QTemporaryDir staging(toolsDir + u'/' + kStagingPrefix + QStringLiteral("XXXXXX"));
    if (!staging.isValid()) {
        result.errorText = QStringLiteral("Cannot create a staging folder in ") + toolsDir + QStringLiteral(": ")
                           + staging.errorString();
        co_return result;
    }
    QDir().mkpath(runtime);

    ProcessRequest request;
    request.program = std::move(npm);
    // --prefix keeps the install in our staging whatever a user's npmrc says.
    request.arguments = {QStringLiteral("install"), QStringLiteral("-g"), QStringLiteral("--prefix"), staging.path(),
                         std::move(package)};
    request.environment = std::move(environment);
    request.workingDirectory = runtime;
    request.timeLimit = timeLimit;
    // An flock belongs to the open file, not to the process, so while npm holds a copy of the
    // descriptor the runtime stays locked, even if the app goes first.
    request.inheritedDescriptor = lock->descriptor();
    // Whatever npm started is gone with it, so nothing writes on after the install.
    request.endGroupAtExit = true;
    // Nor does npm outlive a crash of ours: it would hold the lock and its staging.
    request.endWithParent = true;
    qint64 group = 0;
    // The pid serves as the group id, which holds for a child that leads its own group.
    request.onStarted = [&group](qint64 pid) {
        group = pid;
        installGroups().insert(pid);
    };
    result = co_await runProcess(std::move(request), stop.get_token());
    // Removed once the run is over, as the system may give the number to another process that
    // killInstallGroupsNow would then hit. If npm did not start, group is still 0 and nothing is
    // removed.
    installGroups().remove(group);
    if (result.end == ProcessResult::End::Stopped)
        result.errorText = QStringLiteral("The install was stopped.");
    if (result.succeeded()) {
        // A failed move is reported as npm's own failure would be, with exit code 1 and a line on
        // standard error, so callers need no separate case for it.
        if (const std::optional<QString> error = moveInstalled(staging.path(), runtime)) {
            result.end = ProcessResult::End::Exited;
            result.exitCode = 1;
            result.standardError += ("npm error " + *error).toUtf8();
        }
    }
    co_return result;
}

RuntimeInstaller &RuntimeInstaller::shared()
{
    static RuntimeInstaller *installer = new RuntimeInstaller(); // lives as long as the process
    return *installer;
}

bool RuntimeInstaller::hasJob(const QString &key) const
{
    return std::any_of(m_jobs.begin(), m_jobs.end(), [&key](const auto &job) { return job->key == key; });
}

// Callers with the same key share one job and its outcome, and the later caller's work is not run.
// With A running and B waiting, another request for A joins the first; once A is done, a new A
// queues behind B.
QCoro::Task<std::shared_ptr<void>>
RuntimeInstaller::runErased(QString key, std::function<QCoro::Task<std::shared_ptr<void>>()> work)
{
    std::shared_ptr<Job> job;
    for (const auto &waiting : m_jobs) {
        if (waiting->key == key)
            job = waiting;
    }
    if (!job) {
        job = std::make_shared<Job>();
        job->key = key;
        // Taken before the append, or the job would wait for itself.
        const std::shared_ptr<Job> previous = m_jobs.isEmpty() ? nullptr : m_jobs.constLast();
        const bool wasBusy = isBusy();
        m_jobs.append(job);
        if (!wasBusy)
            Q_EMIT busyChanged();
        // A QCoro task starts at once, so with no previous job the work may run, and even finish,
        // inside this call; the job must already be listed for body to remove it.
        job->handle.adopt(body(this, job, previous, std::move(work)));
    }
    co_await job->handle.wait();
    // A copy: QCoro moves from an lvalue handed to co_return, and others share this one.
    std::shared_ptr<void> outcome = job->outcome;
    co_return outcome;
}

QCoro::Task<> RuntimeInstaller::body(RuntimeInstaller *self, std::shared_ptr<Job> job, std::shared_ptr<Job> previous,
                                     std::function<QCoro::Task<std::shared_ptr<void>>()> work)
{
    if (previous)
        co_await previous->handle.wait();
    job->outcome = co_await work();
    self->m_jobs.removeOne(job);
    if (!self->isBusy())
        Q_EMIT self->busyChanged();
}

// Prefers the private runtime, then the folder of the given node, then PATH; an empty result means
// no npm was found.
QString RuntimeInstaller::findNpm(const QString &nodePath)
{
    const QString privateNpm = Paths::nodeRuntimeDir() + QStringLiteral("/bin/npm");
    if (QFileInfo(privateNpm).isExecutable())
        return privateNpm;
    if (!nodePath.isEmpty()) {
        const QString beside = QFileInfo(nodePath).absolutePath() + QStringLiteral("/npm");
        if (QFileInfo(beside).isExecutable())
            return beside;
    }
    return QStandardPaths::findExecutable(QStringLiteral("npm"));
}

QProcessEnvironment RuntimeInstaller::npmEnvironment(const QString &nodePath)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString path = environment.value(QStringLiteral("PATH"));
    if (!nodePath.isEmpty())
        path = QFileInfo(nodePath).absolutePath() + (path.isEmpty() ? QString() : u':' + path);
    // Added last to stand first: with node in /opt/node/bin and PATH=/usr/bin the result is the
    // runtime's bin, then /opt/node/bin, then /usr/bin.
    path = Paths::nodeRuntimeDir() + QStringLiteral("/bin:") + path;
    environment.insert(QStringLiteral("PATH"), path);
    return environment;
}

} // namespace tessivane
