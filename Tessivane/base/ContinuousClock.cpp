/*
 * Reads CLOCK_BOOTTIME and suspends a coroutine until a moment on that clock or a stop. Each sleep
 * makes its own timerfd, and a socket notifier turns its expiry into a wake-up of the object the
 * coroutine awaits.
 */
#include "Tessivane/base/ContinuousClock.h"

#include "Tessivane/base/Wakeup.h"

#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcClock, "tessivane.clock")

namespace tessivane {

Clock::time_point ContinuousClock::now() const
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

QCoro::Task<bool> ContinuousClock::sleepUntil(time_point deadline, std::stop_token token)
{
    // A stop is tested before the deadline, so a stopped token gives false even when the deadline
    // has passed.
    if (token.stop_requested())
        co_return false;
    const auto remaining = deadline - now();
    if (remaining <= duration::zero())
        co_return true;

    Wakeup wakeup(token);
    const int fd = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        // Without a timerfd, fall back to a Qt timer rather than never waking.
        qCWarning(lcClock) << "timerfd_create failed; using a monotonic timer";
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &wakeup, &Wakeup::wake);
        // The cast drops part of a millisecond, so one is added to avoid waking early: 2.7 ms
        // becomes 2 + 1 = 3 ms.
        timer.start(std::chrono::duration_cast<std::chrono::milliseconds>(remaining) + std::chrono::milliseconds(1));
        co_return co_await wakeup;
    }

    itimerspec expiry{};
    // The timer takes an absolute time, so 5.25 s since the clock's epoch becomes tv_sec 5 and
    // tv_nsec 250000000.
    const auto since = deadline.time_since_epoch();
    expiry.it_value.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    expiry.it_value.tv_nsec = (since - std::chrono::seconds(expiry.it_value.tv_sec)).count();
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &expiry, nullptr);

    bool reached = false;
    {
        // The block ends the notifier before the descriptor it watches is closed.
        QSocketNotifier notifier(fd, QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, &wakeup, &Wakeup::wake);
        reached = co_await wakeup;
    }
    close(fd);
    co_return reached;
}

} // namespace tessivane
