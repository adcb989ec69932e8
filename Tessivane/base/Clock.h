#pragma once

#include <QCoro/QCoroTask>

#include <chrono>
#include <stop_token>

namespace tessivane {

// A clock that keeps counting while the computer sleeps (CLOCK_BOOTTIME), with a
// cancellable sleep on it. Timeouts, pauses and throttles are measured on it.
class Clock {
public:
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Clock, duration>;

    virtual ~Clock() = default;

    virtual time_point now() const = 0;
    // True when the deadline was reached, false when stopped first.
    virtual QCoro::Task<bool> sleepUntil(time_point deadline, std::stop_token token) = 0;

    // The clock in force: the continuous clock, or a test's replacement.
    static Clock &current();
    static Clock &continuous();

protected:
    // Only ScopedClockOverride changes the clock in force.
    friend class ScopedClockOverride;
    static Clock *&overrideSlot();
};

// Installs a replacement clock for its lifetime (tests).
class ScopedClockOverride {
public:
    explicit ScopedClockOverride(Clock &clock);
    ~ScopedClockOverride();
    ScopedClockOverride(const ScopedClockOverride &) = delete;
    ScopedClockOverride &operator=(const ScopedClockOverride &) = delete;

private:
    Clock *m_previous;
};

// Sleeps on the clock in force. Returns false when the token was stopped first.
QCoro::Task<bool> sleepFor(std::chrono::nanoseconds duration, std::stop_token token = {});

} // namespace tessivane
