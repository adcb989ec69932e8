/*
 * Exercises the coroutine tools: wake-ups, sleeps on a real or manual clock, channels, shared task
 * handles, owner guards and work on other threads. Most tests start a coroutine that runs at once
 * up to its first suspension, then cause the event it waits for and let the event loop resume it.
 * Results travel through references to locals of the test, so a coroutine has to finish before
 * those locals go. Stopping is asked for through std::stop_token, and a stopped wait reports false
 * or an empty optional.
 */
#include "Tessivane/base/Channel.h"
#include "Tessivane/base/Clock.h"
#include "Tessivane/base/Lifetime.h"
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/base/OffThread.h"
#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/base/Wakeup.h"

#include "support/TestSupport.h"

#include <QTest>
#include <QTimer>

#include <thread>

using namespace tessivane;
using namespace std::chrono_literals;

namespace {

// Turns a sleep into a task that yields true when the deadline was reached and false when the
// token stopped it first. Both arguments are taken by value, so they live in the coroutine's frame
// while it is suspended.
QCoro::Task<bool> sleepOn(std::chrono::nanoseconds d, std::stop_token token)
{
    co_return co_await sleepFor(d, token);
}

} // namespace

class TestAsync : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void wakeupResumesFromEventLoopNotInline();
    void wakeupStoppedFromAnotherThread();
    void manualClockWakesOnlyPastDeadlines();
    void sleepEndsEarlyWhenStopped();
    void manualClockSleepStoppedAfterTheClockIsGone();
    void continuousClockSleepReachesDeadline();
    void channelDeliversInOrderAndDrainsAfterFinish();
    void channelReceiveEndsOnStop();
    void channelWakesWaitingReceiver();
    void taskHandleServesManyWaiters();
    void taskHandleIsFindableByItsBody();
    void taskHandleStopReachesBody();
    void whileAliveReportsDeadOwner();
    void offThreadWorkAlwaysResumesItsCaller();
};

void TestAsync::wakeupResumesFromEventLoopNotInline()
{
    Wakeup wakeup;
    bool resumed = false;
    // The lambda takes references as parameters and captures nothing. Its closure is a temporary
    // that is gone after this statement, so a suspended body could no longer read captures, while
    // parameters are kept in the coroutine's frame.
    auto waiter = [](Wakeup &w, bool &flag) -> QCoro::Task<> {
        co_await w;
        flag = true;
    }(wakeup, resumed);
    wakeup.wake();
    // wake() must not run the awaiting coroutine on the caller's stack.
    QVERIFY(!resumed);
    QTRY_VERIFY(resumed);
}

void TestAsync::wakeupStoppedFromAnotherThread()
{
    std::stop_source source;
    // Starts as true so that the false checked at the end can only have been written by the
    // stopped wait.
    bool result = true;
    bool done = false;
    auto waiter = [](std::stop_token token, bool &out, bool &finished) -> QCoro::Task<> {
        Wakeup w(token);
        out = co_await w;
        finished = true;
    }(source.get_token(), result, done);
    // The join ends the other thread before this one turns its event loop, so the stop is complete
    // by the time the waiter is resumed.
    std::thread([&source] { source.request_stop(); }).join();
    QTRY_VERIFY(done);
    QVERIFY(!result);
}

void TestAsync::manualClockWakesOnlyPastDeadlines()
{
    ManualClock clock;
    // Declared after the clock and therefore destroyed before it, so the override does not outlast
    // the clock it points to.
    ScopedClockOverride use(clock);
    std::optional<bool> shortSleep, longSleep;
    auto a = [](std::optional<bool> &out) -> QCoro::Task<> { out = co_await sleepOn(5s, {}); }(shortSleep);
    auto b = [](std::optional<bool> &out) -> QCoro::Task<> { out = co_await sleepOn(120s, {}); }(longSleep);
    // Both coroutines have already run into their sleeps, so both deadlines count from the manual
    // clock's starting time.
    QCOMPARE(clock.pendingSleepers(), 2);

    // Brings the clock one millisecond short of the 5 s deadline. The next advance makes it
    // exactly 5 s, and the later 115 s makes it exactly 120 s, so a deadline counts as reached
    // when the clock equals it.
    clock.advance(4999ms);
    // Turns the event loop so that a wake-up sent too early would be delivered. Without this the
    // next check would pass merely because nothing had run yet.
    QTest::qWait(20);
    QVERIFY(!shortSleep && !longSleep);

    clock.advance(1ms);
    QTRY_VERIFY(shortSleep.has_value());
    QCOMPARE(*shortSleep, true);
    QVERIFY(!longSleep);

    clock.advance(115s);
    QTRY_VERIFY(longSleep.has_value());
    QCOMPARE(*longSleep, true);
}

void TestAsync::sleepEndsEarlyWhenStopped()
{
    std::stop_source source;
    std::optional<bool> reached;
    auto t = [](std::stop_token token, std::optional<bool> &out) -> QCoro::Task<> {
        out = co_await sleepOn(1h, token);
    }(source.get_token(), reached);
    QTimer::singleShot(10, [&] { source.request_stop(); });
    QTRY_VERIFY(reached.has_value());
    QCOMPARE(*reached, false);

    // Already stopped: returns at once without sleeping.
    QCOMPARE(test::await(sleepOn(1h, source.get_token())), false);
}

// A test's clock may go before a sleep on it hears of its stop (the wake-up is
// delivered from the event loop later); the sleep must not touch the clock then.
void TestAsync::manualClockSleepStoppedAfterTheClockIsGone()
{
    std::stop_source source;
    std::optional<bool> reached;
    // Held outside the inner scope so that the suspended sleep outlives its clock.
    std::optional<QCoro::Task<>> sleeping;
    {
        ManualClock clock;
        ScopedClockOverride use(clock);
        sleeping = [](std::stop_token token, std::optional<bool> &out) -> QCoro::Task<> {
            out = co_await sleepOn(1h, token);
        }(source.get_token(), reached);
        QCOMPARE(clock.pendingSleepers(), 1);
        // No event loop turns between this request and the end of the scope, so the sleep resumes
        // only once the clock is destroyed.
        source.request_stop();
    }
    QTRY_VERIFY(reached.has_value());
    QCOMPARE(*reached, false);
}

void TestAsync::continuousClockSleepReachesDeadline()
{
    Clock &clock = Clock::continuous();
    const auto before = clock.now();
    QCOMPARE(test::await(sleepOn(30ms, {})), true);
    QVERIFY(clock.now() - before >= 30ms);
}

void TestAsync::channelDeliversInOrderAndDrainsAfterFinish()
{
    Channel<int> channel;
    QVERIFY(channel.send(1));
    QVERIFY(channel.send(2));
    // Finishing refuses new values but keeps those already queued: 1 and 2 still come out, and
    // only then does receive give an empty optional.
    channel.finish();
    QVERIFY(!channel.send(3));
    QCOMPARE(test::await(channel.receive()), std::optional<int>(1));
    QCOMPARE(test::await(channel.receive()), std::optional<int>(2));
    QCOMPARE(test::await(channel.receive()), std::optional<int>());
}

void TestAsync::channelReceiveEndsOnStop()
{
    Channel<int> channel;
    std::stop_source source;
    QTimer::singleShot(10, [&] { source.request_stop(); });
    // An empty result here means stopped, not finished; the channel stays open and accepts the 7
    // below.
    QCOMPARE(test::await(channel.receive(source.get_token())), std::optional<int>());
    // A value sent after the stopped receive is still there for the next one.
    channel.send(7);
    QCOMPARE(test::await(channel.receive()), std::optional<int>(7));
}

void TestAsync::channelWakesWaitingReceiver()
{
    Channel<QString> channel;
    QStringList got;
    bool ended = false;
    // The channel is passed by value. Copies share one queue, so what the timers send through
    // their own copies arrives here.
    auto consumer = [](Channel<QString> ch, QStringList &out, bool &done) -> QCoro::Task<> {
        while (auto value = co_await ch.receive())
            out << *value;
        done = true;
    }(channel, got, ended);
    QTimer::singleShot(5, [channel] { channel.send(QStringLiteral("a")); });
    QTimer::singleShot(10, [channel] { channel.send(QStringLiteral("b")); channel.finish(); });
    QTRY_VERIFY(ended);
    QCOMPARE(got, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
}

void TestAsync::taskHandleServesManyWaiters()
{
    auto handle = std::make_shared<TaskHandle>();
    // The gate keeps the task's body suspended until the test wakes it, so both waiters are in
    // place before the task ends.
    Wakeup gate;
    handle->adopt([](Wakeup &g) -> QCoro::Task<> { co_await g; }(gate));
    QVERIFY(handle->isStarted());
    QVERIFY(!handle->isFinished());

    int finishedWaiters = 0;
    auto w1 = [](TaskHandle &h, int &n) -> QCoro::Task<> { if (co_await h.wait()) ++n; }(*handle, finishedWaiters);
    auto w2 = [](TaskHandle &h, int &n) -> QCoro::Task<> { if (co_await h.wait()) ++n; }(*handle, finishedWaiters);
    gate.wake();
    QTRY_COMPARE(finishedWaiters, 2);
    QVERIFY(handle->isFinished());
    // A late waiter returns at once.
    QVERIFY(test::await(handle->wait()));
}

void TestAsync::taskHandleIsFindableByItsBody()
{
    // The owner registers the handle before the eager body runs.
    std::map<int, std::shared_ptr<TaskHandle>> registry;
    auto handle = std::make_shared<TaskHandle>();
    registry[1] = handle;
    bool foundItself = false;
    // The body runs to its end while this argument is being evaluated, before adopt is entered.
    // The handle thus receives a task that is already done and must report it finished without a
    // turn of the event loop.
    handle->adopt([](std::map<int, std::shared_ptr<TaskHandle>> &r, bool &found) -> QCoro::Task<> {
        found = r.count(1) == 1;
        co_return;
    }(registry, foundItself));
    QVERIFY(foundItself);
    QVERIFY(handle->isFinished());
}

void TestAsync::taskHandleStopReachesBody()
{
    auto handle = std::make_shared<TaskHandle>();
    bool sawStop = false;
    // The token is taken from the handle before it has a task, so it must already be the one that
    // requestStop will stop.
    handle->adopt([](std::stop_token token, bool &saw) -> QCoro::Task<> {
        const bool reached = co_await sleepFor(1h, token);
        saw = !reached;
    }(handle->token(), sawStop));
    handle->requestStop();
    QVERIFY(test::await(handle->wait()));
    QVERIFY(sawStop);

    // A waiter with its own token gives up without the task finishing.
    auto stuck = std::make_shared<TaskHandle>();
    Wakeup never;
    stuck->adopt([](Wakeup &w) -> QCoro::Task<> { co_await w; }(never));
    std::stop_source giveUp;
    QTimer::singleShot(10, [&] { giveUp.request_stop(); });
    QVERIFY(!test::await(stuck->wait(giveUp.get_token())));
    // The body still holds a reference to this local wake-up, so it is let go and awaited before
    // the test returns.
    never.wake();
    QTRY_VERIFY(stuck->isFinished());
}

void TestAsync::whileAliveReportsDeadOwner()
{
    // The owner dies while the awaited work is suspended.
    ManualClock clock;
    ScopedClockOverride use(clock);
    auto *owner = new QObject;
    test::Started work(whileAlive(owner, []() -> QCoro::Task<int> {
        co_await sleepFor(50ms);
        co_return 42;
    }()));
    QCOMPARE(clock.pendingSleepers(), 1);
    // The body is asleep at this point. It would return 42 after 50 ms, but with the owner gone
    // the caller must get an empty optional instead.
    delete owner;
    clock.advance(50ms);
    QTRY_VERIFY(work.finished());
    QVERIFY(!work.result().has_value());

    QObject alive;
    auto kept = test::await(whileAlive(&alive, []() -> QCoro::Task<int> { co_return 7; }()));
    QCOMPARE(kept, std::optional<int>(7));
}


// A worker that finishes at any moment, even right as the caller starts waiting,
// still resumes the caller on its own thread with the result.
void TestAsync::offThreadWorkAlwaysResumesItsCaller()
{
    // The lengths below repeat every 300 runs, so each one from 0 to 299 microseconds is tried ten
    // times.
    constexpr int kRuns = 3000;
    int finished = 0;
    bool wrongThread = false;
    bool wrongResult = false;
    auto runs = [](int &count, bool &badThread, bool &badResult) -> QCoro::Task<> {
        QThread *const caller = QThread::currentThread();
        for (int i = 0; i < kRuns; ++i) {
            // Workers of every length up to a few hundred microseconds: some end
            // just as the caller gets ready to wait.
            auto work = [i] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 300);
                // Spins because a thread's sleep is too coarse to hit lengths of a few
                // microseconds.
                while (std::chrono::steady_clock::now() < until) {
                }
                return i;
            };
            QCoro::Task<int> task = runOffThread(std::move(work));
            const int value = co_await std::move(task);
            badThread = badThread || QThread::currentThread() != caller;
            badResult = badResult || value != i;
            // Counted last, so once the count reaches kRuns the checks of the final run are
            // recorded too.
            ++count;
        }
    }(finished, wrongThread, wrongResult);
    // A single lost resumption stops the loop for good and shows up here as a timeout.
    QTRY_COMPARE_WITH_TIMEOUT(finished, kRuns, 120000);
    QVERIFY(!wrongThread);
    QVERIFY(!wrongResult);
}

QTEST_GUILESS_MAIN(TestAsync)
#include "tst_Async.moc"
