#pragma once

#include "Tessivane/base/Clock.h"
#include "Tessivane/engine/RateLimiting.h"

#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace tessivane {

// A token bucket per user id: 20 messages at once, and a full bucket again for
// every whole minute since the last refill. Times are on the clock in force (the
// continuous clock, which keeps counting through sleep and never goes back).
// Each call runs to its end without suspending, so concurrent update tasks see
// the read, change and store of a bucket as one step. Nothing is stored on disk.
class RateLimiter final : public RateLimiting {
public:
    using TimePoint = Clock::time_point;

    struct Bucket {
        std::int64_t tokens = 0; // 0 ... maxTokens
        TimePoint lastRefill;    // whole refill intervals are counted from here
    };

    static constexpr std::int64_t maxTokens = 20;
    static constexpr std::chrono::seconds refillInterval{60};
    // How long a bucket may go without a refill before a sweep drops it, and how
    // often sweeps run.
    static constexpr std::chrono::seconds evictionAge{3600};

    RateLimiter();

    const std::unordered_map<std::int64_t, Bucket> &buckets() const { return m_buckets; }
    TimePoint lastEviction() const { return m_lastEviction; }

    QCoro::Task<bool> isAllowed(std::int64_t id) override;

private:
    bool take(std::int64_t id);

    std::unordered_map<std::int64_t, Bucket> m_buckets;
    TimePoint m_lastEviction;
};

} // namespace tessivane
