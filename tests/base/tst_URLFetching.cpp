/*
 * Drives NetworkAccessFetcher over loopback connections against three kinds of server:
 * FakeBotApiServer for bot calls, FakeModelHost for downloads and redirects, and CannedServer for
 * answers given byte for byte. A URLRequest goes into data(), and the URLFetchOutcome that comes
 * back holds either a response with its body or an error whose kind tells why the exchange ended.
 * Tests of a limit or a stop make the server's side endless or very long, so that only the
 * mechanism under test can end the exchange in time. init() gives each test a fresh server and
 * fetcher, and cleanup() takes them down again.
 */
#include "Tessivane/base/NetworkAccessFetcher.h"

#include "support/FakeBotApiServer.h"
#include "support/FakeModelHost.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

// Has the shape of a bot token: a number, a colon and a longer part. transportFailures() searches
// error texts for all that follows the colon.
const QString kToken = QStringLiteral("123456789:AAH-fakeSecretTokenForTests_0123456789");

// The token is part of the path, so any text that quotes such a URL quotes the token too.
QUrl methodUrl(const FakeBotApiServer &server, const QString &method)
{
    return QUrl(server.baseUrl() + QStringLiteral("/bot") + kToken + u'/' + method);
}

// Port 0 lets the system pick a free port, and closing the probe leaves that port without a
// listener. The number is only known to be free at the time of the call, so ask for it right
// before use.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// A server that answers every request with the same raw bytes, as a hostile
// host would: headers and body exactly as given, then the connection held open.
class CannedServer : public QTcpServer {
public:
    explicit CannedServer(QByteArray answer)
        : m_answer(std::move(answer))
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so all of them are taken.
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // The blank line ends the request headers, and only then is the answer due.
                    // The property is unset on a new socket and reads as false; once set, it keeps
                    // later data on the same connection from drawing a second answer.
                    if (socket->readAll().contains("\r\n\r\n") && !socket->property("answered").toBool()) {
                        socket->setProperty("answered", true);
                        socket->write(m_answer);
                    }
                });
            }
        });
    }
    // Valid only after listen(): until then the port is 0.
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }

private:
    QByteArray m_answer;
};

// The outcome of a fetch that must end by itself (a cap, a deadline or a stop
// ends it within a second or two); nothing when it was still running after half
// a minute, and is then stopped. Every exchange it is used on would otherwise
// run for far longer: an hour, or without end.
std::optional<URLFetchOutcome> fetchToItsEnd(URLFetching &fetcher, URLRequest request, std::stop_source stop = {})
{
    // Copies of a stop_source share one stop state. A caller that keeps its own copy, as
    // stopCancelsHeldRequestPromptly() does, can therefore end this fetch from outside, although
    // stop is taken by value.
    Started<URLFetchOutcome> fetch(fetcher.data(std::move(request), stop.get_token()));
    if (QTest::qWaitFor([&] { return fetch.finished(); }, 30000))
        return fetch.result();
    // The second wait gives the stopped fetch time to wind down before the objects it uses go out
    // of scope. Its outcome no longer matters, as the caller gets nothing either way.
    stop.request_stop();
    (void)QTest::qWaitFor([&] { return fetch.finished(); }, 30000);
    return std::nullopt;
}

// `plain` compressed as HTTP's "deflate" (a zlib stream).
QByteArray deflated(const QByteArray &plain)
{
    // qCompress() puts the plain length in four bytes ahead of the zlib stream. HTTP knows no such
    // prefix, so it is cut off.
    return qCompress(plain, 9).mid(4);
}

} // namespace

class TestURLFetching : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void anyStatusIsASuccess_data();
    void anyStatusIsASuccess();
    void requestIsSentAsGiven();
    void redirectsOfCredentialsStayInTheirOrigin_data();
    void redirectsOfCredentialsStayInTheirOrigin();
    void transportFailures_data();
    void transportFailures();
    void stopCancelsHeldRequestPromptly();
    void byteLimitAndDeadline_data();
    void byteLimitAndDeadline();
    void capsHoldAgainstHostileFraming_data();
    void capsHoldAgainstHostileFraming();
    void capsAndDeadlineSurviveRedirects_data();
    void capsAndDeadlineSurviveRedirects();
    void concurrentExchangesCompleteIndependently();
    void manyHeldPollsAreAllInFlight();
    void refusalsKeepToABoundedLaneOfTheirOwn();

private:
    std::unique_ptr<FakeBotApiServer> m_server;
    std::unique_ptr<NetworkAccessFetcher> m_fetcher;
};

void TestURLFetching::init()
{
    m_server = std::make_unique<FakeBotApiServer>();
    // When a check fails in init(), QtTest skips the test function, so no test runs against a
    // server that is not listening.
    QVERIFY(m_server->listen());
    m_fetcher = std::make_unique<NetworkAccessFetcher>();
}

void TestURLFetching::cleanup()
{
    // The fetcher goes first, so it never outlives the server its exchanges talk to.
    m_fetcher.reset();
    m_server.reset();
}

void TestURLFetching::anyStatusIsASuccess_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("200") << 200 << QByteArray(R"({"ok":true,"result":true})");
    QTest::newRow("201") << 201 << QByteArray("created");
    // HTTP allows a 204 no body, so the outcome must hold a value with an empty body and not an
    // error.
    QTest::newRow("204") << 204 << QByteArray();
    QTest::newRow("404 with body") << 404 << QByteArray(R"({"ok":false,"error_code":404,"description":"Not Found"})");
    QTest::newRow("429") << 429 << QByteArray(R"({"ok":false,"parameters":{"retry_after":3}})");
    QTest::newRow("502") << 502 << QByteArray("Bad Gateway");
}

void TestURLFetching::anyStatusIsASuccess()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    m_server->enqueueReply(QStringLiteral("getMe"), FakeReply::raw(status, body));
    const auto outcome = await(m_fetcher->data(methodUrl(*m_server, QStringLiteral("getMe"))));
    // The message may be evaluated even when the check passes, and error() may only be read on a
    // failed outcome, hence the condition inside it.
    QVERIFY2(outcome.has_value(), outcome ? "" : qPrintable(outcome.error().description));
    QCOMPARE(outcome->response.statusCode, status);
    QCOMPARE(outcome->body, body);
    QCOMPARE(outcome->response.header("content-type"), QByteArray("application/json"));
}

void TestURLFetching::requestIsSentAsGiven()
{
    URLRequest request;
    request.url = methodUrl(*m_server, QStringLiteral("sendMessage"));
    request.method = "POST";
    request.setHeader("Content-Type", "application/json");
    // The é takes two bytes in UTF-8, so both the byte comparison and the text read back from the
    // JSON would show a body that was re-encoded on the way.
    request.body = R"({"chat_id":-100123,"text":"héllo"})";
    const auto outcome = await(m_fetcher->data(request));
    QVERIFY(outcome);
    // No reply was queued for sendMessage, so this is the answer the server gives by default.
    QCOMPARE(outcome->response.statusCode, 200);

    const auto recorded = m_server->requests(QStringLiteral("sendMessage"));
    QCOMPARE(recorded.size(), 1);
    QCOMPARE(recorded[0].httpMethod, QByteArray("POST"));
    QCOMPARE(recorded[0].token, kToken);
    QCOMPARE(recorded[0].body, request.body);
    QVERIFY(recorded[0].jsonBody);
    QCOMPARE(recorded[0].params["chat_id"].get<qint64>(), -100123);
    QCOMPARE(recorded[0].params["text"].get<std::string>(), std::string("héllo"));
}

void TestURLFetching::redirectsOfCredentialsStayInTheirOrigin_data()
{
    QTest::addColumn<QByteArray>("header"); // name: value, or empty
    QTest::addColumn<bool>("toOtherPort");  // else to another path of the same server
    QTest::addColumn<bool>("followed");
    QTest::newRow("key, other port") << QByteArray("Authorization: Bearer sk-secret") << true << false;
    QTest::newRow("cookie, other port") << QByteArray("Cookie: session=s3cret") << true << false;
    QTest::newRow("key, same origin") << QByteArray("Authorization: Bearer sk-secret") << false << true;
    // Crosses to the other port just like the first two rows, but is followed: it is the
    // credentials together with the change of origin that bring the refusal, not the change alone.
    QTest::newRow("no credentials, other port") << QByteArray() << true << true;
}

void TestURLFetching::redirectsOfCredentialsStayInTheirOrigin()
{
    QFETCH(QByteArray, header);
    QFETCH(bool, toOtherPort);
    QFETCH(bool, followed);
    // Two loopback servers: another port is another host to a browser's rules.
    FakeModelHost first;
    FakeModelHost second;
    QVERIFY(first.listen());
    QVERIFY(second.listen());
    // Within the same server the target is a bare path, which the fetcher has to resolve against
    // the URL of the request. To the other server it is a full URL.
    const QString target = toOtherPort ? second.baseUrl() + QStringLiteral("/landing") : QStringLiteral("/landing");
    first.serve(QStringLiteral("/start"), HostedFile::redirect(target));
    first.serve(QStringLiteral("/landing"), HostedFile::bytes("here"));
    second.serve(QStringLiteral("/landing"), HostedFile::bytes("here"));

    URLRequest request;
    request.url = QUrl(first.baseUrl() + QStringLiteral("/start"));
    if (!header.isEmpty()) {
        // Splits at the colon and skips the space after it. In the Cookie row the colon is at 6,
        // so the name is the first 6 characters and the value starts at 8.
        const qsizetype colon = header.indexOf(':');
        request.setHeader(header.left(colon), header.mid(colon + 2));
    }
    const auto outcome = await(m_fetcher->data(request));
    // Both servers offer /landing with the same body, so the body alone cannot tell which one
    // answered; the list of requested paths can.
    FakeModelHost &landing = toOtherPort ? second : first;
    if (followed) {
        QVERIFY2(outcome.has_value(), outcome ? "" : qPrintable(outcome.error().description));
        QCOMPARE(outcome->response.statusCode, 200);
        QCOMPARE(outcome->body, QByteArray("here"));
        QVERIFY(landing.requestedPaths().contains(QStringLiteral("/landing")));
        return;
    }
    QVERIFY(!outcome);
    QCOMPARE(outcome.error().kind, URLFetchError::Kind::Transport);
    // Only rows that lead to the other port are refused, so the address named in the text is
    // always that of the second server.
    QCOMPARE(outcome.error().description,
             QStringLiteral("Redirect to %1/landing refused: a request with credentials follows redirects only within "
                            "the same scheme, host and port.")
                 .arg(second.baseUrl()));
    // A refusal must come before anything is sent. The short wait gives a stray request time to
    // arrive before the list is expected to be empty.
    QTest::qWait(50);
    QCOMPARE(second.requestedPaths(), QStringList());
}

void TestURLFetching::transportFailures_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("kind");
    QTest::newRow("closed port") << "closed" << int(URLFetchError::Kind::Transport);
    QTest::newRow("dropped connection") << "drop" << int(URLFetchError::Kind::Transport);
    // The one scenario with a kind of its own: nothing breaks here, the answer just fails to come
    // within the transfer limit.
    QTest::newRow("transfer limit") << "slow" << int(URLFetchError::Kind::TimedOut);
    QTest::newRow("body cut off") << "cut" << int(URLFetchError::Kind::Transport);
}

void TestURLFetching::transportFailures()
{
    QFETCH(QString, scenario);
    QFETCH(int, kind);
    URLRequest request;
    request.url = methodUrl(*m_server, QStringLiteral("getMe"));
    if (scenario == u"closed") {
        // Only the port changes. The token stays in the path, so the check of the error text below
        // means something in this scenario too.
        request.url.setPort(closedPort());
    } else if (scenario == u"drop") {
        // Qt resends once on a dropped kept-alive connection, so every answer drops.
        m_server->setDefaultReply(QStringLiteral("getMe"), FakeReply::drop());
    } else if (scenario == u"cut") {
        // The status line and headers arrive, then the connection drops mid-body.
        m_server->setDefaultReply(QStringLiteral("getMe"), FakeReply::truncated(QByteArray(100000, 'x'), 1000));
    } else {
        // The answer is due after 5 seconds and the transfer limit is 200 ms, so the limit strikes
        // while the connection is idle.
        m_server->enqueueReply(QStringLiteral("getMe"), FakeReply::ok(true).after(5s));
        request.timeout = 200ms;
    }
    const auto outcome = await(m_fetcher->data(request));
    QVERIFY(!outcome);
    QCOMPARE(int(outcome.error().kind), kind);
    QVERIFY(!outcome.error().description.isEmpty());
    // Qt's error text names the URL; the token must not get through.
    QVERIFY2(!outcome.error().description.contains(kToken.section(u':', 1)), qPrintable(outcome.error().description));
}

// The transfer limit ends only a stalled exchange: the byte limit ends a body
// that runs long (announced or not), the deadline one that trickles. The bodies
// that must be cut have no end in sight: only the limit can end them.
void TestURLFetching::byteLimitAndDeadline_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("framing");
    QTest::addColumn<int>("chunkDelayMs");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<int>("deadlineMs");
    QTest::addColumn<int>("failure"); // -1: success
    using F = HostedFile::Framing;
    const int tooLarge = int(URLFetchError::Kind::TooLarge);
    const int timedOut = int(URLFetchError::Kind::TimedOut);
    // 2 to the power of 40 bytes, one TiB: it cannot be sent in the half minute that
    // fetchToItsEnd() waits.
    const qint64 endless = qint64(1) << 40;
    // In this row and the next two the deadline is an hour, beyond the wait in fetchToItsEnd(), so
    // only the byte limit can end them in time. They differ in how the end of the body is marked:
    // by a length up front, by a last chunk, or by closing the connection.
    QTest::newRow("announced length over the limit") << endless << int(F::ContentLength) << 0 << qint64(65536) << 3600000 << tooLarge;
    QTest::newRow("chunked body over the limit") << endless << int(F::Chunked) << 0 << qint64(65536) << 3600000 << tooLarge;
    QTest::newRow("unframed body over the limit") << endless << int(F::CloseDelimited) << 0 << qint64(65536) << 3600000 << tooLarge;
    // The limit is inclusive: 65536 bytes pass under a limit of 65536.
    QTest::newRow("body of exactly the limit") << qint64(65536) << int(F::Chunked) << 0 << qint64(65536) << 10000 << -1;
    // One byte every 100 ms makes about 5 bytes in the 500 ms allowed, so the byte limit is out of
    // reach and only the deadline can strike.
    QTest::newRow("trickle past the deadline") << endless << int(F::Chunked) << 100 << qint64(65536) << 500 << timedOut;
    // 4 bytes at 50 ms each take about 200 ms of the 5 seconds, so slowness alone must not fail
    // the exchange.
    QTest::newRow("slow but within the deadline") << qint64(4) << int(F::Chunked) << 50 << qint64(65536) << 5000 << -1;
}

void TestURLFetching::byteLimitAndDeadline()
{
    QFETCH(qint64, size);
    QFETCH(int, framing);
    QFETCH(int, chunkDelayMs);
    QFETCH(qint64, maxBytes);
    QFETCH(int, deadlineMs);
    QFETCH(int, failure);
    FakeModelHost host;
    QVERIFY(host.listen());
    HostedFile file = HostedFile::generated(size, HostedFile::Framing(framing));
    // Single bytes keep the exchange moving at a crawl. Rows without a delay keep the chunk size
    // that generated() gave the file.
    if (chunkDelayMs > 0) {
        file.chunkSize = 1;
        file.chunkDelay = std::chrono::milliseconds(chunkDelayMs);
    }
    host.serve(QStringLiteral("/body"), file);
    URLRequest request;
    request.url = QUrl(host.baseUrl() + QStringLiteral("/body"));
    request.maxBodyBytes = maxBytes;
    request.deadline = std::chrono::milliseconds(deadlineMs);
    const std::optional<URLFetchOutcome> ended = fetchToItsEnd(*m_fetcher, request);
    QVERIFY2(ended, "the exchange did not end");
    // Two layers: the optional tells whether the exchange ended at all, the outcome inside it
    // whether it ended with a response or an error.
    const URLFetchOutcome &outcome = *ended;
    if (failure < 0) {
        QVERIFY2(outcome, qPrintable(outcome ? QString() : outcome.error().description));
        QCOMPARE(outcome->body, FakeModelHost::generatedContent(size));
    } else {
        QVERIFY(!outcome);
        QCOMPARE(int(outcome.error().kind), failure);
        QVERIFY(!outcome.error().description.isEmpty());
    }
}

// The cap counts what the caller would get: decompressed bytes, never the
// announced or the wire length.
void TestURLFetching::capsHoldAgainstHostileFraming_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("body"); // expected body; empty: TooLarge
    // 8 MiB of zeros shrink to roughly 8 KiB, well under the cap of 65536 bytes. A count of wire
    // bytes would let the answer through; only a count of the decompressed ones stops it.
    const QByteArray bomb = deflated(QByteArray(8 << 20, '\0'));
    QTest::newRow("deflate bomb, announced by its compressed length")
        << (QByteArray("HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: ")
            + QByteArray::number(bomb.size()) + "\r\n\r\n" + bomb)
        << QByteArray();
    // With no length given, the body would end when the connection closes, but the server keeps it
    // open. The cap must act on what has been decompressed so far, without waiting for the end.
    QTest::newRow("deflate bomb, unframed")
        << (QByteArray("HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nConnection: close\r\n\r\n") + bomb)
        << QByteArray();
    // The body ends after the 5 announced bytes. The megabyte behind it is not part of the answer
    // and must neither reach the caller nor count against the cap.
    QTest::newRow("more sent than announced")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + QByteArray(1 << 20, 'x'))
        << QByteArray("hello");
    // The chunk announces 0x7fffffff bytes, that is 2147483647, but only 1 MiB follows, so it
    // never completes. The fetch must fail without waiting for the whole chunk; what does arrive
    // is already 16 times the cap.
    QTest::newRow("chunk announced past the cap")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\n" + QByteArray(1 << 20, 'x'))
        << QByteArray();
}

void TestURLFetching::capsHoldAgainstHostileFraming()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, body);
    CannedServer server(answer);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    URLRequest request;
    request.url = QUrl(server.baseUrl() + QStringLiteral("/x"));
    request.maxBodyBytes = 65536;
    // A cap that did not act would show up as a failure of another kind after 10 seconds, not as a
    // test that hangs.
    request.deadline = 10s;
    const auto outcome = await(m_fetcher->data(request));
    if (!body.isEmpty()) {
        QVERIFY2(outcome, qPrintable(outcome ? QString() : outcome.error().description));
        QCOMPARE(outcome->body, body);
        return;
    }
    QVERIFY(!outcome);
    QCOMPARE(outcome.error().kind, URLFetchError::Kind::TooLarge);
}

// A redirect is the same exchange: the cap and the deadline go with it, and it
// never leaves HTTP.
void TestURLFetching::capsAndDeadlineSurviveRedirects_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("kind"); // URLFetchError::Kind
    QTest::newRow("to another host without end") << QStringLiteral("endless") << int(URLFetchError::Kind::TooLarge);
    QTest::newRow("to another host that trickles") << QStringLiteral("trickle") << int(URLFetchError::Kind::TimedOut);
    QTest::newRow("to a local file") << QStringLiteral("file") << int(URLFetchError::Kind::Transport);
}

void TestURLFetching::capsAndDeadlineSurviveRedirects()
{
    QFETCH(QString, scenario);
    QFETCH(int, kind);
    FakeModelHost first;
    FakeModelHost second;
    QVERIFY(first.listen());
    QVERIFY(second.listen());
    QTemporaryDir dir;
    // The file really exists and can be read, so a fetcher that followed the redirect to it would
    // return its text and be caught.
    const QString secret = dir.filePath(QStringLiteral("secret.txt"));
    QFile file(secret);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("a local secret");
    // Closing flushes the text to disk before a redirect can point at it.
    file.close();
    HostedFile landing = HostedFile::generated(std::int64_t(1) << 40, HostedFile::Framing::Chunked);
    // 4 MiB is 64 times the cap, so the cap is passed long before this point.
    landing.pauseAfter = 4 * 1024 * 1024;
    if (scenario == u"trickle") {
        // One byte every 20 ms makes about 35 bytes within the deadline of 700 ms, far from the
        // cap of 65536, so this row can only end by time.
        landing.chunkSize = 1;
        landing.chunkDelay = 20ms;
    }
    second.serve(QStringLiteral("/landing"), landing);
    first.serve(QStringLiteral("/start"),
                HostedFile::redirect(scenario == u"file" ? QUrl::fromLocalFile(secret).toString()
                                                         : second.baseUrl() + QStringLiteral("/landing")));
    URLRequest request;
    request.url = QUrl(first.baseUrl() + QStringLiteral("/start"));
    request.maxBodyBytes = 65536;
    // Covers both hops together. In the endless row the cap has to be reached before it runs out,
    // or the kind would be TimedOut.
    request.deadline = 700ms;
    const std::optional<URLFetchOutcome> ended = fetchToItsEnd(*m_fetcher, request);
    QVERIFY2(ended, "the exchange did not end");
    const URLFetchOutcome &outcome = *ended;
    if (scenario == u"file") {
        // Qt stops at the redirect: the caller sees the 302 itself, never the file.
        if (outcome) {
            QCOMPARE(outcome->response.statusCode, 302);
            QVERIFY(!outcome->body.contains("a local secret"));
        }
        return;
    }
    QVERIFY2(!outcome, outcome ? outcome->body.left(64).constData() : "");
    QCOMPARE(int(outcome.error().kind), kind);
}

void TestURLFetching::stopCancelsHeldRequestPromptly()
{
    std::stop_source source;
    // The poll would be held for an hour: only the stop can end the exchange.
    m_server->setMaxHold(1h);
    QUrl url = methodUrl(*m_server, QStringLiteral("getUpdates"));
    url.setQuery(QStringLiteral("timeout=3600"));
    URLRequest request;
    request.url = url;
    // Raised to match the poll, so the transfer limit cannot end the exchange before the stop
    // does.
    request.timeout = 1h;
    // The stop is asked for only when the server reports that it holds the poll. The test thus
    // meets an exchange in flight, not one cancelled before it was sent.
    connect(m_server.get(), &FakeBotApiServer::pollHeld, this, [&] { source.request_stop(); });
    const std::optional<URLFetchOutcome> outcome = fetchToItsEnd(*m_fetcher, request, source);
    QVERIFY2(outcome, "a stop must not wait for the poll");
    QVERIFY(!*outcome);
    QCOMPARE(outcome->error().kind, URLFetchError::Kind::Cancelled);
    QTRY_COMPARE(m_server->heldPolls(), 0); // the connection was closed
}

void TestURLFetching::concurrentExchangesCompleteIndependently()
{
    m_server->enqueueReply(QStringLiteral("slow"), FakeReply::ok("slow").after(300ms));
    m_server->enqueueReply(QStringLiteral("fast"), FakeReply::ok("fast"));
    std::optional<URLFetchOutcome> slow, fast;
    // The lambda object is gone at the end of this statement, while its coroutine runs on.
    // Captures would dangle, so all it needs comes in as parameters, which live in the coroutine's
    // frame; what the references point to outlives the task. QCoro starts a task at once, so the
    // slow exchange is under way before the fast one is asked for.
    auto a = [](URLFetching &f, QUrl u, std::optional<URLFetchOutcome> &out) -> QCoro::Task<> {
        out = co_await f.data(u);
    }(*m_fetcher, methodUrl(*m_server, QStringLiteral("slow")), slow);
    auto b = [](URLFetching &f, QUrl u, std::optional<URLFetchOutcome> &out) -> QCoro::Task<> {
        out = co_await f.data(u);
    }(*m_fetcher, methodUrl(*m_server, QStringLiteral("fast")), fast);
    QTRY_VERIFY(fast.has_value());
    // The slow answer is held for 300 ms. If the fast one had to queue behind it, both would be
    // there by now.
    QVERIFY(!slow.has_value());
    QTRY_VERIFY(slow.has_value());
    QVERIFY(slow->has_value() && fast->has_value());
    QVERIFY((*slow)->body.contains("\"slow\""));
    QVERIFY((*fast)->body.contains("\"fast\""));
}

void TestURLFetching::manyHeldPollsAreAllInFlight()
{
    // Twenty bots long-poll through one fetcher: none may wait behind the others.
    // Each has its own token (Telegram ends a poll when another one on its token starts).
    std::stop_source stop;
    std::vector<QCoro::Task<URLFetchOutcome>> polls;
    for (int i = 0; i < 20; ++i) {
        // The number ahead of the colon runs from 100000 to 100019, which makes the twenty tokens
        // distinct.
        QUrl url(m_server->baseUrl() + QStringLiteral("/bot%1:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQ/getUpdates").arg(100000 + i));
        url.setQuery(QStringLiteral("timeout=30"));
        polls.push_back(m_fetcher->data(url, stop.get_token()));
    }
    // QNetworkAccessManager opens at most six connections to one host, so twenty polls held at the
    // same moment need more than one manager.
    QTRY_COMPARE(m_server->heldPolls(), 20);
    // All the tasks carry tokens of this one source, so a single request ends every poll.
    stop.request_stop();
    for (auto &poll : polls) {
        // A task can be moved but not copied, so each one is handed over for good.
        const auto outcome = await(std::move(poll));
        QVERIFY(!outcome);
        QCOMPARE(outcome.error().kind, URLFetchError::Kind::Cancelled);
    }
}

void TestURLFetching::refusalsKeepToABoundedLaneOfTheirOwn()
{
    // Managers are released as soon as they fall idle.
    NetworkAccessFetcher fetcher(0ms);
    // The handler keeps its own share of the gate, because it stays installed in the server after
    // this function has returned.
    auto slow = std::make_shared<ReplyGate>();
    m_server->setHandler(QStringLiteral("sendMessage"),
                         [slow](const RecordedRequest &) { return FakeReply::ok(true).heldBy(slow); });
    const auto call = [this](const QString &method, FetchLane lane) {
        URLRequest request;
        request.url = methodUrl(*m_server, method);
        request.method = "POST";
        request.setHeader("Content-Type", "application/json");
        // One body serves every method called here: the chat and text are for sendMessage, the
        // timeout for getUpdates.
        request.body = R"({"chat_id":5,"text":"You are not authorized to use this bot.","timeout":30})";
        request.lane = lane;
        return request;
    };
    // Refusals slow at Telegram: six connections at most, the rest wait in line.
    std::vector<Started<URLFetchOutcome>> refusals;
    for (int i = 0; i < 20; ++i)
        refusals.emplace_back(fetcher.data(call(QStringLiteral("sendMessage"), FetchLane::refusal)));
    // Six of the twenty are in flight and fourteen wait. The single manager checked next shows
    // that this lane does not grow to make room for them, as long polls need it to.
    QTRY_COMPARE(slow->held(), 6);
    QCOMPARE(fetcher.managerCount(FetchLane::refusal), 1);

    // The poll and the bot's own calls are not behind them.
    std::stop_source stopPoll;
    Started<URLFetchOutcome> poll(fetcher.data(call(QStringLiteral("getUpdates"), FetchLane::longPoll), stopPoll.get_token()));
    QTRY_COMPARE(m_server->heldPolls(), 1);
    // Completes while the gate is still shut, so it cannot have waited for a refusal to finish.
    const URLFetchOutcome own = await(fetcher.data(call(QStringLiteral("getMe"), FetchLane::general)));
    QVERIFY(own);
    QCOMPARE(own->response.statusCode, 200);
    // Still six: the calls on the other lanes neither freed a place for another refusal nor took
    // one away.
    QCOMPARE(slow->held(), 6);
    QCOMPARE(fetcher.managerCount(FetchLane::longPoll), 1);
    QCOMPARE(fetcher.managerCount(FetchLane::refusal), 1);

    stopPoll.request_stop();
    // Lets the six held answers out, after which the fourteen in line get their turn. Each of the
    // twenty must end with a 200, so none may be dropped for having waited.
    slow->open();
    for (auto &refusal : refusals) {
        QTRY_VERIFY(refusal.finished());
        QVERIFY(refusal.result());
        QCOMPARE(refusal.result()->response.statusCode, 200);
    }
    // The stopped poll has to end as well, since a manager with an exchange still open would not
    // count as idle below.
    QTRY_VERIFY(poll.finished());
    // Idle, every manager (and its thread) is let go.
    for (FetchLane lane : {FetchLane::general, FetchLane::longPoll, FetchLane::refusal})
        QTRY_COMPARE(fetcher.managerCount(lane), 0);
}

QTEST_GUILESS_MAIN(TestURLFetching)
#include "tst_URLFetching.moc"
