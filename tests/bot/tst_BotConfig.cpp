/*
 * Checks how a BotConfig is read from and written to JSON, how the enumerations behind its string
 * fields parse, and how bot ids and base-36 numbers are formed. Two fixtures feed the JSON tests:
 * minimalElement() as input for reading, and fullRecord() as the struct to write, reread or
 * compare. Reading tests alter a few keys of a fresh element and look at either the config or the
 * error. No state is shared between tests, so they can run in any order.
 */
#include "Tessivane/bot/BotConfig.h"

#include <QRegularExpression>
#include <QTest>

using namespace tessivane;

namespace {

// The eight required keys.
Json minimalElement()
{
    // The half second in createdAt makes a reader that cuts times to whole seconds fail.
    return Json::parse(R"({
        "id": "m0abcdxyz123", "name": "Helper", "description": "Does things",
        "projectDir": "/home/me/project", "model": "claude-sonnet-4-5",
        "whisperMethod": "local", "whisperModelSize": "base", "createdAt": 788918400.5
    })");
}

// The quotes and the line break need JSON escaping, and mode and permissionMode differ from their
// defaults, so a lost value shows up. Both secrets contain the word "secret", which the writing
// test searches for; keep that word out of the other fields.
BotConfig fullRecord()
{
    BotConfig config;
    config.id = QStringLiteral("m0abcdxyz123");
    config.name = QStringLiteral("Helper \"quoted\"");
    config.description = QStringLiteral("Long\ndescription");
    config.shortDescription = QStringLiteral("Short");
    config.token = QStringLiteral("123456:secret-token");
    config.projectDir = QStringLiteral("/home/me/project");
    config.model = QStringLiteral("claude-opus-4-6");
    config.mode = QStringLiteral("chat");
    config.whisperMethod = QStringLiteral("openai");
    config.whisperModelSize = QStringLiteral("small");
    config.openaiKey = QStringLiteral("sk-secret");
    config.voiceReplyEnabled = true;
    config.permissionMode = QStringLiteral("autoAllow");
    config.createdAt = fromSecondsSince2001(788918400.25);
    return config;
}

} // namespace

// QTest pairs a slot with its table by name: keyTable_data() fills the rows and keyTable() then
// runs once for each, so rename both together.
class TestBotConfig : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void minimalElementTakesDefaults();
    void keyTable_data();
    void keyTable();
    void writesTwelveKeysInOrderWithoutSecrets();
    void roundTripKeepsEverythingButSecrets();
    void equalityComparesEveryField();
    void unknownEnumerationValuesSurvive();
    void enumerationsParseExactly_data();
    void enumerationsParseExactly();
    void modelGenerations();
    void generatedIds();
    void base36();
};

void TestBotConfig::minimalElementTakesDefaults()
{
    const auto config = BotConfig::fromJson(minimalElement());
    QVERIFY(config);
    // QString() compares equal to an empty string, so the test accepts a null or an empty value
    // here.
    QCOMPARE(config->shortDescription, QString());
    QCOMPARE(config->token, QString());
    QCOMPARE(config->openaiKey, QString());
    QCOMPARE(config->mode, QStringLiteral("developer"));
    QCOMPARE(config->voiceReplyEnabled, false);
    QCOMPARE(config->permissionMode, QStringLiteral("interactive"));
    QCOMPARE(secondsSince2001(config->createdAt), 788918400.5);
}

// Each row names a key, the JSON text to put there, and whether the whole element should still be
// read.
void TestBotConfig::keyTable_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("value"); // JSON text; empty = remove the key
    QTest::addColumn<bool>("ok");

    const QStringList required = {"id", "name", "description", "projectDir", "model", "whisperMethod",
                                  "whisperModelSize"};
    // Absent, null and wrongly typed values are refused, but an empty string passes: the reader
    // checks presence and type, not content.
    for (const QString &key : required) {
        QTest::addRow("%s absent", qPrintable(key)) << key << QByteArray() << false;
        QTest::addRow("%s null", qPrintable(key)) << key << QByteArray("null") << false;
        QTest::addRow("%s number", qPrintable(key)) << key << QByteArray("1") << false;
        QTest::addRow("%s empty", qPrintable(key)) << key << QByteArray("\"\"") << true;
    }
    QTest::newRow("createdAt absent") << "createdAt" << QByteArray() << false;
    QTest::newRow("createdAt null") << "createdAt" << QByteArray("null") << false;
    QTest::newRow("createdAt string") << "createdAt" << QByteArray("\"2026-01-01\"") << false;
    // A whole number is as good as a fraction, and zero is a valid time, not a sign of a missing
    // one.
    QTest::newRow("createdAt integer") << "createdAt" << QByteArray("0") << true;

    // Null counts as absent for an optional key, while a wrong type is an error and doesn't fall
    // back to the default. "x" passes even for mode and permissionMode, since reading doesn't
    // check them against the enumerations.
    const QStringList optionalStrings = {"shortDescription", "token", "mode", "openaiKey", "permissionMode"};
    for (const QString &key : optionalStrings) {
        QTest::addRow("%s null", qPrintable(key)) << key << QByteArray("null") << true;
        QTest::addRow("%s bool", qPrintable(key)) << key << QByteArray("true") << false;
        QTest::addRow("%s set", qPrintable(key)) << key << QByteArray("\"x\"") << true;
    }
    QTest::newRow("voiceReplyEnabled null") << "voiceReplyEnabled" << QByteArray("null") << true;
    // Neither the string "true" nor the number 1 is converted to a boolean.
    QTest::newRow("voiceReplyEnabled string") << "voiceReplyEnabled" << QByteArray("\"true\"") << false;
    QTest::newRow("voiceReplyEnabled number") << "voiceReplyEnabled" << QByteArray("1") << false;
    QTest::newRow("voiceReplyEnabled true") << "voiceReplyEnabled" << QByteArray("true") << true;
    QTest::newRow("unknown key ignored") << "somethingElse" << QByteArray("[1,2]") << true;
}

void TestBotConfig::keyTable()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, value);
    QFETCH(bool, ok);
    Json element = minimalElement();
    // An empty JSON string arrives as two quote characters, so it isn't mistaken for the empty
    // array that means removal.
    if (value.isEmpty())
        element.erase(key.toStdString());
    else
        element[key.toStdString()] = Json::parse(value.toStdString());
    const auto config = BotConfig::fromJson(element);
    // A mismatch returns from the test here, so below this line ok also tells whether config holds
    // a value or an error.
    QCOMPARE(config.has_value(), ok);
    // The message has to name the offending key, so that a bad store can be traced to its field.
    if (!ok)
        QVERIFY2(config.error().message.contains(key), qPrintable(config.error().message));
    if (ok && key == u"mode" && value == "null")
        QCOMPARE(config->mode, QStringLiteral("developer"));
    if (ok && key == u"permissionMode" && value == "null")
        QCOMPARE(config->permissionMode, QStringLiteral("interactive"));
}

void TestBotConfig::writesTwelveKeysInOrderWithoutSecrets()
{
    const Json json = fullRecord().toJson();
    // Comparing the keys as a sequence catches a swapped pair as well as a missing or extra key.
    // The expected order isn't alphabetical, so Json has to keep insertion order.
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    const std::vector<std::string> expected = {"id", "name", "description", "shortDescription", "projectDir", "model",
                                               "mode", "whisperMethod", "whisperModelSize", "voiceReplyEnabled",
                                               "permissionMode", "createdAt"};
    QCOMPARE(keys, expected);
    QVERIFY(json["createdAt"].is_number());
    QCOMPARE(json["createdAt"].get<double>(), 788918400.25);
    // Searching the whole text finds a leaked secret under whatever key it was written.
    QVERIFY(json.dump().find("secret") == std::string::npos);

    // Empty strings are still written.
    BotConfig empty = fullRecord();
    empty.shortDescription.clear();
    QVERIFY(empty.toJson().contains("shortDescription"));
}

void TestBotConfig::roundTripKeepsEverythingButSecrets()
{
    const BotConfig original = fullRecord();
    // Going through text, not just a Json object, also tests the escaping and the printed form of
    // createdAt.
    const auto back = BotConfig::fromJson(Json::parse(original.toJson().dump()));
    QVERIFY(back);
    BotConfig expected = original;
    expected.token.clear();
    expected.openaiKey.clear();
    QVERIFY(*back == expected);

    // Secrets still in an old store are read, so they can be moved to the keyring.
    Json legacy = minimalElement();
    legacy["token"] = "1:abc";
    legacy["openaiKey"] = "sk-1";
    const auto migrated = BotConfig::fromJson(legacy);
    QCOMPARE(migrated->token, QStringLiteral("1:abc"));
    QCOMPARE(migrated->openaiKey, QStringLiteral("sk-1"));
}

void TestBotConfig::equalityComparesEveryField()
{
    const BotConfig a = fullRecord();
    QVERIFY(a == fullRecord());
    BotConfig b = a;
    // One field is changed at a time and b is reset from a in between; otherwise an earlier
    // difference would hide a field that equality ignores.
    b.token = QStringLiteral("other");
    QVERIFY(!(a == b));
    b = a;
    b.createdAt += std::chrono::seconds(1);
    QVERIFY(!(a == b));
    b = a;
    b.voiceReplyEnabled = false;
    QVERIFY(!(a == b));
}

// The config keeps these fields as raw strings, so an unrecognised value is written back
// unchanged. It is found to be unknown only when fromRawValue is asked, which then gives an empty
// optional.
void TestBotConfig::unknownEnumerationValuesSurvive()
{
    Json element = minimalElement();
    element["model"] = "claude-2.1";
    element["mode"] = "Chat";
    element["permissionMode"] = "askAlways";
    const auto config = BotConfig::fromJson(element);
    QVERIFY(config);
    QVERIFY(config->toJson()["model"] == "claude-2.1");
    QVERIFY(config->toJson()["mode"] == "Chat");
    QVERIFY(config->toJson()["permissionMode"] == "askAlways");
    QVERIFY(!fromRawValue<ClaudeModel>(config->model));
    QVERIFY(!fromRawValue<BotMode>(config->mode));
}

void TestBotConfig::enumerationsParseExactly_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<bool>("isModel");
    QTest::newRow("haiku") << "claude-haiku-4-5" << true;
    QTest::newRow("sonnet") << "claude-sonnet-4-5" << true;
    QTest::newRow("opus") << "claude-opus-4-5" << true;
    QTest::newRow("sonnet46") << "claude-sonnet-4-6" << true;
    QTest::newRow("opus46") << "claude-opus-4-6" << true;
    // Matching is exact: a capital letter or a leading space is enough to be refused.
    QTest::newRow("capitalised") << "Claude-sonnet-4-5" << false;
    QTest::newRow("padded") << " claude-sonnet-4-5" << false;
    QTest::newRow("empty") << "" << false;
}

void TestBotConfig::enumerationsParseExactly()
{
    QFETCH(QString, raw);
    QFETCH(bool, isModel);
    const auto model = fromRawValue<ClaudeModel>(raw);
    QCOMPARE(model.has_value(), isModel);
    if (model)
        QCOMPARE(rawValue(*model), raw);

    // These loops don't depend on the row and repeat for each one. Going from value to string and
    // back also catches two values that share a string, since one of them would come back as the
    // other.
    for (auto mode : allBotModes)
        QCOMPARE(fromRawValue<BotMode>(rawValue(mode)), std::optional(mode));
    for (auto method : allVoiceMethods)
        QCOMPARE(fromRawValue<VoiceMethod>(rawValue(method)), std::optional(method));
    for (auto size : allWhisperModelSizes)
        QCOMPARE(fromRawValue<WhisperModelSize>(rawValue(size)), std::optional(size));
    QCOMPARE(fromRawValue<ToolPermissionStrategy>(QStringLiteral("autoAllow")),
             std::optional(ToolPermissionStrategy::autoAllow));
    QVERIFY(!fromRawValue<ToolPermissionStrategy>(QStringLiteral("autoallow")));
}

// Pins the order within both arrays as well as their contents, for code that picks a model by
// index.
void TestBotConfig::modelGenerations()
{
    QCOMPARE(rawValue(currentGenerationModels[0]), QStringLiteral("claude-haiku-4-5"));
    QCOMPARE(rawValue(currentGenerationModels[1]), QStringLiteral("claude-sonnet-4-6"));
    QCOMPARE(rawValue(currentGenerationModels[2]), QStringLiteral("claude-opus-4-6"));
    QCOMPARE(rawValue(previousGenerationModels[0]), QStringLiteral("claude-sonnet-4-5"));
    QCOMPARE(rawValue(previousGenerationModels[1]), QStringLiteral("claude-opus-4-5"));
}

// An id is twelve base-36 digits, of which the first six are the Unix time in seconds.
void TestBotConfig::generatedIds()
{
    static const QRegularExpression shape(QStringLiteral("^[0-9a-z]{12}$"));
    // The clock is read on both sides of the calls, so the range check holds even if a second
    // ticks over in between.
    const qint64 before = unixSeconds(WallClock::now());
    const QString a = BotConfig::generateID();
    const QString b = BotConfig::generateID();
    const qint64 after = unixSeconds(WallClock::now());
    QVERIFY2(shape.match(a).hasMatch(), qPrintable(a));
    QVERIFY2(shape.match(b).hasMatch(), qPrintable(b));
    // Ids made within one second share their first six characters, so the last six have to tell
    // them apart.
    QVERIFY(a != b);
    bool ok = false;
    const qint64 stamp = a.left(6).toLongLong(&ok, 36);
    QVERIFY(ok);
    QVERIFY(stamp >= before && stamp <= after);
    // The prefixes can be compared only if no second passed; otherwise they may rightly differ.
    if (before == after)
        QCOMPARE(a.left(6), b.left(6));
}

void TestBotConfig::base36()
{
    QCOMPARE(toBase36(0), QStringLiteral("0"));
    QCOMPARE(toBase36(35), QStringLiteral("z"));
    QCOMPARE(toBase36(36), QStringLiteral("10"));
    QCOMPARE(toBase36(2176782335), QStringLiteral("zzzzzz")); // 36^6 - 1: the last 6-digit second (2038)
    // One more carries into a seventh digit, which no longer fits the six that an id has for its
    // time.
    QCOMPARE(toBase36(2176782336), QStringLiteral("1000000"));
    // A negative number is a minus sign followed by the digits of its magnitude: 36 is "10", so
    // -36 is "-10".
    QCOMPARE(toBase36(-36), QStringLiteral("-10"));
}

// The class with Q_OBJECT is defined in this .cpp, so the moc output has to be included after it.
QTEST_GUILESS_MAIN(TestBotConfig)
#include "tst_BotConfig.moc"
