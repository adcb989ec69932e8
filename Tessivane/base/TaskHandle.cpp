#include "Tessivane/base/TaskHandle.h"

#include "Tessivane/base/Wakeup.h"

#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcTask, "tessivane.task")

namespace tessivane {

TaskHandle::TaskHandle(QObject *parent)
    : QObject(parent)
{
}

TaskHandle::~TaskHandle()
{
    // The body may outlive its handle; it keeps running to its own end.
    *m_alive = false;
}

void TaskHandle::adopt(QCoro::Task<> task)
{
    Q_ASSERT(!m_started);
    m_started = true;
    watch(std::move(task), m_alive, this);
}

QCoro::Task<> TaskHandle::watch(QCoro::Task<> task, std::weak_ptr<bool> alive, TaskHandle *self)
{
    try {
        co_await task;
    } catch (const std::exception &e) {
        qCWarning(lcTask) << "task ended with an exception:" << e.what();
    } catch (...) {
        qCWarning(lcTask) << "task ended with an unknown exception";
    }
    auto flag = alive.lock();
    if (flag && *flag)
        self->markFinished();
}

void TaskHandle::markFinished()
{
    m_finished = true;
    Q_EMIT finished();
}

QCoro::Task<bool> TaskHandle::wait(std::stop_token token)
{
    if (m_finished)
        co_return true;
    QPointer<TaskHandle> self(this);
    Wakeup wakeup(std::move(token));
    connect(this, &TaskHandle::finished, &wakeup, &Wakeup::wake);
    connect(this, &QObject::destroyed, &wakeup, &Wakeup::wake);
    co_await wakeup;
    co_return self && self->m_finished;
}

} // namespace tessivane
