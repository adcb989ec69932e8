#include "Tessivane/agent/RuntimeInstaller.h"

#include "Tessivane/base/Paths.h"

#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>

namespace tessivane {

RuntimeInstaller &RuntimeInstaller::shared()
{
    static RuntimeInstaller *installer = new RuntimeInstaller(); // lives as long as the process
    return *installer;
}

bool RuntimeInstaller::hasJob(const QString &key) const
{
    return std::any_of(m_jobs.begin(), m_jobs.end(), [&key](const auto &job) { return job->key == key; });
}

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
        const std::shared_ptr<Job> previous = m_jobs.isEmpty() ? nullptr : m_jobs.constLast();
        const bool wasBusy = isBusy();
        m_jobs.append(job);
        if (!wasBusy)
            Q_EMIT busyChanged();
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
    path = Paths::nodeRuntimeDir() + QStringLiteral("/bin:") + path;
    environment.insert(QStringLiteral("PATH"), path);
    return environment;
}

} // namespace tessivane
