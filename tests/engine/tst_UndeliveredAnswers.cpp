// The record of answers not yet delivered, on its own: what reaches the disk,
// and when. A second instance reading the file sees what a kill would leave.
#include "Tessivane/engine/UndeliveredAnswers.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace tessivane;
using namespace std::chrono_literals;

namespace {

const QString kBot = QStringLiteral("123456789");
constexpr std::int64_t kChat = 111;

// The texts a fresh instance finds in the file, as the next start would.
QStringList onDisk(const QString &path)
{
    UndeliveredAnswers reader(path, kBot, [](const QString &) {});
    reader.load();
    QStringList texts;
    for (const UndeliveredAnswers::Answer &answer : reader.answers())
        texts << answer.text.value_or(QStringLiteral("<note>"));
    return texts;
}

} // namespace

class TestUndeliveredAnswers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void growthIsWrittenOncePerIntervalAndAtTheFlush_data();
    void growthIsWrittenOncePerIntervalAndAtTheFlush();
    void whatMustNotShowTwiceIsWrittenAtOnce_data();
    void whatMustNotShowTwiceIsWrittenAtOnce();
    void aFreshSessionLeavesThisRunsNote();
};

// An agent writes on for a long while its answer waits: the first keep is on
// disk at once, the growth after it in one write per interval (none while
// nothing grew), the last text at the latest at the flush or the record's end.
// Twice in a row, and past the bounds, where it becomes a note at once.
void TestUndeliveredAnswers::growthIsWrittenOncePerIntervalAndAtTheFlush_data()
{
    QTest::addColumn<QString>("end"); // how the pending growth reaches the disk
    QTest::newRow("the interval passes") << "interval";
    QTest::newRow("the flush at the bot's stop") << "flush";
    QTest::newRow("the record's end") << "destruction";
}

void TestUndeliveredAnswers::growthIsWrittenOncePerIntervalAndAtTheFlush()
{
    QFETCH(QString, end);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("undelivered_answers.json"));
    // The interval that ends in this row passes at once; the others never do.
    const auto interval = end == u"interval" ? 1ms : std::chrono::milliseconds(24h);
    std::optional<UndeliveredAnswers> kept(std::in_place, path, kBot, [](const QString &) {}, interval);
    QString text = QStringLiteral("The answer");
    const auto key = kept->keep(kChat, text);
    QVERIFY(key);
    QCOMPARE(onDisk(path), QStringList{text});
    QCOMPARE(kept->writes(), std::size_t(1));
    for (int round = 1; round <= 2; ++round) {
        const std::size_t before = kept->writes();
        const QString onDiskBefore = text;
        for (int delta = 0; delta < 2000; ++delta) {
            text += QStringLiteral(" more");
            kept->keepGrown(*key, text);
            // The same text again is no change.
            kept->keepGrown(*key, text);
        }
        QCOMPARE(kept->writes(), before);
        QCOMPARE(onDisk(path), QStringList{onDiskBefore});
        if (end == u"interval") {
            QTRY_COMPARE_WITH_TIMEOUT(onDisk(path), QStringList{text}, 30000);
        } else if (end == u"flush") {
            kept->flush();
            QCOMPARE(onDisk(path), QStringList{text});
        } else {
            kept.reset();
            QCOMPARE(onDisk(path), QStringList{text});
            kept.emplace(path, kBot, [](const QString &) {}, interval);
            kept->load();
            QCOMPARE(kept->answers().size(), std::size_t(1));
            break;
        }
        QCOMPARE(kept->writes(), before + 1);
        kept->flush();
        QCOMPARE(kept->writes(), before + 1);
    }
    if (!kept->answers().empty()) {
        // Past the bounds: a note, written at once.
        const std::size_t before = kept->writes();
        kept->keepGrown(kept->answers().front().key,
                        text + QString(UndeliveredAnswers::kMaxAnswerLength, QChar(u'x')));
        QCOMPARE(kept->writes(), before + 1);
        QCOMPARE(onDisk(path), QStringList{QStringLiteral("<note>")});
    }
}

// Growth waits, but a part Telegram took, a forget and a new answer are on
// disk before the call returns, the pending growth with them: a kill right
// after must not show again what the chat already has.
void TestUndeliveredAnswers::whatMustNotShowTwiceIsWrittenAtOnce_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("a part taken, the rest kept") << "rest";
    QTest::newRow("a text that is no growth") << "notGrowth";
    QTest::newRow("an answer forgotten") << "forget";
    QTest::newRow("a new answer kept") << "keep";
}

void TestUndeliveredAnswers::whatMustNotShowTwiceIsWrittenAtOnce()
{
    QFETCH(QString, change);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("undelivered_answers.json"));
    UndeliveredAnswers kept(path, kBot, [](const QString &) {}, std::chrono::milliseconds(24h));
    const auto first = kept.keep(kChat, QStringLiteral("First part. Second part."));
    const auto other = kept.keep(kChat + 1, QStringLiteral("Another chat's"));
    QVERIFY(first && other);
    // Pending growth of the other chat's answer.
    kept.keepGrown(*other, QStringLiteral("Another chat's answer"));
    QCOMPARE(onDisk(path), (QStringList{QStringLiteral("First part. Second part."), QStringLiteral("Another chat's")}));
    QStringList expected;
    if (change == u"rest") {
        kept.keepRest(*first, QStringLiteral("Second part."));
        expected = {QStringLiteral("Second part."), QStringLiteral("Another chat's answer")};
    } else if (change == u"notGrowth") {
        kept.keepGrown(*first, QStringLiteral("Second part. And on."));
        expected = {QStringLiteral("Second part. And on."), QStringLiteral("Another chat's answer")};
    } else if (change == u"forget") {
        kept.forget(*first);
        expected = {QStringLiteral("Another chat's answer")};
    } else {
        QVERIFY(kept.keep(kChat, QStringLiteral("A third")));
        expected = {QStringLiteral("First part. Second part."), QStringLiteral("Another chat's answer"),
                    QStringLiteral("A third")};
    }
    QCOMPARE(onDisk(path), expected);
    QCOMPARE(kept.writes(), std::size_t(3));
    kept.flush();
    QCOMPARE(kept.writes(), std::size_t(3));
}

// The last run left a note for the chat; this run's answer too long to keep
// needs one as well. A fresh session then drops the last run's (forgotten as
// it is dropped from the chat's line, then with the last run's left on disk):
// this run's note stays, once.
void TestUndeliveredAnswers::aFreshSessionLeavesThisRunsNote()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("undelivered_answers.json"));
    {
        UndeliveredAnswers last(path, kBot, [](const QString &) {});
        QVERIFY(last.keep(kChat, QString(UndeliveredAnswers::kMaxAnswerLength + 1, QChar(u'a'))));
    }
    QCOMPARE(onDisk(path), QStringList{QStringLiteral("<note>")});
    UndeliveredAnswers kept(path, kBot, [](const QString &) {});
    kept.load();
    const std::uint64_t lastRunNote = kept.answers().front().key;
    const auto thisRunNote = kept.keep(kChat, QString(UndeliveredAnswers::kMaxAnswerLength + 1, QChar(u'b')));
    QVERIFY(thisRunNote);
    // Two answers of this run share one note; a text of none (more than can be
    // known) is one too.
    QCOMPARE(kept.keep(kChat, std::nullopt), thisRunNote);
    QCOMPARE(onDisk(path), (QStringList{QStringLiteral("<note>"), QStringLiteral("<note>")}));
    kept.forget(lastRunNote);
    QCOMPARE(kept.forgetLastRun(kChat), qsizetype(0));
    QCOMPARE(onDisk(path), QStringList{QStringLiteral("<note>")});
    // It goes with the last of the answers it stands for.
    kept.forget(*thisRunNote);
    QCOMPARE(onDisk(path), QStringList{QStringLiteral("<note>")});
    kept.forget(*thisRunNote);
    QVERIFY(!QFileInfo::exists(path));
}

QTEST_GUILESS_MAIN(TestUndeliveredAnswers)
#include "tst_UndeliveredAnswers.moc"
