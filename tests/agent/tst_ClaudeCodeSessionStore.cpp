// Each chat's agent session and preferred model, on disk in sessions.json.

#include "Tessivane/agent/ClaudeCodeSessionStore.h"

#include "support/TestSupport.h"

#include <QFile>
#include <QTest>

using namespace tessivane;
using namespace std::chrono_literals;

namespace {

// A fixed "now" so that the seven-day edge is exact to the second.
const WallTime kNow = fromSecondsSince2001(800000000.0);

// A file that cannot be opened reads as empty bytes, the same as an empty file, so tests that care
// whether the file exists ask QFile::exists separately.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// QVERIFY returns from this helper alone: a failed open marks the test as failed, but the caller
// carries on. The destructor closes the file on return, so the bytes are on disk before a store is
// made.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// One session as the store writes it, created an hour before its last use and with three messages.
// The texts go in unescaped, so they must hold no quotes or backslashes. The last arg() call fills
// %3 to %5 in one pass, so a model name containing a percent marker is not expanded again.
QByteArray sessionJson(qint64 chatId, const QString &id, const QString &model, WallTime lastUsed)
{
    return QStringLiteral(R"({"id":"%1","chat_id":%2,"model":"%3","created_at":"%4","last_used":"%5","message_count":3})")
        .arg(id)
        .arg(chatId)
        .arg(model, iso8601(lastUsed - 3600s), iso8601(lastUsed))
        .toUtf8();
}

} // namespace

class TestClaudeCodeSessionStore : public QObject {
    Q_OBJECT

private:
    // Each call builds a fresh store over the same home folder, which is how the tests act out a
    // restart. The clock lambda reads m_now when it is called, so changing m_now later moves the
    // time of a store that already exists. Both lambdas hold this object's address.
    std::unique_ptr<ClaudeCodeSessionStore> makeStore()
    {
        ClaudeCodeSessionStore::Options options;
        options.logger = [this](const QString &line) { m_log.append(line); };
        options.now = [this] { return m_now; };
        return std::make_unique<ClaudeCodeSessionStore>(QStringLiteral("bot1"), options);
    }
    // Spelled out here rather than asked of the store, so that the store's own path can be checked
    // against it. The folder name has to match the bot name given in makeStore().
    QString storePath() const { return m_home->path() + QStringLiteral("/.tessivane/bot1/sessions.json"); }
    // Has to run before makeStore(), because the store reads its file while it is being
    // constructed. The folder is made first since opening a QFile does not create missing parents.
    void prepareFile(const QByteArray &bytes)
    {
        QDir().mkpath(m_home->path() + QStringLiteral("/.tessivane/bot1"));
        writeAll(storePath(), bytes);
    }

    std::unique_ptr<test::ScopedHome> m_home;
    QStringList m_log;
    WallTime m_now = kNow;

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row, so no row sees the files,
    // log lines or clock of the one before.
    void init()
    {
        m_home = std::make_unique<test::ScopedHome>();
        m_log.clear();
        m_now = kNow;
    }
    // Lets go of the home before the next init(). Otherwise the assignment there would construct
    // the new ScopedHome while the old one still existed, and destroy the old one afterwards.
    void cleanup() { m_home.reset(); }

    void newBotWritesNothingUntilFirstChange()
    {
        auto store = makeStore();
        // Construction creates the bot's folder but no file; the file appears with the first
        // recorded session, without a separate save call.
        QVERIFY(QFileInfo(storePath()).dir().exists());
        QCOMPARE(store->storePath(), storePath());
        QCOMPARE(store->model(42), std::nullopt);
        QVERIFY(!QFile::exists(storePath()));
        store->recordSession(42, "sess-a", "claude-sonnet-4-6");
        QVERIFY(QFile::exists(storePath()));
        QVERIFY(m_log.isEmpty());
    }

    // A second session for the same chat replaces id and model, raises the count from 1 to 2 and
    // moves lastUsed by the 90 seconds, while createdAt stays at the first call's time. The
    // negative chat id must survive as a key and through the file.
    void recordSessionTwiceRefreshesOneSession()
    {
        auto store = makeStore();
        store->recordSession(-100, "first", "claude-haiku-4-5");
        m_now = kNow + 90s;
        store->recordSession(-100, "second", "claude-opus-4-6");
        QCOMPARE(store->sessions().size(), 1u);
        const ClaudeSession &session = store->sessions().at(-100);
        QCOMPARE(session.id, QStringLiteral("second"));
        QCOMPARE(session.chatId, -100);
        QCOMPARE(session.model, QStringLiteral("claude-opus-4-6"));
        QCOMPARE(session.messageCount, 2);
        QVERIFY(session.createdAt == kNow);
        QVERIFY(session.lastUsed == kNow + 90s);
        QCOMPARE(store->model(-100), QStringLiteral("claude-opus-4-6"));

        // A new store reads back the same, dates to the whole second.
        auto reloaded = makeStore();
        const ClaudeSession &back = reloaded->sessions().at(-100);
        QCOMPARE(back.id, QStringLiteral("second"));
        QCOMPARE(back.messageCount, 2);
        QCOMPARE(iso8601(back.createdAt), iso8601(kNow));
        QCOMPARE(iso8601(back.lastUsed), iso8601(kNow + 90s));
    }

    // A preference alone answers model() but creates no session. Recording a session then
    // overrides it (opus to haiku), and a later preference is written into the live session too
    // (haiku to sonnet) without changing its id.
    void preferenceAndSessionModel()
    {
        auto store = makeStore();
        store->setPreferredModel(7, "claude-opus-4-5");
        QCOMPARE(store->sessions().size(), 0u);
        QCOMPARE(store->model(7), QStringLiteral("claude-opus-4-5"));
        store->recordSession(7, "s", "claude-haiku-4-5");
        QCOMPARE(store->model(7), QStringLiteral("claude-haiku-4-5"));
        store->setPreferredModel(7, "claude-sonnet-4-5");
        QCOMPARE(store->sessions().at(7).model, QStringLiteral("claude-sonnet-4-5"));
        QCOMPARE(store->sessions().at(7).id, QStringLiteral("s"));
    }

    void clearSessionRewritesEvenWhenEmpty()
    {
        auto store = makeStore();
        store->recordSession(1, "s", "m");
        store->clearSession(1);
        // recordSession() had also stored "m" as the chat's preference, so an empty answer here
        // means that clearing drops both the session and the preference.
        QCOMPARE(store->model(1), std::nullopt);
        // With the file gone, its return after the next call proves a write, even though chat 99
        // was unknown and nothing in memory changed.
        QFile::remove(storePath());
        store->clearSession(99);
        QVERIFY(QFile::exists(storePath()));
        const Json root = Json::parse(readAll(storePath()).toStdString());
        QVERIFY(root == (Json{{"sessions", Json::array()}, {"preferredModels", Json::array()}}));
    }

    // Pins the exact keys and date form on disk. kNow, 800000000 seconds after the start of 2001,
    // is 2026-05-09T06:13:20Z, and a first recording sets both dates to it, with a count of 1 and
    // a matching preference.
    void writesTheDocumentedForm()
    {
        auto store = makeStore();
        store->recordSession(5, "abc", "claude-sonnet-4-6");
        const Json root = Json::parse(readAll(storePath()).toStdString());
        const Json expected = Json::parse(R"({"sessions":[{"id":"abc","chat_id":5,"model":"claude-sonnet-4-6",)"
                                          R"("created_at":"2026-05-09T06:13:20Z","last_used":"2026-05-09T06:13:20Z",)"
                                          R"("message_count":1}],"preferredModels":[{"chat_id":5,"model":"claude-sonnet-4-6"}]})");
        QCOMPARE(root.dump(), expected.dump());
        // Parsing hides white space, so the indentation is looked for in the raw bytes.
        QVERIFY(readAll(storePath()).contains("\n  ")); // pretty-printed
    }

    // 604800 seconds are seven days. The kept session was created an hour before its last use, so
    // by its creation date it would be too old: age is counted from last_used. The unknown "extra"
    // key does not make the load fail.
    void expiryAtLoad()
    {
        // Exactly seven days old stays; one second more is dropped. The dropped
        // chat's preference outlives it.
        prepareFile("{\"sessions\":[" + sessionJson(1, "keep", "m1", kNow - 604800s) + ","
                    + sessionJson(2, "drop", "m2", kNow - 604801s)
                    + "],\"preferredModels\":[{\"chat_id\":2,\"model\":\"pref2\"}],\"extra\":true}");
        auto store = makeStore();
        QCOMPARE(store->sessions().size(), 1u);
        QCOMPARE(store->sessions().at(1).id, QStringLiteral("keep"));
        QCOMPARE(store->model(1), QStringLiteral("m1"));
        QCOMPARE(store->model(2), QStringLiteral("pref2"));
        // The test has changed nothing since the load, so a file with one session shows that
        // dropping an expired session writes the file back at once.
        const Json onDisk = Json::parse(readAll(storePath()).toStdString());
        QCOMPARE(onDisk["sessions"].size(), 1u);
        QCOMPARE(QString::fromStdString(onDisk["sessions"][0]["id"].get<std::string>()), QStringLiteral("keep"));
        QCOMPARE(onDisk["preferredModels"].size(), 2u); // the kept session's model became its preference
    }

    // Nothing expired and the form is current, so the load must not write. The original is compact
    // JSON, and a pretty-printed rewrite would change its bytes. Chat 3 still gets a model
    // although the preference list is empty.
    void recentFileIsLeftUntouched()
    {
        const QByteArray original = "{\"sessions\":[" + sessionJson(3, "s3", "m3", kNow - 60s)
                                    + "],\"preferredModels\":[]}";
        prepareFile(original);
        auto store = makeStore();
        QCOMPARE(store->model(3), QStringLiteral("m3"));
        QCOMPARE(readAll(storePath()), original);
    }

    void legacyArrayIsConverted_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("sessions");
        // 700000 seconds is past the 604800 allowed, so two of the three sessions remain.
        QTest::newRow("two recent, one old")
            << QByteArray("[" + sessionJson(10, "a", "ma", kNow - 10s) + "," + sessionJson(11, "b", "mb", kNow - 20s)
                          + "," + sessionJson(12, "old", "mc", kNow - 700000s) + "]")
            << 2;
        // Nothing to carry over, yet the file must still be turned from an array into an object.
        QTest::newRow("empty array") << QByteArray("[]") << 0;
    }
    // The older form is a bare array of sessions without preferences. After the load each kept
    // session's model is also its chat's preference, so both lists have the same length, and the
    // conversion is not logged as an error.
    void legacyArrayIsConverted()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, sessions);
        prepareFile(file);
        auto store = makeStore();
        QCOMPARE(int(store->sessions().size()), sessions);
        for (const auto &[chatId, session] : store->sessions())
            QCOMPARE(store->preferredModels().at(chatId), session.model);
        const Json onDisk = Json::parse(readAll(storePath()).toStdString());
        QVERIFY(onDisk.is_object());
        QCOMPARE(int(onDisk["sessions"].size()), sessions);
        QCOMPARE(int(onDisk["preferredModels"].size()), sessions);
        QVERIFY(m_log.isEmpty());
    }

    // One bad part rejects the whole file. The dates in these rows lie 128 days before kNow, so a
    // lenient reader would drop the sessions as expired and also end up empty; the log line is
    // what tells the two outcomes apart.
    void unreadableFiles_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("no preferredModels") << QByteArray("{\"sessions\":[]}");
        QTest::newRow("session without message_count")
            << QByteArray(R"({"sessions":[{"id":"a","chat_id":1,"model":"m","created_at":"2026-01-01T00:00:00Z",)"
                          R"("last_used":"2026-01-01T00:00:00Z"}],"preferredModels":[]})");
        QTest::newRow("fractional date")
            << QByteArray(R"([{"id":"a","chat_id":1,"model":"m","created_at":"2026-01-01T00:00:00.5Z",)"
                          R"("last_used":"2026-01-01T00:00:00Z","message_count":1}])");
        QTest::newRow("chat id as text")
            << QByteArray(R"([{"id":"a","chat_id":"1","model":"m","created_at":"2026-01-01T00:00:00Z",)"
                          R"("last_used":"2026-01-01T00:00:00Z","message_count":1}])");
        QTest::newRow("not json") << QByteArray("sessions: none");
    }
    void unreadableFiles()
    {
        QFETCH(QByteArray, file);
        prepareFile(file);
        auto store = makeStore();
        QCOMPARE(store->sessions().size(), 0u);
        QCOMPARE(store->preferredModels().size(), 0u);
        // Guards the index on the next line as well: QCOMPARE leaves the test when the log is
        // empty.
        QCOMPARE(m_log.size(), 1);
        QVERIFY2(m_log[0].startsWith(QStringLiteral("[session] failed to decode store ") + storePath() + QStringLiteral(": ")),
                 qPrintable(m_log[0]));
        QCOMPARE(readAll(storePath()), file); // left alone until the next save
        store->recordSession(1, "s", "m");
        QVERIFY(Json::parse(readAll(storePath()).toStdString()).is_object());
    }

    // Both entries were last used at the same moment, so the test fixes that one survives but not
    // which.
    void duplicateChatsKeepOneEntry()
    {
        prepareFile("[" + sessionJson(4, "one", "m", kNow - 5s) + "," + sessionJson(4, "two", "m", kNow - 5s) + "]");
        auto store = makeStore();
        QCOMPARE(store->sessions().size(), 1u);
    }

    void saveFailureIsLoggedAndKeepsMemory()
    {
        // The bot folder is a file: it cannot be created, and no save can succeed.
        QDir().mkpath(m_home->path() + QStringLiteral("/.tessivane"));
        writeAll(m_home->path() + QStringLiteral("/.tessivane/bot1"), "x");
        auto store = makeStore();
        // The constructor logs the folder failure and still yields a usable store, so the later
        // save failure is the second line of the log.
        QCOMPARE(m_log.size(), 1);
        QVERIFY(m_log[0].startsWith(QStringLiteral("[session] failed to create bot directory ")));
        store->recordSession(1, "s", "m");
        QCOMPARE(m_log.size(), 2);
        QVERIFY(m_log[1].startsWith(QStringLiteral("[session] failed to save store ") + storePath() + QStringLiteral(": ")));
        QCOMPARE(store->sessions().at(1).id, QStringLiteral("s"));
    }

    void changesAreSignalled()
    {
        auto store = makeStore();
        int sessionsSignals = 0;
        int modelSignals = 0;
        // Sender and receiver share a thread, so the lambdas run inside recordSession() and the
        // counts can be read right after it, without an event loop.
        connect(store.get(), &ClaudeCodeSessionStore::sessionsChanged, this, [&] { ++sessionsSignals; });
        connect(store.get(), &ClaudeCodeSessionStore::preferredModelsChanged, this, [&] { ++modelSignals; });
        store->recordSession(1, "s", "m");
        QCOMPARE(sessionsSignals, 1);
        QCOMPARE(modelSignals, 1);
    }
};

// Supplies a main() with a QCoreApplication, so no display is needed. The moc output is included
// below because a class with Q_OBJECT is defined in this .cpp.
QTEST_GUILESS_MAIN(TestClaudeCodeSessionStore)
#include "tst_ClaudeCodeSessionStore.moc"
