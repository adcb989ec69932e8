// The engine end to end: the real BotOrchestrator against the loopback Bot API
// and the fake agent bridge under the real node.
#include "Tessivane/agent/ClaudeCodeSessionStore.h"
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/engine/BotOrchestrator.h"
#include "Tessivane/engine/RateLimiting.h"
#include "Tessivane/telegram/TelegramMessageSender.h"
#include "Tessivane/base/NetworkAccessFetcher.h"

#include "support/EngineHarness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <algorithm>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

// Admits the first message of every user and refuses all later ones.
class FirstMessageOnly final : public RateLimiting {
public:
    QCoro::Task<bool> isAllowed(std::int64_t id) override { co_return m_seen.insert(id).second; }

private:
    std::set<std::int64_t> m_seen;
};

Json textDelta(const QString &text)
{
    return Json{{"line", {{"type", "text_delta"}, {"text", text.toStdString()}}}};
}

// Once started, moves the test's clock on to the end of the nearest wait, when
// it lies no further ahead than `longest`: Telegram's retry_after passes at
// once, while the waits set longer (typing, the watchdog) never come. With a
// limit, never past it.
class ClockDriver : public QObject {
public:
    ClockDriver(ManualClock &clock, Clock::duration longest)
        : m_clock(clock)
        , m_longest(longest)
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const auto next = m_clock.nextDeadline();
            if (next && *next - m_clock.now() <= m_longest && (!m_limit || *next <= *m_limit))
                m_clock.advance(std::max(*next - m_clock.now(), Clock::duration::zero()));
        });
        m_timer.setInterval(1);
    }
    void start() { m_timer.start(); }
    void stop() { m_timer.stop(); }
    void setLongest(Clock::duration longest) { m_longest = longest; }
    void limitTo(std::optional<Clock::time_point> limit) { m_limit = limit; }

private:
    ManualClock &m_clock;
    Clock::duration m_longest;
    std::optional<Clock::time_point> m_limit;
    QTimer m_timer;
};

QString withoutSpaces(QString text)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return text.remove(space);
}

} // namespace

class TestBotOrchestrator : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void ownerClaimAndRefusal();
    void handledChatsLeaveNoRecord();
    void strangersWaitingForRefusalsHoldNoRecord();
    void ownersAnswerComesBeforeStrangersRefusals_data();
    void ownersAnswerComesBeforeStrangersRefusals();
    void ownersAnswerKeepsItsPaceBesideRefusedStrangers_data();
    void ownersAnswerKeepsItsPaceBesideRefusedStrangers();
    void refusalsWaitingForTheBotsRoomEndWithTheBot();
    void oneRefusalInLinePerStranger_data();
    void oneRefusalInLinePerStranger();
    void aStopEndsATurnWaitingOutTheChatsCooldown_data();
    void aStopEndsATurnWaitingOutTheChatsCooldown();
    void aCommandWaitingForTheBotsNameHoldsUpNoPrompt_data();
    void aCommandWaitingForTheBotsNameHoldsUpNoPrompt();
    void sleepNoticeSkipsAChatCoolingDown();
    void whateverTheTurnSendsWaitsNoLongerThanTheTurn_data();
    void whateverTheTurnSendsWaitsNoLongerThanTheTurn();
    void nothingButTheAnswerGoesIntoACoolingChat();
    void aNewerPromptShowsTheOlderAnswerFirst_data();
    void aNewerPromptShowsTheOlderAnswerFirst();
    void aNewerPromptShowsAnAnswerWithFilesOnce();
    void aStopAfterANewerPromptStillShowsTheFinishedAnswer();
    void aStopAppliedLateLeavesTheAnswersOfNewerTurns_data();
    void aStopAppliedLateLeavesTheAnswersOfNewerTurns();
    void aStopAppliedAfterTheNextPromptTookTheTurnLeavesItsAnswer();
    void streamedReplyIsEditedLiveAndFinished();
    void reactionMarkerSetsReaction_data();
    void reactionMarkerSetsReaction();
    void resumeFailureIsTheCLIsOwnWord_data();
    void resumeFailureIsTheCLIsOwnWord();
    void anonymousAdminsNeverOwnTheBot();
    void webhookIsRemovedAtStart();
    void buttonPressesArriveWhateverAnEarlierProgramAsked();
    void otherPollerIsToldOnce();
    void revokedTokenStopsTheBot();
    void rateLimitedEditKeepsTheText();
    void stoppedBotSendsNothingAfterRetryAfter();
    void deletedLiveMessageIsReplaced();
    void newMessagesDuringATurnRunOneAtATime();
    void resumeFailureIsRetriedWithoutSession();
    void otherEarlyErrorsKeepTheSession();
    void watchdogReportsSilence();
    void rateLimitNoticeOncePerMinute();
    void permissionAllowedByButton();
    void removingAPromptsButtonsCountsInTheChatsBudget();
    void stopDuringPermissionQuestion();
    void commandsInDeveloperMode();
};

void TestBotOrchestrator::initTestCase()
{
    EngineHarness probe;
    QVERIFY2(!probe.nodePath().isEmpty(), "node is needed for the fake bridge");
}

void TestBotOrchestrator::ownerClaimAndRefusal()
{
    EngineHarness h;
    h.setScenario(Json{{"start", Json::array({textDelta(QStringLiteral("Hello there"))})}});
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("hi"), 10, QStringLiteral("Ann")));
    QTRY_VERIFY(h.sentTexts().contains(QStringLiteral("Welcome, Ann! You are now the owner of this bot. Only you can use it.")));
    QTRY_VERIFY(h.sentTexts().contains(QStringLiteral("Hello there")));
    QVERIFY(bot.consoleHas(QStringLiteral("[owner] Ann (id: 111) claimed ownership of this bot")));

    h.server().queueUpdate(EngineHarness::textMessage(2, 222, QStringLiteral("let me in"), 20, QStringLiteral("Eve")));
    h.server().queueUpdate(EngineHarness::textMessage(3, 222, QStringLiteral("please"), 30, QStringLiteral("Eve")));
    QTRY_COMPARE(bot.consoleCount(QStringLiteral("[auth] denied message user=222 chat=222")), 2);
    QTRY_COMPARE(h.sentTexts().count(QStringLiteral("You are not authorized to use this bot.")), 1);
    QCOMPARE(h.bridgeLaunches(), 1);

    QFile allowList(QDir::homePath() + QStringLiteral("/.tessivane/enginetest01/allowed_users.json"));
    QVERIFY(allowList.open(QIODevice::ReadOnly));
    QCOMPARE(allowList.readAll(), QByteArray("[111]"));
    bot.stop();
    // Only admitted chats get broadcasts; the stop forgets them all.
    QVERIFY(bot.engine->knownChatIds().empty());
}

void TestBotOrchestrator::handledChatsLeaveNoRecord()
{
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(Json{{"start", Json::array({textDelta(QStringLiteral("Hello there"))})}});
    RunningEngine bot(h, h.config());
    const QString refusal = QStringLiteral("You are not authorized to use this bot.");
    // More strangers than the engine remembers as told, each in a chat of its own;
    // the first ones write twice, the second time after their refusal went out.
    const int strangers = int(BotOrchestrator::refusalMemory) + 76;
    std::int64_t updateId = 1;
    for (int i = 0; i < strangers; ++i)
        h.server().queueUpdate(EngineHarness::textMessage(updateId++, 500000 + i, QStringLiteral("let me in")));
    QTRY_COMPARE_WITH_TIMEOUT(h.sentTexts().count(refusal), strangers, 60000);
    for (int i = 0; i < 3; ++i)
        h.server().queueUpdate(EngineHarness::textMessage(updateId++, 500000 + strangers - 1 - i, QStringLiteral("again")));
    QTRY_COMPARE_WITH_TIMEOUT(bot.consoleCount(QStringLiteral("[auth] denied message")), strangers + 3, 30000);
    // Once handled, a refused sender leaves nothing behind but a bounded note
    // that it was told, and the latest ones are not told twice.
    QTRY_COMPARE(bot.engine->chatRecords(), std::size_t(0));
    QCOMPARE(h.sentTexts().count(refusal), strangers);
    QVERIFY(bot.engine->refusedSendersKept() <= BotOrchestrator::refusalMemory);
    // The owner's chat holds a record only while its turn is under way.
    h.server().queueUpdate(EngineHarness::textMessage(updateId++, 111, QStringLiteral("hi")));
    QTRY_VERIFY(h.sentTexts().contains(QStringLiteral("Hello there")));
    QTRY_COMPARE(bot.engine->chatRecords(), std::size_t(0));
    QVERIFY(!bot.engine->hasRunner(111));
    QCOMPARE(h.bridgeLaunches(), 1);
}

// Telegram holds the refusals: the strangers waiting for theirs hold no chat
// record, and once Telegram answers each is told once, a second message of one
// still waiting included.
void TestBotOrchestrator::strangersWaitingForRefusalsHoldNoRecord()
{
    EngineHarness h;
    allowUsers("[111]");
    const QString refusal = QStringLiteral("You are not authorized to use this bot.");
    auto slow = std::make_shared<ReplyGate>();
    h.holdSends([](const std::string &text) { return text.starts_with("You are not authorized"); }, slow);
    RunningEngine bot(h, h.config());
    const int strangers = 3 * BotOrchestrator::refusalLanes;
    std::int64_t updateId = 1;
    for (int i = 0; i < strangers; ++i)
        h.server().queueUpdate(EngineHarness::textMessage(updateId++, 600000 + i, QStringLiteral("let me in")));
    h.server().queueUpdate(EngineHarness::textMessage(updateId++, 600000 + strangers - 1, QStringLiteral("again")));
    QTRY_COMPARE_WITH_TIMEOUT(bot.consoleCount(QStringLiteral("[auth] denied message")), strangers + 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(slow->held(), BotOrchestrator::refusalLanes, 30000);
    QTRY_COMPARE(bot.engine->chatRecords(), std::size_t(0));
    QCOMPARE(bot.engine->refusalsWaiting(), std::size_t(strangers - BotOrchestrator::refusalLanes));

    slow->open();
    QTRY_COMPARE_WITH_TIMEOUT(h.sentTexts().count(refusal), strangers, 30000);
    QTRY_COMPARE(bot.engine->refusalsWaiting(), std::size_t(0));
    QCOMPARE(bot.engine->chatRecords(), std::size_t(0));
}

// Telegram takes about 20 messages a minute into a group. Strangers' refusals
// take only the room the group's answers do not need; the owner's answer,
// written after them, arrives whole, and nothing of it goes out before a
// retry_after it met has passed.
void TestBotOrchestrator::ownersAnswerComesBeforeStrangersRefusals_data()
{
    QTest::addColumn<int>("strangers");
    QTest::newRow("40 strangers refused first") << 40;
    QTest::newRow("no strangers") << 0;
}

void TestBotOrchestrator::ownersAnswerComesBeforeStrangersRefusals()
{
    QFETCH(int, strangers);
    constexpr std::int64_t kGroup = -1005550002;
    constexpr int kRoom = 5;
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    ClockDriver drive(clock, std::chrono::minutes(1));
    EngineHarness h;
    allowUsers("[111]");
    h.server().limitSendsPerChat(kRoom, 5s);
    const QString refusal = QStringLiteral("You are not authorized to use this bot.");
    // More than one message holds.
    QString words;
    for (int i = 0; i < 1000; ++i)
        words += QStringLiteral(" w%1").arg(i, 4, 10, QLatin1Char('0'));
    const QString answer = QStringLiteral("Here is the answer.") + words;
    h.setScenario(Json{{"start", Json::array({textDelta(QStringLiteral("Here is the answer.")), textDelta(words)})}});
    EngineTimings timings = RunningEngine::fastTimings();
    timings.typingInterval = std::chrono::hours(1);
    timings.watchdogTick = std::chrono::hours(1);
    timings.watchdogSilence = std::chrono::hours(2);
    RunningEngine bot(h, h.config(QStringLiteral("chat")), timings);

    std::int64_t updateId = 1;
    for (int i = 0; i < strangers; ++i)
        h.server().queueUpdate(EngineHarness::groupMessage(updateId++, kGroup, 700000 + i, QStringLiteral("hello bot")));
    QTRY_COMPARE_WITH_TIMEOUT(bot.consoleCount(QStringLiteral("[auth] denied message")), strangers, 30000);
    h.server().queueUpdate(EngineHarness::groupMessage(updateId++, kGroup, 111, QStringLiteral("what is it?")));
    // From the owner's turn on, time goes by: every retry_after passes.
    QTRY_COMPARE_WITH_TIMEOUT(h.bridgeLaunches(), 1, 30000);
    drive.start();

    const auto answerShown = [&] {
        QString shown;
        for (const QString &text : h.server().shownInChat(kGroup)) {
            if (text != refusal)
                shown += text;
        }
        return withoutSpaces(shown).contains(withoutSpaces(answer));
    };
    QTRY_VERIFY_WITH_TIMEOUT(answerShown() && !bot.engine->hasActiveTurn(kGroup), 30000);
    QVERIFY(!h.sentTexts().join(u'|').contains(QStringLiteral("Part of the response may be missing")));
    // No part of the answer went out before Telegram's wait had passed.
    for (const RecordedRequest &early : h.server().tooEarlyRequests())
        QVERIFY(!QString::fromStdString(early.params.value("text", Json("")).get<std::string>()).contains(u"w0001"));
    // The refusals took the room the answers leave, and were dropped past it: one line each.
    const SendBudgetModel model;
    const int told = std::min(strangers, model.perChat - model.chatReserve);
    QCOMPARE(h.server().shownInChat(kGroup).count(refusal), told);
    QTRY_COMPARE(bot.consoleCount(QStringLiteral("[auth] refusal not sent chat=-1005550002"))
                     + bot.consoleCount(QStringLiteral("[send-error] auth-denied chat=-1005550002")),
                 strangers - told);
}

namespace {

// The owner's answer beside strangers who wrote just before: what Telegram let
// through of it, and when, on the test's clock.
struct OwnersAnswer {
    bool whole = false;
    // From the owner's message to the last request that showed part of the answer.
    Clock::duration took{0};
    // The answer's requests Telegram refused for the chat's or the bot's flood limit.
    int floodLimited = 0;
    // Strangers told, and refusals dropped with a console line.
    int told = 0;
    int dropped = 0;
};

// Telegram's limits as the fake keeps them: 5 messages and edits in 10 s to one
// chat, 30 a second in all. `strangers` write first, each refused, in the group
// or each in a private chat of their own; then the owner asks, and the agent's
// answer fills three messages. The clock stands still until the owner writes,
// then moves from wait to wait, but never further than `slack` past that.
void answerBesideStrangers(bool inGroup, int strangers, Clock::duration slack, OwnersAnswer &outcome)
{
    constexpr std::int64_t kGroup = -1005550008;
    constexpr std::int64_t kOwner = 111;
    const std::int64_t ownersChat = inGroup ? kGroup : kOwner;
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    ClockDriver drive(clock, std::chrono::minutes(1));
    EngineHarness h;
    allowUsers("[111]");
    h.server().limitSendsPerChat(5, 10s);
    h.server().limitSendsPerBot(30, 1s);
    const QString refusal = QStringLiteral("You are not authorized to use this bot.");
    QString words;
    for (int i = 0; i < 1800; ++i)
        words += QStringLiteral(" w%1").arg(i, 4, 10, QLatin1Char('0'));
    const QString answer = QStringLiteral("Here is the answer.") + words;
    h.setScenario(Json{{"start", Json::array({textDelta(QStringLiteral("Here is the answer.")), textDelta(words)})}});
    EngineTimings timings = RunningEngine::fastTimings();
    timings.sendBudget = SendBudgetModel{};
    timings.typingInterval = std::chrono::hours(1);
    timings.watchdogTick = std::chrono::hours(1);
    timings.watchdogSilence = std::chrono::hours(2);
    RunningEngine bot(h, h.config(QStringLiteral("chat")), timings);
    // Whatever fails, time goes on for the bot's stop.
    const auto lifted = qScopeGuard([&drive] { drive.limitTo(std::nullopt); });

    std::int64_t updateId = 1;
    for (int i = 0; i < strangers; ++i) {
        const std::int64_t stranger = 700000 + i;
        h.server().queueUpdate(inGroup ? EngineHarness::groupMessage(updateId++, kGroup, stranger, QStringLiteral("hello bot"))
                                       : EngineHarness::textMessage(updateId++, stranger, QStringLiteral("let me in")));
    }
    QTRY_COMPARE_WITH_TIMEOUT(bot.consoleCount(QStringLiteral("[auth] denied message")), strangers, 120000);
    // Every refusal that goes before time passes has gone.
    QTRY_VERIFY_WITH_TIMEOUT(bot.engine->refusalsUnderWay() == 0
                                 || clock.pendingSleepers() >= bot.engine->refusalsUnderWay(),
                             60000);

    const auto asked = clock.now();
    drive.limitTo(asked + slack);
    drive.start();
    h.server().queueUpdate(inGroup ? EngineHarness::groupMessage(updateId++, kGroup, kOwner, QStringLiteral("what is it?"))
                                   : EngineHarness::textMessage(updateId++, kOwner, QStringLiteral("what is it?")));
    const auto textOf = [](const RecordedRequest &request) {
        return QString::fromStdString(request.params.value("text", Json("")).get<std::string>());
    };
    const auto chatOf = [](const RecordedRequest &request) { return request.params.value("chat_id", Json(0)); };
    const auto answerShown = [&] {
        QString shown;
        for (const QString &text : h.server().shownInChat(ownersChat)) {
            if (text != refusal)
                shown += text;
        }
        return withoutSpaces(shown).contains(withoutSpaces(answer));
    };
    QTRY_VERIFY_WITH_TIMEOUT(answerShown() && !bot.engine->hasActiveTurn(ownersChat), 60000);
    outcome.whole = !h.sentTexts().join(u'|').contains(QStringLiteral("Part of the response may be missing"));
    const QString answerWords = withoutSpaces(answer);
    for (const RecordedRequest &request : h.server().requests()) {
        if (chatOf(request) != Json(ownersChat) || textOf(request).isEmpty() || textOf(request) == refusal)
            continue;
        if (!answerWords.contains(withoutSpaces(textOf(request)).remove(QRegularExpression(QStringLiteral("<[^>]*>")))))
            continue;
        if (request.floodLimited)
            ++outcome.floodLimited;
        else if (request.visibleText)
            outcome.took = std::max(outcome.took, Clock::duration(request.at) - asked.time_since_epoch());
    }

    // Then time goes on as it will: every stranger is told, or the refusal is
    // dropped with a line, and none is told twice.
    drive.limitTo(std::nullopt);
    const auto toldChats = [&] {
        std::set<std::int64_t> chats;
        int told = 0;
        for (const RecordedRequest &request : h.server().requests(QStringLiteral("sendMessage"))) {
            if (request.floodLimited || textOf(request) != refusal)
                continue;
            ++told;
            chats.insert(chatOf(request).get<std::int64_t>());
        }
        return std::pair{told, chats.size()};
    };
    const auto dropped = [&] {
        return bot.consoleCount(QStringLiteral("[auth] refusal not sent")) + bot.consoleCount(QStringLiteral("[send-error] auth-denied"));
    };
    QTRY_VERIFY_WITH_TIMEOUT(toldChats().first + dropped() == strangers, 120000);
    outcome.told = toldChats().first;
    outcome.dropped = dropped();
    if (!inGroup)
        QCOMPARE(int(toldChats().second), outcome.told);
}

} // namespace

// Strangers wrote to the bot just before its owner: in a group, or each in a
// private chat. Their refusals take only the room Telegram leaves beyond what
// the owner's answer needs, before Telegram refuses anything: the whole answer
// shows within a second of the time it takes alone, and none of it is refused.
void TestBotOrchestrator::ownersAnswerKeepsItsPaceBesideRefusedStrangers_data()
{
    QTest::addColumn<bool>("inGroup");
    QTest::addColumn<int>("strangers");
    QTest::newRow("3 strangers in the group") << true << 3;
    QTest::newRow("5 strangers in the group") << true << 5;
    QTest::newRow("20 strangers in the group") << true << 20;
    QTest::newRow("2000 strangers in private chats") << false << 2000;
}

void TestBotOrchestrator::ownersAnswerKeepsItsPaceBesideRefusedStrangers()
{
    QFETCH(bool, inGroup);
    QFETCH(int, strangers);
    OwnersAnswer alone;
    answerBesideStrangers(inGroup, 0, std::chrono::minutes(1), alone);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(alone.whole);
    QCOMPARE(alone.floodLimited, 0);

    OwnersAnswer beside;
    answerBesideStrangers(inGroup, strangers, alone.took + 1s, beside);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(beside.whole);
    QCOMPARE(beside.floodLimited, 0);
    QVERIFY2(beside.took <= alone.took + 1s,
             qPrintable(QStringLiteral("alone %1 ms, beside the strangers %2 ms")
                            .arg(std::chrono::duration_cast<std::chrono::milliseconds>(alone.took).count())
                            .arg(std::chrono::duration_cast<std::chrono::milliseconds>(beside.took).count())));
    // In private chats every stranger is told, in time; in the group those the
    // room is not left for are dropped, each with its line.
    if (!inGroup)
        QCOMPARE(beside.told, strangers);
    else
        QVERIFY(beside.told >= 1);
}

// Strangers in private chats are refused at the pace the bot's budget leaves
// them: the rest wait for room. A stop ends their wait, and nothing goes after
// it; the next start paces its own refusals afresh.
void TestBotOrchestrator::refusalsWaitingForTheBotsRoomEndWithTheBot()
{
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    EngineHarness h;
    allowUsers("[111]");
    const QString refusal = QStringLiteral("You are not authorized to use this bot.");
    EngineTimings timings = RunningEngine::fastTimings();
    timings.sendBudget = SendBudgetModel{};
    const int pace = timings.sendBudget.perBot - timings.sendBudget.botReserve;
    std::int64_t updateId = 1;
    const auto strangersWrite = [&](int count) {
        for (int i = 0; i < count; ++i, ++updateId)
            h.server().queueUpdate(EngineHarness::textMessage(updateId, 800000 + updateId, QStringLiteral("let me in")));
    };
    {
        RunningEngine bot(h, h.config(), timings);
        strangersWrite(100);
        QTRY_COMPARE_WITH_TIMEOUT(bot.consoleCount(QStringLiteral("[auth] denied message")), 100, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(bot.engine->refusalsUnderWay() == BotOrchestrator::refusalLanes
                                     && clock.pendingSleepers() >= BotOrchestrator::refusalLanes,
                                 30000);
        QCOMPARE(h.sentTexts().count(refusal), pace);
        QCOMPARE(bot.engine->refusalsWaiting(), std::size_t(100 - pace - BotOrchestrator::refusalLanes));
        bot.stop();
        QCOMPARE(bot.engine->refusalsUnderWay(), 0);
        QCOMPARE(clock.pendingSleepers(), 0);
        clock.advance(1min);
        QCOMPARE(h.sentTexts().count(refusal), pace);
        QVERIFY(!bot.consoleHas(QStringLiteral("[auth] refusal not sent")));
    }
    RunningEngine again(h, h.config(), timings);
    strangersWrite(pace + 10);
    QTRY_COMPARE_WITH_TIMEOUT(again.consoleCount(QStringLiteral("[auth] denied message")), pace + 10, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(h.sentTexts().count(refusal), 2 * pace, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(clock.pendingSleepers() >= again.engine->refusalsUnderWay(), 30000);
    clock.advance(timings.sendBudget.botWindow);
    QTRY_COMPARE_WITH_TIMEOUT(h.sentTexts().count(refusal), 2 * pace + 10, 30000);
    QTRY_COMPARE(again.engine->refusalsUnderWay(), 0);
}

// Refusals wait in line while Telegram is slow to answer them. A stranger has
// at most one there: pressing a button again adds nothing, while every
// stranger is told once.
void TestBotOrchestrator::oneRefusalInLinePerStranger_data()
{
    QTest::addColumn<bool>("presses"); // else messages
    QTest::addColumn<int>("strangers");
    QTest::addColumn<int>("waiting");
    QTest::addColumn<int>("told");
    const int lanes = BotOrchestrator::refusalLanes;
    QTest::newRow("one stranger presses 300 times") << true << 1 << 1 << lanes + 1;
    QTest::newRow("300 strangers press once each") << true << 300 << 300 - lanes << 300;
    QTest::newRow("one stranger writes 300 times") << false << 1 << 0 << 1;
    QTest::newRow("300 strangers write once each") << false << 300 << 300 - lanes << 300;
}

void TestBotOrchestrator::oneRefusalInLinePerStranger()
{
    QFETCH(bool, presses);
    QFETCH(int, strangers);
    QFETCH(int, waiting);
    QFETCH(int, told);
    EngineHarness h;
    allowUsers("[111]");
    h.server().limitSendsPerChat(5, 5s);
    const QString refusal = QStringLiteral("You are not authorized to use this bot.");
    auto slow = std::make_shared<ReplyGate>();
    if (presses) {
        h.server().setHandler(QStringLiteral("answerCallbackQuery"),
                              [slow](const RecordedRequest &) { return FakeReply::ok(true).heldBy(slow); });
    } else {
        h.holdSends([](const std::string &text) { return text.starts_with("You are not authorized"); }, slow);
    }
    RunningEngine bot(h, h.config());
    for (int i = 0; i < 300; ++i) {
        const std::int64_t stranger = 800000 + (strangers == 1 ? 0 : i);
        h.server().queueUpdate(presses ? EngineHarness::buttonPress(i + 1, stranger, QStringLiteral("v1:stop"), 5,
                                                                    QStringLiteral("Pick"))
                                       : EngineHarness::textMessage(i + 1, stranger, QStringLiteral("let me in")));
    }
    const QString denied = presses ? QStringLiteral("[auth] denied callback") : QStringLiteral("[auth] denied message");
    QTRY_COMPARE_WITH_TIMEOUT(bot.consoleCount(denied), 300, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(slow->held(), std::min(told, BotOrchestrator::refusalLanes), 30000);
    QCOMPARE(bot.engine->refusalsWaiting(), std::size_t(waiting));

    slow->open();
    const QString method = presses ? QStringLiteral("answerCallbackQuery") : QStringLiteral("sendMessage");
    const char *key = presses ? "callback_query_id" : "chat_id";
    const auto answered = [&] {
        QStringList keys;
        for (const RecordedRequest &request : h.server().requests(method)) {
            if (!presses && QString::fromStdString(request.params.value("text", Json("")).get<std::string>()) != refusal)
                continue;
            keys << QString::fromStdString(request.params.value(key, Json("")).dump());
        }
        return keys;
    };
    QTRY_COMPARE_WITH_TIMEOUT(answered().size(), told, 30000);
    QTRY_COMPARE(bot.engine->refusalsWaiting(), std::size_t(0));
    QStringList keys = answered();
    keys.removeDuplicates();
    QCOMPARE(keys.size(), told);
}

// Telegram told the bot to keep out of a group for days (a stranger's refusal
// met the 429, or the owner's reply before, which the next prompt ended). The
// owner's next turn waits for the chat, and the owner's /stop ends it: the wait
// lasts as long as the turn.
void TestBotOrchestrator::aStopEndsATurnWaitingOutTheChatsCooldown_data()
{
    QTest::addColumn<bool>("byStranger"); // else the owner's turn before
    QTest::newRow("a stranger's refusal met the 429") << true;
    QTest::newRow("the owner's reply before met the 429") << false;
}

void TestBotOrchestrator::aStopEndsATurnWaitingOutTheChatsCooldown()
{
    QFETCH(bool, byStranger);
    constexpr std::int64_t kGroup = -1005550003;
    constexpr int kDays = 3 * 24 * 3600;
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    // Waits of up to a minute pass at once; Telegram's days do not.
    ClockDriver drive(clock, std::chrono::minutes(1));
    EngineHarness h;
    allowUsers("[111]");
    const Json working = Json{{"start", Json::array({textDelta(QStringLiteral("Working on it")), Json{{"hang", true}}})}};
    h.setScenario(Json{{"runs", Json::array({working, working})}});
    h.server().rateLimit(QStringLiteral("sendMessage"), kDays, 1);
    EngineTimings timings = RunningEngine::fastTimings();
    timings.typingInterval = std::chrono::hours(1000);
    timings.watchdogTick = std::chrono::hours(1000);
    timings.watchdogSilence = std::chrono::hours(2000);
    RunningEngine bot(h, h.config(), timings);
    drive.start();
    // Something waits out Telegram's days (the typing and the watch wait longer).
    const auto waitingForDays = [&] {
        const auto next = clock.nextDeadline();
        return next && *next - clock.now() > std::chrono::hours(48) && *next - clock.now() < std::chrono::hours(100);
    };

    std::int64_t updateId = 1;
    if (byStranger) {
        h.server().queueUpdate(EngineHarness::groupMessage(updateId++, kGroup, 700001, QStringLiteral("hello bot")));
        QTRY_COMPARE_WITH_TIMEOUT(bot.consoleCount(QStringLiteral("[send-error] auth-denied")), 1, 30000);
    } else {
        h.server().queueUpdate(EngineHarness::groupMessage(updateId++, kGroup, 111, QStringLiteral("first question")));
        // Its reply waits out the 429; the next prompt ends that turn.
        QTRY_VERIFY_WITH_TIMEOUT(waitingForDays(), 30000);
    }
    h.server().queueUpdate(EngineHarness::groupMessage(updateId++, kGroup, 111, QStringLiteral("what is it?")));
    QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("what is it?")), 1, 30000);
    // Its reply waits for the chat.
    QTRY_VERIFY_WITH_TIMEOUT(bot.engine->hasActiveTurn(kGroup) && waitingForDays(), 30000);
    h.server().queueUpdate(EngineHarness::groupMessage(updateId++, kGroup, 111, QStringLiteral("/stop")));
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kGroup), 30000);
}

void TestBotOrchestrator::aCommandWaitingForTheBotsNameHoldsUpNoPrompt_data()
{
    // How Telegram answers getMe until it tells the name.
    QTest::addColumn<QString>("failing");
    // The engine's bound in time, in hours; 0: the bot's own.
    QTest::addColumn<int>("limitHours");
    // Told after six failed asks, whatever the bound in time.
    QTest::newRow("502 every time") << "502" << 1000;
    QTest::newRow("429 with a retry_after of an hour") << "429" << 0;
    QTest::newRow("no answer") << "hang" << 0;
}

// Telegram keeps failing to tell the bot its name. Within about a minute, and
// at the latest after six failed asks, the owner hears that the command waits,
// the chat's next prompt is answered meanwhile, and the command still applies
// once the name comes.
void TestBotOrchestrator::aCommandWaitingForTheBotsNameHoldsUpNoPrompt()
{
    QFETCH(QString, failing);
    QFETCH(int, limitHours);
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    // Not as far as Telegram's hour yet: the notice is timed on the clock.
    ClockDriver drive(clock, 61s);
    EngineHarness h;
    allowUsers("[111]");
    auto named = std::make_shared<bool>(false);
    auto answers = std::make_shared<ReplyGate>();
    h.server().setHandler(QStringLiteral("getMe"), [named, answers, failing](const RecordedRequest &) {
        const FakeReply name =
            FakeReply::ok(Json{{"id", 4242}, {"is_bot", true}, {"first_name", "Test"}, {"username", "TessivaneTestBot"}});
        if (failing == u"hang")
            return name.heldBy(answers);
        if (*named)
            return name;
        if (failing == u"429")
            return FakeReply::rateLimited(3600);
        return FakeReply::apiError(502, QStringLiteral("Bad Gateway"));
    });
    const QString told = QStringLiteral("Telegram has not told this bot its name yet");
    std::optional<Clock::time_point> firstAsk;
    std::optional<Clock::time_point> toldAt;
    int asksWhenTold = 0;
    connect(&h.server(), &FakeBotApiServer::requestReceived, this, [&](const RecordedRequest &request) {
        if (request.apiMethod == u"getMe" && !firstAsk)
            firstAsk = clock.now();
        const QString text = QString::fromStdString(request.params.value("text", Json("")).get<std::string>());
        if (request.apiMethod == u"sendMessage" && text.startsWith(told) && !toldAt) {
            toldAt = clock.now();
            asksWhenTold = int(h.server().requests(QStringLiteral("getMe")).size());
        }
    });
    h.setScenario(Json{{"start", Json::array({textDelta(QStringLiteral("the answer"))})}});
    EngineTimings timings = RunningEngine::fastTimings();
    timings.nameRetry = std::chrono::seconds(1); // the pauses a running bot takes
    timings.typingInterval = std::chrono::hours(1000);
    timings.watchdogTick = std::chrono::hours(1000);
    timings.watchdogSilence = std::chrono::hours(2000);
    if (limitHours > 0)
        timings.nameWaitLimit = std::chrono::hours(limitHours);
    RunningEngine bot(h, h.config(), timings);
    drive.start();
    const auto toldCount = [&] {
        const QStringList sent = h.sentTexts();
        return int(std::count_if(sent.begin(), sent.end(), [&](const QString &t) { return t.startsWith(told); }));
    };

    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("/model@TessivaneTestBot")));
    QTRY_COMPARE_WITH_TIMEOUT(toldCount(), 1, 30000);
    QVERIFY(firstAsk && toldAt);
    // About a minute of the engine's clock at most (six failed asks, 31 s of
    // pauses, come sooner when Telegram answers at once); the clock may run on
    // by one more pause before the notice reaches Telegram.
    QVERIFY2(*toldAt - *firstAsk <= 70s,
             qPrintable(QStringLiteral("told after %1 s").arg(std::chrono::duration_cast<std::chrono::seconds>(*toldAt - *firstAsk).count())));
    QVERIFY2(asksWhenTold >= 1 && asksWhenTold <= 7, qPrintable(QString::number(asksWhenTold)));
    if (failing == u"502")
        QVERIFY2(asksWhenTold >= 6, qPrintable(QString::number(asksWhenTold)));
    QVERIFY(h.sentTexts().constLast().contains(QStringLiteral("/model@TessivaneTestBot")));

    h.server().queueUpdate(EngineHarness::textMessage(2, 111, QStringLiteral("what now?")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("the answer")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(111), 30000);
    // Told once, however long Telegram goes on failing; its hour passes too
    // (the engine's own long waits are set longer still).
    drive.setLongest(std::chrono::hours(2));
    if (failing != u"hang") {
        const int asked = int(h.server().requests(QStringLiteral("getMe")).size());
        QTRY_VERIFY_WITH_TIMEOUT(h.server().requests(QStringLiteral("getMe")).size() >= asked + 2, 30000);
    }
    QCOMPARE(toldCount(), 1);
    QCOMPARE(h.sentTexts().count(QStringLiteral("Select a model:")), 0);

    *named = true;
    answers->open();
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Select a model:")), 30000);
    QCOMPARE(toldCount(), 1);
    QCOMPARE(h.promptsContaining(QStringLiteral("/model")), 0);
}

// A stranger's refusal in a group met a 429 of 30 s: the sleep notice reaches
// the owner's own chat at once, and the group, which could not be written to
// before the sleep, never gets it, not even after the wake.
void TestBotOrchestrator::sleepNoticeSkipsAChatCoolingDown()
{
    constexpr std::int64_t kGroup = -1005550004;
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    EngineHarness h;
    allowUsers("[111]");
    EngineTimings timings = RunningEngine::fastTimings();
    timings.typingInterval = std::chrono::hours(1);
    timings.watchdogTick = std::chrono::hours(1);
    timings.watchdogSilence = std::chrono::hours(2);
    RunningEngine bot(h, h.config(), timings);
    // The owner wrote in both chats, so both are told.
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("/model")));
    h.server().queueUpdate(EngineHarness::groupMessage(2, kGroup, 111, QStringLiteral("/model")));
    QTRY_COMPARE_WITH_TIMEOUT(h.sentTexts().count(QStringLiteral("Select a model:")), 2, 30000);
    // Once the group's answers are past the window a refusal leaves them, the
    // first stranger's refusal meets a 429 of 30 s, and the group cools down.
    // An answer counts for a window from when the engine had Telegram's reply,
    // which the server's record of the request does not show: the clock moves
    // on a second at a time until the engine counts nothing in the group.
    QTRY_VERIFY_WITH_TIMEOUT(bot.engine->messageSender().budget().chatUse(kGroup) == 0
                                 || (clock.advance(1s), false),
                             30000);
    h.server().rateLimitFirst(
        [](const RecordedRequest &r) {
            return r.params.value("text", Json("")) == Json("You are not authorized to use this bot.");
        },
        30);
    h.server().queueUpdate(EngineHarness::groupMessage(3, kGroup, 700001, QStringLiteral("hello bot")));
    h.server().queueUpdate(EngineHarness::groupMessage(4, kGroup, 700002, QStringLiteral("hello bot")));
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleCount(QStringLiteral("[send-error] auth-denied")) == 1
                                 || (clock.advance(1s), false),
                             30000);
    QCOMPARE(bot.consoleCount(QStringLiteral("[send-error] auth-denied")), 1);

    const QString sleeping = QStringLiteral("Bot paused until the computer wakes up.");
    const auto before = clock.now();
    std::stop_source wake;
    Started notices(bot.engine->broadcast(sleeping, wake.get_token()));
    QTRY_VERIFY_WITH_TIMEOUT(h.server().shownInChat(111).contains(sleeping), 30000);
    // At once: the clock never moved.
    QCOMPARE(clock.now(), before);

    wake.request_stop();
    QTRY_VERIFY_WITH_TIMEOUT(notices.finished(), 30000);
    clock.advance(31s);
    const QString back = QStringLiteral("Bot is back online.");
    Started waking(bot.engine->broadcast(back));
    QTRY_VERIFY_WITH_TIMEOUT(waking.finished(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(h.server().shownInChat(kGroup).contains(back), 30000);
    QVERIFY(h.server().shownInChat(111).contains(back));
    for (const RecordedRequest &request : h.server().requests(QStringLiteral("sendMessage"))) {
        QVERIFY2(!(request.params.value("chat_id", Json(0)) == Json(kGroup)
                   && QString::fromStdString(request.params.value("text", Json("")).get<std::string>()) == sleeping),
                 "the sleep notice reached the group");
    }
}

// Telegram holds the chat for days while one of the turn's messages waits: a
// piece of the answer, its final edit, the run's summary, the agent's error
// line, a file's line. Whatever waits, the owner's /stop, /new or a newer
// prompt ends the turn at once, and the chat's next prompt reaches the agent.
// The clock passes the two seconds after which a turn is summed up.
void TestBotOrchestrator::whateverTheTurnSendsWaitsNoLongerThanTheTurn_data()
{
    QTest::addColumn<QString>("waiting");
    QTest::addColumn<QString>("ending");
    const QStringList waits = {QStringLiteral("first piece"), QStringLiteral("final edit"), QStringLiteral("summary"),
                               QStringLiteral("error line"), QStringLiteral("file line")};
    const QStringList endings = {QStringLiteral("/stop"), QStringLiteral("/new"), QStringLiteral("a newer prompt")};
    for (const QString &waiting : waits) {
        for (const QString &ending : endings)
            QTest::addRow("%s, %s", qPrintable(waiting), qPrintable(ending)) << waiting << ending;
    }
}

void TestBotOrchestrator::whateverTheTurnSendsWaitsNoLongerThanTheTurn()
{
    QFETCH(QString, waiting);
    QFETCH(QString, ending);
    constexpr std::int64_t kOwner = 111;
    constexpr int kDays = 3 * 24 * 3600;
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    ClockDriver drive(clock, std::chrono::minutes(1));
    EngineHarness h;
    allowUsers("[111]");

    Json steps = Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-1"}}), Json{{"awaitFile", "go"}}});
    if (waiting == u"error line")
        steps.push_back(line({{"type", "error"}, {"message", "The model is overloaded"}}));
    else if (waiting == u"file line")
        steps.push_back(textDelta(QStringLiteral("Here it is: <file>/etc/hostname</file>")));
    else
        steps.push_back(textDelta(QStringLiteral("The first answer")));
    steps.push_back(line({{"type", "token_usage"}, {"inputTokens", 10}, {"outputTokens", 5}}));
    const Json hanging = Json{{"start", Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-2"}}),
                                                     Json{{"hang", true}}})}};
    h.setScenario(Json{{"runs", Json::array({Json{{"start", steps}}, hanging})}});

    const auto textOf = [](const RecordedRequest &request) {
        return QString::fromStdString(request.params.value("text", Json("")).get<std::string>());
    };
    std::function<bool(const RecordedRequest &)> picks;
    if (waiting == u"first piece")
        picks = [textOf](const RecordedRequest &r) { return textOf(r).contains(QStringLiteral("The first answer")); };
    else if (waiting == u"final edit")
        picks = [](const RecordedRequest &r) { return r.apiMethod == u"editMessageText"; };
    else if (waiting == u"summary")
        picks = [textOf](const RecordedRequest &r) { return textOf(r).contains(QStringLiteral(" tokens")); };
    else if (waiting == u"error line")
        picks = [textOf](const RecordedRequest &r) { return textOf(r).startsWith(QStringLiteral("Error: ")); };
    else
        picks = [textOf](const RecordedRequest &r) { return textOf(r).contains(QStringLiteral("allowed directories")); };
    auto met = std::make_shared<bool>(false);
    h.server().rateLimitFirst(
        [picks, met](const RecordedRequest &r) {
            const bool picked = !*met && picks(r);
            *met = *met || picked;
            return picked;
        },
        kDays);

    EngineTimings timings = RunningEngine::fastTimings();
    timings.typingInterval = std::chrono::hours(1000);
    timings.watchdogTick = std::chrono::hours(1000);
    timings.watchdogSilence = std::chrono::hours(2000);
    RunningEngine bot(h, h.config(), timings);
    drive.start();
    const auto waitingForDays = [&] {
        const auto next = clock.nextDeadline();
        return next && *next - clock.now() > std::chrono::hours(48) && *next - clock.now() < std::chrono::hours(100);
    };

    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("first question")));
    QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("first question")), 1, 30000);
    // The agent has worked for a while before it answers.
    clock.advance(std::chrono::seconds(3));
    h.openGate(QStringLiteral("go"));
    QTRY_VERIFY_WITH_TIMEOUT(*met && waitingForDays(), 30000);
    QVERIFY(bot.engine->hasActiveTurn(kOwner));

    const Clock::time_point endedAt = clock.now();
    if (ending == u"a newer prompt") {
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("next question")));
    } else {
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, ending));
        QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 30000);
        QVERIFY(clock.now() - endedAt <= std::chrono::seconds(1));
        h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("next question")));
    }
    QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("next question")), 1, 30000);
    QVERIFY(clock.now() - endedAt <= std::chrono::seconds(1));
}

// An edit of the answer meets a 429 of 12 s while the agent goes on (a tool,
// then silence). Until the chat opens nothing goes there: no typing, no tool
// status, no "Still working"; and the silence the watchdog reports after
// counts from then, not from the agent's last word before Telegram's wait.
void TestBotOrchestrator::nothingButTheAnswerGoesIntoACoolingChat()
{
    constexpr std::int64_t kOwner = 111;
    constexpr int kWait = 12;
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    ClockDriver drive(clock, std::chrono::minutes(1));
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(Json{{"start", Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-1"}}),
                                              textDelta(QStringLiteral("Working on it")),
                                              Json{{"awaitFile", "more"}},
                                              textDelta(QStringLiteral(", and more")),
                                              Json{{"awaitFile", "tool"}},
                                              line({{"type", "tool_start"}, {"toolName", "Bash"}}),
                                              Json{{"awaitFile", "end"}}})}});
    h.server().rateLimitFirst([](const RecordedRequest &r) { return r.apiMethod == u"editMessageText"; }, kWait);
    struct Sent {
        Clock::time_point at;
        QString method;
        QString text;
    };
    auto sent = std::make_shared<QList<Sent>>();
    QObject::connect(&h.server(), &FakeBotApiServer::requestReceived, &h.server(), [sent](const RecordedRequest &r) {
        if (r.apiMethod != u"getUpdates")
            sent->append({Clock::current().now(), r.apiMethod,
                          QString::fromStdString(r.params.value("text", Json("")).get<std::string>())});
    });
    EngineTimings timings = RunningEngine::fastTimings();
    timings.typingInterval = std::chrono::seconds(4);
    timings.watchdogTick = std::chrono::seconds(1);
    timings.watchdogSilence = std::chrono::seconds(2);
    RunningEngine bot(h, h.config(), timings);

    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("question")));
    QTRY_VERIFY_WITH_TIMEOUT(h.server().shownInChat(kOwner).contains(QStringLiteral("Working on it")), 30000);
    h.openGate(QStringLiteral("more"));
    QTRY_VERIFY_WITH_TIMEOUT(bot.engine->messageSender().liveMessage(kOwner)
                                 && bot.engine->messageSender().liveMessage(kOwner)->hasPendingFlush,
                             30000);
    // The deferred edit goes, and meets the 429; time stands still until the bot knows.
    clock.advance(TelegramMessageSender::throttleInterval);
    QTRY_VERIFY_WITH_TIMEOUT(bot.engine->messageSender().cooldownLeft(kOwner) > Clock::duration::zero(), 30000);
    const Clock::time_point coolingFrom = clock.now();
    const Clock::time_point opens = coolingFrom + bot.engine->messageSender().cooldownLeft(kOwner);
    h.openGate(QStringLiteral("tool"));
    QTRY_COMPARE_WITH_TIMEOUT(bot.consoleCount(QStringLiteral("[tool-start] Bash")), 1, 30000);
    drive.start();
    // The chat opens; the agent is silent on, then ends, and its answer shows whole.
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(sent->begin(), sent->end(),
                                         [&](const Sent &s) { return s.at >= opens && s.text.startsWith(u"Still working"); }),
                             30000);
    h.openGate(QStringLiteral("end"));
    QTRY_VERIFY_WITH_TIMEOUT(h.server().shownInChat(kOwner).contains(QStringLiteral("Working on it, and more")), 30000);

    for (const Sent &s : std::as_const(*sent)) {
        if (s.at >= coolingFrom && s.at < opens && !(s.method == u"editMessageText" && s.text.startsWith(u"Working on it")))
            QFAIL(qPrintable(QStringLiteral("%1 \"%2\" sent while the chat cooled down").arg(s.method, s.text)));
    }
    const auto firstAfter = std::find_if(sent->begin(), sent->end(), [&](const Sent &s) {
        return s.at >= opens && s.text.startsWith(u"Still working");
    });
    static const QRegularExpression seconds(QStringLiteral("no output for (\\d+)s"));
    const auto said = seconds.match(firstAfter->text);
    QVERIFY2(said.hasMatch() && said.captured(1).toInt() < kWait, qPrintable(firstAfter->text));
}

// The first piece of an answer, or its final edit, waits out a 429 of 8 s; 2 s
// in the owner writes again, and with some rows once more while the chat
// still cools down, after the second agent has answered too. Each turn ends at
// once, and once the chat opens it shows every answer whole, once, in the
// order asked, with nothing between an answer cut off and the next: no run
// summary of a turn whose answer had not shown. The same again in the same run.
void TestBotOrchestrator::aNewerPromptShowsTheOlderAnswerFirst_data()
{
    QTest::addColumn<QString>("waiting");
    QTest::addColumn<int>("newer"); // prompts sent while the chat cools down
    QTest::addColumn<int>("words"); // in the second piece of an answer that waits
    for (const char *waiting : {"first piece", "final edit"}) {
        QTest::addRow("%s, one newer prompt", waiting) << QString::fromLatin1(waiting) << 1 << 0;
        QTest::addRow("%s, a third prompt while the chat still cools", waiting) << QString::fromLatin1(waiting) << 2 << 0;
    }
    // More than two messages hold.
    QTest::newRow("first piece, a long answer") << QStringLiteral("first piece") << 1 << 1500;
}

void TestBotOrchestrator::aNewerPromptShowsTheOlderAnswerFirst()
{
    QFETCH(QString, waiting);
    QFETCH(int, newer);
    QFETCH(int, words);
    constexpr std::int64_t kOwner = 111;
    constexpr int kWait = 8;
    constexpr int kRounds = 2;
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    ClockDriver drive(clock, std::chrono::minutes(1));
    EngineHarness h;
    allowUsers("[111]");

    const int turnsPerRound = 1 + newer;
    const auto firstPart = [](int k) { return QStringLiteral("Answer %1 begins").arg(k); };
    QString filler;
    for (int i = 0; i < words; ++i)
        filler += QStringLiteral(" w%1").arg(i, 4, 10, QLatin1Char('0'));
    const auto lastPart = [=](int k) {
        return (k % (1 + newer) == 0 ? filler : QString()) + QStringLiteral(" and ends %1.").arg(k);
    };
    Json runs = Json::array();
    for (int k = 0; k < kRounds * turnsPerRound; ++k) {
        Json steps = Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-1"}})});
        if (k % turnsPerRound == 0) {
            // The agent works a while, then answers in two pieces.
            steps.push_back(Json{{"awaitFile", QStringLiteral("go%1").arg(k).toStdString()}});
            steps.push_back(textDelta(firstPart(k)));
            steps.push_back(textDelta(lastPart(k)));
        } else {
            steps.push_back(textDelta(firstPart(k) + lastPart(k)));
        }
        steps.push_back(line({{"type", "token_usage"}, {"inputTokens", 10}, {"outputTokens", 5}}));
        runs.push_back(Json{{"start", steps}});
    }
    h.setScenario(Json{{"runs", runs}});
    const auto textOf = [](const RecordedRequest &request) {
        return QString::fromStdString(request.params.value("text", Json("")).get<std::string>());
    };

    EngineTimings timings = RunningEngine::fastTimings();
    timings.typingInterval = std::chrono::hours(1000);
    timings.watchdogTick = std::chrono::hours(1000);
    timings.watchdogSilence = std::chrono::hours(2000);
    RunningEngine bot(h, h.config(), timings);

    std::int64_t updateId = 1;
    for (int round = 0; round < kRounds; ++round) {
        const int first = round * turnsPerRound;
        const QString method = waiting == u"first piece" ? QStringLiteral("sendMessage") : QStringLiteral("editMessageText");
        auto met = std::make_shared<bool>(false);
        h.server().rateLimitFirst(
            [=](const RecordedRequest &r) {
                const bool picked = !*met && r.apiMethod == method && textOf(r).contains(firstPart(first));
                *met = *met || picked;
                return picked;
            },
            kWait);

        h.server().queueUpdate(EngineHarness::textMessage(updateId++, kOwner, QStringLiteral("Question %1").arg(first)));
        QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("Question %1").arg(first)), 1, 30000);
        clock.advance(std::chrono::seconds(3));
        h.openGate(QStringLiteral("go%1").arg(first));
        QTRY_VERIFY_WITH_TIMEOUT(*met && bot.engine->messageSender().cooldownLeft(kOwner) > Clock::duration::zero(),
                                 30000);
        clock.advance(std::chrono::seconds(2));
        const Clock::time_point asked = clock.now();

        for (int j = 1; j <= newer; ++j) {
            const std::int64_t id = updateId++;
            h.server().queueUpdate(EngineHarness::textMessage(id, kOwner, QStringLiteral("Question %1").arg(first + j)));
            // The turn before ended without waiting for the chat.
            QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("Question %1").arg(first + j)), 1, 30000);
            if (j < newer) {
                // This agent has answered before the next prompt ends its turn.
                QTRY_VERIFY_WITH_TIMEOUT(
                    EngineHarness::journalLines().contains(QStringLiteral(R"({"handled":%1})").arg(id)), 30000);
            }
        }
        QCOMPARE(clock.now(), asked);

        // The chat opens.
        drive.start();
        const QString lastAnswer = firstPart(first + newer) + lastPart(first + newer);
        QTRY_VERIFY_WITH_TIMEOUT(withoutSpaces(h.server().shownInChat(kOwner).join(QString()))
                                         .contains(withoutSpaces(lastAnswer))
                                     && !bot.engine->hasActiveTurn(kOwner),
                                 30000);
        drive.stop();
    }

    const QString shown = withoutSpaces(h.server().shownInChat(kOwner).join(QString()));
    qsizetype after = 0;
    for (int k = 0; k < kRounds * turnsPerRound; ++k) {
        const QString answer = withoutSpaces(firstPart(k) + lastPart(k));
        QVERIFY2(shown.count(answer) == 1, qPrintable(QStringLiteral("answer %1 in: %2").arg(k).arg(shown)));
        const qsizetype at = shown.indexOf(answer);
        QVERIFY2(at >= after, qPrintable(QStringLiteral("answer %1 out of order in: %2").arg(k).arg(shown)));
        // Cut off by the next prompt: that answer follows it directly.
        if (k % turnsPerRound != newer)
            QVERIFY2(shown.mid(at + answer.size()).startsWith(withoutSpaces(firstPart(k + 1))),
                     qPrintable(QStringLiteral("after answer %1: %2").arg(k).arg(shown)));
        after = at + answer.size();
    }
}

// An answer naming a file shows whole as it streams; its final edit (the
// text without the file tag) waits out a 429 and the owner writes again. The
// chat already shows every word of it: none of it goes out a second time.
void TestBotOrchestrator::aNewerPromptShowsAnAnswerWithFilesOnce()
{
    constexpr std::int64_t kOwner = 111;
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    ClockDriver drive(clock, std::chrono::minutes(1));
    EngineHarness h;
    allowUsers("[111]");

    const Json first = Json{{"start", Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-1"}}),
                                                   Json{{"awaitFile", "go"}},
                                                   textDelta(QStringLiteral("Answer one: <file>/etc/hostname</file> "
                                                                            "and its last words.")),
                                                   line({{"type", "token_usage"}, {"inputTokens", 10},
                                                         {"outputTokens", 5}})})}};
    const Json second = Json{{"start", Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-1"}}),
                                                    textDelta(QStringLiteral("Answer two.")),
                                                    line({{"type", "token_usage"}, {"inputTokens", 10},
                                                          {"outputTokens", 5}})})}};
    h.setScenario(Json{{"runs", Json::array({first, second})}});
    auto met = std::make_shared<bool>(false);
    h.server().rateLimitFirst(
        [met](const RecordedRequest &r) {
            const bool picked = !*met && r.apiMethod == u"editMessageText";
            *met = *met || picked;
            return picked;
        },
        8);

    EngineTimings timings = RunningEngine::fastTimings();
    timings.typingInterval = std::chrono::hours(1000);
    timings.watchdogTick = std::chrono::hours(1000);
    timings.watchdogSilence = std::chrono::hours(2000);
    RunningEngine bot(h, h.config(), timings);

    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("Question one")));
    QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("Question one")), 1, 30000);
    h.openGate(QStringLiteral("go"));
    QTRY_VERIFY_WITH_TIMEOUT(*met && bot.engine->messageSender().cooldownLeft(kOwner) > Clock::duration::zero(), 30000);
    QVERIFY(withoutSpaces(h.server().shownInChat(kOwner).join(QString())).contains(QStringLiteral("itslastwords")));

    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("Question two")));
    QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("Question two")), 1, 30000);
    drive.start();
    QTRY_VERIFY_WITH_TIMEOUT(withoutSpaces(h.server().shownInChat(kOwner).join(QString())).contains(QStringLiteral("Answertwo."))
                                 && !bot.engine->hasActiveTurn(kOwner),
                             30000);
    drive.stop();

    const QString shown = withoutSpaces(h.server().shownInChat(kOwner).join(QString()));
    QVERIFY2(shown.count(QStringLiteral("Answerone:")) == 1, qPrintable(shown));
    QVERIFY2(shown.count(QStringLiteral("itslastwords.")) == 1, qPrintable(shown));
}

// The first answer waits out a 429 when the owner writes again, then sends
// /stop to end the second turn. The first answer was finished and the agent's
// session holds it: it still shows once the chat opens.
void TestBotOrchestrator::aStopAfterANewerPromptStillShowsTheFinishedAnswer()
{
    constexpr std::int64_t kOwner = 111;
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    ClockDriver drive(clock, std::chrono::minutes(1));
    EngineHarness h;
    allowUsers("[111]");

    const Json first = Json{{"start", Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-1"}}),
                                                   Json{{"awaitFile", "go"}}, textDelta(QStringLiteral("Answer one begins")),
                                                   textDelta(QStringLiteral(" and ends.")),
                                                   line({{"type", "token_usage"}, {"inputTokens", 10},
                                                         {"outputTokens", 5}})})}};
    const Json hanging = Json{{"start", Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-1"}}),
                                                     Json{{"hang", true}}})}};
    h.setScenario(Json{{"runs", Json::array({first, hanging})}});
    auto met = std::make_shared<bool>(false);
    h.server().rateLimitFirst(
        [met](const RecordedRequest &r) {
            const bool picked = !*met && r.apiMethod == u"sendMessage"
                && QString::fromStdString(r.params.value("text", Json("")).get<std::string>())
                       .contains(QStringLiteral("Answer one"));
            *met = *met || picked;
            return picked;
        },
        8);

    EngineTimings timings = RunningEngine::fastTimings();
    timings.typingInterval = std::chrono::hours(1000);
    timings.watchdogTick = std::chrono::hours(1000);
    timings.watchdogSilence = std::chrono::hours(2000);
    RunningEngine bot(h, h.config(), timings);

    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("Question one")));
    QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("Question one")), 1, 30000);
    h.openGate(QStringLiteral("go"));
    QTRY_VERIFY_WITH_TIMEOUT(*met && bot.engine->messageSender().cooldownLeft(kOwner) > Clock::duration::zero(), 30000);
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("Question two")));
    QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("Question two")), 1, 30000);
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("/stop")));
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 30000);

    drive.start();
    QTRY_VERIFY_WITH_TIMEOUT(h.server().shownInChat(kOwner).contains(QStringLiteral("Stopped.")), 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(withoutSpaces(h.server().shownInChat(kOwner).join(QString()))
                                  .contains(QStringLiteral("Answeronebeginsandends.")),
                              qPrintable(h.server().shownInChat(kOwner).join(u'|')), 5000);
    drive.stop();
    QCOMPARE(withoutSpaces(h.server().shownInChat(kOwner).join(QString())).count(QStringLiteral("Answerone")), 1);
}

void TestBotOrchestrator::aStopAppliedLateLeavesTheAnswersOfNewerTurns_data()
{
    QTest::addColumn<QString>("command");
    // The name comes while the first answer waits, before the newer question
    // cuts it off, or after.
    QTest::addColumn<bool>("nameAfterTheNewer");
    for (const char *command : {"/stop", "/interrupt", "/new"}) {
        const QString addressed = QString::fromLatin1(command) + QStringLiteral("@TessivaneTestBot");
        QTest::addRow("%s@Bot, the name before the newer question", command) << addressed << false;
        QTest::addRow("%s@Bot, the name after the newer question", command) << addressed << true;
    }
}

// The owner's addressed stop (or /new) waits for the bot's name, past the
// bound, and the owner asks a question meanwhile; its answer waits out a 429.
// The name comes and the command is applied, at its place before the
// question, so it ends no turn, before or after a newer question cuts the
// answer off: the answer still shows, whole and once, before the newer one,
// as the command came before it.
void TestBotOrchestrator::aStopAppliedLateLeavesTheAnswersOfNewerTurns()
{
    QFETCH(QString, command);
    QFETCH(bool, nameAfterTheNewer);
    constexpr std::int64_t kOwner = 111;
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    ClockDriver drive(clock, std::chrono::minutes(1));
    EngineHarness h;
    allowUsers("[111]");
    auto named = std::make_shared<bool>(false);
    h.server().setHandler(QStringLiteral("getMe"), [named](const RecordedRequest &) {
        if (*named)
            return FakeReply::ok(Json{{"id", 4242}, {"is_bot", true}, {"first_name", "Test"}, {"username", "TessivaneTestBot"}});
        return FakeReply::apiError(502, QStringLiteral("Bad Gateway"));
    });
    const Json first = Json{{"start", Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-1"}}),
                                                   Json{{"awaitFile", "go"}}, textDelta(QStringLiteral("Answer one begins")),
                                                   textDelta(QStringLiteral(" and ends.")),
                                                   line({{"type", "token_usage"}, {"inputTokens", 10},
                                                         {"outputTokens", 5}})})}};
    const Json second = Json{{"start", Json::array({line({{"type", "session_info"}, {"sessionId", "fake-session-1"}}),
                                                    textDelta(QStringLiteral("Answer two."))})}};
    h.setScenario(Json{{"runs", Json::array({first, second})}});
    auto met = std::make_shared<bool>(false);
    h.server().rateLimitFirst(
        [met](const RecordedRequest &r) {
            const bool picked = !*met && r.apiMethod == u"sendMessage"
                && QString::fromStdString(r.params.value("text", Json("")).get<std::string>())
                       .contains(QStringLiteral("Answer one"));
            *met = *met || picked;
            return picked;
        },
        8);

    EngineTimings timings = RunningEngine::fastTimings();
    timings.typingInterval = std::chrono::hours(1000);
    timings.watchdogTick = std::chrono::hours(1000);
    timings.watchdogSilence = std::chrono::hours(2000);
    // The owner is told at once; the name is asked for again as the clock moves.
    timings.nameWaitLimit = std::chrono::nanoseconds(0);
    RunningEngine bot(h, h.config(), timings);

    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, command));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().join(u'|').contains(QStringLiteral("Telegram has not told this bot its name yet")),
                             30000);
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("Question one")));
    QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("Question one")), 1, 30000);
    h.openGate(QStringLiteral("go"));
    QTRY_VERIFY_WITH_TIMEOUT(*met && bot.engine->messageSender().cooldownLeft(kOwner) > Clock::duration::zero(), 30000);
    const auto nameComes = [&] {
        *named = true;
        clock.advance(std::chrono::seconds(1));
        QTRY_VERIFY_WITH_TIMEOUT(EngineHarness::journalLines().contains(QStringLiteral(R"({"handled":1})")), 30000);
        QVERIFY(bot.engine->hasActiveTurn(kOwner));
    };
    if (!nameAfterTheNewer)
        nameComes();
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("Question two")));
    // The first turn ended without waiting for the chat.
    QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("Question two")), 1, 30000);
    if (nameAfterTheNewer)
        nameComes();

    drive.start();
    QTRY_VERIFY_WITH_TIMEOUT(withoutSpaces(h.server().shownInChat(kOwner).join(QString())).contains(QStringLiteral("Answertwo."))
                                 && !bot.engine->hasActiveTurn(kOwner),
                             30000);
    drive.stop();
    const QString shown = withoutSpaces(h.server().shownInChat(kOwner).join(QString()));
    QVERIFY2(shown.count(QStringLiteral("Answeronebeginsandends.")) == 1, qPrintable(h.server().shownInChat(kOwner).join(u'|')));
    QVERIFY2(shown.indexOf(QStringLiteral("Answeronebeginsandends.")) < shown.indexOf(QStringLiteral("Answertwo.")),
             qPrintable(h.server().shownInChat(kOwner).join(u'|')));
}

// A /stop addressed to the bot waits for the bot's name, and the owner's next
// prompt takes the turn meanwhile. Applied once the name comes, the stop ends
// no turn (the one it meant to end never ran), so it counts as no stop of the
// turn running: a prompt after that turn still shows its answer first.
void TestBotOrchestrator::aStopAppliedAfterTheNextPromptTookTheTurnLeavesItsAnswer()
{
    constexpr std::int64_t kOwner = 111;
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    ClockDriver drive(clock, 61s);
    EngineHarness h;
    allowUsers("[111]");
    auto named = std::make_shared<bool>(false);
    h.server().setHandler(QStringLiteral("getMe"), [named](const RecordedRequest &) {
        if (*named)
            return FakeReply::ok(
                Json{{"id", 4242}, {"is_bot", true}, {"first_name", "Test"}, {"username", "TessivaneTestBot"}});
        return FakeReply::apiError(502, QStringLiteral("Bad Gateway"));
    });
    const Json session = line({{"type", "session_info"}, {"sessionId", "fake-session-1"}});
    const Json running = Json{{"start", Json::array({session, textDelta(QStringLiteral("Working on it.")),
                                                     Json{{"awaitFile", "go"}},
                                                     textDelta(QStringLiteral(" The running turn's answer.")),
                                                     Json{{"hang", true}}})}};
    const Json next = Json{{"start", Json::array({session, textDelta(QStringLiteral("The next answer."))})}};
    h.setScenario(Json{{"runs", Json::array({running, next})}});
    EngineTimings timings = RunningEngine::fastTimings();
    timings.nameRetry = std::chrono::seconds(1);
    timings.typingInterval = std::chrono::hours(1000);
    timings.watchdogTick = std::chrono::hours(1000);
    timings.watchdogSilence = std::chrono::hours(2000);
    RunningEngine bot(h, h.config(), timings);
    drive.start();
    const auto shown = [&] { return withoutSpaces(h.server().shownInChat(kOwner).join(QString())); };

    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("/stop@TessivaneTestBot")));
    QTRY_VERIFY_WITH_TIMEOUT(shown().contains(QStringLiteral("Telegramhasnottoldthisbotitsnameyet")), 30000);
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("what now?")));
    QTRY_VERIFY_WITH_TIMEOUT(shown().contains(QStringLiteral("Workingonit.")), 30000);
    *named = true;
    QTRY_VERIFY_WITH_TIMEOUT(h.server().shownInChat(kOwner).contains(QStringLiteral("Stopped.")), 30000);
    QVERIFY(bot.engine->hasActiveTurn(kOwner));

    // The running turn's next words wait out a 429 when the owner writes again.
    h.server().rateLimitFirst([](const RecordedRequest &r) { return r.apiMethod == u"editMessageText"; }, 600);
    h.openGate(QStringLiteral("go"));
    QTRY_VERIFY_WITH_TIMEOUT(!h.server().requests(QStringLiteral("editMessageText")).isEmpty()
                                 && bot.engine->messageSender().cooldownLeft(kOwner) > Clock::duration::zero(),
                             30000);
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("and now?")));
    QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("and now?")), 1, 30000);
    drive.setLongest(std::chrono::hours(1));
    QTRY_VERIFY2_WITH_TIMEOUT(shown().contains(QStringLiteral("Thenextanswer.")), qPrintable(shown()), 30000);
    const QString all = shown();
    QCOMPARE(all.count(QStringLiteral("Therunningturn'sanswer.")), 1);
    QVERIFY2(all.indexOf(QStringLiteral("Therunningturn'sanswer.")) < all.indexOf(QStringLiteral("Thenextanswer.")),
             qPrintable(all));
}

void TestBotOrchestrator::streamedReplyIsEditedLiveAndFinished()
{
    EngineHarness h;
    h.setScenario(Json{{"start", Json::array({Json{{"line", {{"type", "session_info"}, {"sessionId", "sess-1"}}}},
                                              textDelta(QStringLiteral("Hello")), Json{{"awaitFile", "sent"}},
                                              textDelta(QStringLiteral(" world")), Json{{"awaitFile", "edited"}},
                                              textDelta(QStringLiteral("!")),
                                              Json{{"line", {{"type", "token_usage"}, {"inputTokens", 10}, {"outputTokens", 5}}}}})}});
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("say hello")));
    // Each piece goes on only once the one before is in the chat, however slow the machine.
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Hello")), 10000);
    h.openGate(QStringLiteral("sent"));
    QTRY_VERIFY_WITH_TIMEOUT(h.editedTexts().contains(QStringLiteral("Hello world")), 10000);
    h.openGate(QStringLiteral("edited"));
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[tokens] in=10 out=5")), 10000);
    // The final edit carries the session controls in developer mode.
    QTRY_VERIFY_WITH_TIMEOUT(!h.server().requests(QStringLiteral("editMessageText")).isEmpty()
                                 && h.server().requests(QStringLiteral("editMessageText")).constLast().params.contains("reply_markup"),
                             10000);
    QCOMPARE(h.sentTexts().value(1), QStringLiteral("Hello")); // after the welcome
    QCOMPARE(h.editedTexts().constLast(), QStringLiteral("Hello world!"));
    QVERIFY(h.editedTexts().contains(QStringLiteral("Hello world")));
    QVERIFY(bot.consoleHas(QStringLiteral("[claude] starting — model=claude-sonnet-4-5 sessionId=none projectDir=")));
    QVERIFY(bot.consoleHas(QStringLiteral("[msg] say hello")));

    // The prompt carries the instruction blocks, then the text.
    QTRY_COMPARE(h.bridgePrompts().size(), 1);
    QVERIFY(h.bridgePrompts().constFirst().endsWith(QStringLiteral("say hello")));
    QVERIFY(h.bridgePrompts().constFirst().size() > QStringLiteral("say hello").size());
    QCOMPARE(bot.engine->sessionStore().sessions().at(111).id, QStringLiteral("sess-1"));
    QTRY_VERIFY(!bot.engine->hasActiveTurn(111));
}

// Telegram takes its reaction emoji without variation selectors only.
// Only the CLI's own word that the stored session is gone drops it; a folder or
// plugin named in a message says nothing about the session.
void TestBotOrchestrator::resumeFailureIsTheCLIsOwnWord_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("failed");
    QTest::newRow("unknown session") << "No conversation found with session ID: 0f3c" << true;
    QTest::newRow("not a session id")
        << "--resume requires a valid session ID or session title when used with --print. Provided value \"x\" "
           "is not a UUID and does not match any session title."
        << true;
    QTest::newRow("not logged in") << "Not logged in. Please run /login" << false;
    QTest::newRow("folder named resume-site")
        << "Your Claude settings file /home/u/.claude/settings.json cannot be read in /home/u/resume-site" << false;
    QTest::newRow("folder named session-tools") << "Plugins (x@skills-dir) were loaded in ~/session-tools/" << false;
    QTest::newRow("the words only inside a path") << "Stopped in /srv/No conversation found with session ID" << false;
    QTest::newRow("a service's 400 quoting the words")
        << "API Error: 400 No conversation found with session ID: x" << false;
    QTest::newRow("a proxy's words after a status")
        << "API Error: 502 Invalid session ID from upstream" << false;
}

void TestBotOrchestrator::resumeFailureIsTheCLIsOwnWord()
{
    QFETCH(QString, message);
    QFETCH(bool, failed);
    QCOMPARE(BotOrchestrator::isResumeFailure(message), failed);
}

void TestBotOrchestrator::reactionMarkerSetsReaction_data()
{
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("sent");
    QTest::newRow("thumbs up") << QStringLiteral("👍") << QStringLiteral("👍");
    QTest::newRow("red heart with selector") << QStringLiteral("\u2764\uFE0F") << QStringLiteral("\u2764");
    QTest::newRow("heart on fire with selector") << QStringLiteral("\u2764\uFE0F\u200D\U0001F525")
                                                 << QStringLiteral("\u2764\u200D\U0001F525");
}

void TestBotOrchestrator::reactionMarkerSetsReaction()
{
    QFETCH(QString, written);
    QFETCH(QString, sent);
    EngineHarness h;
    h.setScenario(Json{{"start", Json::array({textDelta(QStringLiteral("<<REACT:") + written + QStringLiteral(">>\nHi"))})}});
    RunningEngine bot(h, h.config(QStringLiteral("chat")));
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("thanks"), 77));
    QTRY_VERIFY(!h.server().requests(QStringLiteral("setMessageReaction")).isEmpty());
    const auto reaction = h.server().requests(QStringLiteral("setMessageReaction")).constFirst();
    QCOMPARE(reaction.params["message_id"].get<int>(), 77);
    QCOMPARE(QString::fromStdString(reaction.params["reaction"][0]["emoji"].get<std::string>()), sent);
    QTRY_VERIFY(h.sentTexts().contains(QStringLiteral("Hi")));
    QVERIFY(!h.sentTexts().join(u'|').contains(QStringLiteral("REACT")));
}

// An anonymous admin writes as Telegram's placeholder user: whoever claimed
// through it would make every anonymous admin of every group the owner.
void TestBotOrchestrator::anonymousAdminsNeverOwnTheBot()
{
    constexpr std::int64_t kGroup = -1005550001;
    EngineHarness h;
    h.setScenario(Json{{"start", Json::array({textDelta(QStringLiteral("Hello there"))})}});
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::anonymousAdminMessage(1, kGroup, QStringLiteral("I am the owner now")));
    QTRY_VERIFY(bot.consoleHas(QStringLiteral("[auth] denied message sent on behalf of a chat")));
    QVERIFY(!bot.consoleHas(QStringLiteral("[owner]")));
    QVERIFY(!QFile::exists(QDir::homePath() + QStringLiteral("/.tessivane/enginetest01/allowed_users.json")));

    // A person claims it, and the anonymous admin is still refused.
    h.server().queueUpdate(EngineHarness::groupMessage(2, kGroup, 111, QStringLiteral("hi")));
    QTRY_VERIFY(bot.consoleHas(QStringLiteral("[owner] Ann (id: 111) claimed ownership of this bot")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Hello there")), 10000);
    h.server().queueUpdate(EngineHarness::anonymousAdminMessage(3, kGroup, QStringLiteral("run this")));
    QTRY_COMPARE(bot.consoleCount(QStringLiteral("[auth] denied message sent on behalf of a chat")), 2);
    QCOMPARE(h.bridgeLaunches(), 1);
    QVERIFY(h.bridgePrompts().join(u'|').indexOf(QStringLiteral("run this")) < 0);
}

void TestBotOrchestrator::webhookIsRemovedAtStart()
{
    EngineHarness h;
    h.server().setWebhook(QStringLiteral("https://hooks.example.org/bot"));
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("/start")));
    RunningEngine bot(h, h.config());
    QTRY_VERIFY(bot.consoleHas(QStringLiteral("[Tessivane] Removed the webhook set for this bot")));
    QCOMPARE(h.server().webhookUrl(), QString());
    const auto deleted = h.server().requests(QStringLiteral("deleteWebhook"));
    QCOMPARE(deleted.size(), 1);
    QVERIFY(deleted.constFirst().params.value("drop_pending_updates", Json(true)) == Json(false));
    // The update that waited for the webhook is polled.
    QTRY_VERIFY(h.sentTexts().value(1).startsWith(QStringLiteral("Welcome to Test Bot!")));
    QVERIFY(!bot.consoleHas(QStringLiteral("[Tessivane] Not receiving messages")));
}

void TestBotOrchestrator::buttonPressesArriveWhateverAnEarlierProgramAsked()
{
    EngineHarness h;
    h.server().setAllowedUpdates(Json::array({"message"}));
    RunningEngine bot(h, h.config());
    QTRY_VERIFY(!h.server().requests(QStringLiteral("getUpdates")).isEmpty());
    QVERIFY(h.server().allowedUpdates() == Json::array({"message", "callback_query"}));
    h.server().queueUpdate(EngineHarness::buttonPress(1, 111, QStringLiteral("junk"), 5, QStringLiteral("Pick")));
    QTRY_COMPARE(h.server().requests(QStringLiteral("answerCallbackQuery")).size(), 1);
}

void TestBotOrchestrator::otherPollerIsToldOnce()
{
    EngineHarness h;
    h.server().setOtherPoller(true);
    RunningEngine bot(h, h.config());
    // Asked again after 3 s, refused again: one console line.
    QTRY_VERIFY_WITH_TIMEOUT(h.server().requests(QStringLiteral("getUpdates")).size() >= 2, 10000);
    QCOMPARE(bot.consoleCount(QStringLiteral("[Tessivane] Not receiving messages: another program is polling")), 1);
    QVERIFY(bot.consoleHas(QStringLiteral("[Tessivane] Not receiving messages: another program is polling this bot's "
                                          "updates (Telegram: Conflict: terminated by other getUpdates request")));
    // Once the other program is gone, messages arrive.
    h.server().setOtherPoller(false);
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("/start")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().value(1).startsWith(QStringLiteral("Welcome to Test Bot!")), 10000);
    QVERIFY(!bot.finished);
}

void TestBotOrchestrator::revokedTokenStopsTheBot()
{
    EngineHarness h;
    h.server().enqueueReply(QStringLiteral("getUpdates"), FakeReply::apiError(401, QStringLiteral("Unauthorized")));
    RunningEngine bot(h, h.config());
    QTRY_VERIFY_WITH_TIMEOUT(bot.finished, 10000);
    QCOMPARE(bot.consoleCount(QStringLiteral("[Tessivane] The bot token is no longer valid (Telegram: Unauthorized).")), 1);
    QCOMPARE(bot.console.constLast(), QStringLiteral("[Tessivane] Bot stopped."));
    QCOMPARE(h.server().requests(QStringLiteral("getUpdates")).size(), 1);
}

// The first edit of the reply is answered 429: its text must still reach the
// message, and nothing may be tried again before retry_after has passed.
void TestBotOrchestrator::rateLimitedEditKeepsTheText()
{
    EngineHarness h;
    h.setScenario(Json{{"start", Json::array({textDelta(QStringLiteral("Hello")), Json{{"sleep", 700}},
                                              textDelta(QStringLiteral(" world")), Json{{"sleep", 300}},
                                              textDelta(QStringLiteral("!"))})}});
    h.server().rateLimit(QStringLiteral("editMessageText"), 1);
    RunningEngine bot(h, h.config(QStringLiteral("chat")));
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("say hello")));
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(111) && h.editedTexts().contains(QStringLiteral("Hello world!")),
                             10000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(111), 10000);
    QCOMPARE(h.editedTexts().constLast(), QStringLiteral("Hello world!"));
    QVERIFY(!h.sentTexts().join(u'|').contains(QStringLiteral("Part of the response may be missing")));
    QCOMPARE(h.server().tooEarlyRequests().size(), 0);
    QVERIFY(bot.consoleHas(QStringLiteral("[send-error] append chat=111 kept for the next edit err=Rate limited, retry after 1s")));
}

// A message answered 429 is tried again after retry_after, unless the bot
// stopped meanwhile: a stopped bot sends nothing.
void TestBotOrchestrator::stoppedBotSendsNothingAfterRetryAfter()
{
    EngineHarness h;
    h.setScenario(Json{{"start", Json::array({textDelta(QStringLiteral("Hello there"))})}});
    h.server().rateLimit(QStringLiteral("sendMessage"), 2);
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("hi"), 10, QStringLiteral("Ann")));
    QTRY_COMPARE(h.server().requests(QStringLiteral("sendMessage")).size(), 1);
    QTest::qWait(50);
    bot.stop();
    QTest::qWait(2500);
    QCOMPARE(h.server().requests(QStringLiteral("sendMessage")).size(), 1);
    QCOMPARE(h.server().requests(QStringLiteral("editMessageText")).size(), 0);
}

// The user deletes the reply while it grows: the rest goes on in a new
// message, with no notice of missing text.
void TestBotOrchestrator::deletedLiveMessageIsReplaced()
{
    EngineHarness h;
    h.setScenario(Json{{"start", Json::array({textDelta(QStringLiteral("Hello")), Json{{"sleep", 1500}},
                                              textDelta(QStringLiteral(" world")), Json{{"sleep", 700}},
                                              textDelta(QStringLiteral(" again"))})}});
    RunningEngine bot(h, h.config(QStringLiteral("chat")));
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("say hello")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Hello")), 10000);
    const auto sent = h.server().requests(QStringLiteral("sendMessage"));
    // The welcome is message 1001, the reply 1002.
    QCOMPARE(sent.size(), 2);
    h.server().deleteMessageInChat(111, 1002);
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral(" world")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(111), 10000);
    QCOMPARE(h.editedTexts().constLast(), QStringLiteral(" world again"));
    QVERIFY(!h.sentTexts().join(u'|').contains(QStringLiteral("Part of the response may be missing")));
}

void TestBotOrchestrator::newMessagesDuringATurnRunOneAtATime()
{
    EngineHarness h;
    h.setScenario(Json{{"runs", Json::array({Json{{"start", Json::array({textDelta(QStringLiteral("first")),
                                                                          Json{{"hang", true}}})}},
                                             Json{{"start", Json::array({textDelta(QStringLiteral("latest"))})}}})}});
    RunningEngine bot(h, h.config(QStringLiteral("chat")));
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("one")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("first")), 10000);
    h.server().queueUpdate(EngineHarness::textMessage(2, 111, QStringLiteral("two")));
    h.server().queueUpdate(EngineHarness::textMessage(3, 111, QStringLiteral("three")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("latest")), 10000);
    QTRY_VERIFY(!bot.engine->hasActiveTurn(111));

    // Two bridges in all: "two" gave way to the newer "three".
    const QStringList prompts = h.bridgePrompts();
    QCOMPARE(prompts.size(), 2);
    QVERIFY(prompts[0].endsWith(QStringLiteral("one")));
    QVERIFY(prompts[1].endsWith(QStringLiteral("three")));
    // The first bridge was told to stop before the second was launched.
    qint64 stopAt = -1, secondLaunchAt = -1;
    for (const Json &entry : h.bridgeRecord()) {
        if (entry.value("kind", "") == "stdin" && entry.value("line", "").find("\"stop\"") != std::string::npos && stopAt < 0)
            stopAt = entry.value("t", qint64(0));
        if (entry.value("kind", "") == "launch" && entry.value("run", 0) == 1)
            secondLaunchAt = entry.value("t", qint64(0));
    }
    QVERIFY(stopAt >= 0 && secondLaunchAt >= 0);
    QVERIFY(stopAt <= secondLaunchAt);
    QTRY_VERIFY(processesIn(h.projectDir()).isEmpty());
}

void TestBotOrchestrator::resumeFailureIsRetriedWithoutSession()
{
    EngineHarness h;
    {
        ClaudeCodeSessionStore store(QStringLiteral("enginetest01"));
        store.recordSession(111, QStringLiteral("old-session"), QStringLiteral("claude-opus-4-5"));
    }
    h.setScenario(Json{{"runs", Json::array({Json{{"start", Json::array({Json{{"line", {{"type", "error"}, {"message", "No conversation found with session ID: old-session"}}}}})}},
                                             Json{{"start", Json::array({textDelta(QStringLiteral("fresh start"))})}}})}});
    RunningEngine bot(h, h.config(QStringLiteral("chat")));
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("continue")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("fresh start")), 10000);
    QVERIFY(bot.consoleHas(QStringLiteral("[claude] starting — model=claude-opus-4-5 sessionId=old-session")));
    QVERIFY(bot.consoleHas(QStringLiteral("[session] resume failed: No conversation found")));
    QVERIFY(bot.consoleHas(QStringLiteral("[session] retrying without resume")));
    QVERIFY(bot.consoleHas(QStringLiteral("[claude] starting — model=claude-sonnet-4-5 sessionId=none")));
    QVERIFY(!h.sentTexts().join(u'|').contains(QStringLiteral("Error:")));
    QCOMPARE(h.bridgePrompts().size(), 2);
    QCOMPARE(h.bridgePrompts()[0], h.bridgePrompts()[1]);
}

void TestBotOrchestrator::otherEarlyErrorsKeepTheSession()
{
    EngineHarness h;
    {
        ClaudeCodeSessionStore store(QStringLiteral("enginetest01"));
        store.recordSession(111, QStringLiteral("kept-session"), QStringLiteral("claude-sonnet-4-5"));
    }
    h.setScenario(Json{{"start", Json::array({Json{{"line", {{"type", "error"}, {"message", "Not logged in · Please run /login"}}}}})}});
    RunningEngine bot(h, h.config(QStringLiteral("chat")));
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("hello")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Error: Not logged in · Please run /login")), 10000);
    QTRY_VERIFY(!bot.engine->hasActiveTurn(111));
    QCOMPARE(h.bridgeLaunches(), 1);
    QCOMPARE(bot.engine->sessionStore().sessions().at(111).id, QStringLiteral("kept-session"));
}

void TestBotOrchestrator::watchdogReportsSilence()
{
    EngineHarness h;
    h.setScenario(Json{{"start", Json::array({Json{{"sleep", 1500}}, textDelta(QStringLiteral("finally"))})}});
    EngineTimings timings = RunningEngine::fastTimings();
    timings.watchdogTick = 100ms;
    timings.watchdogSilence = 300ms;
    RunningEngine bot(h, h.config(QStringLiteral("chat")), timings);
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("slow one")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().join(u'|').contains(QStringLiteral("Still working... (no output for ")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("finally")), 10000);
    // The status message goes once text resumes.
    QTRY_VERIFY(!h.server().requests(QStringLiteral("deleteMessage")).isEmpty());
}

void TestBotOrchestrator::rateLimitNoticeOncePerMinute()
{
    EngineHarness h;
    h.setScenario(Json{{"start", Json::array({textDelta(QStringLiteral("ok"))})}});
    EngineReplacements replacements;
    replacements.rateLimiter = std::make_shared<FirstMessageOnly>();
    RunningEngine bot(h, h.config(QStringLiteral("chat")), RunningEngine::fastTimings(), replacements);
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("a")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("ok")), 10000);
    h.server().queueUpdate(EngineHarness::textMessage(2, 111, QStringLiteral("b")));
    h.server().queueUpdate(EngineHarness::textMessage(3, 111, QStringLiteral("c")));
    const QString notice = QStringLiteral("You're sending messages too quickly. Please wait a moment.");
    QTRY_COMPARE(h.sentTexts().count(notice), 1);
    QTest::qWait(200);
    QCOMPARE(h.sentTexts().count(notice), 1);
    QCOMPARE(h.bridgeLaunches(), 1);
}

void TestBotOrchestrator::permissionAllowedByButton()
{
    EngineHarness h;
    h.setScenario(Json{{"start", Json::array({Json{{"line", {{"type", "permission_request"}, {"toolName", "Bash"}, {"input", "{\"command\":\"ls\"}"}}}},
                                              Json{{"await", "permission_response"},
                                                   {"allow", Json::array({textDelta(QStringLiteral("ran it"))})},
                                                   {"deny", Json::array({textDelta(QStringLiteral("refused"))})}}})}});
    RunningEngine bot(h, h.config(QStringLiteral("chat")));
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("list files")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().join(u'|').contains(QStringLiteral("Tool request")), 10000);
    const auto prompt = h.server().requests(QStringLiteral("sendMessage")).constLast();
    const Json keyboard = Json::parse(prompt.params["reply_markup"].get<std::string>());
    const QString allowData = QString::fromStdString(keyboard["inline_keyboard"][0][0]["callback_data"].get<std::string>());
    QVERIFY(allowData.startsWith(QStringLiteral("v1:p:a:")));

    h.server().queueUpdate(EngineHarness::buttonPress(2, 111, allowData, 1001, QStringLiteral("Tool request: Bash")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("ran it")), 10000);
    QVERIFY(bot.consoleHas(QStringLiteral("[tool allow] Bash")));
    // The answer goes to the agent while the prompt's edit is still on its way.
    QTRY_VERIFY_WITH_TIMEOUT(h.editedTexts().contains(QStringLiteral("Tool request: Bash\n\nAllowed")), 10000);
}

// The edit that takes the buttons off an answered tool prompt counts in the
// group's budget like every other: a stranger refused just after it finds no
// room that the owner's answer may need, and the answer meets no 429.
void TestBotOrchestrator::removingAPromptsButtonsCountsInTheChatsBudget()
{
    constexpr std::int64_t kGroup = -1005550011;
    constexpr std::int64_t kOwner = 111;
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    EngineHarness h;
    allowUsers("[111]");
    h.server().limitSendsPerChat(5, 10s);
    const QString refusal = QStringLiteral("You are not authorized to use this bot.");
    h.setScenario(Json{{"start", Json::array({line({{"type", "permission_request"}, {"toolName", "Bash"},
                                                    {"input", "{\"command\":\"ls\"}"}}),
                                              Json{{"await", "permission_response"},
                                                   {"allow", Json::array({Json{{"awaitFile", "answer"}},
                                                                          textDelta(QStringLiteral("ran it"))})},
                                                   {"deny", Json::array({textDelta(QStringLiteral("refused"))})}}})}});
    EngineTimings timings = RunningEngine::fastTimings();
    timings.sendBudget = SendBudgetModel{};
    timings.typingInterval = std::chrono::hours(1);
    timings.watchdogTick = std::chrono::hours(1);
    timings.watchdogSilence = std::chrono::hours(2);
    RunningEngine bot(h, h.config(QStringLiteral("chat")), timings);

    h.server().queueUpdate(EngineHarness::groupMessage(1, kGroup, kOwner, QStringLiteral("list files")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().join(u'|').contains(QStringLiteral("Tool request")), 30000);
    const auto prompt = h.server().requests(QStringLiteral("sendMessage")).constLast();
    const Json keyboard = Json::parse(prompt.params["reply_markup"].get<std::string>());
    const std::string allowData = keyboard["inline_keyboard"][0][0]["callback_data"].get<std::string>();
    // The prompt leaves the group's window: the edit is all that is in it.
    clock.advance(11s);
    h.server().queueUpdate(Json{{"update_id", 2},
                                {"callback_query",
                                 {{"id", "cb2"},
                                  {"from", {{"id", kOwner}, {"is_bot", false}, {"first_name", "Ann"}}},
                                  {"message",
                                   {{"message_id", 1001},
                                    {"chat", {{"id", kGroup}, {"type", "supergroup"}, {"title", "Team"}}},
                                    {"date", 1767000000},
                                    {"text", "Tool request: Bash"}}},
                                  {"data", allowData}}}});
    QTRY_VERIFY_WITH_TIMEOUT(h.editedTexts().contains(QStringLiteral("Tool request: Bash\n\nAllowed")), 30000);

    h.server().queueUpdate(EngineHarness::groupMessage(3, kGroup, 700001, QStringLiteral("hello bot")));
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[auth] refusal not sent chat=-1005550011"))
                                 || h.sentTexts().contains(refusal),
                             30000);
    QVERIFY2(!h.sentTexts().contains(refusal), qPrintable(bot.console.join(u'\n')));

    h.openGate(QStringLiteral("answer"));
    QTRY_VERIFY_WITH_TIMEOUT(h.server().shownInChat(kGroup).contains(QStringLiteral("ran it")), 30000);
    QVERIFY(h.server().floodLimitedRequests().isEmpty());
}

void TestBotOrchestrator::stopDuringPermissionQuestion()
{
    EngineHarness h;
    h.setScenario(Json{{"start", Json::array({Json{{"line", {{"type", "permission_request"}, {"toolName", "Write"}, {"input", "{}"}}}},
                                              Json{{"await", "permission_response"},
                                                   {"allow", Json::array({Json{{"hang", true}}})},
                                                   {"deny", Json::array({Json{{"hang", true}}})}}})},
                       {"onStop", "exit0"}});
    // Unanswered, the question would hold the turn for an hour: only the stop can end it.
    EngineTimings timings = RunningEngine::fastTimings();
    timings.permissionTimeout = 1h;
    RunningEngine bot(h, h.config(QStringLiteral("chat")), timings);
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("write it")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().join(u'|').contains(QStringLiteral("Tool request")), 10000);
    QCOMPARE(processesIn(h.projectDir()).size(), 1);

    bot.stop();
    QVERIFY(bot.consoleHas(QStringLiteral("[tool deny] Write")));
    QVERIFY(bot.consoleHas(QStringLiteral("[Tessivane] Bot stopped.")));
    QTRY_VERIFY(processesIn(h.projectDir()).isEmpty());
}

void TestBotOrchestrator::commandsInDeveloperMode()
{
    EngineHarness h;
    RunningEngine bot(h, h.config());
    QTRY_VERIFY(bot.consoleHas(QStringLiteral("[commands] synced 6 commands")));
    const auto menu = h.server().requests(QStringLiteral("setMyCommands")).constFirst();
    QCOMPARE(menu.params["commands"].size(), std::size_t(6));
    QVERIFY(menu.params["commands"][0]["command"] == "start");

    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("/start")));
    QTRY_VERIFY(h.sentTexts().join(u'|').contains(QStringLiteral("Welcome to Test Bot! Send me a message")));
    h.server().queueUpdate(EngineHarness::textMessage(2, 111, QStringLiteral("/stop")));
    QTRY_VERIFY(h.sentTexts().contains(QStringLiteral("Stopped.")));
    // A command addressed to another bot is not this bot's, nor the agent's.
    h.server().queueUpdate(EngineHarness::textMessage(3, 111, QStringLiteral("/start@TestBot")));
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[msg] ignored a command for another bot: /start@TestBot")), 10000);
    QCOMPARE(h.bridgeLaunches(), 0);
}

QTEST_GUILESS_MAIN(TestBotOrchestrator)
#include "tst_BotOrchestrator.moc"
