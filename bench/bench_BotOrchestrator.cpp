// The engine's own cost: the time from a received text update to the start of
// the agent run (Telegram and the bridge stubbed out, so neither is measured),
// and the resident memory of a fleet of idle bots long-polling a loopback Bot API.

#include "Tessivane/base/Paths.h"
#include "Tessivane/base/Settings.h"
#include "Tessivane/engine/BotOrchestrator.h"
#include "Tessivane/engine/RateLimiting.h"
#include "Tessivane/fleet/NetworkAccessFetcher.h"
#include "Tessivane/telegram/TelegramBotClient.h"

#ifdef TESSIVANE_BENCH_HAS_FAKES
#include "support/FakeBotApiServer.h"
#endif

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

namespace {

using namespace tessivane;

// Every call succeeds at once; getUpdates hands out what the benchmark queues.
class InstantClient final : public TelegramAPIClient {
public:
    Channel<TGUpdate> updates;

    QCoro::Task<TelegramResult<QList<TGUpdate>>> getUpdates(std::int64_t, std::stop_token token) override
    {
        auto update = co_await updates.receive(token);
        QList<TGUpdate> list;
        if (update)
            list << *update;
        co_return list;
    }
    QCoro::Task<TelegramResult<TGMessage>> sendMessage(std::int64_t chatId, QString text,
                                                       std::optional<TGInlineKeyboardMarkup>, std::optional<QString>,
                                                       std::stop_token) override
    {
        TGMessage message;
        message.messageId = ++m_nextId;
        message.chat.id = chatId;
        message.text = text;
        co_return message;
    }
    QCoro::Task<TelegramResult<void>> editMessageText(std::int64_t, std::int64_t, QString, std::optional<QString>,
                                                      std::optional<TGInlineKeyboardMarkup>, std::stop_token) override
    {
        co_return TelegramResult<void>{};
    }
    QCoro::Task<TelegramResult<void>> deleteMessage(std::int64_t, std::int64_t, std::stop_token) override
    {
        co_return TelegramResult<void>{};
    }
    QCoro::Task<TelegramResult<void>> sendChatAction(std::int64_t, QString, std::stop_token) override
    {
        co_return TelegramResult<void>{};
    }
    QCoro::Task<TelegramResult<void>> setMessageReaction(std::int64_t, std::int64_t, QString, std::stop_token) override
    {
        co_return TelegramResult<void>{};
    }
    QCoro::Task<TelegramResult<void>> answerCallbackQuery(QString, std::optional<QString>, std::stop_token) override
    {
        co_return TelegramResult<void>{};
    }
    QCoro::Task<TelegramResult<void>> setMyCommands(QList<TGBotCommand>, std::stop_token) override
    {
        co_return TelegramResult<void>{};
    }
    QCoro::Task<TelegramResult<TGFile>> getFile(QString, std::stop_token) override
    {
        co_return std::unexpected(TelegramError::invalidResponse());
    }
    QCoro::Task<TelegramResult<TelegramFileData>> downloadFile(QString, std::stop_token) override
    {
        co_return std::unexpected(TelegramError::invalidResponse());
    }
    QCoro::Task<TelegramResult<TGMessage>> sendVoice(std::int64_t, QByteArray, std::optional<QString>,
                                                     std::optional<TGInlineKeyboardMarkup>, std::stop_token) override
    {
        co_return std::unexpected(TelegramError::invalidResponse());
    }
    QCoro::Task<TelegramResult<TGMessage>> sendDocument(std::int64_t, QByteArray, QString,
                                                        std::optional<TGInlineKeyboardMarkup>, std::stop_token) override
    {
        co_return std::unexpected(TelegramError::invalidResponse());
    }

private:
    std::int64_t m_nextId = 0;
};

// Counts run starts and ends each run at once.
class CountingRunner final : public ClaudeCodeRunning {
public:
    explicit CountingRunner(int &runs)
        : m_runs(runs)
    {
    }
    Channel<ClaudeStreamEvent> run(QString, QString, QString, std::optional<QString>, bool, ToolPermissionStrategy) override
    {
        ++m_runs;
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
    int &m_runs;
};

class AllowAll final : public RateLimiting {
public:
    QCoro::Task<bool> isAllowed(std::int64_t) override { co_return true; }
};

BotConfig benchConfig(const QString &id, const QString &projectDir, const QString &token)
{
    BotConfig config;
    config.id = id;
    config.name = QStringLiteral("Bench");
    config.token = token;
    config.projectDir = projectDir;
    config.model = QStringLiteral("claude-sonnet-4-5");
    config.mode = QStringLiteral("chat");
    config.whisperMethod = QStringLiteral("none");
    config.whisperModelSize = QStringLiteral("base");
    config.permissionMode = QStringLiteral("autoAllow");
    return config;
}

TGUpdate textUpdate(std::int64_t updateId)
{
    TGUpdate update;
    update.updateId = updateId;
    TGMessage message;
    message.messageId = updateId;
    message.from = TGUser{7, false, QStringLiteral("Bench"), std::nullopt, std::nullopt};
    message.chat.id = 7;
    message.chat.type = QStringLiteral("private");
    message.text = QStringLiteral("hello there, please look at the build");
    update.message = message;
    return update;
}

void spinUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_TextUpdateToAgentStart(benchmark::State &state)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    auto client = std::make_shared<InstantClient>();
    EngineReplacements replacements;
    replacements.rateLimiter = std::make_shared<AllowAll>();
    auto engine = std::make_shared<BotOrchestrator>(benchConfig(QStringLiteral("benchbot0001"), home.path(), {}),
                                                    client, replacements);
    int runs = 0;
    engine->setRunnerFactory([&runs] { return std::make_shared<CountingRunner>(runs); });
    auto running = engine->start();

    std::int64_t updateId = 1;
    for (auto _ : state) {
        const int before = runs;
        client->updates.send(textUpdate(updateId++));
        spinUntil([&] { return runs > before; });
    }
    state.SetItemsProcessed(state.iterations());
    QCoro::waitFor(engine->stop());
    spinUntil([&] { return running.isReady(); });
}
BENCHMARK(BM_TextUpdateToAgentStart)->Unit(benchmark::kMicrosecond);

#ifdef TESSIVANE_BENCH_HAS_FAKES
long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

void BM_IdleFleetOfTwentyBots(benchmark::State &state)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    test::FakeBotApiServer server;
    server.listen();
    qputenv(Settings::kTelegramApiUrl, server.baseUrl().toUtf8());
    auto fetcher = std::make_shared<NetworkAccessFetcher>();

    for (auto _ : state) {
        const long before = residentKiB();
        std::vector<std::shared_ptr<BotOrchestrator>> fleet;
        std::vector<QCoro::Task<>> running;
        for (int i = 0; i < 20; ++i) {
            const QString token = QStringLiteral("%1:AAfleetBenchTokenSecretPart_000000").arg(100000 + i);
            auto client = TelegramBotClient::create(token, fetcher);
            auto engine = std::make_shared<BotOrchestrator>(
                benchConfig(QStringLiteral("fleetbot%1").arg(i, 4, 10, QLatin1Char('0')), home.path(), token), *client);
            running.push_back(engine->start());
            fleet.push_back(engine);
        }
        spinUntil([&] { return server.heldPolls() >= 20; });
        state.counters["rss_KiB_total"] = double(residentKiB() - before);
        state.counters["rss_KiB_per_bot"] = double(residentKiB() - before) / 20.0;
        for (auto &engine : fleet)
            QCoro::waitFor(engine->stop());
        spinUntil([&] { return std::all_of(running.begin(), running.end(), [](const auto &t) { return t.isReady(); }); });
    }
    qunsetenv(Settings::kTelegramApiUrl);
}
BENCHMARK(BM_IdleFleetOfTwentyBots)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
