#pragma once

#include "FakeBotApiServer.h"
#include "TestSupport.h"

#include "Tessivane/agent/ClaudeCodeRunner.h"
#include "Tessivane/engine/BotOrchestrator.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/telegram/TelegramBotClient.h"
#include "Tessivane/bot/BotConfig.h"

#include <QJsonDocument>
#include <QStringList>
#include <QTemporaryDir>

#include <QTest>

#include <chrono>
#include <functional>
#include <memory>

namespace tessivane::test {

// Everything an end-to-end engine test stands on: a fresh HOME, a loopback Bot
// API the Telegram client is pointed at, a project folder, and the fake agent
// bridge under the real node, steered by <project>/.fake-bridge/scenario.json.
class EngineHarness {
public:
    EngineHarness();
    ~EngineHarness();

    static const QString kToken;

    FakeBotApiServer &server() { return *m_server; }
    QString projectDir() const { return m_project.path(); }
    QString nodePath() const { return m_node; }
    QString fakeBridgePath() const;
    BridgeLocator bridgeLocator() const;
    // Runs this bridge instead of the fake one (the real bridge over the real SDK).
    void useBridge(BridgeLocator locator) { m_bridge = std::move(locator); }

    // A bot configured for this harness.
    BotConfig config(const QString &mode = QStringLiteral("developer"),
                     const QString &permissionMode = QStringLiteral("interactive")) const;

    // The bridge's scenario (see tests/support/fake-agent-bridge.js).
    void setScenario(const Json &scenario) const;
    // Lets a scenario's {"awaitFile": name} step go on.
    void openGate(const QString &name) const;
    // What the fake bridges received, one object per line of record.jsonl.
    QList<Json> bridgeRecord() const;
    int bridgeLaunches() const;
    QStringList bridgePrompts() const; // the prompt of every start line, in order
    int promptsContaining(const QString &text) const; // how many of those hold the text
    // The lines of the harness bot's journal of updates.
    static QStringList journalLines();

    // Messages the bot sends whose text `slow` picks go out only after `delay`;
    // every other send is answered at once.
    void sendSlowly(std::function<bool(const std::string &text)> slow, std::chrono::milliseconds delay);
    // Messages whose text `held` picks are answered only once `gate` opens; the
    // request itself reaches the fake (and so the chat) at once.
    void holdSends(std::function<bool(const std::string &text)> held, std::shared_ptr<ReplyGate> gate);

    // Bot API update builders.
    static Json textMessage(std::int64_t updateId, std::int64_t userId, const QString &text,
                            std::int64_t messageId = 0, const QString &firstName = QStringLiteral("Ann"));
    // A message in a group (a supergroup, as Telegram makes of groups today).
    static Json groupMessage(std::int64_t updateId, std::int64_t chatId, std::int64_t userId, const QString &text);
    // A message an anonymous admin of the group wrote: `from` is Telegram's
    // GroupAnonymousBot placeholder, `sender_chat` the group itself.
    static Json anonymousAdminMessage(std::int64_t updateId, std::int64_t chatId, const QString &text);
    static Json buttonPress(std::int64_t updateId, std::int64_t userId, const QString &data,
                            std::int64_t messageId, const QString &messageText);

    // The "text" of every sendMessage / editMessageText request, in order.
    QStringList sentTexts() const;
    QStringList editedTexts() const;

private:
    ScopedHome m_home;
    QTemporaryDir m_project;
    std::unique_ptr<FakeBotApiServer> m_server;
    QString m_node;
    QByteArray m_previousApiUrl;
    std::optional<BridgeLocator> m_bridge;
};

// A BotOrchestrator started over a harness, with its console captured. Stops the
// engine when it goes.
struct RunningEngine {
    EngineHarness &harness;
    std::shared_ptr<BotOrchestrator> engine;
    QStringList console;
    std::optional<QCoro::Task<>> running;
    bool finished = false;

    RunningEngine(EngineHarness &h, BotConfig config, EngineTimings timings = fastTimings(),
               EngineReplacements replacements = {})
        : harness(h)
    {
        auto client = TelegramBotClient::create(config.token, std::make_shared<NetworkAccessFetcher>());
        engine = std::make_shared<BotOrchestrator>(config, *client, replacements, timings);
        const BridgeLocator locator = h.bridgeLocator();
        engine->setRunnerFactory([locator] { return std::make_shared<ClaudeCodeRunner>(locator); });
        engine->setOnOutput([this](QString line) { console << line.chopped(1); });
        running = [](std::shared_ptr<BotOrchestrator> e, bool &done) -> QCoro::Task<> {
            co_await e->start();
            done = true;
        }(engine, finished);
    }

    ~RunningEngine()
    {
        if (!finished)
            stop();
        // A task of the stopped engine (a slow reply) may still print after we are gone.
        engine->setOnOutput({});
        // Caught in every build type, not only where the engine's assertion is compiled in.
        QCOMPARE(engine->strayRecordLookups(), std::size_t(0));
    }

    // Waits for the stop with a limit: a stop that hangs fails the test.
    void stop()
    {
        Started stopping(engine->stop());
        QTRY_VERIFY_WITH_TIMEOUT(stopping.finished(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(finished, 10000);
    }

    bool consoleHas(const QString &prefix) const
    {
        return std::any_of(console.begin(), console.end(), [&](const QString &l) { return l.startsWith(prefix); });
    }
    int consoleCount(const QString &prefix) const
    {
        return int(std::count_if(console.begin(), console.end(), [&](const QString &l) { return l.startsWith(prefix); }));
    }

    static EngineTimings fastTimings()
    {
        EngineTimings t;
        t.sendRetryStep = std::chrono::milliseconds(10);
        t.deliveryRetry = std::chrono::milliseconds(10);
        t.finishRetry = std::chrono::milliseconds(10);
        t.nameRetry = std::chrono::milliseconds(10);
        // Refusals to many strangers are paced by the bot's budget: a second of
        // it passes in a fiftieth. The tests of that pacing use the real one.
        t.sendBudget.botWindow = std::chrono::milliseconds(20);
        return t;
    }
};

// Writes the allow-list of the harness's bot (enginetest01) as given.
void allowUsers(const QByteArray &list);

// One line the fake bridge writes, as a scenario step.
inline Json line(Json object)
{
    return Json{{"line", std::move(object)}};
}

} // namespace tessivane::test
