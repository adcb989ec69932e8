// The bot's count of its own sends and edits: what room it leaves to requests
// that give way, when, and what it keeps.
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/telegram/TelegramSendBudget.h"

#include <QTest>

#include <memory>
#include <vector>

using namespace tessivane;
using namespace std::chrono_literals;

class TestTelegramSendBudget : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void roomLeftBesideTheReserve_data();
    void roomLeftBesideTheReserve();
    void aRequestCountsUntilAWindowAfterItsAnswer();
    void keepsOnlyChatsOfTheWindowWhateverTheirNumber_data();
    void keepsOnlyChatsOfTheWindowWhateverTheirNumber();
    void aMovedRequestCountsOnce();
};

// A chat takes 5 in 10 s and keeps 4 for its answers; the bot takes 30 a
// second and keeps 10. `earlier` requests of the chat (and as many of the bot)
// ended just now; `underWay` more are on their way.
void TestTelegramSendBudget::roomLeftBesideTheReserve_data()
{
    QTest::addColumn<int>("earlier");
    QTest::addColumn<int>("underWay");
    QTest::addColumn<int>("otherChats"); // requests of the bot to other chats, ended just now
    QTest::addColumn<bool>("chatRoom");
    QTest::addColumn<qint64>("botWaitMs");
    QTest::newRow("a quiet bot") << 0 << 0 << 0 << true << qint64(0);
    QTest::newRow("one answer in the chat") << 1 << 0 << 0 << false << qint64(0);
    QTest::newRow("one answer on its way") << 0 << 1 << 0 << false << qint64(0);
    QTest::newRow("19 elsewhere") << 0 << 0 << 19 << true << qint64(0);
    QTest::newRow("20 elsewhere") << 0 << 0 << 20 << true << qint64(1000);
    QTest::newRow("30 elsewhere") << 0 << 0 << 30 << true << qint64(1000);
    QTest::newRow("20 on their way elsewhere") << 0 << 0 << -20 << true << qint64(1000);
}

void TestTelegramSendBudget::roomLeftBesideTheReserve()
{
    QFETCH(int, earlier);
    QFETCH(int, underWay);
    QFETCH(int, otherChats);
    QFETCH(bool, chatRoom);
    QFETCH(qint64, botWaitMs);
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    auto budget = std::make_shared<TelegramSendBudget>();
    std::vector<TelegramSendBudget::Request> open;
    for (int i = 0; i < earlier; ++i)
        TelegramSendBudget::begin(budget, 42).end();
    for (int i = 0; i < underWay; ++i)
        open.push_back(TelegramSendBudget::begin(budget, 42));
    for (int i = 0; i < std::abs(otherChats); ++i) {
        auto request = TelegramSendBudget::begin(budget, 1000 + i);
        if (otherChats < 0)
            open.push_back(std::move(request));
    }
    QCOMPARE(budget->chatHasRoom(42), chatRoom);
    QCOMPARE(std::chrono::duration_cast<std::chrono::milliseconds>(budget->waitForBotRoom()).count(), botWaitMs);
    // Asked again, the same: asking takes nothing.
    QCOMPARE(budget->chatHasRoom(42), chatRoom);
    QCOMPARE(std::chrono::duration_cast<std::chrono::milliseconds>(budget->waitForBotRoom()).count(), botWaitMs);
}

// Telegram counts a request somewhere between its going and its answer: it
// counts from the one until a window after the other.
void TestTelegramSendBudget::aRequestCountsUntilAWindowAfterItsAnswer()
{
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    auto budget = std::make_shared<TelegramSendBudget>();
    std::vector<TelegramSendBudget::Request> open;
    for (int i = 0; i < 20; ++i)
        open.push_back(TelegramSendBudget::begin(budget, 1000 + i));
    // None has ended: room comes a window after the answers at the earliest.
    QCOMPARE(budget->waitForBotRoom(), Clock::duration(1s));
    clock.advance(3s);
    QCOMPARE(budget->botUse(), 20);
    QVERIFY(budget->waitForBotRoom() > Clock::duration::zero());
    open.front().end();
    clock.advance(400ms);
    open.erase(open.begin());
    // One ended 400 ms ago, 19 are on their way: room once that one's second is over.
    QCOMPARE(budget->botUse(), 20);
    QCOMPARE(budget->waitForBotRoom(), Clock::duration(600ms));
    clock.advance(600ms);
    QCOMPARE(budget->waitForBotRoom(), Clock::duration::zero());
    // A chat's window is longer.
    QCOMPARE(budget->chatUse(1000), 1);
    QCOMPARE(budget->chatUse(1001), 1);
    QVERIFY(!budget->chatHasRoom(1000));
    open.clear();
    clock.advance(9s);
    QVERIFY(budget->chatHasRoom(1000));
    QVERIFY(!budget->chatHasRoom(1001));
    clock.advance(1s);
    QVERIFY(budget->chatHasRoom(1001));
    QCOMPARE(budget->botUse(), 0);
}

// Hostile numbers of strangers: each chat is written to once and never again.
// However many, the budget keeps only the chats of the last window (twice over
// at most, between its sweeps), and of each only its newest requests.
void TestTelegramSendBudget::keepsOnlyChatsOfTheWindowWhateverTheirNumber_data()
{
    QTest::addColumn<int>("chats");
    QTest::addColumn<int>("perChat");
    QTest::newRow("100 000 chats, one each") << 100000 << 1;
    QTest::newRow("1 000 chats, 50 each") << 1000 << 50;
}

void TestTelegramSendBudget::keepsOnlyChatsOfTheWindowWhateverTheirNumber()
{
    QFETCH(int, chats);
    QFETCH(int, perChat);
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    auto budget = std::make_shared<TelegramSendBudget>();
    const SendBudgetModel model = budget->model();
    // 20 requests a second, as refusals go: 200 chats in a window of 10 s.
    const auto step = std::chrono::milliseconds(50);
    const std::size_t inWindow = std::size_t(model.chatWindow / step) + 1;
    std::size_t most = 0;
    for (int chat = 0; chat < chats; ++chat) {
        for (int i = 0; i < perChat; ++i)
            TelegramSendBudget::begin(budget, chat).end();
        clock.advance(step);
        most = std::max(most, budget->chatsKept());
    }
    QVERIFY2(most <= std::max<std::size_t>(64, 2 * inWindow) + 1,
             qPrintable(QStringLiteral("%1 chats kept").arg(most)));
    QVERIFY(!budget->chatHasRoom(chats - 1));
    QCOMPARE(budget->chatUse(chats - 1), std::min(perChat, model.perChat));
    QVERIFY(budget->botUse() <= model.perBot);
    clock.advance(model.chatWindow);
    QCOMPARE(budget->chatUse(chats - 1), 0);
    QCOMPARE(budget->botUse(), 0);
}

void TestTelegramSendBudget::aMovedRequestCountsOnce()
{
    ManualClock clock;
    ScopedClockOverride onTheTestsClock(clock);
    auto budget = std::make_shared<TelegramSendBudget>();
    {
        auto first = TelegramSendBudget::begin(budget, 7);
        TelegramSendBudget::Request moved = std::move(first);
        TelegramSendBudget::Request other = TelegramSendBudget::begin(budget, 8);
        other = std::move(moved);
        QCOMPARE(budget->botUse(), 2);
        other.end();
        other.end();
    }
    QCOMPARE(budget->botUse(), 2);
    QCOMPARE(budget->chatUse(7), 1);
    QCOMPARE(budget->chatUse(8), 1);
    clock.advance(10s);
    QCOMPARE(budget->botUse(), 0);
    QCOMPARE(budget->chatUse(7), 0);
    QCOMPARE(budget->chatsKept(), std::size_t(1));
    QCOMPARE(budget->chatUse(8), 0);
    QCOMPARE(budget->chatsKept(), std::size_t(0));
}

QTEST_GUILESS_MAIN(TestTelegramSendBudget)
#include "tst_TelegramSendBudget.moc"
