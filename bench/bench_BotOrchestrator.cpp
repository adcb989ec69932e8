// The engine's own cost per update: from the moment the loopback Bot API answers
// a held getUpdates with a text message to the moment the engine starts the
// agent run. The runner only notes the time, so no bridge process is started and
// its start-up is not measured; the real Telegram client, poller, access check,
// session store and routing are. The bot's state (the stored poll offset among
// it) lives under HOME, on the disk of the temporary folder or on a tmpfs, to
// tell the cost of syncing it to disk from the rest.

#include "BenchSupport.h"

#include "Tessivane/base/ManualClock.h"
#include "Tessivane/base/Settings.h"
#include "Tessivane/engine/BotOrchestrator.h"
#include "Tessivane/engine/RateLimiting.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/telegram/TelegramBotClient.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <malloc.h>

namespace {

using namespace tessivane;
using Instant = std::chrono::steady_clock::time_point;

#ifdef TESSIVANE_BENCH_HAS_FAKES
struct RunStarts {
    int count = 0;
    Instant last;
};

// Notes when the run starts and ends it at once.
class StampingRunner final : public ClaudeCodeRunning {
public:
    explicit StampingRunner(RunStarts &starts)
        : m_starts(starts)
    {
    }
    Channel<ClaudeStreamEvent> run(QString, QString, QString, std::optional<QString>, bool, ToolPermissionStrategy,
                                   std::optional<QString>) override
    {
        m_starts.last = std::chrono::steady_clock::now();
        ++m_starts.count;
        Channel<ClaudeStreamEvent> stream;
        stream.send(ClaudeStreamEvent::makeDone());
        stream.finish();
        return stream;
    }
    bool sendPermissionResponse(bool, std::optional<QString>) override { return true; }
    void setPermissionMode(ToolPermissionStrategy) override {}
    bool sendUserMessage(QString) override { return true; }
    void endConversation() override {}
    void stop() override {}

private:
    RunStarts &m_starts;
};

// The default limiter would turn away a user sending hundreds of messages a second.
class AllowAll final : public RateLimiting {
public:
    QCoro::Task<bool> isAllowed(std::int64_t) override { co_return true; }
};

BotConfig benchConfig(const QString &projectDir, const QString &token)
{
    return bench::quietBotConfig(QStringLiteral("benchbot0001"), QStringLiteral("Bench"), projectDir, token);
}

constexpr std::int64_t kUser = 7;

test::Json textUpdate(std::int64_t updateId)
{
    return test::Json{{"update_id", updateId},
                      {"message",
                       {{"message_id", updateId * 10},
                        {"from", {{"id", kUser}, {"is_bot", false}, {"first_name", "Bench"}}},
                        {"chat", {{"id", kUser}, {"type", "private"}}},
                        {"date", 1767000000},
                        {"text", "hello there, please look at the build"}}}};
}

// One benchmark's world: HOME in a folder of its own (on a tmpfs when asked)
// and the loopback Bot API, whose long polls come back quickly so that a stop
// never waits on one. Both settings are put back when it goes.
struct BenchWorld {
    explicit BenchWorld(bool homeOnTmpfs = false)
        : home((homeOnTmpfs ? QStringLiteral("/dev/shm") : QDir::tempPath()) + QStringLiteral("/tessivane-bench-XXXXXX"))
        , previousHome(replaceHome(home))
    {
        api.with([](test::FakeBotApiServer &server) {
            bench::answerWithMessages(server);
            server.setMaxHold(std::chrono::milliseconds(500));
        });
        qputenv(Settings::kTelegramApiUrl, api.baseUrl().toUtf8());
    }
    ~BenchWorld()
    {
        qunsetenv(Settings::kTelegramApiUrl);
        qputenv("HOME", previousHome);
    }
    BenchWorld(const BenchWorld &) = delete;
    BenchWorld &operator=(const BenchWorld &) = delete;

    // An engine of the bench bot with no rate limit, whose runs only note their start.
    std::shared_ptr<BotOrchestrator> stampingEngine(std::shared_ptr<TelegramBotClient> client, RunStarts &starts) const
    {
        EngineReplacements replacements;
        replacements.rateLimiter = std::make_shared<AllowAll>();
        auto engine = std::make_shared<BotOrchestrator>(benchConfig(home.path(), token), client, replacements);
        engine->setRunnerFactory([&starts] { return std::make_shared<StampingRunner>(starts); });
        return engine;
    }

    QTemporaryDir home;
    const QByteArray previousHome;
    bench::ThreadedBotApi api;
    const QString token = QStringLiteral("123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQ");

private:
    static QByteArray replaceHome(const QTemporaryDir &home)
    {
        QByteArray previous = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8());
        return previous;
    }
};

// Starts the engine; `stopped` turns true once its start returns, after a stop.
QCoro::Task<> runUntilStopped(std::shared_ptr<BotOrchestrator> engine, bool &stopped)
{
    co_await engine->start();
    stopped = true;
}

void stopAndWait(BotOrchestrator &engine, const bool &stopped)
{
    QCoro::waitFor(engine.stop());
    bench::spinUntil([&] { return stopped; });
}

// Counts the refusals the engine writes to its console.
void countRefusals(BotOrchestrator &engine, int &refused)
{
    engine.setOnOutput([&refused](const QString &line) {
        if (line.startsWith(QStringLiteral("[auth] denied message")))
            ++refused;
    });
}

void BM_UpdateToBridgeStart(benchmark::State &state)
{
    const bool onTmpfs = state.range(0) != 0;
    if (onTmpfs && !QFileInfo(QStringLiteral("/dev/shm")).isWritable()) {
        state.SkipWithError("no writable tmpfs at /dev/shm");
        return;
    }
    BenchWorld world(onTmpfs);
    bench::ThreadedBotApi &api = world.api;
    auto client = TelegramBotClient::create(world.token, std::make_shared<NetworkAccessFetcher>());
    RunStarts starts;
    auto engine = world.stampingEngine(*client, starts);
    bool stopped = false;
    auto running = runUntilStopped(engine, stopped);

    std::int64_t updateId = 1;
    // One update, answered to a held poll of an idle engine; seconds until its run starts.
    auto deliver = [&] {
        bench::spinUntil([&] {
            return !engine->hasActiveTurn(kUser) && api.with([](test::FakeBotApiServer &s) { return s.heldPolls(); }) > 0;
        });
        const int before = starts.count;
        const Instant answered = api.with([&](test::FakeBotApiServer &server) {
            server.queueUpdate(textUpdate(updateId));
            return std::chrono::steady_clock::now();
        });
        ++updateId;
        bench::spinUntil([&] { return starts.count > before; });
        return std::chrono::duration<double>(starts.last - answered).count();
    };
    // The first message claims the bot for its sender and is answered with a welcome.
    deliver();
    for (auto _ : state)
        state.SetIterationTime(deliver());
    state.SetItemsProcessed(state.iterations());
    stopAndWait(*engine, stopped);
}
BENCHMARK(BM_UpdateToBridgeStart)->ArgName("home_on_tmpfs")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

test::Json strangerUpdate(std::int64_t updateId, std::int64_t userId)
{
    test::Json update = textUpdate(updateId);
    update["message"]["from"]["id"] = userId;
    update["message"]["chat"]["id"] = userId;
    return update;
}

// Only the owner (kUser) may use the bench bot.
void allowOnlyTheOwner(const QString &home)
{
    QDir().mkpath(home + QStringLiteral("/.tessivane/benchbot0001"));
    QFile allowList(home + QStringLiteral("/.tessivane/benchbot0001/allowed_users.json"));
    allowList.open(QIODevice::WriteOnly);
    allowList.write(QByteArray("[") + QByteArray::number(qint64(kUser)) + "]");
    allowList.close();
}

// Sends to the owner are answered at once; `late` makes the answer to anyone else.
void answerStrangersLate(test::FakeBotApiServer &server, std::function<test::FakeReply(test::FakeReply)> late)
{
    server.setHandler(QStringLiteral("sendMessage"), [late](const test::RecordedRequest &request) {
        const auto chat = request.params.value("chat_id", test::Json(0));
        const std::int64_t chatId = chat.is_string() ? std::stoll(chat.get<std::string>()) : chat.get<std::int64_t>();
        auto reply = test::FakeReply::ok(test::Json{{"message_id", 1},
                                                    {"chat", {{"id", chatId}, {"type", "private"}}},
                                                    {"date", 1767000000},
                                                    {"text", "ok"}});
        return chatId == kUser ? reply : late(reply);
    });
}

// The first wave of a fresh bot: one getUpdates answer holds the messages of 100
// strangers, whose refusals Telegram is slow to answer, and then the owner's.
// Measured: from the answer to the start of the owner's run. Each iteration is
// a new fetcher and engine, so no connection is ready beforehand.
void BM_OwnerBehindSlowRefusals(benchmark::State &state)
{
    constexpr int kStrangers = 100;
    BenchWorld world;
    bench::ThreadedBotApi &api = world.api;
    allowOnlyTheOwner(world.home.path());
    // A new gate each iteration: the strangers' refusals wait for it, the owner's replies do not.
    const auto holdRefusals = [&api] {
        return api.with([](test::FakeBotApiServer &server) {
            auto slow = std::make_shared<test::ReplyGate>();
            answerStrangersLate(server, [slow](test::FakeReply reply) { return reply.heldBy(slow); });
            return slow;
        });
    };

    std::int64_t updateId = 1;
    for (auto _ : state) {
        const std::shared_ptr<test::ReplyGate> slow = holdRefusals();
        auto client = TelegramBotClient::create(world.token, std::make_shared<NetworkAccessFetcher>());
        RunStarts starts;
        auto engine = world.stampingEngine(*client, starts);
        bool stopped = false;
        auto running = runUntilStopped(engine, stopped);
        bench::spinUntil([&] { return api.with([](test::FakeBotApiServer &s) { return s.heldPolls(); }) > 0; });
        const Instant answered = api.with([&](test::FakeBotApiServer &server) {
            for (int i = 0; i < kStrangers; ++i) {
                server.queueUpdate(strangerUpdate(updateId, 900000 + updateId));
                ++updateId;
            }
            server.queueUpdate(textUpdate(updateId++));
            return std::chrono::steady_clock::now();
        });
        bench::spinUntil([&] { return starts.count > 0; });
        state.SetIterationTime(std::chrono::duration<double>(starts.last - answered).count());

        api.with([slow](test::FakeBotApiServer &) { slow->open(); });
        stopAndWait(*engine, stopped);
    }
}
BENCHMARK(BM_OwnerBehindSlowRefusals)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// What strangers' chats leave on the heap once handled: 100 000 strangers write
// once each, in chats of their own, and are refused. Counted: the heap in use
// after them over the heap in use after a first thousand (connections and
// buffers made), and the chat records left. Each wave is counted once its
// refusals went out: the refusals still in line are what waiting strangers
// hold (BM_StrangersWaitingForRefusals), not what they leave. Refusals keep to
// Telegram's pace of about 30 messages a second, with room left for answers:
// the engine's waits pass on a clock of the benchmark's, which moves on to the
// next one as soon as one is waited for.
void BM_StrangersChatsHeap(benchmark::State &state)
{
    constexpr int kChunk = 1000;
    const int strangers = int(state.range(0));
    BenchWorld world;
    bench::ThreadedBotApi &api = world.api;
    allowOnlyTheOwner(world.home.path());
    ManualClock clock;
    ScopedClockOverride onTheBenchClock(clock);
    const auto timePasses = [&clock] {
        if (const auto next = clock.nextDeadline())
            clock.advance(std::max(*next - clock.now(), Clock::duration::zero()));
    };

    for (auto _ : state) {
        auto client = TelegramBotClient::create(world.token, std::make_shared<NetworkAccessFetcher>());
        auto engine = std::make_shared<BotOrchestrator>(benchConfig(world.home.path(), world.token), *client);
        int refused = 0;
        countRefusals(*engine, refused);
        bool stopped = false;
        auto running = runUntilStopped(engine, stopped);
        std::int64_t updateId = 1;
        auto wave = [&] {
            api.with([&](test::FakeBotApiServer &server) {
                for (int i = 0; i < kChunk; ++i, ++updateId)
                    server.queueUpdate(strangerUpdate(updateId, 2000000 + updateId));
            });
            bench::spinUntil([&] {
                timePasses();
                return refused >= updateId - 1 && engine->chatRecords() == 0 && engine->refusalsWaiting() == 0
                    && engine->refusalsUnderWay() == 0;
            });
            api.with([](test::FakeBotApiServer &server) {
                server.clearRequests();
                server.forgetShownMessages();
            });
        };
        wave();
        const std::size_t before = mallinfo2().uordblks;
        while (updateId <= strangers)
            wave();
        const std::size_t after = mallinfo2().uordblks;
        state.counters["heap_growth_KiB"] = double(after > before ? after - before : 0) / 1024.0;
        state.counters["chat_records"] = double(engine->chatRecords());
        stopAndWait(*engine, stopped);
    }
}
BENCHMARK(BM_StrangersChatsHeap)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Strangers write once each, in chats of their own, and Telegram answers each
// refusal only after 3 s, so nearly all of them still wait for theirs; then the
// owner writes. Counted: the heap in use once every stranger was refused over
// the heap in use before them (after one stranger per refusal lane, so the
// lanes' connections are made), and the owner's message from the getUpdates
// answer that holds it to the start of its run.
void BM_StrangersWaitingForRefusals(benchmark::State &state)
{
    const int strangers = int(state.range(0));
    BenchWorld world;
    bench::ThreadedBotApi &api = world.api;
    api.with([](test::FakeBotApiServer &server) {
        answerStrangersLate(server, [](test::FakeReply reply) { return reply.after(std::chrono::seconds(3)); });
    });
    allowOnlyTheOwner(world.home.path());

    for (auto _ : state) {
        auto client = TelegramBotClient::create(world.token, std::make_shared<NetworkAccessFetcher>());
        RunStarts starts;
        auto engine = world.stampingEngine(*client, starts);
        int refused = 0;
        countRefusals(*engine, refused);
        bool stopped = false;
        auto running = runUntilStopped(engine, stopped);
        const auto forgetRequests = [&api] {
            api.with([](test::FakeBotApiServer &server) {
                server.clearRequests();
                server.forgetShownMessages();
            });
        };
        std::int64_t updateId = 1;
        const auto queueStrangers = [&](int count) {
            api.with([&](test::FakeBotApiServer &server) {
                for (int i = 0; i < count; ++i, ++updateId)
                    server.queueUpdate(strangerUpdate(updateId, 3000000 + updateId));
            });
        };
        queueStrangers(BotOrchestrator::refusalLanes);
        bench::spinUntil([&] {
            return api.with([](test::FakeBotApiServer &s) { return s.requests(QStringLiteral("sendMessage")).size(); })
                >= BotOrchestrator::refusalLanes;
        });
        forgetRequests();
        const std::size_t before = mallinfo2().uordblks;
        queueStrangers(strangers);
        bench::spinUntil([&] { return refused >= updateId - 1 && engine->chatRecords() == 0; });
        forgetRequests();
        const std::size_t after = mallinfo2().uordblks;
        state.counters["heap_growth_KiB"] = double(after > before ? after - before : 0) / 1024.0;
        state.counters["chat_records"] = double(engine->chatRecords());
        state.counters["refusals_waiting"] = double(engine->refusalsWaiting());

        bench::spinUntil([&] { return api.with([](test::FakeBotApiServer &s) { return s.heldPolls(); }) > 0; });
        const Instant answered = api.with([&](test::FakeBotApiServer &server) {
            server.queueUpdate(textUpdate(updateId++));
            return std::chrono::steady_clock::now();
        });
        bench::spinUntil([&] { return starts.count > 0; });
        state.counters["owner_delay_ms"] = std::chrono::duration<double, std::milli>(starts.last - answered).count();
        stopAndWait(*engine, stopped);
    }
}
BENCHMARK(BM_StrangersWaitingForRefusals)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The agent's answer, three messages long, comes at once.
class AnsweringRunner final : public ClaudeCodeRunning {
public:
    explicit AnsweringRunner(RunStarts &starts)
        : m_starts(starts)
    {
    }
    static QString answer()
    {
        QString words;
        for (int i = 0; i < 1800; ++i)
            words += QStringLiteral(" w%1").arg(i, 4, 10, QLatin1Char('0'));
        return QStringLiteral("Here is the answer.") + words;
    }
    Channel<ClaudeStreamEvent> run(QString, QString, QString, std::optional<QString>, bool, ToolPermissionStrategy,
                                   std::optional<QString>) override
    {
        ++m_starts.count;
        m_starts.last = std::chrono::steady_clock::now();
        const QString text = answer();
        Channel<ClaudeStreamEvent> stream;
        stream.send(ClaudeStreamEvent::makeTextDelta(text.left(19)));
        stream.send(ClaudeStreamEvent::makeTextDelta(text.mid(19)));
        stream.send(ClaudeStreamEvent::makeDone());
        stream.finish();
        return stream;
    }
    bool sendPermissionResponse(bool, std::optional<QString>) override { return true; }
    void setPermissionMode(ToolPermissionStrategy) override {}
    bool sendUserMessage(QString) override { return true; }
    void endConversation() override {}
    void stop() override {}

private:
    RunStarts &m_starts;
};

// The owner's answer while strangers' refusals go out: 2 000 strangers wrote,
// each in a private chat of their own, and were refused; Telegram keeps its
// limits (5 messages and edits in 10 s to a chat, 30 a second in all). Then
// the owner asks, in a group of a new id each time. Measured: from the getUpdates answer that holds the owner's
// message until the answer shows whole (three messages, at most a minute);
// the median of the iterations is answer_ms. Beside no strangers, the same
// time alone. Also counted: the answer's requests Telegram refused.
void BM_OwnersAnswerBesideRefusedStrangers(benchmark::State &state)
{
    const int strangers = int(state.range(0));
    BenchWorld world;
    bench::ThreadedBotApi &api = world.api;
    api.with([](test::FakeBotApiServer &server) {
        server.limitSendsPerChat(5, std::chrono::seconds(10));
        server.limitSendsPerBot(30, std::chrono::seconds(1));
    });
    allowOnlyTheOwner(world.home.path());
    const QString answer = AnsweringRunner::answer();
    const auto ownersRequests = [&api] {
        return api.with([](test::FakeBotApiServer &server) {
            int refused = 0;
            for (const test::RecordedRequest &request : server.requests()) {
                if (request.floodLimited && request.params.value("chat_id", test::Json(0)).get<std::int64_t>() <= -1000000)
                    ++refused;
            }
            return refused;
        });
    };

    std::vector<double> times;
    int refusedOfTheAnswer = 0;
    int notWhole = 0;
    std::int64_t updateId = 1;
    for (auto _ : state) {
        auto client = TelegramBotClient::create(world.token, std::make_shared<NetworkAccessFetcher>());
        RunStarts starts;
        EngineReplacements replacements;
        replacements.rateLimiter = std::make_shared<AllowAll>();
        auto engine = std::make_shared<BotOrchestrator>(benchConfig(world.home.path(), world.token), *client, replacements);
        engine->setRunnerFactory([&starts] { return std::make_shared<AnsweringRunner>(starts); });
        int refused = 0;
        countRefusals(*engine, refused);
        bool stopped = false;
        auto running = runUntilStopped(engine, stopped);
        const std::int64_t firstStranger = updateId;
        api.with([&](test::FakeBotApiServer &server) {
            for (int i = 0; i < strangers; ++i, ++updateId)
                server.queueUpdate(strangerUpdate(updateId, 4000000 + updateId));
        });
        bench::spinUntil([&] { return refused >= updateId - firstStranger; });
        bench::spinUntil([&] { return api.with([](test::FakeBotApiServer &s) { return s.heldPolls(); }) > 0; });
        const int refusedBefore = ownersRequests();
        // A chat of its own each time: Telegram's count of the last one's 10 s does not carry over.
        const std::int64_t ownersChat = -1000000 - updateId;
        const Instant answered = api.with([&](test::FakeBotApiServer &server) {
            test::Json update = textUpdate(updateId++);
            update["message"]["chat"] = test::Json{{"id", ownersChat}, {"type", "supergroup"}, {"title", "Team"}};
            server.queueUpdate(update);
            return std::chrono::steady_clock::now();
        });
        const QString whole = QString(answer).remove(u' ');
        const auto shownWhole = [&] {
            return api.with([&](test::FakeBotApiServer &server) {
                return server.shownInChat(ownersChat).join(QString()).remove(u' ').contains(whole);
            });
        };
        const auto giveUp = answered + std::chrono::seconds(60);
        bench::spinUntil([&] { return shownWhole() || std::chrono::steady_clock::now() > giveUp; });
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count();
        state.SetIterationTime(took);
        times.push_back(took * 1000.0);
        refusedOfTheAnswer += ownersRequests() - refusedBefore;
        if (!shownWhole())
            ++notWhole;
        api.with([](test::FakeBotApiServer &server) {
            server.clearRequests();
            server.forgetShownMessages();
        });
        stopAndWait(*engine, stopped);
        // Telegram's count of the bot's messages in the last second starts
        // afresh for the next engine, which knows nothing of this one's.
        QThread::msleep(1100);
    }
    std::sort(times.begin(), times.end());
    state.counters["answer_ms"] = times.empty() ? 0.0 : times[times.size() / 2];
    state.counters["answer_requests_refused"] = double(refusedOfTheAnswer);
    state.counters["answers_not_shown_whole"] = double(notWhole);
}
BENCHMARK(BM_OwnersAnswerBesideRefusedStrangers)
    ->ArgName("strangers")
    ->Arg(0)
    ->Arg(2000)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#endif

} // namespace

int main(int argc, char **argv)
{
    return tessivane::bench::runBenchmarks(argc, argv);
}
