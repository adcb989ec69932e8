#pragma once

#include "Tessivane/base/Clock.h"

#include <QPointer>

#include <memory>
#include <optional>
#include <vector>

namespace tessivane {

class Wakeup;

// A clock that moves only when told to; sleepers whose deadline has passed wake
// on advance(). Lets tests run waits of minutes in no time.
class ManualClock final : public Clock {
public:
    time_point now() const override { return m_now; }
    QCoro::Task<bool> sleepUntil(time_point deadline, std::stop_token token) override;

    void advance(duration by);
    // Number of sleeps currently waiting on this clock.
    int pendingSleepers() const;
    // The earliest deadline of those sleeps; none when nothing waits.
    std::optional<time_point> nextDeadline() const;

private:
    struct Sleeper {
        time_point deadline;
        QPointer<Wakeup> wakeup;
    };
    time_point m_now{std::chrono::hours(1)};
    // Shared with the sleeps themselves: a sleep woken (or stopped) after the clock
    // is gone still tidies up after itself.
    std::shared_ptr<std::vector<Sleeper>> m_sleepers = std::make_shared<std::vector<Sleeper>>();
};

} // namespace tessivane
