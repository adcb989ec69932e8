/*
 * Checks how the file handler turns a Telegram file id, or a list of photo sizes, into downloaded
 * bytes, with a fake Bot API server at the other end. A download takes two requests: getFile maps
 * the id to a path, then the file at that path is fetched. The fake server answers both and
 * records them, so the tests can look at which requests went out as well as at the bytes or the
 * error. Server and handler are built anew before each data row and taken down after it, so the
 * recorded requests belong to one row only.
 */
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/telegram/TelegramBotClient.h"
#include "Tessivane/telegram/TelegramFileHandler.h"

#include "support/FakeBotApiServer.h"
#include "support/TestSupport.h"

#include <QTest>

using namespace tessivane;
using namespace tessivane::test;

namespace {

const QString kToken = QStringLiteral("123456789:AAH-fakeSecretTokenForTests_0123456789");

TGPhotoSize size(const char *id, std::int64_t width, std::int64_t height, std::optional<std::int64_t> fileSize = {})
{
    return TGPhotoSize{QString::fromLatin1(id), QString::fromLatin1(id) + u'u', width, height, fileSize};
}

using Sizes = QList<TGPhotoSize>;

} // namespace

Q_DECLARE_METATYPE(Sizes)

class TestTelegramFileHandler : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void largestPhoto_data();
    void largestPhoto();
    void emptyPhotoListSendsNothing();
    void voiceAndDocumentFetchTheirFile();
    void failures_data();
    void failures();

private:
    std::unique_ptr<FakeBotApiServer> m_server;
    std::unique_ptr<TelegramFileHandler> m_handler;
};

void TestTelegramFileHandler::init()
{
    m_server = std::make_unique<FakeBotApiServer>();
    QVERIFY(m_server->listen());
    // The client is given just a token and a fetcher, so the fake server's address has to reach it
    // through the environment.
    qputenv("TELEGRAM_API_URL", m_server->baseUrl().toUtf8());
    auto client = TelegramBotClient::create(kToken, std::make_shared<NetworkAccessFetcher>());
    QVERIFY(client);
    m_handler = std::make_unique<TelegramFileHandler>(*client);
    // Every file id is stored under photos/<id>.jpg with its id as content.
    m_server->setHandler(QStringLiteral("getFile"), [](const RecordedRequest &request) {
        const std::string id = request.params["file_id"].get<std::string>();
        return FakeReply::ok(Json{{"file_id", id}, {"file_unique_id", id + "u"}, {"file_path", "photos/" + id + ".jpg"}});
    });
    for (const char *id : {"a", "b", "c", "voice1", "doc1"})
        m_server->setFile(QStringLiteral("photos/%1.jpg").arg(QLatin1String(id)), QByteArray("bytes of ") + id);
}

void TestTelegramFileHandler::cleanup()
{
    // The handler goes before the server it talks to, and the variable is cleared last so that no
    // later code sees the address of a stopped server.
    m_handler.reset();
    m_server.reset();
    qunsetenv("TELEGRAM_API_URL");
}

void TestTelegramFileHandler::largestPhoto_data()
{
    QTest::addColumn<Sizes>("sizes");
    QTest::addColumn<QString>("chosen");

    QTest::newRow("one size") << Sizes{size("a", 90, 90)} << "a";
    QTest::newRow("ascending") << Sizes{size("a", 90, 90), size("b", 320, 320), size("c", 800, 800)} << "c";
    QTest::newRow("descending") << Sizes{size("c", 800, 800), size("b", 320, 320), size("a", 90, 90)} << "c";
    // Both areas are 120000, so a tie must keep the earlier entry.
    QTest::newRow("equal areas: the first") << Sizes{size("a", 400, 300), size("b", 300, 400)} << "a";
    QTest::newRow("file size plays no part") << Sizes{size("a", 800, 600, 1000), size("b", 320, 240, 900000)} << "a";
    // The areas are 4900000000 and 4294967296, both beyond what 32 bits can hold.
    QTest::newRow("areas past 32 bits") << Sizes{size("a", 70000, 70000), size("b", 65536, 65536)} << "a";
    // The second area is 2^80, which wraps to 0 in 64-bit arithmetic and would then lose to
    // 640000.
    QTest::newRow("area past 64 bits") << Sizes{size("a", 800, 800), size("b", 1LL << 40, 1LL << 40)} << "b";
}

void TestTelegramFileHandler::largestPhoto()
{
    QFETCH(Sizes, sizes);
    QFETCH(QString, chosen);
    const auto bytes = await(m_handler->downloadLargestPhoto(sizes));
    // The error is read only when the download failed, since a successful result holds none.
    QVERIFY2(bytes, bytes ? "" : qPrintable(bytes.error().description()));
    QCOMPARE(bytes->bytes, "bytes of " + chosen.toLatin1());
    const auto getFile = m_server->requests(QStringLiteral("getFile"));
    QCOMPARE(getFile.size(), 1);
    QCOMPARE(QString::fromStdString(getFile.first().params["file_id"].get<std::string>()), chosen);
}

void TestTelegramFileHandler::emptyPhotoListSendsNothing()
{
    const auto bytes = await(m_handler->downloadLargestPhoto({}));
    QVERIFY(!bytes);
    // With no size to choose from, the error has to arise locally: the count below shows that not
    // even getFile was sent.
    QCOMPARE(bytes.error().kind(), TelegramError::Kind::invalidResponse);
    QCOMPARE(m_server->requests().size(), 0);
}

void TestTelegramFileHandler::voiceAndDocumentFetchTheirFile()
{
    const auto voice = await(m_handler->downloadVoice(QStringLiteral("voice1")));
    QVERIFY(voice);
    QCOMPARE(voice->bytes, QByteArray("bytes of voice1"));
    const auto document = await(m_handler->downloadDocument(QStringLiteral("doc1")));
    QVERIFY(document);
    QCOMPARE(document->bytes, QByteArray("bytes of doc1"));

    const auto requests = m_server->requests();
    // Two downloads make four requests in the order getFile, file, getFile, file, so indices 1 and
    // 3 are the file fetches.
    QCOMPARE(requests.size(), 4);
    QCOMPARE(requests[0].apiMethod, QStringLiteral("getFile"));
    QCOMPARE(requests[1].filePath, QStringLiteral("photos/voice1.jpg"));
    QCOMPARE(requests[3].filePath, QStringLiteral("photos/doc1.jpg"));
}

void TestTelegramFileHandler::failures_data()
{
    QTest::addColumn<QByteArray>("getFileReply");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("description");
    // Tells whether the failure comes after the second request, the file fetch, or already at
    // getFile.
    QTest::addColumn<bool>("downloaded");

    QTest::newRow("no file path") << QByteArray(R"({"ok":true,"result":{"file_id":"a","file_unique_id":"au"}})") << 200
                                  << "Invalid response from Telegram API" << false;
    QTest::newRow("getFile api error") << QByteArray(R"({"ok":false,"error_code":400,"description":"Bad Request: file is too big"})")
                                       << 400 << "Telegram API error 400: Bad Request: file is too big" << false;
    QTest::newRow("getFile without result") << QByteArray(R"({"ok":true})") << 200 << "Telegram API error 0: No result"
                                            << false;
    // The path climbs out of the file root, so the download must end before a request is made for
    // it.
    QTest::newRow("path refused by the client")
        << QByteArray(R"({"ok":true,"result":{"file_id":"a","file_unique_id":"au","file_path":"../../secret"}})") << 200
        << "Invalid response from Telegram API" << false;
    QTest::newRow("empty path goes on to the download")
        << QByteArray(R"({"ok":true,"result":{"file_id":"a","file_unique_id":"au","file_path":""}})") << 200
        << "Invalid response from Telegram API" << true;
    // The stored file holds 10 bytes ("bytes of a").
    QTest::newRow("file longer than getFile said")
        << QByteArray(R"({"ok":true,"result":{"file_id":"a","file_unique_id":"au","file_path":"photos/a.jpg","file_size":3}})")
        << 200 << "The response was larger than 3 bytes." << true;
}

void TestTelegramFileHandler::failures()
{
    QFETCH(QByteArray, getFileReply);
    QFETCH(int, status);
    QFETCH(QString, description);
    QFETCH(bool, downloaded);

    // The queued reply answers getFile in place of the handler installed by init.
    m_server->enqueueReply(QStringLiteral("getFile"), FakeReply::raw(status, getFileReply));
    const auto bytes = await(m_handler->downloadVoice(QStringLiteral("a")));
    QVERIFY(!bytes);
    QCOMPARE(bytes.error().description(), description);
    QCOMPARE(m_server->requests().size(), downloaded ? 2 : 1);
}

QTEST_GUILESS_MAIN(TestTelegramFileHandler)
#include "tst_TelegramFileHandler.moc"
