/*
 * Checks the project folder page on real folders: how a path becomes a test of existence and use,
 * how that sets the text, tone, icon and Continue, how a picked folder arrives, and which step
 * follows. initTestCase() builds one tree with fixed modes that the later tests share, so a test
 * that altered it would upset those after it. Modes do not hold root back, so the table skips its
 * read-only rows for root, and testAsUser() judges such folders in a child process with ordinary
 * rights.
 */
#include "Tessivane/wizard/ProjectStepModel.h"
#include "Tessivane/wizard/WizardState.h"

#include "RecordingEvents.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessivane;
using namespace tessivane::test;

namespace {

// Used as both the group and the user id of the child. It must not be 0 or own the test tree, so
// that the mode bits for others apply.
constexpr uid_t kNobody = 65534;

// The folder test as an ordinary user sees it. Root may write anywhere, so as
// root the test runs in a child that has given its rights up.
FolderTest testAsUser(const QString &path)
{
    // An ordinary user is already bound by the modes, so no child is needed.
    if (::geteuid() != 0)
        return ProjectStepModel::testFolder(path);
    // Root cannot take setuid() back, so dropping the rights in this process would cost the
    // remaining tests theirs. The child drops them and hands its answer back as an exit code.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group. _exit() ends the child without flushing output buffers copied from the parent.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(99);
        const FolderTest test = ProjectStepModel::testFolder(path);
        // Each optional takes two bits, one for "has a value" and one for the value, so an unset
        // answer stays apart from false. An existing folder that cannot be used gives 1 + 2 + 4 =
        // 7. The largest code is 15, which fits an exit status and cannot be mistaken for the 99
        // above.
        const int code = (test.exists ? 1 : 0) | (test.exists.value_or(false) ? 2 : 0) | (test.usable ? 4 : 0)
            | (test.usable.value_or(false) ? 8 : 0);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const int code = WEXITSTATUS(status);
    if (code == 99)
        qFatal("could not drop to an ordinary user");
    FolderTest test;
    // The reverse of the packing above: 7 sets exists to true and usable to false, and 0 leaves
    // both unset.
    if (code & 1)
        test.exists = bool(code & 2);
    if (code & 4)
        test.usable = bool(code & 8);
    return test;
}

} // namespace

Q_DECLARE_METATYPE(tessivane::OnboardingTrack)
Q_DECLARE_METATYPE(tessivane::WizardStep)

class TestProjectStep : public QObject {
    Q_OBJECT

    // Under /tmp, where every user may look, so a child without root rights
    // judges the folders by their own modes.
    QTemporaryDir root{QStringLiteral("/tmp/tessivane-project-XXXXXX")};

private Q_SLOTS:
    void initTestCase()
    {
        // A failure here stops the run before tests look into a tree that does not exist.
        QVERIFY(root.isValid());
        // QTemporaryDir makes its folder for the owner alone. Without read and search rights for
        // others, the child in testAsUser() could not get to the folders below.
        QFile::setPermissions(root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                               | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        const QString base = root.path();
        // mkpath() is subject to the umask, so the modes that matter are set with chmod at the
        // end, which the umask does not touch.
        QVERIFY(QDir(base).mkpath(QStringLiteral("writable")));
        QVERIFY(QDir(base).mkpath(QStringLiteral("readonly")));
        QVERIFY(QDir(base).mkpath(QStringLiteral("open")));
        // The two spaces at the end belong to the name; a table row below depends on them.
        QVERIFY(QDir(base).mkpath(QStringLiteral("writable/with spaces  ")));
        QFile file(base + QStringLiteral("/open/notes.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(QFile::link(base + QStringLiteral("/writable"), base + QStringLiteral("/open/to-folder")));
        QVERIFY(QFile::link(base + QStringLiteral("/open/notes.txt"), base + QStringLiteral("/open/to-file")));
        // Making a link does not need its target, and nothing creates "nowhere", so this link
        // stays dangling.
        QVERIFY(QFile::link(base + QStringLiteral("/nowhere"), base + QStringLiteral("/open/dangling")));
        ::chmod(QFile::encodeName(base + QStringLiteral("/writable")).constData(), 0777);
        ::chmod(QFile::encodeName(base + QStringLiteral("/open")).constData(), 0777);
        ::chmod(QFile::encodeName(base + QStringLiteral("/readonly")).constData(), 0555);
    }
    // Gives the owner write access back before QTemporaryDir removes the tree.
    void cleanupTestCase()
    {
        ::chmod(QFile::encodeName(root.path() + QStringLiteral("/readonly")).constData(), 0755);
    }

    // Every row of the status table, on real folders.
    void statusTable_data()
    {
        QTest::addColumn<QString>("path"); // "@" stands for the temporary folder
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tone");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("canContinue");

        const QString notUsable = QStringLiteral("Folder is not writable or cannot be created");
        // For absolute paths the icon tells whether a folder is there and the tone whether it can
        // be used, so a read-only folder shows the checkmark together with an error.
        const QString check = QStringLiteral("checkmark.circle.fill");
        const QString plus = QStringLiteral("folder.badge.plus");
        QTest::newRow("empty") << "" << "Pick a folder or type an absolute path" << "tertiary" << "" << false;
        // "~" is not expanded; a path that does not begin with a slash is refused as it stands.
        QTest::newRow("relative") << "~/code" << "Must be an absolute path starting with /" << "error" << "" << false;
        QTest::newRow("leading space is relative")
            << " @/writable" << "Must be an absolute path starting with /" << "error" << "" << false;
        QTest::newRow("writable folder") << "@/writable" << "Directory is ready and writable" << "success" << check
                                         << true;
        QTest::newRow("writable folder, trailing slash")
            << "@/writable/" << "Directory is ready and writable" << "success" << check << true;
        QTest::newRow("read-only folder") << "@/readonly" << notUsable << "error" << check << false;
        QTest::newRow("new folder in a writable one")
            << "@/writable/new-app" << "Directory can be created and used" << "success" << plus << true;
        QTest::newRow("new folder in a read-only one") << "@/readonly/new-app" << notUsable << "error" << plus << false;
        // Just the last part of a path may be new: the parent has to exist already.
        QTest::newRow("missing parent") << "@/missing/new-app" << notUsable << "error" << plus << false;
        // A file does not count as an existing folder, hence the plus icon, and its name is taken,
        // so no folder can be made there.
        QTest::newRow("a file") << "@/open/notes.txt" << notUsable << "error" << plus << false;
        QTest::newRow("link to a folder") << "@/open/to-folder" << "Directory is ready and writable" << "success"
                                          << check << true;
        QTest::newRow("link to a file") << "@/open/to-file" << notUsable << "error" << plus << false;
        // The name is taken by the link: no folder can be made there.
        QTest::newRow("dangling link") << "@/open/dangling" << notUsable << "error" << plus << false;
        // With the spaces trimmed, the path would name a folder that does not exist, and the row
        // would show the plus icon instead of the checkmark.
        QTest::newRow("trailing spaces, tested literally")
            << "@/writable/with spaces  " << "Directory is ready and writable" << "success" << check << true;
        QTest::newRow("trailing spaces, judged by the parent")
            << "@/writable/app  " << "Directory can be created and used" << "success" << plus << true;
    }
    void statusTable()
    {
        QFETCH(QString, path);
        QFETCH(QString, text);
        QFETCH(QString, tone);
        QFETCH(QString, icon);
        QFETCH(bool, canContinue);
        // The folder's name is known only at run time, so it is put in here. A path with a leading
        // space keeps it and so stays relative.
        path.replace(u'@', root.path());

        // QSKIP leaves the function for this row alone; the other rows still run.
        if (::geteuid() == 0 && path.contains(QStringLiteral("/readonly")))
            QSKIP("root writes anywhere; readOnlyFoldersAsUser judges these as an ordinary user");

        WizardState state;
        ProjectStepModel page(&state, {}, nullptr);
        // Set after the page is built, and compared without running an event loop: the new path
        // must be tested by the time the getters answer.
        state.setProjectDir(path);
        QCOMPARE(page.statusText(), text);
        QCOMPARE(page.statusTone(), tone);
        // The field's tone differs from the status tone in one case: the "tertiary" of an empty
        // path becomes "neutral".
        QCOMPARE(page.fieldTone(), tone == u"tertiary" ? QStringLiteral("neutral") : tone);
        QCOMPARE(page.statusIcon(), icon);
        QCOMPARE(page.continueEnabled(), canContinue);
        QCOMPARE(state.projectDir(), path); // nothing trimmed
    }

    // The read-only rows as an ordinary user sees them, whoever runs the tests.
    void readOnlyFoldersAsUser()
    {
        const FolderTest existing = testAsUser(root.path() + QStringLiteral("/readonly"));
        QCOMPARE(existing, (FolderTest{true, false}));
        const FolderTest inside = testAsUser(root.path() + QStringLiteral("/readonly/new-app"));
        QCOMPARE(inside, (FolderTest{false, false}));
        // Shows that the child can reach the tree and find a folder usable, so the refusals above
        // come from the read-only mode.
        const FolderTest writable = testAsUser(root.path() + QStringLiteral("/writable"));
        QCOMPARE(writable, (FolderTest{true, true}));
    }

    void rootFolderNeverContinues()
    {
        WizardState state;
        ProjectStepModel page(&state, {}, nullptr);
        state.setProjectDir(QStringLiteral("/"));
        // The text and tone are not compared because they may depend on who runs the test: root
        // can usually write to "/", others cannot. Continue must stay off either way.
        QCOMPARE(page.folderTest().exists, std::optional<bool>(true));
        QCOMPARE(page.statusIcon(), QStringLiteral("checkmark.circle.fill"));
        QVERIFY(!page.continueEnabled());
    }

    void pickingAFolder()
    {
        RecordingEvents events;
        WizardState state;
        state.setProjectDir(QStringLiteral("~/old"));
        ProjectStepModel page(&state, {}, &events);

        page.folderPicked(QUrl()); // cancelled
        QCOMPARE(state.projectDir(), QStringLiteral("~/old"));
        QVERIFY(events.events.isEmpty());

        // A picked folder loses its trailing slash on the way into the state, whereas
        // statusTable() shows that a path set directly is kept as it is.
        page.folderPicked(QUrl::fromLocalFile(root.path() + QStringLiteral("/writable/")));
        QCOMPARE(state.projectDir(), root.path() + QStringLiteral("/writable"));
        QCOMPARE(page.statusText(), QStringLiteral("Directory is ready and writable"));
        // One event after two calls: the cancelled pick must not be reported.
        QCOMPARE(events.names(), QStringList{QStringLiteral("Project Folder Selected")});
        QCOMPARE(events.events[0].second, (QVariantMap{{QStringLiteral("method"), QStringLiteral("choose")}}));
    }

    // Shown again, the page tests the path it finds at once.
    void returningTestsTheKeptPath()
    {
        WizardState state;
        // Set before the page exists, so no change arrives later to set off the test; the page has
        // to look at the path by itself.
        state.setProjectDir(root.path() + QStringLiteral("/writable"));
        ProjectStepModel page(&state, {}, nullptr);
        QCOMPARE(page.statusText(), QStringLiteral("Directory is ready and writable"));
        QVERIFY(page.continueEnabled());
    }

    void continueByTrack_data()
    {
        QTest::addColumn<OnboardingTrack>("track");
        QTest::addColumn<WizardStep>("next");
        QTest::newRow("advanced") << OnboardingTrack::advanced << WizardStep::profile;
        QTest::newRow("simple") << OnboardingTrack::simple << WizardStep::model;
    }
    void continueByTrack()
    {
        QFETCH(OnboardingTrack, track);
        QFETCH(WizardStep, next);
        QList<WizardStep> moves;
        WizardState state;
        state.setTrack(track);
        ProjectStepModel page(&state, [&](WizardStep step) { moves << step; }, nullptr);
        // Without a folder the call must do nothing. As the list holds a single move at the end,
        // this early call was not kept for later either.
        page.continueToNext();
        QVERIFY(moves.isEmpty()); // no folder yet
        state.setProjectDir(root.path() + QStringLiteral("/writable"));
        page.continueToNext();
        QCOMPARE(moves, QList<WizardStep>{next});
    }
};

QTEST_GUILESS_MAIN(TestProjectStep)
#include "tst_ProjectStep.moc"
