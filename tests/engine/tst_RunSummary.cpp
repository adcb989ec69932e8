/*
 * Checks the one-line summary of a run: its duration, its token total and, if there were any, the
 * number of tools used. The duration format is tested alone first and then as the first part of
 * the line. Much of both tables covers the edges: rounding, values that are not finite, and sums
 * too large for 64 bits.
 */
#include "Tessivane/engine/RunSummary.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace tessivane;

class TestRunSummary : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void duration_data();
    void duration();
    void summaryLine_data();
    void summaryLine();
    void toolListCountsEntries();
};

void TestRunSummary::duration_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("expected");
    QTest::newRow("zero") << 0.0 << QStringLiteral("0s");
    // Fractions are dropped, not rounded, which keeps 59.99 at "59s" instead of turning it into a
    // minute.
    QTest::newRow("fraction cut") << 7.9 << QStringLiteral("7s");
    QTest::newRow("just under a minute") << 59.99 << QStringLiteral("59s");
    // A zero seconds part is left out after whole minutes.
    QTest::newRow("a minute") << 60.0 << QStringLiteral("1m");
    QTest::newRow("minute and a half second") << 61.5 << QStringLiteral("1m 1s");
    QTest::newRow("two minutes") << 120.0 << QStringLiteral("2m");
    QTest::newRow("minutes and seconds") << 125.7 << QStringLiteral("2m 5s");
    // Minutes keep counting past 60: 3725 = 62 * 60 + 5.
    QTest::newRow("no hour unit") << 3725.0 << QStringLiteral("62m 5s");
    QTest::newRow("negative") << -3.0 << QStringLiteral("0s");
    QTest::newRow("not a number") << std::nan("") << QStringLiteral("0s");
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << QStringLiteral("0s");
    // Finite values too large for a 64-bit integer are held at its maximum, 9223372036854775807,
    // which is 153722867280912930 * 60 + 7. Infinity, by contrast, gives "0s".
    QTest::newRow("beyond 64 bits") << 1e300 << QStringLiteral("153722867280912930m 7s");
}

void TestRunSummary::duration()
{
    QFETCH(double, seconds);
    QFETCH(QString, expected);
    QCOMPARE(formatDuration(seconds), expected);
}

void TestRunSummary::summaryLine_data()
{
    QTest::addColumn<qint64>("input");
    QTest::addColumn<qint64>("output");
    QTest::addColumn<int>("tools");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("expected");
    const qint64 max = std::numeric_limits<qint64>::max();
    // Input and output are added, 800 + 150 = 950, and the tools part is missing when the count is
    // zero.
    QTest::newRow("plain") << qint64(800) << qint64(150) << 0 << 12.0 << QStringLiteral("12s · 950 tokens");
    QTest::newRow("thousands and tools") << qint64(10000) << qint64(2345) << 3 << 125.7
                                         << QStringLiteral("2m 5s · 12.3k tokens · 3 tools");
    QTest::newRow("one tool, no tokens") << qint64(0) << qint64(0) << 1 << 60.0
                                         << QStringLiteral("1m · 0 tokens · 1 tool");
    QTest::newRow("two tools") << qint64(1) << qint64(2) << 2 << 3.0 << QStringLiteral("3s · 3 tokens · 2 tools");
    QTest::newRow("999 stays plain") << qint64(999) << qint64(0) << 0 << 2.0 << QStringLiteral("2s · 999 tokens");
    QTest::newRow("1000 is 1.0k") << qint64(500) << qint64(500) << 0 << 2.0 << QStringLiteral("2s · 1.0k tokens");
    // The double nearest to 1.05 lies slightly above it, so one decimal gives 1.1. In the next row
    // 1.25 is exact, a true tie, and goes to the even digit, 1.2.
    QTest::newRow("1050 rounds up") << qint64(1050) << qint64(0) << 0 << 2.0 << QStringLiteral("2s · 1.1k tokens");
    QTest::newRow("1250 rounds to even") << qint64(1250) << qint64(0) << 0 << 2.0
                                         << QStringLiteral("2s · 1.2k tokens");
    // 999.95 rounds up to 1000.0 and stays in thousands.
    QTest::newRow("no larger unit") << qint64(999950) << qint64(0) << 0 << 2.0
                                    << QStringLiteral("2s · 1000.0k tokens");
    // Adding the two would overflow, so the sum stays at the 64-bit maximum. Divided by 1000 it
    // exceeds what a double can hold with decimals, hence the .0.
    QTest::newRow("sum beyond 64 bits is held") << max << max << 0 << 2.0
                                                << QStringLiteral("2s · 9223372036854776.0k tokens");
}

void TestRunSummary::summaryLine()
{
    QFETCH(qint64, input);
    QFETCH(qint64, output);
    QFETCH(int, tools);
    QFETCH(double, seconds);
    QFETCH(QString, expected);
    // The column is an int, cast here to pass a count; toolListCountsEntries covers the call with
    // a list. Once this comparison passes, `expected` equals the real output, so the check below
    // holds for both.
    QCOMPARE(sessionSummaryLine(input, output, qsizetype(tools), seconds), expected);
    // The separator is a middle dot between spaces, and nothing trails.
    QVERIFY(!expected.endsWith(u' '));
}

void TestRunSummary::toolListCountsEntries()
{
    // Bash appears twice and counts twice: the result is 3 uses, not 2 distinct tools. An empty
    // list drops the part, as a count of zero does.
    const QStringList tools{QStringLiteral("Bash"), QStringLiteral("Bash"), QStringLiteral("Read")};
    QCOMPARE(sessionSummaryLine(1, 1, tools, 1.0), QStringLiteral("1s · 2 tokens · 3 tools"));
    QCOMPARE(sessionSummaryLine(1, 1, QStringList(), 1.0), QStringLiteral("1s · 2 tokens"));
}

QTEST_GUILESS_MAIN(TestRunSummary)
#include "tst_RunSummary.moc"
