// Starting and stopping bots through the real BotManager: engines against the
// loopback Bot API, the fake bridge under node, secrets in the Secret Service.
#include "Tessivane/fleet/BotManager.h"
#include "Tessivane/base/Clock.h"
#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/base/Paths.h"

#include "support/EngineHarness.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <csignal>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

// Holds a reference to the harness, so a test must create the harness first: locals die in reverse
// order, and the loopback server and fake bridge are still there while the destructor stops the
// bots. The manager's readiness callback captures `this`, so a Fleet has to stay where it was
// built.
struct Fleet {
    EngineHarness &harness;
    bool runtimeReady = true;
    std::unique_ptr<BotManager> manager;

    explicit Fleet(EngineHarness &h, std::shared_ptr<BotSecretStoring> secrets = {})
        : harness(h)
    {
        // The callback reads `runtimeReady` when the manager asks, not now, so a test can clear
        // the flag after building the Fleet and before its startBot.
        manager = std::make_unique<BotManager>([this] { return runtimeReady; }, std::make_shared<NetworkAccessFetcher>(),
                                               std::move(secrets));
        const BridgeLocator locator = h.bridgeLocator();
        // Set before a bot can start. The locator is copied into both lambdas because they outlive
        // this constructor; its local `locator` would be gone when an engine asks for a runner.
        manager->setEngineSetup([locator](BotOrchestrator &engine) {
            engine.setRunnerFactory([locator] { return std::make_shared<ClaudeCodeRunner>(locator); });
        });
        // Waits for the load to end, so tests add their bots to a list that is already read from
        // disk.
        await(manager->loadBots());
    }

    ~Fleet()
    {
        // Also runs when a failed QVERIFY or QCOMPARE returns early from a test, so a broken test
        // still has its bots stopped before the next one. On a timeout the macro records the
        // failure and returns; the members are destroyed all the same.
        manager->stopAllBots();
        QTRY_VERIFY_WITH_TIMEOUT(allEnginesGone(), 10000);
    }

    bool allEnginesGone() const { return manager->runningBots().isEmpty(); }

    // Blocks until addBot has finished, so startBot may follow directly. Gives back the config as
    // the caller wrote it, not as the manager stored it, which lets a test add and keep its config
    // in one line.
    BotConfig add(BotConfig config)
    {
        await(manager->addBot(config));
        return config;
    }

    // An id without output gives an empty list, which is how startErrors checks that an unknown
    // bot printed nothing. Entries keep their closing newline, so exact comparisons need the "\n"
    // and consoleHas, matching prefixes, does not.
    QStringList console(const QString &id) const { return manager->botOutputs().value(id); }
    bool consoleHas(const QString &id, const QString &prefix) const
    {
        // The list needs a name: begin() and end() on two separate console() calls would point
        // into two different temporary lists.
        const QStringList lines = console(id);
        return std::any_of(lines.begin(), lines.end(), [&](const QString &l) { return l.startsWith(prefix); });
    }
};

// The real Secret Service, answering every save and delete only after `delay`.
struct SlowSecretStore final : BotSecretStoring {
    explicit SlowSecretStore(std::chrono::milliseconds d)
        : delay(d)
    {
    }
    RealBotSecretStore real;
    std::chrono::milliseconds delay;
    // The arguments come by value and so live in the coroutine's frame; they are still valid after
    // the sleep, when the caller's own strings may be gone.
    QCoro::Task<bool> saveToken(QString botId, QString token) override
    {
        // The sleep comes before the real call. Until `delay` is over nothing has reached the
        // Secret Service, so a quit in that time meets a write that is truly unfinished.
        co_await sleepFor(delay);
        co_return co_await real.saveToken(std::move(botId), std::move(token));
    }
    QCoro::Task<bool> saveOpenAIKey(QString botId, QString key) override
    {
        co_await sleepFor(delay);
        co_return co_await real.saveOpenAIKey(std::move(botId), std::move(key));
    }
    // Not a coroutine: it hands on the real store's task, so reads are not slowed and loading a
    // bot takes its normal time.
    QCoro::Task<std::optional<QString>> loadToken(QString botId) override { return real.loadToken(std::move(botId)); }
    QCoro::Task<std::optional<QString>> loadOpenAIKey(QString botId) override
    {
        return real.loadOpenAIKey(std::move(botId));
    }
    QCoro::Task<> deleteSecrets(QString botId) override
    {
        co_await sleepFor(delay);
        co_await real.deleteSecrets(std::move(botId));
    }
};

// The bots.json record of a bot; null when it has none.
Json storedRecord(const QString &botId)
{
    // Reads the file itself rather than asking the manager, so a test sees what has reached the
    // disk and not what is only in memory.
    QFile file(Paths::botsFile());
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    // The last argument turns exceptions off: broken or half-written text gives a discarded value,
    // which is no array, and the result is null as for a missing file.
    const Json all = Json::parse(file.readAll().toStdString(), nullptr, false);
    if (!all.is_array())
        return nullptr;
    for (const Json &record : all) {
        // A record without an id compares as an empty string and is passed over. The first record
        // with the id is returned.
        if (record.value("id", std::string()) == botId.toStdString())
            return record;
    }
    return nullptr;
}

// Gone, or a zombie that nothing runs in any more.
bool processGone(qint64 pid)
{
    // Signal 0 delivers nothing and only asks whether the process exists. Callers must pass a real
    // pid: with 0, kill asks about the test's own process group and succeeds, /proc/0/stat does
    // not open, and the answer would be true. Hence the `> 0` checks in the tests before this is
    // used.
    if (::kill(pid_t(pid), 0) != 0)
        return true;
    // A killed process still answers kill() until its parent has reaped it, so its state has to be
    // read as well. If the file no longer opens, the process went away between the two looks.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or a ')', so the last one is searched. In "4321 (sleep) Z 1" it is at index 11, and
    // the letter at 13 is "Z".
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) == "Z";
}

// Lists 111, the sender of the tests' messages, as an allowed user before the bot starts. The
// folder is named after the bot's id, so it must match the id of the config the test runs. An
// older list is overwritten.
void allowOwner()
{
    const QString dir = QDir::homePath() + QStringLiteral("/.tessivane/enginetest01");
    QDir().mkpath(dir);
    QFile file(dir + QStringLiteral("/allowed_users.json"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write("[111]");
}

// One step for a scenario's "start" list. textDeltaLine("done here") gives {"line": {"type":
// "text_delta", "text": "done here"}}, which makes the fake bridge send that piece of reply.
Json textDeltaLine(const char *text)
{
    return Json{{"line", {{"type", "text_delta"}, {"text", text}}}};
}

// Runs a bot whose bridge starts a tool, then ignores its stop and SIGTERM; gives
// the process ids of the bridge and of the tool (0 when they did not come).
void startAStubbornBridge(EngineHarness &h, Fleet &fleet, qint64 &bridge, qint64 &tool)
{
    allowOwner();
    // The order of the steps matters: the child process is spawned before the tool_start line, so
    // once the console shows the tool, the spawn can be looked up in the bridge's record. The last
    // step keeps the turn open, and "sleep 60" outlasts the test unless something kills it.
    h.setScenario(Json{{"onStop", "ignore"},
                       {"onSigterm", "ignore"},
                       {"start", Json::array({Json{{"spawn", Json::array({"sleep", "60"})}},
                                              Json{{"line", {{"type", "tool_start"}, {"toolName", "Bash"}}}},
                                              Json{{"hang", true}}})}});
    const BotConfig config = fleet.add(h.config());
    // A failing check here returns from this helper only, not from the test. The two ids then stay
    // at the caller's 0, which is why callers check them straight after the call.
    QCOMPARE(fleet.manager->startBot(config.id), std::nullopt);
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("build it")));
    QTRY_VERIFY_WITH_TIMEOUT(fleet.consoleHas(config.id, QStringLiteral("[tool-start] Bash")), 10000);
    // The spawn entry names both processes: `pid` is the tool and `parent` is the bridge that
    // started it.
    for (const Json &entry : h.bridgeRecord()) {
        if (entry.value("kind", "") == "spawn") {
            tool = entry.value("pid", qint64(0));
            bridge = entry.value("parent", qint64(0));
        }
    }
}

} // namespace

// Qt Test runs the private slots as tests in the order declared here; a slot ending in _data fills
// the table for the slot of the same name, which then runs once per row. Tests that start bots
// build their own harness and Fleet, so none needs a bot left by an earlier one.
class TestBotManagerLifecycle : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startErrors_data();
    void startErrors();
    void runtimeNotReadyLeavesFolderAlone();
    void startRunsTheEngineAndStopEndsIt();
    void restartKeepsTheNewEngine();
    void restartBotWaitsForTheOldEngine();
    void restartLeavesTheConsoleOnAStart();
    void stopBeforeTheStartRunsWins();
    void restartInOneTurnKeepsTheNewEngineStarting();
    void sleepAndWakeNoticesReachAdmittedChats();
    void stopAllBotsDeletesRunningPids();
    void noStartOnceTheQuitBegan();
    void quitWaitsForStoreWritesInFlight_data();
    void quitWaitsForStoreWritesInFlight();
    void quitEndsABridgeThatIgnoresSigterm();
    void quitAtItsLimitKillsWhatIsLeftAtOnce();
    void restartRunsAMessageTheOldEngineNeverRan();
    void deletedBotLeavesNoFilesOfItsOwn_data();
    void deletedBotLeavesNoFilesOfItsOwn();
    void noticeTexts();
};

void TestBotManagerLifecycle::startErrors_data()
{
    // The harness folder does not exist yet when the rows are made, so they carry {p} and
    // startErrors puts the real path in. An empty token keeps the harness's own, and an empty
    // errorPath means the path is not compared.
    QTest::addColumn<QString>("projectDir"); // {p} = a folder of the harness
    QTest::addColumn<QString>("token");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("errorPath");
    using Kind = BotStartError::Kind;
    // The first five rows are paths refused for what they are. "~" is not expanded to the home
    // folder, and " / " counts as the root once its spaces are dropped. The expected error path
    // still has the spaces, because the error shows the path as the user stored it.
    QTest::newRow("tilde") << "~/project" << "" << int(Kind::projectDirectoryInvalid) << "~/project";
    QTest::newRow("relative") << "project" << "" << int(Kind::projectDirectoryInvalid) << "project";
    QTest::newRow("root alone, spaced") << " / " << "" << int(Kind::projectDirectoryInvalid) << " / ";
    QTest::newRow("only spaces") << "   " << "" << int(Kind::projectDirectoryInvalid) << "   ";
    QTest::newRow("a plain file") << "{p}/file.txt" << "" << int(Kind::projectDirectoryInvalid) << "{p}/file.txt";
    // An absolute path to a real folder, so it passes as a path, but nobody can create files
    // there. That separates "unavailable" from "invalid".
    QTest::newRow("not writable") << "/proc/1" << "" << int(Kind::projectDirectoryUnavailable) << "/proc/1";
    QTest::newRow("malformed token") << "{p}" << "not-a-token" << int(Kind::invalidToken) << "";
}

void TestBotManagerLifecycle::startErrors()
{
    QFETCH(QString, projectDir);
    QFETCH(QString, token);
    QFETCH(int, kind);
    QFETCH(QString, errorPath);
    EngineHarness h;
    // Needed by the "a plain file" row only; the other rows ignore it.
    QFile file(h.projectDir() + QStringLiteral("/file.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    Fleet fleet(h);
    BotConfig config = h.config();
    config.projectDir = QString(projectDir).replace(QStringLiteral("{p}"), h.projectDir());
    if (!token.isEmpty())
        config.token = token;
    fleet.add(config);

    const auto error = fleet.manager->startBot(config.id);
    // Has to come before the lines below, which read through the optional.
    QVERIFY(error.has_value());
    QCOMPARE(int(error->kind()), kind);
    if (!errorPath.isEmpty())
        QCOMPARE(error->path(), QString(errorPath).replace(QStringLiteral("{p}"), h.projectDir()));
    // The same error must show in three places: the return value, botStartErrors and the console.
    // Comparing the whole console list also proves that a refused start prints no "Starting bot"
    // line.
    QCOMPARE(fleet.manager->botStartErrors().at(config.id), *error);
    QCOMPARE(fleet.console(config.id), QStringList{QStringLiteral("[Tessivane] ") + error->description() + u'\n'});
    QVERIFY(fleet.manager->runningBots().isEmpty());
    QVERIFY(!fleet.manager->orchestrator(config.id));

    // Unknown ids change nothing at all.
    QCOMPARE(fleet.manager->startBot(QStringLiteral("nosuchbot")), std::optional(BotStartError::botNotFound()));
    QVERIFY(fleet.console(QStringLiteral("nosuchbot")).isEmpty());
}

void TestBotManagerLifecycle::runtimeNotReadyLeavesFolderAlone()
{
    EngineHarness h;
    Fleet fleet(h);
    fleet.runtimeReady = false;
    BotConfig config = h.config();
    // A folder that does not exist yet. Its absence at the end shows that the readiness check
    // comes before anything is done to the project folder.
    config.projectDir = h.projectDir() + QStringLiteral("/not-yet");
    fleet.add(config);
    QCOMPARE(fleet.manager->startBot(config.id), std::optional(BotStartError::runtimeNotReady()));
    QVERIFY(fleet.consoleHas(config.id, QStringLiteral(
        "[Tessivane] Node.js and Claude SDK must be installed. Open Settings and run readiness check.")));
    QVERIFY(!QFileInfo::exists(config.projectDir));
}

void TestBotManagerLifecycle::startRunsTheEngineAndStopEndsIt()
{
    EngineHarness h;
    h.setScenario(Json{{"start", Json::array({Json{{"line", {{"type", "text_delta"}, {"text", "pong"}}}}})}});
    Fleet fleet(h);
    // A folder stored with spaces around it is checked, created and used without them.
    BotConfig config = h.config(QStringLiteral("chat"));
    // The bot works in a subfolder, while the harness keeps its scenario in its own project
    // folder. The fake bridge looks in the folder it runs in, so the scenario is copied there; the
    // mkpath below creates the subfolder too.
    const QString folder = h.projectDir() + QStringLiteral("/sub/dir");
    config.projectDir = QStringLiteral("  ") + folder + QStringLiteral(" ");
    fleet.add(config);
    QDir().mkpath(folder + QStringLiteral("/.fake-bridge"));
    QFile::copy(h.projectDir() + QStringLiteral("/.fake-bridge/scenario.json"),
                folder + QStringLiteral("/.fake-bridge/scenario.json"));

    QCOMPARE(fleet.manager->startBot(config.id), std::nullopt);
    // startBot returns before the engine's own start has run, so at this point the console has the
    // manager's line alone and the bot is both starting and running. These checks hold only while
    // no event loop runs between them and the start; a wait put in here would break them.
    QCOMPARE(fleet.console(config.id), QStringList{QStringLiteral("[Tessivane] Starting bot 'Test Bot'...\n")});
    QVERIFY(fleet.manager->startingBots().contains(config.id));
    QVERIFY(fleet.manager->runningBots().contains(config.id));
    // A bot that is still starting already counts as running, so a double click cannot create a
    // second engine.
    QCOMPARE(fleet.manager->startBot(config.id), std::optional(BotStartError::alreadyRunning()));
    QTRY_VERIFY(!fleet.manager->startingBots().contains(config.id));
    QTRY_VERIFY(fleet.consoleHas(config.id, QStringLiteral("[Tessivane] Polling for updates...")));
    // The fleet's "Starting bot" line, then the engine's own, then its start-up.
    QCOMPARE(fleet.console(config.id).mid(0, 2),
             (QStringList{QStringLiteral("[Tessivane] Starting bot 'Test Bot'...\n"),
                          QStringLiteral("[Tessivane] Starting bot 'Test Bot'...\n")}));
    QCOMPARE(fleet.manager->orchestrator(config.id)->config().projectDir, folder);

    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("ping")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("pong")), 10000);

    // The bot leaves runningBots within this call, but the engine winds down afterwards; so the
    // list is checked at once and the "Bot stopped." line is waited for.
    fleet.manager->stopBot(config.id);
    QVERIFY(fleet.manager->runningBots().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(fleet.consoleHas(config.id, QStringLiteral("[Tessivane] Bot stopped.")), 10000);
    fleet.manager->stopBot(config.id); // a second stop does nothing
}

void TestBotManagerLifecycle::restartKeepsTheNewEngine()
{
    EngineHarness h;
    Fleet fleet(h);
    const BotConfig config = fleet.add(h.config());
    QCOMPARE(fleet.manager->startBot(config.id), std::nullopt);
    QTRY_VERIFY(fleet.consoleHas(config.id, QStringLiteral("[Tessivane] Polling for updates...")));
    // Keeping this pointer holds the old engine in memory, so the new one cannot get the same
    // address and `second != first` really means another engine.
    const auto first = fleet.manager->orchestrator(config.id);
    fleet.manager->stopBot(config.id);
    QCOMPARE(fleet.manager->startBot(config.id), std::nullopt);
    const auto second = fleet.manager->orchestrator(config.id);
    QVERIFY(second && second != first);
    // The old engine's start returns; the new engine stays recorded and running.
    QTRY_VERIFY_WITH_TIMEOUT(first->isStopped() && first.use_count() <= 2, 10000);
    // Gives late clean-up of the old engine time to show. Both engines share one bot id, so
    // clean-up that went by id alone would take the new engine off the record.
    QTest::qWait(300);
    QCOMPARE(fleet.manager->orchestrator(config.id), second);
    QVERIFY(fleet.manager->runningBots().contains(config.id));
}

void TestBotManagerLifecycle::restartBotWaitsForTheOldEngine()
{
    EngineHarness h;
    Fleet fleet(h);
    const BotConfig config = fleet.add(h.config());
    // Not running: a restart is a start.
    QCOMPARE(await(fleet.manager->restartBot(config.id)), std::nullopt);
    // One held poll means the server is keeping a single getUpdates request open, so the engine is
    // past its start-up and really listening.
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() == 1, 10000);
    const auto first = fleet.manager->orchestrator(config.id);
    const qsizetype pollsBefore = h.server().requests(QStringLiteral("getUpdates")).size();

    // Not awaited yet: the call runs up to its first wait before it returns. By then the new
    // engine is already recorded and shown as starting, although the old one is still ending.
    auto restart = fleet.manager->restartBot(config.id);
    const auto second = fleet.manager->orchestrator(config.id);
    QVERIFY(second && second != first);
    QVERIFY(fleet.manager->startingBots().contains(config.id));
    QCOMPARE(await(std::move(restart)), std::nullopt);
    // Done only once the old engine has stopped and its run has returned.
    QVERIFY(first->isStopped());
    QVERIFY(!fleet.manager->isStopping(config.id));
    // One open poll would not tell which engine sent it, so the number of getUpdates requests must
    // grow first. After that exactly one may stay open: two would mean both engines are polling.
    QTRY_VERIFY_WITH_TIMEOUT(h.server().requests(QStringLiteral("getUpdates")).size() > pollsBefore, 10000);
    QTRY_COMPARE(h.server().heldPolls(), 1);
    QCOMPARE(fleet.manager->orchestrator(config.id), second);

    // An unknown bot is not found, and nothing else happens.
    QCOMPARE(await(fleet.manager->restartBot(QStringLiteral("nosuchbot"))), std::optional(BotStartError::botNotFound()));
}

void TestBotManagerLifecycle::restartLeavesTheConsoleOnAStart()
{
    EngineHarness h;
    Fleet fleet(h);
    const BotConfig config = fleet.add(h.config());
    QCOMPARE(fleet.manager->startBot(config.id), std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() == 1, 10000);
    // The new engine's command menu waits for the test: it runs, and polls not yet.
    auto menu = std::make_shared<ReplyGate>();
    // Installed only after the first engine is polling, so that its menu request is not held and
    // the gate catches the new engine's alone.
    h.server().setHandler(QStringLiteral("setMyCommands"),
                          [menu](const RecordedRequest &) { return FakeReply::ok(true).heldBy(menu); });
    const QString starting = QStringLiteral("[Tessivane] Starting bot 'Test Bot'...\n");
    const QString polling = QStringLiteral("[Tessivane] Polling for updates...\n");
    const QString stopped = QStringLiteral("[Tessivane] Bot stopped.\n");
    // The lines that say whether the bot runs, and the last of them.
    const auto words = [&] {
        QStringList said;
        for (const QString &line : fleet.console(config.id)) {
            if (line == starting || line == polling || line == stopped)
                said << line;
        }
        return said;
    };
    // With no matching line the index is -1, for which value() gives an empty string instead of
    // failing.
    const auto lastWord = [&] { return words().value(words().size() - 1); };

    // The restart finishes although the menu is still held. This is the stretch the test is about:
    // the bot runs, is no longer starting and does not poll yet, and the old engine's "Bot
    // stopped." must not be the last thing the user reads.
    QCOMPARE(await(fleet.manager->restartBot(config.id)), std::nullopt);
    QTRY_COMPARE_WITH_TIMEOUT(menu->held(), 1, 10000);
    QVERIFY(fleet.manager->runningBots().contains(config.id));
    QVERIFY(!fleet.manager->startingBots().contains(config.id));
    QTRY_COMPARE(lastWord(), starting);

    menu->open();
    QTRY_VERIFY_WITH_TIMEOUT(fleet.console(config.id).contains(polling), 10000);
    // The old engine's end comes before the new one's start.
    QCOMPARE(words(), (QStringList{starting, stopped, starting, polling}));
    QTRY_COMPARE_WITH_TIMEOUT(h.server().heldPolls(), 1, 10000);
    QCOMPARE(lastWord(), polling);
}

void TestBotManagerLifecycle::stopBeforeTheStartRunsWins()
{
    EngineHarness h;
    Fleet fleet(h);
    const BotConfig config = fleet.add(h.config());
    // Both in one turn of the event loop, before the engine's start has run.
    QCOMPARE(fleet.manager->startBot(config.id), std::nullopt);
    // Taken before the stop, since afterwards the manager no longer gives out this engine.
    const auto first = fleet.manager->orchestrator(config.id);
    fleet.manager->stopBot(config.id);
    // A count of 1 means this variable is the last holder: the manager and the engine's run have
    // both let go.
    QTRY_VERIFY_WITH_TIMEOUT(first->isStopped() && first.use_count() == 1, 10000);
    // Time for a start that slipped through to reach Telegram's side. No getUpdates request at all
    // may come, not even one that ends quickly.
    QTest::qWait(500);
    QVERIFY(first->isStopped());
    QVERIFY(!fleet.manager->runningBots().contains(config.id));
    QCOMPARE(h.server().requests(QStringLiteral("getUpdates")).size(), 0);
    QVERIFY(!fleet.consoleHas(config.id, QStringLiteral("[Tessivane] Polling for updates...")));
    // The console's last word is the stop, not the fleet's "Starting bot" of a bot that is off.
    QTRY_COMPARE(fleet.console(config.id).value(fleet.console(config.id).size() - 1),
                 QStringLiteral("[Tessivane] Bot stopped.\n"));

    // Started again, the bot has one poller, not two.
    QCOMPARE(fleet.manager->startBot(config.id), std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() == 1, 10000);
    QTest::qWait(300);
    QCOMPARE(h.server().heldPolls(), 1);
}

void TestBotManagerLifecycle::restartInOneTurnKeepsTheNewEngineStarting()
{
    EngineHarness h;
    Fleet fleet(h);
    const BotConfig config = fleet.add(h.config());
    // Start, stop and start again in one turn of the event loop. Between the two
    // engines' start tasks we look: the new engine has not begun, so the bot
    // still shows as starting.
    QCOMPARE(fleet.manager->startBot(config.id), std::nullopt);
    fleet.manager->stopBot(config.id);
    // Empty means the look has not happened yet, which is different from a look that found false;
    // the QTRY below waits for the first and the check after it judges the second.
    std::optional<bool> startingBetween;
    BotManager *manager = fleet.manager.get();
    // Queued calls run in the order they were posted. The outer call is posted before the second
    // startBot, and the inner one joins the end of the queue when the outer runs, so the look
    // falls a round later. With the manager as context, neither call runs once it is destroyed.
    QMetaObject::invokeMethod(
        manager,
        [&startingBetween, manager, id = config.id] {
            QMetaObject::invokeMethod(
                manager, [&startingBetween, manager, id] { startingBetween = manager->startingBots().contains(id); },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    QCOMPARE(fleet.manager->startBot(config.id), std::nullopt);
    QTRY_VERIFY(startingBetween.has_value());
    // False here would mean the stopped engine's start had cleared the mark, which by now belongs
    // to the new engine under the same id.
    QVERIFY(*startingBetween);
    // Its own start clears it.
    QTRY_VERIFY(!fleet.manager->startingBots().contains(config.id));
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() == 1, 10000);
    QVERIFY(fleet.manager->runningBots().contains(config.id));
}

void TestBotManagerLifecycle::sleepAndWakeNoticesReachAdmittedChats()
{
    EngineHarness h;
    h.setScenario(Json{{"start", Json::array({Json{{"line", {{"type", "text_delta"}, {"text", "hi"}}}}})}});
    Fleet fleet(h);
    const BotConfig config = fleet.add(h.config(QStringLiteral("chat")));
    QCOMPARE(fleet.manager->startBot(config.id), std::nullopt);
    // No allow list is written in this test: 111 writes first and is answered, and 222, who comes
    // second, is refused.
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("hello")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("hi")), 10000);
    // A refused user's chat gets no notices.
    h.server().queueUpdate(EngineHarness::textMessage(2, 222, QStringLiteral("me too")));
    QTRY_VERIFY(h.sentTexts().contains(QStringLiteral("You are not authorized to use this bot.")));

    fleet.manager->handleSleep();
    // Before the sleep the last message sent was the refusal to 222, so a last message to 111 can
    // only be a new one. That makes this wait for the notice and not match older traffic.
    QTRY_COMPARE(h.server().requests(QStringLiteral("sendMessage")).constLast().params["chat_id"].get<qint64>(), 111);
    QTRY_VERIFY(h.sentTexts().constLast().startsWith(QStringLiteral("⏸ Bot paused")));
    fleet.manager->handleWake();
    QTRY_COMPARE(h.sentTexts().constLast(), QStringLiteral("✅ Bot is back online — ready to respond."));
    int toRefused = 0;
    for (const auto &request : h.server().requests(QStringLiteral("sendMessage")))
        toRefused += request.params["chat_id"].get<qint64>() == 222 ? 1 : 0;
    QCOMPARE(toRefused, 1); // the refusal only
}

void TestBotManagerLifecycle::stopAllBotsDeletesRunningPids()
{
    EngineHarness h;
    Fleet fleet(h);
    // No engine runs in this test, so the file is removed by stopAllBots itself and not as part of
    // some bot's end.
    QDir().mkpath(QDir::homePath() + QStringLiteral("/.tessivane"));
    QFile pids(QDir::homePath() + QStringLiteral("/.tessivane/running_pids.txt"));
    QVERIFY(pids.open(QIODevice::WriteOnly));
    pids.write("12345\n");
    pids.close();
    fleet.manager->stopAllBots();
    QVERIFY(!pids.exists());
    fleet.manager->stopAllBots(); // a missing file is no error
}

void TestBotManagerLifecycle::noStartOnceTheQuitBegan()
{
    // A start asked for while the app stops its bots (a click, a restart's second
    // half) would leave a bridge running past the quit.
    EngineHarness h;
    Fleet fleet(h);
    const BotConfig running = fleet.add(h.config());
    // Two bots, because the refusal must cover one that never ran as well as the one being
    // stopped.
    BotConfig other = h.config();
    other.id = QStringLiteral("enginetest02");
    fleet.add(other);
    QCOMPARE(fleet.manager->startBot(running.id), std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() == 1, 10000);

    // Left unawaited so that the next lines fall in the middle of the quit. The ban on starts must
    // hold as soon as this call returns, before a single engine has ended.
    auto quit = fleet.manager->stopAllBotsAndWait();
    QCOMPARE(fleet.manager->startBot(other.id), std::optional(BotStartError::shuttingDown()));
    QCOMPARE(fleet.manager->startBot(running.id), std::optional(BotStartError::shuttingDown()));
    // A restart is a stop and then a start; asked for during the quit, it must end in shuttingDown
    // instead of bringing the engine back. It is awaited after the quit, which must not depend on
    // it.
    auto restart = fleet.manager->restartBot(running.id);
    await(std::move(quit));
    QCOMPARE(await(std::move(restart)), std::optional(BotStartError::shuttingDown()));
    QVERIFY(fleet.manager->runningBots().isEmpty());
    QVERIFY(fleet.manager->startingBots().isEmpty());
    QVERIFY(!fleet.manager->orchestrator(other.id));
    // Nothing is shown for it: the window is going.
    QVERIFY(fleet.manager->botStartErrors().empty());
}

void TestBotManagerLifecycle::quitWaitsForStoreWritesInFlight_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("a bot added by the wizard") << "add";
    QTest::newRow("a changed model") << "update";
    QTest::newRow("a deleted bot") << "delete";
}

void TestBotManagerLifecycle::quitWaitsForStoreWritesInFlight()
{
    QFETCH(QString, change);
    EngineHarness h;
    // Each save or delete takes at least half a second, so the change is still waiting for the
    // store when the quit is asked for.
    Fleet fleet(h, std::make_shared<SlowSecretStore>(500ms));
    BotConfig config = h.config();
    // The "add" row needs a bot that is not stored yet; the other two change one that is.
    if (change != u"add")
        fleet.add(config);
    // Set after the bot was added, so its record holds the old model at first. In the "update" row
    // the new name can be on disk only if the pending change was written.
    config.model = QStringLiteral("claude-opus-4-1");

    // The quit comes while the Secret Service has not answered yet.
    auto writing = [](BotManager &manager, QString change, BotConfig config) -> QCoro::Task<> {
        if (change == u"add")
            co_await manager.addBot(config);
        else if (change == u"update")
            co_await manager.updateBot(config);
        else
            co_await manager.deleteBot(config.id);
    }(*fleet.manager, change, config);
    await(fleet.manager->stopAllBotsAndWait());

    // The file is read before `writing` is awaited. Awaiting it first would finish the change in
    // either case, and the test could no longer tell whether the quit had waited.
    const Json record = storedRecord(config.id);
    if (change == u"delete") {
        QVERIFY2(record.is_null(), record.dump().c_str());
    } else {
        QVERIFY(!record.is_null());
        QCOMPARE(QString::fromStdString(record.value("model", std::string())), QStringLiteral("claude-opus-4-1"));
    }
    await(std::move(writing));
}

void TestBotManagerLifecycle::quitEndsABridgeThatIgnoresSigterm()
{
    EngineHarness h;
    Fleet fleet(h);
    qint64 bridge = 0;
    qint64 tool = 0;
    startAStubbornBridge(h, fleet, bridge, tool);
    QVERIFY(bridge > 0 && tool > 0);

    // No retry afterwards: both processes have to be gone when the quit is done. The tool is a
    // child of its own, which would live on if only the bridge were killed.
    await(fleet.manager->stopAllBotsAndWait());
    QVERIFY(processGone(bridge));
    QVERIFY(processGone(tool));
}

void TestBotManagerLifecycle::quitAtItsLimitKillsWhatIsLeftAtOnce()
{
    EngineHarness h;
    Fleet fleet(h);
    qint64 bridge = 0;
    qint64 tool = 0;
    startAStubbornBridge(h, fleet, bridge, tool);
    QVERIFY(bridge > 0 && tool > 0);

    // The quit's limit is over while the bridge still ignores its SIGTERM: what
    // is left is killed there and then, long before the 3 s backstop.
    auto stopping = fleet.manager->stopAllBotsAndWait();
    // Long enough for the stop to be under way. The two checks below make sure that the bridge is
    // still alive, so its end can be put down to killBridgeGroupsNow.
    QTest::qWait(200);
    QVERIFY(ClaudeCodeRunner::anyBridgeGroupAlive());
    QVERIFY(!processGone(bridge));
    ClaudeCodeRunner::killBridgeGroupsNow();
    // The 1 s limit is what proves the point: if only the 3 s backstop worked, this would time
    // out.
    QTRY_VERIFY_WITH_TIMEOUT(processGone(bridge) && processGone(tool), 1000);
    await(std::move(stopping));
    QVERIFY(!ClaudeCodeRunner::anyBridgeGroupAlive());
}

void TestBotManagerLifecycle::restartRunsAMessageTheOldEngineNeverRan()
{
    EngineHarness h;
    allowOwner();
    // "runs" has one script for each run of the bridge: the first hangs inside a tool, the second
    // answers. "later answer" can therefore appear only if a second run took place.
    h.setScenario(Json{{"runs", Json::array({Json{{"start", Json::array({Json{{"line", {{"type", "tool_start"}, {"toolName", "Bash"}}}},
                                                                         Json{{"hang", true}}})}},
                                             Json{{"start", Json::array({textDeltaLine("later answer")})}}})}});
    // Clearing the tool's status line is slow: the newer message waits for the first turn.
    h.server().setHandler(QStringLiteral("deleteMessage"), [](const RecordedRequest &) {
        return FakeReply::ok(true).after(3000ms);
    });
    Fleet fleet(h);
    const BotConfig config = fleet.add(h.config());
    QCOMPARE(fleet.manager->startBot(config.id), std::nullopt);
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("build it")));
    QTRY_VERIFY_WITH_TIMEOUT(fleet.consoleHas(config.id, QStringLiteral("[tool-start] Bash")), 10000);
    // The "[msg]" line shows that the old engine has received the message. Its first turn still
    // hangs, so the text is waiting and would be lost if it lived in that engine's memory alone.
    h.server().queueUpdate(EngineHarness::textMessage(2, 111, QStringLiteral("waiting words")));
    QTRY_VERIFY_WITH_TIMEOUT(fleet.consoleHas(config.id, QStringLiteral("[msg] waiting words")), 10000);

    QCOMPARE(await(fleet.manager->restartBot(config.id)), std::nullopt);
    // Takes the 3 s delay away again, so the new engine's turn is not slowed.
    h.server().setHandler(QStringLiteral("deleteMessage"), [](const RecordedRequest &) { return FakeReply::ok(true); });
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("later answer")), 15000);
    // The prompt may have other text before the message, so only its end is compared. "later
    // answer" alone would not show which message was run.
    QVERIFY2(h.bridgePrompts().constLast().endsWith(QStringLiteral("waiting words")),
             qPrintable(h.bridgePrompts().join(u'|')));
}

void TestBotManagerLifecycle::deletedBotLeavesNoFilesOfItsOwn_data()
{
    QTest::addColumn<bool>("midTurn");
    QTest::newRow("after its reply") << false;
    QTest::newRow("mid-turn, a message waiting") << true;
}

void TestBotManagerLifecycle::deletedBotLeavesNoFilesOfItsOwn()
{
    QFETCH(bool, midTurn);
    EngineHarness h;
    allowOwner();
    if (midTurn)
        h.setScenario(Json{{"start", Json::array({Json{{"line", {{"type", "tool_start"}, {"toolName", "Bash"}}}},
                                                  Json{{"hang", true}}})}});
    else
        h.setScenario(Json{{"start", Json::array({textDeltaLine("done here")})}});
    // Another bot's files, and a folder the app shares, stay as they are.
    const QString otherDir = Paths::botDir(QStringLiteral("otherbot02"));
    QDir().mkpath(otherDir);
    for (const char *name :
         {"poll_offset.txt", "poll_journal.jsonl", "allowed_users.json", "sessions.json", "undelivered_answers.json"}) {
        QFile other(otherDir + u'/' + QLatin1String(name));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("kept");
    }
    Fleet fleet(h);
    const BotConfig config = fleet.add(h.config());
    QCOMPARE(fleet.manager->startBot(config.id), std::nullopt);
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("build it")));
    if (midTurn) {
        QTRY_VERIFY_WITH_TIMEOUT(fleet.consoleHas(config.id, QStringLiteral("[tool-start] Bash")), 10000);
        // Waits for the running turn: the journal holds its text.
        h.server().queueUpdate(EngineHarness::textMessage(2, 111, QStringLiteral("the secret plan")));
        QTRY_VERIFY_WITH_TIMEOUT(fleet.consoleHas(config.id, QStringLiteral("[msg] the secret plan")), 10000);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("done here")), 10000);
    }
    const QString journal = Paths::botDir(config.id) + QStringLiteral("/poll_journal.jsonl");
    // These files must exist before the deletion; otherwise an empty folder afterwards would prove
    // nothing. The offset is waited for because it may be written a little after the reply is
    // seen.
    QTRY_VERIFY(QFileInfo::exists(Paths::pollOffsetFile(config.id)));
    QVERIFY(QFileInfo::exists(journal));
    // An answer Telegram had not taken when the bot last stopped, kept with its text.
    QVERIFY(writeFileAtomically(Paths::undeliveredAnswersFile(config.id), "{\"answers\":[]}").has_value());

    // The bot is not stopped first, so the deletion also has to end a running engine, and files
    // that engine writes while ending must not come back.
    await(fleet.manager->deleteBot(config.id));
    QVERIFY(storedRecord(config.id).is_null());
    // Hidden files are listed too, so a leftover whose name begins with a dot is caught. A folder
    // that no longer exists gives an empty list as well, so the test accepts either outcome.
    const QStringList left = QDir(Paths::botDir(config.id)).entryList(QDir::Files | QDir::Hidden);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(u' ')));
    QCOMPARE(QDir(otherDir).entryList(QDir::Files).size(), 5);
}

void TestBotManagerLifecycle::noticeTexts()
{
    QCOMPARE(BotManager::sleepNotice(),
             QStringLiteral("⏸ Bot paused — your computer is going to sleep. Messages sent now won't be processed until "
                            "it wakes up.\n\n💡 Tip: Use Lock Screen (Super+L) instead of Sleep to keep the bot running."));
    // Counts UTF-8 bytes, not characters: the text has 40 characters, two of which, the check mark
    // and the long dash, take 3 bytes each, so 38 + 6 = 44. A plain hyphen in place of the dash
    // would give 42.
    QCOMPARE(BotManager::wakeNotice().toUtf8().size(), 44);
}

// Creates a QCoreApplication without a display, which is enough for the event loop these tests
// rely on. The .moc file is included below because the Q_OBJECT class is declared in this .cpp and
// not in a header.
QTEST_GUILESS_MAIN(TestBotManagerLifecycle)
#include "tst_BotManagerLifecycle.moc"
