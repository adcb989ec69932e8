// The fake Bot API is what every Telegram test stands on: check it speaks HTTP
// as a client sees it.
#include "Tessivane/base/NetworkAccessFetcher.h"

#include "support/FakeBotApiServer.h"
#include "support/TestSupport.h"

#include <QTest>
#include <QTimer>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

const QString kToken = QStringLiteral("42:test-token");

URLRequest post(const FakeBotApiServer &server, const QString &method, const QByteArray &contentType,
                const QByteArray &body)
{
    URLRequest request;
    request.url = QUrl(server.baseUrl() + QStringLiteral("/bot") + kToken + u'/' + method);
    request.method = "POST";
    request.setHeader("Content-Type", contentType);
    request.body = body;
    return request;
}

} // namespace

class TestFakeBotApiServer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void scriptedRepliesComeInOrder();
    void errorReplies_data();
    void errorReplies();
    void multipartIsParsed();
    void heldPollReturnsWhenUpdateQueued();
    void pollConfirmsEarlierUpdates();
    void filesAreServed();

private:
    std::unique_ptr<FakeBotApiServer> m_server;
    NetworkAccessFetcher m_fetcher;
};

void TestFakeBotApiServer::init()
{
    m_server = std::make_unique<FakeBotApiServer>();
    QVERIFY(m_server->listen());
}

void TestFakeBotApiServer::cleanup()
{
    m_server.reset();
}

void TestFakeBotApiServer::scriptedRepliesComeInOrder()
{
    m_server->enqueueReply(QStringLiteral("getMe"), FakeReply::ok(Json{{"id", 1}}));
    m_server->setHandler(QStringLiteral("getMe"), [](const RecordedRequest &r) {
        return FakeReply::ok(r.params.value("n", Json("none")));
    });
    const auto req = post(*m_server, QStringLiteral("getMe"), "application/json", R"({"n":"second"})");
    const auto first = await(m_fetcher.data(req));
    const auto second = await(m_fetcher.data(req));
    QCOMPARE(first->body, QByteArray(R"({"ok":true,"result":{"id":1}})"));
    QCOMPARE(second->body, QByteArray(R"({"ok":true,"result":"second"})"));
    // Unscripted methods succeed with true.
    const auto other = await(m_fetcher.data(post(*m_server, QStringLiteral("setMyCommands"), "application/json", "{}")));
    QCOMPARE(other->body, QByteArray(R"({"ok":true,"result":true})"));
    QCOMPARE(m_server->requests().size(), 3);
}

void TestFakeBotApiServer::errorReplies_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("429") << 0 << 429
                         << QByteArray(R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 7","parameters":{"retry_after":7}})");
    QTest::newRow("400") << 1 << 400
                         << QByteArray(R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})");
    QTest::newRow("502") << 2 << 502 << QByteArray("Bad Gateway");
}

void TestFakeBotApiServer::errorReplies()
{
    QFETCH(int, which);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    const FakeReply replies[] = {FakeReply::rateLimited(7), FakeReply::apiError(400, QStringLiteral("Bad Request: chat not found")),
                                 FakeReply::serverError(502, "Bad Gateway")};
    m_server->enqueueReply(QStringLiteral("sendMessage"), replies[which]);
    const auto outcome = await(m_fetcher.data(post(*m_server, QStringLiteral("sendMessage"), "application/json", "{}")));
    QVERIFY(outcome);
    QCOMPARE(outcome->response.statusCode, status);
    QCOMPARE(outcome->body, body);
}

void TestFakeBotApiServer::multipartIsParsed()
{
    const QByteArray body = "--XyZ\r\n"
                            "Content-Disposition: form-data; name=\"chat_id\"\r\n\r\n"
                            "-100\r\n"
                            "--XyZ\r\n"
                            "Content-Disposition: form-data; name=\"document\"; filename=\"a b.txt\"\r\n"
                            "Content-Type: text/plain\r\n\r\n"
                            "line1\r\nline2\r\n"
                            "--XyZ--\r\n";
    QVERIFY(await(m_fetcher.data(post(*m_server, QStringLiteral("sendDocument"), "multipart/form-data; boundary=XyZ", body))));
    const auto recorded = m_server->requests(QStringLiteral("sendDocument")).value(0);
    QCOMPARE(recorded.body, body);
    QCOMPARE(recorded.token, kToken);
    QVERIFY(recorded.params["chat_id"] == "-100");
    const MultipartPart *document = recorded.part(QStringLiteral("document"));
    QVERIFY(document);
    QCOMPARE(document->fileName, std::optional<QString>(QStringLiteral("a b.txt")));
    QCOMPARE(document->contentType, QByteArray("text/plain"));
    QCOMPARE(document->data, QByteArray("line1\r\nline2"));
}

void TestFakeBotApiServer::heldPollReturnsWhenUpdateQueued()
{
    const auto request = post(*m_server, QStringLiteral("getUpdates"), "application/json", R"({"offset":0,"timeout":30})");
    connect(m_server.get(), &FakeBotApiServer::pollHeld, this, [this] {
        m_server->queueUpdate(Json{{"update_id", 5}, {"message", Json{{"message_id", 1}}}});
    });
    const auto outcome = await(m_fetcher.data(request));
    QVERIFY(outcome);
    const Json body = Json::parse(outcome->body.toStdString());
    QCOMPARE(body["result"].size(), std::size_t(1));
    QCOMPARE(body["result"][0]["update_id"].get<int>(), 5);
}

void TestFakeBotApiServer::pollConfirmsEarlierUpdates()
{
    for (int id : {1, 2, 3})
        m_server->queueUpdate(Json{{"update_id", id}});
    auto poll = [this](int offset) {
        URLRequest request;
        request.url = QUrl(m_server->baseUrl() + QStringLiteral("/bot") + kToken
                           + QStringLiteral("/getUpdates?offset=%1&limit=2").arg(offset));
        const auto outcome = await(m_fetcher.data(request));
        const Json body = Json::parse(outcome->body.toStdString());
        std::vector<int> ids;
        for (const auto &update : body["result"])
            ids.push_back(update["update_id"].get<int>());
        return ids;
    };
    QCOMPARE(poll(0), (std::vector<int>{1, 2}));
    QCOMPARE(poll(3), (std::vector<int>{3}));
    QCOMPARE(poll(4), (std::vector<int>{}));
    QCOMPARE(poll(0), (std::vector<int>{})); // confirmed updates are gone
}

void TestFakeBotApiServer::filesAreServed()
{
    m_server->setFile(QStringLiteral("voice/file_1.oga"), QByteArray("OggS\0\1", 6));
    const QString base = m_server->baseUrl() + QStringLiteral("/file/bot") + kToken + u'/';
    const auto found = await(m_fetcher.data(QUrl(base + QStringLiteral("voice/file_1.oga"))));
    QCOMPARE(found->response.statusCode, 200);
    QCOMPARE(found->body, QByteArray("OggS\0\1", 6));
    const auto missing = await(m_fetcher.data(QUrl(base + QStringLiteral("voice/none.oga"))));
    QCOMPARE(missing->response.statusCode, 404);
    QCOMPARE(m_server->requests().constLast().filePath, QStringLiteral("voice/none.oga"));
}

QTEST_GUILESS_MAIN(TestFakeBotApiServer)
#include "tst_FakeBotApiServer.moc"
