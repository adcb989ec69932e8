/*
 * Checks how MCPManager adds and removes server entries in ~/.claude.json, working on real files
 * in a home directory that is set up anew for each test. A typical test writes a starting file,
 * lets the manager rewrite it, then compares the parsed result, or the bytes where the layout
 * matters. The recurring rule is that whatever was not asked to change must survive, and that a
 * file the manager can't use is reported and left as it was. The helpers find the file through the
 * current home, so they work only between init and cleanup. A file system wrapper near the end
 * plays a second program that writes at the same time.
 */
#include "Tessivane/mcp/MCPManager.h"
#include "Tessivane/mcp/MCPScanner.h"

#include "Tessivane/base/Paths.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace tessivane;

// Json values have no QTest printer. Member order carries no meaning here, so the
// values are compared as plain (sorted) json; both texts are shown on failure.
#define COMPARE_JSON(actual, expected)                                                                         \
    do {                                                                                                       \
        const nlohmann::json actualJson_ = (actual);                                                           \
        const nlohmann::json expectedJson_ = (expected);                                                       \
        QVERIFY2(actualJson_ == expectedJson_,                                                                 \
                 qPrintable(QString::fromStdString(actualJson_.dump() + "\n != " + expectedJson_.dump())));    \
    } while (false)

using tessivane::test::ScopedHome;

namespace {

// Asked for on each use and not stored, because the home directory changes from test to test.
QString configPath()
{
    return Paths::claudeGlobalConfig();
}

// The permission bits of a file as the system stores them (0600, 0640, ...).
int modeBits(const QString &path)
{
    struct stat info {};
    // stat follows links, so for a linked file this is the mode of its target. The mask drops the
    // file type bits, and -1 for a failed call equals no real mode.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

// A failed check here returns from this helper only. The test is marked as failed, but its caller
// runs on. The file is closed on return, so the content is on disk before the manager reads it.
void writeConfig(const QByteArray &content)
{
    QFile file(configPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

// Gives empty bytes for a file that can't be opened as well as for an empty one.
QByteArray readConfig()
{
    QFile file(configPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Throws if the file is missing or not valid JSON, so use it only where the file must be readable.
Json parsedConfig()
{
    return Json::parse(readConfig().toStdString());
}

// Empty args are left unset, so that no "args" member is written: commandEntry("npx") is stored as
// {"command":"npx"}.
MCPServerEntry commandEntry(const QString &command, const QStringList &args = {})
{
    MCPServerEntry entry;
    entry.command = command;
    if (!args.isEmpty())
        entry.args = args;
    return entry;
}

// Claude's own file as it looks in the wild: nested settings, numbers of every
// kind, unicode, slashes, and keys in no particular order.
const QByteArray kRealisticConfig = R"json({
  "numStartups": 42,
  "installMethod": "npm-global",
  "tipsHistory": {"memory-command": 3, "ide-hotkey": 12},
  "ratio": 0.125,
  "bigNumber": 18446744073709551615,
  "negative": -9007199254740993,
  "autoUpdates": false,
  "nothing": null,
  "userID": "ab\u00e9\u4e2d\ud83d\ude00",
  "projects": {
    "/home/me/app": {"allowedTools": ["Bash(npm test)"], "mcpServers": {"p": {"command": "p"}}, "history": []}
  },
  "mcpServers": {
    "remote": {"type": "http", "url": "https:\/\/example.com/mcp", "headers": {"Authorization": "Bearer abc"}},
    "keep": {"command": "/usr/local/bin/node", "args": ["server.js"], "env": {"TOKEN": "t"}, "disabled": true}
  },
  "oauthAccount": {"emailAddress": "me@example.com", "organizationRole": "admin"}
})json";

} // namespace

class TestMCPManager : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void readGlobalConfig_data();
    void readGlobalConfig();
    void addCreatesMissingFile();
    void removeCreatesMissingFile();
    void addThenRemoveKeepsEverythingElse();
    void addReplacesExistingEntryKeepingUnmodelledMembers();
    void writtenTextIsSortedAndEscapesSlashes();
    void removeOfAbsentNameStillRewrites();
    void nonObjectServerTableIsReplaced_data();
    void nonObjectServerTableIsReplaced();
    void largeConfigIsSwitched();
    void unusableFileIsNeverReplaced_data();
    void unusableFileIsNeverReplaced();
    void failedWriteReportsAndKeepsFile();
    void permissionsAndLinksSurvive();
    void concurrentRewriteIsNotLost();
    void scannerSeesWhatManagerWrote();

private:
    // Held from init to cleanup, so each test and each data row has a home directory of its own.
    std::unique_ptr<ScopedHome> m_home;
};

void TestMCPManager::init()
{
    m_home = std::make_unique<ScopedHome>();
}

void TestMCPManager::cleanup()
{
    m_home.reset();
}

void TestMCPManager::readGlobalConfig_data()
{
    QTest::addColumn<QByteArray>("content");
    // Tells a missing file from an empty one, since both rows carry the same empty content.
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("missing") << QByteArray() << false << QByteArray("{}");
    QTest::newRow("object") << QByteArray(R"({"b":1,"a":{"x":[1]}})") << true << QByteArray(R"({"b":1,"a":{"x":[1]}})");
    // Reading is lenient: broken text, an array and an empty file all read as an empty object.
    // Adding and removing must not rely on that, or they would replace such a file; see
    // unusableFileIsNeverReplaced.
    QTest::newRow("broken") << QByteArray(R"({"a":)") << true << QByteArray("{}");
    QTest::newRow("array") << QByteArray(R"([1,2])") << true << QByteArray("{}");
    QTest::newRow("empty file") << QByteArray() << true << QByteArray("{}");
}

void TestMCPManager::readGlobalConfig()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, exists);
    QFETCH(QByteArray, expected);
    if (exists)
        writeConfig(content);
    const Json config = MCPManager().readGlobalConfig();
    // COMPARE_JSON ignores member order, which is why the "object" row needs the extra check
    // below. Its file has "b" before "a", and sorted reading would give "a" first.
    COMPARE_JSON(config, Json::parse(expected.toStdString()));
    // Reading keeps the file's member order.
    if (QTest::currentDataTag() == QByteArrayView("object"))
        QCOMPARE(QString::fromStdString(config.begin().key()), QStringLiteral("b"));
}

void TestMCPManager::addCreatesMissingFile()
{
    MCPManager manager;
    QVERIFY(manager.addServer("x", commandEntry("npx")));
    COMPARE_JSON(parsedConfig(), Json::parse(R"({"mcpServers":{"x":{"command":"npx"}}})"));
    // A new file may come to hold keys: only its owner can read it.
    QCOMPARE(modeBits(configPath()), 0600);
}

void TestMCPManager::removeCreatesMissingFile()
{
    // Removing from a missing file succeeds and still writes one, with an empty server table.
    QVERIFY(MCPManager().removeServer("anything"));
    COMPARE_JSON(parsedConfig(), Json::parse(R"({"mcpServers":{}})"));
}

void TestMCPManager::addThenRemoveKeepsEverythingElse()
{
    writeConfig(kRealisticConfig);
    // Parsed from the text itself and not through the manager, so the comparisons below don't
    // depend on the code under test.
    const Json before = Json::parse(kRealisticConfig.toStdString());
    MCPManager manager;

    MCPServerEntry entry;
    entry.command = "npx";
    entry.args = QStringList{"-y", "@modelcontextprotocol/server-github"};
    entry.env = QMap<QString, QString>{{"GITHUB_PERSONAL_ACCESS_TOKEN", "ghp_secret"}};
    QVERIFY(manager.addServer("github", entry));

    Json afterAdd = parsedConfig();
    COMPARE_JSON(afterAdd["mcpServers"]["github"], entry.toJson());
    // With the new entry taken out again, the rest must equal the starting file. This shows that
    // adding touched nothing else at any depth.
    afterAdd["mcpServers"].erase("github");
    COMPARE_JSON(afterAdd, before);

    QVERIFY(manager.removeServer("github"));
    const Json afterRemove = parsedConfig();
    COMPARE_JSON(afterRemove, before);
    // Numbers come back exactly, including those past 2^53 and 2^63.
    QCOMPARE(afterRemove["bigNumber"].get<std::uint64_t>(), 18446744073709551615ull);
    // This number is one past 2^53 in size. Had it gone through a double, it would come back as
    // -9007199254740992.
    QCOMPARE(afterRemove["negative"].get<std::int64_t>(), -9007199254740993ll);
    QCOMPARE(QString::fromStdString(afterRemove["userID"].get<std::string>()), QString::fromUtf8("ab\u00e9\u4e2d\U0001F600"));

    // Another server of the file goes as asked and nothing else does.
    QVERIFY(manager.removeServer("keep"));
    Json expected = before;
    expected["mcpServers"].erase("keep");
    COMPARE_JSON(parsedConfig(), expected);
}

void TestMCPManager::addReplacesExistingEntryKeepingUnmodelledMembers()
{
    writeConfig(kRealisticConfig);
    MCPManager manager;

    // The panel passes the entry it scanned, which cannot carry "headers".
    MCPServerEntry remote;
    remote.type = "sse";
    remote.url = "https://example.com/sse";
    QVERIFY(manager.addServer("remote", remote));
    // "headers" was in the file but not in the entry passed in, so the manager must have merged
    // the entry into the old one. The \/ in the expected text is only another spelling of "/" and
    // parses to the same value.
    COMPARE_JSON(parsedConfig()["mcpServers"]["remote"],
             Json::parse(R"({"type":"sse","url":"https:\/\/example.com/sse","headers":{"Authorization":"Bearer abc"}})"));

    // Modelled fields the new entry lacks are gone; unmodelled ones stay.
    QVERIFY(manager.addServer("keep", commandEntry("python3")));
    // The old entry also had "args" and "env". The new one sets neither, so they must go instead
    // of being left over beside a different command.
    COMPARE_JSON(parsedConfig()["mcpServers"]["keep"], Json::parse(R"({"command":"python3","disabled":true})"));
    // Both names existed already, so they were replaced and none was added.
    QCOMPARE(parsedConfig()["mcpServers"].size(), std::size_t(2));
}

void TestMCPManager::writtenTextIsSortedAndEscapesSlashes()
{
    // Keys are out of order at each level (zeta before alpha, b before a, y before x), and slashes
    // occur both outside the server table and in the new entry. Sorting and escaping thus have to
    // cover the whole file, not just the part that changed.
    writeConfig(R"({"zeta":{"b":"/usr/local/bin/node","a":[{"y":1,"x":"a/b"}]},"alpha":1,"mcpServers":{"z":{},"a":{}}})");
    QVERIFY(MCPManager().addServer("m", commandEntry("/usr/bin/npx", {"-y", "pkg/sub"})));
    // Compared byte for byte, so the two-space indent, "{}" for an empty object and the final line
    // break all count. Only object members are sorted: "-y" stays ahead of the package name in
    // args.
    const QByteArray expected = R"({
  "alpha": 1,
  "mcpServers": {
    "a": {},
    "m": {
      "args": [
        "-y",
        "pkg\/sub"
      ],
      "command": "\/usr\/bin\/npx"
    },
    "z": {}
  },
  "zeta": {
    "a": [
      {
        "x": "a\/b",
        "y": 1
      }
    ],
    "b": "\/usr\/local\/bin\/node"
  }
}
)";
    QCOMPARE(readConfig(), expected);
}

void TestMCPManager::removeOfAbsentNameStillRewrites()
{
    writeConfig(R"({"b":{"d":1,"c":2},"a":"x/y","mcpServers":{"s":{"url":"https:\/\/h/p"}}})");
    const Json before = MCPManager().readGlobalConfig();
    QVERIFY(MCPManager().removeServer("not-there"));
    const QByteArray text = readConfig();
    // Even with nothing to remove, the file is written out in the sorted and escaped form: "a" now
    // comes before "b", and x/y has become x\/y.
    QVERIFY(text.startsWith("{\n  \"a\": \"x\\/y\",\n  \"b\": {\n    \"c\": 2,\n    \"d\": 1\n  },"));
    // Only the spelling has changed; the parsed content is the same as before the call.
    COMPARE_JSON(parsedConfig(), before);
}

void TestMCPManager::nonObjectServerTableIsReplaced_data()
{
    // Put into the file's text as it is, so each row must be a complete JSON value, quotes
    // included.
    QTest::addColumn<QByteArray>("servers");
    QTest::newRow("array") << QByteArray(R"(["a"])");
    QTest::newRow("string") << QByteArray(R"("a")");
    QTest::newRow("null") << QByteArray("null");
}

void TestMCPManager::nonObjectServerTableIsReplaced()
{
    QFETCH(QByteArray, servers);
    writeConfig(R"({"other":{"k":true},"mcpServers":)" + servers + "}");
    QVERIFY(MCPManager().addServer("x", commandEntry("x")));
    COMPARE_JSON(parsedConfig(), Json::parse(R"({"other":{"k":true},"mcpServers":{"x":{"command":"x"}}})"));

    // The add above has already turned the table into an object, so the bad value has to be
    // written again for the removal.
    writeConfig(R"({"other":{"k":true},"mcpServers":)" + servers + "}");
    QVERIFY(MCPManager().removeServer("x"));
    COMPARE_JSON(parsedConfig(), Json::parse(R"({"other":{"k":true},"mcpServers":{}})"));
}

void TestMCPManager::largeConfigIsSwitched()
{
    // Claude's history makes ~/.claude.json grow past 1 MiB; switching must still work.
    const QByteArray pad(2 << 20, 'a');
    // The padding alone is 2 << 20 = 2097152 bytes, twice the size named above.
    writeConfig("{\"pad\": \"" + pad + "\"}");
    QVERIFY(MCPManager().addServer("x", commandEntry("x")));
    const Json config = parsedConfig();
    QCOMPARE(config["pad"].get<std::string>().size(), size_t(pad.size()));
    COMPARE_JSON(config["mcpServers"], Json::parse(R"({"x":{"command":"x"}})"));
}

void TestMCPManager::unusableFileIsNeverReplaced_data()
{
    QTest::addColumn<QByteArray>("content");
    // Stored as an int, and the test casts the manager's error kind in the same way to compare
    // them.
    QTest::addColumn<int>("kind");
    // Text that doesn't parse and text that parses to something other than an object give the same
    // kind. "unreadable" is for what can't be read as an ordinary file of acceptable size.
    QTest::newRow("truncated") << QByteArray("{\"numStartups\": 3, \"mcpServers\": {") << int(MCPManagerError::Kind::notAnObject);
    QTest::newRow("empty") << QByteArray() << int(MCPManagerError::Kind::notAnObject);
    QTest::newRow("array") << QByteArray("[{\"mcpServers\":{}}]") << int(MCPManagerError::Kind::notAnObject);
    // JSON has no comments, so the file is refused as a whole and the user's note is not lost in a
    // rewrite.
    QTest::newRow("comment") << QByteArray("{\n// mine\n\"a\":1}") << int(MCPManagerError::Kind::notAnObject);
    // The content is empty for this row and the next two because the test makes the folder, pipe
    // or link itself, going by the row's name.
    QTest::newRow("folder") << QByteArray() << int(MCPManagerError::Kind::unreadable);
    // Neither may hang the switch or exhaust the app.
    QTest::newRow("FIFO") << QByteArray() << int(MCPManagerError::Kind::unreadable);
    QTest::newRow("link to /dev/zero") << QByteArray() << int(MCPManagerError::Kind::unreadable);
    // The padding is exactly 64 MiB and the JSON around it adds 11 bytes, which puts the file just
    // over. It is valid JSON, so the size alone causes the refusal.
    QTest::newRow("over 64 MiB") << "{\"pad\": \"" + QByteArray(qsizetype(64) << 20, 'a') + "\"}" << int(MCPManagerError::Kind::unreadable);
}

void TestMCPManager::unusableFileIsNeverReplaced()
{
    QFETCH(QByteArray, content);
    QFETCH(int, kind);
    // The row names are part of the logic here: renaming one in the data function sends it down
    // the wrong branch.
    const QByteArrayView tag(QTest::currentDataTag());
    const bool folder = tag == "folder";
    const bool special = tag == "FIFO" || tag == "link to /dev/zero";
    // The FIFO is tested before "special", which covers both device-like rows, so the later branch
    // is left with the link to /dev/zero.
    if (folder)
        QVERIFY(QDir().mkpath(configPath()));
    else if (tag == "FIFO")
        QCOMPARE(::mkfifo(QFile::encodeName(configPath()).constData(), 0600), 0);
    else if (special)
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), configPath()));
    else
        writeConfig(content);

    MCPManager manager;
    const auto added = manager.addServer("x", commandEntry("x"));
    QVERIFY(!added);
    QCOMPARE(int(added.error().kind), kind);
    QVERIFY(added.error().description().contains(u"~/.claude.json"));
    QVERIFY(added.error().description().contains(u"left unchanged"));
    // Removal is held to the same rule, and after the failed add it must still find the same
    // obstacle in place.
    const auto removed = manager.removeServer("x");
    QVERIFY(!removed);
    QCOMPARE(int(removed.error().kind), kind);

    // Each kind is checked for being what it was, in a way that suits it. Reading back the FIFO or
    // /dev/zero would block or never end, so only their type or link target is looked at.
    if (folder) {
        QVERIFY(QFileInfo(configPath()).isDir());
    } else if (tag == "FIFO") {
        struct stat info {};
        // lstat looks at the entry itself, so a link put in place of the pipe would be noticed.
        QCOMPARE(::lstat(QFile::encodeName(configPath()).constData(), &info), 0);
        QVERIFY(S_ISFIFO(info.st_mode));
    } else if (special) {
        QCOMPARE(QFileInfo(configPath()).symLinkTarget(), QStringLiteral("/dev/zero"));
    } else {
        QCOMPARE(readConfig(), content);
    }
    // No stray temporary file is left beside it.
    QCOMPARE(QDir(Paths::home()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{".claude.json"});
}

void TestMCPManager::failedWriteReportsAndKeepsFile()
{
    // HOME is a plain file, so nothing can be created under it.
    QTemporaryDir dir;
    const QString notAFolder = dir.path() + QStringLiteral("/file");
    QFile blocker(notAFolder);
    // Opening and closing creates an empty file; its size is checked again at the end.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Overrides the home set by init for the rest of this test. It must come before the manager is
    // used, which then looks for its file under a path that can't be a folder.
    qputenv("HOME", notAFolder.toUtf8());

    const auto added = MCPManager().addServer("x", commandEntry("x"));
    QVERIFY(!added);
    QCOMPARE(added.error().kind, MCPManagerError::Kind::writeFailed);
    QVERIFY(added.error().description().startsWith(u"~/.claude.json could not be written ("));
    QVERIFY(!added.error().detail.isEmpty());
    QCOMPARE(QFileInfo(notAFolder).size(), 0);
}

void TestMCPManager::permissionsAndLinksSurvive()
{
    writeConfig(R"({"a":1})");
    // Differs from the 0600 that a new file gets, so finding 0640 afterwards means the mode was
    // carried over and not set afresh.
    QVERIFY(::chmod(QFile::encodeName(configPath()).constData(), 0640) == 0);
    QVERIFY(MCPManager().addServer("x", commandEntry("x")));
    QCOMPARE(modeBits(configPath()), 0640);

    // A ~/.claude.json linked from a dotfiles folder stays a link; its target is updated.
    QTemporaryDir dotfiles;
    const QString target = dotfiles.path() + QStringLiteral("/claude.json");
    // Moves the file with the "x" just added, so the removal below has something to take out of
    // the link's target.
    QVERIFY(QFile::rename(configPath(), target));
    QVERIFY(QFile::link(target, configPath()));
    QVERIFY(MCPManager().removeServer("x"));
    QVERIFY(QFileInfo(configPath()).isSymLink());
    // Read through the target's own path. Through the link the test would also pass if the link
    // had been replaced by a new file.
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    COMPARE_JSON(Json::parse(file.readAll().toStdString()), Json::parse(R"({"a":1,"mcpServers":{}})"));
}

namespace {

// The real disk, with another program rewriting the file just after each of
// the manager's first `rewrites` reads of it.
class RewritingFileSystem final : public FileSystemAccessing {
public:
    RewritingFileSystem(int rewrites)
        : m_rewrites(rewrites)
    {
    }
    bool fileExists(const QString &path) const override { return m_disk.fileExists(path); }
    // Reads first and then changes the file, so the caller receives content that is already out of
    // date. The counter makes each version differ from the one before.
    std::expected<QByteArray, QString> readData(const QString &path) const override
    {
        auto data = m_disk.readData(path);
        if (m_rewrites > 0) {
            --m_rewrites;
            ++m_counter;
            // Replaces the whole file behind the manager's back, including a server entry that the
            // manager must not drop.
            writeConfig(QStringLiteral(R"({"numStartups":%1,"mcpServers":{"other":{"command":"o"}}})")
                            .arg(m_counter)
                            .toUtf8());
        }
        return data;
    }
    // Passed straight on: the other program interferes after reads only.
    std::expected<void, QString> writeData(const QByteArray &data, const QString &path) override
    {
        return m_disk.writeData(data, path);
    }

private:
    RealFileSystem m_disk;
    // readData is const in the interface but has to count down, hence mutable here and for the
    // counter.
    mutable int m_rewrites;
    mutable int m_counter = 0;
};

} // namespace

void TestMCPManager::concurrentRewriteIsNotLost()
{
    writeConfig(R"({"numStartups":0})");
    // With one rewrite, the first read returns numStartups 0 while the disk already holds 1 and
    // the server "other". Writing back what was read would lose both.
    MCPManager manager(std::make_shared<RewritingFileSystem>(1));
    QVERIFY(manager.addServer("x", commandEntry("x")));
    // The other program's change was read again, not overwritten.
    COMPARE_JSON(parsedConfig(),
             Json::parse(R"({"numStartups":1,"mcpServers":{"other":{"command":"o"},"x":{"command":"x"}}})"));

    // A file that never holds still is left alone with a clear error.
    MCPManager busy(std::make_shared<RewritingFileSystem>(1000));
    const auto result = busy.addServer("y", commandEntry("y"));
    QVERIFY(!result);
    QCOMPARE(result.error().kind, MCPManagerError::Kind::changedMeanwhile);
    QVERIFY(!parsedConfig()["mcpServers"].contains("y"));
}

void TestMCPManager::scannerSeesWhatManagerWrote()
{
    // If set, this could send the scanner to a configuration folder outside the test's home and
    // change the counts below.
    qunsetenv("XDG_CONFIG_HOME");
    writeConfig(kRealisticConfig);
    MCPManager manager;
    MCPScanner scanner;

    const auto before = scanner.scan(std::nullopt, {});
    // The servers "remote" and "keep". The one called "p" belongs to a project in the same file
    // and is not counted, as no project is given.
    QCOMPARE(before.size(), 2);

    MCPServerEntry entry;
    entry.type = "http";
    entry.url = "https://mcp.example.com/mcp";
    // Set but empty, which differs from unset. The equality check below needs this difference to
    // survive being written and scanned.
    entry.env = QMap<QString, QString>{};
    QVERIFY(manager.addServer("new-one", entry));
    // The second argument names the servers enabled for the bot, which is what isEnabledForBot
    // reflects below.
    auto after = scanner.scan(std::nullopt, {"new-one"});
    QCOMPARE(after.size(), 3);
    const auto it = std::find_if(after.begin(), after.end(), [](const auto &s) { return s.id == u"new-one"; });
    QVERIFY(it != after.end());
    QVERIFY(it->entry == entry);
    QVERIFY(it->isEnabledForBot);
    QCOMPARE(it->sources, QList<MCPConfigSource>{MCPConfigSource::globalClaude});

    QVERIFY(manager.removeServer("new-one"));
    // Scanned with the same arguments as the first time, so whole results can be compared: the add
    // and the remove leave no trace that the scanner can see.
    QCOMPARE(scanner.scan(std::nullopt, {}), before);
}

QTEST_GUILESS_MAIN(TestMCPManager)
#include "tst_MCPManager.moc"
