/*
 * Each sleep lists its own wakeup with a deadline, advance() wakes those that are due, and the
 * resumed sleep removes its entry.
 */
#include "Tessivane/base/ManualClock.h"

#include "Tessivane/base/Wakeup.h"

#include <algorithm>

namespace tessivane {

QCoro::Task<bool> ManualClock::sleepUntil(time_point deadline, std::stop_token token)
{
    // Checked before the deadline, so a stopped token gives false even when the deadline has
    // passed.
    if (token.stop_requested())
        co_return false;
    if (deadline <= m_now)
        co_return true;
    Wakeup wakeup(token);
    const std::shared_ptr<std::vector<Sleeper>> sleepers = m_sleepers;
    sleepers->push_back({deadline, &wakeup});
    const bool reached = co_await wakeup;
    // Touches no member, as the clock may be gone by now; entries whose wakeup was destroyed go
    // too.
    std::erase_if(*sleepers, [&](const Sleeper &s) { return s.wakeup == &wakeup || !s.wakeup; });
    co_return reached;
}

void ManualClock::advance(duration by)
{
    m_now += by;
    for (auto &sleeper : *m_sleepers) {
        if (sleeper.wakeup && sleeper.deadline <= m_now)
            sleeper.wakeup->wake();
    }
}

int ManualClock::pendingSleepers() const
{
    return int(std::count_if(m_sleepers->begin(), m_sleepers->end(), [](const Sleeper &s) {
        // A woken or stopped sleep stays listed until it resumes, so it must be left out here.
        return s.wakeup && !s.wakeup->isWoken() && !s.wakeup->stopRequested();
    }));
}

std::optional<Clock::time_point> ManualClock::nextDeadline() const
{
    std::optional<time_point> next;
    for (const Sleeper &s : *m_sleepers) {
        if (s.wakeup && !s.wakeup->isWoken() && !s.wakeup->stopRequested() && (!next || s.deadline < *next))
            next = s.deadline;
    }
    return next;
}

} // namespace tessivane
