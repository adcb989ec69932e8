/*
 * Checks reading JSON under strict rules and writing it so that a failed write leaves the old file
 * whole. The reading tests feed bytes to JsonRead and look at the value or the kind of error; the
 * writing tests look at contents, permissions and leftovers on disk. A hook called just before the
 * commit lets a test abandon a write or die in it. For the second case the program starts itself
 * again as a child, which is why it has its own main in place of a QTest macro.
 */
#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/Paths.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <cstdlib>

#include <sys/stat.h>

using namespace tessivane;

namespace {

// Gives the permission bits of the path itself, since lstat does not follow a symbolic link. The
// mask drops the file type bits, and the value for a failed call has bits outside the mask, so it
// cannot equal a real result.
mode_t modeOf(const QString &path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return mode_t(-1);
    return status.st_mode & 07777;
}

// A file that cannot be opened gives the same empty array as an empty file.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestJsonFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void strictKeys_data();
    void strictKeys();
    void strictIntegers_data();
    void strictIntegers();
    void parseRejectsBrokenJson();
    void parseRefusesDeepNesting_data();
    void parseRefusesDeepNesting();
    void parseRefusesTooManyValues_data();
    void parseRefusesTooManyValues();
    void writeIsPrettyAndReadable();
    void writeCreatesParents();
    void writesAreOwnerOnly_data();
    void writesAreOwnerOnly();
    void abandonedWriteKeepsOldFile();
    void crashBeforeCommitKeepsOldFile();
};

void TestJsonFile::strictKeys_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("requiredOk");
    QTest::addColumn<bool>("optionalOk");
    // An optional key has three outcomes: an error for a wrong type, success without a value, or
    // success with one. This column tells the last two apart and is compared only when there was
    // no error.
    QTest::addColumn<bool>("optionalPresent");
    QTest::newRow("string") << QByteArray(R"({"k":"v"})") << true << true << true;
    QTest::newRow("empty string") << QByteArray(R"({"k":""})") << true << true << true;
    QTest::newRow("absent") << QByteArray(R"({"other":"v"})") << false << true << false;
    // Null is treated like an absent key: an error where the key is required, and simply no value
    // where it is optional.
    QTest::newRow("null") << QByteArray(R"({"k":null})") << false << true << false;
    QTest::newRow("number") << QByteArray(R"({"k":1})") << false << false << false;
    QTest::newRow("bool") << QByteArray(R"({"k":true})") << false << false << false;
    QTest::newRow("object") << QByteArray(R"({"k":{}})") << false << false << false;
    QTest::newRow("not an object") << QByteArray(R"(["k"])") << false << true << false;
}

void TestJsonFile::strictKeys()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, requiredOk);
    QFETCH(bool, optionalOk);
    QFETCH(bool, optionalPresent);
    const auto parsed = JsonRead::parse(json);
    QVERIFY(parsed);
    const auto required = JsonRead::requiredString(*parsed, "k");
    QCOMPARE(required.has_value(), requiredOk);
    // The message has to name the key in quotes, so that a reader can tell which one was bad.
    if (!requiredOk)
        QVERIFY(required.error().message.contains(u"\"k\""));
    const auto optional = JsonRead::optionalString(*parsed, "k");
    // The outer has_value says whether reading succeeded, and the one inside says whether the key
    // was there.
    QCOMPARE(optional.has_value(), optionalOk);
    if (optionalOk)
        QCOMPARE(optional->has_value(), optionalPresent);
}

void TestJsonFile::strictIntegers_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("value");
    QTest::newRow("int") << QByteArray(R"({"k":42})") << true << qint64(42);
    QTest::newRow("negative") << QByteArray(R"({"k":-1001234567890})") << true << qint64(-1001234567890);
    QTest::newRow("int64 max") << QByteArray(R"({"k":9223372036854775807})") << true
                               << std::numeric_limits<qint64>::max();
    // One more than the largest qint64; it has to be refused, not wrapped to a negative number or
    // rounded.
    QTest::newRow("past int64") << QByteArray(R"({"k":9223372036854775808})") << false << qint64(0);
    // A float is accepted when it has no fractional part, so 3.0 reads as 3 while 3.5 in the next
    // row is refused.
    QTest::newRow("whole float") << QByteArray(R"({"k":3.0})") << true << qint64(3);
    QTest::newRow("fraction") << QByteArray(R"({"k":3.5})") << false << qint64(0);
    QTest::newRow("string digits") << QByteArray(R"({"k":"3"})") << false << qint64(0);
    QTest::newRow("bool") << QByteArray(R"({"k":true})") << false << qint64(0);
}

void TestJsonFile::strictIntegers()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, ok);
    QFETCH(qint64, value);
    const auto got = JsonRead::requiredInt(*JsonRead::parse(json), "k");
    QCOMPARE(got.has_value(), ok);
    if (ok)
        QCOMPARE(*got, value);
}

void TestJsonFile::parseRejectsBrokenJson()
{
    QVERIFY(!JsonRead::parse("{\"k\":").has_value());
    QVERIFY(!JsonRead::parse("").has_value());
    QVERIFY(JsonRead::parse("[]").has_value());
}

// Nesting past the limit is refused, with a reason of its own; brackets inside
// strings do not count.
void TestJsonFile::parseRefusesDeepNesting_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("accepted");
    const auto arrays = [](int depth) { return QByteArray(depth, '[') + QByteArray(depth, ']'); };
    // Builds objects nested through the key "a" around a 1; a depth of 2 gives {"a":{"a":1}}.
    const auto objects = [](int depth) {
        QByteArray json;
        for (int i = 0; i < depth; ++i)
            json += R"({"a":)";
        return json + "1" + QByteArray(depth, '}');
    };
    QTest::newRow("arrays 256 deep") << arrays(256) << true;
    QTest::newRow("arrays 257 deep") << arrays(257) << false;
    QTest::newRow("objects 256 deep") << objects(256) << true;
    QTest::newRow("objects 257 deep") << objects(257) << false;
    // One object around 256 arrays makes 257 levels, so both kinds of bracket have to share one
    // count.
    QTest::newRow("mixed 257 deep") << (QByteArray(R"({"k":)") + arrays(256) + "}") << false;
    // A parser that calls itself for each level could exhaust the stack on this input before it
    // reports anything.
    QTest::newRow("400,000 deep") << arrays(400000) << false;
    QTest::newRow("brackets in a string") << QByteArray(R"({"k":")" + QByteArray(1000, '[') + R"("})") << true;
    // 100,001 arrays side by side are only two levels deep, so the depth has to go down again at
    // every closing bracket.
    QTest::newRow("many siblings") << (QByteArray("[") + QByteArray("[],").repeated(100000) + "[]]") << true;
}

void TestJsonFile::parseRefusesDeepNesting()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, accepted);
    const auto parsed = JsonRead::parse(json);
    QCOMPARE(parsed.has_value(), accepted);
    if (!accepted) {
        QVERIFY(parsed.error().tooDeep);
        QCOMPARE(parsed.error().message, QStringLiteral("the data is nested deeper than 256 levels"));
    }
    // Anything after the end of the value makes the whole input invalid, even where the value
    // alone is accepted.
    QVERIFY(!JsonRead::parse(json + "x").has_value());
}

// A bound on values counts every value and key at any depth; data past it is
// refused with a reason of its own, however it nests.
void TestJsonFile::parseRefusesTooManyValues_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("accepted");
    // 1 object + 3 keys + 3 values = 7 values.
    QTest::newRow("at the bound") << QByteArray(R"({"a":1,"b":"x","c":null})") << true;
    // A new key brings its value with it, so this goes from 7 straight to 9.
    QTest::newRow("one key more") << QByteArray(R"({"a":1,"b":"x","c":null,"d":true})") << false;
    QTest::newRow("nested, one past the bound") << (QByteArray(8, '[') + QByteArray(8, ']')) << false;
    QTest::newRow("nested at the bound") << (QByteArray(7, '[') + QByteArray(7, ']')) << true;
    QTest::newRow("many siblings") << (QByteArray("[") + QByteArray("{},").repeated(100000) + "{}]") << false;
    // A string counts once whatever its length: the array and the string make 2.
    QTest::newRow("a long string") << (QByteArray("[\"") + QByteArray(100000, 'a') + "\"]") << true;
}

void TestJsonFile::parseRefusesTooManyValues()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, accepted);
    const auto parsed = JsonRead::parse(json, 7);
    QCOMPARE(parsed.has_value(), accepted);
    if (!accepted) {
        // The two refusals can be told apart by this flag, which is set only for nesting.
        QVERIFY(!parsed.error().tooDeep);
        QCOMPARE(parsed.error().message, QStringLiteral("the data holds more than 7 values"));
    }
    // Without the second argument the bound of 7 does not apply, and even the row with 100,002
    // values has to parse.
    QVERIFY(JsonRead::parse(json).has_value());
}

void TestJsonFile::writeIsPrettyAndReadable()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.json"));
    Json json = Json::object();
    json["z"] = "first";
    json["a"] = Json::array({1, 2});
    json["path"] = "a/b \"quoted\"\nline";
    QVERIFY(writeJsonFile(path, json));
    const QByteArray bytes = readAll(path);
    QVERIFY(bytes.contains("\n  \"z\": \"first\""));
    // Keys keep the order in which they were added; sorted keys would put "a" before "z".
    QVERIFY(bytes.indexOf("\"z\"") < bytes.indexOf("\"a\""));
    QVERIFY(*JsonRead::parse(bytes) == json);
}

void TestJsonFile::writeCreatesParents()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a/b/c.json"));
    // With false as the third argument missing folders are not made, so the write fails and leaves
    // no file. The default, used below, makes them.
    QVERIFY(!writeJsonFile(path, Json::array(), false));
    QVERIFY(!QFile::exists(path));
    QVERIFY(writeJsonFile(path, Json::array()));
    QCOMPARE(readAll(path), QByteArray("[]\n"));
}

void TestJsonFile::writesAreOwnerOnly_data()
{
    QTest::addColumn<QString>("file");     // under HOME
    QTest::addColumn<int>("existingMode"); // -1: no file yet
    QTest::addColumn<bool>("createParents");
    QTest::newRow("new store") << QStringLiteral(".tessivane/bots.json") << -1 << false;
    QTest::newRow("older readable store") << QStringLiteral(".tessivane/bots.json") << 0644 << false;
    QTest::newRow("store of a bot, folders made") << QStringLiteral(".tessivane/b1/poll_offset.txt") << -1 << true;
    QTest::newRow("world-writable file elsewhere") << QStringLiteral("other/out.json") << 0666 << true;
}

void TestJsonFile::writesAreOwnerOnly()
{
    QFETCH(QString, file);
    QFETCH(int, existingMode);
    QFETCH(bool, createParents);
    test::ScopedHome home;
    // Made by someone else's defaults: readable and listable by everyone.
    QVERIFY(QDir(home.path()).mkpath(QStringLiteral(".tessivane")));
    // Set explicitly because the mode of a new folder depends on the umask of whoever runs the
    // test.
    QVERIFY(::chmod(QFile::encodeName(Paths::tessivaneDir()).constData(), 0755) == 0);
    const QString path = home.path() + u'/' + file;
    if (existingMode >= 0) {
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("[]");
        old.close();
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(existingMode)) == 0);
    }
    QVERIFY(writeJsonFile(path, Json{{"secret", "value"}}, createParents));
    // The result is 0600 for a new file and for a replaced one, so the looser mode of an old file
    // must not carry over.
    QCOMPARE(modeOf(path), mode_t(0600));
    // Writing anywhere below the .tessivane folder also closes that folder to others, even when
    // the file lies one level deeper, as in b1.
    if (file.startsWith(QStringLiteral(".tessivane/")))
        QCOMPARE(modeOf(Paths::tessivaneDir()), mode_t(0700));
    else
        QCOMPARE(modeOf(Paths::tessivaneDir()), mode_t(0755)); // not ours to change
}

void TestJsonFile::abandonedWriteKeepsOldFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.json"));
    QVERIFY(writeJsonFile(path, Json{{"version", 1}}));
    const QByteArray before = readAll(path);

    // Returning false from the hook makes the write give up before the old file is replaced.
    setBeforeCommitHookForTesting([](const QString &) { return false; });
    const auto result = writeJsonFile(path, Json{{"version", 2}, {"big", std::string(100000, 'x')}});
    // Cleared before the checks, because a failing QVERIFY returns at once and would leave the
    // hook in place for the next test.
    setBeforeCommitHookForTesting({});
    QVERIFY(!result);
    QCOMPARE(readAll(path), before);
    // Hidden files are listed too, so that a temporary file left behind under a dotted name would
    // be noticed.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("store.json")});
}

void TestJsonFile::crashBeforeCommitKeepsOldFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.json"));
    QVERIFY(writeJsonFile(path, Json{{"version", 1}}));
    const QByteArray before = readAll(path);

    // A child process dies in the middle of its write, after the data is out but
    // before the commit: the old file must be untouched.
    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    // The variable sends the child into the crash branch of main and also tells it which file to
    // write.
    env.insert(QStringLiteral("TESSIVANE_CRASH_WRITE"), path);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(30000));
    // Proves that the child really died in the hook; one that finished normally would make the
    // comparison below meaningless.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(readAll(path), before);
}

int main(int argc, char **argv)
{
    // Has to come before the tests are run. A child that went on to run them would reach the crash
    // test itself and start another child.
    if (qEnvironmentVariableIsSet("TESSIVANE_CRASH_WRITE")) {
        QCoreApplication app(argc, argv);
        // abort ends the process without running destructors, so no cleanup code gets a chance to
        // tidy up the half-done write.
        setBeforeCommitHookForTesting([](const QString &) -> bool { std::abort(); });
        writeJsonFile(qEnvironmentVariable("TESSIVANE_CRASH_WRITE"),
                      Json{{"version", 2}, {"big", std::string(1 << 20, 'x')}});
        // Reached only if the hook was not called; the normal exit then fails the parent's check
        // for a crash.
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestJsonFile test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_JsonFile.moc"
