/*
 * These tests drive BotManager through its public calls and compare three places: the bot list in
 * memory, the bots.json file, and the secrets held by the Secret Service. A typical test makes a
 * temporary home, writes a store by hand, constructs a manager, runs loadFast, and then reads all
 * three back. The store must be written before loading starts, since the load is what reads it and
 * moves its secrets out. Secrets live in the session's service and not in the temporary home, so
 * tests that save some delete them at the end. The later tests cover console output, skill scans
 * and the skills manifest, and the last one repeats loading with no Secret Service.
 */
#include "Tessivane/base/Clock.h"
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/fleet/BotManager.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <thread>

#include <sys/stat.h>

using namespace tessivane;
using test::inChildWithoutSecretService;
using test::runInChildWithoutSecretService;
using namespace std::chrono_literals;

namespace {

// One store element with the required keys; `extra` adds or replaces keys.
Json element(const QString &id, Json extra = Json::object())
{
    // These eight keys are enough for a record to load. There is no token, mode or permissionMode
    // here, so a test that needs a token in the file passes it in `extra`, or saves it in the
    // Secret Service beforehand.
    Json json = {{"id", toStd(id)},      {"name", "Bot " + toStd(id)},
                 {"description", "d"},   {"projectDir", "/home/me/project"},
                 {"model", "claude-sonnet-4-5"}, {"whisperMethod", "none"},
                 {"whisperModelSize", "base"},   {"createdAt", 788918400.5}};
    // A null value in `extra` is stored as null and does not remove the key. Tests that need a key
    // missing erase it from the result.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        json[it.key()] = it.value();
    return json;
}

// On a failed open QVERIFY returns from this helper alone: the test is marked as failed, but its
// body runs on. The file is closed when the helper ends, so the bytes are on disk before a manager
// reads them.
void writeStore(const QByteArray &bytes)
{
    // Callers write the store before they construct a manager, so the folder that the manager
    // would create may not exist yet.
    QDir().mkpath(Paths::tessivaneDir());
    QFile file(Paths::botsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// For tests where the content matters and the layout does not. A test that compares bytes
// afterwards uses the other overload with bytes it has kept.
void writeStore(const Json &json)
{
    writeStore(QByteArray::fromStdString(json.dump(2)));
}

// A missing file gives empty bytes, which the parse in readStore then rejects with an exception.
QByteArray readStoreBytes()
{
    QFile file(Paths::botsFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each call reads the file again and returns its own copy, so a value kept from before a save does
// not show what that save wrote.
Json readStore()
{
    return Json::parse(readStoreBytes().toStdString());
}

// Keeps the list's order, so comparing the result checks the order of the bots as well as which
// ones are there.
QStringList ids(const QList<BotConfig> &bots)
{
    QStringList list;
    for (const BotConfig &bot : bots)
        list << bot.id;
    return list;
}

// The same for the file, in record order. It includes records that the manager keeps in the store
// but does not load, which is how tests tell held-back bots from dropped ones.
QStringList storeIds()
{
    QStringList list;
    for (const Json &e : readStore())
        list << QString::fromStdString(e["id"].get<std::string>());
    return list;
}

// The id is fresh on each call, so bots from different tests do not share entries in the Secret
// Service. The openaiKey stays unset; tests that need one set it themselves.
BotConfig newBot(const QString &token)
{
    BotConfig bot;
    bot.id = BotConfig::generateID();
    bot.name = QStringLiteral("Fresh");
    bot.description = QStringLiteral("A new bot");
    bot.token = token;
    bot.projectDir = QStringLiteral("/home/me/project");
    bot.model = QStringLiteral("claude-haiku-4-5");
    bot.mode = QStringLiteral("developer");
    bot.whisperMethod = QStringLiteral("none");
    bot.whisperModelSize = QStringLiteral("base");
    bot.permissionMode = QStringLiteral("interactive");
    // 788918400 is 9131 days of 86400 seconds: 25 years with six leap days, so a whole number of
    // days after the start of 2001.
    bot.createdAt = fromSecondsSince2001(788918400.0);
    return bot;
}

// Loads under a manual clock, moving it past the splash minimum.
void loadFast(BotManager &manager)
{
    // The override lasts only for this function. The manager may have been constructed under the
    // real clock; what counts is that loadBots is called under the manual one.
    ManualClock clock;
    ScopedClockOverride override(clock);
    auto task = manager.loadBots();
    // Runs the event loop until the load has done its work and sleeps for the rest of the splash
    // time, or has ended without needing a sleep. Advancing by the full minimum is then enough, as
    // the remaining sleep cannot be longer than that.
    QTRY_VERIFY(clock.pendingSleepers() == 1 || !manager.isLoading());
    clock.advance(BotManager::kSplashMinimum);
    test::await(std::move(task));
    QVERIFY(!manager.isLoading());
}

// lstat looks at the path itself, so a link is not followed. A failure returns all bits set, which
// no masked mode can equal, so a comparison with an expected mode fails.
mode_t modeOf(const QString &path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return mode_t(-1);
    // The mask removes the file type: a regular file's 0100600 becomes 0600.
    return status.st_mode & 07777;
}

// Returns bare file names, so callers add the folder before opening one.
QStringList corruptFiles()
{
    return QDir(Paths::tessivaneDir()).entryList({"bots.json.corrupt-*"}, QDir::Files);
}

// The real Secret Service, with a hook before every token save.
struct HookedSecretStore final : BotSecretStoring {
    RealBotSecretStore real;
    // Called with the id of the bot whose token is about to be saved. While it is empty, saves go
    // straight through.
    std::function<void(const QString &botId)> beforeTokenSave;
    QCoro::Task<bool> saveToken(QString botId, QString token) override
    {
        // saveToken is a plain function that returns the real store's task, so the hook runs to
        // its end before the real save has even begun. Calling an empty std::function would throw,
        // hence the check.
        if (beforeTokenSave)
            beforeTokenSave(botId);
        return real.saveToken(std::move(botId), std::move(token));
    }
    QCoro::Task<bool> saveOpenAIKey(QString botId, QString key) override
    {
        return real.saveOpenAIKey(std::move(botId), std::move(key));
    }
    QCoro::Task<std::optional<QString>> loadToken(QString botId) override { return real.loadToken(std::move(botId)); }
    QCoro::Task<std::optional<QString>> loadOpenAIKey(QString botId) override
    {
        return real.loadOpenAIKey(std::move(botId));
    }
    QCoro::Task<> deleteSecrets(QString botId) override { return real.deleteSecrets(std::move(botId)); }
};

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot of the same name. The class has no data members: each test builds
// its own home and manager, so none depends on what another left behind.
class TestBotManager : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void firstRunCreatesFoldersAndWritesNothing();
    void splashHoldsForTheMinimum();
    void slowLoadDoesNotWaitFurther();
    void legacySecretsMoveToTheSecretService();
    void recordsReadWithDefaults();
    void dropRules_data();
    void dropRules();
    void unreadableStoreIsKeptAside_data();
    void unreadableStoreIsKeptAside();
    void addAfterUnreadableStoreKeepsTheOldFile();
    void tokenThatCannotBeReadHoldsTheBotBack();
    void heldBackRecordKeepsNoMovedSecret();
    void storesAreOwnerOnly();
    void unusableIdsAreKeptButNotLoaded();
    void addAndUpdate();
    void updateOfUnknownBotWritesNothing();
    void deletedBotsSecretsStayDeleted_data();
    void deletedBotsSecretsStayDeleted();
    void consoleLinesFromAnyThread();
    void skillsScanPublishesAList();
    void anOlderSkillsScanNeverOverwritesANewerOne();
    void skillsManifest();
    void skillsManifestFolderFailure();
    void skillsManifestNeverWritesThroughALink_data();
    void skillsManifestNeverWritesThroughALink();
    void withoutSecretServiceLegacyStoreStaysUntouched();
};

// Runs once before the tests. If it fails, Qt Test runs none of them, so a missing session bus
// shows up as one clear message and not as a failure in each test.
void TestBotManager::initTestCase()
{
    // Avatar fetches started by loading must never leave this machine.
    qputenv("TELEGRAM_API_URL", "http://127.0.0.1:9");
    // The child process is let through because its bus is meant to be unreachable.
    if (!inChildWithoutSecretService() && qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QFAIL("needs a session bus with an unlocked gnome-keyring (scripts/test-session.sh)");
}

void TestBotManager::firstRunCreatesFoldersAndWritesNothing()
{
    // Every test but the last needs a working Secret Service, so each begins with this skip when
    // it finds itself in the child process.
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    QVERIFY(!QFileInfo::exists(Paths::tessivaneDir()));
    BotManager manager([] { return true; });
    // The folders are there right after construction, before any load. isLoading is true from the
    // start as well, so there is no moment when an empty list could pass for a finished load.
    QVERIFY(QFileInfo(Paths::tessivaneDir()).isDir());
    QVERIFY(QFileInfo(Paths::avatarsDir()).isDir());
    QCOMPARE(manager.initError(), std::nullopt);
    QVERIFY(manager.isLoading());
    loadFast(manager);
    QVERIFY(manager.bots().isEmpty());
    // Loading an absent store leaves it absent; the file first appears when there is something to
    // save.
    QVERIFY(!QFileInfo::exists(Paths::botsFile()));
}

void TestBotManager::splashHoldsForTheMinimum()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    ManualClock clock;
    // The manual clock must be in place before loadBots, so that the start of the load and its
    // sleep are both measured on it.
    ScopedClockOverride override(clock);
    BotManager manager([] { return true; });
    QSignalSpy loading(&manager, &BotManager::isLoadingChanged);
    auto task = manager.loadBots();
    // The clock moves only once the load is asleep. After 1499 ms it must still be loading; one
    // more millisecond makes 1500 and lets it finish.
    QTRY_COMPARE(clock.pendingSleepers(), 1);
    clock.advance(1499ms);
    // Gives a load that woke too early the chance to finish here, so that the next check would
    // catch it.
    QCoreApplication::processEvents();
    QVERIFY(manager.isLoading());
    QCOMPARE(loading.count(), 0);
    clock.advance(1ms);
    test::await(std::move(task));
    QVERIFY(!manager.isLoading());
    QCOMPARE(loading.count(), 1);
}

void TestBotManager::slowLoadDoesNotWaitFurther()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    const QString id = BotConfig::generateID();
    // The record written below has no token, so the load has to ask the Secret Service for this
    // one and cannot finish before the clock is moved.
    QVERIFY(test::await(RealBotSecretStore().saveToken(id, "1:slow")));
    writeStore(Json::array({element(id)}));
    ManualClock clock;
    ScopedClockOverride override(clock);
    BotManager manager([] { return true; });
    // The load waits on the Secret Service; two seconds pass meanwhile.
    auto task = manager.loadBots();
    QVERIFY(manager.isLoading());
    // Two seconds is more than the 1.5 second minimum, so nothing is left to sleep. If the load
    // slept after this it would not wake, since nothing moves the clock again.
    clock.advance(2s);
    test::await(std::move(task));
    QVERIFY(!manager.isLoading());
    QCOMPARE(clock.pendingSleepers(), 0);
    QCOMPARE(ids(manager.bots()), QStringList{id});
    test::await(RealBotSecretStore().deleteSecrets(id));
}

void TestBotManager::legacySecretsMoveToTheSecretService()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    const QString a = BotConfig::generateID();
    const QString b = BotConfig::generateID();
    // Bot a has both secrets in the file and bot b only a token, so the move is tested with and
    // without an OpenAI key.
    writeStore(Json::array({element(a, {{"token", "11:aaa"}, {"openaiKey", "sk-a"}}), element(b, {{"token", "22:bbb"}})}));
    BotManager manager([] { return true; });
    loadFast(manager);

    // The ids are compared first because a failed QCOMPARE leaves the test, which keeps the
    // indexing below within range.
    QCOMPARE(ids(manager.bots()), (QStringList{a, b}));
    QCOMPARE(manager.bots()[0].token, QStringLiteral("11:aaa"));
    QCOMPARE(manager.bots()[0].openaiKey, QStringLiteral("sk-a"));
    const QByteArray stored = readStoreBytes();
    // The search runs over the raw bytes, so a secret's key would be found at any depth of the
    // JSON, not just where a record normally holds it.
    QVERIFY(!stored.contains("\"token\""));
    QVERIFY(!stored.contains("\"openaiKey\""));
    QVERIFY(!stored.contains("11:aaa"));
    RealBotSecretStore secrets;
    QCOMPARE(test::await(secrets.loadToken(a)), std::optional<QString>("11:aaa"));
    QCOMPARE(test::await(secrets.loadOpenAIKey(a)), std::optional<QString>("sk-a"));
    QCOMPARE(test::await(secrets.loadToken(b)), std::optional<QString>("22:bbb"));

    // The next start reads them back from the Secret Service.
    BotManager again([] { return true; });
    loadFast(again);
    QCOMPARE(again.bots()[1].token, QStringLiteral("22:bbb"));
    QCOMPARE(again.bots()[0].openaiKey, QStringLiteral("sk-a"));
    test::await(secrets.deleteSecrets(a));
    test::await(secrets.deleteSecrets(b));
}

void TestBotManager::recordsReadWithDefaults()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    const QString id = BotConfig::generateID();
    // The token makes the load move a secret and rewrite the store, which the check of the written
    // record relies on. The null mode must read like a missing one, and the unknown key must not
    // make the record unreadable.
    writeStore(Json::array({element(id, {{"token", "33:ccc"}, {"mode", nullptr}, {"unknownKey", 5}})}));
    BotManager manager([] { return true; });
    loadFast(manager);
    QCOMPARE(manager.bots().size(), 1);
    const BotConfig &bot = manager.bots().first();
    QCOMPARE(bot.mode, QStringLiteral("developer"));
    QCOMPARE(bot.permissionMode, QStringLiteral("interactive"));
    QCOMPARE(bot.shortDescription, QString());
    QCOMPARE(bot.voiceReplyEnabled, false);
    QCOMPARE(bot.openaiKey, QString());
    // Rewritten by the migration with the twelve keys.
    const Json written = readStore()[0];
    // The record went in with eleven keys, eight from element and three extra. Without the token
    // at most ten of them remain, so at least two of the twelve are defaults written out.
    QCOMPARE(written.size(), std::size_t(12));
    QCOMPARE(written["mode"].get<std::string>(), std::string("developer"));
    // The "bots" property offers each bot as a map of plain values. The token is left out of it,
    // while the C++ accessor bots() does carry it.
    QVariantMap view = manager.property("bots").toList().first().toMap();
    QCOMPARE(view.value("id").toString(), id);
    QVERIFY(!view.contains("token"));
    test::await(RealBotSecretStore().deleteSecrets(id));
}

// Each row changes the token or the folder of one bot and says whether that bot survives the load.
void TestBotManager::dropRules_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("projectDir");
    QTest::addColumn<bool>("kept");
    QTest::newRow("usable") << "44:ok" << "/home/me/p" << true;
    QTest::newRow("token of two spaces") << "  " << "/home/me/p" << false;
    QTest::newRow("token of a tab") << "\t" << "/home/me/p" << false;
    // Spaces and tabs alone make a token blank, but a line feed does not, so this bot is kept.
    QTest::newRow("token of a line feed") << "\n" << "/home/me/p" << true;
    QTest::newRow("empty folder") << "44:ok" << "" << false;
    QTest::newRow("lone slash") << "44:ok" << "/" << false;
    // Five characters long, yet dropped: the folder is judged without its surrounding spaces,
    // which leaves the lone slash.
    QTest::newRow("slash with spaces") << "44:ok" << "  /  " << false;
    QTest::newRow("one character") << "44:ok" << "x" << false;
    // Two characters are enough. The folder need not be absolute, nor exist.
    QTest::newRow("two letters") << "44:ok" << "ab" << true;
}

void TestBotManager::dropRules()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    QFETCH(QString, token);
    QFETCH(QString, projectDir);
    QFETCH(bool, kept);
    test::ScopedHome home;
    const QString keeper = BotConfig::generateID();
    const QString probe = BotConfig::generateID();
    // The keeper shows that dropping one record does not affect its neighbour.
    writeStore(Json::array({element(keeper, {{"token", "55:keeper"}}),
                            element(probe, {{"token", toStd(token)}, {"projectDir", toStd(projectDir)}})}));
    BotManager manager([] { return true; });
    loadFast(manager);
    const QStringList expected = kept ? QStringList{keeper, probe} : QStringList{keeper};
    QCOMPARE(ids(manager.bots()), expected);
    // A dropped bot also disappears from the file, unlike a held-back bot or one with an unusable
    // id, whose records stay in it.
    QCOMPARE(storeIds(), expected);
    RealBotSecretStore secrets;
    test::await(secrets.deleteSecrets(keeper));
    test::await(secrets.deleteSecrets(probe));
}

// `reason` is a piece of text that the log line must contain, such as the name of the key that
// could not be read.
void TestBotManager::unreadableStoreIsKeptAside_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    QTest::newRow("truncated") << QByteArray(R"([{"id": "abc", "name":)") << "";
    QTest::newRow("not an array") << QByteArray(R"({"id": "abc"})") << "not a JSON array";
    QTest::newRow("missing model")
        << QByteArray::fromStdString(Json::array({[] { Json e = element("abc"); e.erase("model"); return e; }()}).dump())
        << "model";
    // A value of the wrong type makes the store unreadable; it is not replaced by a default the
    // way a null mode is.
    QTest::newRow("wrong type")
        << QByteArray::fromStdString(Json::array({element("abc", {{"voiceReplyEnabled", "yes"}})}).dump())
        << "voiceReplyEnabled";
    // The first record is well formed, but one bad record rejects the whole store, so neither bot
    // is loaded.
    QTest::newRow("one bad element of two")
        << QByteArray::fromStdString(Json::array({element("abc"), element("def", {{"createdAt", "today"}})}).dump())
        << "createdAt";
}

void TestBotManager::unreadableStoreIsKeptAside()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    test::ScopedHome home;
    writeStore(bytes);
    BotManager manager([] { return true; });
    // The spy must exist before the load, because the failure is reported while loading.
    QSignalSpy logged(&manager, &BotManager::logged);
    loadFast(manager);
    QVERIFY(manager.bots().isEmpty());
    QVERIFY(!logged.isEmpty());
    // The outer list holds the signals in order and the inner one the arguments of a signal, so
    // this is the text of the first line logged.
    const QString line = logged.first().first().toString();
    QVERIFY2(line.startsWith("[bot-manager] failed to load bots store " + Paths::botsFile() + ": "), qPrintable(line));
    QVERIFY2(line.contains(reason), qPrintable(line));
    const QStringList kept = corruptFiles();
    QCOMPARE(kept.size(), 1);
    QVERIFY(QRegularExpression("^bots\\.json\\.corrupt-\\d+$").match(kept.first()).hasMatch());
    QFile keptFile(Paths::tessivaneDir() + "/" + kept.first());
    QVERIFY(keptFile.open(QIODevice::ReadOnly));
    // The old store is kept byte for byte under the new name. As bots.json itself is gone
    // afterwards, it is moved aside and not just copied.
    QCOMPARE(keptFile.readAll(), bytes);
    QVERIFY(!QFileInfo::exists(Paths::botsFile()));
    QVERIFY(manager.initError().has_value());
    // The start-up error names the kept file, so the user can find the old data.
    QVERIFY(manager.initError()->contains(kept.first()));
}

void TestBotManager::addAfterUnreadableStoreKeepsTheOldFile()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    writeStore(QByteArray("[{\"id\":"));
    BotManager manager([] { return true; });
    loadFast(manager);
    const BotConfig bot = newBot("66:new");
    QVERIFY(test::await(manager.addBot(bot)));
    // The save starts a new store holding just the added bot. Nothing is merged from the file set
    // aside, and that file is still there afterwards.
    QCOMPARE(storeIds(), QStringList{bot.id});
    QCOMPARE(corruptFiles().size(), 1);
    test::await(RealBotSecretStore().deleteSecrets(bot.id));
}

void TestBotManager::tokenThatCannotBeReadHoldsTheBotBack()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    const QString present = BotConfig::generateID();
    const QString absent = BotConfig::generateID();
    QVERIFY(test::await(RealBotSecretStore().saveToken(present, "77:present")));
    // Neither record has a token in the file. The one for `absent` is nowhere at all, so that bot
    // cannot run, though its record must not be lost.
    writeStore(Json::array({element(absent, {{"name", "No token"}}), element(present)}));
    BotManager manager([] { return true; });
    QSignalSpy logged(&manager, &BotManager::logged);
    loadFast(manager);
    QCOMPARE(ids(manager.bots()), QStringList{present});
    QCOMPARE(manager.bots().first().token, QStringLiteral("77:present"));
    // A signal's arguments are compared as a whole list, so the wording has to match exactly,
    // including the bot id at the end.
    QVERIFY(logged.contains(QVariantList{"[bot-manager] token unavailable, bot held back for this run bot=" + absent}));

    // A save keeps the held-back record as it was.
    BotConfig edited = manager.bots().first();
    edited.name = QStringLiteral("Renamed");
    test::await(manager.updateBot(edited));
    // Loaded bots are written first and held-back records after them, so the file's order changes
    // here from absent, present to present, absent. The next load then follows the new order.
    QCOMPARE(storeIds(), (QStringList{present, absent}));
    QCOMPARE(readStore()[1]["name"].get<std::string>(), std::string("No token"));

    // Once the token is readable again, the bot is back.
    QVERIFY(test::await(RealBotSecretStore().saveToken(absent, "88:back")));
    BotManager later([] { return true; });
    loadFast(later);
    QCOMPARE(ids(later.bots()), (QStringList{present, absent}));
    RealBotSecretStore secrets;
    test::await(secrets.deleteSecrets(present));
    test::await(secrets.deleteSecrets(absent));
}

void TestBotManager::heldBackRecordKeepsNoMovedSecret()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    const QString present = BotConfig::generateID();
    const QString absent = BotConfig::generateID();
    QVERIFY(test::await(RealBotSecretStore().saveToken(present, "77:present")));
    // An older store still holds this bot's key; its token is not readable now.
    writeStore(Json::array({element(absent, {{"name", "No token"}, {"openaiKey", "sk-moved-key"}}), element(present)}));
    BotManager manager([] { return true; });
    loadFast(manager);
    QCOMPARE(ids(manager.bots()), QStringList{present});
    // The key is moved even though the bot is held back: it is in the Secret Service and out of
    // the file before any further save.
    QCOMPARE(test::await(RealBotSecretStore().loadOpenAIKey(absent)), std::optional<QString>("sk-moved-key"));
    QVERIFY(!readStoreBytes().contains("sk-moved-key"));

    // Saves write the held-back record without the key the Secret Service holds.
    BotConfig edited = manager.bots().first();
    edited.name = QStringLiteral("Renamed");
    test::await(manager.updateBot(edited));
    QCOMPARE(storeIds(), (QStringList{present, absent}));
    QCOMPARE(readStore()[1]["name"].get<std::string>(), std::string("No token"));
    QVERIFY(!readStoreBytes().contains("sk-moved-key"));
    // The name of the key must be gone too, not just its value. An empty or null entry left behind
    // would fail here.
    QVERIFY(!readStore()[1].contains("openaiKey"));

    // Back with its token, the bot has its key again.
    QVERIFY(test::await(RealBotSecretStore().saveToken(absent, "88:back")));
    BotManager later([] { return true; });
    loadFast(later);
    QCOMPARE(ids(later.bots()), (QStringList{present, absent}));
    QCOMPARE(later.bots()[1].openaiKey, QStringLiteral("sk-moved-key"));
    RealBotSecretStore secrets;
    test::await(secrets.deleteSecrets(present));
    test::await(secrets.deleteSecrets(absent));
}

void TestBotManager::storesAreOwnerOnly()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    // Left by an older version: a folder and a store everyone could read.
    writeStore(Json::array({element(BotConfig::generateID(), {{"name", "Old"}})}));
    // The modes are set explicitly because those of newly created files depend on the process's
    // umask.
    QCOMPARE(::chmod(QFile::encodeName(Paths::tessivaneDir()).constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(Paths::botsFile()).constData(), 0644), 0);
    BotManager manager([] { return true; });
    // Constructing the manager is enough to close the folder to others. The store's own mode is
    // checked further down, once a save has written it.
    QCOMPARE(modeOf(Paths::tessivaneDir()), mode_t(0700));
    loadFast(manager);
    const BotConfig added = newBot("41:added");
    QVERIFY(test::await(manager.addBot(added)));
    QCOMPARE(modeOf(Paths::botsFile()), mode_t(0600));
    test::await(RealBotSecretStore().deleteSecrets(added.id));
}

void TestBotManager::unusableIdsAreKeptButNotLoaded()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    const QString good = BotConfig::generateID();
    // An id containing a path separator is not usable as a key for secrets, so this record's token
    // cannot be moved and has to stay in the file.
    writeStore(Json::array({element("../Evil", {{"token", "99:evil"}}), element(good, {{"token", "99:good"}})}));
    BotManager manager([] { return true; });
    loadFast(manager);
    QCOMPARE(ids(manager.bots()), QStringList{good});
    // The good bot's secret moved; the other record is written back untouched.
    const Json stored = readStore();
    // As with held-back records, the loaded bot is written first, so "../Evil" moves from first
    // place to second.
    QCOMPARE(stored.size(), std::size_t(2));
    QCOMPARE(stored[0].contains("token"), false);
    QCOMPARE(stored[1]["id"].get<std::string>(), std::string("../Evil"));
    QCOMPARE(stored[1]["token"].get<std::string>(), std::string("99:evil"));
    QCOMPARE(test::await(RealBotSecretStore().loadToken("../Evil")), std::nullopt);
    test::await(RealBotSecretStore().deleteSecrets(good));
}

void TestBotManager::addAndUpdate()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    BotManager manager([] { return true; });
    loadFast(manager);
    QSignalSpy botsChanged(&manager, &BotManager::botsChanged);
    BotConfig bot = newBot("12:first");
    bot.openaiKey = QStringLiteral("sk-first");
    QVERIFY(test::await(manager.addBot(bot)));
    // One added bot gives one change signal, although adding it saves two secrets and the store.
    QCOMPARE(botsChanged.count(), 1);
    // Compares whole bots, secrets included: the copy in memory keeps the token and the key that
    // the file must not show.
    QCOMPARE(manager.bots(), QList<BotConfig>{bot});
    QCOMPARE(storeIds(), QStringList{bot.id});
    QVERIFY(!readStoreBytes().contains("12:first"));
    RealBotSecretStore secrets;
    QCOMPARE(test::await(secrets.loadOpenAIKey(bot.id)), std::optional<QString>("sk-first"));

    bot.token = QStringLiteral("12:second");
    bot.name = QStringLiteral("Renamed");
    test::await(manager.updateBot(bot));
    QCOMPARE(manager.bots().first().name, QStringLiteral("Renamed"));
    QCOMPARE(readStore()[0]["name"].get<std::string>(), std::string("Renamed"));
    QCOMPARE(test::await(secrets.loadToken(bot.id)), std::optional<QString>("12:second"));

    // An id unfit for the Secret Service stores no secret, yet the bot is added.
    BotConfig odd = newBot("13:odd");
    odd.id = QStringLiteral("Not/Safe");
    // Created only now, so it records just what adding the odd bot logs.
    QSignalSpy logged(&manager, &BotManager::logged);
    // False means that a secret was not stored, not that the bot was refused: its record is in the
    // file on the next line.
    QVERIFY(!test::await(manager.addBot(odd)));
    QCOMPARE(storeIds(), (QStringList{bot.id, "Not/Safe"}));
    QVERIFY(logged.contains(QVariantList{"[bot-manager] keychain save failed for token bot=Not/Safe"}));
    test::await(secrets.deleteSecrets(bot.id));
}

// The rows differ in when the delete comes: before the store's save reaches the deleted bot, or at
// the very start of saving that bot's token.
void TestBotManager::deletedBotsSecretsStayDeleted_data()
{
    QTest::addColumn<bool>("duringItsOwnSave");
    QTest::newRow("deleted before its turn in the save") << false;
    QTest::newRow("deleted while its own token is being saved") << true;
}

// A bot deleted while another's edit is being saved: the save of the whole store
// that was under way never puts the deleted bot's secrets back, not even when the
// delete comes while that bot's own token is on its way to the Secret Service.
void TestBotManager::deletedBotsSecretsStayDeleted()
{
    QFETCH(bool, duringItsOwnSave);
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    // The test and the manager share the store, so the hook can be set after the manager has been
    // built.
    auto store = std::make_shared<HookedSecretStore>();
    BotManager manager([] { return true; }, {}, store);
    loadFast(manager);
    BotConfig edited = newBot("31:edited");
    BotConfig deleted = newBot("32:deleted");
    deleted.openaiKey = QStringLiteral("sk-deleted");
    // Both bots are added while the hook is still empty, so the token saves made here do not count
    // towards the moment of the delete.
    QVERIFY(test::await(manager.addBot(edited)));
    QVERIFY(test::await(manager.addBot(deleted)));

    // The edit saves its own secrets, then the whole store bot by bot; the delete
    // comes while the store's first bot is being saved.
    int editedSaves = 0;
    // Holds the delete's task beyond the hook call that starts it, so the test can await it later.
    // It also tells whether the delete has started.
    std::optional<QCoro::Task<>> deleting;
    store->beforeTokenSave = [&](const QString &botId) {
        // In the first row the edited bot's first token save is the edit's own, and the second,
        // when the counter reaches 2, belongs to the pass over the whole store. In the other row
        // the deleted bot's first token save triggers it, and `!deleting` stops it from starting
        // twice.
        const bool now = duringItsOwnSave ? botId == deleted.id && !deleting
                                          : botId == edited.id && ++editedSaves == 2;
        if (now)
            deleting = manager.deleteBot(deleted.id);
    };
    edited.name = QStringLiteral("Edited");
    test::await(manager.updateBot(edited));
    QVERIFY(deleting);
    test::await(std::move(*deleting));
    // Keeps the event loop running a little longer, so a save still on its way would land before
    // the checks and be seen by them.
    QTest::qWait(100);

    QCOMPARE(ids(manager.bots()), QStringList{edited.id});
    QCOMPARE(storeIds(), QStringList{edited.id});
    RealBotSecretStore secrets;
    QCOMPARE(test::await(secrets.loadToken(deleted.id)), std::nullopt);
    QCOMPARE(test::await(secrets.loadOpenAIKey(deleted.id)), std::nullopt);
    QCOMPARE(test::await(secrets.loadToken(edited.id)), std::optional<QString>("31:edited"));
    test::await(secrets.deleteSecrets(edited.id));
    test::await(secrets.deleteSecrets(deleted.id));
}

// An update does not add a bot: for an unknown id the list stays empty, no change is signalled and
// no store file is created.
void TestBotManager::updateOfUnknownBotWritesNothing()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    BotManager manager([] { return true; });
    loadFast(manager);
    QSignalSpy botsChanged(&manager, &BotManager::botsChanged);
    test::await(manager.updateBot(newBot("14:unknown")));
    QVERIFY(manager.bots().isEmpty());
    QCOMPARE(botsChanged.count(), 0);
    QVERIFY(!QFileInfo::exists(Paths::botsFile()));
}

void TestBotManager::consoleLinesFromAnyThread()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    // Declared outside the block so that it outlives the manager and can be called after the
    // manager's destruction.
    BotManager::OutputSink sink;
    {
        BotManager manager([] { return true; });
        sink = manager.outputSink("abc");
        std::thread worker([&sink] {
            for (int i = 0; i < 3; ++i)
                sink(QStringLiteral("line %1\n").arg(i));
        });
        // All three lines are handed over before the main thread adds its own, which fixes the
        // order expected below. Joining does not run the event loop, so nothing has been appended
        // yet.
        worker.join();
        manager.appendOutput("abc", "main\n");
        QVERIFY(manager.botOutputs().isEmpty()); // appended later, on the event loop
        QTRY_COMPARE(manager.botOutputs().value("abc"), (QStringList{"line 0\n", "line 1\n", "line 2\n", "main\n"}));
        QCOMPARE(manager.property("botOutputs").toMap().value("abc").toStringList().size(), 4);
    }
    // The manager is gone: the line is dropped.
    sink(QStringLiteral("late\n"));
    // Would deliver anything the late call had queued. The test passes if this neither crashes nor
    // touches the destroyed manager.
    QCoreApplication::processEvents();
}

void TestBotManager::skillsScanPublishesAList()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    QTemporaryDir project;
    BotManager manager([] { return true; });
    BotConfig bot = newBot("15:skills");
    bot.projectDir = project.path();
    QList<bool> marked;
    // Notes at each change whether this bot is marked as scanning. One scan must give exactly
    // true, then false.
    const auto watch = connect(&manager, &BotManager::isScanningChanged, this,
                               [&manager, &bot, &marked] { marked << manager.isScanning().contains(bot.id); });
    test::await(manager.scanSkills(bot));
    // Stops the record before the second scan below, which would add two more entries.
    disconnect(watch);
    QCOMPARE(marked, (QList<bool>{true, false}));
    // A project without commands still gets an entry with an empty list, so "scanned, nothing
    // found" differs from "not scanned yet".
    QVERIFY(manager.botSkills().contains(bot.id));
    QVERIFY(manager.botSkills().value(bot.id).isEmpty());

    QDir().mkpath(project.filePath(".claude/commands"));
    QFile file(project.filePath(".claude/commands/ship-it.md"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("Ship the thing");
    // Flushes the text to disk, so the scan does not meet an empty file.
    file.close();
    test::await(manager.scanSkills(bot));
    QCOMPARE(manager.botSkills().value(bot.id).size(), 1);
    // The command's name comes from the file name: "ship-it.md" loses its ending and the hyphen
    // becomes an underscore.
    QCOMPARE(manager.property("botSkills").toMap().value(bot.id).toList().first().toMap().value("commandName"),
             QVariant("ship_it"));
}

// Rescan pressed while a long scan still runs: the newer scan's list stands.
void TestBotManager::anOlderSkillsScanNeverOverwritesANewerOne()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    QTemporaryDir project;
    QVERIFY(QDir().mkpath(project.filePath(".claude/commands")));
    // So many files keep the first walk busy long enough for the second scan to overtake it.
    for (int i = 0; i < 4000; ++i) {
        QFile file(project.filePath(QStringLiteral(".claude/commands/c%1.md").arg(i)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Do it");
    }
    BotManager manager([] { return true; });
    BotConfig bot = newBot("15:rescan");
    bot.projectDir = project.path();

    // A QCoro task starts running when it is created, so the walk is under way before anything
    // awaits it.
    QCoro::Task<> first = manager.scanSkills(bot);
    // The first walk has the folder open by now and goes on reading it; the
    // second finds the commands gone and is done long before.
    QThread::msleep(50);
    QVERIFY(QDir(project.path()).rename(".claude", "claude-moved"));
    QCoro::Task<> second = manager.scanSkills(bot);
    // The entry appears when the first of the two scans publishes. It has to be the second scan's
    // empty list, as the check after it shows.
    QTRY_VERIFY(manager.botSkills().contains(bot.id));
    QVERIFY(manager.botSkills().value(bot.id).isEmpty());
    test::await(std::move(first));
    test::await(std::move(second));
    // Checked again once both scans have ended: the older one, finishing last, must have thrown
    // its result away.
    QVERIFY(manager.botSkills().value(bot.id).isEmpty());
    QVERIFY(!manager.isScanning().contains(bot.id));
}

void TestBotManager::skillsManifest()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    QTemporaryDir parent;
    BotManager manager([] { return true; });
    BotConfig bot = newBot("16:manifest");
    // A project folder that no longer exists is made again.
    bot.projectDir = parent.filePath("gone/project");
    const QString path = bot.projectDir + "/.tessivane/skills.json";

    // With no skills the file is still written, and "skills" is an empty array rather than null or
    // missing.
    QVERIFY(manager.writeSkillsManifest(bot, {}));
    QFile empty(path);
    QVERIFY(empty.open(QIODevice::ReadOnly));
    const auto emptyJson = nlohmann::json::parse(empty.readAll().toStdString());
    QVERIFY(emptyJson["skills"] == nlohmann::json::array());
    // The time is in UTC to the whole second, marked by the trailing Z.
    QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")
                .match(QString::fromStdString(emptyJson["generatedAt"].get<std::string>()))
                .hasMatch());

    // Quotes, a line break, a backslash and a tab all need escaping in JSON, and 12.5 has a
    // fraction of a second. All must come back unchanged.
    const Skill tricky{"project:quote", "quote", "quote", "Says \"hi\"", "Line \"one\"\nback\\slash\ttab",
                       "/p/.claude/commands/quote.md", Skill::SkillSource::project, fromSecondsSince2001(12.5)};
    // The second write replaces the first manifest; nothing of the old file is merged in.
    QVERIFY(manager.writeSkillsManifest(bot, {tricky}));
    QFile full(path);
    QVERIFY(full.open(QIODevice::ReadOnly));
    const QByteArray bytes = full.readAll();
    QVERIFY(bytes.contains("\n  \"skills\""));
    // Order is checked by position in the bytes, because a parsed object need not tell in which
    // order its keys were written.
    QVERIFY(bytes.indexOf("\"generatedAt\"") < bytes.indexOf("\"skills\""));
    QVERIFY(bytes.indexOf("\"commandName\"") < bytes.indexOf("\"source\""));
    const auto manifest = SkillsManifest::fromJson(nlohmann::json::parse(bytes.toStdString()));
    QVERIFY(manifest);
    QCOMPARE(manifest->skills, QList<Skill>{tricky});
}

void TestBotManager::skillsManifestFolderFailure()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    test::ScopedHome home;
    QTemporaryDir project;
    // A plain file sits where the folder has to go, so creating the folder must fail.
    QFile blocker(project.filePath(".tessivane"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    BotManager manager([] { return true; });
    BotConfig bot = newBot("17:blocked");
    bot.projectDir = project.path();
    QSignalSpy logged(&manager, &BotManager::logged);
    QVERIFY(!manager.writeSkillsManifest(bot, {}));
    QCOMPARE(logged.count(), 1);
    const QString line = logged.first().first().toString();
    QVERIFY2(line.startsWith("[bot-manager] [skills] failed creating dir " + project.filePath(".tessivane") + ": "),
             qPrintable(line));
    // The blocking file is left as it was and not removed to make room.
    QVERIFY(QFileInfo(project.filePath(".tessivane")).isFile());
}

void TestBotManager::skillsManifestNeverWritesThroughALink_data()
{
    QTest::addColumn<bool>("folderIsLink");
    QTest::newRow(".tessivane is a link to a folder elsewhere") << true;
    QTest::newRow("skills.json is a link to a file elsewhere") << false;
}

// A cloned project may carry links where the app writes: the write stays inside.
void TestBotManager::skillsManifestNeverWritesThroughALink()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    QFETCH(bool, folderIsLink);
    test::ScopedHome home;
    QTemporaryDir project;
    QTemporaryDir elsewhere;
    // Named like the manifest, so a write that followed the folder link would land on exactly this
    // file.
    const QString victim = elsewhere.filePath("skills.json");
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("the user's own file");
    }
    if (folderIsLink) {
        QVERIFY(QFile::link(elsewhere.path(), project.filePath(".tessivane")));
    } else {
        QVERIFY(QDir(project.path()).mkdir(".tessivane"));
        QVERIFY(QFile::link(victim, project.filePath(".tessivane/skills.json")));
    }
    BotManager manager([] { return true; });
    BotConfig bot = newBot("18:linked");
    bot.projectDir = project.path();
    QSignalSpy logged(&manager, &BotManager::logged);

    // The two cases end differently: a linked folder is refused and gives false, while a linked
    // file does not stop the write and gives true.
    QCOMPARE(manager.writeSkillsManifest(bot, {}), !folderIsLink);
    QFile file(victim);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("the user's own file"));
    if (folderIsLink) {
        QCOMPARE(logged.count(), 1);
        // The refused link is left in place for the user.
        QVERIFY(QFileInfo(project.filePath(".tessivane")).isSymLink());
    } else {
        const QFileInfo written(project.filePath(".tessivane/skills.json"));
        // The link itself has been replaced by a regular file, which is how the write succeeds
        // without touching the file it pointed to.
        QVERIFY(!written.isSymLink());
        QVERIFY(written.isFile());
    }
}

// The session bus points nowhere, in a child process of this test.
void TestBotManager::withoutSecretServiceLegacyStoreStaysUntouched()
{
    // The parent only starts this same test in a child process and takes over its result. The rest
    // of the body runs in the child.
    if (!inChildWithoutSecretService()) {
        QVERIFY(runInChildWithoutSecretService("withoutSecretServiceLegacyStoreStaysUntouched"));
        return;
    }
    test::ScopedHome home;
    const QString id = BotConfig::generateID();
    // Indented by four, so a rewrite in another layout would change the bytes even if it kept the
    // data.
    const QByteArray legacy =
        QByteArray::fromStdString(Json::array({element(id, {{"token", "21:legacy"}, {"openaiKey", "sk-legacy"}})}).dump(4));
    writeStore(legacy);
    BotManager manager([] { return true; });
    QSignalSpy logged(&manager, &BotManager::logged);
    loadFast(manager);
    QCOMPARE(readStoreBytes(), legacy);
    // The bot still loads, with the token taken from the file, so a missing Secret Service does
    // not cost the user a working bot.
    QCOMPARE(ids(manager.bots()), QStringList{id});
    QCOMPARE(manager.bots().first().token, QStringLiteral("21:legacy"));
    QVERIFY(logged.contains(QVariantList{"[bot-manager] keychain save failed for token bot=" + id}));
    QVERIFY(logged.contains(QVariantList{"[bot-manager] keychain save failed for openaiKey bot=" + id}));
    QVERIFY(logged.contains(
        QVariantList{"[bot-manager] bots store left unchanged: its secrets could not be moved to the Secret Service"}));

    // A later save keeps the legacy secrets in the file rather than losing them.
    const BotConfig added = newBot("31:added");
    QVERIFY(!test::await(manager.addBot(added)));
    const Json stored = readStore();
    QCOMPARE(stored.size(), std::size_t(2));
    QCOMPARE(stored[0]["token"].get<std::string>(), std::string("21:legacy"));
    QCOMPARE(stored[0]["openaiKey"].get<std::string>(), std::string("sk-legacy"));
    // Only secrets that were already in the file stay there. The new bot's token could not be
    // stored, and it is not written to the file instead.
    QVERIFY(!stored[1].contains("token"));
}

// Provides a main with a QCoreApplication, so there is an event loop but no display is needed. The
// moc output is included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestBotManager)
#include "tst_BotManager.moc"
