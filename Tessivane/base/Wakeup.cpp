#include "Tessivane/base/Wakeup.h"

#include <QMetaObject>
#include <QThread>

namespace tessivane {

Wakeup::Wakeup(std::stop_token token)
    : m_token(std::move(token))
{
}

Wakeup::~Wakeup()
{
    // Unregister before members go, so a late stop request cannot touch us.
    m_stopCallback.reset();
}

void Wakeup::wake()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this] { wake(); }, Qt::QueuedConnection);
        return;
    }
    if (m_woken)
        return;
    m_woken = true;
    scheduleResume();
}

void Wakeup::scheduleResume()
{
    if (!m_handle || m_resumeScheduled)
        return;
    m_resumeScheduled = true;
    // Queued with this object as context: the awaiting frame owns us and stays
    // suspended until this runs, so the handle is still valid here.
    QMetaObject::invokeMethod(
        this,
        [this] {
            auto handle = std::exchange(m_handle, {});
            m_stopCallback.reset();
            if (handle)
                handle.resume();
        },
        Qt::QueuedConnection);
}

void Wakeup::Awaiter::await_suspend(std::coroutine_handle<> handle) noexcept
{
    wakeup->m_handle = handle;
    if (wakeup->m_token.stop_possible()) {
        QPointer<Wakeup> guard(wakeup);
        Wakeup *self = wakeup;
        // May run on the thread that requests the stop; hop back through the event loop.
        wakeup->m_stopCallback.emplace(wakeup->m_token, std::function<void()>([self, guard] {
            QMetaObject::invokeMethod(
                self,
                [guard] {
                    if (guard)
                        guard->scheduleResume();
                },
                Qt::QueuedConnection);
        }));
    }
}

} // namespace tessivane
