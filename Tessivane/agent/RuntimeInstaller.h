#pragma once

#include "Tessivane/base/TaskHandle.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <memory>

namespace tessivane {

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
};

} // namespace tessivane
