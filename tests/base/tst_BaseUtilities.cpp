/*
 * Checks small helpers with little in common: date conversion, random draws, UTF-8 decoding,
 * splitting text into visible characters, file locations, removal of secrets and lookup of
 * settings. Most tests are tables in which a _data function lists inputs with their expected
 * results and the slot of the same name runs once per row. The tests for paths and settings change
 * the process environment and have to put it back, since the other tests run in the same process.
 */
#include "Tessivane/base/Dates.h"
#include "Tessivane/base/Graphemes.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/base/Redact.h"
#include "Tessivane/base/Resources.h"
#include "Tessivane/base/SecureRandom.h"
#include "Tessivane/base/Utf8.h"
#include "Tessivane/base/Settings.h"

#include "support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTest>

#include <limits>

using namespace tessivane;

class TestBaseUtilities : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void secondsSince2001_data();
    void secondsSince2001();
    void secondsBeyondATimePointAreClamped_data();
    void secondsBeyondATimePointAreClamped();
    void iso8601RoundTrip_data();
    void iso8601RoundTrip();
    void iso8601Rejects_data();
    void iso8601Rejects();
    void secureRandomStaysInRangeAndCoversIt();
    void utf8_data();
    void utf8();
    void graphemes_data();
    void graphemes();
    void pathsFollowHomeAtCallTime();
    void redactRemovesTokens_data();
    void redactRemovesTokens();
    void settingsPreferEnvironmentThenIniThenDefault();
};

void TestBaseUtilities::secondsSince2001_data()
{
    QTest::addColumn<qint64>("unix");
    QTest::addColumn<double>("since2001");
    QTest::newRow("reference") << qint64(978307200) << 0.0;
    QTest::newRow("one day later") << qint64(978307200 + 86400) << 86400.0;
    QTest::newRow("before reference") << qint64(978307200 - 1) << -1.0;
    // 1767225600 - 978307200 = 788918400, the distance from the reference moment in the first row.
    QTest::newRow("2026") << qint64(1767225600) << 788918400.0;
}

void TestBaseUtilities::secondsSince2001()
{
    QFETCH(qint64, unix);
    QFETCH(double, since2001);
    const WallTime time{std::chrono::seconds(unix)};
    // The tessivane:: prefix is needed because the test slot of the same name hides the free
    // function inside this class.
    QCOMPARE(tessivane::secondsSince2001(time), since2001);
    QCOMPARE(fromSecondsSince2001(since2001), time);
    // Fractions survive a round trip to within a microsecond.
    const auto withFraction = time + std::chrono::milliseconds(250);
    QCOMPARE(tessivane::secondsSince2001(withFraction), since2001 + 0.25);
}

void TestBaseUtilities::iso8601RoundTrip_data()
{
    QTest::addColumn<qint64>("unix");
    QTest::addColumn<QString>("text");
    QTest::newRow("epoch") << qint64(0) << QStringLiteral("1970-01-01T00:00:00Z");
    QTest::newRow("example") << qint64(1767621802) << QStringLiteral("2026-01-05T14:03:22Z");
    QTest::newRow("leap day") << qint64(1709164800) << QStringLiteral("2024-02-29T00:00:00Z");
}

void TestBaseUtilities::iso8601RoundTrip()
{
    QFETCH(qint64, unix);
    QFETCH(QString, text);
    const WallTime time{std::chrono::seconds(unix)};
    QCOMPARE(iso8601(time), text);
    // The fraction is cut off, not rounded: 999 ms after 14:03:22 is still written as :22.
    QCOMPARE(iso8601(time + std::chrono::milliseconds(999)), text); // whole seconds
    QCOMPARE(parseIso8601(text), std::optional<WallTime>(time));
}

// A stored number of seconds too large for a time point (a hand-edited or
// damaged bots.json) once overflowed it; it now gives the nearest end, which is
// written back as it reads.
void TestBaseUtilities::secondsBeyondATimePointAreClamped_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("year");
    // 1e10 seconds are about 317 years, which added to 2001 passes the last year expected here.
    // The two ends, 1677 and 2262, match a signed 64-bit count of nanoseconds around 1970, which
    // reaches about 292 years either way.
    QTest::newRow("year 2318") << 1e10 << 2262;
    QTest::newRow("1e300") << 1e300 << 2262;
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << 2262;
    QTest::newRow("year 1500") << -1.6e10 << 1677;
    QTest::newRow("-1e300") << -1e300 << 1677;
}

void TestBaseUtilities::secondsBeyondATimePointAreClamped()
{
    QFETCH(double, seconds);
    QFETCH(int, year);
    const WallTime time = fromSecondsSince2001(seconds);
    QCOMPARE(QDateTime::fromSecsSinceEpoch(unixSeconds(time), Qt::UTC).date().year(), year);
    // At these ends neighbouring doubles lie one or two microseconds apart, so the conversion to
    // seconds can lose the exact time. Reading the seconds back must still give the same end, or a
    // saved value would drift.
    QCOMPARE(fromSecondsSince2001(tessivane::secondsSince2001(time)), time);
}

void TestBaseUtilities::iso8601Rejects_data()
{
    QTest::addColumn<QString>("text");
    // Dates a time point cannot hold once overflowed it.
    QTest::newRow("after 2262") << QStringLiteral("9999-12-31T23:59:59Z");
    // The written time alone would just fit. The offset of -05:00 moves it five hours later in
    // UTC, to 04:47:16 on the next day, so the range has to be checked after the offset is
    // applied.
    QTest::newRow("after 2262 by an offset") << QStringLiteral("2262-04-11T23:47:16-05:00");
    QTest::newRow("before 1677") << QStringLiteral("1600-01-01T00:00:00Z");
    QTest::newRow("no zone") << QStringLiteral("2026-01-05T14:03:22");
    QTest::newRow("date only") << QStringLiteral("2026-01-05");
    QTest::newRow("bad month") << QStringLiteral("2026-13-05T14:03:22Z");
    // The day is checked against its month: 30 is in range for most months, but February 2026 has
    // 28 days.
    QTest::newRow("bad day") << QStringLiteral("2026-02-30T14:03:22Z");
    QTest::newRow("space") << QStringLiteral("2026-01-05 14:03:22Z");
    QTest::newRow("empty") << QString();
}

void TestBaseUtilities::iso8601Rejects()
{
    QFETCH(QString, text);
    QVERIFY(!parseIso8601(text).has_value());
}

void TestBaseUtilities::secureRandomStaysInRangeAndCoversIt()
{
    // A bound just above a power of two is where a biased reduction would show.
    std::array<int, 36> seen{};
    for (int i = 0; i < 20000; ++i) {
        const auto value = SecureRandom::uniform(36);
        // Checked before the value is used as an index, because the array has exactly 36 places.
        QVERIFY(value < 36);
        ++seen[value];
    }
    // The count of one value varies by about 23 around 555, so 300 is some eleven deviations down
    // and chance alone practically never fails this.
    for (int count : seen)
        QVERIFY2(count > 300, "every value appears about 555 times in 20000 draws");
    QCOMPARE(SecureRandom::uniform(1), 0u);

    const QString drawn = SecureRandom::string(QStringLiteral("ab"), 64);
    QCOMPARE(drawn.size(), 64);
    // Missing one of the two letters in 64 fair draws has a chance of 2 in 2^64.
    QVERIFY(drawn.contains(u'a') && drawn.contains(u'b'));
}

void TestBaseUtilities::utf8_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<std::optional<QString>>("expected");
    // Empty input is valid and gives a present but empty string, which is different from the
    // absent value that marks an error.
    QTest::newRow("empty") << QByteArray() << std::optional<QString>(QString());
    QTest::newRow("text") << QByteArray("caf\xc3\xa9 \xf0\x9f\x8e\x99")
                          << std::optional<QString>(QStringLiteral("caf\u00e9 \U0001F399"));
    QTest::newRow("stray byte") << QByteArray("ab\xff") << std::optional<QString>();
    // Read whole, a character cut off at the end is an error, not left for later.
    QTest::newRow("cut-off tail") << QByteArray("ab\xe2\x82") << std::optional<QString>();
    // UTF-8 does not allow surrogates, even though these three bytes have the shape of a valid
    // sequence.
    QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << std::optional<QString>();
}

void TestBaseUtilities::utf8()
{
    QFETCH(QByteArray, bytes);
    QFETCH(std::optional<QString>, expected);
    QCOMPARE(decodeUtf8(bytes), expected);
}

void TestBaseUtilities::graphemes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("clusters");
    QTest::addColumn<QString>("firstTwo");
    // Four emoji held together by three zero-width joiners: eleven UTF-16 units that count as one
    // cluster.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
    const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA");
    const QString combining = QStringLiteral("e\u0301");
    QTest::newRow("empty") << QString() << 0 << QString();
    QTest::newRow("ascii") << QStringLiteral("abc") << 3 << QStringLiteral("ab");
    QTest::newRow("family emoji is one") << (family + u'x') << 2 << (family + u'x');
    // Each flag is a pair of regional indicators. Six in a row have to be split into pairs from
    // the start, giving three clusters and not one or six.
    QTest::newRow("flag is one") << (flag + flag + flag) << 3 << (flag + flag);
    QTest::newRow("combining mark") << (combining + combining + u'z') << 3 << (combining + combining);
    QTest::newRow("crlf is one") << QStringLiteral("a\r\nb") << 3 << QStringLiteral("a\r\n");
}

void TestBaseUtilities::graphemes()
{
    QFETCH(QString, text);
    QFETCH(int, clusters);
    QFETCH(QString, firstTwo);
    QCOMPARE(Graphemes::count(text), qsizetype(clusters));
    QCOMPARE(Graphemes::left(text, 2), firstTwo);
    // Asking for more clusters than there are returns the whole text, and asking for none returns
    // an empty one.
    QCOMPARE(Graphemes::left(text, 1000), text);
    QCOMPARE(Graphemes::left(text, 0), QString());
}

void TestBaseUtilities::pathsFollowHomeAtCallTime()
{
    test::ScopedHome home;
    QCOMPARE(Paths::botsFile(), home.path() + QStringLiteral("/.tessivane/bots.json"));
    QCOMPARE(Paths::pollOffsetFile(QStringLiteral("abc")), home.path() + QStringLiteral("/.tessivane/abc/poll_offset.txt"));
    QCOMPARE(Paths::avatarFile(QStringLiteral("abc")), home.path() + QStringLiteral("/.tessivane/avatars/abc.jpg"));
    {
        // A second home replaces the first inside this block only. The path has to follow it there
        // and return afterwards, which a path remembered from an earlier call would not do.
        test::ScopedHome other;
        QCOMPARE(Paths::tessivaneDir(), other.path() + QStringLiteral("/.tessivane"));
    }
    QCOMPARE(Paths::tessivaneDir(), home.path() + QStringLiteral("/.tessivane"));
}

void TestBaseUtilities::redactRemovesTokens_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("secret");
    QTest::newRow("qt error with url")
        << QStringLiteral("Error transferring http://127.0.0.1:1/bot123456:AAE-secret_Token/getMe - server replied: Not Found")
        << QStringLiteral("AAE-secret_Token");
    // This token is far shorter than the bare one below, so it has to be recognised by its place
    // after "bot" in the URL.
    QTest::newRow("file url") << QStringLiteral("https://api.example/file/bot42:abc/voice/file_1.oga")
                              << QStringLiteral("42:abc");
    QTest::newRow("bare token") << QStringLiteral("token 123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw was refused")
                                << QStringLiteral("AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw");
}

void TestBaseUtilities::redactRemovesTokens()
{
    QFETCH(QString, text);
    QFETCH(QString, secret);
    const QString redacted = redactSecrets(text);
    QVERIFY2(!redacted.contains(secret), qPrintable(redacted));
    QVERIFY(redacted.contains(QStringLiteral("<redacted>")));
    // Digits around a colon are not enough to count as a token, so a time of day stays readable.
    QCOMPARE(redactSecrets(QStringLiteral("nothing secret at 12:30")), QStringLiteral("nothing secret at 12:30"));
}

void TestBaseUtilities::settingsPreferEnvironmentThenIniThenDefault()
{
    QTemporaryDir resources;
    qputenv("TESSIVANE_RESOURCES", resources.path().toUtf8());
    // A failing QVERIFY returns from the function at once; the guard removes the variable on that
    // path as well.
    auto restore = qScopeGuard([] { qunsetenv("TESSIVANE_RESOURCES"); });
    const QString ini = Resources::path(QStringLiteral("tessivane.ini"));
    {
        // The inner block closes the file, which flushes its text to disk before the settings are
        // read.
        QFile file(ini);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("OPENAI_API_URL=http://127.0.0.1:9/\nSUPABASE_URL=https://ini.example\n");
    }

    // Either variable may be set in the shell that runs the tests and would then hide the ini file
    // and the default.
    qunsetenv(Settings::kTelegramApiUrl);
    qunsetenv(Settings::kOpenAIApiUrl);
    QCOMPARE(Settings::telegramApiBaseUrl(), QStringLiteral("https://api.telegram.org"));
    // A built-in default does not count as set, although the line above gets a usable address from
    // it.
    QVERIFY(!Settings::isSet(Settings::kTelegramApiUrl));
    // The value comes back as written, with its final slash; telegramApiBaseUrl below drops that
    // slash.
    QCOMPARE(Settings::value(Settings::kOpenAIApiUrl), QStringLiteral("http://127.0.0.1:9/"));
    QVERIFY(Settings::isSet(Settings::kOpenAIApiUrl));

    qputenv(Settings::kTelegramApiUrl, "http://127.0.0.1:1234/");
    qputenv(Settings::kOpenAIApiUrl, "http://env.example");
    QCOMPARE(Settings::telegramApiBaseUrl(), QStringLiteral("http://127.0.0.1:1234"));
    // The ini file still has its own entry for this key, so this shows the environment winning
    // over it.
    QCOMPARE(Settings::value(Settings::kOpenAIApiUrl), QStringLiteral("http://env.example"));
    qunsetenv(Settings::kTelegramApiUrl);
    qunsetenv(Settings::kOpenAIApiUrl);
    QCOMPARE(Settings::value(Settings::kAmplitudeApiKey), QString());
}

QTEST_GUILESS_MAIN(TestBaseUtilities)
#include "tst_BaseUtilities.moc"
