#pragma once

#include "Tessivane/base/Wakeup.h"

#include <QCoro/QCoroTask>
#include <QPointer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace tessivane {

// An unbounded queue with an awaitable receive. Copies share one queue. After
// finish(), receivers drain what is left and then get nullopt.
template<typename T>
class Channel {
public:
    Channel() : m_state(std::make_shared<State>()) {}

    // Returns false (and drops the value) once the channel is finished.
    bool send(T value) const
    {
        if (m_state->finished)
            return false;
        m_state->items.push_back(std::move(value));
        m_state->wakeOne();
        if (m_state->onSend)
            m_state->onSend();
        return true;
    }

    // Called after each value sent, while set; one watcher at a time, cleared with {}.
    void watchSends(std::function<void()> onSend) const { m_state->onSend = std::move(onSend); }

    // The next value without taking it; null when none is waiting.
    const T *front() const { return m_state->items.empty() ? nullptr : &m_state->items.front(); }

    // Shows the values waiting, oldest first, without taking them, until
    // `visit` returns false. `visit` must not send to or take from the channel.
    template<typename Visit>
    void forEachPending(Visit &&visit) const
    {
        for (const T &item : m_state->items) {
            if (!visit(item))
                return;
        }
    }

    // The next value if one is waiting, without waiting for one.
    std::optional<T> tryReceive() const
    {
        if (m_state->items.empty())
            return std::nullopt;
        T value = std::move(m_state->items.front());
        m_state->items.pop_front();
        if (!m_state->items.empty())
            m_state->wakeOne();
        else
            m_state->wakeEmptyWaiters();
        return value;
    }

    void finish() const
    {
        m_state->finished = true;
        m_state->wakeAll();
    }

    bool isFinished() const { return m_state->finished; }
    std::size_t pending() const { return m_state->items.size(); }

    // Returns once every value sent so far was received (true), or when the
    // channel is finished with values left untaken (false).
    QCoro::Task<bool> taken() const { return takenFrom(m_state); }

    // The next value; nullopt when the channel is finished and drained, or the token stopped.
    QCoro::Task<std::optional<T>> receive(std::stop_token token = {}) const
    {
        return receiveFrom(m_state, std::move(token));
    }

private:
    struct State {
        std::deque<T> items;
        std::vector<QPointer<Wakeup>> waiters;
        std::vector<QPointer<Wakeup>> emptyWaiters;
        bool finished = false;
        std::function<void()> onSend;

        void wakeOne()
        {
            while (!waiters.empty()) {
                QPointer<Wakeup> waiter = waiters.front();
                waiters.erase(waiters.begin());
                if (waiter && !waiter->stopRequested()) {
                    waiter->wake();
                    return;
                }
            }
        }
        void wakeAll()
        {
            for (auto &waiter : waiters) {
                if (waiter)
                    waiter->wake();
            }
            waiters.clear();
            wakeEmptyWaiters();
        }
        void wakeEmptyWaiters()
        {
            for (auto &waiter : std::exchange(emptyWaiters, {})) {
                if (waiter)
                    waiter->wake();
            }
        }
    };

    static QCoro::Task<bool> takenFrom(std::shared_ptr<State> state)
    {
        while (!state->items.empty() && !state->finished) {
            Wakeup wakeup;
            state->emptyWaiters.push_back(&wakeup);
            co_await wakeup;
        }
        co_return state->items.empty();
    }

    static QCoro::Task<std::optional<T>> receiveFrom(std::shared_ptr<State> state, std::stop_token token)
    {
        for (;;) {
            if (token.stop_requested())
                co_return std::nullopt;
            if (!state->items.empty()) {
                T value = std::move(state->items.front());
                state->items.pop_front();
                // Another waiter may be able to take the next item.
                if (!state->items.empty())
                    state->wakeOne();
                else
                    state->wakeEmptyWaiters();
                co_return value;
            }
            if (state->finished)
                co_return std::nullopt;
            Wakeup wakeup(token);
            state->waiters.push_back(&wakeup);
            const bool woken = co_await wakeup;
            std::erase_if(state->waiters, [&](const QPointer<Wakeup> &w) { return !w || w == &wakeup; });
            if (!woken) {
                // Stopped: hand a wake-up we may have swallowed to the next waiter.
                if (!state->items.empty())
                    state->wakeOne();
                co_return std::nullopt;
            }
        }
    }

    std::shared_ptr<State> m_state;
};

} // namespace tessivane
