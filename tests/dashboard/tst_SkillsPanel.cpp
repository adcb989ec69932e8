// The console's Skills tab over real command files: sections, expansion, the
// header's buttons, the commands folder, and the panel rendered.

#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/dashboard/BotConsoleViewModel.h"
#include "Tessivane/dashboard/SkillsPanelViewModel.h"
#include "Tessivane/mcp/SkillScanner.h"

#include "dashboard/ConsoleLineFixture.h"
#include "support/RecordingDesktop.h"
#include "support/ScreenRenderer.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tessivane;
using tessivane::test::ConsoleLineFixture;
using tessivane::test::RecordingDesktop;
using tessivane::test::ScopedHome;
using tessivane::test::ScreenRenderer;

namespace {

// Makes the parent folders, then replaces what the file held; Truncate matters when a longer text
// is overwritten by a shorter one. The file is closed on return, so a scan started next sees it
// whole. As in any helper, a failed check ends this function and not the calling test.
void writeFile(const QString &path, const QByteArray &content)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

// The text starts right after the opening bracket, so the file has no blank first line. A heading,
// a paragraph and a list make it long enough to be worth expanding, and the card's content is
// later compared with it byte for byte.
const QByteArray kReview = R"(# Review

Review the staged changes for bugs, unclear names and missing tests, then list what to fix first.

1. Read the diff.
2. Check each changed function.
3. Suggest tests.
)";

} // namespace

// The data path is the real one: command files are written to a temporary project and a temporary
// home, the scanner reads them, and the list goes into a BotConsoleViewModel, which hands it to
// the panel shown on its Skills tab. Some tests build a SkillsPanelViewModel directly to check it
// without the console around it; the rendered ones load the console view and look items up by
// name. The fixture is built anew before every test function and data row, and only the desktop,
// the lines and the renderer live on between them.
class TestSkillsPanel : public QObject {
    Q_OBJECT

    std::unique_ptr<ScopedHome> home;
    std::unique_ptr<QTemporaryDir> project;
    std::unique_ptr<MockAnalyticsTracking> analytics;
    RecordingDesktop desktop;
    ConsoleLineFixture lines;
    // Declared after the analytics, the desktop and the lines it is given pointers to, so it is
    // destroyed before them.
    std::unique_ptr<BotConsoleViewModel> console;
    // Comes last so that it is destroyed first: a view still on screen must not outlive the view
    // model it shows.
    ScreenRenderer renderer;

    // Waits for the scan to end, so tests can use the result at once. Only the project path is
    // passed; the user's skills come from the home folder that ScopedHome has put in place.
    QList<Skill> scan() { return test::await(SkillScanner().scan(project->path())); }

    // Two project skills and one user skill, which gives the counts 2 and 1 used in several tests.
    // The files are written in an order other than the one the cards are expected in.
    void writeThreeSkills()
    {
        writeFile(project->path() + QStringLiteral("/.claude/commands/review.md"), kReview);
        writeFile(project->path() + QStringLiteral("/.claude/commands/deploy-staging.md"),
                  "Deploy the current branch to the staging server and report the URL.\n");
        // Opens with a rule and a blank line, so the description has to be found further down: the
        // expected text is the third line, not "---".
        writeFile(home->path() + QStringLiteral("/.claude/commands/standup.md"),
                  "---\n\nWrite my stand-up note from yesterday's commits.\n");
    }

    // Searches the window the renderer has at the time of the call, so it is usable only after a
    // view has been shown.
    QQuickItem *item(const QString &name) const
    {
        return ScreenRenderer::findItem(renderer.window()->contentItem(), name);
    }

    // Finishing an animation can queue further events, and those can start more work, so the two
    // steps are repeated a fixed number of times instead of waiting for real time to pass.
    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            renderer.finishAnimations();
        }
    }

private Q_SLOTS:
    void init()
    {
        // Swaps the last test's view for a plain one before the console is reset, so that no
        // bindings are left reading a destroyed view model. The console in turn goes before the
        // analytics it points to is replaced.
        renderer.show(QStringLiteral("PlainText"));
        console.reset();
        // The old HOME goes back before the new one is set.
        project.reset();
        // Assigning a new ScopedHome directly would construct it before the old one is destroyed,
        // and the old one's restore would then overwrite the new HOME.
        home.reset();
        home = std::make_unique<ScopedHome>();
        project = std::make_unique<QTemporaryDir>();
        analytics = std::make_unique<MockAnalyticsTracking>();
        // The desktop is a plain member that serves every test, so folders revealed by an earlier
        // one have to be dropped here.
        desktop.revealedFolders.clear();
        BotConfig bot;
        bot.id = QStringLiteral("b1");
        bot.name = QStringLiteral("Helper");
        bot.projectDir = project->path();
        // The same desktop object fills two of the constructor's parameters.
        console = std::make_unique<BotConsoleViewModel>(analytics.get(), &desktop, &desktop);
        console->setBot(bot);
        console->setLines(&lines);
    }

    void sectionsFromRealFiles()
    {
        writeThreeSkills();
        console->setSkills(scan());
        // The panel exists only while the Skills tab is selected. The skills were set before that,
        // so this also shows that a new panel starts with the console's current list.
        console->selectTab(int(BotConsoleViewModel::Tab::skills));
        SkillsPanelViewModel *panel = console->skillsPanel();
        QVERIFY(panel);
        QCOMPARE(panel->title(), QStringLiteral("SKILLS FOR \"Helper\""));
        QCOMPARE(panel->countsLine(), QStringLiteral("2 project · 1 user"));
        QVERIFY(!panel->showsEmptyState());
        const QVariantList projectCards = panel->projectSkills();
        const QVariantList userCards = panel->userSkills();
        QCOMPARE(projectCards.size(), 2);
        QCOMPARE(userCards.size(), 1);
        // Cards are sorted by name, although review.md was written first, and the hyphen of the
        // file name becomes an underscore, the form a Bot API command can take.
        QCOMPARE(projectCards[0].toMap()["commandName"].toString(), QStringLiteral("deploy_staging"));
        QCOMPARE(projectCards[1].toMap()["commandName"].toString(), QStringLiteral("review"));
        // The card carries the file's whole text, heading included, while the description is only
        // an extract.
        QCOMPARE(projectCards[1].toMap()["content"].toByteArray(), kReview);
        QCOMPARE(userCards[0].toMap()["description"].toString(),
                 QStringLiteral("Write my stand-up note from yesterday's commits."));
        // One staggered entrance over both sections.
        QCOMPARE(userCards[0].toMap()["entranceIndex"].toInt(), 2);
        QVERIFY(userCards[0].toMap()["isUser"].toBool());
    }

    // The four rows cover both flags fully. The empty state needs no skills and no scan, Refresh
    // depends only on the scan, and Sync only on having skills; that is why Sync stays during a
    // rescan of a filled list.
    void headerFollowsSkillsAndScanning_data()
    {
        QTest::addColumn<bool>("haveSkills");
        QTest::addColumn<bool>("scanning");
        QTest::addColumn<bool>("empty");
        QTest::addColumn<bool>("refresh");
        QTest::addColumn<bool>("sync");
        QTest::newRow("nothing, no scan") << false << false << true << true << false;
        QTest::newRow("nothing while scanning") << false << true << false << false << false;
        QTest::newRow("skills while scanning") << true << true << false << false << true;
        QTest::newRow("skills") << true << false << false << true << true;
    }
    void headerFollowsSkillsAndScanning()
    {
        QFETCH(bool, haveSkills);
        QFETCH(bool, scanning);
        QFETCH(bool, empty);
        QFETCH(bool, refresh);
        QFETCH(bool, sync);
        writeThreeSkills();
        SkillsPanelViewModel panel(analytics.get(), &desktop);
        // The files are on disk in every row, but the panel must go by the list it is handed, so
        // an empty list counts as no skills.
        panel.setSkills(haveSkills ? scan() : QList<Skill>{}, scanning);
        QCOMPARE(panel.showsEmptyState(), empty);
        QCOMPARE(panel.showsRefresh(), refresh);
        QCOMPARE(panel.showsSync(), sync);
        QCOMPARE(panel.isScanning(), scanning);
    }

    void nameless()
    {
        SkillsPanelViewModel panel(analytics.get(), &desktop);
        panel.setBot(QString(), project->path());
        // The panel has its own fallback name, "Bot", which is not the "Unnamed Bot" of the
        // dashboard's cards.
        QCOMPARE(panel.title(), QStringLiteral("SKILLS FOR \"Bot\""));
    }

    // The panel holds a single expanded id made of the section and the command name, such as
    // "project:review". Opening another card replaces it, and toggling the same one clears it.
    void oneCardExpandedAtATime()
    {
        writeThreeSkills();
        const QList<Skill> skills = scan();
        SkillsPanelViewModel panel(analytics.get(), &desktop);
        panel.setSkills(skills, false);
        panel.toggleSkill(QStringLiteral("project:review"));
        panel.toggleSkill(QStringLiteral("user:standup"));
        QCOMPARE(panel.expandedSkill(), QStringLiteral("user:standup"));
        panel.toggleSkill(QStringLiteral("user:standup"));
        QCOMPARE(panel.expandedSkill(), QString());
        // Three toggles give two events, because closing a card is not recorded.
        QCOMPARE(analytics->eventNames(), (QStringList{"Skill Viewed", "Skill Viewed"}));
        QCOMPARE(analytics->events()[0].properties, (QHash<QString, QString>{{"skill_name", "review"}}));
        QCOMPARE(analytics->events()[1].properties, (QHash<QString, QString>{{"skill_name", "standup"}}));

        // The expansion outlives a rescan that drops the skill, and shows again when it is back.
        panel.toggleSkill(QStringLiteral("project:review"));
        QFile::remove(project->path() + QStringLiteral("/.claude/commands/review.md"));
        panel.setSkills(scan(), false);
        // The card is gone while its id is still held, so the expansion is stored apart from the
        // list and is not trimmed when the list changes.
        QCOMPARE(panel.projectSkills().size(), 1);
        QCOMPARE(panel.expandedSkill(), QStringLiteral("project:review"));
        writeFile(project->path() + QStringLiteral("/.claude/commands/review.md"), kReview);
        panel.setSkills(scan(), false);
        QCOMPARE(panel.expandedSkill(), QStringLiteral("project:review"));
    }

    void refreshAndSyncGoToTheDashboard()
    {
        writeThreeSkills();
        console->setSkills(scan());
        console->selectTab(int(BotConsoleViewModel::Tab::skills));
        // The spies sit on the console while the buttons are pressed on the panel, so this covers
        // the passing on of both signals.
        QSignalSpy refresh(console.get(), &BotConsoleViewModel::refreshSkillsRequested);
        QSignalSpy sync(console.get(), &BotConsoleViewModel::syncSkillsRequested);
        const qsizetype before = analytics->events().size();
        console->skillsPanel()->refresh();
        console->skillsPanel()->sync();
        QCOMPARE(refresh.size(), 1);
        QCOMPARE(sync.size(), 1);
        // Whether a sync worked only the dashboard knows: it records the event.
        QCOMPARE(analytics->events().size(), before);
    }

    void panelIsFreshForEachShowingAndBot()
    {
        writeThreeSkills();
        console->setSkills(scan());
        console->selectTab(int(BotConsoleViewModel::Tab::skills));
        console->skillsPanel()->toggleSkill(QStringLiteral("project:review"));
        console->selectTab(int(BotConsoleViewModel::Tab::console));
        // Leaving the tab drops the panel, and its expansion goes with it. Callers must be ready
        // for null here, and must not keep the pointer over a tab change.
        QCOMPARE(console->skillsPanel(), nullptr);
        console->selectTab(int(BotConsoleViewModel::Tab::skills));
        QCOMPARE(console->skillsPanel()->expandedSkill(), QString());
        console->skillsPanel()->toggleSkill(QStringLiteral("project:review"));
        BotConfig other = console->bot();
        other.id = QStringLiteral("b2");
        other.name = QStringLiteral("Other");
        // The tab stays selected, so a panel must be there straight after the change of bot, with
        // the new name and nothing expanded. It is fetched again instead of being reused from
        // before.
        console->setBot(other);
        QCOMPARE(console->skillsPanel()->expandedSkill(), QString());
        QCOMPARE(console->skillsPanel()->title(), QStringLiteral("SKILLS FOR \"Other\""));
    }

    // The last column is the end of the console line, and stays empty where the folder is revealed
    // and no line is due.
    void commandsFolderInsideTheProjectOnly_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("revealed");
        QTest::addColumn<QString>("why");
        QTest::newRow("no .claude yet") << "" << true << "";
        QTest::newRow(".claude exists") << "claude-dir" << true << "";
        QTest::newRow("no project folder") << "empty-path" << false << "the bot has no project folder.";
        QTest::newRow("relative path") << "relative" << false << "is not an absolute path.";
        QTest::newRow("missing folder") << "missing" << false << "does not exist.";
        QTest::newRow(".claude is a link outside") << "claude-link" << false << "is a link, not a folder.";
        QTest::newRow("commands is a file") << "commands-file" << false << "is a file, not a folder.";
    }
    void commandsFolderInsideTheProjectOnly()
    {
        QFETCH(QString, setup);
        QFETCH(bool, revealed);
        QFETCH(QString, why);
        // Target for the link case. It has to stay empty, which shows that no folder was made
        // through the link.
        QTemporaryDir outside;
        QString projectDir = project->path();
        if (setup == "claude-dir")
            QVERIFY(QDir(projectDir).mkdir(".claude"));
        else if (setup == "empty-path")
            projectDir.clear();
        else if (setup == "relative")
            projectDir = QStringLiteral("projects/app");
        else if (setup == "missing")
            projectDir += QStringLiteral("/gone");
        else if (setup == "claude-link")
            QVERIFY(QFile::link(outside.path(), projectDir + QStringLiteral("/.claude")));
        else if (setup == "commands-file")
            writeFile(projectDir + QStringLiteral("/.claude/commands"), "x");

        SkillsPanelViewModel panel(analytics.get(), &desktop);
        panel.setBot(QStringLiteral("Helper"), projectDir);
        QSignalSpy lines(&panel, &SkillsPanelViewModel::consoleLineRequested);
        panel.openCommandsFolder();

        // Built from the real project and not from projectDir, which some setups clear or change.
        // In the revealed cases the two are the same.
        const QString commands = project->path() + QStringLiteral("/.claude/commands");
        if (revealed) {
            // The folder did not exist in either of these cases, so opening it also has to make
            // the missing levels, .claude among them.
            QVERIFY(QFileInfo(commands).isDir());
            QCOMPARE(desktop.revealedFolders, QStringList{commands});
            QCOMPARE(lines.size(), 0);
        } else {
            QVERIFY(desktop.revealedFolders.isEmpty());
            QCOMPARE(lines.size(), 1);
            const QString line = lines.first().first().toString();
            QVERIFY2(line.startsWith(QStringLiteral("[Tessivane] Cannot open the commands folder: ")), qPrintable(line));
            QVERIFY2(line.endsWith(why), qPrintable(line));
            // Nothing made outside the project, nothing in the current folder.
            QVERIFY(QDir(outside.path()).isEmpty());
            // A relative "projects/app" would resolve against the process's current folder, so its
            // first part must not have appeared there.
            QVERIFY(!QFileInfo::exists(QStringLiteral("projects")));
        }
    }

    void consoleCarriesThePanelsLine()
    {
        BotConfig bot = console->bot();
        // An empty project folder is one of the refused cases, which makes it a simple way to get
        // exactly one line out of the panel and see the console pass it on.
        bot.projectDir.clear();
        console->setBot(bot);
        console->selectTab(int(BotConsoleViewModel::Tab::skills));
        QSignalSpy line(console.get(), &BotConsoleViewModel::consoleLineRequested);
        console->skillsPanel()->openCommandsFolder();
        QCOMPARE(line.size(), 1);
    }

    void rendered()
    {
        writeThreeSkills();
        console->setSkills(scan());
        console->selectTab(int(BotConsoleViewModel::Tab::skills));
        // Expanded before the view is loaded, so the card must come up open from the view model's
        // state and not through a click.
        console->skillsPanel()->toggleSkill(QStringLiteral("project:review"));
        QVERIFY(renderer.show(QStringLiteral("BotConsoleView"),
                              {.size = {900, 640}, .viewModel = console.get(), .finishAnimations = true}));
        settle();
        QVERIFY(item("projectSection")->isVisible());
        QVERIFY(item("userSection")->isVisible());
        // The item's name ends in the skill's id, the same one toggleSkill takes.
        QVERIFY(item("skillCard-project:review"));
        QVERIFY(item("refreshButton")->isVisible());
        QVERIFY(item("syncButton")->isVisible());
        QVERIFY(!item("skillsEmptyState")->isVisible());
        renderer.save(QStringLiteral("skills-panel"));

        // Scanning with skills: only Sync, and the scanning row.
        console->setScanningSkills(true);
        settle();
        QVERIFY(!item("refreshButton")->isVisible());
        QVERIFY(item("scanningRow")->isVisible());

        // No skills, no scan: the empty state.
        console->setScanningSkills(false);
        console->setSkills({});
        settle();
        QVERIFY(item("skillsEmptyState")->isVisible());
        QVERIFY(!item("skillsList")->isVisible());
        renderer.save(QStringLiteral("skills-panel-empty"));

        // Pressing the button creates and reveals the folder.
        QQuickItem *button = item("openCommandsFolderButton");
        // The click needs window coordinates, so the button's centre is mapped to the scene, which
        // also takes the zoom and any scrolling into account.
        const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        QTest::mouseClick(renderer.window(), Qt::LeftButton, {}, centre.toPoint());
        QCOMPARE(desktop.revealedFolders, QStringList{project->path() + QStringLiteral("/.claude/commands")});
    }

    // The header's title and counts keep clear of Refresh and Sync at every zoom,
    // in the console pane of the default window, and the title stays one line.
    void headerHoldsAtEveryZoom_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::addColumn<QSize>("size");
        QTest::newRow("0.8") << 0.8 << QSize(760, 680);
        QTest::newRow("1.0") << 1.0 << QSize(760, 680);
        QTest::newRow("2.0") << 2.0 << QSize(635, 680);
    }
    void headerHoldsAtEveryZoom()
    {
        QFETCH(qreal, zoom);
        QFETCH(QSize, size);
        writeThreeSkills();
        console->setSkills(scan());
        console->selectTab(int(BotConsoleViewModel::Tab::skills));
        QVERIFY(renderer.show(QStringLiteral("BotConsoleView"),
                              {.size = size, .zoom = zoom, .viewModel = console.get(), .finishAnimations = true}));
        settle();
        // Takes the width and height from the caller because a text and a button are measured
        // differently below. Mapping to the scene puts both in the same coordinates at every zoom.
        const auto box = [](QQuickItem *shown, qreal width, qreal height) {
            return shown->mapRectToScene(QRectF(0, 0, width, height));
        };
        QList<QRectF> buttons;
        for (const char *name : {"refreshButton", "syncButton"}) {
            QQuickItem *button = item(QString::fromLatin1(name));
            QVERIFY(button && button->isVisible());
            buttons << box(button, button->width(), button->height());
        }
        for (const char *name : {"skillsTitle", "skillsCounts"}) {
            QQuickItem *text = item(QString::fromLatin1(name));
            QVERIFY(text);
            // Uses the drawn extent, not the item's size: a text item may reach under a button
            // while its letters end well before it, and only the letters matter here.
            const QRectF drawn = box(text, text->property("contentWidth").toReal(), text->property("contentHeight").toReal());
            for (const QRectF &button : std::as_const(buttons))
                QVERIFY2(!drawn.intersects(button), qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 runs under a button")
                                                                   .arg(QLatin1String(name)).arg(drawn.x()).arg(drawn.y())
                                                                   .arg(drawn.width()).arg(drawn.height())));
        }
        // The title reads as one line: a bot's name is not broken over lines.
        QCOMPARE(item("skillsTitle")->property("lineCount").toInt(), 1);
        // The row's tag is part of the name, so the three zooms do not overwrite one another's
        // picture.
        renderer.save(QStringLiteral("skills-panel-header-zoom-") + QString::fromLatin1(QTest::currentDataTag()));
    }

    // Checks only that the view loads at this zoom, and leaves a picture for the eye.
    void renderedScaled()
    {
        writeThreeSkills();
        console->setSkills(scan());
        console->selectTab(int(BotConsoleViewModel::Tab::skills));
        QVERIFY(renderer.show(QStringLiteral("BotConsoleView"),
                              {.size = {1100, 700}, .zoom = 1.5, .viewModel = console.get(), .finishAnimations = true}));
        settle();
        renderer.save(QStringLiteral("skills-panel-zoom-1.5"));
    }
};

// As this class is declared in a .cpp, its moc output has to be included below.
QTEST_MAIN(TestSkillsPanel)
#include "tst_SkillsPanel.moc"
