// The dashboard put together as the application does: the selected bot's console
// with its real settings form, over a real BotManager whose engines run against
// the loopback Bot API and the fake bridge under node.
#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/app/DashboardWiring.h"
#include "Tessivane/dashboard/DashboardViewModel.h"
#include "Tessivane/fleet/BotAvatarProvider.h"
#include "Tessivane/settings/BotSettingsViewModel.h"

#include "dashboard/DashboardFleet.h"
#include "support/RecordingDesktop.h"
#include "support/ScreenRenderer.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;
using Tab = BotConsoleViewModel::Tab;

namespace {

// The two bot ids of all tests. kB is added where a second bot has to show that what happens to kA
// leaves others alone.
const QString kA = QStringLiteral("bota");
const QString kB = QStringLiteral("botb");

// QVERIFY returns from this helper only, so after a failed open the calling test still runs on,
// already marked as failed.
void writeFile(const QString &path, const QByteArray &text)
{
    // Opening for writing creates the file but not its folders, so paths such as .claude/commands
    // need them made first.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

} // namespace

// Each test adds its bots to a fresh fleet, then calls makeModel and selects a bot. From there it
// reaches the console through the model and the settings form through the console, and compares
// what they show with what the manager holds. Only the tests that draw create a renderer.
class TestDashboardWiring : public QObject {
    Q_OBJECT

    std::unique_ptr<DashboardFleet> fleet;
    // The model takes this by reference, so it has to outlive the model. init replaces it only
    // after cleanup has destroyed the previous test's model.
    std::unique_ptr<MockAnalyticsTracking> analytics;
    // Lives as long as the test object rather than one test, which is why init empties its copied
    // texts.
    RecordingDesktop desktop;
    FakeAccountProfile account;
    std::unique_ptr<DashboardViewModel> model;
    // Declared last, so the view goes before the models it shows.
    std::unique_ptr<ScreenRenderer> renderer;

    // Needs the fleet and analytics that init makes. Tests add their bots before calling it, so
    // the model starts out over a filled manager.
    void makeModel()
    {
        model = std::make_unique<DashboardViewModel>(fleet->manager.get(), *analytics, &account);
        BotSettingsViewModel::Options options;
        const BridgeLocator locator = fleet->harness.bridgeLocator();
        // The factory may be called after this function has returned, so it holds its own copy of
        // the locator. The stop token is passed on to let the form's side end a check early.
        options.makeHealthChecker = [locator](std::stop_token stop) {
            SDKHealthChecker::Options checkerOptions;
            checkerOptions.locator = locator;
            checkerOptions.stop = stop;
            // Both limits equal the 60000 ms for which the drawing tests wait on the version text.
            checkerOptions.sdkCheckLimit = 60s;
            checkerOptions.healthCheckLimit = 60s;
            return std::make_unique<SDKHealthChecker>(checkerOptions);
        };
        // One desktop fills both parameters, so whatever is asked through either ends up in the
        // same recorder.
        wireDashboard(*model, *fleet->manager, desktop, desktop, options);
    }

    BotConsoleViewModel *console() const { return model->botConsole(); }
    // Null when the console has no form or one of another type. The console itself is not checked,
    // so call this only while a bot is selected.
    BotSettingsViewModel *form() const { return qobject_cast<BotSettingsViewModel *>(console()->settingsForm()); }

    // Gives a copy read afresh at each call, which lets QTRY macros poll it and lets a test edit
    // the result without touching the manager. An unknown id yields a default BotConfig.
    BotConfig stored(const QString &id) const
    {
        for (const BotConfig &bot : fleet->manager->bots()) {
            if (bot.id == id)
                return bot;
        }
        return {};
    }

    // startBot returns an error or nothing, and only begins the start. The wait ends when the id
    // leaves startingBots, which by itself does not say that the bot runs, so tests that depend on
    // it check that themselves.
    void startAndSettle(const QString &id)
    {
        QCOMPARE(fleet->manager->startBot(id), std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(!fleet->manager->startingBots().contains(id), 10000);
    }

    // Searches the whole window from its content item, so the renderer must exist and have shown a
    // view. Tests also use a null result as proof that an item is gone.
    QQuickItem *item(const QString &name) const
    {
        return ScreenRenderer::findItem(renderer->window()->contentItem(), name);
    }
    // Handling events can start animations, and finishing those can queue more events, so the pair
    // is repeated a fixed three times instead of once.
    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            renderer->finishAnimations();
        }
    }

private Q_SLOTS:
    // Qt Test runs this before each data row as well, so rows share neither bots nor recorded
    // events.
    void init()
    {
        fleet = std::make_unique<DashboardFleet>();
        analytics = std::make_unique<MockAnalyticsTracking>();
        desktop.copiedTexts.clear();
    }

    void cleanup()
    {
        // Taken down from the user to the used: the view reads the model, and the model works on
        // the fleet's manager. Another order would leave one of them pointing at a destroyed
        // object.
        renderer.reset();
        model.reset();
        fleet.reset();
    }

    // Another bot selected while the console is shown: the same console, its tab
    // kept, everything in it about the new bot; the old bot's form is gone.
    void theConsoleFollowsTheSelection()
    {
        fleet->add(kA, QStringLiteral("Alpha"));
        fleet->add(kB, QStringLiteral("Beta"), QStringLiteral("claude-opus-4-6"));
        fleet->manager->appendOutput(kA, QStringLiteral("alpha line"));
        // Waits until the line has arrived, so the console made later has to pick up output from
        // before its time.
        QTRY_COMPARE(fleet->console(kA).size(), 1);
        makeModel();
        QCOMPARE(console(), nullptr);

        model->select(kA);
        BotConsoleViewModel *shown = console();
        QVERIFY(shown);
        QCOMPARE(shown->botId(), kA);
        QCOMPARE(shown->botName(), QStringLiteral("Alpha"));
        QCOMPARE(shown->logText(), QStringLiteral("alpha line"));
        QVERIFY(!shown->isRunning());
        shown->selectTab(int(Tab::settings));
        // A QPointer turns null when its object is destroyed, which lets the end of the old form
        // be observed without touching it.
        QPointer<BotSettingsViewModel> formA = form();
        QVERIFY(formA);
        QCOMPARE(formA->botId(), kA);
        QCOMPARE(formA->selectedModel(), QStringLiteral("claude-sonnet-4-6"));

        // Started before it is selected, so the console has to take the running state from the
        // manager and cannot rely on seeing the change happen.
        startAndSettle(kB);
        model->select(kB);
        // Compares addresses: the console object is reused and only its contents change.
        QCOMPARE(console(), shown);
        QCOMPARE(shown->activeTab(), Tab::settings);
        QCOMPARE(shown->botId(), kB);
        QVERIFY(shown->isRunning());
        QTRY_VERIFY(shown->logText().contains(QStringLiteral("Starting bot 'Beta'")));
        QVERIFY(!shown->logText().contains(QStringLiteral("alpha line")));
        QVERIFY(form());
        QCOMPARE(form()->botId(), kB);
        QCOMPARE(form()->selectedModel(), QStringLiteral("claude-opus-4-6"));
        // The form need not die inside select, so its destruction is awaited while events run.
        QTRY_VERIFY(!formA);

        // The bot stops and starts again while its console is open.
        fleet->manager->stopBot(kB);
        // Checked at once, without waiting: console and form must both follow the manager by the
        // time stopBot returns.
        QVERIFY(!shown->isRunning());
        QVERIFY(!form()->isRunning());
        startAndSettle(kB);
        QVERIFY(shown->isRunning());
        QVERIFY(form()->isRunning());

        // An edit made elsewhere reaches the console; its form stays the same one.
        QPointer<BotSettingsViewModel> formB = form();
        // Renaming this copy changes nothing until updateBot hands it to the manager, so the new
        // name can reach the console only from there.
        BotConfig renamed = stored(kB);
        renamed.name = QStringLiteral("Beta Two");
        await(fleet->manager->updateBot(renamed));
        QCOMPARE(shown->botName(), QStringLiteral("Beta Two"));
        QCOMPARE(form(), formB.data());
    }

    // The welcome pane and back: a console made afresh, on its first tab.
    void aConsoleStartsFreshEachTimeThePaneShows()
    {
        fleet->add(kA, QStringLiteral("Alpha"));
        makeModel();
        model->select(kA);
        QPointer<BotConsoleViewModel> first = console();
        // Any tab but the first will do here; otherwise the final check for the console tab would
        // also pass with the old state kept.
        first->selectTab(int(Tab::abilities));
        // An id that no bot has clears the selection, which is how the test gets back to the
        // welcome pane.
        model->select(QStringLiteral("nobody"));
        QVERIFY(!model->hasSelectedBot());
        QCOMPARE(console(), nullptr);
        // The model drops its pointer immediately, while the object itself may go a little later.
        QTRY_VERIFY(!first);
        model->select(kA);
        QVERIFY(console());
        QCOMPARE(console()->activeTab(), Tab::console);
    }

    // Two ways of deleting times three bot states, six rows in all.
    void deletingTheShownBot_data()
    {
        QTest::addColumn<bool>("fromTheDashboard");
        QTest::addColumn<QString>("state");
        QTest::newRow("confirmed on the dashboard") << true << "stopped";
        QTest::newRow("confirmed while it starts") << true << "starting";
        QTest::newRow("confirmed while it runs") << true << "running";
        QTest::newRow("deleted elsewhere") << false << "stopped";
        QTest::newRow("deleted elsewhere while it starts") << false << "starting";
        QTest::newRow("deleted elsewhere while it runs") << false << "running";
    }

    // Nothing keeps a view model of a deleted bot: the console and its form go,
    // and whatever the bot's engine publishes while stopping touches neither.
    void deletingTheShownBot()
    {
        QFETCH(bool, fromTheDashboard);
        QFETCH(QString, state);
        fleet->add(kA, QStringLiteral("Alpha"));
        fleet->add(kB, QStringLiteral("Beta"));
        makeModel();
        if (state == QLatin1String("running"))
            startAndSettle(kA);
        model->select(kA);
        // The toggle comes after the selection and is not waited for, so the deletion below meets
        // a start still under way. The running case above is settled before the selection instead.
        if (state == QLatin1String("starting")) {
            model->toggle(kA);
            QVERIFY(fleet->manager->startingBots().contains(kA));
        }
        QPointer<BotConsoleViewModel> shown = console();
        shown->selectTab(int(Tab::settings));
        QPointer<BotSettingsViewModel> formA = form();
        QVERIFY(formA);
        // Leaves the form with an edit just made, whose saving is not awaited, at the moment its
        // bot is deleted.
        formA->setVoiceReplyEnabled(true);

        // The dashboard route takes two steps, a request and its confirmation. The other goes
        // straight to the manager, so the model learns of it only from the manager.
        if (fromTheDashboard) {
            model->requestDelete(kA);
            model->confirmDeletion();
        } else {
            await(fleet->manager->deleteBot(kA));
        }
        QVERIFY(!model->hasSelectedBot());
        QCOMPARE(console(), nullptr);
        QTRY_VERIFY(!shown);
        // Not waited for: once the console is gone, its form must be gone too.
        QVERIFY(!formA);
        // An engine may still be shutting down after its bot has left the list. These waits keep
        // events running until it has ended, so anything it publishes late would reach a leftover
        // listener here.
        QTRY_VERIFY_WITH_TIMEOUT(!fleet->manager->runningBots().contains(kA), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!fleet->manager->isStopping(kA), 10000);
        QCOMPARE(int(fleet->manager->bots().size()), 1);

        // The other bot's console is a fresh one.
        model->select(kB);
        QCOMPARE(console()->botId(), kB);
        QCOMPARE(console()->activeTab(), Tab::console);
    }

    // What the console asks for reaches its bot through the manager.
    void consoleActionsReachTheBot()
    {
        fleet->add(kA, QStringLiteral("Alpha"));
        fleet->add(kB, QStringLiteral("Beta"));
        fleet->manager->appendOutput(kA, QStringLiteral("one"));
        fleet->manager->appendOutput(kA, QStringLiteral("two"));
        QTRY_COMPARE(fleet->console(kA).size(), 2);
        makeModel();
        model->select(kA);

        console()->copyLog();
        QCOMPARE(desktop.copiedTexts, QStringList{QStringLiteral("one\ntwo")});

        // Emitted from outside, in place of a part of the console, to test just the path from this
        // signal to the manager's output for the bot.
        Q_EMIT console()->consoleLineRequested(QStringLiteral("[Tessivane] a note"));
        QTRY_COMPARE(fleet->console(kA).constLast(), QStringLiteral("[Tessivane] a note"));
        QVERIFY(fleet->console(kB).isEmpty());

        // The whole list is compared afterwards, so clearing must add exactly one event, and at
        // the end.
        const QStringList before = analytics->eventNames();
        console()->clearLog();
        QVERIFY(fleet->console(kA).isEmpty());
        QCOMPARE(console()->logText(), QString());
        QCOMPARE(analytics->eventNames(), before + QStringList{QStringLiteral("Log Cleared")});
    }

    // "Restart Now" of the form restarts its bot once, the new engine after the
    // old one, with the saved setting; the form may go before the restart ends.
    void restartNowRestartsOnce_data()
    {
        QTest::addColumn<bool>("leaveTheTab");
        QTest::newRow("form stays") << false;
        QTest::newRow("tab left at once") << true;
    }

    void restartNowRestartsOnce()
    {
        QFETCH(bool, leaveTheTab);
        fleet->add(kA, QStringLiteral("Alpha"));
        makeModel();
        startAndSettle(kA);
        model->select(kA);
        console()->selectTab(int(Tab::settings));
        BotSettingsViewModel *settings = form();
        // Keeping this shared pointer holds the old engine alive. It can still be asked whether it
        // stopped, and a new engine cannot be given the same address, so comparing the two
        // pointers means something.
        const auto firstEngine = fleet->manager->orchestrator(kA);
        settings->setSelectedModel(QStringLiteral("claude-haiku-4-5"));
        // The choice is saved before the restart is asked for, so the new engine starts on a
        // stored setting.
        QTRY_COMPARE(stored(kA).model, QStringLiteral("claude-haiku-4-5"));
        QVERIFY(settings->showRestartBanner());

        // Every engine the bot runs on from here.
        QSet<const BotOrchestrator *> engines;
        // Context of the connection below. It is declared after the set, so it is destroyed first
        // and cuts the connection even when a failed check returns early; the lambda never writes
        // to a dead set.
        QObject watching;
        connect(fleet->manager.get(), &BotManager::runningBotsChanged, &watching, [&] {
            // The signal also comes when a bot stops, and there may be no engine to record then.
            if (const auto engine = fleet->manager->orchestrator(kA))
                engines.insert(engine.get());
        });
        // The console asks the dashboard, which restarts its selected bot.
        QSignalSpy asked(console(), &BotConsoleViewModel::restartBotRequested);
        // Asked twice in a row, as by a double click. The second call must be swallowed, hence the
        // count of one.
        settings->restartNow();
        settings->restartNow();
        QCOMPARE(asked.count(), 1);
        if (leaveTheTab)
            console()->selectTab(int(Tab::console));
        // Binding only for the row that leaves the tab: there the form is gone at once, and the
        // settings pointer must not be used from here on.
        QVERIFY(!leaveTheTab || console()->settingsForm() == nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(!fleet->manager->startingBots().contains(kA), 10000);
        QVERIFY(firstEngine->isStopped());
        const auto secondEngine = fleet->manager->orchestrator(kA);
        QVERIFY(secondEngine && secondEngine != firstEngine);
        QVERIFY(fleet->manager->runningBots().contains(kA));
        // Gives a surplus second restart time to show itself. It would add another engine to the
        // set, which must hold the second one alone.
        QTest::qWait(200);
        QCOMPARE(engines, QSet<const BotOrchestrator *>{secondEngine.get()});
        QCOMPARE(fleet->manager->orchestrator(kA), secondEngine);
        QCOMPARE(stored(kA).model, QStringLiteral("claude-haiku-4-5"));
    }

    // At zoom 2.0 in a small window the form scrolls; the window grown, it shows
    // from within its bounds again, not from past its end.
    void formInBoundsAfterTheWindowGrows_data()
    {
        QTest::addColumn<QSize>("grown");
        QTest::addColumn<bool>("byWheel");
        // Two sizes times two ways of scrolling make four rows. The wider size changes the
        // layout's width too, the other only its height.
        for (const bool byWheel : {false, true}) {
            const char *how = byWheel ? ", grown while the wheel still scrolls" : "";
            QTest::addRow("maximised%s", how) << QSize(1920, 1080) << byWheel;
            QTest::addRow("taller%s", how) << QSize(900, 1080) << byWheel;
        }
    }
    void formInBoundsAfterTheWindowGrows()
    {
        QFETCH(QSize, grown);
        QFETCH(bool, byWheel);
        fleet->add(kA, QStringLiteral("Shop Helper"), QStringLiteral("claude-opus-4-6"));
        makeModel();
        model->select(kA);
        console()->selectTab(int(Tab::settings));
        renderer = std::make_unique<ScreenRenderer>();
        QQuickItem *view = renderer->show(QStringLiteral("DashboardView"), {.size = QSize(900, 640),
                                                                            .zoom = 2.0,
                                                                            .viewModel = model.get(),
                                                                            .finishAnimations = true});
        QVERIFY(view);
        QVERIFY(renderer->settle());
        QVERIFY(form());
        // The version check runs on its own and changes the form's text when it ends, so it is
        // awaited before anything is measured.
        QTRY_VERIFY_WITH_TIMEOUT(form()->sdkVersionKnown() || form()->sdkVersionText() != QStringLiteral("Checking..."),
                                 60000);
        QVERIFY(renderer->settle());
        QQuickItem *content = item(QStringLiteral("consoleContent"));
        QVERIFY(content);
        QQuickItem *page = item(QStringLiteral("botSettingsPage"));
        QVERIFY(page);
        // The largest contentY at which the page still ends at its lower edge, worked out anew at
        // each call. With origin 0, content 1500 and height 500 it is 1000; with content 400 the
        // difference is negative and max makes it 0.
        const auto last = [page] {
            return page->property("originY").toReal()
                   + std::max(0.0, page->property("contentHeight").toReal() - page->height());
        };
        // The wheel case starts 40 short of the end to leave the wheel some way to go. The other
        // case jumps straight to the end.
        if (byWheel) {
            // Wheeled down to the end; the window grows before the scroll comes to rest.
            page->setProperty("contentY", last() - 40);
            QVERIFY(renderer->settle());
            // Held before the wheel event, so the scroll it starts cannot run out before the
            // window is resized. The check of moving below confirms that it is still under way.
            renderer->holdAnimationClock();
            const QPointF at = page->mapToScene(QPointF(page->width() / 2, page->height() / 2));
            // An angle delta of -120 is one notch of an ordinary mouse wheel, downwards; the pixel
            // delta stays empty and there is no scroll phase, as with such a wheel.
            QWheelEvent wheel(at, renderer->window()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(renderer->window(), &wheel);
            QVERIFY(page->property("moving").toBool());
        } else {
            page->setProperty("contentY", last());
            QVERIFY(renderer->settle());
            // Shows that the form really is longer than the window here. If it fitted, the bounds
            // checks after the growth would prove nothing.
            QVERIFY(page->property("contentY").toReal() > 100);
            renderer->save(QStringLiteral("dashboard-settings-scrolled-2x"));
        }

        // The window and the view inside it are sized separately, so both get the new size.
        renderer->window()->resize(grown);
        view->setSize(QSizeF(grown));
        QVERIFY(renderer->settle());
        // Makes the row's name fit for a file: "taller, grown while the wheel still scrolls"
        // becomes "taller-grown-while-the-wheel-still-scrolls".
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).remove(u',').replace(u' ', u'-');
        renderer->save(QStringLiteral("dashboard-settings-grown-2x-") + tag);
        // The page must have taken the new height before the bounds are judged, since last()
        // depends on it.
        QCOMPARE(page->height(), content->height());
        const qreal contentY = page->property("contentY").toReal();
        // The half pixel allows for rounding in the layout. With an end at 300, a contentY of
        // 300.4 passes and 301 fails.
        QVERIFY2(contentY <= last() + 0.5, qPrintable(QStringLiteral("%1 past %2").arg(contentY).arg(last())));
        QVERIFY2(contentY >= page->property("originY").toReal() - 0.5, qPrintable(QString::number(contentY)));
    }

    void rendered_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::newRow("1x") << 1.0;
        QTest::newRow("2x") << 2.0;
    }

    // A running bot's console in each of its tabs, inside the dashboard.
    void rendered()
    {
        QFETCH(qreal, zoom);
        const QString suffix = zoom > 1 ? QStringLiteral("-2x") : QStringLiteral("-1x");
        BotConfig shop = fleet->add(kA, QStringLiteral("Shop Helper"), QStringLiteral("claude-opus-4-6"));
        fleet->add(kB, QStringLiteral("Docs Bot"), QStringLiteral("claude-haiku-4-5"));
        const QString project = shop.projectDir;
        // Written before the bot starts and is selected, so the scans find them. One command has a
        // front matter description and the other none; likewise one server is a command and the
        // other an HTTP address.
        writeFile(project + QStringLiteral("/.claude/commands/deploy.md"),
                  "---\ndescription: Ship the current branch to staging\n---\nRun the deploy script.\n");
        writeFile(project + QStringLiteral("/.claude/commands/review.md"), "Review the open pull request.\n");
        writeFile(project + QStringLiteral("/.mcp.json"),
                  "{\"mcpServers\":{\"github\":{\"command\":\"npx\",\"args\":[\"-y\",\"@modelcontextprotocol/server-github\"]},"
                  "\"notes\":{\"type\":\"http\",\"url\":\"https://notes.example.com/mcp\"}}}");
        makeModel();
        startAndSettle(kA);
        // Lines of different kinds, an error, a warning, plain text and one beginning with ">", so
        // the picture shows how each is drawn.
        for (const char *line : {"[bot] poll failed: Error 502 from the server",
                                 "Warning: the project folder holds no CLAUDE.md", "agent session started for chat 42",
                                 "> summarise the README"})
            fleet->manager->appendOutput(kA, QString::fromLatin1(line));
        model->select(kA);
        // Results must be there and no scan running, or the pictures could catch a list half
        // filled.
        QTRY_VERIFY_WITH_TIMEOUT(fleet->manager->botSkills().contains(kA), 10000);
        QTRY_VERIFY(!fleet->manager->isScanning().contains(kA));

        renderer = std::make_unique<ScreenRenderer>();
        // Registered before the view is loaded, because its images are asked for by this provider
        // id. The QML engine takes ownership, so nothing here deletes the provider.
        renderer->engine().addImageProvider(QLatin1String(BotAvatarProvider::kProviderId),
                                            new BotAvatarProvider(fleet->manager->avatarImages()));
        // The window grows with the zoom, 2360 by 1520 at 2x, so both rows have room for the same
        // layout.
        QVERIFY(renderer->show(QStringLiteral("DashboardView"), {.size = QSize(1180, 760) * zoom,
                                                                  .zoom = zoom,
                                                                  .viewModel = model.get(),
                                                                  .finishAnimations = true}));
        settle();
        // Tab changes and the bot's deletion below go without a word from QML.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("qml|TypeError|null")));
        QCOMPARE(renderer->backendName(), ScreenRenderer::expectedBackendName());
        QVERIFY(item(QStringLiteral("botConsole")));
        QVERIFY(item(QStringLiteral("logRow-1")));
        QVERIFY(!renderer->save(QStringLiteral("dashboard-console-log") + suffix).isEmpty());

        console()->selectTab(int(Tab::skills));
        settle();
        // The log has to be out of the item tree, not merely hidden.
        QVERIFY(!item(QStringLiteral("logList")));
        QVERIFY(!renderer->save(QStringLiteral("dashboard-console-skills") + suffix).isEmpty());

        console()->selectTab(int(Tab::abilities));
        QVERIFY(console()->abilitiesPanel());
        console()->abilitiesPanel()->scan();
        QTRY_VERIFY(!console()->abilitiesPanel()->isScanning());
        settle();
        QVERIFY(!renderer->save(QStringLiteral("dashboard-console-abilities") + suffix).isEmpty());

        console()->selectTab(int(Tab::settings));
        settle();
        QVERIFY(form());
        QVERIFY(!item(QStringLiteral("botSettingsPlaceholder")));
        // The banner exists from the start but is invisible, so the same pointer serves again
        // after the edit. The edit brings it up because the bot is running on the old setting.
        QQuickItem *banner = item(QStringLiteral("restartBanner"));
        QVERIFY(banner);
        QVERIFY(!banner->isVisible());
        form()->setVoiceReplyEnabled(true);
        QTRY_VERIFY(stored(kA).voiceReplyEnabled);
        QTRY_VERIFY_WITH_TIMEOUT(form()->sdkVersionKnown() || form()->sdkVersionText() != QStringLiteral("Checking..."),
                                 60000);
        settle();
        QVERIFY(banner->isVisible());
        QVERIFY(!renderer->save(QStringLiteral("dashboard-console-settings") + suffix).isEmpty());

        // The shown bot deleted: its console leaves the screen.
        model->requestDelete(kA);
        model->confirmDeletion();
        // Lets the deletion reach the view and finishes any closing animation, so the console is
        // not found while still on its way out.
        settle();
        QVERIFY(!item(QStringLiteral("botConsole")));
        QVERIFY(item(QStringLiteral("welcomePane"))->isVisible());
    }
};

// Supplies main, which creates the application object before the test class and then runs its
// private slots, each once per data row.
QTEST_MAIN(TestDashboardWiring)
#include "tst_DashboardWiring.moc"
