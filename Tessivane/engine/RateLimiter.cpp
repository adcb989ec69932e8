/*
 * Decides whether a user may send another message, using token buckets held in memory. Each call
 * first sweeps out stale buckets if a sweep is due, then refills the id's bucket, takes a token if
 * one is left and stores the result.
 */
#include "Tessivane/engine/RateLimiter.h"

#include <algorithm>

namespace tessivane {

RateLimiter::RateLimiter()
    : m_lastEviction(Clock::current().now())
{
}

QCoro::Task<bool> RateLimiter::isAllowed(std::int64_t id)
{
    co_return take(id);
}

bool RateLimiter::take(std::int64_t id)
{
    const TimePoint now = Clock::current().now();

    if (now - m_lastEviction >= evictionAge) {
        m_lastEviction = now;
        std::unordered_map<std::int64_t, Bucket> kept;
        for (const auto &[key, bucket] : m_buckets) {
            if (now - bucket.lastRefill < evictionAge)
                kept.emplace(key, bucket);
        }
        m_buckets = std::move(kept);
    }

    // An id without a bucket starts full. A swept bucket was long due for a refill, so dropping it
    // costs the user no tokens.
    Bucket bucket{maxTokens, now};
    if (auto it = m_buckets.find(id); it != m_buckets.end())
        bucket = it->second;

    const auto elapsed = now - bucket.lastRefill;
    if (elapsed >= refillInterval) {
        // After 130 s this is 2, and lastRefill moves on by 120 s, so 10 s already count toward
        // the next refill.
        const std::int64_t intervals = elapsed / refillInterval;
        // Any refill fills the bucket; cap before multiplying so nothing overflows.
        bucket.tokens = intervals >= maxTokens ? maxTokens
                                               : std::min(bucket.tokens + maxTokens * intervals, maxTokens);
        // The started interval's remainder is kept.
        bucket.lastRefill += intervals * std::chrono::duration_cast<Clock::duration>(refillInterval);
    }

    const bool allowed = bucket.tokens >= 1;
    if (allowed)
        --bucket.tokens;
    m_buckets[id] = bucket;
    return allowed;
}

} // namespace tessivane
