// The settings window's three tabs and a running bot's Settings tab as users see
// them, rendered by ScreenRenderer and saved as PNGs.

#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/fleet/BotManager.h"
#include "Tessivane/settings/BotSettingsViewModel.h"
#include "Tessivane/settings/SettingsViewModel.h"

#include "support/EngineHarness.h"
#include "support/ScreenRenderer.h"
#include "support/SettingsStandIns.h"
#include "wizard/RecordingEvents.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;

// Drives the settings view models over a real BotManager, shows them in QML views and checks what
// the items on screen say after clicks and key presses. init() builds the harness, manager,
// settings model and renderer anew for a test, and cleanup() takes them down in the opposite
// direction, views first. A test adds its bots, shows a view through showSettings() or the
// renderer, lets it settle, then looks items up by object name. Model and scripted checker answer
// asynchronously, so signal spies and retrying macros stand between an action and the checks on
// its result.
class TestSettingsScreens : public QObject {
    Q_OBJECT

    std::unique_ptr<EngineHarness> harness;
    // Declared ahead of settings and form, which are built on it, so that even without cleanup()
    // they are destroyed before it.
    std::unique_ptr<BotManager> manager;
    // One recorder serves the whole run. init() does not empty it, so generalTab(), which compares
    // the full list of names, counts on being the first test to record anything.
    RecordingEvents events;
    SettingsStandIns standIns;
    // Passed to the settings model by address, so it has to stay declared before `settings`. It is
    // kept from test to test; init() only sets its name and address again.
    FakeAccount account;
    std::unique_ptr<SettingsViewModel> settings;
    std::unique_ptr<BotSettingsViewModel> form;
    // Ids handed to the restart callback that makeForm() installs, in the order they came.
    QStringList restarts;
    // Declared last, so the views go before the models they show.
    std::unique_ptr<ScreenRenderer> renderer;

    // Needs a renderer whose window is up. Gives null when no item has the name, which callers
    // have to check before using the result.
    QQuickItem *item(const QString &name) const
    {
        return ScreenRenderer::findItem(renderer->window()->contentItem(), name);
    }
    // True only if the item exists and neither it nor an ancestor is hidden or faded below half.
    // It says nothing about scrolling: an item outside the visible part of a pane still counts as
    // shown.
    bool shown(const QString &name) const
    {
        QQuickItem *found = item(name);
        if (!found)
            return false;
        // Opacity is read item by item because QQuickItem::opacity() leaves out the parents'
        // share. The values are not multiplied, so an item at 0.6 inside a parent at 0.6 passes.
        for (QQuickItem *at = found; at; at = at->parentItem()) {
            if (!at->isVisible() || at->opacity() < 0.5)
                return false;
        }
        return true;
    }
    // The "<missing>" marker keeps an absent item from passing as one with empty text, which
    // matters where a test expects an empty string, as accountTab() does after signing out.
    QString text(const QString &name) const
    {
        QQuickItem *found = item(name);
        return found ? found->property("text").toString() : QStringLiteral("<missing>");
    }
    // QVERIFY returns from this helper only. The failure is recorded, but the calling test carries
    // on with its next line.
    void settle() { QVERIFY(renderer->settle()); }
    // Sends a real mouse click through the window, so the item's centre has to lie inside the
    // window and not be covered by something else. It settles afterwards, so checks can follow
    // directly.
    void click(const QString &name)
    {
        QQuickItem *found = item(name);
        QVERIFY2(found, qPrintable(name));
        // Mapping to the scene takes in the offsets and scaling of the parents. An unscaled 100 by
        // 30 item placed at (20, 40) is clicked at (70, 55).
        const QPointF centre = found->mapToScene(QPointF(found->width() / 2, found->height() / 2));
        QTest::mouseClick(renderer->window(), Qt::LeftButton, {}, centre.toPoint());
        settle();
    }
    // Starts from the harness's configuration and changes only id and name. await() holds the test
    // until the manager has finished adding, so the bot can be started or shown right after.
    BotConfig addBot(const QString &id, const QString &name)
    {
        BotConfig config = harness->config();
        config.id = id;
        config.name = name;
        await(manager->addBot(config));
        return config;
    }
    // A bot's settings form whose SDK card reads v0.2.37; its restarts are noted in `restarts`.
    void makeForm(const QString &botId)
    {
        BotSettingsViewModel::Options options;
        options.makeHealthChecker = [](std::stop_token) {
            auto checker = std::make_unique<ScriptedHealthChecker>();
            checker->result.sdkVersion = QStringLiteral("0.2.37");
            return checker;
        };
        // The restart callback does not restart anything: it notes the id and finishes without
        // suspending, so a test can compare `restarts` right after the click.
        form = std::make_unique<BotSettingsViewModel>(
            *manager, botId,
            [this](QString id) -> QCoro::Task<> {
                restarts << id;
                co_return;
            },
            std::move(options));
    }
    // The view is shown before the model hears windowShown(), so what that call sets off happens
    // with the view already bound. Replace `settings` before calling this, not after, or the view
    // would be left on a destroyed model.
    void showSettings()
    {
        renderer->show(QStringLiteral("SettingsView"), {.size = {520, 480}, .viewModel = settings.get()});
        settings->windowShown();
        settle();
    }

private Q_SLOTS:
    // Runs before each test and each data row. The renderer comes last because it shows models
    // that must already exist.
    void init()
    {
        harness = std::make_unique<EngineHarness>();
        manager = std::make_unique<BotManager>([] { return true; }, std::make_shared<NetworkAccessFetcher>());
        // Copied by value into both lambdas, so an engine that makes a runner later does not reach
        // back into the harness for it.
        const BridgeLocator locator = harness->bridgeLocator();
        // Installed before loadBots() and before a test can start a bot, so that engines get the
        // harness's runner instead of their usual one.
        manager->setEngineSetup([locator](BotOrchestrator &engine) {
            engine.setRunnerFactory([locator] { return std::make_shared<ClaudeCodeRunner>(locator); });
        });
        await(manager->loadBots());
        settings = std::make_unique<SettingsViewModel>(*manager, events, &account, standIns.options());
        // Also puts back the name and address that the sign-out in accountTab() cleared, as the
        // account lives on between tests.
        account.set(QStringLiteral("ada Lovelace"), QStringLiteral("ada@example.com"));
        renderer = std::make_unique<ScreenRenderer>();
    }
    // Runs after a failed test too, so it cannot assume which objects were made or which bots are
    // still running. Views go before their models, and models before the manager they use.
    void cleanup()
    {
        renderer.reset();
        form.reset();
        settings.reset();
        manager->stopAllBots();
        // Stopping is finished later, on the event loop, which this macro keeps running. Manager
        // and harness must stay alive until the last bot has left the list.
        QTRY_VERIFY_WITH_TIMEOUT(manager->runningBots().isEmpty(), 10000);
        manager.reset();
        harness.reset();
    }

    // Takes the readiness card through two states: no runtime at all, then a runtime whose check
    // fails for want of a sign-in. The offered button changes with it, from Install to Sign In.
    void generalTab()
    {
        addBot(QStringLiteral("onebot000001"), QStringLiteral("One"));
        showSettings();
        // Saved ahead of the checks, so a failing check still leaves a picture to look at.
        renderer->save(QStringLiteral("settings-general-runtime-missing"));
        QVERIFY(shown(QStringLiteral("generalPage")));
        QVERIFY(!shown(QStringLiteral("advancedPage")));
        QCOMPARE(text(QStringLiteral("readinessTitle")), QStringLiteral("Runtime not installed"));
        QVERIFY(shown(QStringLiteral("runCheckButton")));
        QVERIFY(shown(QStringLiteral("installClaudeButton")));
        QVERIFY(!shown(QStringLiteral("signInButton")));
        QVERIFY(!shown(QStringLiteral("readinessProgress")));
        QCOMPARE(text(QStringLiteral("botCountText")), QStringLiteral("1 bot configured"));

        // A failure with details: the third, monospaced line.
        standIns.runtime.installNode();
        // The wording of this failure decides the outcome: the card answers it with the sign-in
        // title and button, and with the details line.
        standIns.checker->result = SDKHealthCheckResult::failure(QStringLiteral("Invalid API key, please run /login"));
        // Made before the click, because the action may already finish while click() settles.
        QSignalSpy finished(settings->readiness(), &ClaudeReadinessModel::actionFinished);
        click(QStringLiteral("runCheckButton"));
        // wait() looks only for a further signal. Without the size test, a check that had already
        // finished would cost ten seconds and then fail.
        QVERIFY(finished.size() == 1 || finished.wait(10000));
        settle();
        renderer->save(QStringLiteral("settings-general-sign-in-needed"));
        QCOMPARE(text(QStringLiteral("readinessTitle")), QStringLiteral("Claude needs sign-in before continuing."));
        QVERIFY(shown(QStringLiteral("readinessDetails")));
        QVERIFY(shown(QStringLiteral("signInButton")));
        QVERIFY(!shown(QStringLiteral("installClaudeButton")));
        // The whole list is compared, so an event sent twice or an extra one fails as well as a
        // missing one.
        QCOMPARE(events.names(), (QStringList{"Settings Viewed", "Claude Check Run"}));
    }

    // The SDK check could not run: the card says why, in full, and offers Run
    // Check (reached from the keyboard), never Install; so does the run it starts.
    void sdkCheckThatCannotRun()
    {
        addBot(QStringLiteral("onebot000001"), QStringLiteral("One"));
        standIns.runtime.installNode();
        SettingsViewModel::Options options = standIns.options();
        options.readiness.sdkCheck = [](QString, QString) -> QCoro::Task<SDKCheckOutcome> {
            co_return SDKCheckOutcome::couldNotCheck(QStringLiteral("no answer within 15 seconds."));
        };
        // Takes the place of the model made in init(). This is allowed here because no view shows
        // that one yet.
        settings = std::make_unique<SettingsViewModel>(*manager, events, &account, std::move(options));
        showSettings();
        // The check's answer arrives after the window is shown, so the title is polled until it
        // changes.
        QTRY_COMPARE(text(QStringLiteral("readinessTitle")),
                     QStringLiteral("Could not check the Claude SDK: no answer within 15 seconds."));
        settle();
        renderer->save(QStringLiteral("settings-general-sdk-check-could-not-run"));
        QCOMPARE(text(QStringLiteral("readinessNextStep")), QStringLiteral("Next step: Run Check"));
        // A Text item reports `truncated` when it had to cut its text. Comparing the text alone
        // would not notice, since the property still holds the full string.
        QVERIFY(!item(QStringLiteral("readinessTitle"))->property("truncated").toBool());
        QVERIFY(shown(QStringLiteral("runCheckButton")));
        QVERIFY(!shown(QStringLiteral("installClaudeButton")));
        QVERIFY(!shown(QStringLiteral("signInButton")));

        // Tab reaches Run Check; Space runs it.
        standIns.checker->sdkCheck = SDKCheckOutcome::couldNotCheck(
            QStringLiteral("Node.js was ended by signal 11 (Segmentation fault) before it answered."));
        QQuickWindow *window = renderer->window();
        // Without an active window, key presses do not reach a focused item and activeFocusItem()
        // is of no use.
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QQuickItem *runCheck = item(QStringLiteral("runCheckButton"));
        // The limit of 20 turns an unreachable button into a failed comparison below instead of an
        // endless loop.
        for (int i = 0; i < 20 && window->activeFocusItem() != runCheck; ++i)
            QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(window->activeFocusItem(), runCheck);
        QVERIFY(ScreenRenderer::showsFocusRing(runCheck));
        QSignalSpy finished(settings->readiness(), &ClaudeReadinessModel::actionFinished);
        QTest::keyClick(window, Qt::Key_Space);
        QVERIFY(finished.size() == 1 || finished.wait(10000));
        settle();
        renderer->save(QStringLiteral("settings-general-sdk-check-could-not-run-after-run-check"));
        QCOMPARE(text(QStringLiteral("readinessTitle")),
                 QStringLiteral("Could not check the Claude SDK: Node.js was ended by signal 11 (Segmentation fault) "
                                "before it answered."));
        QVERIFY(!item(QStringLiteral("readinessTitle"))->property("truncated").toBool());
        // The next step reads differently from before the run: "Run Check" after the check at
        // opening, "Run quick check" after one started by hand.
        QCOMPARE(text(QStringLiteral("readinessNextStep")), QStringLiteral("Next step: Run quick check"));
        QVERIFY(!shown(QStringLiteral("installClaudeButton")));
        QVERIFY(shown(QStringLiteral("runCheckButton")));
        QVERIFY(item(QStringLiteral("runCheckButton"))->isEnabled());
        // The run stops at the SDK check that could not be made and never goes on to the health
        // check itself.
        QVERIFY(standIns.checker->healthCheckCalls.isEmpty());
    }

    // A bot's Agent SDK card whose check could not run: the reason in full, and Run
    // Check under it, reached from the keyboard.
    void sdkCardCheckThatCannotRun()
    {
        const BotConfig config = addBot(QStringLiteral("formbot00004"), QStringLiteral("Form Bot"));
        // Counts how often the form asks for a checker, which is once for a check: the first on
        // showing the view, the second on pressing Space.
        int checks = 0;
        BotSettingsViewModel::Options options;
        options.makeHealthChecker = [&checks](std::stop_token) {
            auto checker = std::make_unique<ScriptedHealthChecker>();
            checker->result.sdkVersion = QStringLiteral("0.2.37");
            // The first call raises the count to 1 and gets the failed answer. The second raises
            // it to 2, skips this branch and reports 0.2.37.
            if (++checks == 1)
                checker->sdkCheck = SDKCheckOutcome::couldNotCheck(QStringLiteral("no answer within 15 seconds."));
            return checker;
        };
        form = std::make_unique<BotSettingsViewModel>(
            *manager, config.id, [](QString) -> QCoro::Task<> { co_return; }, std::move(options));
        // Connected before the view is shown, so a version that loads during show() is not missed.
        QSignalSpy loaded(form.get(), &BotSettingsViewModel::sdkVersionLoaded);
        renderer->show(QStringLiteral("BotSettingsView"), {.size = {420, 1180}, .viewModel = form.get()});
        QVERIFY(loaded.size() == 1 || loaded.wait(10000));
        settle();
        renderer->save(QStringLiteral("bot-settings-sdk-check-could-not-run"));
        QCOMPARE(text(QStringLiteral("sdkVersionLine")),
                 QStringLiteral("Could not check the Claude SDK: no answer within 15 seconds."));
        QVERIFY(!item(QStringLiteral("sdkVersionLine"))->property("truncated").toBool());
        QVERIFY(shown(QStringLiteral("sdkCheckButton")));
        QVERIFY(shown(QStringLiteral("sdkUpdateButton")));
        // The line stays clear of the update button beside it.
        QQuickItem *line = item(QStringLiteral("sdkVersionLine"));
        QQuickItem *update = item(QStringLiteral("sdkUpdateButton"));
        // Compares the line's right edge with the button's left edge, both in scene coordinates. A
        // line ending at x 280 beside a button starting at 290 passes; one ending at 295 overlaps
        // and fails.
        QVERIFY(line->mapToScene(QPointF(line->width(), 0)).x() <= update->mapToScene(QPointF(0, 0)).x());

        QQuickWindow *window = renderer->window();
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QQuickItem *check = item(QStringLiteral("sdkCheckButton"));
        // In this card the keyboard focus sits on a child of the named button, so the parent is
        // compared. In the readiness card the button holds it itself.
        for (int i = 0; i < 40 && !(window->activeFocusItem() && window->activeFocusItem()->parentItem() == check); ++i)
            QTest::keyClick(window, Qt::Key_Tab);
        QVERIFY(window->activeFocusItem() && window->activeFocusItem()->parentItem() == check);
        settle();
        renderer->save(QStringLiteral("bot-settings-sdk-check-focused"));
        QVERIFY(ScreenRenderer::showsFocusRing(window->activeFocusItem()));
        // Empties the spy so that the size test below counts only the load started by Space, not
        // the one from opening the form.
        loaded.clear();
        QTest::keyClick(window, Qt::Key_Space);
        QVERIFY(loaded.size() == 1 || loaded.wait(10000));
        settle();
        renderer->save(QStringLiteral("bot-settings-sdk-check-answered"));
        QCOMPARE(text(QStringLiteral("sdkVersionLine")), QStringLiteral("v0.2.37"));
        QVERIFY(!shown(QStringLiteral("sdkCheckButton")));
        // Guards against checks nobody asked for: one at opening, one for the key press.
        QCOMPARE(checks, 2);
    }

    // Sign-in where no terminal could be opened: the command to type is shown whole
    // and can be selected and copied.
    void signInWithoutTerminal()
    {
        addBot(QStringLiteral("onebot000001"), QStringLiteral("One"));
        showSettings();
        // Installed after the window was shown, so the card opens on the missing runtime and only
        // the check that is run next finds Node.js.
        standIns.runtime.installNode();
        standIns.checker->result = SDKHealthCheckResult::failure(QStringLiteral("Invalid API key, please run /login"));
        QSignalSpy finished(settings->readiness(), &ClaudeReadinessModel::actionFinished);
        click(QStringLiteral("runCheckButton"));
        QVERIFY(finished.size() == 1 || finished.wait(10000));
        settle();
        const QString command = QStringLiteral("/home/ada/.tessivane/tools/node/bin/claude auth login");
        standIns.discovery->claude = QStringLiteral("/home/ada/.tessivane/tools/node/bin/claude");
        // Makes opening a terminal fail, which sends the sign-in down the path where the user is
        // given the command to type.
        standIns.discovery->terminalOpens = false;
        click(QStringLiteral("signInButton"));
        QTRY_COMPARE(settings->readiness()->title(), QStringLiteral("Waiting for sign-in"));
        settle();
        renderer->save(QStringLiteral("settings-general-login-command"));
        QCOMPARE(text(QStringLiteral("readinessNextStep")),
                 QStringLiteral("No terminal could be opened. Run the command below in a terminal, then run a "
                                "readiness check."));
        QQuickItem *shownCommand = nullptr;
        // A lambda cannot name itself, so it is passed in as its own first argument to recurse
        // over the item tree. Asking for `selectByMouse` as well as the text rules out a plain
        // label that shows the command but cannot be copied from.
        const auto find = [&](auto &&self, QQuickItem *at) -> void {
            if (at->property("text").toString() == command && at->property("selectByMouse").toBool())
                shownCommand = at;
            for (QQuickItem *child : at->childItems())
                self(self, child);
        };
        find(find, renderer->window()->contentItem());
        QVERIFY2(shownCommand, "the login command is not shown as selectable text");
        // The same rule as shown(), repeated because this item was found by its text and not by an
        // object name.
        for (QQuickItem *at = shownCommand; at; at = at->parentItem())
            QVERIFY(at->isVisible() && at->opacity() >= 0.5);
        // The item must be as tall as its wrapped text. Two lines of 18 pixels need a height of at
        // least 36, or the end of the command would be cut off.
        QVERIFY(shownCommand->height() >= shownCommand->property("contentHeight").toReal());
    }

    void advancedTab()
    {
        addBot(QStringLiteral("alphabot0001"), QStringLiteral("Alpha"));
        // A bot with an empty name must still get its row, which is found by id.
        addBot(QStringLiteral("unnamedbot02"), QString());
        showSettings();
        click(QStringLiteral("settingsTabAdvanced"));
        QVERIFY(shown(QStringLiteral("advancedPage")));
        QVERIFY(shown(QStringLiteral("noBotsRunning")));
        QVERIFY(!shown(QStringLiteral("stopAllButton")));
        renderer->save(QStringLiteral("settings-advanced-none-running"));

        // startBot() gives a result that tests true when it fails, hence the negation.
        QVERIFY(!manager->startBot(QStringLiteral("alphabot0001")));
        QVERIFY(!manager->startBot(QStringLiteral("unnamedbot02")));
        settle();
        renderer->save(QStringLiteral("settings-advanced"));
        QVERIFY(shown(QStringLiteral("runningBot-alphabot0001")));
        QVERIFY(shown(QStringLiteral("runningBot-unnamedbot02")));
        QVERIFY(!shown(QStringLiteral("noBotsRunning")));
        QVERIFY(shown(QStringLiteral("stopAllButton")));

        click(QStringLiteral("stopAllButton"));
        // The count is that of the bots running when the button was pressed, 2 here, although they
        // finish stopping only later.
        QCOMPARE(events.events.last().second, (QVariantMap{{"bot_count", 2}}));
        QTRY_VERIFY_WITH_TIMEOUT(manager->runningBots().isEmpty(), 10000);
        settle();
        QVERIFY(shown(QStringLiteral("noBotsRunning")));
        QVERIFY(!shown(QStringLiteral("stopAllButton")));
    }

    // Stop and Stop All pressed from the keyboard: the control goes with its bot
    // (or the last one), and the keyboard goes to its neighbour, ringed, never
    // back to the start of the window.
    void stopFromTheKeyboard_data()
    {
        // The rows hold the ids to start, the object name of the control to press, and the control
        // expected to have the keyboard afterwards. The next row is preferred, then the previous
        // one, and the tab when no row is left.
        QTest::addColumn<QStringList>("running");
        QTest::addColumn<QString>("pressed");
        QTest::addColumn<QString>("neighbour");
        const QStringList three{"alphabot0001", "betabot00002", "gammabot0003"};
        QTest::newRow("first row: the next") << three << "runningBot-alphabot0001" << "runningBot-betabot00002";
        QTest::newRow("middle row: the next") << three << "runningBot-betabot00002" << "runningBot-gammabot0003";
        QTest::newRow("last row: the previous") << three << "runningBot-gammabot0003" << "runningBot-betabot00002";
        QTest::newRow("only row: the tab") << QStringList{"alphabot0001"} << "runningBot-alphabot0001"
                                           << "settingsTabAdvanced";
        QTest::newRow("Stop All: the tab") << three << "stopAllButton" << "settingsTabAdvanced";
    }
    void stopFromTheKeyboard()
    {
        QFETCH(QStringList, running);
        QFETCH(QString, pressed);
        QFETCH(QString, neighbour);
        for (const QString &id : running)
            addBot(id, id.left(5));
        // Started in a loop of their own, once all the bots exist.
        for (const QString &id : running)
            QVERIFY(!manager->startBot(id));
        showSettings();
        click(QStringLiteral("settingsTabAdvanced"));
        QQuickWindow *window = renderer->window();
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        // The control itself holds the keyboard, or its pressable area inside it.
        const auto holds = [window](QQuickItem *control) {
            QQuickItem *focused = window->activeFocusItem();
            return control && focused && (control == focused || control->isAncestorOf(focused));
        };
        QQuickItem *target = item(pressed);
        QVERIFY(target);
        for (int i = 0; i < 20 && !holds(target); ++i)
            QTest::keyClick(window, Qt::Key_Tab);
        QVERIFY(holds(target));

        QTest::keyClick(window, Qt::Key_Space);
        if (pressed.startsWith(QLatin1String("runningBot-"))) {
            // Cuts the prefix off the object name to get the bot's id: "runningBot-betabot00002"
            // gives "betabot00002".
            const QString id = pressed.mid(int(qstrlen("runningBot-")));
            QTRY_VERIFY_WITH_TIMEOUT(!manager->runningBots().contains(id), 10000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(manager->runningBots().isEmpty(), 10000);
        }
        settle();
        // Either outcome is accepted: the item may be removed altogether or stay in the tree
        // hidden.
        QVERIFY(!item(pressed) || !shown(pressed));
        // The row's tag becomes part of the picture's name, so that rows do not overwrite each
        // other: "first row: the next" turns into "first-row-the-next".
        renderer->save(QStringLiteral("settings-advanced-stopped-from-the-keyboard-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-').remove(u':'));
        QQuickItem *focused = window->activeFocusItem();
        QQuickItem *expected = item(neighbour);
        QVERIFY(expected);
        QVERIFY2(holds(expected),
                 qPrintable(focused ? focused->objectName() + u' ' + QString::fromLatin1(focused->metaObject()->className())
                                    : QStringLiteral("nothing")));
        // The ring is looked for on the item that has the focus, which may be a child of the
        // expected control.
        QVERIFY(ScreenRenderer::showsFocusRing(focused));
    }

    // Scrolled to its end in a short pane, the form grown taller comes back within
    // its bounds: no empty band under the last card, no card hidden above the top.
    // Grown wider too, its text wraps less and the content itself gets shorter.
    void formBackInBoundsAfterGrowing_data()
    {
        QTest::addColumn<QSize>("grown");
        QTest::addColumn<bool>("byKeyboard");
        // Two ways of reaching the end times three new sizes make six rows. The start is 360 by
        // 320, so 1920 by 320 changes the width alone.
        for (const bool byKeyboard : {false, true}) {
            const char *how = byKeyboard ? ", the last button focused" : "";
            QTest::addRow("taller%s", how) << QSize(360, 1400) << byKeyboard;
            QTest::addRow("wider and taller%s", how) << QSize(1920, 1080) << byKeyboard;
            QTest::addRow("wider%s", how) << QSize(1920, 320) << byKeyboard;
        }
    }
    void formBackInBoundsAfterGrowing()
    {
        QFETCH(QSize, grown);
        QFETCH(bool, byKeyboard);
        const BotConfig config = addBot(QStringLiteral("formbot00003"), QStringLiteral("Form Bot"));
        makeForm(config.id);
        // The small size and double zoom make the form much taller than its pane, so there is a
        // long way to scroll. The returned view is kept because it is resized later.
        QQuickItem *view = renderer->show(QStringLiteral("BotSettingsView"),
                                          {.size = {360, 320}, .zoom = 2.0, .viewModel = form.get()});
        QVERIFY(view);
        settle();
        QQuickItem *page = item(QStringLiteral("botSettingsPage"));
        QVERIFY(page);
        // The largest contentY that leaves no gap under the content. With an origin of 0, content
        // of 2000 and a pane of 320 it is 1680; content shorter than the pane gives 0. It reads
        // the properties on each call, so it holds after the resize too.
        const auto bottom = [page] {
            return page->property("originY").toReal()
                   + std::max(0.0, page->property("contentHeight").toReal() - page->height());
        };
        if (byKeyboard) {
            // Tabbed down to "Update to Latest": the form follows the keyboard there.
            QQuickWindow *window = renderer->window();
            window->requestActivate();
            QVERIFY(QTest::qWaitForWindowActive(window));
            QQuickItem *update = item(QStringLiteral("sdkUpdateButton"));
            QVERIFY(update);
            // Also ends when nothing has the focus, which the check after the loop then reports as
            // a failure.
            for (int i = 0; i < 40 && window->activeFocusItem()
                            && window->activeFocusItem()->parentItem() != update; ++i)
                QTest::keyClick(window, Qt::Key_Tab);
            QVERIFY(window->activeFocusItem() && window->activeFocusItem()->parentItem() == update);
        } else {
            page->setProperty("contentY", bottom());
        }
        settle();
        // Makes sure the form really was scrolled. At the top, the bounds checks after growing
        // would pass without proving anything.
        QVERIFY(page->property("contentY").toReal() > 100);
        const qreal heightBefore = page->property("contentHeight").toReal();

        renderer->window()->resize(grown);
        // The view is given its new size explicitly, besides the window, and layout is awaited
        // before anything is measured.
        view->setSize(QSizeF(grown));
        QVERIFY(renderer->waitForLayout());
        settle();
        renderer->save(QStringLiteral("bot-settings-grown-after-a-scroll-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
        // Only a wider pane lets the text wrap less. The rows that keep the width at 360 have no
        // reason to get shorter content.
        if (grown.width() > 360)
            QVERIFY(page->property("contentHeight").toReal() < heightBefore);
        const qreal contentY = page->property("contentY").toReal();
        // Half a pixel of slack allows for rounding. This bound catches an empty band below the
        // last card, the next one a position above the top.
        QVERIFY2(contentY <= bottom() + 0.5, qPrintable(QStringLiteral("%1 past %2").arg(contentY).arg(bottom())));
        QVERIFY2(contentY >= page->property("originY").toReal() - 0.5, qPrintable(QString::number(contentY)));
    }

    void accountTab()
    {
        showSettings();
        click(QStringLiteral("settingsTabAccount"));
        renderer->save(QStringLiteral("settings-account"));
        QVERIFY(shown(QStringLiteral("accountPage")));
        QCOMPARE(text(QStringLiteral("accountName")), QStringLiteral("ada Lovelace"));
        QCOMPARE(text(QStringLiteral("accountEmail")), QStringLiteral("ada@example.com"));
        click(QStringLiteral("signOutButton"));
        QCOMPARE(account.signOuts, 1);
        // Signed out, the name falls back to "User" while the address is empty. Its item must
        // still exist, since a missing one would read "<missing>".
        QCOMPARE(text(QStringLiteral("accountName")), QStringLiteral("User"));
        QCOMPARE(text(QStringLiteral("accountEmail")), QString());
        renderer->save(QStringLiteral("settings-account-signed-out"));
    }

    // Tab through a bot's settings in a pane lower than the form: each control it
    // reaches comes into view, down to "Update to Latest".
    void formFollowsTheKeyboard()
    {
        const BotConfig config = addBot(QStringLiteral("formbot00002"), QStringLiteral("Form Bot"));
        makeForm(config.id);
        renderer->show(QStringLiteral("BotSettingsView"), {.size = {760, 480}, .viewModel = form.get()});
        settle();
        QQuickWindow *window = renderer->window();
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        // The view is the first child of the window's content item. Positions are measured against
        // it and not against the scrolled content, whose coordinates do not change with scrolling.
        QQuickItem *view = window->contentItem()->childItems().constFirst();
        // Checks the vertical extent only. In a view 480 high, a control from 450 to 490 is cut
        // off at the bottom and fails.
        const auto inView = [view](QQuickItem *focused) {
            const QRectF box = focused->mapRectToItem(view, QRectF(0, 0, focused->width(), focused->height()));
            return box.top() >= 0 && box.bottom() <= view->height();
        };
        QQuickItem *update = item(QStringLiteral("sdkUpdateButton"));
        QVERIFY(update);
        bool reachedUpdate = false;
        tabRound(window, 40, [&](QQuickItem *focused) {
            // Retries because the pane may still be scrolling when the focus arrives. On failure
            // the macro returns from the lambda, so the line below counts only controls that came
            // into view.
            QTRY_VERIFY2(inView(focused), qPrintable(focused->objectName() + u' '
                                                     + QString::fromLatin1(focused->metaObject()->className())));
            reachedUpdate = reachedUpdate || focused->parentItem() == update;
        });
        // A failure inside the callback does not leave this function by itself, so it is asked for
        // here to avoid a second, misleading one.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(reachedUpdate);
    }

    void runningBotSettingsAfterAChange()
    {
        const BotConfig config = addBot(QStringLiteral("formbot00001"), QStringLiteral("Form Bot"));
        // Started before the form is made, so that the changes below are made to a bot that is
        // already running.
        QVERIFY(!manager->startBot(config.id));
        makeForm(config.id);
        QSignalSpy loaded(form.get(), &BotSettingsViewModel::sdkVersionLoaded);
        renderer->show(QStringLiteral("BotSettingsView"), {.size = {760, 1180}, .viewModel = form.get()});
        QVERIFY(loaded.size() == 1 || loaded.wait(5000));
        settle();
        QVERIFY(!shown(QStringLiteral("restartBanner")));
        QCOMPARE(text(QStringLiteral("sdkVersionLine")), QStringLiteral("v0.2.37"));
        renderer->save(QStringLiteral("bot-settings"));

        click(QStringLiteral("modelCard-claude-opus-4-6"));
        click(QStringLiteral("segment-local"));
        // Unfolds the older models; the claude-sonnet-4-5 card checked below is expected once this
        // has been clicked.
        click(QStringLiteral("previousGenerationToggle"));
        QCOMPARE(form->selectedModel(), QStringLiteral("claude-opus-4-6"));
        QCOMPARE(form->whisperMethod(), QStringLiteral("local"));
        QVERIFY(shown(QStringLiteral("restartBanner")));
        QVERIFY(shown(QStringLiteral("modelSizeMenu")));
        QVERIFY(shown(QStringLiteral("modelCard-claude-sonnet-4-5")));
        renderer->save(QStringLiteral("bot-settings-restart-banner"));

        click(QStringLiteral("restartNowButton"));
        // One press must ask for one restart, of this bot. The banner then goes, even though the
        // callback restarts nothing.
        QCOMPARE(restarts, QStringList{config.id});
        QVERIFY(!shown(QStringLiteral("restartBanner")));

        // Space held on a switch: it flips once, not on and off with the repeats.
        QQuickItem *toggle = item(QStringLiteral("voiceReplyToggle"));
        QVERIFY(toggle);
        // Given the focus with the reason a Tab press would have, without tabbing through the form
        // to get there.
        toggle->forceActiveFocus(Qt::TabFocusReason);
        const bool before = form->voiceReplyEnabled();
        QTest::keyPress(renderer->window(), Qt::Key_Space);
        for (int i = 0; i < 3; ++i) {
            // The last argument marks the event as an automatic repeat, as sent while a key is
            // held down. It is built by hand because QTest::keyPress() sends an ordinary press.
            QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
            QGuiApplication::sendEvent(renderer->window(), &repeat);
        }
        QTest::keyRelease(renderer->window(), Qt::Key_Space);
        // The press and three repeats would make four flips if each counted, ending where it
        // began. Only a single flip gives the opposite value.
        QCOMPARE(form->voiceReplyEnabled(), !before);
    }

    // Spoken replies on with no voice on this computer: the form says so under the switch.
    void voiceNotReadyBesideTheSwitch()
    {
        // Built here instead of with addBot(), which sets only id and name: spoken replies have to
        // be on before the bot is added.
        BotConfig config = harness->config();
        config.id = QStringLiteral("voicebot0001");
        config.name = QStringLiteral("Voice Bot");
        config.voiceReplyEnabled = true;
        await(manager->addBot(config));
        makeForm(config.id);
        QSignalSpy checked(form.get(), &BotSettingsViewModel::voiceReadinessChanged);
        QQuickItem *view =
            renderer->show(QStringLiteral("BotSettingsView"), {.size = {560, 1180}, .viewModel = form.get()});
        // Allowed longer than the other waits in these tests, as it waits for the form to find out
        // whether a voice can be used.
        QVERIFY(checked.size() == 1 || checked.wait(30000));
        settle();
        QVERIFY(shown(QStringLiteral("voiceReplyNote")));
        QCOMPARE(text(QStringLiteral("voiceReplyNoteText")), BotSettingsViewModel::kVoiceNotReadyText);
        // Under the switch, inside the "Voice Reply" card.
        QQuickItem *toggle = item(QStringLiteral("voiceReplyToggle"));
        QQuickItem *note = item(QStringLiteral("voiceReplyNote"));
        QVERIFY(toggle && note);
        // Both rectangles are brought into the view's coordinates, as the two items may have
        // different parents.
        const QRectF toggleRect = toggle->mapRectToItem(view, toggle->boundingRect());
        const QRectF noteRect = note->mapRectToItem(view, note->boundingRect());
        QVERIFY(noteRect.top() >= toggleRect.bottom());
        // Closeness stands for being in the same card: with the switch ending at 300, the note has
        // to start from 300 up to just under 340.
        QVERIFY(noteRect.top() - toggleRect.bottom() < 40);
        renderer->save(QStringLiteral("bot-settings-voice-not-ready"));

        click(QStringLiteral("voiceReplyToggle"));
        QVERIFY(!form->voiceReplyEnabled());
        // The note depends on the switch: turning replies off removes it although there is still
        // no voice.
        QVERIFY(!shown(QStringLiteral("voiceReplyNote")));
    }
};

// Runs the test slots in the order they are declared, so moving one also changes what the shared
// members hold when it starts.
QTEST_MAIN(TestSettingsScreens)
#include "tst_SettingsScreens.moc"
