#pragma once

#include <QObject>
#include <QPointer>

#include <coroutine>
#include <functional>
#include <optional>
#include <stop_token>

namespace tessivane {

// A one-shot awaitable that the awaiting coroutine places on its own frame.
// Anything may wake it (a signal, a timer, a channel); a stop request wakes it too.
// The coroutine is always resumed from the event loop, never from inside the
// caller of wake() or request_stop(), so nobody's stack is re-entered.
class Wakeup : public QObject {
    Q_OBJECT
public:
    explicit Wakeup(std::stop_token token = {});
    ~Wakeup() override;

    Wakeup(const Wakeup &) = delete;
    Wakeup &operator=(const Wakeup &) = delete;

    // Idempotent; safe from any thread.
    void wake();

    bool isWoken() const { return m_woken; }
    bool stopRequested() const { return m_token.stop_requested(); }

    struct Awaiter {
        Wakeup *wakeup;
        bool await_ready() const noexcept { return wakeup->m_woken || wakeup->m_token.stop_requested(); }
        void await_suspend(std::coroutine_handle<> handle) noexcept;
        // True when woken, false when stopped first.
        bool await_resume() const noexcept { return wakeup->m_woken; }
    };
    Awaiter operator co_await() { return Awaiter{this}; }

private:
    void scheduleResume();

    std::stop_token m_token;
    std::optional<std::stop_callback<std::function<void()>>> m_stopCallback;
    std::coroutine_handle<> m_handle;
    bool m_woken = false;
    bool m_resumeScheduled = false;
};

} // namespace tessivane
