// The settings window's view models: the readiness card over a real
// ClaudeSetupService driven with scripted checks and a fake private Node.js, the
// General and Advanced facts over the real BotManager, the Account tab, and the
// window itself as the app opens it.

#include "Tessivane/fleet/BotManager.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/settings/ClaudeReadinessModel.h"
#include "Tessivane/settings/SettingsViewModel.h"
#include "Tessivane/settings/SettingsWindowOpener.h"
#include "Tessivane/ui/QmlEngineSetup.h"

#include "support/ScreenRenderer.h"
#include "support/EngineHarness.h"
#include "support/SettingsStandIns.h"
#include "wizard/RecordingEvents.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

struct Window {
    EngineHarness harness;
    std::unique_ptr<BotManager> manager;
    RecordingEvents events;
    SettingsStandIns standIns;
    FakeAccount account;
    std::unique_ptr<SettingsViewModel> settings;

    Window()
    {
        manager = std::make_unique<BotManager>([] { return true; }, std::make_shared<NetworkAccessFetcher>());
        // The locator is captured by value in both lambdas, so the factories do not depend on this
        // local. Each call of the runner factory makes a fresh ClaudeCodeRunner.
        const BridgeLocator locator = harness.bridgeLocator();
        manager->setEngineSetup([locator](BotOrchestrator &engine) {
            engine.setRunnerFactory([locator] { return std::make_shared<ClaudeCodeRunner>(locator); });
        });
        // Loading ends before the view model is built, so a test starts from a settled bot list,
        // which generalFacts() expects to be empty.
        await(manager->loadBots());
        settings = std::make_unique<SettingsViewModel>(*manager, events, &account, standIns.options());
    }
    ~Window()
    {
        // The view model goes first because it was built over *manager. Stopping is not immediate,
        // so the wait below keeps the manager and harness alive until the running list is empty,
        // for at most 10 seconds.
        settings.reset();
        manager->stopAllBots();
        QTRY_VERIFY_WITH_TIMEOUT(manager->runningBots().isEmpty(), 10000);
    }

    ClaudeReadinessModel &card() const { return *settings->readiness(); }
    // Starts from the harness's configuration and replaces only id, name and model. The returned
    // copy lets a test compare against the remaining fields, such as projectDir.
    BotConfig add(const QString &id, const QString &name, const QString &model = QStringLiteral("claude-opus-4-6"))
    {
        BotConfig config = harness.config();
        config.id = id;
        config.name = name;
        config.model = model;
        await(manager->addBot(config));
        return config;
    }
    // Runs an action of the card and waits for it to end.
    void finish(const std::function<void()> &action)
    {
        // The spy has to exist before the action runs, since an action may end before it returns.
        // In that case size() is already 1 and wait() is skipped; waiting would then time out for
        // a second signal. A failed QVERIFY here leaves only this helper, so the calling test goes
        // on with the failure recorded.
        QSignalSpy finished(&card(), &ClaudeReadinessModel::actionFinished);
        action();
        QVERIFY(finished.size() == 1 || finished.wait(10000));
    }
};

// symbol|tone|title|next step|details|install|sign in|enabled|progress
QString look(const ClaudeReadinessModel &card)
{
    // Flattens the card into nine fields so one comparison covers the whole state. Empty fields
    // keep their place: with no details text, the next step is followed by two bars, as in
    // "verify.||-|-|enabled|-".
    return QStringList{card.symbol(),
                       card.tone(),
                       card.title(),
                       card.nextStep(),
                       card.details(),
                       card.showInstall() ? QStringLiteral("install") : QStringLiteral("-"),
                       card.showSignIn() ? QStringLiteral("signin") : QStringLiteral("-"),
                       card.buttonsEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled"),
                       card.isRunning() ? QStringLiteral("progress") : QStringLiteral("-")}
        .join(u'|');
}

} // namespace

// Qt Test runs each private slot as a test, and a slot with a matching _data function runs once
// per row. Every test builds its own Window, so bots, events and scripted results do not carry
// over from one to the next.
class TestSettingsWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readinessStates_data();
    void readinessStates();
    void runningStateDisablesTheButtons();
    void readinessTargetAndEvents();
    void runtimeLookedForOnlyWhenShownOrAfterAnAction();
    void generalFacts();
    void runningBotsFollowTheFleet();
    void accountTab_data();
    void accountTab();
    void windowOpensOnGeneralEachTime();
    void keyboard_data();
    void keyboard();
};

void TestSettingsWindow::readinessStates_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("expected");
    // Ends with the bar that closes the next step. The suffix begins with another bar, which
    // leaves the details field between them empty.
    const QString idleAbsent = QStringLiteral(
        "xmark.circle.fill|error|Runtime not installed|Run guided install to set up Node.js and Claude SDK.|");
    QTest::newRow("idle, no node") << "idle" << idleAbsent + "|install|-|enabled|-";
    // Node.js without the bridge still reads as not installed, but the install button is gone: it
    // shows in the idle state only when Node.js itself is absent.
    QTest::newRow("idle, node, no bridge") << "idle node" << idleAbsent + "|-|-|enabled|-";
    QTest::newRow("idle, node and bridge")
        << "idle node bridge"
        << "checkmark.circle.fill|success|Runtime ready|Node.js and Claude SDK detected. Run a readiness check to "
           "verify.||-|-|enabled|-";
    QTest::newRow("ready") << "check node bridge"
                           << "checkmark.seal.fill|success|Claude ready|Claude is ready. (ada@example.com)||-|-|enabled|-";
    QTest::newRow("failed, no node") << "check"
                                     << "exclamationmark.triangle.fill|warning|Node.js is not installed.|Next step: "
                                        "Install runtime for me||install|-|enabled|-";
    // The only sign of the missing SDK in the expected buttons is "install"; the command to run
    // goes to the details field, not to the next step.
    QTest::newRow("failed, sdk missing, with details")
        << "check node bridge nosdk"
        << "exclamationmark.triangle.fill|warning|Claude Agent SDK is not installed.|Next step: Install runtime for "
           "me|Run: npm install -g @anthropic-ai/claude-agent-sdk|install|-|enabled|-";
    QTest::newRow("failed, login required")
        << "check node bridge login"
        << "exclamationmark.triangle.fill|warning|Claude needs sign-in before continuing.|Next step: Sign in to "
           "Claude|OAuth token has expired|-|signin|enabled|-";
    // Differs from the row above only in the scripted failure text. "OAuth token has expired"
    // leads to the sign-in button, while "spawn ENOENT" gives the general failure with neither
    // button.
    QTest::newRow("failed, health check")
        << "check node bridge broken"
        << "exclamationmark.triangle.fill|warning|Health check failed.|Next step: Run quick check|spawn ENOENT|-|-|enabled|-";
    // The end of the sign-in action is not the end of signing in. The card then waits for the
    // user, with its buttons enabled so that a readiness check can follow.
    QTest::newRow("awaiting login") << "signin node bridge"
                                    << "person.badge.clock|brand|Waiting for sign-in|Complete sign-in in the terminal, "
                                       "then run a readiness check.||-|-|enabled|-";
}

void TestSettingsWindow::readinessStates()
{
    QFETCH(QString, setup);
    QFETCH(QString, expected);
    Window w;
    const QStringList words = setup.split(u' ');
    if (words.contains(QStringLiteral("node")))
        w.standIns.runtime.installNode();
    w.standIns.runtime.bridge = words.contains(QStringLiteral("bridge"));
    w.standIns.checker->sdkInstalled = !words.contains(QStringLiteral("nosdk"));
    if (words.contains(QStringLiteral("login")))
        w.standIns.checker->result = SDKHealthCheckResult::failure(QStringLiteral("OAuth token has expired"));
    if (words.contains(QStringLiteral("broken")))
        w.standIns.checker->result = SDKHealthCheckResult::failure(QStringLiteral("spawn ENOENT"));
    // Set for every row, including those that expect "Runtime not installed": a found claude
    // program alone does not make the runtime count as present.
    w.standIns.discovery->claude = QStringLiteral("/opt/claude/bin/claude");

    w.settings->windowShown();
    if (words.first() == QLatin1String("check"))
        w.finish([&] { w.card().runCheck(); });
    if (words.first() == QLatin1String("signin")) {
        QVERIFY(!w.card().showSignIn()); // offered only after a login failure
        w.finish([&] { w.card().signIn(); });
    }
    QCOMPARE(look(w.card()), expected);
    // Install and sign-in answer different failures, so no row may offer both at once.
    QVERIFY(!(w.card().showInstall() && w.card().showSignIn()));
}

void TestSettingsWindow::runningStateDisablesTheButtons()
{
    Window w;
    w.standIns.runtime.installNode();
    SettingsGate gate;
    // The gate holds the scripted health check open, so the running state can be examined for as
    // long as the test needs.
    w.standIns.checker->gate = &gate;
    w.settings->windowShown();
    QSignalSpy finished(&w.card(), &ClaudeReadinessModel::actionFinished);
    w.card().runCheck();
    // Waits until the run has reached the health check, since the title compared next belongs to
    // that step.
    QTRY_COMPARE(w.standIns.checker->healthCheckCalls.size(), 1);
    QCOMPARE(look(w.card()),
             QStringLiteral("bolt.fill|brand|Checking Claude login & health...|Running readiness checks...||-|-|disabled|progress"));
    // Presses while it runs start nothing.
    w.card().runCheck();
    w.card().installClaude();
    w.card().signIn();
    // The ignored presses leave no events either: one for showing the window and one for the first
    // check.
    QCOMPARE(w.events.names(), (QStringList{"Settings Viewed", "Claude Check Run"}));
    gate.opened();
    QVERIFY(finished.wait(10000));
    // Still one call after the run has ended, so the second press was dropped and not queued for
    // later.
    QCOMPARE(w.standIns.checker->healthCheckCalls.size(), 1);
    QVERIFY(w.card().buttonsEnabled());
    QCOMPARE(w.card().title(), QStringLiteral("Claude ready"));

    // An install run on a computer without Node.js keeps "Install Claude" (disabled) on show.
    Window bare;
    bare.settings->windowShown();
    QVERIFY(bare.card().showInstall());
    QSignalSpy bareFinished(&bare.card(), &ClaudeReadinessModel::actionFinished);
    bare.card().installClaude();
    // The running state is set before installClaude() returns, so a second press has no enabled
    // button to hit.
    QVERIFY(bare.card().isRunning());
    QVERIFY(bare.card().showInstall());
    QVERIFY(!bare.card().buttonsEnabled());
    QVERIFY(bareFinished.wait(30000)); // the download fails against a closed port
    QVERIFY(bare.card().buttonsEnabled());
    QVERIFY(bare.card().showInstall());
}

void TestSettingsWindow::readinessTargetAndEvents()
{
    {
        Window w;
        w.standIns.runtime.installNode();
        w.settings->windowShown();
        w.finish([&] { w.card().runCheck(); });
        // A recorded call reads "folder|model". With no bots configured, the check falls back to
        // the home folder and claude-sonnet-4-5.
        QCOMPARE(w.standIns.checker->healthCheckCalls, QStringList{Paths::home() + QStringLiteral("|claude-sonnet-4-5")});
    }
    {
        Window w;
        w.standIns.runtime.installNode();
        // The first bot gets a model of its own, "claude-x", while the second keeps the default of
        // add(). The recorded call therefore shows which bot the check was aimed at.
        const BotConfig first = w.add(QStringLiteral("firstbot0001"), QStringLiteral("First"), QStringLiteral("claude-x"));
        w.add(QStringLiteral("secondbot002"), QStringLiteral("Second"));
        w.settings->windowShown();
        w.finish([&] { w.card().runCheck(); });
        QCOMPARE(w.standIns.checker->healthCheckCalls, QStringList{first.projectDir + QStringLiteral("|claude-x")});
        w.finish([&] { w.card().installClaude(); });
        // Changed only now, so the first check passes and the second fails. This wording also has
        // to be taken as a login failure for the sign-in button to appear.
        w.standIns.checker->result = SDKHealthCheckResult::failure(QStringLiteral("Invalid API key, please run /login"));
        w.finish([&] { w.card().runCheck(); });
        QVERIFY(w.card().showSignIn());
        w.finish([&] { w.card().signIn(); });
        QCOMPARE(w.events.events.size(), 5);
        QCOMPARE(w.events.names(), (QStringList{"Settings Viewed", "Claude Check Run", "Claude Install Clicked",
                                                "Claude Check Run", "Claude Login Clicked"}));
        // Events in order are 0 viewed, 1 check, 2 install, 3 check, 4 login. The check carries
        // its source, while install and login carry no properties.
        QCOMPARE(w.events.events[1].second, (QVariantMap{{"source", "settings"}}));
        QVERIFY(w.events.events[2].second.isEmpty());
        QVERIFY(w.events.events[4].second.isEmpty());
    }
}

void TestSettingsWindow::runtimeLookedForOnlyWhenShownOrAfterAnAction()
{
    Window w;
    FakeRuntime &runtime = w.standIns.runtime;
    w.settings->windowShown();
    QCOMPARE(w.card().title(), QStringLiteral("Runtime not installed"));
    // Taken after the first showing, so the comparison below counts only lookups caused by the
    // fifteen property reads in the loop.
    const int afterShow = runtime.nodeLookups;
    for (int i = 0; i < 5; ++i) {
        (void)w.card().symbol();
        (void)w.card().title();
        (void)w.card().showInstall();
    }
    QCOMPARE(runtime.nodeLookups, afterShow); // drawing looks for nothing

    // An install made outside the window shows the next time it is shown.
    runtime.installNode();
    // The card keeps its last finding until windowShown() is called again, even though Node.js is
    // now there.
    QCOMPARE(w.card().title(), QStringLiteral("Runtime not installed"));
    w.settings->windowShown();
    QCOMPARE(w.card().title(), QStringLiteral("Runtime ready"));
    QVERIFY(!w.card().showInstall());
}

void TestSettingsWindow::generalFacts()
{
    Window w;
    QCOMPARE(w.settings->botCountText(), QStringLiteral("0 bots configured"));
    QSignalSpy count(w.settings.get(), &SettingsViewModel::botsChanged);
    w.add(QStringLiteral("onebot000001"), QStringLiteral("One"));
    // At least one signal is required, not exactly one, so the manager may announce a single
    // addition more than once.
    QVERIFY(count.size() >= 1);
    QCOMPARE(w.settings->botCountText(), QStringLiteral("1 bot configured"));
    w.add(QStringLiteral("twobot000002"), QStringLiteral("Two"));
    w.add(QStringLiteral("threebot0003"), QStringLiteral("Three"));
    QCOMPARE(w.settings->botCountText(), QStringLiteral("3 bots configured"));
    QCOMPARE(w.settings->storePath(), Paths::home() + QStringLiteral("/.tessivane/bots.json"));
    QCOMPARE(w.settings->systemText(), QSysInfo::currentCpuArchitecture());
    QCOMPARE(w.settings->secretsText(), QStringLiteral("Secrets stored in the system keyring"));
}

void TestSettingsWindow::runningBotsFollowTheFleet()
{
    Window w;
    w.settings->windowShown();
    QVERIFY(w.settings->runningBotRows().isEmpty());
    QVERIFY(!w.settings->showStopAll());

    w.add(QStringLiteral("alphabot0001"), QStringLiteral("Alpha"));
    // An empty name is stored as it is; the row shows "Unnamed" in its place.
    w.add(QStringLiteral("unnamedbot02"), QString());
    w.add(QStringLiteral("gammabot0003"), QStringLiteral("Gamma"));
    // Created after the bots are added, so only the three starts count towards the signals
    // expected below.
    QSignalSpy rows(w.settings.get(), &SettingsViewModel::runningBotsChanged);
    // Started as Gamma, Alpha, Unnamed, which differs from the order they were added in. The row
    // check below then proves that rows follow the configured order. startBot() gives a value that
    // tests false on success.
    for (const QString &id : {QStringLiteral("gammabot0003"), QStringLiteral("alphabot0001"), QStringLiteral("unnamedbot02")})
        QVERIFY(!w.manager->startBot(id));
    QVERIFY(rows.size() >= 3);
    const auto rowNames = [&] {
        QStringList names;
        for (const QVariant &row : w.settings->runningBotRows())
            names << row.toMap().value(QStringLiteral("name")).toString();
        return names;
    };
    QCOMPARE(rowNames(), (QStringList{"Alpha", "Unnamed", "Gamma"}));
    QVERIFY(w.settings->showStopAll());

    // "Stop" stops that bot alone; the row goes once the engine has ended.
    w.settings->stopBot(QStringLiteral("alphabot0001"));
    QTRY_COMPARE_WITH_TIMEOUT(rowNames(), (QStringList{"Unnamed", "Gamma"}), 10000);

    // A running id without a configured bot has no row but counts for Stop All.
    w.manager->removeBot(QStringLiteral("gammabot0003"));
    QCOMPARE(rowNames(), QStringList{"Unnamed"});
    w.settings->stopAllBots();
    QCOMPARE(w.events.events.last().first, QStringLiteral("All Bots Stopped"));
    // Two bots are counted though one row is left: the unnamed bot and the removed gammabot0003,
    // which is still running.
    QCOMPARE(w.events.events.last().second, (QVariantMap{{"bot_count", 2}}));
    // Checked apart because comparing QVariants converts between number types, so a 64-bit count
    // would pass the comparison above.
    QCOMPARE(w.events.events.last().second.value("bot_count").typeId(), QMetaType::Int);
    QTRY_VERIFY_WITH_TIMEOUT(w.settings->runningBotRows().isEmpty(), 10000);
    QVERIFY(!w.settings->showStopAll());
}

void TestSettingsWindow::accountTab_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("letter");
    QTest::newRow("fallback") << "User" << "U";
    QTest::newRow("lower case") << "ada Lovelace" << "A";
    // The emoji is one visible character made of three code points joined by a zero-width joiner.
    // Taking the first code unit or code point would cut it apart.
    QTest::newRow("emoji") << QString::fromUtf8("👩‍💻 Ada") << QString::fromUtf8("👩‍💻");
    // Upper-casing can lengthen the text: "ß" becomes "SS", so the avatar letter may be two
    // characters.
    QTest::newRow("sharp s") << QString::fromUtf8("ßara") << "SS";
    // An empty name gives an empty letter and does not fall back to "U".
    QTest::newRow("empty") << "" << "";
}

void TestSettingsWindow::accountTab()
{
    QFETCH(QString, name);
    QFETCH(QString, letter);
    Window w;
    QSignalSpy changed(&w.account, &SettingsAccount::accountChanged);
    w.account.set(name, QStringLiteral("ada@example.com"));
    QCOMPARE(w.settings->account()->displayName(), name);
    QCOMPARE(w.settings->account()->avatarLetter(), letter);
    w.settings->account()->requestSignOut();
    w.settings->account()->requestSignOut(); // each press signs out; both end signed out
    QCOMPARE(w.account.signOuts, 2);
    QCOMPARE(w.settings->account()->displayName(), QStringLiteral("User"));
    QCOMPARE(w.settings->account()->avatarLetter(), QStringLiteral("U"));
    QCOMPARE(w.settings->account()->email(), QString());
    QVERIFY(w.events.events.isEmpty()); // the account manager records its own event
}

void TestSettingsWindow::windowOpensOnGeneralEachTime()
{
    Window w;
    // Locals are destroyed in reverse order: the opener goes first, then the engine, then the view
    // models in w that the window was opened over.
    QQmlEngine engine;
    prepareQmlEngine(engine);
    SettingsWindowOpener opener(engine, *w.settings);
    QVERIFY(opener.open());
    QQuickWindow *window = opener.window();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Equal minimum and maximum sizes fix the window at 520 by 480.
    QCOMPARE(window->size(), QSize(520, 480));
    QCOMPARE(window->minimumSize(), QSize(520, 480));
    QCOMPARE(window->maximumSize(), QSize(520, 480));
    QCOMPARE(w.settings->currentTab(), int(SettingsViewModel::General));
    QVERIFY(w.settings->appeared());
    QCOMPARE(w.events.events.size(), 1);
    QCOMPARE(w.events.events[0], (QPair<QString, QVariantMap>{"Settings Viewed", {{"tab", "general"}}}));

    // Moves off General so that the reset on the next opening can be seen.
    w.settings->setCurrentTab(SettingsViewModel::Account);
    QVERIFY(opener.open()); // already shown: brought to the front, no new visit
    QCOMPARE(w.events.events.size(), 1);
    // Closing only hides the window, so the pointer stays usable and is compared with the opener's
    // window below.
    window->close();
    QVERIFY(!window->isVisible());
    QVERIFY(opener.open());
    QCOMPARE(opener.window(), window); // the same window, not a new one
    QCOMPARE(w.settings->currentTab(), int(SettingsViewModel::General));
    QCOMPARE(w.events.names(), (QStringList{"Settings Viewed", "Settings Viewed"}));
}

void TestSettingsWindow::keyboard_data()
{
    QTest::addColumn<QKeyCombination>("closeKey");
    QTest::newRow("Escape") << QKeyCombination(Qt::Key_Escape);
    QTest::newRow("Ctrl+W") << QKeyCombination(Qt::ControlModifier, Qt::Key_W);
}

// The settings window as a keyboard user has it: Tab visits every button with
// a visible ring and back with Shift+Tab, Space presses the focused one, and
// Escape or Ctrl+W closes the window.
void TestSettingsWindow::keyboard()
{
    QFETCH(QKeyCombination, closeKey);
    Window w;
    QQmlEngine engine;
    prepareQmlEngine(engine);
    SettingsWindowOpener opener(engine, *w.settings);
    QVERIFY(opener.open());
    QQuickWindow *window = opener.window();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Key presses go to the focused item, and activeFocusItem() is meaningful only in an active
    // window, so activation is awaited before any key is sent.
    window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(window));

    // Tab goes round every stop; each shows its ring.
    const QList<QQuickItem *> visited = test::tabRound(window, 30, [](QQuickItem *focused) {
        const bool ringShown = test::ScreenRenderer::showsFocusRing(focused);
        QVERIFY2(ringShown, focused->metaObject()->className());
    });
    if (QTest::currentTestFailed())
        return;
    // The two tabs of the window and the general tab's buttons at least.
    QVERIFY2(visited.size() >= 3, qPrintable(QString::number(visited.size())));
    // Round once: Shift+Tab goes back to the last stop, Tab to the first again.
    QCOMPARE(window->activeFocusItem(), visited.first());
    QTest::keyClick(window, Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(window->activeFocusItem(), visited.last());
    QTest::keyClick(window, Qt::Key_Tab);
    QCOMPARE(window->activeFocusItem(), visited.first());

    // Space presses the focused button: the Account tab's.
    QCOMPARE(w.settings->currentTab(), int(SettingsViewModel::General));
    // Bounded by the number of stops, so the loop ends even if the tab is never reached; the
    // comparison after Space then fails. The object name is read from the parent because focus
    // lands on a child of the named item.
    for (int i = 0; i < visited.size(); ++i) {
        QQuickItem *focused = window->activeFocusItem();
        if (focused->parentItem() && focused->parentItem()->objectName() == QLatin1String("settingsTabAccount"))
            break;
        QTest::keyClick(window, Qt::Key_Tab);
    }
    QTest::keyClick(window, Qt::Key_Space);
    QCOMPARE(w.settings->currentTab(), int(SettingsViewModel::Account));

    // The combination is split because keyClick() takes key and modifiers separately; Escape comes
    // with no modifier.
    QTest::keyClick(window, closeKey.key(), closeKey.keyboardModifiers());
    QTRY_VERIFY(!window->isVisible());
}

// Supplies main() with the application object and runs the slots. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestSettingsWindow)
#include "tst_SettingsWindow.moc"
