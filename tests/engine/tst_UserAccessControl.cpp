/*
 * Checks who may use a bot: how the list of user ids in its allowed_users.json is loaded, and how
 * the first user to claim an empty list becomes the owner. A test puts a file, a folder or nothing
 * where the list belongs, in a home of its own, then builds a Fixture, whose access control loads
 * the list at once, and awaits its answers. Only a missing file or a valid empty array can be
 * claimed; a list that cannot be read or decoded locks the bot. A claim holds in memory even if
 * storing it fails, but then ends with the object. A second Fixture on the same home plays the
 * restart.
 */
#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/engine/UserAccessControl.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <memory>

using namespace tessivane;
using namespace tessivane::test;

namespace {

const QString botId = QStringLiteral("bot-a");

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // The marker keeps a failed open apart from an empty file, which is a valid expectation in the
    // "empty file" row.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Has to run before the Fixture is built, since loading happens there. The file is closed on
// return, so the bytes are on disk by then. A failed QVERIFY leaves only this helper: the test is
// marked as failed but its body goes on.
void writeListFile(const QByteArray &bytes)
{
    QDir().mkpath(Paths::botDir(botId));
    QFile file(Paths::allowedUsersFile(botId));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Builds the access control with its "[acl] " lines captured.
struct Fixture {
    // Declared before acl because its constructor can already log, and the lambda then appends to
    // this list. The lambda holds this, so a Fixture must stay where it was built.
    QStringList lines;
    std::unique_ptr<UserAccessControl> acl = std::make_unique<UserAccessControl>(
        botId, [this](const QString &line) { lines << line; });
};

} // namespace

class TestUserAccessControl : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void loading_data();
    void loading();
    void unreadableFileLocksTheBot();
    void claimStoresOwnerCompactly();
    void onlyOneClaimSucceeds();
    void storedOwnerSurvivesRestart();
    void claimStandsWhenFolderCannotBeMade();
    void claimStandsWhenWriteFails();

private:
    std::unique_ptr<ScopedHome> m_home;
};

void TestUserAccessControl::init()
{
    m_home = std::make_unique<ScopedHome>();
}

void TestUserAccessControl::cleanup()
{
    // The hook outlives a test that fails halfway, and would make the writes of the next ones
    // fail. This runs after failures as well.
    setBeforeCommitHookForTesting({});
    m_home.reset();
}

void TestUserAccessControl::loading_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<QByteArray>("content");
    // Both the expected isEmpty and the expected outcome of a claim. For damaged files it is false
    // although nobody is allowed.
    QTest::addColumn<bool>("claimable");
    QTest::addColumn<QList<qint64>>("allowed");
    QTest::addColumn<bool>("decodeLogged");

    using Ids = QList<qint64>;
    QTest::newRow("missing file") << false << QByteArray() << true << Ids{} << false;
    QTest::newRow("empty array") << true << QByteArray("[]") << true << Ids{} << false;
    QTest::newRow("one owner") << true << QByteArray("[123456789]") << false << Ids{123456789} << false;
    QTest::newRow("two ids") << true << QByteArray("[1, 2]\n") << false << Ids{1, 2} << false;
    QTest::newRow("duplicates collapse") << true << QByteArray("[5,5]") << false << Ids{5} << false;
    // Both ends must survive exactly; a detour through double would round 9223372036854775807 up
    // to 9223372036854775808.
    QTest::newRow("64-bit ends") << true << QByteArray("[-9223372036854775808,9223372036854775807]") << false
                                 << Ids{std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()}
                                 << false;
    // A file that exists but does not decode must not hand the bot to the next writer.
    QTest::newRow("damaged") << true << QByteArray("[1,") << false << Ids{} << true;
    // No bytes at all is not JSON, so unlike a missing file or [] this does not count as an empty
    // list.
    QTest::newRow("empty file") << true << QByteArray() << false << Ids{} << true;
    QTest::newRow("a string") << true << QByteArray("\"123\"") << false << Ids{} << true;
    QTest::newRow("id as string") << true << QByteArray("[\"123\"]") << false << Ids{} << true;
    // One more than the largest qint64: it must be refused, not wrapped or rounded into some other
    // user's id.
    QTest::newRow("number too large") << true << QByteArray("[9223372036854775808]") << false << Ids{} << true;
    QTest::newRow("fraction") << true << QByteArray("[1.5]") << false << Ids{} << true;
    QTest::newRow("object") << true << QByteArray("{\"ids\":[1]}") << false << Ids{} << true;
}

void TestUserAccessControl::loading()
{
    QFETCH(bool, fileExists);
    QFETCH(QByteArray, content);
    QFETCH(bool, claimable);
    QFETCH(QList<qint64>, allowed);
    QFETCH(bool, decodeLogged);

    if (fileExists)
        writeListFile(content);
    Fixture f;
    QCOMPARE(f.acl->storePath(), QDir::homePath() + QStringLiteral("/.tessivane/bot-a/allowed_users.json"));
    QCOMPARE(await(f.acl->isEmpty()), claimable);
    for (qint64 id : allowed)
        QVERIFY(await(f.acl->isAllowed(id)));
    // No row lists 777, so it must be refused in each, also where the list is still open to a
    // claim.
    QVERIFY(!await(f.acl->isAllowed(777)));

    if (decodeLogged) {
        QCOMPARE(f.lines.size(), 1);
        QVERIFY2(f.lines[0].startsWith(QStringLiteral("[acl] failed to decode allowed_users path=")
                                       + f.acl->storePath() + QStringLiteral(" err=")),
                 qPrintable(f.lines[0]));
        // " err=" has 5 characters, so the line has to go on after it: the reason must not be
        // empty.
        QVERIFY(f.lines[0].size() > f.lines[0].indexOf(QStringLiteral(" err=")) + 5);
    } else {
        QVERIFY2(f.lines.isEmpty(), qPrintable(f.lines.join(u'\n')));
    }

    // Building never writes, and a refused claim leaves the file as it was.
    const bool claimed = await(f.acl->claimOwnership(777));
    QCOMPARE(claimed, claimable);
    // In the "empty array" row the claim succeeds and rewrites the file, so the old bytes are
    // compared only where it was refused.
    if (fileExists && !claimable)
        QCOMPARE(readAll(f.acl->storePath()), content);
    if (!claimable)
        QVERIFY(!await(f.acl->isAllowed(777)));
}

void TestUserAccessControl::unreadableFileLocksTheBot()
{
    // A folder where the file should be cannot be read as a file.
    QVERIFY(QDir().mkpath(Paths::allowedUsersFile(botId)));
    Fixture f;
    QCOMPARE(f.lines.size(), 1);
    QVERIFY2(f.lines[0].startsWith(QStringLiteral("[acl] failed to read allowed_users path=") + f.acl->storePath()),
             qPrintable(f.lines[0]));
    // False here means "not open to a claim", not "has users": the last check shows that nobody is
    // allowed either.
    QVERIFY(!await(f.acl->isEmpty()));
    QVERIFY(!await(f.acl->claimOwnership(1)));
    QVERIFY(!await(f.acl->isAllowed(1)));
    // The refused claim must not have replaced the folder with a file.
    QVERIFY(QFileInfo(f.acl->storePath()).isDir());
}

void TestUserAccessControl::claimStoresOwnerCompactly()
{
    Fixture f;
    QVERIFY(await(f.acl->isEmpty()));
    // Nothing has made the bot's folder in this home yet, so the claim has to create it before it
    // can write.
    QVERIFY(await(f.acl->claimOwnership(-42)));
    QCOMPARE(readAll(f.acl->storePath()), QByteArray("[-42]"));
    QVERIFY(!await(f.acl->isEmpty()));
    QVERIFY(await(f.acl->isAllowed(-42)));
    QVERIFY(f.lines.isEmpty());
}

void TestUserAccessControl::onlyOneClaimSucceeds()
{
    Fixture f;
    // Both users found the list empty before either claimed.
    QVERIFY(await(f.acl->isEmpty()));
    // Both claims are made before either is awaited, so the second meets a list that the first is
    // taking or has just taken. The call made first must win, in memory and in the file.
    auto first = f.acl->claimOwnership(1);
    auto second = f.acl->claimOwnership(2);
    QVERIFY(await(std::move(first)));
    QVERIFY(!await(std::move(second)));
    QVERIFY(await(f.acl->isAllowed(1)));
    QVERIFY(!await(f.acl->isAllowed(2)));
    QCOMPARE(readAll(f.acl->storePath()), QByteArray("[1]"));
}

void TestUserAccessControl::storedOwnerSurvivesRestart()
{
    {
        Fixture f;
        QVERIFY(await(f.acl->claimOwnership(123456789)));
    }
    // A new object on the same home can know the owner only from the file.
    Fixture again;
    QVERIFY(!await(again.acl->isEmpty()));
    QVERIFY(await(again.acl->isAllowed(123456789)));
    QVERIFY(!await(again.acl->claimOwnership(5)));
    QCOMPARE(readAll(again.acl->storePath()), QByteArray("[123456789]"));
}

void TestUserAccessControl::claimStandsWhenFolderCannotBeMade()
{
    // ~/.tessivane is a plain file, so the bot's folder cannot be made under it.
    QFile blocker(Paths::tessivaneDir());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    Fixture f;
    QVERIFY(await(f.acl->claimOwnership(9)));
    // Just one line: after the folder has failed, no second failure is reported for the write.
    QCOMPARE(f.lines.size(), 1);
    QVERIFY2(f.lines[0].startsWith(QStringLiteral("[acl] failed to create directory path=") + Paths::botDir(botId)
                                   + QStringLiteral(" err=")),
             qPrintable(f.lines[0]));
    QVERIFY(await(f.acl->isAllowed(9)));
    // An owner known only in memory closes the list to others just as a stored one does.
    QVERIFY(!await(f.acl->claimOwnership(10)));
}

void TestUserAccessControl::claimStandsWhenWriteFails()
{
    // Returning false makes the write fail before the file is put in place, while the folder can
    // still be created.
    setBeforeCommitHookForTesting([](const QString &) { return false; });
    Fixture f;
    QVERIFY(await(f.acl->claimOwnership(9)));
    QCOMPARE(f.lines.size(), 1);
    QVERIFY2(f.lines[0].startsWith(QStringLiteral("[acl] failed to persist allowed_users path=")
                                   + f.acl->storePath() + QStringLiteral(" err=")),
             qPrintable(f.lines[0]));
    QVERIFY(await(f.acl->isAllowed(9)));
    QVERIFY(!QFileInfo::exists(f.acl->storePath()));

    // Not stored: after a restart the bot has no owner again.
    setBeforeCommitHookForTesting({});
    Fixture again;
    QVERIFY(await(again.acl->isEmpty()));
}

QTEST_GUILESS_MAIN(TestUserAccessControl)
#include "tst_UserAccessControl.moc"
