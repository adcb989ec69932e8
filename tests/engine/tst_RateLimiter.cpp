/*
 * Checks a per-user token bucket limiter against a clock that the tests move by hand, so hours
 * pass without waiting. Each test builds its limiter after init() has installed the clock
 * override, because the limiter records the current time on construction. Calls go through
 * await(), and the tests then read the limiter's buckets and its last sweep time to see what a
 * call changed.
 */
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/engine/RateLimiter.h"

#include "support/TestSupport.h"

#include <QTest>

#include <memory>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t alice = 1001;
constexpr std::int64_t bob = 2002;

} // namespace

class TestRateLimiter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs init and cleanup around each test function and each data row, so no clock time
    // carries over.
    void init();
    void cleanup();
    void fixedSettings();
    void burstThenRefusal();
    void refillCountsWholeIntervals();
    void refusalMovesNothing();
    void silenceGivesFullBucket_data();
    void silenceGivesFullBucket();
    void sweepDropsOnlyStaleBuckets();
    void usersAreIndependent();
    void concurrentCallsShareOneBucket();
    void hugeGapDoesNotOverflow();

private:
    int allowedCount(RateLimiter &limiter, std::int64_t id, int calls);

    // Declared before the override that refers to it, so that it is destroyed after it.
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<ScopedClockOverride> m_override;
};

void TestRateLimiter::init()
{
    m_clock = std::make_unique<ManualClock>();
    m_override = std::make_unique<ScopedClockOverride>(*m_clock);
}

void TestRateLimiter::cleanup()
{
    // The override was built on a reference to the clock and must go first.
    m_override.reset();
    m_clock.reset();
}

// Awaits the calls one by one, so each sees the tokens left by the one before.
int TestRateLimiter::allowedCount(RateLimiter &limiter, std::int64_t id, int calls)
{
    int allowed = 0;
    for (int i = 0; i < calls; ++i)
        allowed += await(limiter.isAllowed(id)) ? 1 : 0;
    return allowed;
}

void TestRateLimiter::fixedSettings()
{
    RateLimiter limiter;
    // The other tests use these values as plain numbers, so changing a setting means reworking
    // their counts and times too.
    QCOMPARE(RateLimiter::maxTokens, 20);
    QCOMPARE(RateLimiter::refillInterval, 60s);
    QCOMPARE(RateLimiter::evictionAge, 3600s);
    QVERIFY(limiter.buckets().empty());
    QCOMPARE(limiter.lastEviction(), m_clock->now());
}

void TestRateLimiter::burstThenRefusal()
{
    RateLimiter limiter;
    QCOMPARE(allowedCount(limiter, alice, 20), 20);
    QVERIFY(!await(limiter.isAllowed(alice)));
    m_clock->advance(10s);
    QVERIFY(!await(limiter.isAllowed(alice)));
    // Refused calls leave the count at zero and never push it below.
    QCOMPARE(limiter.buckets().at(alice).tokens, 0);
}

void TestRateLimiter::refillCountsWholeIntervals()
{
    RateLimiter limiter;
    const auto start = m_clock->now();
    QCOMPARE(allowedCount(limiter, alice, 20), 20);

    m_clock->advance(59900ms);
    QVERIFY(!await(limiter.isAllowed(alice)));
    QCOMPARE(limiter.buckets().at(alice).lastRefill, start);

    m_clock->advance(100ms); // 60 s: a full bucket again
    QVERIFY(await(limiter.isAllowed(alice)));
    // The refill gives 20 tokens and this call takes one, leaving 19.
    QCOMPARE(limiter.buckets().at(alice).tokens, 19);
    QCOMPARE(limiter.buckets().at(alice).lastRefill, start + 60s);
    QCOMPARE(allowedCount(limiter, alice, 19), 19);

    m_clock->advance(90s); // 150 s: one whole interval since 60, the remainder is kept
    QVERIFY(await(limiter.isAllowed(alice)));
    QCOMPARE(limiter.buckets().at(alice).tokens, 19);
    // The stamp moves by whole intervals, to 120 s and not to 150 s, so the 30 s left over count
    // towards the next refill, due at 180 s.
    QCOMPARE(limiter.buckets().at(alice).lastRefill, start + 120s);
}

void TestRateLimiter::refusalMovesNothing()
{
    RateLimiter limiter;
    const auto start = m_clock->now();
    // Five of the 25 calls are refused. If a refusal restarted the interval, the call at 60 s
    // below would fail.
    QCOMPARE(allowedCount(limiter, alice, 25), 20);
    m_clock->advance(30s);
    QVERIFY(!await(limiter.isAllowed(alice)));
    // The refused calls neither refilled nor restarted the interval.
    QCOMPARE(limiter.buckets().at(alice).lastRefill, start);
    m_clock->advance(30s);
    QVERIFY(await(limiter.isAllowed(alice)));
}

void TestRateLimiter::silenceGivesFullBucket_data()
{
    QTest::addColumn<bool>("sweepBetween");
    QTest::newRow("bucket kept") << false;
    QTest::newRow("bucket swept") << true;
}

void TestRateLimiter::silenceGivesFullBucket()
{
    QFETCH(bool, sweepBetween);
    RateLimiter limiter;
    QCOMPARE(allowedCount(limiter, alice, 20), 20);
    m_clock->advance(2h);
    if (sweepBetween) {
        // Any user's call can trigger the sweep: bob's arrives after 7200 s, past the 3600 s
        // limit, and removes alice's bucket. Her next call starts a new, full one.
        QVERIFY(await(limiter.isAllowed(bob)));
        QVERIFY(!limiter.buckets().contains(alice));
    }
    // Two hours are 120 intervals, yet the bucket holds no more than 20 tokens, so the 21st call
    // is refused whether or not it was swept.
    QCOMPARE(allowedCount(limiter, alice, 21), 20);
}

void TestRateLimiter::sweepDropsOnlyStaleBuckets()
{
    RateLimiter limiter;
    const auto built = m_clock->now();
    QVERIFY(await(limiter.isAllowed(alice)));
    m_clock->advance(3000s);
    QVERIFY(await(limiter.isAllowed(bob)));

    m_clock->advance(599s); // 3599 s after building: no sweep yet
    QVERIFY(await(limiter.isAllowed(bob)));
    QCOMPARE(limiter.lastEviction(), built);
    QVERIFY(limiter.buckets().contains(alice));

    m_clock->advance(1s); // 3600 s: sweep; alice went an hour without a refill, bob did not
    QVERIFY(await(limiter.isAllowed(bob)));
    QCOMPARE(limiter.lastEviction(), built + 3600s);
    // Her bucket is exactly 3600 s old, so the age limit is inclusive. Bob's dates from 3000 s at
    // the earliest and is at most 600 s old.
    QVERIFY(!limiter.buckets().contains(alice));
    QVERIFY(limiter.buckets().contains(bob));
}

void TestRateLimiter::usersAreIndependent()
{
    RateLimiter limiter;
    QCOMPARE(allowedCount(limiter, alice, 30), 20);
    QCOMPARE(allowedCount(limiter, bob, 20), 20);
    // The negative id has a bucket of its own, so the sign must stay part of the key.
    QCOMPARE(allowedCount(limiter, -bob, 20), 20);
}

void TestRateLimiter::concurrentCallsShareOneBucket()
{
    RateLimiter limiter;
    std::vector<QCoro::Task<bool>> calls;
    for (int i = 0; i < 25; ++i)
        calls.push_back(limiter.isAllowed(alice));
    int allowed = 0;
    for (auto &call : calls)
        allowed += await(std::move(call)) ? 1 : 0;
    QCOMPARE(allowed, 20);
}

void TestRateLimiter::hugeGapDoesNotOverflow()
{
    RateLimiter limiter;
    QCOMPARE(allowedCount(limiter, alice, 20), 20);
    // 200 years of 365 days are 105120000 refill intervals; the bucket must still come back with
    // just 20 tokens.
    m_clock->advance(std::chrono::hours(24 * 365 * 200));
    QCOMPARE(allowedCount(limiter, alice, 21), 20);
}

QTEST_GUILESS_MAIN(TestRateLimiter)
#include "tst_RateLimiter.moc"
