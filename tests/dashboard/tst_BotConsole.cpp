// The bot console: its colour rules, tabs and swipes, Copy Log and Clear Log,
// and the log view rendered as a user sees it.

#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/dashboard/BotConsoleViewModel.h"
#include "Tessivane/dashboard/ConsoleLineColors.h"
#include "Tessivane/ui/UIScale.h"

#include "dashboard/ConsoleLineFixture.h"
#include "support/RecordingDesktop.h"
#include "support/ScreenRenderer.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <optional>

using namespace tessivane;
using namespace std::chrono_literals;
using tessivane::test::ConsoleLineFixture;
using tessivane::test::RecordingDesktop;
using tessivane::test::ScreenRenderer;
using tessivane::test::tabRound;
using Tab = BotConsoleViewModel::Tab;

// Drives a BotConsoleViewModel first on its own and then through the rendered BotConsoleView,
// checking colours, events, copied text, geometry, focus and pixels. init() builds a new model
// before each test row, on top of a desktop and a line list that live as long as the test object
// and are emptied in between. View tests usually fill the lines, call showConsole(), act with
// mouse, keys or model calls, let settle() run the consequences, and then look items up again by
// object name. What the list view does over several event rounds is awaited with QTRY checks
// instead. The metatype declaration lets Tab values travel through QTest data columns.
Q_DECLARE_METATYPE(tessivane::BotConsoleViewModel::Tab)

namespace {

// The expected colours are spelled out here, apart from the code under test, so a changed shade in
// consoleLineColor() fails lineColours().
const QColor kRed(248, 113, 113);
const QColor kAmber(251, 191, 36);
const QColor kLightBlue(0x5B, 0xC3, 0xF5);
const QColor kGreen(110, 231, 183);
const QColor kGrey(209, 213, 219);

// One line for each colour rule, in the order the rules are tried.
const QStringList kOneLinePerRule{
    QStringLiteral("[bot] poll failed: Error 502 from the server"),
    QStringLiteral("Warning: the project folder holds no CLAUDE.md"),
    QStringLiteral("[Tessivane] Starting bot 'Helper'..."),
    QStringLiteral("agent session started for chat 42"),
    QStringLiteral("> summarise the README"),
};

// How many pixels of two grabs of the same place differ.
int differingPixels(const QImage &before, const QImage &after)
{
    // A comparison adds 1 when the pixels differ and 0 when they match, so identical images give
    // 0. The loops take their bounds from the first image; both must have the same size, which
    // callers get by cutting the same rectangle out of two grabs.
    int differing = 0;
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x)
            differing += before.pixel(x, y) != after.pixel(x, y);
    return differing;
}

// The id is what tells bots apart for the model: contentIsRebuiltForAnotherTabOrBot() changes the
// name under one id and expects no rebuild, then passes another id and expects one.
BotConfig bot(const QString &id, const QString &name = QStringLiteral("Helper"))
{
    BotConfig config;
    config.id = id;
    config.name = name;
    config.projectDir = QStringLiteral("/tmp/project");
    return config;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot with a matching _data slot once for each
// row. Members are destroyed in reverse order, so the model goes before the lines, the desktop and
// the analytics object it holds plain pointers to. Keep new members that the model points at above
// it.
class TestBotConsole : public QObject {
    Q_OBJECT

    std::unique_ptr<MockAnalyticsTracking> analytics;
    // Stands in for two of the model's constructor arguments at once. It is not rebuilt between
    // tests, so init() has to empty its list of copied texts.
    RecordingDesktop desktop;
    // Rows are numbered from 1 in the view, so the first line appended here is found as logRow-1.
    ConsoleLineFixture lines;
    std::unique_ptr<BotConsoleViewModel> model;
    // Declared last, so the view goes before the model it shows.
    ScreenRenderer renderer;

    // The pointers handed over stay owned by this object. The running flag picks between the two
    // texts of an empty log, and the default is a running bot.
    void makeModel(bool running = true)
    {
        model = std::make_unique<BotConsoleViewModel>(analytics.get(), &desktop, &desktop);
        model->setBot(bot(QStringLiteral("b1")));
        model->setLines(&lines);
        model->setRunning(running);
    }

    // Puts the current model into a new view and settles it, so the caller can look up items at
    // once. Item pointers taken from an earlier view must not be used after this. Lines appended
    // before the call are there when the log opens; lines appended after it arrive as new ones,
    // which decides where the log scrolls.
    QQuickItem *showConsole(QSize size = {900, 560}, qreal zoom = 1.0)
    {
        QQuickItem *view = renderer.show(QStringLiteral("BotConsoleView"),
                                         {.size = size, .zoom = zoom, .viewModel = model.get(), .finishAnimations = true});
        settle();
        return view;
    }

    // Handling events can start animations, and finishing those can queue further events, so one
    // round may leave the view half updated. Three rounds wait for no real time: anything behind a
    // timer, or laid out later still, needs a QTRY check.
    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            renderer.finishAnimations();
        }
    }

    // Gives null when nothing has that name, which tests use to prove an item is gone. A log row
    // can also be null just because the list view has not created it, being far from the visible
    // part. The window must already exist; the show() in init() sees to that.
    QQuickItem *item(const QString &name) const
    {
        return ScreenRenderer::findItem(renderer.window()->contentItem(), name);
    }

private Q_SLOTS:
    // Runs before every test function and again before each of its data rows, so no row sees the
    // lines, events or active tab of the one before.
    void init()
    {
        // The view of the model before goes first.
        renderer.show(QStringLiteral("PlainText"));
        // The model holds a plain pointer to the analytics object that the next line replaces, so
        // it has to go first.
        model.reset();
        analytics = std::make_unique<MockAnalyticsTracking>();
        lines.clear();
        desktop.copiedTexts.clear();
        makeModel();
    }

    // Several rows match two rules on purpose and so pin the order. "[bot] warning: retrying" fits
    // both the warning rule and the prefix rule and must be amber; "Error after the session
    // started" fits red and green and must be red. Moving a rule in consoleLineColor() shows up in
    // these rows.
    void lineColours_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("error") << "connection error" << kRed;
        QTest::newRow("Error") << "Error: bad token" << kRed;
        QTest::newRow("EFATAL") << "polling EFATAL socket hang up" << kRed;
        QTest::newRow("Error and started: red wins") << "Error after the session started" << kRed;
        QTest::newRow("warning") << "a warning about the model" << kAmber;
        QTest::newRow("Warning") << "Warning: slow reply" << kAmber;
        QTest::newRow("[bot] with warning: amber before the prefix") << "[bot] warning: retrying" << kAmber;
        QTest::newRow("[Tessivane]") << "[Tessivane] Stopped" << kLightBlue;
        QTest::newRow("[bot]") << "[bot] polling" << kLightBlue;
        QTest::newRow("[Tessivane] Starting: prefix before running") << "[Tessivane] Starting bot 'x'..." << kLightBlue;
        QTest::newRow("running") << "bridge running" << kGreen;
        QTest::newRow("started") << "engine started" << kGreen;
        QTest::newRow("Starting") << "Starting the bridge" << kGreen;
        // Matching is case sensitive: "ERROR" contains neither "error" nor "Error", so it falls
        // through to grey.
        QTest::newRow("ERROR alone is grey") << "ERROR in capitals" << kGrey;
        QTest::newRow("WARNING alone is grey") << "WARNING in capitals" << kGrey;
        QTest::newRow("prefix only at the start") << "see [bot] later" << kGrey;
        QTest::newRow("plain") << "hello" << kGrey;
        QTest::newRow("empty") << "" << kGrey;
    }
    // The free function and the model's method must agree, since both are compared with the same
    // expected colour.
    void lineColours()
    {
        QFETCH(QString, line);
        QFETCH(QColor, colour);
        QCOMPARE(consoleLineColor(line), colour);
        QCOMPARE(model->lineColor(line), colour);
    }

    // A negative dx moves to the next tab in the order console, skills, abilities, settings, and a
    // positive one to the tab before. All rows use a minimum distance of 50. The limit itself
    // counts, so -50 switches where -49 does not, and a horizontal part equal to the vertical one,
    // 80 against 80, is not enough.
    void swipes_data()
    {
        QTest::addColumn<Tab>("from");
        QTest::addColumn<qreal>("dx");
        QTest::addColumn<qreal>("dy");
        QTest::addColumn<Tab>("to");
        QTest::newRow("left on console: skills") << Tab::console << -120.0 << 10.0 << Tab::skills;
        QTest::newRow("left on abilities: settings") << Tab::abilities << -60.0 << 0.0 << Tab::settings;
        QTest::newRow("right on skills: console") << Tab::skills << 80.0 << -20.0 << Tab::console;
        QTest::newRow("left on settings: no wrap") << Tab::settings << -200.0 << 0.0 << Tab::settings;
        QTest::newRow("right on console: no wrap") << Tab::console << 200.0 << 0.0 << Tab::console;
        QTest::newRow("mostly vertical") << Tab::skills << -80.0 << 90.0 << Tab::skills;
        QTest::newRow("diagonal counts as vertical") << Tab::skills << -80.0 << 80.0 << Tab::skills;
        QTest::newRow("too short") << Tab::skills << -49.0 << 0.0 << Tab::skills;
        QTest::newRow("just long enough") << Tab::skills << -50.0 << 0.0 << Tab::abilities;
    }
    void swipes()
    {
        QFETCH(Tab, from);
        QFETCH(qreal, dx);
        QFETCH(qreal, dy);
        QFETCH(Tab, to);
        // Selecting the starting tab records an event of its own, so the count is taken after it.
        // The check below then looks at just the events the swipe added.
        model->selectTab(int(from));
        const qsizetype before = analytics->eventNames().size();
        const bool changed = model->swipe(dx, dy, 50);
        QCOMPARE(model->activeTab(), to);
        QCOMPARE(changed, from != to);
        // A swipe that changes nothing records nothing.
        QCOMPARE(analytics->eventNames().mid(before),
                 from == to ? QStringList{} : QStringList{BotConsoleViewModel::analyticsEvent(to)});
    }

    // The third argument is the minimum distance in the same units as dx, already scaled by the
    // caller. The refused swipe leaves the console tab active, so the second one starts from there
    // and has a next tab to go to.
    void swipeDistanceScales()
    {
        // At UI scale 2 the minimum distance is 100.
        QVERIFY(!model->swipe(-99, 0, 100));
        QVERIFY(model->swipe(-100, 0, 100));
    }

    // Pins the order of the tabs, on which the plain numbers passed to selectTab() depend: 0 is
    // Console and 3 is Settings.
    void tabsAndTheirEvents()
    {
        QCOMPARE(model->tabTitles(), (QStringList{"Console", "Skills", "Abilities", "Settings"}));
        QCOMPARE(model->tabIcons(), (QStringList{"terminal.fill", "bolt.fill", "sparkles", "gearshape.fill"}));
        QCOMPARE(model->activeTab(), Tab::console);
        QVERIFY(model->showsLogTools());

        // Tab 0 is already active when the loop starts and is still recorded. Four calls here and
        // one more below make the five expected events.
        for (int tab = 0; tab < 4; ++tab)
            model->selectTab(tab);
        model->selectTab(3); // the active tab again: kept, recorded again
        QCOMPARE(model->activeTab(), Tab::settings);
        QVERIFY(!model->showsLogTools());
        QCOMPARE(analytics->eventNames(),
                 (QStringList{"Console Tab Selected", "Skills Tab Selected", "Abilities Tab Selected",
                              "Settings Tab Selected", "Settings Tab Selected"}));
        for (const auto &event : analytics->events())
            QVERIFY(event.properties.isEmpty());
    }

    // A rebuild throws away the panel being shown, so it must come for a real change and not for
    // each call. The spy is made after init() has set the first bot, which keeps that first build
    // out of the count.
    void contentIsRebuiltForAnotherTabOrBot()
    {
        QSignalSpy rebuilt(model.get(), &BotConsoleViewModel::contentChanged);
        model->selectTab(int(Tab::abilities));
        QCOMPARE(rebuilt.size(), 1);
        model->selectTab(int(Tab::abilities)); // same tab: the panel stays
        QCOMPARE(rebuilt.size(), 1);
        BotConfig renamed = model->bot();
        renamed.name = QStringLiteral("Renamed");
        model->setBot(renamed); // same bot: the panel stays
        QCOMPARE(rebuilt.size(), 1);
        model->setBot(bot(QStringLiteral("b2"))); // another bot: built afresh, tab kept
        QCOMPARE(rebuilt.size(), 2);
        QCOMPARE(model->activeTab(), Tab::abilities);
    }

    // The lines are joined with one line feed between them and none added at the end. A line that
    // brings its own line feed keeps it, so "a\n" followed by "b\r\n" gives "a\n\nb\r\n": the
    // first feed is stored, the second is the join.
    void copyLog_data()
    {
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<QString>("copied");
        QTest::newRow("empty") << QStringList{} << QString();
        QTest::newRow("one line") << QStringList{"only"} << "only";
        QTest::newRow("full") << kOneLinePerRule << kOneLinePerRule.join(u'\n');
        QTest::newRow("empty lines kept") << QStringList{"a", "", "b", ""} << "a\n\nb\n";
        QTest::newRow("line feeds as stored") << QStringList{"a\n", "b\r\n", "c"} << "a\n\nb\r\n\nc";
    }
    // Even an empty log makes one copy, records the event and shows the confirmation; the first
    // data row holds that case.
    void copyLog()
    {
        QFETCH(QStringList, log);
        QFETCH(QString, copied);
        lines.appendAll(log);
        model->copyLog();
        QCOMPARE(desktop.copiedTexts, QStringList{copied});
        QCOMPARE(analytics->eventNames(), QStringList{"Log Copied"});
        QVERIFY(model->showCopied());
    }

    // Time stands still until the clock is advanced. The first press is at 0 ms and the second at
    // 1000 ms. At 1499 ms the confirmation still shows, and at 1500 ms the first press's reset
    // ends it, although the second press is just 500 ms old. A second press therefore does not
    // prolong the confirmation.
    void copyConfirmationEndsAfterTheEarliestPress()
    {
        ManualClock clock;
        // Declared after the clock, so the override is lifted before the clock it points to is
        // destroyed.
        ScopedClockOverride override(clock);
        model->copyLog();
        clock.advance(1000ms);
        // Gives work woken by the clock its turn in the event loop before the state is read.
        QCoreApplication::processEvents();
        model->copyLog();
        QVERIFY(model->showCopied());
        QCOMPARE(clock.pendingSleepers(), 2); // each press resets on its own
        clock.advance(499ms);
        QCoreApplication::processEvents();
        QVERIFY(model->showCopied());
        // Ended by the first press's reset, half a second before the second's.
        clock.advance(1ms);
        QCoreApplication::processEvents();
        QVERIFY(!model->showCopied());
        QCOMPARE(clock.pendingSleepers(), 1);
        QCOMPARE(analytics->eventNames(), (QStringList{"Log Copied", "Log Copied"}));
        clock.advance(500ms);
        QCoreApplication::processEvents();
        QVERIFY(!model->showCopied());
    }

    // The model emits a request and leaves the lines alone; whoever listens to the signal has to
    // empty the log. The unchanged row count proves it, and the empty event list shows that
    // nothing is recorded here.
    void clearLogOnlyAsksTheDashboard()
    {
        lines.appendAll(kOneLinePerRule);
        QSignalSpy cleared(model.get(), &BotConsoleViewModel::clearLogRequested);
        model->clearLog();
        QCOMPARE(cleared.size(), 1);
        QVERIFY(analytics->eventNames().isEmpty());
        QCOMPARE(lines.rowCount(), kOneLinePerRule.size());
    }

    // The same view is kept while the running flag flips, so this also checks that the shown text
    // follows the model without being loaded again. The cursor item belongs to the offline text
    // and is hidden while the bot runs.
    void emptyLogTexts()
    {
        QCOMPARE(model->emptyLogText(), QStringLiteral("$ listening for messages…"));
        QVERIFY(showConsole());
        QVERIFY(item("emptyLog")->isVisible());
        QVERIFY(!item("emptyLogCursor")->isVisible());
        renderer.save(QStringLiteral("bot-console-empty-running"));

        model->setRunning(false);
        settle();
        QCOMPARE(item("emptyLogText")->property("text").toString(),
                 QStringLiteral("$ your bot is offline — go online to start receiving messages"));
        QVERIFY(item("emptyLogCursor")->isVisible());
        renderer.save(QStringLiteral("bot-console-empty-offline"));
    }

    // Five short lines and one long one make six rows, so logRow-6 is the one that wraps. Its
    // height is compared with that of logRow-5, a line that fits, so the check does not depend on
    // the font's size.
    void logRendersOneLinePerRule()
    {
        lines.appendAll(kOneLinePerRule);
        lines.append(QStringLiteral("a long line that wraps onto further lines when the console is narrow: ")
                     + QStringLiteral("lorem ipsum dolor sit amet ").repeated(6));
        QQuickItem *view = showConsole();
        QVERIFY(view);
        QVERIFY(!item("emptyLog")->isVisible());
        QQuickItem *first = item("logRow-1");
        QVERIFY(first);
        QVERIFY(item("logRow-2"));
        // The first row is numbered 1; rows 2, 4, ... carry the faint band.
        QCOMPARE(first->property("color").value<QColor>().alpha(), 0);
        QVERIFY(item("logRow-2")->property("color").value<QColor>().alphaF() > 0);
        QVERIFY(item("logRow-6")->height() > 2 * item("logRow-5")->height()); // wrapped
        QVERIFY(item("logTools")->isVisible());
        renderer.save(QStringLiteral("bot-console-log"));

        // Loads the view anew at twice the zoom, which leaves the items found above out of date;
        // the header is looked up again.
        showConsole({900, 560}, 2.0);
        QCOMPARE(item("consoleHeader")->height(), 120.0);
        renderer.save(QStringLiteral("bot-console-log-zoom-2"));
    }

    // A tool's tooltip shows over the log, inside the window, after the pause.
    void toolTipsInsideTheWindow_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("tip");
        QTest::newRow("Copy Log") << QStringLiteral("copyLog") << QStringLiteral("Copy Log");
        QTest::newRow("Clear Log") << QStringLiteral("clearLog") << QStringLiteral("Clear Log");
    }
    // The data row's tool name is the stem of two object names: copyLog leads to copyLogButton and
    // copyLogTip.
    void toolTipsInsideTheWindow()
    {
        QFETCH(QString, tool);
        QFETCH(QString, tip);
        lines.appendAll(kOneLinePerRule);
        QVERIFY(showConsole());
        QQuickItem *button = item(tool + QStringLiteral("Button"));
        QVERIFY(button);
        const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
        // The first move lands 40 pixels to the left, so that the second one is a real movement
        // onto the button's centre and starts the hover.
        QTest::mouseMove(renderer.window(), centre - QPoint(40, 0));
        QTest::mouseMove(renderer.window(), centre);
        // A tooltip is a popup, which is a QObject and not an item. The item search cannot return
        // it, so it is looked for among the button's object children.
        QObject *toolTip = button->findChild<QObject *>(tool + QStringLiteral("Tip"));
        QVERIFY(toolTip);
        QCOMPARE(toolTip->property("text").toString(), tip);
        // The tooltip appears after a delay in real time, which settle() does not wait for.
        QTRY_VERIFY(toolTip->property("visible").toBool());
        settle();
        auto *background = toolTip->property("background").value<QQuickItem *>();
        QVERIFY(background);
        // The popup has no scene geometry of its own to ask for, so its background item's box is
        // used, mapped to the scene so it can be held against the window's rectangle.
        const QRectF box = background->mapRectToScene(QRectF(0, 0, background->width(), background->height()));
        const QRectF window(QPointF(0, 0), QSizeF(renderer.window()->size()));
        QVERIFY2(window.contains(box), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(box.x()).arg(box.y())
                                                      .arg(box.width()).arg(box.height())));
        // Drawn over the log, not under it: its own colour shows at its edge.
        renderer.save(QStringLiteral("bot-console-tip-") + tool);
        const QImage shot = renderer.grab();
        // Two pixels in from the left edge at half height lies in the tooltip's padding, clear of
        // its text, so the pixel is the plain background colour unless something is drawn over it.
        const QColor edge = shot.pixelColor(QPoint(int(box.left()) + 2, int(box.center().y())));
        QCOMPARE(edge.name(), QStringLiteral("#2d333b"));
        QTest::mouseMove(renderer.window(), QPoint(10, 300));
        QTRY_VERIFY(!toolTip->property("visible").toBool());
    }

    // The two are hidden in different ways. The tools stay in the header and turn invisible, so
    // visibility is asked; the log belongs to the tab's content and is gone from the tree on
    // another tab, so its lookup must give null.
    void toolsOnlyOnTheConsoleTab()
    {
        QVERIFY(showConsole());
        QVERIFY(item("logTools")->isVisible());
        model->selectTab(int(Tab::settings));
        settle();
        QVERIFY(!item("logTools")->isVisible());
        QVERIFY(item("botSettingsPlaceholder"));
        QVERIFY(!item("logList"));
        model->selectTab(int(Tab::console));
        settle();
        QVERIFY(item("logTools")->isVisible());
        QVERIFY(item("logList"));
    }

    // The same rules as in swipes(), reached through real mouse events. The four drags move by
    // (-200, 10), (20, 200), (40, 0) and (300, 0). The first goes on to Skills, the second is
    // mostly vertical, the third is below 50, and the last goes back to Console. Each starts from
    // the tab the one before left.
    void aDragOverTheContentSwipes()
    {
        QVERIFY(showConsole());
        QQuickWindow *window = renderer.window();
        // Ten small moves between press and release, as a hand would make them, let the view see a
        // drag under way and not one jump at its end.
        auto drag = [window](QPoint from, QPoint to) {
            QTest::mousePress(window, Qt::LeftButton, {}, from);
            for (int step = 1; step <= 10; ++step)
                QTest::mouseMove(window, from + (to - from) * step / 10);
            QTest::mouseRelease(window, Qt::LeftButton, {}, to);
        };
        drag({600, 300}, {400, 310});
        QCOMPARE(model->activeTab(), Tab::skills);
        drag({300, 200}, {320, 400}); // mostly vertical
        QCOMPARE(model->activeTab(), Tab::skills);
        drag({300, 300}, {340, 300}); // short
        QCOMPARE(model->activeTab(), Tab::skills);
        drag({300, 300}, {600, 300});
        QCOMPARE(model->activeTab(), Tab::console);
    }

    // At most one line ending is dropped, either LF or CR LF, and the length limit applies to what
    // remains. The count in the suffix is of characters left out, with a singular form for exactly
    // one.
    void longLinesAreShownCut_data()
    {
        const qsizetype limit = BotConsoleViewModel::kShownLineLength;
        const QString emoji = QStringLiteral("\U0001F600");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("shown");
        QTest::newRow("short") << "[bot] hello" << "[bot] hello";
        QTest::newRow("its line feed") << "[bot] hello\n" << "[bot] hello";
        QTest::newRow("one line feed only") << "[bot] hello\n\n" << "[bot] hello\n";
        QTest::newRow("its CR LF") << "[bot] hello\r\n" << "[bot] hello";
        QTest::newRow("a line feed alone") << "\n" << "";
        QTest::newRow("at the limit") << QString(limit, u'a') << QString(limit, u'a');
        QTest::newRow("one past it") << QString(limit + 1, u'a') << QString(limit, u'a') + "… (1 more character)";
        QTest::newRow("a megabyte") << QString(1024 * 1024, u'x')
                                    << QString(limit, u'x') + QStringLiteral("… (%1 more characters)").arg(1024 * 1024 - limit);
        // A character of two UTF-16 units across the limit is not split; what is
        // left counts it once.
        const QString across = QString(limit - 1, u'b') + emoji + emoji;
        QTest::newRow("surrogate pair across the limit") << across << QString(limit - 1, u'b') + "… (2 more characters)";
    }
    void longLinesAreShownCut()
    {
        QFETCH(QString, line);
        QFETCH(QString, shown);
        QCOMPARE(BotConsoleViewModel::shownLine(line), shown);
    }

    // A line of a megabyte shows cut in the log (laying it out whole froze the
    // window for half a minute) and Copy Log still copies it whole.
    void aMegabyteLineShowsCutAndCopiesWhole()
    {
        // The prefix has 6 characters and the repeated part 16 * 65536 = 1048576, so the line is
        // 1048582 long. With 1032198 of them left out, 16384 are shown.
        const QString huge = QStringLiteral("[bot] ") + QStringLiteral("0123456789abcdef").repeated(64 * 1024);
        lines.append(QStringLiteral("[Tessivane] Starting bot 'Helper'..."));
        lines.append(huge);
        lines.append(QStringLiteral("> after the long line"));
        QVERIFY(showConsole());
        QQuickItem *row = item("logRow-2");
        QVERIFY(row);
        QQuickItem *text = ScreenRenderer::findItem(row, QStringLiteral("logLine"));
        QVERIFY(text);
        const QString shown = text->property("text").toString();
        // The literal number serves for its length here; the check after it compares the number
        // itself, worked out from the limit.
        QCOMPARE(shown.size(), BotConsoleViewModel::kShownLineLength + QStringLiteral("… (1032198 more characters)").size());
        QVERIFY(shown.endsWith(QStringLiteral("… (%1 more characters)").arg(huge.size() - BotConsoleViewModel::kShownLineLength)));
        QVERIFY(item("logRow-3"));
        renderer.save(QStringLiteral("bot-console-megabyte-line"));

        // Copying goes through the stored lines and not the shown ones, so the cut must not appear
        // here. The three lines are joined by two line feeds.
        model->copyLog();
        QCOMPARE(desktop.copiedTexts.size(), 1);
        QCOMPARE(desktop.copiedTexts.constFirst(), QStringLiteral("[Tessivane] Starting bot 'Helper'...\n") + huge
                                                      + QStringLiteral("\n> after the long line"));
    }

    // The log scrolls with its scroll bar and, once clicked into, with PageUp,
    // PageDown, Home and End.
    void scrollsWithTheKeyboardAndItsScrollBar()
    {
        // Far more rows than fit, so the list view creates just a part of them and the row lookups
        // below can give null.
        for (int i = 1; i <= 300; ++i)
            lines.append(QStringLiteral("[bot] line %1").arg(i));
        QVERIFY(showConsole());
        QQuickWindow *window = renderer.window();
        QQuickItem *list = item("logList");
        QVERIFY(list);
        QQuickItem *bar = item("logScrollBar");
        QVERIFY(bar);
        QVERIFY(bar->isVisible());
        // The bar's size is the visible share of the content; below one half means there are at
        // least two pages to scroll through.
        QVERIFY(bar->property("size").toReal() < 0.5);
        // A list view may move its origin as it revises its guess of the height of rows not yet
        // created. The distance scrolled is therefore contentY less originY, and contentY alone
        // could be off.
        auto top = [list] { return list->property("contentY").toReal() - list->property("originY").toReal(); };
        // Gives the lowest number of a row whose bottom edge lies more than 8 pixels below the top
        // of the list, so a row with just a sliver left does not count. Rows that are not created
        // or are hidden are passed over. The result is 0 when there is none.
        auto rowOnTop = [&]() -> int {
            for (int number = 1; number <= 300; ++number) {
                QQuickItem *row = item(QStringLiteral("logRow-%1").arg(number));
                if (row && row->isVisible() && row->mapToItem(list, QPointF(0, row->height())).y() > 8)
                    return number;
            }
            return 0;
        };

        // A click into a line gives the log the keyboard.
        QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(300, 300));
        QVERIFY(window->activeFocusItem());
        QTest::keyClick(window, Qt::Key_Home);
        settle();
        QTRY_COMPARE(rowOnTop(), 1);
        QTRY_VERIFY(bar->property("position").toReal() < 0.01);
        renderer.save(QStringLiteral("bot-console-scrolled-home"));

        const qreal atTop = top();
        QTest::keyClick(window, Qt::Key_PageDown);
        settle();
        const qreal page = top() - atTop;
        // A page must move by at least half the height of the list, and by no more than the whole,
        // or lines would be skipped unread.
        QVERIFY2(page > list->height() * 0.5 && page <= list->height(), qPrintable(QString::number(page)));
        QTRY_VERIFY(rowOnTop() > 10);
        QTest::keyClick(window, Qt::Key_PageUp);
        settle();
        QTRY_COMPARE(rowOnTop(), 1);

        QTest::keyClick(window, Qt::Key_End);
        settle();
        // Once the view has laid out the rows it scrolled to.
        const auto newestBottom = [&]() -> std::optional<qreal> {
            QQuickItem *newest = item("logRow-300");
            if (!newest || !newest->isVisible())
                return std::nullopt;
            return newest->mapToItem(list, QPointF(0, newest->height())).y();
        };
        // The bottom of the last row may lie from 20 pixels above the bottom of the list to 1
        // pixel below it. With a list 400 high that is 380 to 401. The first operand guards the
        // dereferences after it.
        QTRY_VERIFY2(newestBottom() && *newestBottom() <= list->height() + 1 && *newestBottom() >= list->height() - 20,
                     qPrintable(newestBottom() ? QString::number(*newestBottom()) : QStringLiteral("no row 300")));
        QTRY_VERIFY(bar->property("position").toReal() + bar->property("size").toReal() > 0.99);
        renderer.save(QStringLiteral("bot-console-scrolled-end"));

        // A line with a selection in it leaves these keys to the log.
        QTest::mouseMove(window, QPoint(60, 300));
        settle();
        QTest::mousePress(window, Qt::LeftButton, {}, QPoint(60, 300));
        for (int x = 70; x <= 120; x += 10)
            QTest::mouseMove(window, QPoint(x, 300));
        QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(120, 300));
        settle();
        QVERIFY(window->activeFocusItem());
        // Focus is now inside the line and not on the list, so Home and PageDown below reach the
        // text item first and must still scroll the log.
        QCOMPARE(window->activeFocusItem()->objectName(), QStringLiteral("logLineSelectable"));
        QVERIFY(!window->activeFocusItem()->property("selectedText").toString().isEmpty());
        QTest::keyClick(window, Qt::Key_Home);
        settle();
        QTRY_COMPARE(rowOnTop(), 1);
        QTest::keyClick(window, Qt::Key_PageDown);
        settle();
        QTRY_VERIFY(rowOnTop() > 10);
    }

    // An arrow key in the log leaves it where it is: the list's own key navigation
    // moved its current row instead and showed it, from the end of the log back to
    // its second line.
    // Every stop Tab reaches in the console shows a ring, the log too (it takes
    // PageUp, PageDown, Home and End), drawn inside the window.
    void everyTabStopShowsItsRing_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::newRow("0.8x") << 0.8;
        QTest::newRow("1x") << 1.0;
        QTest::newRow("2x") << 2.0;
    }
    void everyTabStopShowsItsRing()
    {
        QFETCH(qreal, zoom);
        for (int i = 1; i <= 60; ++i)
            lines.append(QStringLiteral("[bot] line %1").arg(i));
        QVERIFY(showConsole({900, 560}, zoom));
        QQuickWindow *window = renderer.window();
        // Key events and active focus need an active window, so the test waits for it before
        // pressing Tab.
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        const QRectF windowBox(QPointF(0, 0), QSizeF(window->size()));
        // Walks the Tab chain and runs the check on the items it stops at; the returned list of
        // stops is used below to show that the log was among them.
        const QList<QQuickItem *> visited = tabRound(window, 20, [&](QQuickItem *focused) {
            // The ring of the focused item: its own, or the one a frame around it
            // draws (the log's rows take the focus the log is given).
            QQuickItem *ring = nullptr;
            // Climbs from the focused item towards the root and stops at the nearest level with a
            // visible focusRing child. Without the climb, a log row would fail, since the ring
            // around the log belongs to an item outside the row.
            for (QQuickItem *around = focused; around && !ring; around = around->parentItem()) {
                for (QQuickItem *child : around->childItems()) {
                    if (child->objectName() == QLatin1String("focusRing") && child->isVisible())
                        ring = child;
                }
            }
            QVERIFY2(ring, qPrintable(focused->objectName()));
            QVERIFY2(windowBox.contains(ring->mapRectToScene(QRectF(0, 0, ring->width(), ring->height()))),
                     qPrintable(focused->objectName()));
        });
        // A failed QVERIFY2 inside the lambda leaves the lambda and not this function, so the
        // failure has to be asked for here.
        if (QTest::currentTestFailed())
            return;
        QQuickItem *list = item("logList");
        // The stop inside the log may be the list itself or something within it; either one
        // counts.
        QVERIFY(std::any_of(visited.cbegin(), visited.cend(), [list](QQuickItem *i) { return list->isAncestorOf(i) || i == list; }));
        // Brings the focus back to the log for the saved picture. The limit of 20 keeps a log that
        // never gets the focus from hanging the test.
        for (int i = 0; i < 20 && !list->hasActiveFocus(); ++i)
            QTest::keyClick(window, Qt::Key_Tab);
        settle();
        renderer.save(QStringLiteral("bot-console-log-focused-%1x").arg(zoom));
    }

    // Clicks into the log to give it the keyboard, goes to the end and then compares contentY
    // exactly after each arrow key. Up matters most here, because from the end there is room to
    // move that way.
    void arrowKeysDoNotMoveTheLog()
    {
        for (int i = 1; i <= 300; ++i)
            lines.append(QStringLiteral("[bot] line %1").arg(i));
        QVERIFY(showConsole());
        QQuickWindow *window = renderer.window();
        QQuickItem *list = item("logList");
        QTest::mouseMove(window, QPoint(300, 300));
        QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(300, 300));
        QTest::keyClick(window, Qt::Key_End);
        settle();
        // Once the view has laid out the rows it scrolled to.
        QTRY_VERIFY(item("logRow-300") && item("logRow-300")->isVisible());
        const qreal atEnd = list->property("contentY").toReal();
        for (Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Up}) {
            QTest::keyClick(window, key);
            settle();
            QCOMPARE(list->property("contentY").toReal(), atEnd);
        }
        QTRY_VERIFY(item("logRow-300") && item("logRow-300")->isVisible());
    }

    // A line is drawn as plain text; the pointer over it makes it selectable, and
    // what is selected copies with Ctrl+C. The selection outlasts the pointer and
    // goes with a click elsewhere in the log.
    void aLineUnderThePointerSelectsAndCopies()
    {
        lines.appendAll(kOneLinePerRule);
        QVERIFY(showConsole());
        QQuickWindow *window = renderer.window();
        QQuickItem *row = item("logRow-2");
        QVERIFY(row);
        QQuickItem *plain = ScreenRenderer::findItem(row, QStringLiteral("logLine"));
        QVERIFY(plain);
        // Looked up afresh on each call, because the copy exists just while the line is hovered or
        // holds a selection. Null means the line is plain text.
        auto selectable = [row] { return ScreenRenderer::findItem(row, QStringLiteral("logLineSelectable")); };
        QVERIFY(!selectable());
        QVERIFY(plain->isVisible());

        // The left end of the text at half its height, in scene coordinates, which is what mouse
        // events take. One pixel further right is inside the first letter but nearest to its
        // front, so the selection starts before the "W".
        const QPointF origin = plain->mapToScene(QPointF(0, plain->height() / 2));
        const QPoint start = (origin + QPointF(1, 0)).toPoint();
        // Rounded outwards to whole pixels, so that the whole row is compared and a change at its
        // edge cannot slip past.
        const QRect rowBox = row->mapRectToScene(QRectF(0, 0, row->width(), row->height())).toAlignedRect();
        // Grabbed while the line is still plain; it has to come before the pointer moves over the
        // row.
        const QImage before = renderer.grab().copy(rowBox);
        QTest::mouseMove(window, start);
        settle();
        QQuickItem *editor = selectable();
        QVERIFY(editor);
        QVERIFY(!plain->isVisible());
        QCOMPARE(editor->property("text").toString(), plain->property("text").toString());
        QVERIFY(qAbs(editor->height() - plain->height()) <= 1);
        // The swap does not show: the line looks the same.
        const QImage after = renderer.grab().copy(rowBox);
        const int differing = differingPixels(before, after);
        QCOMPARE(differing, 0);
        renderer.save(QStringLiteral("bot-console-line-under-pointer"));

        // "Warning: " is nine characters of a monospaced font.
        const qreal glyph = plain->property("contentWidth").toReal() / plain->property("text").toString().size();
        // "Warning" takes up the first 7 character widths and the colon the eighth. Ending at 7.5
        // is past the last letter and not past the colon, so exactly the seven letters are
        // selected.
        const QPoint end = (origin + QPointF(glyph * 7.5, 0)).toPoint();
        QTest::mousePress(window, Qt::LeftButton, {}, start);
        for (int step = 1; step <= 8; ++step)
            QTest::mouseMove(window, start + (end - start) * step / 8);
        QTest::mouseRelease(window, Qt::LeftButton, {}, end);
        settle();
        QCOMPARE(editor->property("selectedText").toString(), QStringLiteral("Warning"));
        QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier);
        // Ctrl+C in the line goes to the system clipboard, unlike Copy Log, whose text is caught
        // by the recording desktop.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Warning"));
        renderer.save(QStringLiteral("bot-console-line-selected"));

        // Away from the line, the selection stays.
        QTest::mouseMove(window, QPoint(window->width() - 30, window->height() - 30));
        settle();
        // The very same item must still be there: a new copy made in its place would have lost the
        // selection.
        QCOMPARE(selectable(), editor);
        QCOMPARE(editor->property("selectedText").toString(), QStringLiteral("Warning"));

        // A click in the log's empty part ends it; the line is plain text again.
        QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(window->width() - 30, window->height() - 30));
        settle();
        QTRY_VERIFY(!selectable());
        QVERIFY(plain->isVisible());
    }

    // A line's selection scrolls away with it as a burst of new lines comes in
    // under the pointer, done or still being dragged. Its row, given another line,
    // keeps neither the selection nor the keyboard nor the drag: no other line shows
    // a selection, Ctrl+A and Ctrl+C pick no line the user never chose, and the keys
    // still scroll the log.
    void aSelectionScrolledAwayLeavesNoOtherLineHoldingIt_data()
    {
        QTest::addColumn<bool>("dragging");
        QTest::newRow("selected") << false;
        QTest::newRow("while dragging") << true;
    }
    void aSelectionScrolledAwayLeavesNoOtherLineHoldingIt()
    {
        // With dragging set, the button stays down while the new lines arrive, and is released
        // further below, when the row the drag began on has gone.
        QFETCH(bool, dragging);
        lines.appendAll(kOneLinePerRule);
        QVERIFY(showConsole());
        QQuickWindow *window = renderer.window();
        QQuickItem *list = item("logList");
        QQuickItem *plain = ScreenRenderer::findItem(item("logRow-2"), QStringLiteral("logLine"));
        QVERIFY(plain);
        const QPointF origin = plain->mapToScene(QPointF(0, plain->height() / 2));
        const QPoint start = (origin + QPointF(1, 0)).toPoint();
        const qreal glyph = plain->property("contentWidth").toReal() / plain->property("text").toString().size();
        const QPoint end = (origin + QPointF(glyph * 7.5, 0)).toPoint();
        // Moved away and then onto the line, so that the pointer enters it whatever position an
        // earlier test left it at.
        QTest::mouseMove(window, QPoint(window->width() - 30, window->height() - 30));
        QTest::mouseMove(window, start);
        QTest::mousePress(window, Qt::LeftButton, {}, start);
        for (int step = 1; step <= 8; ++step)
            QTest::mouseMove(window, start + (end - start) * step / 8);
        if (!dragging)
            QTest::mouseRelease(window, Qt::LeftButton, {}, end);
        settle();
        QQuickItem *editor = ScreenRenderer::findItem(item("logRow-2"), QStringLiteral("logLineSelectable"));
        QVERIFY(editor);
        QCOMPARE(editor->property("selectedText").toString(), QStringLiteral("Warning"));

        // 200 lines on top of 5 push row 2 well out of view. The view may then delete its item or
        // keep it for another line, and the wait below accepts either, a missing item or a hidden
        // one.
        for (int i = 0; i < 200; ++i)
            lines.append(QStringLiteral("[bot] line %1").arg(lines.rowCount() + 1));
        QTRY_VERIFY(!item("logRow-2") || !item("logRow-2")->isVisible());
        // Goes on with the drag over whatever lines now lie there before letting go. A row that
        // still held the drag would start selecting its new line at this point.
        if (dragging) {
            QTest::mouseMove(window, end + QPoint(0, 40));
            QTest::mouseMove(window, end + QPoint(20, 20));
            QTest::mouseRelease(window, Qt::LeftButton, {}, end + QPoint(20, 20));
        }
        settle();
        // The children of the content item are the row items the view holds, including ones set
        // aside for reuse. Those are hidden and are skipped below, as are rows without a
        // selectable copy.
        const QList<QQuickItem *> rows = list->property("contentItem").value<QQuickItem *>()->childItems();
        for (QQuickItem *row : rows) {
            QQuickItem *copy = ScreenRenderer::findItem(row, QStringLiteral("logLineSelectable"));
            if (!copy || !row->isVisible())
                continue;
            QVERIFY2(copy->property("selectedText").toString().isEmpty(), qPrintable(row->objectName()));
            QVERIFY2(!copy->hasActiveFocus(), qPrintable(row->objectName()));
        }

        // A marker text: if any line still took the keyboard, Ctrl+A and Ctrl+C would replace it.
        // An empty clipboard could not show this as clearly.
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
        QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
        renderer.save(QStringLiteral("bot-console-selection-scrolled-away") + (dragging ? QStringLiteral("-dragging") : QString()));
        const qreal bottom = list->property("contentY").toReal();
        // Shows that the keyboard went back to the log and was not lost along with the row: Home
        // must bring contentY below its value at the end.
        QTest::keyClick(window, Qt::Key_Home);
        settle();
        QVERIFY(list->property("contentY").toReal() < bottom);

        // Rows given other lines still become selectable under the pointer.
        QTest::keyClick(window, Qt::Key_End);
        settle();
        // Once the view has laid out the rows it scrolled to.
        const QString newestName = QStringLiteral("logRow-%1").arg(lines.rowCount());
        QTRY_VERIFY(item(newestName) && item(newestName)->isVisible());
        QQuickItem *newest = item(newestName);
        QQuickItem *newestLine = ScreenRenderer::findItem(newest, QStringLiteral("logLine"));
        QTest::mouseMove(window, newestLine->mapToScene(QPointF(2, newestLine->height() / 2)).toPoint());
        settle();
        QVERIFY(ScreenRenderer::findItem(newest, QStringLiteral("logLineSelectable")));
    }

    // The selectable copy that takes a line's place under the pointer looks the
    // same and is as tall, whatever breaks the line holds: a carriage return of a
    // progress written to stderr, one ending the line, a paragraph separator in a
    // message. A copy taller than its row drew over the rows below.
    void theSelectableCopyLooksLikeTheLine_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<qreal>("zoom");
        // The number of text lines the plain text must be laid out on. Two carriage returns
        // between words give 3, while one at the very end gives 1, since it opens no further line.
        QTest::addColumn<int>("shownLines");
        QTest::newRow("carriage returns") << QStringLiteral("[stderr] 10%\r20%\r30%") << 1.0 << 3;
        QTest::newRow("a carriage return at the end") << QStringLiteral("[stderr] done\r") << 1.0 << 1;
        QTest::newRow("CR LF") << QStringLiteral("[msg] one\r\ntwo") << 1.0 << 2;
        QTest::newRow("paragraph separator") << QString::fromUtf16(u"[msg] one\u2029two") << 1.0 << 2;
        QTest::newRow("zoom 2") << QStringLiteral("Warning: the project folder holds no CLAUDE.md") << 2.0 << 1;
    }
    void theSelectableCopyLooksLikeTheLine()
    {
        QFETCH(QString, line);
        QFETCH(qreal, zoom);
        QFETCH(int, shownLines);
        // Lines above and below give the comparison something to catch: a copy taller than its row
        // would paint over the third one.
        lines.append(QStringLiteral("[bot] before"));
        lines.append(line);
        lines.append(QStringLiteral("[bot] after"));
        QVERIFY(showConsole({900, 560}, zoom));
        QQuickWindow *window = renderer.window();
        QQuickItem *row = item("logRow-2");
        QVERIFY(row);
        QQuickItem *plain = ScreenRenderer::findItem(row, QStringLiteral("logLine"));
        QVERIFY(plain);
        QCOMPARE(plain->property("lineCount").toInt(), shownLines);
        // The upper 200 pixels of the list, not just the row, so that spill into the neighbouring
        // rows counts as a difference.
        const QRect box = item("logList")->mapRectToScene(QRectF(0, 0, 900, 200)).toAlignedRect();
        const QImage before = renderer.grab().copy(box);
        QTest::mouseMove(window, QPoint(window->width() - 30, window->height() - 30));
        QTest::mouseMove(window, plain->mapToScene(QPointF(2, plain->height() / 2)).toPoint());
        settle();
        QQuickItem *editor = ScreenRenderer::findItem(row, QStringLiteral("logLineSelectable"));
        QVERIFY(editor);
        // Compared exactly, where aLineUnderThePointerSelectsAndCopies() allows one pixel; the
        // breaks inside these lines are what could make the copy taller.
        QCOMPARE(editor->height(), plain->height());
        const QImage after = renderer.grab().copy(box);
        const int differing = differingPixels(before, after);
        // Saved before the comparison, so the picture is there to look at when the check fails.
        // The data row's tag becomes part of the file name, with dashes for spaces.
        renderer.save(QStringLiteral("bot-console-copy-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
        QCOMPARE(differing, 0);
    }

    // A line stored with the line feed that ended it is one text line high, as
    // tall as one stored without.
    void aRowIsOneTextLineHigh_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<qreal>("zoom");
        QTest::newRow("line feed") << QStringLiteral("\n") << 1.0;
        QTest::newRow("CR LF") << QStringLiteral("\r\n") << 1.0;
        QTest::newRow("line feed, zoom 2") << QStringLiteral("\n") << 2.0;
    }
    // Rows 1 and 2 hold the same text and differ just in the stored ending, so equal heights mean
    // that the ending adds nothing.
    void aRowIsOneTextLineHigh()
    {
        QFETCH(QString, ending);
        QFETCH(qreal, zoom);
        lines.append(QStringLiteral("[bot] polling") + ending);
        lines.append(QStringLiteral("[bot] polling"));
        lines.append(QStringLiteral("agent session started for chat 42") + ending);
        QVERIFY(showConsole({900, 560}, zoom));
        QQuickItem *stored = item("logRow-1");
        QQuickItem *bare = item("logRow-2");
        QVERIFY(stored && bare);
        QCOMPARE(ScreenRenderer::findItem(stored, QStringLiteral("logLine"))->property("lineCount").toInt(), 1);
        QCOMPARE(stored->height(), bare->height());
        renderer.save(QStringLiteral("bot-console-stored-line-feeds") + (zoom > 1 ? QStringLiteral("-2x") : QString()));
    }

    // A log at its end is at its end after a zoom or a width change, with no new
    // line to bring it there.
    void staysAtItsEndThroughAZoomOrResize_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::addColumn<qreal>("newZoom");
        QTest::addColumn<QSize>("newSize");
        QTest::newRow("zoom in") << 1.0 << 2.0 << QSize(900, 560);
        QTest::newRow("zoom out") << 2.0 << 0.8 << QSize(900, 560);
        QTest::newRow("narrower") << 1.0 << 1.0 << QSize(500, 560);
        QTest::newRow("lower") << 1.0 << 1.0 << QSize(900, 400);
    }
    void staysAtItsEndThroughAZoomOrResize()
    {
        QFETCH(qreal, zoom);
        QFETCH(qreal, newZoom);
        QFETCH(QSize, newSize);
        // Shown while still empty, so that the lines added below arrive as new ones and take the
        // log to its end. Filled beforehand it would open at its first line, as
        // opensAtItsFirstLine() shows.
        QVERIFY(showConsole({900, 560}, zoom));
        QQuickItem *list = item("logList");
        QVERIFY(list);
        // Long lines, so a narrower log wraps them onto more lines.
        for (int i = 1; i <= 120; ++i)
            lines.append(QStringLiteral("[bot] line %1 ").arg(i) + QStringLiteral("of a bot that writes at length ").repeated(3)
                         + u'\n');
        // Its bottom within the log's bottom margin (8 at zoom 1) of the log's bottom.
        const qreal margin = 12 * std::max(zoom, newZoom);
        const auto newestBottom = [&]() -> std::optional<qreal> {
            QQuickItem *newest = item("logRow-120");
            if (!newest || !newest->isVisible())
                return std::nullopt;
            return newest->mapToItem(list, QPointF(0, newest->height())).y();
        };
        const auto newestAtBottom = [&] {
            const std::optional<qreal> bottom = newestBottom();
            return bottom && *bottom <= list->height() + 1 && *bottom >= list->height() - margin;
        };
        // Text for a failed check, giving where the last row ended or a dash when it was not laid
        // out.
        const auto where = [&] {
            const std::optional<qreal> bottom = newestBottom();
            return QStringLiteral("row 120 ends at %1 of %2").arg(bottom ? QString::number(*bottom) : QStringLiteral("-"))
                .arg(list->height());
        };
        QTRY_VERIFY2(newestAtBottom(), qPrintable(where()));

        // The zoom hangs on the window's content item as an attached object. Changing it there
        // zooms the view already on screen; calling showConsole() again would load a new one and
        // test its opening instead.
        auto *scale = qobject_cast<UIScale *>(qmlAttachedPropertiesObject<UIScale>(renderer.window()->contentItem(), true));
        QVERIFY(scale);
        scale->setValue(newZoom);
        renderer.window()->resize(newSize);
        // The view is the first child of the content item and is given the new size directly, so
        // that its width changes along with the window's.
        renderer.window()->contentItem()->childItems().constFirst()->setSize(QSizeF(newSize));
        // No line is added between the change and this check, so nothing but the view's own
        // reaction can have kept row 120 at the bottom.
        QTRY_VERIFY2(newestAtBottom(), qPrintable(where()));
        renderer.save(QStringLiteral("bot-console-end-after-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
    }

    // A log with more lines than fit opens at its first line, as shown or when the
    // console tab comes back; the first line added after that brings the newest
    // into view.
    void opensAtItsFirstLine_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::addColumn<bool>("fromAnotherTab");
        QTest::newRow("shown, zoom 0.8") << 0.8 << false;
        QTest::newRow("shown, zoom 1") << 1.0 << false;
        QTest::newRow("shown, zoom 2") << 2.0 << false;
        QTest::newRow("back from Skills") << 1.0 << true;
    }
    void opensAtItsFirstLine()
    {
        QFETCH(qreal, zoom);
        QFETCH(bool, fromAnotherTab);
        // The remainder of i by 4 gives 0 to 3 repeats of the filler, so the lines differ in
        // length and, where they wrap, in height. A list view that guesses heights from the rows
        // it has seen gets no uniform rows to go by.
        for (int i = 1; i <= 500; ++i)
            lines.append(QStringLiteral("[bot] stored line %1 ").arg(i) + QStringLiteral("of a bot that writes at length ").repeated(i % 4) + u'\n');
        // Chosen before the view is loaded, so that the log is first created when the console tab
        // comes back, with its 500 lines already stored.
        if (fromAnotherTab)
            model->selectTab(int(Tab::skills));
        QVERIFY(showConsole({900, 560}, zoom));
        if (fromAnotherTab) {
            QVERIFY(!item("logList"));
            model->selectTab(int(Tab::console));
            settle();
        }
        QQuickItem *list = item("logList");
        QVERIFY(list);
        QCOMPARE(list->property("count").toInt(), 500);
        // Drawn, and every deferred scroll had its turn.
        renderer.grab();
        settle();
        QQuickItem *first = item("logRow-1");
        QVERIFY2(first && first->isVisible(), "row 1 not shown");
        // Whole, at the top, within the log's top margin (8 at zoom 1).
        const qreal firstTop = first->mapToItem(list, QPointF(0, 0)).y();
        // The top of row 1 may lie from 0 to 8 * zoom + 1 pixels below the top of the list: up to
        // 17 at zoom 2 and 7.4 at zoom 0.8. A negative value means that the row is partly scrolled
        // off.
        QVERIFY2(firstTop >= 0 && firstTop <= 8 * zoom + 1, qPrintable(QString::number(firstTop)));
        renderer.save(QStringLiteral("bot-console-opened-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));

        // A single new line has to carry the log from its first row to its last, row 501.
        lines.append(QStringLiteral("[bot] the newest line"));
        const auto newestBottom = [&]() -> std::optional<qreal> {
            QQuickItem *newest = item("logRow-501");
            if (!newest || !newest->isVisible())
                return std::nullopt;
            return newest->mapToItem(list, QPointF(0, newest->height())).y();
        };
        const qreal margin = 12 * zoom;
        QTRY_VERIFY2(newestBottom() && *newestBottom() <= list->height() + 1 && *newestBottom() >= list->height() - margin,
                     qPrintable(newestBottom() ? QString::number(*newestBottom()) : QStringLiteral("row 501 not shown")));
        settle();
        renderer.save(QStringLiteral("bot-console-followed-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
    }

    // The focus ring of every tab and tool stands out of the brand-blue header it
    // is drawn on: a ring as wide as the button's outline, of pixels at a contrast
    // of 3:1 or more with the header under them.
    void headerRingsStandOut_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::newRow("0.8x") << 0.8;
        QTest::newRow("1x") << 1.0;
        QTest::newRow("2x") << 2.0;
    }
    void headerRingsStandOut()
    {
        QFETCH(qreal, zoom);
        lines.appendAll(kOneLinePerRule);
        QVERIFY(showConsole({900, 560}, zoom));
        QQuickWindow *window = renderer.window();
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        // The pointer away from the header: no button hovered.
        QTest::mouseMove(window, QPoint(window->width() / 2, window->height() - 10));
        settle();
        // The picture the focused ones are compared with. It must be taken before Tab is pressed,
        // with the pointer off the buttons, so that the ring is the difference to be measured.
        const QImage unfocused = renderer.grab();
        QStringList faint;
        for (const char *name : {"tab-Console", "tab-Skills", "tab-Abilities", "tab-Settings", "copyLogButton",
                                 "clearLogButton"}) {
            QQuickItem *button = item(name);
            QVERIFY2(button, name);
            // The named button is not itself what takes the focus; a direct child of it does, and
            // that is the item to wait for.
            QQuickItem *area = nullptr;
            for (QQuickItem *child : button->childItems()) {
                if (child->activeFocusOnTab())
                    area = child;
            }
            QVERIFY2(area, name);
            // Presses Tab until the focus arrives, at most 12 times. The comparison after the loop
            // reports a button that was not reached.
            for (int i = 0; i < 12 && window->activeFocusItem() != area; ++i)
                QTest::keyClick(window, Qt::Key_Tab);
            QCOMPARE(window->activeFocusItem(), area);
            settle();
            // Six pixels more on each side, so that a ring drawn just outside the button is inside
            // the compared box.
            const QRect box = button->mapRectToScene(QRectF(-6, -6, button->width() + 12, button->height() + 12)).toAlignedRect();
            const int standingOut = tessivane::test::pixelsStandingOut(unfocused.copy(box), renderer.grab().copy(box));
            // The length of the button's outline in pixels, the least a ring one pixel wide would
            // cover. A button of 100 by 40 needs 280 pixels that stand out.
            const int outline = int(2 * (button->width() + button->height()));
            // Collected and checked after the loop, so one run names all the buttons whose ring is
            // too faint, with their numbers.
            if (standingOut < outline)
                faint << QStringLiteral("%1: %2 of %3").arg(QLatin1String(name)).arg(standingOut).arg(outline);
            if (QLatin1String(name) == QLatin1String("tab-Console"))
                renderer.save(QStringLiteral("bot-console-header-ring-%1x").arg(zoom));
        }
        QVERIFY2(faint.isEmpty(), qPrintable(faint.join(QStringLiteral(", "))));
    }

    void keepsUpWithABotWriting()
    {
        QVERIFY(showConsole());
        QQuickItem *list = item("logList");
        QVERIFY(list);
        // The bot writes in bursts while the console is shown.
        for (int burst = 0; burst < 40; ++burst) {
            for (int i = 0; i < 25; ++i)
                lines.append(QStringLiteral("[bot] line %1").arg(lines.rowCount() + 1));
            QCoreApplication::processEvents();
            renderer.advanceAnimations(16);
        }
        settle();
        QCOMPARE(list->property("count").toInt(), 1000);
        // The newest row comes to sit at the bottom of the visible area, once the
        // view has laid out the rows it scrolled to.
        const auto newestBottom = [&]() -> std::optional<qreal> {
            QQuickItem *newest = item("logRow-1000");
            if (!newest || !newest->isVisible())
                return std::nullopt;
            return newest->mapToItem(list, QPointF(0, newest->height())).y();
        };
        QTRY_VERIFY2(newestBottom() && *newestBottom() <= list->height() + 1 && *newestBottom() >= list->height() - 20,
                     qPrintable(newestBottom() ? QString::number(*newestBottom()) : QStringLiteral("no row 1000")));
        renderer.save(QStringLiteral("bot-console-after-1000-lines"));

        // Clearing the log does not scroll; the empty state comes back.
        lines.clear();
        settle();
        QCOMPARE(list->property("count").toInt(), 0);
        QVERIFY(item("emptyLog")->isVisible());
    }
};

// Supplies main() and runs the slots above. The generated moc code is included below because the
// class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestBotConsole)
#include "tst_BotConsole.moc"
