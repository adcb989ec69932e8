// Answers the agent finished while Telegram kept their chat waiting (a 429),
// when the bot stops before they show: kept on disk, sent at the next start.
// The real engine against the loopback Bot API and the fake agent bridge.
#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/engine/BotOrchestrator.h"
#include "Tessivane/engine/UndeliveredAnswers.h"
#include "Tessivane/telegram/TelegramMessageSender.h"

#include "support/EngineHarness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <algorithm>

#include <sys/stat.h>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kOwner = 111;
constexpr int kDays = 3 * 24 * 3600;

Json textDelta(const QString &text)
{
    return Json{{"line", {{"type", "text_delta"}, {"text", text.toStdString()}}}};
}

// `gate`: the agent writes once the test opens it.
Json answering(const QStringList &pieces, const QString &gate = {})
{
    Json steps = Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-1"}})});
    if (!gate.isEmpty())
        steps.push_back(Json{{"awaitFile", gate.toStdString()}});
    for (const QString &piece : pieces)
        steps.push_back(textDelta(piece));
    return Json{{"start", steps}};
}

const Json hanging = Json{{"start", Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-1"}}),
                                                 Json{{"hang", true}}})}};

// Once started, moves the test's clock on to the end of the nearest wait, when
// it lies no further ahead than `longest`.
class ClockDriver : public QObject {
public:
    ClockDriver(ManualClock &clock, Clock::duration longest)
        : m_clock(clock)
        , m_longest(longest)
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const auto next = m_clock.nextDeadline();
            if (next && *next - m_clock.now() <= m_longest)
                m_clock.advance(std::max(*next - m_clock.now(), Clock::duration::zero()));
        });
        m_timer.setInterval(1);
    }
    void start() { m_timer.start(); }
    void stop() { m_timer.stop(); }

private:
    ManualClock &m_clock;
    Clock::duration m_longest;
    QTimer m_timer;
};

// No typing or watchdog request: only the answers go to the chat.
EngineTimings quietTimings()
{
    EngineTimings timings = RunningEngine::fastTimings();
    timings.typingInterval = std::chrono::hours(1000);
    timings.watchdogTick = std::chrono::hours(1000);
    timings.watchdogSilence = std::chrono::hours(2000);
    return timings;
}

// The two ways the owner starts afresh: /new and the New Session button.
void freshSessionWays()
{
    QTest::addColumn<bool>("button");
    QTest::newRow("/new") << false;
    QTest::newRow("the New Session button") << true;
}

QString recordPath(const EngineHarness &h)
{
    return Paths::undeliveredAnswersFile(h.config().id);
}

// The texts of the answers the record holds now, in order; empty when there is none.
QStringList recordedTexts(const EngineHarness &h)
{
    QFile file(recordPath(h));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const auto json = JsonRead::parse(file.readAll());
    QStringList texts;
    if (!json || !json->contains("answers"))
        return texts;
    for (const Json &entry : json->at("answers"))
        texts << QString::fromStdString(entry.value("text", std::string("<note>")));
    return texts;
}

QString withoutSpaces(QString text)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return text.remove(space);
}

// What the owner's chat shows, one message after another, without spaces: an
// answer a newer prompt cut off goes on in a message of its own.
QString joinedShown(EngineHarness &h)
{
    return withoutSpaces(h.server().shownInChat(kOwner).join(QString()));
}

int countOf(const QStringList &list, const QString &text)
{
    return int(std::count(list.begin(), list.end(), text));
}

void writeRecord(const EngineHarness &h, const Json &answers, const QString &bot = QStringLiteral("123456789"))
{
    const Json file{{"version", 1}, {"bot", bot.toStdString()}, {"answers", answers}};
    QVERIFY(writeJsonFile(recordPath(h), file).has_value());
}

Json entry(std::int64_t chat, std::int64_t user, const QString &text)
{
    return Json{{"chat", chat}, {"user", user}, {"text", text.toStdString()}};
}

} // namespace

Q_DECLARE_METATYPE(Json)

class TestEngineUndeliveredAnswers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void answersHeldBackAtAStopShowAtTheNextStart_data();
    void answersHeldBackAtAStopShowAtTheNextStart();
    void aCutOffAnswerGoingOutAtTheStopKeepsOnlyItsRest_data();
    void aCutOffAnswerGoingOutAtTheStopKeepsOnlyItsRest();
    void aResendThatFailsIsKeptThenTheOwnerIsTold();
    void aResendMeetingA429WaitsItOut();
    void theBotsStopWhileAnAnswerGoesSendsNoMore();
    void aKeptAnswerGoesBeforeTheNewRunsAnswerInItsChat();
    void aFreshSessionDropsTheAnswersKeptFromTheLastRun_data();
    void aFreshSessionDropsTheAnswersKeptFromTheLastRun();
    void aFreshSessionDropsTheLastRunsAnswersThatFailedAtThisStart_data();
    void aFreshSessionDropsTheLastRunsAnswersThatFailedAtThisStart();
    void textWrittenAfterAToolStartIsKeptWhileThePieceWaits_data();
    void textWrittenAfterAToolStartIsKeptWhileThePieceWaits();
    void aFinalEditThatFailsForGoodIsNotKept();
    void answersOfAnotherTokenOrAUserNoLongerAllowedAreDropped_data();
    void answersOfAnotherTokenOrAUserNoLongerAllowedAreDropped();
    void anUnsoundRecordIsIgnoredWithOneLine_data();
    void anUnsoundRecordIsIgnoredWithOneLine();
    void answersPastTheBoundsLeaveANoteForTheOwner();
    void answersDroppedPastTheBacklogAreToldOnceInTheirPlace_data();
    void answersDroppedPastTheBacklogAreToldOnceInTheirPlace();
    void anAnswerCutOffWhileTheLostNoticeGoesIsKept();
    void whatEndedTheTurnFirstDecidesWhetherItsRestShows_data();
    void whatEndedTheTurnFirstDecidesWhetherItsRestShows();
    void aPartOfACutOffAnswerThatFailsForGoodIsToldInItsPlace();
    void aPieceBehindTextThatShowsNothingIsKeptWhileItWaits_data();
    void aPieceBehindTextThatShowsNothingIsKeptWhileItWaits();
    void textBehindMoreEventsThanArePeekedAtLeavesANote_data();
    void textBehindMoreEventsThanArePeekedAtLeavesANote();
};

void TestEngineUndeliveredAnswers::initTestCase()
{
    EngineHarness probe;
    QVERIFY2(!probe.nodePath().isEmpty(), "node is needed for the fake bridge");
}

// The agent finished, but the rest of its answer waits out Telegram's days when
// the bot stops: its final edit, or its first piece (the agent's `done` then
// still waits behind it). With more answers, the owner wrote again while the
// one before waited: it shows once the chat opens, before the next one. What
// did not show is kept, and only that: the next start shows it once, nothing
// twice, and the record is gone; a third start sends nothing again.
void TestEngineUndeliveredAnswers::answersHeldBackAtAStopShowAtTheNextStart_data()
{
    QTest::addColumn<int>("answers");
    QTest::addColumn<QString>("waiting"); // the request that meets the 429
    QTest::newRow("one answer, its final edit waits") << 1 << "editMessageText";
    // The first final edit's wait cut short by the next prompt, the second's by the bot's stop.
    QTest::newRow("two answers in one chat, their final edits wait") << 2 << "editMessageText";
    QTest::newRow("one answer, its first piece waits") << 1 << "sendMessage";
    // Two final edits in a row cut short by the next prompt, in one run; at the
    // stop the third answer waits behind the second's rest.
    QTest::newRow("three answers in one chat, each cut by the next") << 3 << "editMessageText";
}

void TestEngineUndeliveredAnswers::answersHeldBackAtAStopShowAtTheNextStart()
{
    QFETCH(int, answers);
    QFETCH(QString, waiting);
    const QStringList ordinals = {QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")};
    const QString rest = QStringLiteral(" answer, at last");
    QStringList whole;
    Json runs = Json::array();
    for (const QString &ordinal : ordinals) {
        whole << QStringLiteral("The ") + ordinal + rest;
        // The second answer's pieces come once the first showed, each on its own.
        runs.push_back(answering({QStringLiteral("The ") + ordinal, rest},
                                 ordinal == u"second" ? ordinal : QString()));
    }
    runs.push_back(hanging);
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(Json{{"runs", runs}});
    // The first answer's chat cools down for long, unless another answer
    // follows: then for a while, and each later one's final edit for days.
    h.server().rateLimitFirst([waiting](const RecordedRequest &r) { return r.apiMethod == waiting; },
                              answers > 1 ? 20 : kDays);
    for (int i = 1; i < answers; ++i) {
        h.server().rateLimitFirst(
            [ordinal = ordinals[i]](const RecordedRequest &r) {
                return r.apiMethod == u"editMessageText"
                       && QString::fromStdString(r.params.value("text", std::string())).contains(ordinal);
            },
            kDays);
    }
    const auto waitingFor = [&](Clock::duration atLeast) {
        const auto next = clock.nextDeadline();
        return next && *next - clock.now() >= atLeast && *next - clock.now() < std::chrono::hours(100);
    };
    const auto shownTimes = [&](const QString &text) { return joinedShown(h).count(withoutSpaces(text)); };
    const bool firstPiece = waiting == u"sendMessage";
    ClockDriver throttle(clock, 1s); // the edits' half second passes, no 429
    ClockDriver drive(clock, 1min);  // the first answer's 429 passes too
    {
        RunningEngine bot(h, h.config(), quietTimings());
        throttle.start();
        h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("question")));
        // Kept whole while it waits, the text written after a waiting first piece too.
        QTRY_VERIFY_WITH_TIMEOUT((firstPiece ? recordedTexts(h) == QStringList{whole[0]} : recordedTexts(h).size() == 1)
                                     && waitingFor(10s),
                                 30000);
        if (answers > 1) {
            h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("and another")));
            QTRY_VERIFY_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("and another")) == 1, 30000);
            throttle.stop();
            drive.start();
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(recordPath(h)) && shownTimes(whole[0]) == 1, 30000);
            h.openGate(ordinals[1]);
            QTRY_VERIFY_WITH_TIMEOUT(recordedTexts(h).size() == 1 && waitingFor(48h), 30000);
        } else {
            QCOMPARE(shownTimes(whole[0]), 0);
        }
        if (answers > 2) {
            // The second answer's rest now waits for the chat, and the third behind it.
            h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("and a third")));
            QTRY_VERIFY_WITH_TIMEOUT(recordedTexts(h) == (QStringList{rest, whole[2]}) && waitingFor(48h), 30000);
        }
        QCOMPARE(shownTimes(whole[answers - 1]), 0);
        bot.stop();
    }
    // Kept for the next start, for the owner alone: what did not show.
    QStringList kept{firstPiece ? whole[0] : rest};
    if (answers > 2)
        kept << whole[2];
    QCOMPARE(recordedTexts(h), kept);
    struct stat status {};
    QCOMPARE(::stat(QFile::encodeName(recordPath(h)).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, mode_t(0600));
    throttle.stop();
    drive.stop();
    ClockDriver passing(clock, 1min);
    passing.start();

    RunningEngine again(h, h.config(), quietTimings());
    QTRY_COMPARE_WITH_TIMEOUT(shownTimes(whole[answers - 1]), 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(recordPath(h)), 30000);
    const QStringList shown = h.server().shownInChat(kOwner);
    const QString joined = joinedShown(h);
    for (int i = 0; i < answers; ++i) {
        // Whole, once, and no part of it twice.
        QVERIFY2(joined.count(withoutSpaces(whole[i])) == 1, qPrintable(shown.join(u'|')));
        QVERIFY2(joined.count(withoutSpaces(QStringLiteral("The ") + ordinals[i])) == 1, qPrintable(shown.join(u'|')));
        if (i > 0)
            QVERIFY2(joined.indexOf(withoutSpaces(whole[i - 1])) < joined.indexOf(withoutSpaces(whole[i])),
                     qPrintable(joined));
    }
    again.stop();
    RunningEngine third(h, h.config(), quietTimings());
    QTRY_VERIFY_WITH_TIMEOUT(third.consoleHas(QStringLiteral("[Tessivane] Polling for updates")), 30000);
    QVERIFY(!third.consoleHas(QStringLiteral("[undelivered]")));
    QCOMPARE(h.server().shownInChat(kOwner), shown);
}

// An answer a newer prompt cut off goes out in two messages; the bot stops
// while the first is in Telegram's hand, or while the second waits out days.
// What Telegram took is no longer kept, and nothing goes after the stop: the
// next start shows the rest alone, so no part shows twice.
void TestEngineUndeliveredAnswers::aCutOffAnswerGoingOutAtTheStopKeepsOnlyItsRest_data()
{
    QTest::addColumn<bool>("inHand"); // else: the second part waits out a 429
    QTest::newRow("the first part in Telegram's hand") << true;
    QTest::newRow("the second part waiting out days") << false;
}

void TestEngineUndeliveredAnswers::aCutOffAnswerGoingOutAtTheStopKeepsOnlyItsRest()
{
    QFETCH(bool, inHand);
    QString longText = QStringLiteral(" partone");
    while (longText.size() < 6000)
        longText += QStringLiteral(" filler words");
    longText += QStringLiteral(" parttwo");
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(Json{{"runs", Json::array({answering({QStringLiteral("The first"), longText}), hanging})}});
    h.server().rateLimitFirst([](const RecordedRequest &r) { return r.apiMethod == u"editMessageText"; }, 20);
    const auto sentWith = [](const RecordedRequest &r, const QString &word) {
        return r.apiMethod == u"sendMessage"
               && QString::fromStdString(r.params.value("text", std::string())).contains(word);
    };
    auto gate = std::make_shared<ReplyGate>();
    if (inHand)
        h.holdSends([](const std::string &text) { return QString::fromStdString(text).contains(u"partone"); }, gate);
    else
        h.server().rateLimitFirst([sentWith](const RecordedRequest &r) { return sentWith(r, QStringLiteral("parttwo")); },
                                  kDays);
    int partTwoAsks = 0;
    connect(&h.server(), &FakeBotApiServer::requestReceived, this, [&](const RecordedRequest &r) {
        if (sentWith(r, QStringLiteral("parttwo")))
            ++partTwoAsks;
    });
    ClockDriver throttle(clock, 1s);
    ClockDriver drive(clock, 1min);
    {
        RunningEngine bot(h, h.config(), quietTimings());
        const auto letGo = qScopeGuard([gate] { gate->open(); });
        throttle.start();
        h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("question")));
        QTRY_VERIFY_WITH_TIMEOUT(recordedTexts(h).size() == 1 && clock.nextDeadline()
                                     && *clock.nextDeadline() - clock.now() >= 10s,
                                 30000);
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("and another")));
        QTRY_VERIFY_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("and another")) == 1, 30000);
        throttle.stop();
        drive.start();
        if (inHand)
            QTRY_COMPARE_WITH_TIMEOUT(gate->held(), 1, 30000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(partTwoAsks == 1 && clock.nextDeadline()
                                         && *clock.nextDeadline() - clock.now() >= 48h,
                                     30000);
        drive.stop();
        Started stopping(bot.engine->stop());
        gate->open();
        QTRY_VERIFY_WITH_TIMEOUT(stopping.finished(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(bot.finished, 30000);
        // Final once the stop is over: the part taken is forgotten, the rest kept.
        const QStringList kept = recordedTexts(h);
        QCOMPARE(kept.size(), 1);
        QVERIFY2(!kept[0].contains(u"partone") && kept[0].contains(u"parttwo"), qPrintable(kept[0].left(100)));
        QCOMPARE(partTwoAsks, inHand ? 0 : 1);
    }
    ClockDriver passing(clock, 1min);
    passing.start();
    RunningEngine again(h, h.config(), quietTimings());
    QTRY_VERIFY_WITH_TIMEOUT(joinedShown(h).contains(u"parttwo"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(recordPath(h)), 30000);
    const QString joined = joinedShown(h);
    QCOMPARE(joined.count(u"partone"), 1);
    QCOMPARE(joined.count(u"parttwo"), 1);
    QCOMPARE(joined.count(withoutSpaces(longText)), 1);
}

// Telegram refuses the kept answer at the next start (the chat blocked the
// bot, say): it stays for the starts after, in its place before the chat's
// next one; after the last try the owner is told it could not be delivered.
void TestEngineUndeliveredAnswers::aResendThatFailsIsKeptThenTheOwnerIsTold()
{
    EngineHarness h;
    allowUsers("[111]");
    const QString refused = QStringLiteral("An answer Telegram refuses");
    const QString after = QStringLiteral("The answer after it");
    writeRecord(h, Json::array({entry(kOwner, kOwner, refused), entry(kOwner, kOwner, after)}));
    auto lastId = std::make_shared<int>(7000);
    h.server().setHandler(QStringLiteral("sendMessage"), [refused, lastId](const RecordedRequest &r) {
        const std::string text = r.params.value("text", Json("")).get<std::string>();
        if (QString::fromStdString(text).contains(refused))
            return FakeReply::apiError(403, QStringLiteral("Forbidden: bot was blocked by the user"));
        return FakeReply::ok(Json{{"message_id", ++*lastId},
                                  {"date", 1},
                                  {"chat", {{"id", r.params.value("chat_id", Json(0))}, {"type", "private"}}},
                                  {"text", text}});
    });
    for (int start = 1; start <= UndeliveredAnswers::kStartsBeforeGivingUp; ++start) {
        RunningEngine bot(h, h.config(), quietTimings());
        if (start < UndeliveredAnswers::kStartsBeforeGivingUp) {
            QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[undelivered] an answer could not be delivered "
                                                                   "chat=111; it is tried again at the next start")),
                                     30000);
            QCOMPARE(recordedTexts(h), (QStringList{refused, after}));
            QCOMPARE(countOf(h.sentTexts(), after), 0);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(countOf(h.sentTexts(), after), 1, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(recordPath(h)), 30000);
            QVERIFY(bot.consoleHas(QStringLiteral("[undelivered] an answer could not be delivered after 3 starts "
                                                  "chat=111; the chat was told")));
        }
    }
    const QStringList sent = h.sentTexts();
    QCOMPARE(countOf(sent, UndeliveredAnswers::lostNotice()), 1);
    QVERIFY(sent.indexOf(UndeliveredAnswers::lostNotice()) < sent.indexOf(after));
}

// A 429 at the start is waited out, not counted as a failure; a stop while it
// waits leaves the answer for the start after.
void TestEngineUndeliveredAnswers::aResendMeetingA429WaitsItOut()
{
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    EngineHarness h;
    allowUsers("[111]");
    const QString answer = QStringLiteral("Held back, then sent");
    writeRecord(h, Json::array({entry(kOwner, kOwner, answer)}));
    h.server().rateLimitFirst([](const RecordedRequest &r) { return r.apiMethod == u"sendMessage"; }, 600);
    QList<Clock::time_point> sends;
    connect(&h.server(), &FakeBotApiServer::requestReceived, this, [&](const RecordedRequest &r) {
        if (r.apiMethod == u"sendMessage")
            sends << clock.now();
    });
    ClockDriver drive(clock, 1h);
    {
        RunningEngine stopped(h, h.config(), quietTimings());
        QTRY_VERIFY_WITH_TIMEOUT(sends.size() == 1 && clock.nextDeadline(), 30000);
        stopped.stop();
        QVERIFY(!stopped.consoleHas(QStringLiteral("[undelivered] an answer could not be delivered")));
    }
    QCOMPARE(recordedTexts(h), QStringList{answer});
    h.server().rateLimitFirst([](const RecordedRequest &r) { return r.apiMethod == u"sendMessage"; }, 600);
    sends.clear();
    RunningEngine bot(h, h.config(), quietTimings());
    QTRY_VERIFY_WITH_TIMEOUT(sends.size() == 1 && clock.nextDeadline(), 30000);
    QCOMPARE(recordedTexts(h), QStringList{answer});
    drive.start();
    QTRY_COMPARE_WITH_TIMEOUT(countOf(h.server().shownInChat(kOwner), answer), 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(recordPath(h)), 30000);
    QCOMPARE(sends.size(), 2);
    QVERIFY(sends[1] - sends[0] >= 600s);
    QVERIFY(!bot.consoleHas(QStringLiteral("[undelivered] an answer could not be delivered")));
}

// The bot stops while Telegram has the first kept answer in hand: it is taken
// and forgotten, but nothing more goes after the stop; the second stays kept.
void TestEngineUndeliveredAnswers::theBotsStopWhileAnAnswerGoesSendsNoMore()
{
    EngineHarness h;
    allowUsers("[111]");
    const QString first = QStringLiteral("The first kept answer");
    const QString second = QStringLiteral("The second kept answer");
    writeRecord(h, Json::array({entry(kOwner, kOwner, first), entry(kOwner, kOwner, second)}));
    auto gate = std::make_shared<ReplyGate>();
    h.holdSends([first](const std::string &text) { return QString::fromStdString(text).contains(first); }, gate);
    RunningEngine bot(h, h.config(), quietTimings());
    const auto letGo = qScopeGuard([gate] { gate->open(); }); // before the engine's own stop on a failure
    QTRY_COMPARE_WITH_TIMEOUT(gate->held(), 1, 30000);
    Started stopping(bot.engine->stop());
    gate->open();
    QTRY_VERIFY_WITH_TIMEOUT(stopping.finished(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(bot.finished, 30000);
    QCOMPARE(recordedTexts(h), QStringList{second});
    QCOMPARE(h.sentTexts(), QStringList{first});
}

// Telegram is slow to take the answer kept from the last run when the owner
// writes again: the new answer is not asked for before the kept one was taken.
void TestEngineUndeliveredAnswers::aKeptAnswerGoesBeforeTheNewRunsAnswerInItsChat()
{
    EngineHarness h;
    allowUsers("[111]");
    const QString kept = QStringLiteral("Kept from before");
    const QString fresh = QStringLiteral("The new answer");
    writeRecord(h, Json::array({entry(kOwner, kOwner, kept)}));
    // Its usage is said before its text: once the console shows it, the text is
    // in the engine's hands.
    h.setScenario(Json{{"start", Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-1"}}),
                                              line({{"type", "token_usage"}, {"inputTokens", 10}, {"outputTokens", 5}}),
                                              textDelta(fresh)})}});
    auto gate = std::make_shared<ReplyGate>();
    h.holdSends([kept](const std::string &text) { return QString::fromStdString(text).contains(kept); }, gate);
    std::optional<bool> keptStillKeptWhenFreshWent;
    connect(&h.server(), &FakeBotApiServer::requestReceived, this, [&](const RecordedRequest &r) {
        if (r.apiMethod == u"sendMessage" && QString::fromStdString(r.params.value("text", std::string())).contains(fresh)
            && !keptStillKeptWhenFreshWent)
            keptStillKeptWhenFreshWent = recordedTexts(h).contains(kept);
    });
    RunningEngine bot(h, h.config(), quietTimings());
    const auto letGo = qScopeGuard([gate] { gate->open(); });
    QTRY_COMPARE_WITH_TIMEOUT(gate->held(), 1, 30000);
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("question")));
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[tokens]")), 30000);
    gate->open();
    QTRY_COMPARE_WITH_TIMEOUT(countOf(h.server().shownInChat(kOwner), fresh), 1, 30000);
    QCOMPARE(h.server().shownInChat(kOwner), (QStringList{kept, fresh}));
    QVERIFY(keptStillKeptWhenFreshWent.has_value());
    QVERIFY(!*keptStillKeptWhenFreshWent);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(recordPath(h)), 30000);
}

// A fresh session (/new, the New Session button) while the last run's answers
// wait for the chat drops them as it drops the others: the console says so,
// the record forgets them, and the next start sends nothing of them.
void TestEngineUndeliveredAnswers::aFreshSessionDropsTheAnswersKeptFromTheLastRun_data()
{
    freshSessionWays();
}

void TestEngineUndeliveredAnswers::aFreshSessionDropsTheAnswersKeptFromTheLastRun()
{
    QFETCH(bool, button);
    EngineHarness h;
    allowUsers("[111]");
    const QString first = QStringLiteral("Kept from before");
    const QString second = QStringLiteral("Kept after it");
    writeRecord(h, Json::array({entry(kOwner, kOwner, first), entry(kOwner, kOwner, second)}));
    auto gate = std::make_shared<ReplyGate>();
    h.holdSends([first](const std::string &text) { return QString::fromStdString(text).contains(first); }, gate);
    {
        RunningEngine bot(h, h.config(), quietTimings());
        const auto letGo = qScopeGuard([gate] { gate->open(); });
        QTRY_COMPARE_WITH_TIMEOUT(gate->held(), 1, 30000);
        h.server().queueUpdate(button ? EngineHarness::buttonPress(1, kOwner, QStringLiteral("v1:s:new"), 5,
                                                                   QStringLiteral("Done"))
                                      : EngineHarness::textMessage(1, kOwner, QStringLiteral("/new")));
        QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[stop] chat=111: %1 characters of earlier answers "
                                                               "that waited for the chat are not sent")
                                                    .arg(first.size() + second.size())),
                                 30000);
        QVERIFY(!QFileInfo::exists(recordPath(h)));
        // The one in Telegram's hand may show; nothing after it goes.
        gate->open();
        QTRY_VERIFY_WITH_TIMEOUT(countOf(h.sentTexts(), button ? QStringLiteral("New session started.")
                                                               : QStringLiteral("Session cleared. Send a new message "
                                                                                "to start fresh.")) == 1,
                                 30000);
    }
    QVERIFY(!QFileInfo::exists(recordPath(h)));
    QCOMPARE(countOf(h.sentTexts(), second), 0);
    RunningEngine again(h, h.config(), quietTimings());
    QTRY_VERIFY_WITH_TIMEOUT(again.consoleHas(QStringLiteral("[Tessivane] Polling for updates")), 30000);
    QCOMPARE(countOf(h.sentTexts(), first), 1);
    QCOMPARE(countOf(h.sentTexts(), second), 0);
}

// The last run's answer could not go at this start (the chat blocked the bot
// for a while), so it and the one after it wait on disk for the next start;
// then the owner starts afresh: the next start sends nothing of them, though
// Telegram would take them now, and the new session's answer shows alone.
void TestEngineUndeliveredAnswers::aFreshSessionDropsTheLastRunsAnswersThatFailedAtThisStart_data()
{
    freshSessionWays();
}

void TestEngineUndeliveredAnswers::aFreshSessionDropsTheLastRunsAnswersThatFailedAtThisStart()
{
    QFETCH(bool, button);
    EngineHarness h;
    allowUsers("[111]");
    const QString refused = QStringLiteral("An answer Telegram refuses for now");
    const QString after = QStringLiteral("The answer after it");
    const QString fresh = QStringLiteral("The new session's answer");
    writeRecord(h, Json::array({entry(kOwner, kOwner, refused), entry(kOwner, kOwner, after)}));
    h.setScenario(answering({fresh}));
    auto refusing = std::make_shared<bool>(true);
    auto lastId = std::make_shared<int>(7000);
    h.server().setHandler(QStringLiteral("sendMessage"), [refused, refusing, lastId](const RecordedRequest &r) {
        const std::string text = r.params.value("text", Json("")).get<std::string>();
        if (*refusing && QString::fromStdString(text).contains(refused))
            return FakeReply::apiError(403, QStringLiteral("Forbidden: bot was blocked by the user"));
        return FakeReply::ok(Json{{"message_id", ++*lastId},
                                  {"date", 1},
                                  {"chat", {{"id", r.params.value("chat_id", Json(0))}, {"type", "private"}}},
                                  {"text", text}});
    });
    {
        RunningEngine bot(h, h.config(), quietTimings());
        QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[undelivered] an answer could not be delivered "
                                                               "chat=111; it is tried again at the next start")),
                                 30000);
        QCOMPARE(recordedTexts(h), (QStringList{refused, after}));
        h.server().queueUpdate(button ? EngineHarness::buttonPress(1, kOwner, QStringLiteral("v1:s:new"), 5,
                                                                   QStringLiteral("Done"))
                                      : EngineHarness::textMessage(1, kOwner, QStringLiteral("/new")));
        QTRY_VERIFY_WITH_TIMEOUT(countOf(h.sentTexts(), button ? QStringLiteral("New session started.")
                                                               : QStringLiteral("Session cleared. Send a new message "
                                                                                "to start fresh.")) == 1,
                                 30000);
        QVERIFY2(!QFileInfo::exists(recordPath(h)), qPrintable(recordedTexts(h).join(u'|')));
        QVERIFY(bot.consoleHas(QStringLiteral("[stop] chat=111: %1 characters of earlier answers that waited for "
                                              "the chat are not sent")
                                   .arg(refused.size() + after.size())));
    }
    *refusing = false;
    RunningEngine again(h, h.config(), quietTimings());
    // The chat's kept answers would go before this one.
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("question")));
    QTRY_COMPARE_WITH_TIMEOUT(countOf(h.server().shownInChat(kOwner), fresh), 1, 30000);
    QCOMPARE(countOf(h.sentTexts(), after), 0);
    QVERIFY(!h.server().shownInChat(kOwner).contains(refused));
    QVERIFY(!again.consoleHas(QStringLiteral("[undelivered]")));
}

// The agent wrote on past a tool while its first piece waits out days: the
// file holds that text too, though the relay takes it in only once the piece
// went. A kill then (the file as it stands) loses none of it: the next start
// shows the whole answer once, in order. Past the record's bounds it holds a
// note, and the owner is told.
void TestEngineUndeliveredAnswers::textWrittenAfterAToolStartIsKeptWhileThePieceWaits_data()
{
    QTest::addColumn<int>("afterLength"); // 0: a sentence
    // It comes once the record holds the first text, and growth is written
    // only once a day: the answer's end writes it.
    QTest::addColumn<bool>("late");
    QTest::newRow("a sentence after the tool") << 0 << false;
    QTest::newRow("past the bounds after the tool") << int(UndeliveredAnswers::kMaxAnswerLength) << false;
    QTest::newRow("a sentence after the tool, then the end") << 0 << true;
}

void TestEngineUndeliveredAnswers::textWrittenAfterAToolStartIsKeptWhileThePieceWaits()
{
    QFETCH(int, afterLength);
    QFETCH(bool, late);
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    EngineHarness h;
    allowUsers("[111]");
    const QString before = QStringLiteral("Before the tool.");
    const QString afterTool = afterLength == 0 ? QStringLiteral(" After the tool.") : QString(afterLength, QChar(u'y'));
    const bool fits = afterLength == 0;
    Json steps = Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-1"}}), textDelta(before),
                              line({{"type", "tool_start"}, {"toolName", "Bash"}})});
    if (late)
        steps.push_back(Json{{"awaitFile", "rest"}});
    steps.push_back(textDelta(afterTool));
    h.setScenario(Json{{"runs", Json::array({Json{{"start", steps}}, hanging})}});
    EngineTimings timings = quietTimings();
    if (late)
        timings.undeliveredGrowthInterval = 24h;
    h.server().rateLimitFirst([](const RecordedRequest &r) { return r.apiMethod == u"sendMessage"; }, kDays);
    QByteArray leftByAKill;
    {
        RunningEngine bot(h, h.config(), timings);
        h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("question")));
        if (late) {
            QTRY_VERIFY_WITH_TIMEOUT(recordedTexts(h) == QStringList{before} && clock.nextDeadline(), 30000);
            h.openGate(QStringLiteral("rest"));
        }
        const QStringList kept{fits ? before + afterTool : QStringLiteral("<note>")};
        QTRY_VERIFY2_WITH_TIMEOUT(recordedTexts(h) == kept && clock.nextDeadline()
                                      && *clock.nextDeadline() - clock.now() > 48h,
                                  qPrintable(recordedTexts(h).join(u'|').left(200)), 30000);
        QFile file(recordPath(h));
        QVERIFY(file.open(QIODevice::ReadOnly));
        leftByAKill = file.readAll();
        QVERIFY(h.server().shownInChat(kOwner).isEmpty());
        bot.stop();
    }
    QVERIFY(writeFileAtomically(recordPath(h), leftByAKill).has_value());
    ClockDriver passing(clock, 1min);
    passing.start();
    RunningEngine again(h, h.config(), quietTimings());
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(recordPath(h)), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(joinedShown(h), withoutSpaces(fits ? before + afterTool : UndeliveredAnswers::lostNotice()),
                              30000);
}

// The final edit met a 429, then fails for good (twice, and not a 429): like
// any final edit that fails, it is logged and the message stays as last shown.
// Nothing of it is kept to come out at some later start, after newer answers,
// or a second time where the failed edit did reach the chat.
void TestEngineUndeliveredAnswers::aFinalEditThatFailsForGoodIsNotKept()
{
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(Json{{"runs", Json::array({answering({QStringLiteral("The first"), QStringLiteral(" answer, at last")}),
                                             hanging})}});
    auto edits = std::make_shared<int>(0);
    h.server().setHandler(QStringLiteral("editMessageText"), [edits](const RecordedRequest &) {
        if ((*edits)++ == 0)
            return FakeReply::rateLimited(20);
        return FakeReply::apiError(500, QStringLiteral("Internal Server Error"));
    });
    ClockDriver drive(clock, 1min);
    {
        RunningEngine bot(h, h.config(), quietTimings());
        drive.start();
        h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("question")));
        QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[send-error] claude-done finish chat=111 attempt=2")),
                                 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 30000);
        QVERIFY2(!QFileInfo::exists(recordPath(h)), qPrintable(recordedTexts(h).join(u'|')));
        bot.stop();
    }
    const QStringList shown = h.server().shownInChat(kOwner);
    RunningEngine again(h, h.config(), quietTimings());
    QTRY_VERIFY_WITH_TIMEOUT(again.consoleHas(QStringLiteral("[Tessivane] Polling for updates")), 30000);
    QVERIFY(!again.consoleHas(QStringLiteral("[undelivered]")));
    QCOMPARE(h.server().shownInChat(kOwner), shown);
}

// Kept by the bot under another token, or for a user the owner has since
// removed: nobody is told, the console says why, and the record goes.
void TestEngineUndeliveredAnswers::answersOfAnotherTokenOrAUserNoLongerAllowedAreDropped_data()
{
    QTest::addColumn<QString>("bot");
    QTest::addColumn<QByteArray>("allowed");
    QTest::addColumn<QString>("said");
    QTest::newRow("another token") << "987654321" << QByteArray("[111]")
                                   << "[undelivered] 1 answer(s) kept from the last run belong to the bot's former token";
    QTest::newRow("user no longer allowed") << "123456789" << QByteArray("[222]")
                                            << "[undelivered] an answer for chat=111 is dropped: user 111 may no "
                                               "longer use the bot";
}

void TestEngineUndeliveredAnswers::answersOfAnotherTokenOrAUserNoLongerAllowedAreDropped()
{
    QFETCH(QString, bot);
    QFETCH(QByteArray, allowed);
    QFETCH(QString, said);
    EngineHarness h;
    allowUsers(allowed);
    writeRecord(h, Json::array({entry(kOwner, kOwner, QStringLiteral("Not for this chat any more"))}), bot);
    RunningEngine running(h, h.config(), quietTimings());
    QTRY_VERIFY_WITH_TIMEOUT(running.consoleHas(said), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(recordPath(h)), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(running.consoleHas(QStringLiteral("[Tessivane] Polling for updates")), 30000);
    QVERIFY(h.server().requests(QStringLiteral("sendMessage")).isEmpty());
}

// A record that is not one the bot wrote (broken, nested without end, huge,
// of another form, a link, open to others) is ignored with one console line:
// the bot starts, and the owner is told nothing.
void TestEngineUndeliveredAnswers::anUnsoundRecordIsIgnoredWithOneLine_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("kind"); // file, link, open, folder
    const QByteArray sound =
        R"({"version":1,"bot":"123456789","answers":[{"chat":111,"user":111,"text":"planted"}]})";
    QByteArray many = R"({"version":1,"bot":"123456789","answers":[)";
    for (int i = 0; i <= int(UndeliveredAnswers::kMaxAnswers); ++i)
        many += QByteArray(i ? "," : "") + R"({"chat":111,"user":111,"text":"x"})";
    many += "]}";
    QTest::newRow("not JSON") << QByteArray("{\"version\":1,\"answers\":[") << "file";
    QTest::newRow("nested without end") << QByteArray(1000000, '[') << "file";
    QTest::newRow("huge") << QByteArray(R"({"version":1,"bot":"123456789","answers":[{"chat":111,"user":111,"text":")")
                                 + QByteArray(3 * 1024 * 1024, 'a') + "\"}]}"
                          << "file";
    QTest::newRow("an answer too long")
        << QByteArray(R"({"version":1,"bot":"123456789","answers":[{"chat":111,"user":111,"text":")")
               + QByteArray(UndeliveredAnswers::kMaxAnswerLength + 1, 'a') + "\"}]}"
        << "file";
    QTest::newRow("too many answers") << many << "file";
    QByteArray small = R"({"version":1,"bot":"123456789","answers":[)";
    while (small.size() < UndeliveredAnswers::kMaxFileBytes - 16)
        small += "{},";
    small += "{}]}";
    QTest::newRow("many small values") << small << "file";
    QTest::newRow("a chat that is no number")
        << QByteArray(R"({"version":1,"bot":"123456789","answers":[{"chat":"111","user":111,"text":"x"}]})") << "file";
    QTest::newRow("a list") << QByteArray("[1,2,3]") << "file";
    QTest::newRow("a link") << sound << "link";
    QTest::newRow("open to others") << sound << "open";
    QTest::newRow("a folder") << QByteArray() << "folder";
}

void TestEngineUndeliveredAnswers::anUnsoundRecordIsIgnoredWithOneLine()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, kind);
    EngineHarness h;
    allowUsers("[111]");
    const QString path = recordPath(h);
    if (kind == u"folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == u"link") {
        const QString elsewhere = h.projectDir() + QStringLiteral("/planted.json");
        QVERIFY(writeFileAtomically(elsewhere, bytes).has_value());
        QVERIFY(QFile::link(elsewhere, path));
    } else {
        QVERIFY(writeFileAtomically(path, bytes).has_value());
        if (kind == u"open")
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0666) == 0);
    }
    RunningEngine bot(h, h.config(), quietTimings());
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[Tessivane] Polling for updates")), 30000);
    QCOMPARE(bot.consoleCount(QStringLiteral("[undelivered]")), 1);
    QVERIFY2(bot.consoleHas(QStringLiteral("[undelivered] the answers kept from the last run are ignored")),
             qPrintable(bot.console.join(u'\n')));
    QVERIFY(h.server().requests(QStringLiteral("sendMessage")).isEmpty());
    if (kind != u"folder")
        QVERIFY(!QFileInfo::exists(path) && !QFileInfo(path).isSymLink());
    // The owner's next answer is not held up.
    h.setScenario(Json{{"start", Json::array({textDelta(QStringLiteral("fresh answer"))})}});
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("hello")));
    QTRY_COMPARE_WITH_TIMEOUT(countOf(h.server().shownInChat(kOwner), QStringLiteral("fresh answer")), 1, 30000);
}

// Past the bounds an answer is kept as a note, one per chat: the next start
// tells the chat an answer could not be delivered, once.
void TestEngineUndeliveredAnswers::answersPastTheBoundsLeaveANoteForTheOwner()
{
    EngineHarness h;
    allowUsers("[111]");
    QStringList lines;
    {
        UndeliveredAnswers store(recordPath(h), QStringLiteral("123456789"), [&](const QString &l) { lines << l; });
        store.load();
        store.setAsker(kOwner, kOwner);
        const QString tooLong(UndeliveredAnswers::kMaxAnswerLength + 1, u'a');
        QVERIFY(store.keep(kOwner, QStringLiteral("fits")));
        const auto noted = store.keep(kOwner, tooLong);
        QVERIFY(noted);
        // A second one past the bounds shares the note; either showing keeps it for the other.
        const auto again = store.keep(kOwner, tooLong);
        QVERIFY(again && *again == *noted);
        store.forget(*again);
        QCOMPARE(recordedTexts(h), (QStringList{QStringLiteral("fits"), QStringLiteral("<note>")}));
        // An answer that grows while it waits (the agent writes on) becomes a
        // note once past the bound, and goes when it shows.
        const auto growing = store.keep(kOwner + 500, QStringLiteral("short at first"));
        QVERIFY(growing);
        store.keepRest(*growing, tooLong);
        QCOMPARE(recordedTexts(h), (QStringList{QStringLiteral("fits"), QStringLiteral("<note>"), QStringLiteral("<note>")}));
        QVERIFY(QFileInfo(recordPath(h)).size() < 4096);
        store.forget(*growing);
        QCOMPARE(recordedTexts(h), (QStringList{QStringLiteral("fits"), QStringLiteral("<note>")}));
        // Room runs out: the rest of the bound's answers, then notes only.
        for (std::size_t i = 2; i < UndeliveredAnswers::kMaxAnswers; ++i)
            QVERIFY(store.keep(kOwner + qint64(i), QStringLiteral("short")));
        QVERIFY(!store.keep(kOwner + 1000, QStringLiteral("no room")));
        QCOMPARE(lines.size(), 1);
        QCOMPARE(recordedTexts(h).size(), qsizetype(UndeliveredAnswers::kMaxAnswers));
        QVERIFY(QFileInfo(recordPath(h)).size() < UndeliveredAnswers::kMaxFileBytes);
        for (const auto &answer : std::vector(store.answers().begin(), store.answers().end())) {
            if (answer.chatId != kOwner)
                store.forget(answer.key);
        }
    }
    RunningEngine bot(h, h.config(), quietTimings());
    QTRY_COMPARE_WITH_TIMEOUT(countOf(h.server().shownInChat(kOwner), UndeliveredAnswers::lostNotice()), 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(recordPath(h)), 30000);
    const QStringList shown = h.server().shownInChat(kOwner);
    QCOMPARE(shown, (QStringList{QStringLiteral("fits"), UndeliveredAnswers::lostNotice()}));
}

// The chat cools down for days while the owner writes again and again: each
// turn's answer, cut off by the next prompt, waits for the chat. Past the
// backlog's bound (of text, or of answers) the oldest waiting are dropped, and
// the chat is told so once, where they stood; the first answer (on its way)
// and the newest (whole, however long) still show, each once, in order.
void TestEngineUndeliveredAnswers::answersDroppedPastTheBacklogAreToldOnceInTheirPlace_data()
{
    QTest::addColumn<QStringList>("answers"); // one per cut-off turn, oldest first
    QTest::addColumn<int>("lengthBound");
    QTest::addColumn<int>("countBound");
    QTest::addColumn<QStringList>("dropped");
    const auto numbered = [](const QString &stem, int count, int width) {
        QStringList texts;
        for (int i = 1; i <= count; ++i)
            texts << stem + QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0')) + QString(width, u'x');
        return texts;
    };
    const QStringList five = numbered(QStringLiteral("Answer"), 5, 24);
    QTest::newRow("text past the bound") << five << 70 << 64 << five.mid(1, 3);
    QTest::newRow("answers past their number") << five << 1000000 << 2 << five.mid(1, 3);
    QStringList huge = numbered(QStringLiteral("Small"), 2, 4);
    QString words;
    for (int i = 0; i < 1200; ++i)
        words += QStringLiteral(" h%1").arg(i, 4, 10, QLatin1Char('0'));
    huge << QStringLiteral("Huge") + words;
    QTest::newRow("one huge answer") << huge << 100 << 64 << huge.mid(1, 1);
    const QStringList tiny = numbered(QStringLiteral("tiny"), 12, 0);
    QTest::newRow("many tiny ones") << tiny << 1000000 << 3 << tiny.mid(1, 9);
}

void TestEngineUndeliveredAnswers::answersDroppedPastTheBacklogAreToldOnceInTheirPlace()
{
    QFETCH(QStringList, answers);
    QFETCH(int, lengthBound);
    QFETCH(int, countBound);
    QFETCH(QStringList, dropped);
    const QString notice = QStringLiteral("Part of the response may be missing due to a delivery error.");
    const QString last = QStringLiteral("The answer to the last question");
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    EngineHarness h;
    allowUsers("[111]");
    // Each cut-off turn reacts first: the reaction request shows its text is in hand.
    Json runs = Json::array();
    for (const QString &answer : answers)
        runs.push_back(Json{{"start", Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-1"}}),
                                                   textDelta(QStringLiteral("<<REACT:👍>>") + answer),
                                                   Json{{"hang", true}}})}});
    runs.push_back(answering({last}));
    h.setScenario(Json{{"runs", runs}});
    h.server().rateLimitFirst([](const RecordedRequest &r) { return r.apiMethod == u"sendMessage"; }, kDays);
    EngineTimings timings = quietTimings();
    timings.unshownAnswersLength = lengthBound;
    timings.unshownAnswers = std::size_t(countBound);
    RunningEngine bot(h, h.config(), timings);

    for (int i = 0; i <= answers.size(); ++i) {
        const QString question = QStringLiteral("question %1").arg(i + 1, 2, 10, QLatin1Char('0'));
        h.server().queueUpdate(EngineHarness::textMessage(i + 1, kOwner, question, 1000 + i));
        QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(question), 1, 30000);
        if (i < answers.size())
            QTRY_COMPARE_WITH_TIMEOUT(h.server().requests(QStringLiteral("setMessageReaction")).size(), i + 1, 30000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(bot.consoleCount(QStringLiteral("[send-error] interrupted-answer chat=111 dropped")),
                              int(dropped.size()), 30000);
    QCOMPARE(h.server().shownInChat(kOwner), QStringList{});
    // The record on disk keeps what the chat is still to see, the notice in the dropped ones' place.
    const QStringList recorded = recordedTexts(h);
    QCOMPARE(recorded.count(notice), 1);
    for (const QString &gone : dropped)
        QVERIFY2(!recorded.contains(gone), qPrintable(recorded.join(u'|')));

    ClockDriver drive(clock, 100h);
    drive.start();
    QTRY_VERIFY_WITH_TIMEOUT(joinedShown(h).contains(withoutSpaces(last)) && !bot.engine->hasActiveTurn(kOwner), 30000);
    drive.stop();
    // What the chat shows, in order: the notice once for the run of dropped answers.
    QStringList expected;
    for (const QString &answer : answers) {
        if (!dropped.contains(answer))
            expected << answer;
        else if (expected.isEmpty() || expected.constLast() != notice)
            expected << notice;
    }
    expected << last;
    const QString joined = joinedShown(h);
    qsizetype after = 0;
    for (const QString &text : std::as_const(expected)) {
        QVERIFY2(joined.count(withoutSpaces(text)) == 1, qPrintable(text + u'\n' + joined));
        const qsizetype at = joined.indexOf(withoutSpaces(text));
        QVERIFY2(at >= after, qPrintable(text + u'\n' + joined));
        after = at + withoutSpaces(text).size();
    }
    for (const QString &gone : dropped)
        QVERIFY2(!joined.contains(withoutSpaces(gone)), qPrintable(joined));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(recordPath(h)), 30000);
}

// A turn's answer is finished, its rest not shown yet (the chat waits out a
// 429 the reply to /model met), and its turn still closing (the status message
// is being cleared) while a newer prompt and a stop come: whichever came first
// ended it. Cut off by the newer prompt, its rest still shows, even if the
// owner then stops the newer one; a stop first drops it, and so does a fresh
// session after it.
void TestEngineUndeliveredAnswers::whatEndedTheTurnFirstDecidesWhetherItsRestShows_data()
{
    QTest::addColumn<QStringList>("messages"); // after the first question, in order
    QTest::addColumn<QString>("lastShown");    // the last thing the chat is to show
    QTest::addColumn<bool>("restShows");
    QTest::newRow("a newer prompt, then /stop") << QStringList{QStringLiteral("second question"), QStringLiteral("/stop")}
                                                << QStringLiteral("Stopped.") << true;
    QTest::newRow("/stop, then a newer prompt") << QStringList{QStringLiteral("/stop"), QStringLiteral("second question")}
                                                << QStringLiteral("The second answer") << false;
    QTest::newRow("a newer prompt, then /new")
        << QStringList{QStringLiteral("second question"), QStringLiteral("/new")}
        << QStringLiteral("Session cleared. Send a new message to start fresh.") << false;
}

void TestEngineUndeliveredAnswers::whatEndedTheTurnFirstDecidesWhetherItsRestShows()
{
    QFETCH(QStringList, messages);
    QFETCH(QString, lastShown);
    QFETCH(bool, restShows);
    const QString rest = QStringLiteral(" answer, at last");
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    EngineHarness h;
    allowUsers("[111]");
    const Json first{{"start", Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-1"}}),
                                            textDelta(QStringLiteral("The first")), textDelta(rest),
                                            line({{"type", "tool_start"}, {"toolName", "Bash"}})})}};
    h.setScenario(Json{{"runs", Json::array({first, answering({QStringLiteral("The second answer")}), hanging})}});
    h.server().rateLimitFirst(
        [](const RecordedRequest &r) {
            return r.apiMethod == u"sendMessage"
                   && QString::fromStdString(r.params.value("text", std::string())).contains(u"Select a model");
        },
        20);
    // Done, the turn clears its status until the gate opens.
    auto clearing = std::make_shared<ReplyGate>();
    h.server().setHandler(QStringLiteral("deleteMessage"),
                          [clearing](const RecordedRequest &) { return FakeReply::ok(true).heldBy(clearing); });
    const auto letGo = qScopeGuard([clearing] { clearing->open(); });
    RunningEngine bot(h, h.config(), quietTimings());
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("question")));
    QTRY_COMPARE_WITH_TIMEOUT(clearing->held(), 1, 30000);
    // The clock stands still: the rest waits for its deferred edit, then for the 429.
    QList<Json> updates{EngineHarness::textMessage(2, kOwner, QStringLiteral("/model"))};
    for (int i = 0; i < messages.size(); ++i)
        updates << EngineHarness::textMessage(i + 3, kOwner, messages[i]);
    for (qsizetype i = 0; i < updates.size(); ++i) {
        const QString text = QString::fromStdString(updates[i]["message"]["text"].get<std::string>());
        h.server().queueUpdate(updates[i]);
        if (text.startsWith(u'/'))
            QTRY_VERIFY_WITH_TIMEOUT(
                EngineHarness::journalLines().contains(QStringLiteral(R"({"handled":%1})").arg(i + 2)), 30000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[msg] ") + text), 30000);
    }
    QCOMPARE(joinedShown(h).count(withoutSpaces(rest)), 0);
    clearing->open();
    // It closed: the newer turn began, or none runs.
    QTRY_VERIFY_WITH_TIMEOUT(
        !bot.engine->hasActiveTurn(kOwner) || h.promptsContaining(QStringLiteral("second question")) == 1, 30000);
    ClockDriver drive(clock, 1min);
    drive.start();
    QTRY_VERIFY2_WITH_TIMEOUT(joinedShown(h).contains(withoutSpaces(lastShown)) && !bot.engine->hasActiveTurn(kOwner)
                                  && !QFileInfo::exists(recordPath(h)),
                              qPrintable(joinedShown(h)), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(joinedShown(h).count(withoutSpaces(rest)), restShows ? 1 : 0, 30000);
    QCOMPARE(joinedShown(h).count(QStringLiteral("Thefirst")), 1);
}

// An answer a newer prompt cut off goes out in parts; Telegram refuses its
// middle part for good. The chat is told, once, where the part is missing, and
// the rest goes on. While the notice is in Telegram's hand the record on disk
// holds it and the rest only: a kill then shows neither the missing part nor
// the notice lost.
void TestEngineUndeliveredAnswers::aPartOfACutOffAnswerThatFailsForGoodIsToldInItsPlace()
{
    const QString notice = QStringLiteral("Part of the response may be missing due to a delivery error.");
    const QString first = QStringLiteral("alpha") + QString(TelegramMessageSender::maxMessageLength - 5, u'x');
    const QString refused = QStringLiteral("bravo") + QString(TelegramMessageSender::maxMessageLength - 5, u'y');
    const QString last = QStringLiteral("charlie, the end");
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(Json{{"runs", Json::array({Json{{"start", Json::array({line({{"type", "session_info"},
                                                                                 {"sessionId", "fake-session-1"}}),
                                                                           textDelta(first + refused + last),
                                                                           Json{{"hang", true}}})}},
                                             answering({QStringLiteral("The second answer")})})}});
    auto firstTries = std::make_shared<int>(0);
    auto lastId = std::make_shared<int>(7000);
    auto told = std::make_shared<ReplyGate>();
    h.server().setHandler(QStringLiteral("sendMessage"), [=](const RecordedRequest &r) {
        const QString text = QString::fromStdString(r.params.value("text", Json("")).get<std::string>());
        if (text.startsWith(u"alpha") && (*firstTries)++ == 0)
            return FakeReply::rateLimited(20);
        if (text.startsWith(u"bravo"))
            return FakeReply::apiError(400, QStringLiteral("Bad Request: the part is refused"));
        FakeReply reply = FakeReply::ok(Json{{"message_id", ++*lastId},
                                             {"date", 1},
                                             {"chat", {{"id", r.params.value("chat_id", Json(0))}, {"type", "private"}}},
                                             {"text", text.toStdString()}});
        return text == notice ? reply.heldBy(told) : reply;
    });
    const auto letGo = qScopeGuard([told] { told->open(); });
    QByteArray keptAtTheNotice;
    {
        RunningEngine bot(h, h.config(), quietTimings());
        h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("question")));
        QTRY_VERIFY_WITH_TIMEOUT(*firstTries == 1 && recordedTexts(h).size() == 1, 30000);
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("second question")));
        QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("second question")), 1, 30000);
        ClockDriver drive(clock, 1min);
        drive.start();
        // The newer answer waits behind it, kept too.
        QTRY_VERIFY_WITH_TIMEOUT(told->held() == 1 && recordedTexts(h).size() == 2, 30000);
        const QStringList recorded = recordedTexts(h);
        QVERIFY2(recorded[0].startsWith(notice) && recorded[0].endsWith(last) && !recorded[0].contains(u"bravo"),
                 qPrintable(recorded[0].left(200)));
        QCOMPARE(recorded[1], QStringLiteral("The second answer"));
        QFile file(recordPath(h));
        QVERIFY(file.open(QIODevice::ReadOnly));
        keptAtTheNotice = file.readAll();
        told->open();
        QTRY_VERIFY_WITH_TIMEOUT(joinedShown(h).contains(QStringLiteral("Thesecondanswer"))
                                     && !bot.engine->hasActiveTurn(kOwner) && !QFileInfo::exists(recordPath(h)),
                                 30000);
        const QString joined = joinedShown(h);
        QCOMPARE(h.server().shownInChat(kOwner).count(notice), 1);
        QVERIFY2(!joined.contains(u"bravo"), qPrintable(joined.left(200)));
        qsizetype after = 0;
        for (const QString &text : {first, notice, last, QStringLiteral("The second answer")}) {
            const qsizetype at = joined.indexOf(withoutSpaces(text), after);
            QVERIFY2(at >= 0 && joined.count(withoutSpaces(text)) == 1, qPrintable(text.left(40)));
            after = at + withoutSpaces(text).size();
        }
        bot.stop();
    }
    // Killed while the notice was in Telegram's hand: what the next start finds.
    QFile file(recordPath(h));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(keptAtTheNotice), keptAtTheNotice.size());
    file.close();
    h.server().forgetShownMessages();
    RunningEngine again(h, h.config(), quietTimings());
    QTRY_VERIFY_WITH_TIMEOUT(joinedShown(h).contains(QStringLiteral("Thesecondanswer")) && !QFileInfo::exists(recordPath(h)),
                             30000);
    const QString joined = joinedShown(h);
    QVERIFY2(joined == withoutSpaces(notice + last + QStringLiteral("The second answer")), qPrintable(joined));
}

// The answer's first piece shows nothing yet (an empty quote), so the chat's
// live message has no message; or it shows nearly a whole message, so the
// next piece goes past its end. Then the chat meets a 429 of days (the reply
// to /model). The next piece waits for the chat, the agent done meanwhile:
// kept on disk while it waits, so a kill then loses nothing, and the next
// start shows it once.
void TestEngineUndeliveredAnswers::aPieceBehindTextThatShowsNothingIsKeptWhileItWaits_data()
{
    QTest::addColumn<QString>("head");
    QTest::addColumn<QString>("rest");
    QTest::addColumn<QString>("kept");
    QTest::newRow("behind text no message shows yet")
        << QStringLiteral(">") << QStringLiteral(" The answer, at last") << QStringLiteral("> The answer, at last");
    const QString past = QStringLiteral(" The answer, at last") + QString(200, u't');
    QTest::newRow("past the live message's end") << QString(4000, u'h') << past << past;
}

void TestEngineUndeliveredAnswers::aPieceBehindTextThatShowsNothingIsKeptWhileItWaits()
{
    QFETCH(QString, head);
    QFETCH(QString, rest);
    QFETCH(QString, kept);
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(Json{{"runs", Json::array({Json{{"start", Json::array({line({{"type", "session_info"},
                                                                                 {"sessionId", "fake-session-1"}}),
                                                                           textDelta(head),
                                                                           line({{"type", "tool_start"}, {"toolName", "Bash"}}),
                                                                           Json{{"awaitFile", "rest"}},
                                                                           textDelta(rest)})}}})}});
    h.server().rateLimitFirst(
        [](const RecordedRequest &r) {
            return r.apiMethod == u"sendMessage"
                   && QString::fromStdString(r.params.value("text", std::string())).contains(u"Select a model");
        },
        kDays);
    const QString shownHead = withoutSpaces(head == u">" ? QString() : head);
    const QString shownRest = withoutSpaces(rest);
    QByteArray keptWhileItWaits;
    {
        RunningEngine bot(h, h.config(), quietTimings());
        h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("question")));
        QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[tool-start] Bash")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(joinedShown(h).contains(shownHead), 30000);
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("/model")));
        const auto refused = [&h] {
            const QList<RecordedRequest> sends = h.server().requests(QStringLiteral("sendMessage"));
            return std::any_of(sends.begin(), sends.end(), [](const RecordedRequest &r) {
                return QString::fromStdString(r.params.value("text", std::string())).contains(u"Select a model");
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(refused(), 30000);
        h.openGate(QStringLiteral("rest"));
        QTRY_VERIFY2_WITH_TIMEOUT(recordedTexts(h) == QStringList{kept}, qPrintable(recordedTexts(h).join(u'|').left(300)),
                                  30000);
        QCOMPARE(joinedShown(h).count(shownRest), 0);
        QFile file(recordPath(h));
        QVERIFY(file.open(QIODevice::ReadOnly));
        keptWhileItWaits = file.readAll();
        bot.stop();
    }
    // Killed while it waited: what the next start finds.
    QFile file(recordPath(h));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(keptWhileItWaits), keptWhileItWaits.size());
    file.close();
    RunningEngine again(h, h.config(), quietTimings());
    QTRY_VERIFY_WITH_TIMEOUT(joinedShown(h).contains(shownRest) && !QFileInfo::exists(recordPath(h)), 30000);
    QCOMPARE(joinedShown(h).count(shownRest), 1);
    if (!shownHead.isEmpty())
        QCOMPARE(joinedShown(h).count(shownHead), 1);
}

// The agent runs more tools than the record looks past while a piece waits,
// then writes on: what follows them is not known, so the record is a note (the
// owner is told at the next start), never the first text as if it were whole.
// Below the bound the text after them is kept.
void TestEngineUndeliveredAnswers::textBehindMoreEventsThanArePeekedAtLeavesANote_data()
{
    QTest::addColumn<int>("tools");
    QTest::addColumn<bool>("note");
    QTest::newRow("9,000 tools") << 9000 << false;
    QTest::newRow("10,001 tools") << 10001 << true;
}

void TestEngineUndeliveredAnswers::textBehindMoreEventsThanArePeekedAtLeavesANote()
{
    QFETCH(int, tools);
    QFETCH(bool, note);
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    EngineHarness h;
    allowUsers("[111]");
    const QString before = QStringLiteral("Before the tools.");
    const QString after = QStringLiteral(" After the tools.");
    Json steps = Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-1"}}), textDelta(before)});
    for (int i = 0; i < tools; ++i)
        steps.push_back(line({{"type", "tool_start"}, {"toolName", "Bash"}}));
    steps.push_back(textDelta(after));
    steps.push_back(Json{{"hang", true}});
    h.setScenario(Json{{"runs", Json::array({Json{{"start", steps}}})}});
    h.server().rateLimitFirst([](const RecordedRequest &r) { return r.apiMethod == u"sendMessage"; }, kDays);
    RunningEngine bot(h, h.config(), quietTimings());
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("question")));
    const QStringList expected{note ? QStringLiteral("<note>") : before + after};
    // The agent hangs after its last text: the record settles on it.
    QTRY_VERIFY2_WITH_TIMEOUT(recordedTexts(h) == expected, qPrintable(recordedTexts(h).join(u'|').left(300)), 30000);
    bot.stop();
}

QTEST_GUILESS_MAIN(TestEngineUndeliveredAnswers)
// An answer of the last run fails at its third start, and its chat's notice
// is in Telegram's hand (nothing waits in line then, though the line is still
// being sent) when a newer prompt cuts off the first answer of this run, past
// the backlog's bound: the one answer kept is the one the bound leaves, and it
// shows after the notice.
void TestEngineUndeliveredAnswers::anAnswerCutOffWhileTheLostNoticeGoesIsKept()
{
    EngineHarness h;
    allowUsers("[111]");
    const QString refused = QStringLiteral("An answer Telegram refuses");
    Json kept = entry(kOwner, kOwner, refused);
    kept["failedStarts"] = UndeliveredAnswers::kStartsBeforeGivingUp - 1;
    writeRecord(h, Json::array({kept}));
    h.setScenario(Json{{"runs", Json::array({answering({QStringLiteral("Answer one.")}), answering({QStringLiteral("Answer two.")})})}});
    auto gate = std::make_shared<ReplyGate>();
    auto lastId = std::make_shared<int>(7000);
    h.server().setHandler(QStringLiteral("sendMessage"), [refused, lastId, gate](const RecordedRequest &r) {
        const std::string text = r.params.value("text", Json("")).get<std::string>();
        if (QString::fromStdString(text).contains(refused))
            return FakeReply::apiError(403, QStringLiteral("Forbidden: bot was blocked by the user"));
        FakeReply reply = FakeReply::ok(Json{{"message_id", ++*lastId},
                                             {"date", 1},
                                             {"chat", {{"id", r.params.value("chat_id", Json(0))}, {"type", "private"}}},
                                             {"text", text}});
        return QString::fromStdString(text) == UndeliveredAnswers::lostNotice() ? reply.heldBy(gate) : reply;
    });
    EngineTimings timings = quietTimings();
    timings.unshownAnswers = 0;
    RunningEngine bot(h, h.config(), timings);
    const auto letGo = qScopeGuard([gate] { gate->open(); });
    QTRY_COMPARE_WITH_TIMEOUT(gate->held(), 1, 30000);
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("first question")));
    // Its answer waits for the line, on disk meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(recordedTexts(h).contains(QStringLiteral("Answer one.")), 30000);
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("second question")));
    QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("second question")), 1, 30000);
    gate->open();
    QTRY_VERIFY2_WITH_TIMEOUT(joinedShown(h).contains(QStringLiteral("Answertwo.")), qPrintable(joinedShown(h)), 30000);
    const QString shown = joinedShown(h);
    // Nothing was dropped: the answer kept is the newest, which the bound leaves.
    QVERIFY(!bot.consoleHas(QStringLiteral("[send-error] interrupted-answer")));
    QCOMPARE(shown, withoutSpaces(UndeliveredAnswers::lostNotice()) + QStringLiteral("Answerone.Answertwo."));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(recordPath(h)), 30000);
}

#include "tst_EngineUndeliveredAnswers.moc"
