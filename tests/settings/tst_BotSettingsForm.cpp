// A bot's settings form over the real BotManager (bots in the Secret Service,
// engines against the loopback Bot API and the fake bridge under node), and the
// agent SDK card with a stand-in npm in the private runtime of a temporary HOME.

#include "Tessivane/agent/RuntimeInstaller.h"
#include "Tessivane/base/Clock.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/fleet/BotManager.h"
#include "Tessivane/settings/BotSettingsViewModel.h"
#include "Tessivane/voice/PiperSetup.h"

#include "support/EngineHarness.h"
#include "support/FakeSpeechTools.h"
#include "support/NpmArguments.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

#include <csignal>
#include <sys/types.h>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;
using UpdateState = BotSettingsViewModel::SDKUpdateState;

namespace {

// Writes a script and makes it runnable, creating the parent folders first. An earlier file at the
// path is replaced, which lets a test mend or swap a program between two runs. A QVERIFY that
// fails here returns from this helper alone: the failure is recorded, but the calling test goes
// on.
void writeExecutable(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    // Set after the write, because a newly created file has no execute bit, and without it the
    // script could neither be started nor be found by QStandardPaths::findExecutable.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The stand-in npm: records its arguments, PATH and pid, then acts as
// FAKE_NPM_MODE says. "ok" makes the fake bridge report the SDK installed at 9.9.9.
const QByteArray kFakeNpm = R"(#!/bin/sh
printf '%s\n' "$@" > "$HOME/npm-args.txt"
printf '%s' "$PATH" > "$HOME/npm-path.txt"
echo $$ > "$HOME/npm-pid.txt"
echo "npm progress line"
case "$FAKE_NPM_MODE" in
  fail) echo "npm ERR! network down" >&2; exit 1 ;;
  refused) cat >&2 <<'NPM'
npm error code ECONNREFUSED
npm error syscall connect
npm error errno ECONNREFUSED
npm error FetchError: request to http://127.0.0.1:9/@anthropic-ai%2fclaude-agent-sdk failed, reason: connect ECONNREFUSED 127.0.0.1:9
npm error     at ClientRequest.<anonymous> (/usr/lib/node_modules/npm/node_modules/minipass-fetch/lib/index.js:130:14)
npm error     at process.processTicksAndRejections (node:internal/process/task_queues:83:21) {
npm error   code: 'ECONNREFUSED',
npm error   errno: 'ECONNREFUSED',
npm error   syscall: 'connect',
npm error   type: 'system'
npm error }
npm error
npm error If you are behind a proxy, please make sure that the 'proxy' config is set properly.  See: 'npm help config'
npm error A complete log of this run can be found in: /root/.npm/_logs/2026-12-15T08_26_40_060Z-debug-0.log
NPM
    exit 1 ;;
  silent) exit 1 ;;
  missing) echo "sh: 1: node: not found" >&2; exit 127 ;;
  hang) sleep 60 ;;
esac
printf '%s' '{"sdk_check":[{"line":{"type":"sdk_check_result","installed":true,"version":"9.9.9"}}],"health_check":[{"line":{"type":"health_check_result","account":{"email":"a@b.c"},"sdkVersion":"9.9.9","mcpServers":[]}}]}' > "$FAKE_SCENARIO"
exit 0
)";

// Every message of the logging categories, for checks that output reaches the log.
QStringList g_log;
// The handler that was in place before this suite, kept so that messages still reach it and so
// that cleanupTestCase can put it back.
QtMessageHandler g_previousHandler = nullptr;
// Keeps a copy of each message in g_log and then passes it on, so a test can search the text while
// the normal test output stays complete. init() empties the list, so a match found by a test row
// comes from that row.
void captureLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    g_log << message;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// One test's world. The harness is declared before the manager and so outlives it, since members
// are destroyed in reverse order. Forms made by form() refer to the manager and capture this
// object, so they have to be destroyed before the Fleet; declaring them after it in the test does
// that.
struct Fleet {
    EngineHarness harness;
    std::unique_ptr<BotManager> manager;
    // Ids of the bots whose restart a form asked for, in order. The callback records the request
    // and restarts nothing, so a test can count requests apart from what the engine does.
    QStringList restarts;

    Fleet()
    {
        manager = std::make_unique<BotManager>([] { return true; }, std::make_shared<NetworkAccessFetcher>());
        const BridgeLocator locator = harness.bridgeLocator();
        // Each engine gets runners built from the harness's bridge. The locator is captured by
        // value in both lambdas, so a factory called later does not reach back into the
        // constructor's locals.
        manager->setEngineSetup([locator](BotOrchestrator &engine) {
            engine.setRunnerFactory([locator] { return std::make_shared<ClaudeCodeRunner>(locator); });
        });
        // The list is loaded before a test adds a bot, so additions land on a manager that has
        // finished reading its store.
        await(manager->loadBots());
    }
    ~Fleet()
    {
        // Stopping takes time, so the destructor runs the event loop until no bot is listed as
        // running, for up to 10 seconds. The manager and then the harness are destroyed after
        // that, not under a live engine.
        manager->stopAllBots();
        QTRY_VERIFY_WITH_TIMEOUT(manager->runningBots().isEmpty(), 10000);
    }

    // Returns the configuration as it was passed in, not as the manager holds it; use stored() to
    // see what was kept.
    BotConfig add(BotConfig config)
    {
        await(manager->addBot(config));
        return config;
    }
    // A copy of the bot as the manager lists it now, unaffected by later changes. An unknown id
    // gives a default BotConfig instead of a failure, so a comparison against it fails on the
    // field values.
    BotConfig stored(const QString &id) const
    {
        for (const BotConfig &bot : manager->bots()) {
            if (bot.id == id)
                return bot;
        }
        return {};
    }

    std::unique_ptr<BotSettingsViewModel> form(const QString &id, BotSettingsViewModel::Options options = {})
    {
        // A factory supplied by the test wins. Otherwise the checks go to the harness's bridge
        // with 60 second limits, long enough that a slow start of node is not taken for a failed
        // check.
        if (!options.makeHealthChecker) {
            const BridgeLocator locator = harness.bridgeLocator();
            options.makeHealthChecker = [locator](std::stop_token stop) {
                SDKHealthChecker::Options checkerOptions;
                checkerOptions.locator = locator;
                // The form's stop token goes on to the checker, which is how a check can be ended
                // once it is no longer wanted.
                checkerOptions.stop = stop;
                checkerOptions.sdkCheckLimit = 60s;
                checkerOptions.healthCheckLimit = 60s;
                return std::make_unique<SDKHealthChecker>(checkerOptions);
            };
        }
        return std::make_unique<BotSettingsViewModel>(
            *manager, id,
            [this](QString botId) -> QCoro::Task<> {
                restarts << botId;
                co_return;
            },
            std::move(options));
    }
};

// Counts the saves that reach the manager's list.
struct SaveCounter {
    int saves = 0;
    // Counts emissions of botsChanged, whatever caused them. Create it after the test has added or
    // removed its bots, or those changes are counted as saves too. The lambda writes into this
    // object, so the counter must still exist when the signal fires.
    explicit SaveCounter(BotManager &manager)
    {
        QObject::connect(&manager, &BotManager::botsChanged, &manager, [this] { ++saves; });
    }
};

// Script for the fake bridge: one reply line to the SDK check and one to the health check. The
// version travels in the health check reply alone, so with installed false it is present in the
// script but should not show up in the form.
QString sdkScenario(bool installed, const char *version)
{
    // The arrays are spelled out with Json::array because nested braces are ambiguous to the JSON
    // library: a pair of strings may become an object, and empty braces become null instead of an
    // empty list.
    Json scenario{{"sdk_check", Json::array({Json{{"line", {{"type", "sdk_check_result"}, {"installed", installed}}}}})},
                  {"health_check", Json::array({Json{{"line", {{"type", "health_check_result"},
                                                                {"account", {{"email", "a@b.c"}}},
                                                                {"sdkVersion", version},
                                                                {"mcpServers", Json::array()}}}}})}};
    return QString::fromStdString(scenario.dump());
}

} // namespace

class TestBotSettingsForm : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase skips the whole class, as the bridge these tests talk to runs
        // under node.
        if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty())
            QSKIP("node is not installed");
        g_previousHandler = qInstallMessageHandler(captureLog);
    }
    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }
    void init()
    {
        g_log.clear();
        qunsetenv("FAKE_NPM_MODE");
    }

    void fallbacksOnOpen_data();
    void fallbacksOnOpen();
    void oneSavePerRealChange();
    void saveWritesAllFiveOverTheCurrentBot();
    void restartBannerOnlyWhileRunning();
    void voiceReplyNoteWhereTheVoiceIsNotReady_data();
    void voiceReplyNoteWhereTheVoiceIsNotReady();
    void sdkVersionLine_data();
    void sdkVersionLine();
    void sdkCheckThatCannotRunSaysSo_data();
    void sdkCheckThatCannotRunSaysSo();
    void sdkUpdate_data();
    void sdkUpdate();
    void sdkUpdateWithSystemNode();
    void sdkUpdateWithoutNpm();
    void sdkUpdateRefusedByTheRegistry();
    void sdkUpdateEndedAtTheLimit();
    void sdkUpdateRunsOneAtATime();
    void sdkUpdateWaitsForAnInstallInFlight();
    void oneVersionCheckPerBot();
};

void TestBotSettingsForm::fallbacksOnOpen_data()
{
    // The first four columns are stored in the bot as they stand; the last holds what the form
    // should show for them.
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("permission");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("size");
    QTest::addColumn<QStringList>("shown"); // model, permission, method, size
    QTest::newRow("all known") << "claude-opus-4-5" << "autoAllow" << "local" << "medium"
                               << QStringList{"claude-opus-4-5", "autoAllow", "local", "medium"};
    // Empty texts fall back field by field to the defaults: model claude-sonnet-4-6, permission
    // interactive, method none, size base.
    QTest::newRow("nothing saved") << "" << "" << "" << ""
                                   << QStringList{"claude-sonnet-4-6", "interactive", "none", "base"};
    // Matching is exact, including case: "AutoAllow" is not the known "autoAllow", so the form
    // shows "interactive". An unknown permission text therefore falls to the mode that asks, not
    // to the one that allows.
    QTest::newRow("unknown texts") << "claude-3-opus" << "AutoAllow" << "whisper" << "large"
                                   << QStringList{"claude-sonnet-4-6", "interactive", "none", "base"};
}

void TestBotSettingsForm::fallbacksOnOpen()
{
    QFETCH(QString, model);
    QFETCH(QString, permission);
    QFETCH(QString, method);
    QFETCH(QString, size);
    QFETCH(QStringList, shown);
    Fleet fleet;
    BotConfig config = fleet.harness.config();
    config.model = model;
    config.permissionMode = permission;
    config.whisperMethod = method;
    config.whisperModelSize = size;
    fleet.add(config);
    fleet.manager->startBot(config.id); // opening a running bot's form saves nothing either
    QVERIFY(fleet.manager->runningBots().contains(config.id));
    // Created after the bot was added and started, so the count covers the opening of the form and
    // nothing earlier.
    SaveCounter counter(*fleet.manager);

    auto form = fleet.form(config.id);
    QCOMPARE((QStringList{form->selectedModel(), form->permissionMode(), form->whisperMethod(),
                          form->whisperModelSize()}),
             shown);
    // The size choice goes with local transcription, so among these rows it is shown for "all
    // known" alone, where the method is "local".
    QCOMPARE(form->showModelSize(), shown[2] == QLatin1String("local"));
    QVERIFY(!form->previousGenerationExpanded());
    QVERIFY(!form->showRestartBanner());
    // Falling back is a matter of display. Opening the form must not write the defaults into the
    // bot; they are written with the first real change, as saveWritesAllFiveOverTheCurrentBot
    // shows.
    QCOMPARE(counter.saves, 0);
    QCOMPARE(fleet.stored(config.id), config); // the unknown texts stay as stored
}

void TestBotSettingsForm::oneSavePerRealChange()
{
    Fleet fleet;
    const BotConfig config = fleet.add(fleet.harness.config());
    SaveCounter counter(*fleet.manager);
    auto form = fleet.form(config.id);

    // Re-selecting what is shown saves nothing.
    form->setSelectedModel(QStringLiteral("claude-sonnet-4-5"));
    // The values set here are the ones the form already shows for the harness's configuration, so
    // each setter has to compare before it saves.
    form->setPermissionMode(QStringLiteral("interactive"));
    form->setWhisperMethod(QStringLiteral("none"));
    form->setWhisperModelSize(QStringLiteral("base"));
    form->setVoiceReplyEnabled(false);
    // Index 0 is the size already shown, "base"; index 2, used further down, is "medium".
    form->selectWhisperModelSizeAt(0);
    form->setSelectedModel(QStringLiteral("not-a-model")); // nothing a card offers
    QCOMPARE(counter.saves, 0);

    form->setSelectedModel(QStringLiteral("claude-haiku-4-5"));
    QCOMPARE(counter.saves, 1);
    form->setSelectedModel(QStringLiteral("claude-haiku-4-5"));
    // The repeated press is compared with the value just saved, not with the one from when the
    // form opened, so the count stays at 1.
    QCOMPARE(counter.saves, 1);
    form->setPermissionMode(QStringLiteral("autoAllow"));
    form->setWhisperMethod(QStringLiteral("local"));
    QVERIFY(form->showModelSize());
    form->selectWhisperModelSizeAt(2);
    form->setVoiceReplyEnabled(true);
    // One save for the model, then one each for permission, method, size and voice replies: 1 + 4
    // = 5.
    QCOMPARE(counter.saves, 5);
    // Leaving local transcription keeps the size, and later saves write it.
    form->setWhisperMethod(QStringLiteral("openai"));
    QVERIFY(!form->showModelSize());
    QCOMPARE(counter.saves, 6);
    const BotConfig saved = fleet.stored(config.id);
    // The size picker is hidden by now, yet the sixth save still wrote "medium". Hiding a choice
    // must not reset it, or switching back to local transcription would lose the size.
    QCOMPARE(saved.whisperModelSize, QStringLiteral("medium"));
    QCOMPARE(saved.whisperMethod, QStringLiteral("openai"));
    QVERIFY(!form->showRestartBanner()); // not running
    QVERIFY(fleet.restarts.isEmpty());
}

void TestBotSettingsForm::saveWritesAllFiveOverTheCurrentBot()
{
    Fleet fleet;
    // The bot starts with an unknown model, an empty permission mode and a key that this form does
    // not edit, so a save shows which fields it normalises and which it must leave alone.
    BotConfig config = fleet.harness.config();
    config.model = QStringLiteral("claude-3-opus"); // unknown: shown as Sonnet 4.6
    config.permissionMode = QString();
    config.openaiKey = QStringLiteral("sk-test-kept");
    fleet.add(config);
    auto form = fleet.form(config.id);

    // A change made elsewhere after the form opened.
    BotConfig renamed = fleet.stored(config.id);
    // The form was opened with the old name and folder. If it saved a copy taken at that time, the
    // next save would undo this rename.
    renamed.name = QStringLiteral("Renamed elsewhere");
    renamed.projectDir = fleet.harness.projectDir() + QStringLiteral("/sub");
    await(fleet.manager->updateBot(renamed));

    // One switch is changed, but the save writes all five settings as shown. The model goes from
    // "claude-3-opus" to "claude-sonnet-4-6" although nobody touched it, while name and folder
    // come from the manager's current copy.
    form->setVoiceReplyEnabled(true);
    const BotConfig saved = fleet.stored(config.id);
    QCOMPARE(saved.name, QStringLiteral("Renamed elsewhere"));
    QCOMPARE(saved.projectDir, renamed.projectDir);
    QCOMPARE(saved.model, QStringLiteral("claude-sonnet-4-6"));
    QCOMPARE(saved.permissionMode, QStringLiteral("interactive"));
    QCOMPARE(saved.whisperMethod, QStringLiteral("none"));
    QCOMPARE(saved.whisperModelSize, QStringLiteral("base"));
    QVERIFY(saved.voiceReplyEnabled);
    // Fields outside the five come through a save unchanged, the key, the token and the creation
    // time among them.
    QCOMPARE(saved.openaiKey, QStringLiteral("sk-test-kept"));
    QCOMPARE(saved.token, config.token);
    QCOMPARE(saved.createdAt, config.createdAt);

    // The store on disk has it too once the save has run.
    const auto storeHolds = [](const QByteArray &text) {
        QFile file(Paths::botsFile());
        // The file is opened anew on each call, so polling sees a store that was rewritten in
        // between. A file that cannot be opened counts as not holding the text, which lets the
        // polling go on.
        return file.open(QIODevice::ReadOnly) && file.readAll().contains(text);
    };
    // Polled because the store is written after the setter has returned. Both spacings around the
    // colon are accepted, so the check does not depend on the style of the JSON writer.
    QTRY_VERIFY(storeHolds("\"voiceReplyEnabled\" : true") || storeHolds("\"voiceReplyEnabled\": true"));
    // No polling is needed here: the rename was made before the switch, so a store that holds the
    // switch holds the name as well.
    QVERIFY(storeHolds("Renamed elsewhere"));

    // A form for a bot that was deleted meanwhile saves nothing.
    auto orphan = fleet.form(config.id);
    fleet.manager->removeBot(config.id);
    // Started after the removal, which changes the list itself. The point is that a save for an id
    // that is gone neither emits a change nor puts the bot back in the list.
    SaveCounter counter(*fleet.manager);
    orphan->setSelectedModel(QStringLiteral("claude-opus-4-6"));
    QCOMPARE(counter.saves, 0);
    QVERIFY(fleet.manager->bots().isEmpty());
}

void TestBotSettingsForm::restartBannerOnlyWhileRunning()
{
    Fleet fleet;
    const BotConfig config = fleet.add(fleet.harness.config());
    // startBot gives back something that tests false when the bot started, hence the negation;
    // isRunning() below confirms it.
    QVERIFY(!fleet.manager->startBot(config.id));
    auto form = fleet.form(config.id);
    // The spy is attached after the start, so it counts changes of the banner caused by the edits
    // alone.
    QSignalSpy banner(form.get(), &BotSettingsViewModel::showRestartBannerChanged);
    QVERIFY(form->isRunning());
    QVERIFY(!form->showRestartBanner());

    form->setPermissionMode(QStringLiteral("autoAllow"));
    QVERIFY(form->showRestartBanner());
    form->setSelectedModel(QStringLiteral("claude-opus-4-6"));
    QVERIFY(form->showRestartBanner());
    // Two edits, one notification: the second edit finds the banner already shown and must not
    // announce it again.
    QCOMPARE(banner.size(), 1); // came in once and stayed

    form->restartNow();
    form->restartNow(); // a second press lands on no banner
    // Comparing the whole list proves both things at once: the right bot was asked for, and the
    // second press added no further request.
    QCOMPARE(fleet.restarts, QStringList{config.id});
    QVERIFY(!form->showRestartBanner());

    // Shown again by a change, hidden while the bot is stopped, back when it runs.
    form->setVoiceReplyEnabled(true);
    QVERIFY(form->showRestartBanner());
    // The stop is not finished when the call returns, so the form's running state is polled, for
    // up to 10 seconds.
    fleet.manager->stopBot(config.id);
    QTRY_VERIFY_WITH_TIMEOUT(!form->isRunning(), 10000);
    QVERIFY(!form->showRestartBanner());
    QVERIFY(!fleet.manager->startBot(config.id));
    // The pending change outlives a stop and start made outside the form; what clears it in this
    // test is restartNow(). The banner is therefore the pending change combined with the running
    // state.
    QVERIFY(form->showRestartBanner());
    // Still the one request from restartNow(): starting the bot through the manager does not pass
    // through the form's restart callback.
    QCOMPARE(fleet.restarts.size(), 1);
}

void TestBotSettingsForm::voiceReplyNoteWhereTheVoiceIsNotReady_data()
{
    // "whole": piper, ffmpeg and both voice files; "no voice": piper and ffmpeg
    // alone; "model cut short"; "settings file unusable": an error page for the .onnx.json.
    QTest::addColumn<QString>("voice");
    QTest::addColumn<bool>("repliesOn"); // as stored when the form opens
    QTest::addColumn<bool>("ready");
    // Each outcome is reached in two ways, by a form that opens with replies on and by one where
    // they are switched on later, since the readiness check has to start in both cases.
    QTest::newRow("whole, replies on") << "whole" << true << true;
    QTest::newRow("whole, switched on") << "whole" << false << true;
    QTest::newRow("no voice, replies on") << "no voice" << true << false;
    QTest::newRow("no voice, switched on") << "no voice" << false << false;
    QTest::newRow("model cut short, replies on") << "model cut short" << true << false;
    QTest::newRow("settings file unusable, replies on") << "settings file unusable" << true << false;
}

void TestBotSettingsForm::voiceReplyNoteWhereTheVoiceIsNotReady()
{
    QFETCH(QString, voice);
    QFETCH(bool, repliesOn);
    QFETCH(bool, ready);
    Fleet fleet;
    FakeSpeechTools tools(Paths::home(), {.whisper = false});
    QVERIFY(tools.isValid());
    const PiperSetup piper;
    if (voice == u"no voice") {
        // Both voice files go while piper and ffmpeg stay, so having the programs alone must not
        // count as ready.
        QVERIFY(QFile::remove(piper.modelFile()));
        QVERIFY(QFile::remove(piper.modelJsonFile()));
    } else if (voice != u"model cut short") {
        QFile model(piper.modelFile());
        // The helper's model file is shorter than the accepted minimum, which is what "model cut
        // short" relies on by leaving it alone. For the other rows it is stretched to exactly
        // kModelMinBytes, and "whole" then expects ready, so the limit itself is accepted.
        QVERIFY(model.resize(PiperSetup::kModelMinBytes));
    }
    if (voice == u"settings file unusable") {
        QFile page(piper.modelJsonFile());
        // The model has its full size in this row and the settings file exists, but its content is
        // a web page instead of JSON. The check therefore has to read the file, not just find it.
        QVERIFY(page.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(page.write("<html><body>Not Found</body></html>\n") > 0);
    }
    BotConfig config = fleet.harness.config();
    config.voiceReplyEnabled = repliesOn;
    fleet.add(config);
    auto form = fleet.form(config.id);
    QSignalSpy checked(form.get(), &BotSettingsViewModel::voiceReadinessChanged);
    form->appear();
    if (!repliesOn) {
        // Replies in text: nothing to say, nothing looked for.
        QCOMPARE(form->voiceReplyNote(), QString());
        // voiceReady() is an optional, and this asks whether it is empty: not looked at yet, as
        // opposed to looked at and found not ready.
        QVERIFY(!form->voiceReady());
        form->setVoiceReplyEnabled(true);
    }
    // The wait is for an answer of either kind. Waiting for true instead would run into the
    // timeout on the rows that expect false.
    QTRY_VERIFY_WITH_TIMEOUT(form->voiceReady().has_value(), 30000);
    QCOMPARE(*form->voiceReady(), ready);
    QCOMPARE(form->voiceReplyNote(), ready ? QString() : BotSettingsViewModel::kVoiceNotReadyText);
    QVERIFY(!checked.isEmpty());

    // Switched off, the note goes at once; the setting is saved either way.
    form->setVoiceReplyEnabled(false);
    // Compared without waiting: hiding the note needs no new check, so it has to be gone when the
    // setter returns.
    QCOMPARE(form->voiceReplyNote(), QString());
    QCOMPARE(fleet.stored(config.id).voiceReplyEnabled, false);
}

void TestBotSettingsForm::sdkVersionLine_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("line");
    QTest::newRow("installed") << true << "0.2.37" << "v0.2.37";
    // An installed SDK with an empty version still counts as known, and the line is just the
    // prefix "v".
    QTest::newRow("empty version") << true << "" << "v";
    // The script carries a version even here, so the row proves that the answer to the SDK check
    // decides and the version is ignored.
    QTest::newRow("not installed") << false << "0.2.37" << "Not installed";
}

void TestBotSettingsForm::sdkVersionLine()
{
    QFETCH(bool, installed);
    QFETCH(QString, version);
    QFETCH(QString, line);
    Fleet fleet;
    const BotConfig config = fleet.add(fleet.harness.config());
    QFile scenario(fleet.harness.projectDir() + QStringLiteral("/.fake-bridge/scenario.json"));
    QVERIFY(scenario.open(QIODevice::WriteOnly));
    scenario.write(sdkScenario(installed, version.toUtf8().constData()).toUtf8());
    scenario.close();
    // The current folder becomes the project that holds the scenario, and this has to happen
    // before appear() starts the check. It stays that way for the process until another test moves
    // it.
    QDir::setCurrent(fleet.harness.projectDir());

    auto form = fleet.form(config.id);
    // The text before appear() has been called: a form that has not asked yet already reads
    // "Checking...", so nothing flickers when the check starts.
    QCOMPARE(form->sdkVersionText(), QStringLiteral("Checking..."));
    QCOMPARE(form->sdkUpdateLabel(), QStringLiteral("Update to Latest"));
    // The spy exists before the check starts, so the signal cannot be missed.
    QSignalSpy loaded(form.get(), &BotSettingsViewModel::sdkVersionLoaded);
    form->appear();
    QVERIFY(loaded.wait(60000));
    QCOMPARE(form->sdkVersionText(), line);
    QCOMPARE(form->sdkVersionKnown(), installed);
}

// The agent's node wrapped as on a slow or broken machine: the card says it could
// not check, and why, never "Not installed"; Run Check asks again.
void TestBotSettingsForm::sdkCheckThatCannotRunSaysSo_data()
{
    QTest::addColumn<QByteArray>("wrapper");
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<int>("versionLimitMs"); // the version check's, which follows a yes
    QTest::addColumn<QString>("reason");
    // The wrapper sleeps for 600 seconds against a limit of 500 ms, so the limit is what ends the
    // check, and the text gives it as 0.5 seconds.
    QTest::newRow("starts past its limit") << QByteArray("sleep 600\nexec \"$REAL_NODE\" \"$@\"\n") << 500 << 60000
                                           << QStringLiteral("no answer within 0.5 seconds.");
    // The shell sends the signal to itself, so the process the checker started really dies of
    // signal 11 instead of exiting with a code. Core files are switched off first, so the run
    // leaves none behind.
    QTest::newRow("dies of SIGSEGV") << QByteArray("ulimit -c 0\nkill -SEGV $$\n") << 60000 << 60000
                                     << QStringLiteral("Node.js was ended by signal 11 (Segmentation fault) before it "
                                                       "answered.");
    // The SDK is there (the first run says so); the version check after it cannot run.
    const QByteArray secondRun = "if [ -e '@MARK@' ]; then\n@THEN@\nfi\ntouch '@MARK@'\nexec '@NODE@' \"$@\"\n";
    // The wrapper counts its runs with a mark file. The first run finds no mark, creates it and
    // becomes the real node, which reports the SDK as installed; the second finds the mark and
    // sleeps 600 seconds against 500 ms. The template is copied because replace() changes the
    // array it is called on.
    QTest::newRow("version check past its limit")
        << QByteArray(secondRun).replace("@THEN@", "sleep 600") << 60000 << 500
        << QStringLiteral("Health check timed out");
    QTest::newRow("version check dies of SIGSEGV")
        << QByteArray(secondRun).replace("@THEN@", "ulimit -c 0\nkill -SEGV $$") << 60000 << 60000
        << QStringLiteral("No health check result received from bridge.");
}

void TestBotSettingsForm::sdkCheckThatCannotRunSaysSo()
{
    QFETCH(QByteArray, wrapper);
    QFETCH(int, limitMs);
    QFETCH(int, versionLimitMs);
    QFETCH(QString, reason);
    Fleet fleet;
    const BotConfig config = fleet.add(fleet.harness.config());
    QFile scenario(fleet.harness.projectDir() + QStringLiteral("/.fake-bridge/scenario.json"));
    QVERIFY(scenario.open(QIODevice::WriteOnly));
    scenario.write(sdkScenario(true, "0.2.37").toUtf8());
    scenario.close();
    QDir::setCurrent(fleet.harness.projectDir());
    const QString node = Paths::home() + QStringLiteral("/slow/bin/node");
    const QByteArray realNode = QStandardPaths::findExecutable(QStringLiteral("node")).toLocal8Bit();
    // The placeholders are filled in as plain text. Rows without them pass through unchanged, and
    // the mark lies under this test's temporary home, so it does not exist when the first check
    // runs.
    writeExecutable(node, "#!/bin/sh\n"
                              + QByteArray(wrapper)
                                    .replace("@MARK@", (Paths::home() + QStringLiteral("/slow/ran-once")).toLocal8Bit())
                                    .replace("@NODE@", realNode));
    qputenv("REAL_NODE", QStandardPaths::findExecutable(QStringLiteral("node")).toLocal8Bit());

    BotSettingsViewModel::Options options;
    // Shared, so that the check after the mend is not held to the short limits.
    auto limits = std::make_shared<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>>(
        std::chrono::milliseconds(limitMs), std::chrono::milliseconds(versionLimitMs));
    const std::optional<QString> script = fleet.harness.bridgeLocator().findBridgeScript();
    QVERIFY(script);
    options.makeHealthChecker = [node, script, limits](std::stop_token stop) {
        SDKHealthChecker::Options checkerOptions;
        // The harness's bridge script is run by the wrapper instead of the node that would be
        // found by searching, so the failure lies in node and not in the script.
        checkerOptions.locator = BridgeLocator::fixed(node, *script);
        checkerOptions.stop = stop;
        // Read each time a checker is made, so the new values assigned through the shared pointer
        // further down apply to the next check without a new form.
        checkerOptions.sdkCheckLimit = limits->first;
        checkerOptions.healthCheckLimit = limits->second;
        return std::make_unique<SDKHealthChecker>(checkerOptions);
    };
    auto form = fleet.form(config.id, std::move(options));
    // The button to check again stays hidden until a check has failed to run; a check still to
    // come offers nothing to repeat.
    QVERIFY(!form->sdkCheckShown());
    QSignalSpy loaded(form.get(), &BotSettingsViewModel::sdkVersionLoaded);
    form->appear();
    QVERIFY(loaded.wait(60000));
    QCOMPARE(form->sdkVersionText(), QStringLiteral("Could not check the Claude SDK: ") + reason);
    // A check that could not run leaves the version unknown, the same as "Not installed" does; the
    // text and the Run Check button tell the two apart.
    QVERIFY(!form->sdkVersionKnown());
    QVERIFY(form->sdkCheckShown());
    QVERIFY(form->sdkCheckEnabled());
    QCOMPARE(form->sdkUpdateLabel(), QStringLiteral("Update to Latest"));

    // The node mended; Run Check: "Checking..." with the button held, then the version.
    // The bridge's environment is its own: the path is written in.
    writeExecutable(node, "#!/bin/sh\nexec '" + QStandardPaths::findExecutable(QStringLiteral("node")).toLocal8Bit()
                              + "' \"$@\"\n");
    *limits = {60s, 60s};
    // The signal of the failed check is dropped, so the count of 1 below stands for the second
    // check alone.
    loaded.clear();
    form->checkSDKAgain();
    QCOMPARE(form->sdkVersionText(), QStringLiteral("Checking..."));
    QVERIFY(form->sdkCheckShown());
    QVERIFY(!form->sdkCheckEnabled());
    form->checkSDKAgain(); // pressed again while it runs: nothing more starts
    QVERIFY(loaded.wait(60000));
    // Two presses, one result: the second press came while the check was running and did not queue
    // another.
    QCOMPARE(loaded.size(), 1);
    QCOMPARE(form->sdkVersionText(), QStringLiteral("v0.2.37"));
    QVERIFY(!form->sdkCheckShown());
}

void TestBotSettingsForm::sdkUpdate_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("logged"); // a line of the command's output in the log
    QTest::addColumn<QString>("shown");  // the error line, then npm's own words
    const QString failed = BotSettingsViewModel::kSDKUpdateFailedText;
    QTest::newRow("success") << "ok" << "success" << "Updated" << "v9.9.9" << "npm progress line" << "";
    QTest::newRow("exit 1") << "fail" << "error" << "Retry" << "Not installed" << "npm ERR! network down"
                            << failed + "\nnpm ERR! network down";
    QTest::newRow("exit 127") << "missing" << "error" << "Retry" << "Not installed" << "node: not found"
                              << failed + "\nsh: 1: node: not found";
    QTest::newRow("exit 1 without a word") << "silent" << "error" << "Retry" << "Not installed"
                                           << "npm progress line" << failed;
    // npm's error lines, not the stack, the error object, the proxy hint and the log
    // path it ends every failure with.
    QTest::newRow("connection refused, as npm 11 says it")
        << "refused" << "error" << "Retry" << "Not installed" << "npm error code ECONNREFUSED"
        << failed + "\nnpm error code ECONNREFUSED\nnpm error syscall connect\nnpm error errno ECONNREFUSED\n"
                    "npm error FetchError: request to http://127.0.0.1:9/@anthropic-ai%2fclaude-agent-sdk failed, "
                    "reason: connect ECONNREFUSED 127.0.0.1:9";
}

void TestBotSettingsForm::sdkUpdate()
{
    QFETCH(QString, mode);
    QFETCH(QString, state);
    QFETCH(QString, label);
    QFETCH(QString, version);
    QFETCH(QString, logged);
    QFETCH(QString, shown);
    Fleet fleet;
    const BotConfig config = fleet.add(fleet.harness.config());
    const QString scenarioPath = fleet.harness.projectDir() + QStringLiteral("/.fake-bridge/scenario.json");
    QFile scenario(scenarioPath);
    QVERIFY(scenario.open(QIODevice::WriteOnly));
    scenario.write(sdkScenario(false, "").toUtf8());
    scenario.close();
    QDir::setCurrent(fleet.harness.projectDir());
    // Placed in the private runtime's bin folder, where the update should find it without nodePath
    // being given.
    writeExecutable(Paths::nodeRuntimeDir() + QStringLiteral("/bin/npm"), kFakeNpm);
    qputenv("FAKE_NPM_MODE", mode.toUtf8());
    qputenv("FAKE_SCENARIO", scenarioPath.toUtf8());

    auto form = fleet.form(config.id);
    QSignalSpy loaded(form.get(), &BotSettingsViewModel::sdkVersionLoaded);
    form->appear();
    QVERIFY(loaded.wait(60000));
    QCOMPARE(form->sdkVersionText(), QStringLiteral("Not installed"));

    QSignalSpy finished(form.get(), &BotSettingsViewModel::sdkUpdateFinished);
    form->updateSDK();
    // Checked without returning to the event loop: the state and the disabled button have to be
    // set inside updateSDK() itself, or a quick second press could start another run.
    QCOMPARE(form->sdkUpdateStateName(), QStringLiteral("updating"));
    QCOMPARE(form->sdkUpdateLabel(), QStringLiteral("Updating..."));
    QVERIFY(!form->sdkUpdateEnabled());
    form->updateSDK(); // pressed again while updating: nothing more runs
    QVERIFY(finished.wait(60000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(form->sdkUpdateStateName(), state);
    QCOMPARE(form->sdkUpdateLabel(), label);
    // By the time the end is announced, the version has been read again. In "ok" the text has gone
    // from "Not installed" to "v9.9.9" without another call from the test.
    QCOMPARE(form->sdkVersionText(), version);
    QCOMPARE(form->sdkErrorText(), shown);

    // The private runtime's own npm, an argument list (the prefix a staging
    // folder beside the runtime), its bin first on PATH.
    QFile args(Paths::home() + QStringLiteral("/npm-args.txt"));
    // The staging folder's name is replaced by a fixed mark before comparing, so the test can
    // check the full argument list and its order.
    QCOMPARE(stagedArguments(args.fileName()), (QStringList{"install", "-g", "--prefix", "<staging>",
                                                            "@anthropic-ai/claude-agent-sdk@latest"}));
    QFile path(Paths::home() + QStringLiteral("/npm-path.txt"));
    QVERIFY(path.open(QIODevice::ReadOnly));
    // The colon is part of the comparison, so the first PATH entry has to be exactly this folder
    // and not one whose name merely begins the same way.
    QVERIFY(path.readAll().startsWith((Paths::nodeRuntimeDir() + QStringLiteral("/bin:")).toUtf8()));
    QVERIFY2(std::any_of(g_log.begin(), g_log.end(), [&](const QString &l) { return l.contains(logged); }),
             qPrintable(g_log.join(u'\n')));

    // Pressing the button again runs the whole update again.
    args.close();
    // With the old record deleted, a file found at the end can only come from a second run of npm.
    QFile::remove(args.fileName());
    form->updateSDK();
    QCOMPARE(form->sdkErrorText(), QString()); // the error line goes at once
    QVERIFY(finished.wait(60000));
    QVERIFY(QFileInfo::exists(args.fileName()));
}

// The agent runs on the system's Node.js (no private runtime): the update runs the
// npm beside that node, still into the private prefix where the bridge looks.
void TestBotSettingsForm::sdkUpdateWithSystemNode()
{
    Fleet fleet;
    const BotConfig config = fleet.add(fleet.harness.config());
    const QString systemBin = Paths::home() + QStringLiteral("/usr/bin");
    // This node does nothing but exit with success. It is there to mark the folder beside which
    // npm should be looked for.
    writeExecutable(systemBin + QStringLiteral("/node"), "#!/bin/sh\nexit 0\n");
    writeExecutable(systemBin + QStringLiteral("/npm"), kFakeNpm);
    const QString scenarioPath = Paths::home() + QStringLiteral("/scenario.json");
    qputenv("FAKE_NPM_MODE", "ok");
    qputenv("FAKE_SCENARIO", scenarioPath.toUtf8());
    // The premise of the case: with a private runtime present, this would not test the system's
    // npm.
    QVERIFY(!QFileInfo::exists(Paths::nodeRuntimeDir()));

    BotSettingsViewModel::Options options;
    options.nodePath = systemBin + QStringLiteral("/node");
    auto form = fleet.form(config.id, std::move(options));
    QSignalSpy finished(form.get(), &BotSettingsViewModel::sdkUpdateFinished);
    form->updateSDK();
    QVERIFY(finished.wait(60000));
    QCOMPARE(form->sdkUpdateStateName(), QStringLiteral("success"));
    QCOMPARE(stagedArguments(Paths::home() + QStringLiteral("/npm-args.txt")),
             (QStringList{"install", "-g", "--prefix", "<staging>", "@anthropic-ai/claude-agent-sdk@latest"}));
    QFile path(Paths::home() + QStringLiteral("/npm-path.txt"));
    QVERIFY(path.open(QIODevice::ReadOnly));
    // The folder has to be somewhere on PATH, so that npm's own start line can find the node
    // beside it; its position is left open.
    QVERIFY(path.readAll().contains((systemBin + u':').toUtf8()));

    // A failure shows the error line and then what npm said.
    qputenv("FAKE_NPM_MODE", "fail");
    form->updateSDK();
    QVERIFY(finished.wait(60000));
    QCOMPARE(form->sdkErrorText(), BotSettingsViewModel::kSDKUpdateFailedText + "\nnpm ERR! network down");
}

// No npm anywhere (no private runtime, none beside the node, none on PATH): the
// card says so instead of blaming the network.
void TestBotSettingsForm::sdkUpdateWithoutNpm()
{
    Fleet fleet;
    const BotConfig config = fleet.add(fleet.harness.config());
    const QString systemBin = Paths::home() + QStringLiteral("/usr/bin");
    writeExecutable(systemBin + QStringLiteral("/node"), "#!/bin/sh\nexit 0\n");
    const QByteArray path = qgetenv("PATH");
    // PATH is cut down to the one folder that holds a node but no npm, so an npm installed on the
    // test machine cannot be picked up.
    qputenv("PATH", systemBin.toUtf8());
    // The old PATH is put back even when a QVERIFY leaves the function early; otherwise the tests
    // after this one would not find node. The guard refers to the saved value, which is declared
    // before it and so is destroyed after it.
    const auto restorePath = qScopeGuard([&path] { qputenv("PATH", path); });
    QVERIFY(QStandardPaths::findExecutable(QStringLiteral("npm")).isEmpty());

    BotSettingsViewModel::Options options;
    options.nodePath = systemBin + QStringLiteral("/node");
    auto form = fleet.form(config.id, std::move(options));
    QSignalSpy finished(form.get(), &BotSettingsViewModel::sdkUpdateFinished);
    form->updateSDK();
    // wait() reacts to new emissions only. If the signal came inside updateSDK(), waiting for it
    // would time out, so the count is looked at first.
    QVERIFY(finished.size() == 1 || finished.wait(60000)); // nothing to wait for: it may end at once
    QCOMPARE(form->sdkUpdateStateName(), QStringLiteral("error"));
    QCOMPARE(form->sdkUpdateLabel(), QStringLiteral("Retry"));
    QCOMPARE(form->sdkErrorText(), QStringLiteral("Update failed: No npm was found for the agent runtime. Run the "
                                                  "guided install in the Claude readiness card first."));
}

// The real npm beside the system's node, its registry a closed loopback port:
// under the line comes npm's own reason, the refused connection.
void TestBotSettingsForm::sdkUpdateRefusedByTheRegistry()
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    QVERIFY2(!node.isEmpty(), "node is needed: scripts/install-deps.sh installs it");
    QVERIFY(QFileInfo(QFileInfo(node).absolutePath() + QStringLiteral("/npm")).isExecutable());
    Fleet fleet;
    const BotConfig config = fleet.add(fleet.harness.config());
    quint16 port = 0;
    {
        QTcpServer probe;
        // Port 0 lets the system choose a free port. The probe is closed at the end of the block,
        // after which nothing listens there and a connection is refused at once.
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    const QByteArray registry = QStringLiteral("http://127.0.0.1:%1/").arg(port).toUtf8();
    // npm takes settings from npm_config_ variables in its environment, so the real npm can be
    // pointed at the closed port without touching a configuration file.
    qputenv("npm_config_registry", registry);
    // Without retries the first refusal ends the run; otherwise npm would pause and try again
    // before reporting.
    qputenv("npm_config_fetch_retries", "0");
    const auto restore = qScopeGuard([] {
        qunsetenv("npm_config_registry");
        qunsetenv("npm_config_fetch_retries");
    });

    BotSettingsViewModel::Options options;
    options.nodePath = node;
    auto form = fleet.form(config.id, std::move(options));
    QSignalSpy finished(form.get(), &BotSettingsViewModel::sdkUpdateFinished);
    form->updateSDK();
    QVERIFY(finished.wait(120000));
    QCOMPARE(form->sdkUpdateStateName(), QStringLiteral("error"));
    const QStringList shown = form->sdkErrorText().split(u'\n');
    QVERIFY2(shown.size() >= 2, qPrintable(form->sdkErrorText()));
    QCOMPARE(shown.constFirst(), BotSettingsViewModel::kSDKUpdateFailedText);
    // value(1) gives an empty string when there is no second line, so the comparison fails instead
    // of reading past the end.
    QCOMPARE(shown.value(1), QStringLiteral("npm error code ECONNREFUSED"));
    const QString reason = QStringLiteral("connect ECONNREFUSED 127.0.0.1:%1").arg(port);
    QVERIFY2(std::any_of(shown.begin(), shown.end(), [&](const QString &l) { return l.contains(reason); }),
             qPrintable(form->sdkErrorText()));
    // The lines npm adds to its failures for general help must have been filtered out. The bare
    // "npm error" and "npm error }" are compared whole, because the useful lines start with the
    // same words.
    for (const QString &line : shown) {
        QVERIFY2(!line.contains(QLatin1String("proxy")) && !line.contains(QLatin1String("complete log"))
                     && line.trimmed() != u"npm error }" && line.trimmed() != u"npm error",
                 qPrintable(form->sdkErrorText()));
    }
}

void TestBotSettingsForm::sdkUpdateEndedAtTheLimit()
{
    Fleet fleet;
    const BotConfig config = fleet.add(fleet.harness.config());
    writeExecutable(Paths::nodeRuntimeDir() + QStringLiteral("/bin/npm"), kFakeNpm);
    qputenv("FAKE_NPM_MODE", "hang");
    BotSettingsViewModel::Options options;
    options.sdkUpdateLimit = 1500ms;
    auto form = fleet.form(config.id, std::move(options));
    QSignalSpy finished(form.get(), &BotSettingsViewModel::sdkUpdateFinished);
    form->updateSDK();
    QVERIFY(finished.wait(30000));
    QCOMPARE(form->sdkUpdateStateName(), QStringLiteral("error"));
    QVERIFY(!form->sdkErrorText().isEmpty());
    QVERIFY(std::any_of(g_log.begin(), g_log.end(),
                        [](const QString &l) { return l.contains(QStringLiteral("did not finish within")); }));
    // The stand-in is gone, not left hanging.
    QFile pidFile(Paths::home() + QStringLiteral("/npm-pid.txt"));
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt());
    // toInt() gives 0 for unreadable text, and kill() with 0 would address this test's own process
    // group, so the number is checked before it is used.
    QVERIFY(pid > 0);
    // Signal 0 delivers nothing and only asks whether the process exists. An ended process still
    // counts until its parent has collected it, so the answer is polled.
    QTRY_VERIFY_WITH_TIMEOUT(::kill(pid, 0) != 0, 10000);
}

// Each showing of the Settings tab makes a form that asks for the SDK version.
// The forms of one bot share one check, and the check ends with the last form
// that waits for it: visits do not pile up bridges.
void TestBotSettingsForm::oneVersionCheckPerBot()
{
    Fleet fleet;
    const BotConfig config = fleet.add(fleet.harness.config());
    QFile scenario(fleet.harness.projectDir() + QStringLiteral("/.fake-bridge/scenario.json"));
    QVERIFY(scenario.open(QIODevice::WriteOnly));
    // Both commands hang, so a bridge stays alive until something ends it and can be counted.
    scenario.write(R"({"sdk_check":[{"hang":true}],"health_check":[{"hang":true}]})");
    scenario.close();
    QDir::setCurrent(fleet.harness.projectDir());
    const auto bridges = [&] {
        QList<qint64> found = processesIn(fleet.harness.projectDir());
        // This process has made the project its current folder too, so its own pid is taken out,
        // leaving the bridges.
        found.removeAll(QCoreApplication::applicationPid());
        return found.size();
    };

    std::unique_ptr<BotSettingsViewModel> shown;
    for (int visit = 0; visit < 5; ++visit) {
        // The new form is built first, then the old one is destroyed by the assignment, and only
        // then does the new one ask. The old check thus loses its last form before the next
        // begins.
        shown = fleet.form(config.id); // the form of the visit before goes
        shown->appear();
        // Polled because the old bridge may still be ending while the new one starts. A visit that
        // left its bridge behind would keep the count above 1 and run into the timeout.
        QTRY_COMPARE_WITH_TIMEOUT(bridges(), 1, 10000);
    }
    // A second form of the same bot while the first is shown joins its check.
    auto second = fleet.form(config.id);
    second->appear();
    // That nothing happens cannot be waited for, so a second bridge gets half a second to appear
    // before the count is taken.
    QTest::qWait(500);
    QCOMPARE(bridges(), 1);
    QCOMPARE(shown->sdkVersionText(), QStringLiteral("Checking..."));

    second.reset();
    QTest::qWait(300);
    QCOMPARE(bridges(), 1); // still wanted by the form shown
    // The last form waiting for the check goes, and the bridge has to go with it although its
    // command never answered.
    shown.reset();
    QTRY_COMPARE_WITH_TIMEOUT(bridges(), 0, 10000);
}

// Runs on a QCoreApplication, so no display is needed. The two slots defined below are declared in
// the class above and run with the others.
QTEST_GUILESS_MAIN(TestBotSettingsForm)
#include "tst_BotSettingsForm.moc"

// The tab left mid-update and shown again: the new form shows the running update
// and never starts a second npm in the same runtime.
void TestBotSettingsForm::sdkUpdateRunsOneAtATime()
{
    Fleet fleet;
    const BotConfig config = fleet.add(fleet.harness.config());
    const QString runs = Paths::home() + QStringLiteral("/npm-runs.txt");
    // Writes a line at each end of a one second run. Two runs side by side would give start,
    // start, end, end, so the order in the file tells whether they overlapped.
    writeExecutable(Paths::nodeRuntimeDir() + QStringLiteral("/bin/npm"),
                    "#!/bin/sh\necho start >> \"$HOME/npm-runs.txt\"\nsleep 1\necho end >> \"$HOME/npm-runs.txt\"\n");
    auto readRuns = [&runs] {
        QFile file(runs);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)
                                              : QStringList();
    };

    auto first = fleet.form(config.id);
    first->updateSDK();
    QCOMPARE(first->sdkUpdateStateName(), QStringLiteral("updating"));
    // The form is destroyed while npm is running. The update must not belong to it, or it would be
    // lost here.
    first.reset();

    auto second = fleet.form(config.id);
    QSignalSpy finished(second.get(), &BotSettingsViewModel::sdkUpdateFinished);
    second->appear();
    // The new form did not start this update; appear() has to find the one under way and take over
    // its state before returning.
    QCOMPARE(second->sdkUpdateStateName(), QStringLiteral("updating"));
    QVERIFY(!second->sdkUpdateEnabled());
    QVERIFY(finished.wait(60000));
    QCOMPARE(second->sdkUpdateStateName(), QStringLiteral("success"));
    // Gives a wrongly started second run time to write its "start" before the file is read.
    QTest::qWait(300);
    QCOMPARE(readRuns(), (QStringList{"start", "end"}));

    // Once it has ended, a press runs a new one.
    second->updateSDK();
    QVERIFY(finished.wait(60000));
    // The pairs follow one another, so the second run began after the first had ended.
    QCOMPARE(readRuns(), (QStringList{"start", "end", "start", "end"}));
}

// An install into the runtime started elsewhere (the readiness page, the card, the
// sign-in) is under way: "Update to Latest" waits for it instead of running npm
// beside it in the same prefix.
void TestBotSettingsForm::sdkUpdateWaitsForAnInstallInFlight()
{
    Fleet fleet;
    const BotConfig config = fleet.add(fleet.harness.config());
    const QString runs = Paths::home() + QStringLiteral("/npm-runs.txt");
    const auto note = [runs](const char *line) {
        QFile file(runs);
        if (file.open(QIODevice::Append))
            file.write(QByteArray(line) + '\n');
    };
    writeExecutable(Paths::nodeRuntimeDir() + QStringLiteral("/bin/npm"),
                    "#!/bin/sh\necho update >> \"$HOME/npm-runs.txt\"\n");
    // A coroutine lambda keeps its captures in the lambda object and not in the coroutine's frame,
    // so the function object has to live until the coroutine has finished. It is moved into run()
    // for that reason and not kept as a local here.
    std::function<QCoro::Task<bool>()> install = [note]() -> QCoro::Task<bool> {
        note("install start");
        // The pause hands control back to the event loop, so the install is still under way when
        // the update is pressed, and the update has 800 ms in which it could wrongly begin.
        co_await sleepFor(std::chrono::milliseconds(800));
        note("install end");
        co_return true;
    };
    // The key names a different package from the one the update installs. The waiting therefore
    // has to be for the runtime as a whole, not just for a second install of the same package.
    auto other = RuntimeInstaller::shared().run(RuntimeInstaller::npmKey(QStringLiteral("@anthropic-ai/claude-code")),
                                                std::move(install));

    auto form = fleet.form(config.id);
    QSignalSpy finished(form.get(), &BotSettingsViewModel::sdkUpdateFinished);
    form->updateSDK();
    QVERIFY(finished.wait(60000));
    QCOMPARE(form->sdkUpdateStateName(), QStringLiteral("success"));
    QFile file(runs);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // "update" after "install end" is the proof: the press was made during the 800 ms, yet npm ran
    // after the install had finished.
    QCOMPARE(QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts),
             (QStringList{"install start", "install end", "update"}));
    // The first install has to report success too: the update that waited for it must not have
    // cancelled it or taken its result.
    QVERIFY(test::await(std::move(other)));
}
