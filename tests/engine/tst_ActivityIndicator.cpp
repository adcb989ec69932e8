/*
 * Checks the short status message that tells a chat what the agent is doing, by running
 * ActivityIndicator through a real TelegramBotClient against a local fake Bot API server. Each
 * test makes updates and clears, then compares the requests the server recorded with the ids the
 * indicator still holds. Replies come from a send handler that numbers messages upward, unless a
 * test queues a failure or a delay first. What the tests pin down is one message per chat: sent
 * once, edited afterwards, and deleted even when its id arrives late.
 */
#include "Tessivane/engine/ActivityIndicator.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/telegram/TelegramBotClient.h"

#include "support/FakeBotApiServer.h"
#include "support/TestSupport.h"

#include <QTest>

#include <memory>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

const QString kToken = QStringLiteral("4242:AAactivityindicatortesttokenabcdefgh");

QString S(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// Key order aside, as text QtTest can show.
QByteArray canon(const Json &json)
{
    // nlohmann::json keeps object keys sorted, so dumping and parsing again gives the same bytes
    // for {"text", "chat_id"} as for {"chat_id", "text"}.
    return QByteArray::fromStdString(nlohmann::json::parse(json.dump()).dump());
}

} // namespace

// Qt Test runs init() and cleanup() around every test function and every data row, so no recorded
// request, queued reply or message id carries over from one to the next.
class TestActivityIndicator : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void statusText_data();
    void statusText();
    void firstUpdateSendsLaterOnesEdit();
    void refusedEditKeepsTheMessage();
    void failedSendStoresNothing_data();
    void failedSendStoresNothing();
    void clearDeletesOnlyWhatExists();
    void concurrentUpdatesShareOneMessage();
    void clearWhileSendingDeletesOnArrival();
    void clearAllDeletesEveryMessage();

private:
    QList<RecordedRequest> calls(const char *method) const { return m_server->requests(S(method)); }

    std::unique_ptr<FakeBotApiServer> m_server;
    std::shared_ptr<TelegramBotClient> m_client;
    // The id the next handled send gets, counted up after use: the first message of a test is 500,
    // the second 501.
    std::int64_t m_nextMessageId = 500;
};

void TestActivityIndicator::init()
{
    m_server = std::make_unique<FakeBotApiServer>();
    QVERIFY(m_server->listen());
    m_nextMessageId = 500;
    // Has to come before create(), which is handed only a token and a fetcher and so gets the fake
    // server's address from nowhere else in this test.
    qputenv("TELEGRAM_API_URL", m_server->baseUrl().toUtf8());
    auto client = TelegramBotClient::create(kToken, std::make_shared<NetworkAccessFetcher>());
    QVERIFY(client);
    m_client = *client;
    // Echoes the chat and text of the request, so the reply fits whichever chat a test writes to,
    // and gives each message an id of its own that later edits and deletions can be matched
    // against.
    m_server->setHandler(S("sendMessage"), [this](const RecordedRequest &request) {
        return FakeReply::ok(Json{{"message_id", m_nextMessageId++},
                                  {"chat", {{"id", request.params.value("chat_id", 0)}, {"type", "private"}}},
                                  {"date", 1700000000},
                                  {"text", request.params.value("text", "")}});
    });
}

void TestActivityIndicator::cleanup()
{
    // The client goes before the server it talks to.
    m_client.reset();
    m_server.reset();
    qunsetenv("TELEGRAM_API_URL");
}

void TestActivityIndicator::statusText_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("expected");
    // For mcp names the server part is what lies between "mcp__" and the next "__":
    // "mcp__github__create_issue" gives github, "mcp__solo" has no second separator and gives
    // solo, and "mcp____tool" gives an empty name. Matching is case-sensitive, so "read" falls
    // through to the generic wording.
    const char *table[][2] = {
        {"Read", "Reading file..."},
        {"Write", "Writing file..."},
        {"Edit", "Editing file..."},
        {"Bash", "Running command..."},
        {"Grep", "Searching code..."},
        {"Glob", "Finding files..."},
        {"WebFetch", "Fetching web page..."},
        {"WebSearch", "Searching the web..."},
        {"Task", "Running sub-agent..."},
        {"Agent", "Running sub-agent..."},
        {"NotebookEdit", "Editing notebook..."},
        {"mcp__github__create_issue", "Using github..."},
        {"mcp__", "Using ..."},
        {"mcp__solo", "Using solo..."},
        {"mcp____tool", "Using ..."},
        {"read", "Using read..."},
        {"TodoWrite", "Using TodoWrite..."},
        {"", "Using ..."},
    };
    // The row for the empty tool name gets a label of its own, as it would otherwise show up
    // nameless in the test output.
    for (const auto &row : table)
        QTest::newRow(row[0][0] ? row[0] : "empty") << S(row[0]) << S(row[1]);
}

void TestActivityIndicator::statusText()
{
    QFETCH(QString, tool);
    QFETCH(QString, expected);
    QCOMPARE(ActivityIndicator::statusText(tool), expected);
}

void TestActivityIndicator::firstUpdateSendsLaterOnesEdit()
{
    ActivityIndicator activity(m_client);
    QVERIFY(!activity.hasActiveMessage(-5));
    await(activity.update(-5, S("Reading file...")));
    QCOMPARE(calls("sendMessage").size(), 1);
    // Plain text: neither parse mode nor keyboard.
    QCOMPARE(canon(calls("sendMessage")[0].params), canon(Json{{"chat_id", -5}, {"text", "Reading file..."}}));
    QVERIFY(activity.hasActiveMessage(-5));
    QCOMPARE(activity.activeMessages().at(-5), 500);

    await(activity.update(-5, S("Running command...")));
    QCOMPARE(calls("sendMessage").size(), 1);
    QCOMPARE(calls("editMessageText").size(), 1);
    QCOMPARE(canon(calls("editMessageText")[0].params),
             canon(Json{{"chat_id", -5}, {"message_id", 500}, {"text", "Running command..."}}));
}

void TestActivityIndicator::refusedEditKeepsTheMessage()
{
    ActivityIndicator activity(m_client);
    await(activity.update(1, S("Running command...")));
    // Two edits in a row fail, one refused and one with a server error. Neither may make the
    // indicator forget id 500, or the next update would send a second message.
    m_server->enqueueReply(S("editMessageText"),
                           FakeReply::apiError(400, S("Bad Request: message is not modified")));
    m_server->enqueueReply(S("editMessageText"), FakeReply::serverError());
    // Repeats the text already shown, and still counts as one of the three edits below: the
    // indicator does not drop an unchanged text itself.
    await(activity.update(1, S("Running command...")));
    await(activity.update(1, S("Reading file...")));
    QCOMPARE(activity.activeMessages().at(1), 500);
    await(activity.update(1, S("Editing file...")));
    QCOMPARE(calls("editMessageText").size(), 3);
    QCOMPARE(calls("sendMessage").size(), 1);
}

void TestActivityIndicator::failedSendStoresNothing_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("refused") << 0;
    QTest::newRow("server error") << 1;
    QTest::newRow("ok without a message") << 2;
}

void TestActivityIndicator::failedSendStoresNothing()
{
    QFETCH(int, kind);
    // The last kind succeeds but carries true instead of a message, so there is no id to remember
    // and it has to count as a failed send.
    const FakeReply failure = kind == 0   ? FakeReply::apiError(403, S("Forbidden: bot was blocked by the user"))
                              : kind == 1 ? FakeReply::serverError()
                                          : FakeReply::ok(Json(true));
    m_server->enqueueReply(S("sendMessage"), failure);
    ActivityIndicator activity(m_client);
    await(activity.update(3, S("Reading file...")));
    QVERIFY(!activity.hasActiveMessage(3));
    // The queued failure is used up, so this send reaches the handler from init() and succeeds. It
    // must be a send and not an edit, as nothing was stored.
    await(activity.update(3, S("Reading file...")));
    QCOMPARE(calls("sendMessage").size(), 2);
    QVERIFY(activity.hasActiveMessage(3));
    QCOMPARE(calls("editMessageText").size(), 0);
}

void TestActivityIndicator::clearDeletesOnlyWhatExists()
{
    ActivityIndicator activity(m_client);
    await(activity.clear(9));
    // Counts requests of every method: clearing a chat without a message causes no traffic at all.
    QCOMPARE(m_server->requests().size(), 0);

    // Chat 9 gets message 500 and chat 10 gets 501, which is why the message sent after the clear
    // is 502.
    await(activity.update(9, S("Finding files...")));
    await(activity.update(10, S("Finding files...")));
    // A failed deletion is ignored; the message is forgotten either way.
    m_server->enqueueReply(S("deleteMessage"), FakeReply::apiError(400, S("Bad Request: message to delete not found")));
    await(activity.clear(9));
    QCOMPARE(calls("deleteMessage").size(), 1);
    QCOMPARE(canon(calls("deleteMessage")[0].params), canon(Json{{"chat_id", 9}, {"message_id", 500}}));
    QVERIFY(!activity.hasActiveMessage(9));
    QVERIFY(activity.hasActiveMessage(10));

    await(activity.clear(9));
    QCOMPARE(calls("deleteMessage").size(), 1);
    await(activity.update(9, S("Finding files...")));
    QCOMPARE(calls("sendMessage").size(), 3);
    QCOMPARE(activity.activeMessages().at(9), 502);
}

void TestActivityIndicator::concurrentUpdatesShareOneMessage()
{
    m_server->setDefaultReply(S("editMessageText"), FakeReply::ok(Json(true)));
    ActivityIndicator activity(m_client);
    auto first = activity.update(4, S("Reading file..."));
    QVERIFY(activity.hasActiveMessage(4)); // on its way
    // Starts before the first send has its id, so it has to wait for that id and then edit, rather
    // than send a message of its own.
    auto second = activity.update(4, S("Running command..."));
    await(std::move(second));
    await(std::move(first));
    QCOMPARE(calls("sendMessage").size(), 1);
    QCOMPARE(calls("editMessageText").size(), 1);
    QCOMPARE(QString::fromStdString(calls("editMessageText")[0].params.value("text", "")),
             QStringLiteral("Running command..."));
    QCOMPARE(activity.activeMessages().size(), size_t(1));
}

void TestActivityIndicator::clearWhileSendingDeletesOnArrival()
{
    // The delay keeps the send under way while clear() is called. Id 77 is not one the handler
    // would give out, so the deletion below proves that the id was taken from this late reply.
    m_server->enqueueReply(S("sendMessage"), FakeReply::ok(Json{{"message_id", 77},
                                                                {"chat", {{"id", 4}, {"type", "private"}}},
                                                                {"date", 1700000000}})
                                                 .after(50ms));
    ActivityIndicator activity(m_client);
    auto shown = activity.update(4, S("Running command..."));
    auto later = activity.update(4, S("Reading file...")); // asked before the clear: overtaken by it
    await(activity.clear(4));
    await(std::move(shown));
    await(std::move(later));
    QCOMPARE(calls("sendMessage").size(), 1);
    QCOMPARE(calls("deleteMessage").size(), 1);
    QCOMPARE(canon(calls("deleteMessage")[0].params), canon(Json{{"chat_id", 4}, {"message_id", 77}}));
    QVERIFY(!activity.hasActiveMessage(4));
    QCOMPARE(calls("editMessageText").size(), 0);
}

void TestActivityIndicator::clearAllDeletesEveryMessage()
{
    ActivityIndicator activity(m_client);
    await(activity.update(1, S("Reading file...")));
    await(activity.update(2, S("Reading file...")));
    // The first deletion fails, yet three are expected below: one failure must not stop clearAll()
    // from going on to the other chats.
    m_server->enqueueReply(S("deleteMessage"), FakeReply::serverError());
    // Not awaited, so clearAll() meets a chat whose message has no id yet and must delete it as
    // well.
    auto inFlight = activity.update(3, S("Reading file..."));
    await(activity.clearAll());
    await(std::move(inFlight));
    QVERIFY(activity.activeMessages().empty());
    QCOMPARE(calls("deleteMessage").size(), 3);
    QList<std::int64_t> deleted;
    for (const auto &request : calls("deleteMessage"))
        deleted << request.params.value("message_id", std::int64_t(0));
    // The order of deletions across chats is not part of what is checked, only that each id went
    // once.
    std::sort(deleted.begin(), deleted.end());
    QCOMPARE(deleted, (QList<std::int64_t>{500, 501, 502}));
    for (std::int64_t chat : {1, 2, 3})
        QVERIFY(!activity.hasActiveMessage(chat));
}

// A main without a GUI is enough, as only an event loop is needed. The moc output is included
// below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestActivityIndicator)
#include "tst_ActivityIndicator.moc"
