/*
 * Drives the typing indicator's send loops with a manual clock and a fake Bot API server, so that
 * the interval of four seconds passes without real waiting. A test starts loops for some chats,
 * waits with SETTLE until the expected requests have arrived and the loops sleep again, then
 * advances the clock and counts anew. SETTLE has to come before the clock is moved, since a loop
 * that is not yet asleep would miss the step. The clock serves the whole run, while server and
 * client are made anew for each test, so request counts start at zero.
 */
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/engine/TypingIndicator.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/telegram/TelegramBotClient.h"

#include "support/FakeBotApiServer.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QTest>

#include <memory>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

const QString kToken = QStringLiteral("4242:AAtypingindicatortesttokenabcdefghij");

// Key order aside, as text QtTest can show.
QByteArray canon(const Json &json)
{
    // The second parse yields an object with sorted keys, so chat_id and action in either order
    // both become {"action":"typing","chat_id":-100}.
    return QByteArray::fromStdString(nlohmann::json::parse(json.dump()).dump());
}

} // namespace

// Waits until `count` actions were sent and `sleepers` loops are asleep again.
#define SETTLE(count, sleepers)                                                                \
    do {                                                                                       \
        QTRY_COMPARE_WITH_TIMEOUT(actions().size(), (count), 10000);                           \
        QTRY_COMPARE_WITH_TIMEOUT(m_clock->pendingSleepers(), (sleepers), 10000);              \
    } while (false)

class TestTypingIndicator : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void repeatsEveryIntervalAfterEachRequest();
    void keepsGoingThroughFailures_data();
    void keepsGoingThroughFailures();
    void restartLeavesOneLoop();
    void stopEndsOnlyThatChat();
    void stopAllAndDestructionEndEveryLoop();

private:
    // Counts from the start of the current test, as init makes a new server. The tests index it
    // with the oldest request first.
    QList<RecordedRequest> actions() const { return m_server->requests(QStringLiteral("sendChatAction")); }

    std::unique_ptr<FakeBotApiServer> m_server;
    std::shared_ptr<TelegramBotClient> m_client;
    // Lives through every test: a stopped loop still wakes once, from the event
    // loop, after its indicator is gone.
    std::unique_ptr<ManualClock> m_clock;
    // Made from *m_clock and declared after it, so it goes first, both in cleanupTestCase and by
    // the order in which members are destroyed.
    std::unique_ptr<ScopedClockOverride> m_override;
};

void TestTypingIndicator::initTestCase()
{
    m_clock = std::make_unique<ManualClock>();
    m_override = std::make_unique<ScopedClockOverride>(*m_clock);
}

void TestTypingIndicator::cleanupTestCase()
{
    QTRY_COMPARE(m_clock->pendingSleepers(), 0);
    // Stopped loops wake once more from the event loop; delivering that here lets them finish
    // while the clock still exists.
    QCoreApplication::sendPostedEvents();
    m_override.reset();
    m_clock.reset();
}

void TestTypingIndicator::init()
{
    m_server = std::make_unique<FakeBotApiServer>();
    QVERIFY(m_server->listen());
    // The order matters: the server listens before its address is asked for, and the address is in
    // the environment before the client is made.
    qputenv("TELEGRAM_API_URL", m_server->baseUrl().toUtf8());
    auto client = TelegramBotClient::create(kToken, std::make_shared<NetworkAccessFetcher>());
    QVERIFY(client);
    m_client = *client;
}

void TestTypingIndicator::cleanup()
{
    // The client goes before the server it talks to, and the variable is cleared so that nothing
    // later picks up the address of a closed server.
    m_client.reset();
    m_server.reset();
    qunsetenv("TELEGRAM_API_URL");
}

void TestTypingIndicator::repeatsEveryIntervalAfterEachRequest()
{
    TypingIndicator typing(m_client);
    QCOMPARE(typing.interval(), 4s);
    typing.start(-100, QStringLiteral("typing"));
    QVERIFY(typing.isRunning(-100));
    // One request sent and one loop asleep: only now does moving the clock count towards the
    // interval.
    SETTLE(1, 1);
    QCOMPARE(canon(actions()[0].params), canon(Json{{"chat_id", -100}, {"action", "typing"}}));

    // One millisecond short of the interval, the sleeper must still be there; the next step makes
    // 3999 + 1 = 4000 ms and brings the second request.
    m_clock->advance(3999ms);
    QCOMPARE(m_clock->pendingSleepers(), 1); // not yet
    m_clock->advance(1ms);
    SETTLE(2, 1);
    m_clock->advance(4s);
    SETTLE(3, 1);
    typing.stop(-100);
}

void TestTypingIndicator::keepsGoingThroughFailures_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("refused") << 0;
    QTest::newRow("server error") << 1;
}

void TestTypingIndicator::keepsGoingThroughFailures()
{
    QFETCH(int, kind);
    const FakeReply failure = kind == 0 ? FakeReply::apiError(400, QStringLiteral("Bad Request: chat not found"))
                                        : FakeReply::serverError();
    m_server->setDefaultReply(QStringLiteral("sendChatAction"), failure);
    TypingIndicator typing(m_client);
    typing.start(7, QStringLiteral("record_voice"));
    // A failed request must lead to the same sleep as a good one, or no sleeper would be counted
    // here.
    SETTLE(1, 1);
    m_clock->advance(4s);
    SETTLE(2, 1);
    QCOMPARE(QString::fromStdString(actions()[1].params.value("action", "")), QStringLiteral("record_voice"));
    QVERIFY(typing.isRunning(7));
}

void TestTypingIndicator::restartLeavesOneLoop()
{
    TypingIndicator typing(m_client);
    typing.start(7, QStringLiteral("typing"));
    SETTLE(1, 1);
    typing.start(7, QStringLiteral("record_voice"));
    // The new loop sends at once; the old one never wakes again.
    SETTLE(2, 1);
    QCOMPARE(QString::fromStdString(actions()[1].params.value("action", "")), QStringLiteral("record_voice"));
    QCOMPARE(typing.runningCount(), 1);
    // Tells one loop from two: a single loop makes 3 requests in all, while a surviving old one
    // would make it 4.
    m_clock->advance(4s);
    SETTLE(3, 1);
    QCOMPARE(QString::fromStdString(actions()[2].params.value("action", "")), QStringLiteral("record_voice"));
}

void TestTypingIndicator::stopEndsOnlyThatChat()
{
    TypingIndicator typing(m_client);
    typing.stop(1); // nothing to stop
    typing.start(1, QStringLiteral("typing"));
    typing.start(2, QStringLiteral("typing"));
    SETTLE(2, 2);
    typing.stop(1);
    QVERIFY(!typing.isRunning(1));
    // Compared without waiting: stop has to take the loop off the clock before it returns.
    QCOMPARE(m_clock->pendingSleepers(), 1);
    m_clock->advance(4s);
    SETTLE(3, 1);
    // Index 2 is the first request after the advance. The fallback 0 is neither chat, so a missing
    // chat_id fails too.
    QCOMPARE(actions()[2].params.value("chat_id", 0), 2);
}

void TestTypingIndicator::stopAllAndDestructionEndEveryLoop()
{
    {
        TypingIndicator typing(m_client);
        typing.start(1, QStringLiteral("typing"));
        typing.start(2, QStringLiteral("typing"));
        SETTLE(2, 2);
        typing.stopAll();
        QCOMPARE(typing.runningCount(), 0);
        QCOMPARE(m_clock->pendingSleepers(), 0);

        // The indicator stays usable after stopAll. This loop is left running on purpose, so that
        // the destructor has one to end.
        typing.start(3, QStringLiteral("typing"));
        SETTLE(3, 1);
    }
    // The indicator is gone: its loop ended with it.
    QCOMPARE(m_clock->pendingSleepers(), 0);
}

QTEST_GUILESS_MAIN(TestTypingIndicator)
#include "tst_TypingIndicator.moc"
