#pragma once

#include "Tessivane/base/Clock.h"

namespace tessivane {

// CLOCK_BOOTTIME with sleeps on a timerfd of the same clock, so a sleep of the
// computer counts toward a wait (Qt's timers stop during suspend).
class ContinuousClock final : public Clock {
public:
    time_point now() const override;
    QCoro::Task<bool> sleepUntil(time_point deadline, std::stop_token token) override;
};

} // namespace tessivane
