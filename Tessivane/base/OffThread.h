#pragma once

#include "Tessivane/base/Wakeup.h"

#include <QCoro/QCoroTask>
#include <QThread>

#include <memory>
#include <optional>
#include <type_traits>

namespace tessivane {

// Runs `work` on a thread of its own and resumes the caller on its own thread
// with the result, so file reads that may be slow never hold up the window.
// `work` must not touch objects of the caller's thread. Pass it from a local
// variable, never as a temporary inside a co_await expression (g++ 12 destroys
// such temporaries twice).
template<typename Work>
auto runOffThread(Work work) -> QCoro::Task<std::invoke_result_t<Work &>>
{
    using Result = std::invoke_result_t<Work &>;
    auto result = std::make_shared<std::optional<Result>>();
    // The worker wakes us itself once the result is in: waiting for QThread::finished
    // would miss a thread that finishes between a check and the connection.
    Wakeup done;
    Wakeup *wake = &done;
    std::unique_ptr<QThread> thread(QThread::create([work = std::move(work), result, wake]() mutable {
        result->emplace(work());
        wake->wake();
    }));
    thread->start();
    co_await done;
    thread->wait();
    co_return std::move(**result);
}

} // namespace tessivane
