/*
 * Runs the bot secret store, the Keychain calls beneath it and the session storage against a real
 * Secret Service. The program can run as two processes: the parent has the service, and a child
 * started by the last test has none. Tests that need the service therefore skip themselves in the
 * child. Those that store items use a freshly generated id and delete the items at the end, so
 * they don't meet each other's data or the user's. The calls are asynchronous, and test::await
 * turns each into a plain result.
 */
#include "Tessivane/bot/BotConfig.h"
#include "Tessivane/bot/BotSecretStore.h"
#include "Tessivane/base/Keychain.h"
#include "Tessivane/account/KeychainAuthLocalStorage.h"

#include "support/TestSupport.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace tessivane;
using test::inChildWithoutSecretService;
using test::runInChildWithoutSecretService;

namespace {

// This has to match the service name the stores use; direct Keychain calls and secret-tool find
// the items by it.
const QString kService = QStringLiteral("com.korrimbale.tessivane");

// Reads an item straight from the Secret Service, past our own code.
std::optional<QByteArray> lookupWithSecretTool(const QString &account)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), {"lookup", "server", kService, "user", account});
    // A timeout, a failed start and a lookup without a match all end as nullopt. The output is
    // returned untrimmed, so callers compare exact bytes.
    if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return std::nullopt;
    return tool.readAllStandardOutput();
}

} // namespace

class TestBotSecretStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void storeOverwriteReadRemove();
    void itemsSitUnderTheServiceAndAccounts();
    void missingItemsReadAsNothing();
    void emptySecretCanBeStored();
    void deleteSecretsWithOnlyTheToken();
    void unsafeIdsNameNoItem_data();
    void unsafeIdsNameNoItem();
    void sessionStorageKeepsBytes();
    void errorDescriptions_data();
    void errorDescriptions();
    void withoutSecretServiceEverythingFailsQuietly();
};

void TestBotSecretStore::initTestCase()
{
    // The child is exempt because its bus is meant to lead nowhere. A failure in initTestCase
    // makes QTest skip the remaining tests, which gives one clear message in place of many.
    if (!inChildWithoutSecretService() && qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QFAIL("needs a session bus with an unlocked gnome-keyring (scripts/test-session.sh)");
}

void TestBotSecretStore::storeOverwriteReadRemove()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    RealBotSecretStore store;
    const QString id = BotConfig::generateID();
    QVERIFY(test::await(store.saveToken(id, "111:first")));
    QCOMPARE(test::await(store.loadToken(id)), std::optional<QString>("111:first"));
    // Saving again under the same id replaces the first token.
    QVERIFY(test::await(store.saveToken(id, "222:second")));
    QCOMPARE(test::await(store.loadToken(id)), std::optional<QString>("222:second"));
    // The Cyrillic letters show that text outside ASCII survives. The key is a separate item from
    // the token, though both hang on the same id.
    QVERIFY(test::await(store.saveOpenAIKey(id, "sk-ключ")));
    QCOMPARE(test::await(store.loadOpenAIKey(id)), std::optional<QString>("sk-ключ"));

    test::await(store.deleteSecrets(id));
    QCOMPARE(test::await(store.loadToken(id)), std::nullopt);
    QCOMPARE(test::await(store.loadOpenAIKey(id)), std::nullopt);
}

// Pins the account names through another program. If a prefix or suffix changed, the store would
// still read back its own items, but secrets saved earlier would no longer be found.
void TestBotSecretStore::itemsSitUnderTheServiceAndAccounts()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    if (QStandardPaths::findExecutable("secret-tool").isEmpty())
        QSKIP("secret-tool is not installed");
    RealBotSecretStore store;
    const QString id = BotConfig::generateID();
    QVERIFY(test::await(store.saveToken(id, "333:token")));
    QVERIFY(test::await(store.saveOpenAIKey(id, "sk-key")));
    QCOMPARE(lookupWithSecretTool("tessivane.bot." + id + ".token"), std::optional<QByteArray>("333:token"));
    QCOMPARE(lookupWithSecretTool("tessivane.bot." + id + ".openaiKey"), std::optional<QByteArray>("sk-key"));
    test::await(store.deleteSecrets(id));
}

void TestBotSecretStore::missingItemsReadAsNothing()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    const QString account = "tessivane.bot." + BotConfig::generateID() + ".token";
    const auto read = test::await(Keychain::retrieve(account, kService));
    // The outer value says the call worked, the inner optional whether an item was found. A
    // missing item is a success holding nothing, and removing one succeeds too.
    QVERIFY(read.has_value());
    QCOMPARE(*read, std::nullopt);
    QVERIFY(test::await(Keychain::remove(account, kService)).has_value());
}

void TestBotSecretStore::emptySecretCanBeStored()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    RealBotSecretStore store;
    const QString id = BotConfig::generateID();
    QVERIFY(test::await(store.saveToken(id, QString())));
    // An empty secret comes back as an optional holding an empty string, which differs from the
    // nullopt of a missing item.
    QCOMPARE(test::await(store.loadToken(id)), std::optional<QString>(QString()));
    test::await(store.deleteSecrets(id));
}

// The absent OpenAI key must not keep deleteSecrets from removing the token.
void TestBotSecretStore::deleteSecretsWithOnlyTheToken()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    RealBotSecretStore store;
    const QString id = BotConfig::generateID();
    QVERIFY(test::await(store.saveToken(id, "444:only")));
    test::await(store.deleteSecrets(id));
    QCOMPARE(test::await(store.loadToken(id)), std::nullopt);
    QCOMPARE(test::await(store.loadOpenAIKey(id)), std::nullopt);
}

void TestBotSecretStore::unsafeIdsNameNoItem_data()
{
    QTest::addColumn<QString>("id");
    QTest::newRow("empty") << "";
    QTest::newRow("upper case") << "ABC123";
    QTest::newRow("dot") << "abc.token";
    QTest::newRow("slash") << "../abc";
    // One character over the limit; 64 are still accepted, as the last check of the test shows.
    QTest::newRow("65 characters") << QString(65, u'a');
}

void TestBotSecretStore::unsafeIdsNameNoItem()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    QFETCH(QString, id);
    QVERIFY(!isUsableBotId(id));
    RealBotSecretStore store;
    QVERIFY(!test::await(store.saveToken(id, "555:unsafe")));
    QVERIFY(!test::await(store.saveOpenAIKey(id, "sk-unsafe")));
    // Asks the Keychain directly, past the store's own methods, to show that the refused save left
    // no item behind.
    const auto read = test::await(Keychain::retrieve(RealBotSecretStore::tokenAccount(id), kService));
    QVERIFY(read.has_value());
    QCOMPARE(*read, std::nullopt);
    QVERIFY(isUsableBotId(QString(64, u'z')));
}

void TestBotSecretStore::sessionStorageKeepsBytes()
{
    if (inChildWithoutSecretService())
        QSKIP("runs in the parent");
    const KeychainAuthLocalStorage storage;
    QCOMPARE(storage.service(), kService);
    const QString key = "sb-session-" + BotConfig::generateID();
    const QByteArray json = R"({"access_token":"a","refresh_token":"r"})";
    // The length is given because the data starts with a zero byte, where a plain C string would
    // end: three raw bytes plus " raw" make 7. The bytes 0xff and 0xfe are not valid UTF-8, so a
    // detour through text would damage them.
    const QByteArray binary("\x00\xff\xfe raw", 7);
    // Both values go under the same key, so the second round also tests overwriting.
    for (const QByteArray &value : {json, binary}) {
        QVERIFY(test::await(storage.store(key, value)).has_value());
        const auto read = test::await(storage.retrieve(key));
        QVERIFY(read.has_value());
        QVERIFY(read->has_value());
        // Hex keeps the unprintable bytes readable in a failure message.
        QCOMPARE((*read)->bytes.toHex(), value.toHex());
    }
    QVERIFY(test::await(storage.remove(key)).has_value());
    QCOMPARE(*test::await(storage.retrieve(key)), std::nullopt);
    // Removing a key that is already gone still counts as success.
    QVERIFY(test::await(storage.remove(key)).has_value());
}

void TestBotSecretStore::errorDescriptions_data()
{
    // The kind travels through the table as an int and is cast back in the test.
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");
    QTest::newRow("store") << int(KeychainError::Kind::unableToStore) << 5 << "Keychain store failed (status: 5)";
    QTest::newRow("retrieve") << int(KeychainError::Kind::unableToRetrieve) << 7
                              << "Keychain retrieve failed (status: 7)";
    QTest::newRow("remove negative") << int(KeychainError::Kind::unableToRemove) << -25308
                                     << "Keychain remove failed (status: -25308)";
}

void TestBotSecretStore::errorDescriptions()
{
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(QString, text);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    QCOMPARE((KeychainError{KeychainError::Kind(kind), status}.description()), text);
}

// With the session bus pointing nowhere, the same checks run in a child process.
void TestBotSecretStore::withoutSecretServiceEverythingFailsQuietly()
{
    // The parent only starts the child for this one test and returns. Without the return it would
    // go on to the checks below with a working service, where the save succeeds.
    if (!inChildWithoutSecretService()) {
        QVERIFY(runInChildWithoutSecretService("withoutSecretServiceEverythingFailsQuietly"));
        return;
    }
    RealBotSecretStore store;
    const QString id = BotConfig::generateID();
    QVERIFY(!test::await(store.saveToken(id, "666:nowhere")));
    // An unreachable service reads the same as a missing item here; only the Keychain result below
    // tells the two apart.
    QCOMPARE(test::await(store.loadToken(id)), std::nullopt);
    test::await(store.deleteSecrets(id));
    const auto stored = test::await(Keychain::store("x", "tessivane.bot." + id + ".token", kService));
    QVERIFY(!stored);
    QCOMPARE(stored.error().kind, KeychainError::Kind::unableToStore);
    // Only the start of the text is compared, so the test doesn't depend on the status number.
    QVERIFY(stored.error().description().startsWith("Keychain store failed (status: "));
}

QTEST_GUILESS_MAIN(TestBotSecretStore)
#include "tst_BotSecretStore.moc"
