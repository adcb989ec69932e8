// Whole-entry writes to ~/.claude.json, the one-time backup before the first
// change, and the app's own store of switched-off servers.

#include "Tessivane/mcp/MCPManager.h"
#include "Tessivane/mcp/MCPSwitchedOffServers.h"

#include "Tessivane/base/Paths.h"

#include "support/TestSupport.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>

using namespace tessivane;
using tessivane::test::ScopedHome;

namespace {

// Gives -1 when stat fails, so a missing file fails a comparison with 0600 instead of slipping
// through. The mask drops the file-type bits and keeps the nine permission bits.
int modeBits(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// QVERIFY and QCOMPARE return from this helper only: a failed write is recorded against the
// running test, but the test itself carries on. Opening for write does not create missing parent
// folders.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

// An unreadable file and an empty one both give an empty array, so this only proves something when
// compared with non-empty content.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The raw string keeps each \/ as two characters, although JSON reads it as a plain slash. Byte
// comparisons with this text therefore also notice a file that was parsed and written out again.
const QByteArray kConfig = R"({
  "numStartups": 7,
  "theme": "dark",
  "mcpServers": {
    "remote": {"type": "http", "url": "https:\/\/mcp.example.com/mcp", "headers": {"Authorization": "Bearer secret"}, "timeout": 30000},
    "local": {"command": "node", "args": ["server.js"], "env": {"API_KEY": "k"}}
  },
  "projects": {"/home/me/app": {"allowedTools": []}}
})";

} // namespace

class TestMCPSwitchedOff : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void addServerEntryCopiesTheWholeEntry()
    {
        ScopedHome home;
        writeFile(Paths::claudeGlobalConfig(), kConfig);
        const Json entry = Json::parse(R"({"url":"https:\/\/x/sse","type":"sse","headers":{"X-Team":"a"},"oauth":{"clientId":"c"}})");
        MCPManager manager;
        // The entry has members that MCPServerEntry does not model, such as headers and oauth, so
        // a detour through that type would lose them.
        QVERIFY(manager.addServerEntry(QStringLiteral("new"), entry));
        // Written with the file's sorted members: the same value.
        QVERIFY(nlohmann::json(*manager.serverEntry(QStringLiteral("new"))) == nlohmann::json(entry));
        // Everything else of the file is still there.
        const Json config = manager.readGlobalConfig();
        QVERIFY(config["numStartups"] == Json(7));
        QVERIFY(config["theme"] == Json("dark"));
        QVERIFY(config["projects"].contains("/home/me/app"));
        QVERIFY(config["mcpServers"]["remote"]["headers"]["Authorization"] == Json("Bearer secret"));

        // An entry has to be a JSON object; an array is refused.
        QVERIFY(!manager.addServerEntry(QStringLiteral("bad"), Json::array()));
    }

    void takeServerYieldsTheEntry()
    {
        ScopedHome home;
        writeFile(Paths::claudeGlobalConfig(), kConfig);
        MCPManager manager;
        const auto before = manager.serverEntry(QStringLiteral("remote"));
        QVERIFY(before);
        const auto taken = manager.takeServer(QStringLiteral("remote"));
        QVERIFY(taken);
        // The outer level of the result tells whether the operation worked, the inner one whether
        // there was an entry. Taking a name that is already gone is a success with an empty
        // inside, not an error.
        QVERIFY(*taken == before);
        QVERIFY(!manager.serverEntry(QStringLiteral("remote")));
        const auto none = manager.takeServer(QStringLiteral("remote"));
        QVERIFY(none);
        QVERIFY(!*none);
    }

    void backupIsWrittenOnceBeforeTheFirstChange()
    {
        ScopedHome home;
        writeFile(Paths::claudeGlobalConfig(), kConfig);
        QVERIFY(!QFileInfo::exists(MCPManager::backupPath()));
        MCPManager manager;
        QVERIFY(manager.removeServer(QStringLiteral("local")));
        // The copy still holds "local", which shows it was made from the bytes before the removal.
        QCOMPARE(readFile(MCPManager::backupPath()), kConfig);
        // The config can hold tokens and keys, so its copy must be readable by the owner alone.
        QCOMPARE(modeBits(MCPManager::backupPath()), 0600);
        // Later changes leave the first copy alone.
        QVERIFY(manager.removeServer(QStringLiteral("remote")));
        QCOMPARE(readFile(MCPManager::backupPath()), kConfig);
    }

    void noChangeWithoutTheBackup()
    {
        ScopedHome home;
        writeFile(Paths::claudeGlobalConfig(), kConfig);
        // A file where the app's folder goes: the backup cannot be written.
        writeFile(Paths::tessivaneDir(), "in the way");
        MCPManager manager;
        const auto removed = manager.removeServer(QStringLiteral("local"));
        QVERIFY(!removed);
        QCOMPARE(removed.error().kind, MCPManagerError::Kind::backupFailed);
        // A failed backup has to stop the change before the config is touched, down to the last
        // byte.
        QCOMPARE(readFile(Paths::claudeGlobalConfig()), kConfig);
    }

    void aLinkInTheBackupsPlaceIsNotFollowed()
    {
        ScopedHome home;
        writeFile(Paths::claudeGlobalConfig(), kConfig);
        QVERIFY(QDir().mkpath(Paths::tessivaneDir()));
        // The target is never created, so the link dangles. If the backup were written through it,
        // the target would come into being.
        const QString target = home.path() + QStringLiteral("/elsewhere");
        QVERIFY(QFile::link(target, MCPManager::backupPath()));
        MCPManager manager;
        QVERIFY(manager.removeServer(QStringLiteral("local")));
        QVERIFY(!QFileInfo::exists(target));
    }

    void noBackupOfAFileThatWasNotThere()
    {
        ScopedHome home;
        MCPManager manager;
        // Adding to a config that does not exist yet succeeds, and with no earlier content there
        // is nothing to save.
        QVERIFY(manager.addServerEntry(QStringLiteral("a"), Json::parse(R"({"command":"a"})")));
        QVERIFY(!QFileInfo::exists(MCPManager::backupPath()));
    }

    void switchedOffStoreRoundTrip()
    {
        ScopedHome home;
        MCPSwitchedOffServers store;
        QVERIFY(store.entries().isEmpty());
        // The number is 2^64 - 1, the largest unsigned 64-bit value; a trip through a double or a
        // signed integer would change it.
        const Json remote = Json::parse(R"({"type":"http","url":"https:\/\/x","headers":{"Authorization":"Bearer s"},"n":18446744073709551615})");
        const Json local = Json::parse(R"({"command":"node","args":["a"]})");
        QVERIFY(store.put(QStringLiteral("remote"), remote));
        QVERIFY(store.put(QStringLiteral("local"), local));
        QCOMPARE(modeBits(MCPSwitchedOffServers::path()), 0600);
        QCOMPARE(modeBits(Paths::tessivaneDir()), 0700);

        // A second object can only know these entries from the file, so this checks what was
        // really stored.
        MCPSwitchedOffServers again;
        QVERIFY(again.entry(QStringLiteral("remote")) == std::optional(remote));
        // Member order is kept, so the entry goes back exactly as it was.
        QCOMPARE(QString::fromStdString(again.entry(QStringLiteral("remote"))->dump()), QString::fromStdString(remote.dump()));
        QCOMPARE(again.entries().size(), 2);
        // Entries come back in the order they were put: sorted by name, "local" would be first.
        QCOMPARE(again.entries().first().first, QStringLiteral("remote"));

        QVERIFY(again.remove(QStringLiteral("remote")));
        // Removing a name that is not stored counts as success.
        QVERIFY(again.remove(QStringLiteral("never")));
        // The first object sees a removal made through the second, so it must not answer from an
        // old copy in memory.
        QVERIFY(!store.entry(QStringLiteral("remote")));
        QCOMPARE(store.entries().size(), 1);

        // A store that does not parse counts as empty and is not read as anything else.
        writeFile(MCPSwitchedOffServers::path(), "{not json");
        // "local" was still stored a moment ago, so the empty result comes from the broken file.
        QVERIFY(store.entries().isEmpty());
    }
};

// The guiless main sets up a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestMCPSwitchedOff)
#include "tst_MCPSwitchedOff.moc"
