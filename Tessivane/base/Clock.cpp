/*
 * Keeps one replaceable pointer to the clock in force; while it is null, current() gives the
 * shared continuous clock.
 */
#include "Tessivane/base/Clock.h"

#include "Tessivane/base/ContinuousClock.h"

namespace tessivane {

Clock *&Clock::overrideSlot()
{
    static Clock *slot = nullptr;
    return slot;
}

Clock &Clock::continuous()
{
    static ContinuousClock clock;
    return clock;
}

Clock &Clock::current()
{
    Clock *replacement = overrideSlot();
    return replacement ? *replacement : continuous();
}

ScopedClockOverride::ScopedClockOverride(Clock &clock)
    : m_previous(Clock::overrideSlot())
{
    // The constructor has already saved the old pointer, so overrides nest, provided they end in
    // the reverse order of their creation.
    Clock::overrideSlot() = &clock;
}

ScopedClockOverride::~ScopedClockOverride()
{
    Clock::overrideSlot() = m_previous;
}

QCoro::Task<bool> sleepFor(std::chrono::nanoseconds duration, std::stop_token token)
{
    Clock &clock = Clock::current();
    co_return co_await clock.sleepUntil(clock.now() + duration, std::move(token));
}

} // namespace tessivane
