// The dashboard's view model and its list models over a real BotManager whose
// engines run against the loopback Bot API and write lines.
#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/dashboard/BotConsoleModel.h"
#include "Tessivane/dashboard/BotListModel.h"
#include "Tessivane/dashboard/DashboardViewModel.h"
#include "Tessivane/dashboard/ProfileFooterModel.h"

#include "DashboardFleet.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace tessivane;
using namespace tessivane::test;

namespace {

using Event = MockAnalyticsTracking::TrackedEvent;

// Builds an expected event to compare with recorded ones. Left-out properties give an empty hash,
// which is how events without detail, such as "Log Cleared", are expected. The hash is taken by
// value and moved into the event, so a braced list written at the call is not copied again here.
Event tracked(const QString &name, QHash<QString, QString> properties = {})
{
    return Event{name, std::move(properties)};
}

// Matches the exact name and returns copies in the recorded order. It is used where other events
// may be recorded in between: selecting a bot starts a skill scan whose event arrives later, so a
// fixed position in the whole list would depend on timing.
QList<Event> eventsNamed(const MockAnalyticsTracking &analytics, const QString &name)
{
    QList<Event> found;
    for (const Event &e : analytics.events()) {
        if (e.name == name)
            found << e;
    }
    return found;
}

// mkpath makes the missing parents and also succeeds when they exist, so a second skill can go
// into the same project. The file is closed when the function returns, so a scan started
// afterwards reads the full text. A failing QVERIFY leaves this helper only: the failure is
// recorded, but the calling test goes on.
void writeSkill(const QString &projectDir, const QString &name)
{
    QDir().mkpath(projectDir + QStringLiteral("/.claude/commands"));
    QFile file(projectDir + QStringLiteral("/.claude/commands/") + name + QStringLiteral(".md"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("Does the thing\n");
}

// Opens the file anew at each call, so a QTRY macro can poll it until a later save shows. A file
// that cannot be opened reads as empty instead of failing the test.
QByteArray storeText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The tests over a bot fleet build a fresh DashboardFleet first and the models after it, so
// destruction runs the other way and the models go before the manager they were built on. Actions
// go in through the view model or straight to the manager; results are read from the manager, the
// list models, the signals and the recorded events. Effects that must show when the call returns
// are checked with QCOMPARE or QVERIFY, those that need the event loop with the QTRY macros.
// Swapping one kind for the other changes what a test promises.
class TestDashboardViewModel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cardTexts_data();
    void cardTexts();
    void avatarLetter_data();
    void avatarLetter();
    void rowsChangeInPlace();
    void consoleRowsAreInsertedOneByOne();
    void viewAddAndSelectEvents();
    void powerStartsAndStops();
    void failedStartSelectsAndShowsTheBanner();
    void bannerTitles_data();
    void bannerTitles();
    void deleteAsksThenRemovesEverything();
    void deletingTheLastBotEmptiesTheDashboard();
    void selectionOfAVanishedBotShowsWelcome();
    void restartKeepsOnePoller();
    void skillScansOnSelection();
    void skillRefreshAndSync();
    void skillSyncFailureIsToldInTheConsole();
    void lateResultsOutliveTheViewModel();
    void footerPopoverAndSignOut();
};

// The rows pin the label as a search for a word inside the model id, not a list of known ids:
// "my-opus-test" names no real model and still gives "Opus". An id with neither word, the empty
// one included, falls back to "Sonnet" and the brand colour.
void TestDashboardViewModel::cardTexts_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QRgb>("color");
    const QRgb brand = BotListModel::kBrandColor, opus = BotListModel::kOpusColor, haiku = BotListModel::kHaikuColor;
    QTest::newRow("sonnet 4.6") << "claude-sonnet-4-6" << "Sonnet" << brand;
    QTest::newRow("sonnet 4.5") << "claude-sonnet-4-5" << "Sonnet" << brand;
    QTest::newRow("opus 4.5") << "claude-opus-4-5" << "Opus" << opus;
    QTest::newRow("opus 4.6") << "claude-opus-4-6" << "Opus" << opus;
    QTest::newRow("haiku") << "claude-haiku-4-5" << "Haiku" << haiku;
    QTest::newRow("unknown opus") << "my-opus-test" << "Opus" << opus;
    // The search minds case: "Haiku" with a capital is not found, so this id takes the fallback.
    QTest::newRow("capital Haiku") << "Claude-Haiku" << "Sonnet" << brand;
    // Both words occur and "opus" comes first in the text, yet the answer is "Haiku". The order of
    // the tests decides, not the position in the id.
    QTest::newRow("haiku before opus") << "opus-haiku" << "Haiku" << haiku;
    QTest::newRow("empty") << "" << "Sonnet" << brand;
}

void TestDashboardViewModel::cardTexts()
{
    QFETCH(QString, model);
    QFETCH(QString, label);
    QFETCH(QRgb, color);
    QCOMPARE(BotListModel::modelLabel(model), label);
    // Compared as packed ARGB values, because QColor's own equality also looks at the colour model
    // a colour was given in.
    QCOMPARE(BotListModel::modelColor(model).rgba(), color);

    // The other texts of a card, once.
    QCOMPARE(BotListModel::displayName(QString()), QStringLiteral("Unnamed Bot"));
    QCOMPARE(BotListModel::displayName(QStringLiteral("Shop")), QStringLiteral("Shop"));
    // A trailing slash must not count as an empty last part: "/Volumes/work/shop/" gives "shop",
    // just as the path without the slash would.
    QCOMPARE(BotListModel::folderName(QStringLiteral("/Volumes/work/shop/")), QStringLiteral("shop"));
    QCOMPARE(BotListModel::folderName(QStringLiteral("/home/me/app")), QStringLiteral("app"));
    QCOMPARE(BotListModel::folderName(QString()), QStringLiteral("No project"));
    // The root has no last part to show, so the path itself is the text. It must not end up as "No
    // project", which stands for an empty path.
    QCOMPARE(BotListModel::folderName(QStringLiteral("/")), QStringLiteral("/"));
}

void TestDashboardViewModel::avatarLetter_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("letter");
    QTest::newRow("fallback") << "User" << "U";
    QTest::newRow("lower case") << "ada Lovelace" << "A";
    // The family is three emoji held together by two zero-width joiners: 3 × 2 + 2 = 8 UTF-16
    // units that a reader sees as one character. Taking the first QChar would give half of a
    // surrogate pair, so the letter has to be cut at a grapheme boundary.
    QTest::newRow("family emoji") << QStringLiteral("👨‍👩‍👧 Family") << QStringLiteral("👨‍👩‍👧");
    // Full upper-casing turns one "ß" into two letters, so the result may be longer than the
    // character it came from.
    QTest::newRow("sharp s") << QStringLiteral("ßtraße") << "SS";
    // The static function adds no fallback of its own. The "U" shown without an account comes from
    // the display name "User", as footerPopoverAndSignOut checks.
    QTest::newRow("empty") << "" << "";
}

void TestDashboardViewModel::avatarLetter()
{
    QFETCH(QString, name);
    QFETCH(QString, letter);
    QCOMPARE(ProfileFooterModel::avatarLetter(name), letter);
}

// Pins that fleet changes reach the list as row inserts, removals and dataChanged, not as a reset.
// A reset would make a view drop its delegates along with their state.
void TestDashboardViewModel::rowsChangeInPlace()
{
    DashboardFleet fleet;
    fleet.add(QStringLiteral("bota"), QStringLiteral("Alpha"));
    MockAnalyticsTracking analytics;
    DashboardViewModel model(fleet.manager.get(), analytics);
    BotListModel &bots = *model.bots();
    // Rechecks the model's consistency whenever it signals a change, and reports a breach as a
    // failure of this test. It has to be attached before the changes begin.
    QAbstractItemModelTester tester(&bots, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The spies are attached after Alpha is in the list, so the counts below cover later changes
    // only: adding the second bot must give exactly one insert.
    QSignalSpy inserted(&bots, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&bots, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&bots, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&bots, &QAbstractItemModel::modelReset);

    fleet.add(QStringLiteral("botb"), QString(), QStringLiteral("my-opus-test"));
    QCOMPARE(bots.count(), 2);
    QCOMPARE(inserted.count(), 1);
    // A plain index, not a persistent one: it means row 1 as long as no row before it comes or
    // goes. That holds until the first bot is deleted, after which the test asks for index(0)
    // instead.
    const QModelIndex second = bots.index(1);
    QCOMPARE(second.data(BotListModel::DisplayNameRole).toString(), QStringLiteral("Unnamed Bot"));
    QCOMPARE(second.data(BotListModel::ModelLabelRole).toString(), QStringLiteral("Opus"));

    // One bot's start changes its row only.
    changed.clear();
    QCOMPARE(fleet.manager->startBot(QStringLiteral("botb")), std::nullopt);
    // Without this check the loop below would pass on an empty list of signals.
    QVERIFY(!changed.isEmpty());
    for (const auto &signal : changed) {
        QCOMPARE(signal.at(0).toModelIndex().row(), 1);
        QCOMPARE(signal.at(1).toModelIndex().row(), 1);
    }
    // A start is published as running and starting together. Only the starting mark goes away
    // later, once the event loop has let the engine come up.
    QVERIFY(second.data(BotListModel::IsRunningRole).toBool());
    QVERIFY(second.data(BotListModel::IsStartingRole).toBool());
    QTRY_VERIFY(!second.data(BotListModel::IsStartingRole).toBool());
    QVERIFY(!bots.index(0).data(BotListModel::IsRunningRole).toBool());

    // A line changes no row; a stop changes that row. The engine writes its
    // own lines meanwhile, in any order with ours.
    QTRY_VERIFY_WITH_TIMEOUT(
        fleet.console(QStringLiteral("botb")).contains(QStringLiteral("[Tessivane] Polling for updates...\n")), 30000);
    // Cleared only after the polling line has appeared, so that status changes belonging to the
    // start are not counted against the line appended next.
    changed.clear();
    fleet.manager->appendOutput(QStringLiteral("botb"), QStringLiteral("hello\n"));
    // Waiting for the line first gives the zero below its meaning: by then the line is in the log,
    // and the list has still not signalled.
    QTRY_VERIFY(fleet.console(QStringLiteral("botb")).contains(QStringLiteral("hello\n")));
    QCOMPARE(changed.count(), 0);
    fleet.manager->stopBot(QStringLiteral("botb"));
    QVERIFY(!second.data(BotListModel::IsRunningRole).toBool());

    // Removing the first bot removes its row; nothing is reset.
    await(fleet.manager->deleteBot(QStringLiteral("bota")));
    QCOMPARE(removed.count(), 1);
    QCOMPARE(bots.count(), 1);
    QCOMPARE(bots.index(0).data(BotListModel::BotIdRole).toString(), QStringLiteral("botb"));
    QCOMPARE(reset.count(), 0);
}

// Compares the console's rows with the manager's log throughout, because how many lines the engine
// writes by itself is not fixed. The spies and the model tester are attached while the log is
// empty, so inserts can be counted from the first line on.
void TestDashboardViewModel::consoleRowsAreInsertedOneByOne()
{
    DashboardFleet fleet;
    fleet.add(QStringLiteral("bota"), QStringLiteral("Alpha"));
    BotConsoleModel console(fleet.manager.get(), QStringLiteral("bota"));
    QAbstractItemModelTester tester(&console, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&console, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&console, &QAbstractItemModel::modelReset);
    QCOMPARE(console.roleNames().value(BotConsoleModel::LineRole), QByteArray("line"));
    QCOMPARE(console.roleNames().value(BotConsoleModel::NumberRole), QByteArray("number"));

    QCOMPARE(fleet.manager->startBot(QStringLiteral("bota")), std::nullopt);
    // The start line is there when startBot returns, without a turn of the event loop. The checks
    // below rely on it being row 1.
    QCOMPARE(console.count(), 1);
    QCOMPARE(console.index(0).data(BotConsoleModel::LineRole).toString(),
             QStringLiteral("[Tessivane] Starting bot 'Alpha'...\n"));
    QCOMPARE(console.index(0).data(BotConsoleModel::NumberRole).toInt(), 1);
    // The running engine writes its own lines; each is one inserted row.
    QTRY_VERIFY(console.count() >= 3);
    // A burst long enough to tempt the model into one batched insert.
    for (int i = 0; i < 50; ++i)
        fleet.manager->appendOutput(QStringLiteral("bota"), QStringLiteral("line %1\n").arg(i));
    QTRY_COMPARE(console.index(console.count() - 1).data(BotConsoleModel::LineRole).toString(),
                 QStringLiteral("line 49\n"));
    QCOMPARE(console.count(), fleet.console(QStringLiteral("bota")).size());
    // One signal for each row. With 3 engine lines and these 50 there are 53 rows, and 53 signals
    // are due; a batch of 50 would leave only 4.
    QCOMPARE(inserted.count(), console.count());
    QCOMPARE(reset.count(), 0);
    QCOMPARE(console.index(console.count() - 1).data(BotConsoleModel::NumberRole).toInt(), console.count());
    // The stored lines keep their own line ends and the join adds another, so "a\n" and "b\n"
    // become "a\n\nb\n".
    QCOMPARE(console.joinedText(), fleet.console(QStringLiteral("bota")).join(u'\n'));

    // Clearing removes the rows; the next line is row 1 again.
    QSignalSpy removed(&console, &QAbstractItemModel::rowsRemoved);
    fleet.manager->clearOutput(QStringLiteral("bota"));
    QCOMPARE(console.count(), 0);
    // Clearing takes the whole range out in one signal, unlike the inserts.
    QCOMPARE(removed.count(), 1);
    fleet.manager->appendOutput(QStringLiteral("bota"), QStringLiteral("after\n"));
    // The running engine may write its own lines meanwhile: the rows are the log's.
    QTRY_VERIFY(fleet.console(QStringLiteral("bota")).contains(QStringLiteral("after\n")));
    QCOMPARE(console.count(), fleet.console(QStringLiteral("bota")).size());
    // Numbers follow the row, starting from 1, and not a running total of lines ever written.
    QCOMPARE(console.index(0).data(BotConsoleModel::NumberRole).toInt(), 1);

    // Another bot's lines are not this console's.
    fleet.manager->appendOutput(QStringLiteral("other"), QStringLiteral("elsewhere\n"));
    QTRY_VERIFY(!fleet.console(QStringLiteral("other")).isEmpty());
    QCOMPARE(console.count(), fleet.console(QStringLiteral("bota")).size());
    // Switching the bot loads the other log at once. Its line was written while this console
    // showed "bota", so it comes from the manager's store and not from a signal caught earlier.
    console.setBotId(QStringLiteral("other"));
    QCOMPARE(console.count(), 1);
    QCOMPARE(console.index(0).data(BotConsoleModel::LineRole).toString(), QStringLiteral("elsewhere\n"));
}

void TestDashboardViewModel::viewAddAndSelectEvents()
{
    DashboardFleet fleet;
    fleet.add(QStringLiteral("bota"), QStringLiteral("Alpha"));
    fleet.add(QStringLiteral("botb"), QStringLiteral("Beta"));
    MockAnalyticsTracking analytics;
    DashboardViewModel model(fleet.manager.get(), analytics);
    // addBot only asks: it emits the request and records the click, and the fleet stays as it is.
    QSignalSpy add(&model, &DashboardViewModel::addBotRequested);
    QCOMPARE(model.configuredText(), QStringLiteral("2 configured"));
    QVERIFY(!model.hasSelectedBot());

    model.appear();
    model.addBot();
    QCOMPARE(add.count(), 1);
    model.select(QStringLiteral("botb"));
    QCOMPARE(model.selectedBotId(), QStringLiteral("botb"));
    QVERIFY(model.hasSelectedBot());
    QCOMPARE(model.console()->botId(), QStringLiteral("botb"));
    model.clearLog();
    // Only the first four events are compared, since selecting a bot also starts a skill scan that
    // records an event when it ends. No event loop turn happens between the calls, so these four
    // stand next to each other in call order.
    QCOMPARE(analytics.events().mid(0, 4),
             (QList<Event>{tracked("Dashboard Viewed", {{"bot_count", "2"}}), tracked("New Bot Clicked"),
                           tracked("Bot Selected", {{"bot_id", "botb"}}), tracked("Log Cleared")}));
    // Clearing empties the list but keeps the bot's entry in the map, so the two checks differ:
    // one looks for the key, the other for its lines.
    QVERIFY(fleet.manager->botOutputs().contains(QStringLiteral("botb")));
    QVERIFY(fleet.console(QStringLiteral("botb")).isEmpty());
}

// One toggle does both jobs, choosing by whether the bot is running at that moment. It is pressed
// on a bot other than the selected one, to show that neither direction moves the selection.
void TestDashboardViewModel::powerStartsAndStops()
{
    DashboardFleet fleet;
    fleet.add(QStringLiteral("bota"), QStringLiteral("Alpha"), QStringLiteral("claude-opus-4-6"));
    fleet.add(QStringLiteral("botb"), QStringLiteral("Beta"));
    MockAnalyticsTracking analytics;
    DashboardViewModel model(fleet.manager.get(), analytics);
    model.select(QStringLiteral("botb"));

    model.toggle(QStringLiteral("bota"));
    QVERIFY(fleet.manager->runningBots().contains(QStringLiteral("bota")));
    QCOMPARE(model.selectedBotId(), QStringLiteral("botb")); // a start leaves the selection
    // Waits until the loopback server is holding a getUpdates request, so the second toggle stops
    // an engine that is really polling and not one still coming up.
    QTRY_VERIFY_WITH_TIMEOUT(fleet.harness.server().heldPolls() == 1, 10000);
    model.toggle(QStringLiteral("bota"));
    QVERIFY(!fleet.manager->runningBots().contains(QStringLiteral("bota")));
    QCOMPARE(model.selectedBotId(), QStringLiteral("botb"));
    // The start event carries the bot's configured model, while the stop event carries the id
    // alone.
    QCOMPARE(eventsNamed(analytics, "Bot Started"),
             QList<Event>{tracked("Bot Started", {{"bot_id", "bota"}, {"model", "claude-opus-4-6"}})});
    QCOMPARE(eventsNamed(analytics, "Bot Stopped"), QList<Event>{tracked("Bot Stopped", {{"bot_id", "bota"}})});
}

void TestDashboardViewModel::failedStartSelectsAndShowsTheBanner()
{
    DashboardFleet fleet;
    fleet.add(QStringLiteral("bota"), QStringLiteral("Alpha"));
    MockAnalyticsTracking analytics;
    DashboardViewModel model(fleet.manager.get(), analytics);
    QSignalSpy settings(&model, &DashboardViewModel::openSettingsRequested);
    // Makes the manager refuse the next start. It is switched back on below, because the folder
    // error has to be reached with the runtime in order.
    fleet.runtimeReady = false;

    model.toggle(QStringLiteral("bota"));
    // Unlike a successful start, a refused one moves the selection to the bot, so that its banner
    // can be seen.
    QCOMPARE(model.selectedBotId(), QStringLiteral("bota"));
    QVERIFY(model.hasStartError());
    QCOMPARE(model.startErrorTitle(), QStringLiteral("Runtime not ready"));
    QCOMPARE(model.startErrorText(),
             QStringLiteral("Node.js and Claude SDK must be installed. Open Settings and run readiness check."));
    QVERIFY(model.startErrorOffersSettings());
    // The event stands for a start that was accepted, not for a press of the button.
    QVERIFY(eventsNamed(analytics, "Bot Started").isEmpty());
    model.openSettings();
    QCOMPARE(settings.count(), 1);
    QVERIFY(model.hasStartError()); // the banner stays

    model.dismissStartError();
    QVERIFY(!model.hasStartError());
    // Dismissing drops the error in the manager, which owns it, and not merely in the view. The
    // selection is left where the failure put it.
    QVERIFY(fleet.manager->botStartErrors().empty());
    QCOMPARE(model.selectedBotId(), QStringLiteral("bota"));

    // A folder error has its own title and no way to the settings.
    fleet.runtimeReady = true;
    BotConfig broken = fleet.manager->bots().first();
    // A path that is not absolute is refused. The update is awaited before the toggle, so the
    // start sees the changed folder, and the message quotes the path as it was entered.
    broken.projectDir = QStringLiteral("relative/path");
    await(fleet.manager->updateBot(broken));
    model.toggle(QStringLiteral("bota"));
    QCOMPARE(model.startErrorTitle(), QStringLiteral("Project folder is invalid"));
    QCOMPARE(model.startErrorText(), QStringLiteral("The selected project path is invalid: relative/path."));
    QVERIFY(!model.startErrorOffersSettings());
}

// The kind travels as an int, which QFETCH handles without registering the enum as a metatype.
void TestDashboardViewModel::bannerTitles_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("title");
    using K = BotStartError::Kind;
    QTest::newRow("invalid") << int(K::projectDirectoryInvalid) << "Project folder is invalid";
    QTest::newRow("unavailable") << int(K::projectDirectoryUnavailable) << "Project folder is not accessible";
    QTest::newRow("not found") << int(K::botNotFound) << "Bot not found";
    QTest::newRow("running") << int(K::alreadyRunning) << "Bot is already running";
    QTest::newRow("runtime") << int(K::runtimeNotReady) << "Runtime not ready";
    QTest::newRow("token") << int(K::invalidToken) << "Bot token is invalid";
}

void TestDashboardViewModel::bannerTitles()
{
    QFETCH(int, kind);
    QFETCH(QString, title);
    // Indexed by the kind's integer value, so the entries must stand in the same order as the
    // enum's values. A kind added in the middle of the enum needs its entry at the same place
    // here, or the rows compare the wrong errors.
    const BotStartError errors[] = {
        BotStartError::projectDirectoryInvalid(QStringLiteral("/x")),
        BotStartError::projectDirectoryUnavailable(QStringLiteral("/x"), QString()),
        BotStartError::botNotFound(),
        BotStartError::alreadyRunning(),
        BotStartError::runtimeNotReady(),
        BotStartError::invalidToken(),
    };
    QCOMPARE(DashboardViewModel::startErrorTitle(errors[kind]), title);
}

// Gives the bot something in each place a deletion touches: a saved token, a start error, an entry
// in the store, a console line and the selection. Each is then checked on its own, as some go at
// once, some later, and the console lines not at all.
void TestDashboardViewModel::deleteAsksThenRemovesEverything()
{
    DashboardFleet fleet;
    const BotConfig alpha = fleet.add(QStringLiteral("bota"), QStringLiteral("Alpha"));
    fleet.add(QStringLiteral("botb"), QStringLiteral("Beta"));
    MockAnalyticsTracking analytics;
    DashboardViewModel model(fleet.manager.get(), analytics);
    // Proves the token is stored before the deletion; otherwise finding none afterwards would show
    // nothing.
    QCOMPARE(await(fleet.manager->secretStore()->loadToken(alpha.id)), std::optional(alpha.token));
    QCOMPARE(fleet.manager->startBot(alpha.id), std::nullopt);
    // The runtime is switched off between two starts: the first succeeds, the stop ends it, and
    // the second is refused, which leaves an error behind.
    fleet.runtimeReady = false;
    fleet.manager->stopBot(alpha.id);
    QVERIFY(fleet.manager->startBot(alpha.id)); // a start error to drop
    fleet.manager->appendOutput(alpha.id, QStringLiteral("kept\n"));
    model.select(alpha.id);

    model.requestDelete(alpha.id);
    QCOMPARE(model.confirmDelete(), alpha.id);
    model.cancelDelete();
    QCOMPARE(model.confirmDelete(), QString());
    QCOMPARE(fleet.manager->bots().size(), 2);

    // Deleting a bot that is not selected leaves the selection.
    model.requestDelete(QStringLiteral("botb"));
    model.confirmDeletion();
    QCOMPARE(model.selectedBotId(), alpha.id);
    QCOMPARE(fleet.manager->bots().size(), 1);

    model.requestDelete(alpha.id);
    model.confirmDeletion();
    QCOMPARE(model.confirmDelete(), QString());
    // Deleting the selected bot through the dashboard clears the selection. Removal from elsewhere
    // keeps the id, see selectionOfAVanishedBotShowsWelcome.
    QCOMPARE(model.selectedBotId(), QString());
    QVERIFY(!model.hasSelectedBot());
    QVERIFY(fleet.manager->bots().isEmpty());
    QVERIFY(fleet.manager->botStartErrors().empty());
    QVERIFY(!fleet.manager->runningBots().contains(alpha.id));
    // Its secrets leave the Secret Service and the store is saved without it.
    QTRY_VERIFY_WITH_TIMEOUT(!await(fleet.manager->secretStore()->loadToken(alpha.id)).has_value(), 10000);
    QTRY_VERIFY(!storeText(fleet.manager->storePath()).contains("bota"));
    // Needs no wait of its own: "botb" was deleted first, so a store saved without "bota" has lost
    // it already.
    QVERIFY(!storeText(fleet.manager->storePath()).contains("botb"));
    // Its console lines stay.
    QVERIFY(fleet.console(alpha.id).contains(QStringLiteral("kept\n")));
    QCOMPARE(eventsNamed(analytics, "Bot Deleted"),
             (QList<Event>{tracked("Bot Deleted", {{"bot_id", "botb"}}), tracked("Bot Deleted", {{"bot_id", "bota"}})}));
}

void TestDashboardViewModel::deletingTheLastBotEmptiesTheDashboard()
{
    DashboardFleet fleet;
    fleet.add(QStringLiteral("bota"), QStringLiteral("Alpha"));
    MockAnalyticsTracking analytics;
    DashboardViewModel model(fleet.manager.get(), analytics);
    QSignalSpy count(&model, &DashboardViewModel::botsChanged);
    model.requestDelete(QStringLiteral("bota"));
    model.confirmDeletion();
    QCOMPARE(model.botCount(), 0);
    // At least one signal, since a deletion may announce itself more than once; the final counts
    // are what must be exact.
    QVERIFY(count.count() >= 1);
    QCOMPARE(model.bots()->count(), 0);
    // A confirmation with nothing pending does nothing.
    model.confirmDeletion();
    QCOMPARE(eventsNamed(analytics, "Bot Deleted").size(), 1);
}

// The chosen id and the bot it points to are separate things: the id survives the bot's removal,
// while hasSelectedBot looks for a bot in the fleet. The actions must go by the second, or they
// would work on an id that no longer names anything.
void TestDashboardViewModel::selectionOfAVanishedBotShowsWelcome()
{
    DashboardFleet fleet;
    fleet.add(QStringLiteral("bota"), QStringLiteral("Alpha"));
    MockAnalyticsTracking analytics;
    DashboardViewModel model(fleet.manager.get(), analytics);
    model.select(QStringLiteral("bota"));
    // Puts a row in the console first, so that the later count of 0 shows that it was emptied.
    fleet.manager->appendOutput(QStringLiteral("bota"), QStringLiteral("x\n"));
    QTRY_COMPARE(model.console()->count(), 1);
    QSignalSpy selection(&model, &DashboardViewModel::selectionChanged);

    // Gone from elsewhere (not through the dashboard).
    fleet.manager->stopBot(QStringLiteral("bota"));
    fleet.manager->removeBot(QStringLiteral("bota"));
    QVERIFY(!model.hasSelectedBot());
    QCOMPARE(model.selectedBotId(), QStringLiteral("bota")); // kept, as chosen
    QCOMPARE(model.console()->count(), 0);
    QVERIFY(!model.hasStartError());
    model.clearLog(); // nothing selected: nothing happens
    model.syncSkills();
    model.restart();
    QVERIFY(eventsNamed(analytics, "Log Cleared").isEmpty());
    // The removal is announced once, and the three calls that found no bot added nothing.
    QCOMPARE(selection.count(), 1);
}

// The Bot API allows one getUpdates poller per token and answers a second with a conflict. A
// restart therefore has to publish the new engine at once, for the screen, yet hold back its first
// poll until the old engine has stopped.
void TestDashboardViewModel::restartKeepsOnePoller()
{
    DashboardFleet fleet;
    fleet.add(QStringLiteral("bota"), QStringLiteral("Alpha"));
    MockAnalyticsTracking analytics;
    DashboardViewModel model(fleet.manager.get(), analytics);
    model.select(QStringLiteral("bota"));
    model.toggle(QStringLiteral("bota"));
    QTRY_VERIFY_WITH_TIMEOUT(fleet.harness.server().heldPolls() == 1, 10000);
    // Kept so that the old engine can still be asked whether it stopped after the manager has put
    // another in its place.
    const auto first = fleet.manager->orchestrator(QStringLiteral("bota"));
    const int eventsBefore = int(analytics.events().size());

    // Watched at every turn of the event loop: no poll while the old engine is still stopping.
    bool polledWhileStopping = false;
    int pollsBefore = 0;
    QTimer watch;
    // A zero interval fires whenever the event loop has no other work, so even a short overlap of
    // polling and stopping is likely to be seen.
    watch.setInterval(0);
    connect(&watch, &QTimer::timeout, this, [&] {
        if (fleet.manager->isStopping(QStringLiteral("bota")) &&
            fleet.harness.server().requests(QStringLiteral("getUpdates")).size() > pollsBefore)
            polledWhileStopping = true;
    });
    // Taken right before the restart, since the old engine's own polls are on the server's list
    // already. If it had sent 2, the mark is 2, and a third request seen while stopping sets the
    // flag.
    pollsBefore = int(fleet.harness.server().requests(QStringLiteral("getUpdates")).size());
    watch.start();
    model.restart();
    const auto second = fleet.manager->orchestrator(QStringLiteral("bota"));
    QVERIFY(second && second != first);
    // Published as a start: running and starting at once.
    QVERIFY(fleet.manager->runningBots().contains(QStringLiteral("bota")));
    QVERIFY(fleet.manager->startingBots().contains(QStringLiteral("bota")));
    QVERIFY(fleet.manager->isStopping(QStringLiteral("bota")));
    // The new engine's run begins only once the old one has stopped.
    QTRY_VERIFY_WITH_TIMEOUT(!fleet.manager->startingBots().contains(QStringLiteral("bota")), 10000);
    QVERIFY(first->isStopped());
    QVERIFY(!fleet.manager->isStopping(QStringLiteral("bota")));
    QTRY_VERIFY_WITH_TIMEOUT(fleet.harness.server().requests(QStringLiteral("getUpdates")).size() > pollsBefore, 10000);
    // Gives a second poller time to appear; then exactly one held poll must remain.
    QTest::qWait(300);
    watch.stop();
    QTRY_COMPARE(fleet.harness.server().heldPolls(), 1);
    QVERIFY(!polledWhileStopping);
    QCOMPARE(fleet.manager->orchestrator(QStringLiteral("bota")), second);
    QVERIFY(fleet.manager->runningBots().contains(QStringLiteral("bota")));
    // A restart is neither recorded as a stop nor as a start.
    QCOMPARE(int(analytics.events().size()), eventsBefore); // no event
    QCOMPARE(model.selectedBotId(), QStringLiteral("bota"));
}

// Whether a selection scans depends on what has been scanned while the pane is open. Scans are
// counted by their events, which come when a scan ends, so a wanted scan is waited for and an
// unwanted one is ruled out after a pause.
void TestDashboardViewModel::skillScansOnSelection()
{
    DashboardFleet fleet;
    const BotConfig alpha = fleet.add(QStringLiteral("bota"), QStringLiteral("Alpha"));
    fleet.add(QStringLiteral("botb"), QStringLiteral("Beta"));
    writeSkill(alpha.projectDir, QStringLiteral("ship-it"));
    MockAnalyticsTracking analytics;
    DashboardViewModel model(fleet.manager.get(), analytics);

    // From the welcome pane: one scan, recorded when it ends.
    model.select(QStringLiteral("bota"));
    QTRY_COMPARE(eventsNamed(analytics, "Skills Scanned").size(), 1);
    QVERIFY(eventsNamed(analytics, "Skills Scanned").first().properties.value("skill_count").toInt() >= 1);
    // Another bot never scanned: scanned too.
    model.select(QStringLiteral("botb"));
    QTRY_COMPARE(eventsNamed(analytics, "Skills Scanned").size(), 2);
    // Back to a bot already scanned while the pane is shown: no scan.
    model.select(QStringLiteral("bota"));
    // The absence of an event cannot be polled for, so the test gives a wrong scan 200 ms to
    // finish and record itself.
    QTest::qWait(200);
    QCOMPARE(eventsNamed(analytics, "Skills Scanned").size(), 2);
    QVERIFY(fleet.manager->isScanning().isEmpty());
}

void TestDashboardViewModel::skillRefreshAndSync()
{
    DashboardFleet fleet;
    const BotConfig alpha = fleet.add(QStringLiteral("bota"), QStringLiteral("Alpha"));
    MockAnalyticsTracking analytics;
    DashboardViewModel model(fleet.manager.get(), analytics);
    model.select(alpha.id);
    QTRY_COMPARE(eventsNamed(analytics, "Skills Scanned").size(), 1);
    QCOMPARE(eventsNamed(analytics, "Skills Scanned").first(), tracked("Skills Scanned", {{"skill_count", "0"}}));

    model.syncSkills();
    // Syncing finishes inside the call, so the event and the file are checked without waiting.
    // With no skills it still writes the file and records a count of "0".
    QCOMPARE(eventsNamed(analytics, "Skills Synced"), QList<Event>{tracked("Skills Synced", {{"skill_count", "0"}})});
    QVERIFY(QFile::exists(alpha.projectDir + QStringLiteral("/.tessivane/skills.json")));

    writeSkill(alpha.projectDir, QStringLiteral("ship-it"));
    writeSkill(alpha.projectDir, QStringLiteral("review"));
    // Refreshing runs in the background like the scan on selection, but records its end under its
    // own name, so the two counts do not mix.
    model.refreshSkills();
    QTRY_COMPARE(eventsNamed(analytics, "Skills Refreshed").size(), 1);
    const int count = eventsNamed(analytics, "Skills Refreshed").first().properties.value("skill_count").toInt();
    QVERIFY(count >= 2);
    // The card takes its number from the same result as the event.
    QCOMPARE(model.bots()->index(0).data(BotListModel::SkillCountRole).toInt(), count);
}

void TestDashboardViewModel::skillSyncFailureIsToldInTheConsole()
{
    DashboardFleet fleet;
    const BotConfig alpha = fleet.add(QStringLiteral("bota"), QStringLiteral("Alpha"));
    // A plain file takes the name of the folder that skills.json goes into, so the folder cannot
    // be made and the sync must fail, whatever rights the user has.
    QFile blocker(alpha.projectDir + QStringLiteral("/.tessivane"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    MockAnalyticsTracking analytics;
    DashboardViewModel model(fleet.manager.get(), analytics);
    model.select(alpha.id);
    model.syncSkills();
    QVERIFY(eventsNamed(analytics, "Skills Synced").isEmpty());
    // Selecting alone writes no console line, so the single row is the failure's.
    QTRY_COMPARE(model.console()->count(), 1);
    QVERIFY(model.console()->index(0).data(BotConsoleModel::LineRole).toString().startsWith(
        QStringLiteral("[Tessivane] Could not sync skills")));
}

// The inner block ends the view model while three pieces of work are under way: a refresh, a
// restart waiting for the old engine, and the removal of a token. The fleet and the analytics live
// outside the block, so the work can finish and be observed after the view model has gone.
void TestDashboardViewModel::lateResultsOutliveTheViewModel()
{
    DashboardFleet fleet;
    const BotConfig alpha = fleet.add(QStringLiteral("bota"), QStringLiteral("Alpha"));
    const BotConfig beta = fleet.add(QStringLiteral("botb"), QStringLiteral("Beta"));
    MockAnalyticsTracking analytics;
    {
        DashboardViewModel model(fleet.manager.get(), analytics);
        model.select(alpha.id);
        model.toggle(alpha.id);
        QTRY_VERIFY_WITH_TIMEOUT(fleet.harness.server().heldPolls() == 1, 10000);
        model.refreshSkills();
        model.restart(); // waits on the old engine's stop...
        model.requestDelete(beta.id);
        model.confirmDeletion(); // ...and the secrets are deleted later
        // Confirms that the restart is still pending when the block ends; otherwise the test would
        // cover nothing late.
        QVERIFY(fleet.manager->isStopping(alpha.id));
    } // ...while the screen has gone.
    QTRY_VERIFY_WITH_TIMEOUT(!fleet.manager->isStopping(alpha.id), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!fleet.manager->startingBots().contains(alpha.id), 10000);
    QVERIFY(fleet.manager->runningBots().contains(alpha.id));
    QTRY_VERIFY_WITH_TIMEOUT(!await(fleet.manager->secretStore()->loadToken(beta.id)).has_value(), 10000);
    // The first scan and the refresh are recorded exactly once each, neither lost with the view
    // model nor doubled.
    QCOMPARE(eventsNamed(analytics, "Skills Scanned").size(), 1);
    QCOMPARE(eventsNamed(analytics, "Skills Refreshed").size(), 1);
}

void TestDashboardViewModel::footerPopoverAndSignOut()
{
    FakeAccountProfile account;
    account.set(QStringLiteral("ada"), QStringLiteral("ada@example.com"));
    ProfileFooterModel footer(&account);
    QCOMPARE(footer.displayName(), QStringLiteral("ada"));
    QCOMPARE(footer.avatarLetter(), QStringLiteral("A"));
    QCOMPARE(footer.email(), QStringLiteral("ada@example.com"));
    QSignalSpy changed(&footer, &ProfileFooterModel::accountChanged);
    account.set(QStringLiteral("Bea"), QString());
    // Name and email change together here, and the footer passes that on as one signal.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(footer.avatarLetter(), QStringLiteral("B"));

    footer.toggle();
    QVERIFY(footer.showPopover());
    footer.toggle();
    QVERIFY(!footer.showPopover());
    footer.toggle();
    // Starts as true and is overwritten by the hook when the sign-out begins, so the test also
    // fails if the hook never runs. Looking at the popover after signOut would not tell which came
    // first.
    bool openDuringSignOut = true;
    account.onSignOut = [&] { openDuringSignOut = footer.showPopover(); };
    footer.signOut();
    QCOMPARE(account.signOuts, 1);
    QVERIFY(!openDuringSignOut); // closed before the sign-out began
    footer.signOut();
    QCOMPARE(account.signOuts, 2); // each press starts its own

    // Without an account: the fallbacks.
    ProfileFooterModel none(nullptr);
    QCOMPARE(none.displayName(), QStringLiteral("User"));
    QCOMPARE(none.avatarLetter(), QStringLiteral("U"));
    QCOMPARE(none.email(), QString());
    // Must return quietly, as there is no account to pass the call to.
    none.signOut();
}

// The .moc include below is needed because the Q_OBJECT class is declared in this .cpp and not in
// a header.
QTEST_MAIN(TestDashboardViewModel)
#include "tst_DashboardViewModel.moc"
