#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <optional>
#include <type_traits>
#include <utility>

namespace tessivane {

// Awaits `awaitable` and reports whether `owner` still lives afterwards, so a member
// coroutine can leave without touching `this`:
//     auto reply = co_await whileAlive(this, fetch(...));
//     if (!reply) co_return;   // owner destroyed meanwhile
// For a void awaitable the result is a bool.
template<typename Awaitable>
auto whileAlive(QObject *owner, Awaitable &&awaitable)
{
    using Result = decltype(std::declval<Awaitable>().operator co_await().await_resume());
    if constexpr (std::is_void_v<Result>) {
        return [](QPointer<QObject> guard, std::decay_t<Awaitable> inner) -> QCoro::Task<bool> {
            co_await std::move(inner);
            co_return !guard.isNull();
        }(QPointer<QObject>(owner), std::forward<Awaitable>(awaitable));
    } else {
        using Value = std::decay_t<Result>;
        return [](QPointer<QObject> guard, std::decay_t<Awaitable> inner) -> QCoro::Task<std::optional<Value>> {
            Value value = co_await std::move(inner);
            if (guard.isNull())
                co_return std::nullopt;
            co_return std::optional<Value>(std::move(value));
        }(QPointer<QObject>(owner), std::forward<Awaitable>(awaitable));
    }
}

} // namespace tessivane
