/*
 * Runs verifyBotToken against a server the tests start themselves, whose address reaches the code
 * through the TELEGRAM_API_URL variable. init() starts the server and sets the variable, verify()
 * runs one verification to its end, and the test then checks the outcome and, in format(), the
 * requests the server recorded. Tests that need another address overwrite the variable after
 * init(), and cleanup() unsets it. Inputs and expected outcomes sit in the data functions, so a
 * new case there is mostly one more row.
 */
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/telegram/TokenVerification.h"

#include "support/FakeBotApiServer.h"
#include "support/ProbingFetcher.h"
#include "support/TestSupport.h"

#include <QTcpServer>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;

namespace {

// The part before the colon is nine digits long, and format_data() relies on that: mid(9) leaves a
// string that starts with the colon.
const QString kToken = QStringLiteral("123456789:AAH-fakeSecretTokenForTests_0123456789");
const QString kSecret = kToken.section(u':', 1);

using Outcome = std::expected<TokenVerificationResult, TokenVerificationError>;

} // namespace

// Data columns travel through QVariant, so these types must be known to Qt's meta-type system. The
// macro specializes a Qt template and has to stay at global scope, outside the anonymous
// namespace.
Q_DECLARE_METATYPE(tessivane::test::HostedFile)
Q_DECLARE_METATYPE(tessivane::URLFetchError::Kind)

class TestTokenVerification : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void format_data();
    void format();
    void answers_data();
    void answers();
    void refusedConnectionIsANetworkFailure();
    void hostileAnswerIsCutOff_data();
    void hostileAnswerIsCutOff();
    void descriptionsAndEquality();

private:
    Outcome verify(const QString &token);

    std::unique_ptr<FakeBotApiServer> m_server;
    std::shared_ptr<NetworkAccessFetcher> m_fetcher;
};

// Qt Test calls this before each test function and each data row, so request counts and queued
// replies do not carry over from one row to the next.
void TestTokenVerification::init()
{
    m_server = std::make_unique<FakeBotApiServer>();
    QVERIFY(m_server->listen());
    // Set once the server is listening and before any verification, which takes its address from
    // here.
    qputenv("TELEGRAM_API_URL", m_server->baseUrl().toUtf8());
    m_fetcher = std::make_shared<NetworkAccessFetcher>();
    // Serves tests that queue no reply of their own, while answers() queues one that takes
    // precedence. The id is too large for 32 bits.
    m_server->setDefaultReply(QStringLiteral("getMe"),
                              FakeReply::ok(Json{{"id", 7012345678}, {"is_bot", true}, {"first_name", "Helper"},
                                                 {"username", "helper_bot"}}));
}

void TestTokenVerification::cleanup()
{
    m_fetcher.reset();
    m_server.reset();
    // The environment belongs to the whole process, so a value left here would reach the next
    // test.
    qunsetenv("TELEGRAM_API_URL");
}

// Turns the coroutine into a plain blocking call. Failures are logged even where a row expects
// them, so "error:" lines also appear in passing runs.
Outcome TestTokenVerification::verify(const QString &token)
{
    Outcome outcome = await(verifyBotToken(token, m_fetcher));
    if (!outcome)
        qInfo().noquote() << "error:" << outcome.error().description();
    return outcome;
}

void TestTokenVerification::format_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("accepted");

    // One character short of the accepted minimum: this tail alone is rejected, and with 'x' added
    // it has 30 characters and passes.
    const QString s29 = QStringLiteral("abcdefghijABCDEFGHIJ0123456_-");
    QTest::newRow("29 characters") << QStringLiteral("123:") + s29 << false;
    QTest::newRow("30 characters") << QStringLiteral("123:") + s29 + u'x' << true;
    QTest::newRow("spaces and a line break around") << QStringLiteral("  ") + kToken + QStringLiteral("\r\n\t") << true;
    // QString::trimmed() strips the no-break space too, so format() can use it to work out the
    // expected path.
    QTest::newRow("no-break space around") << QStringLiteral("\u00a0") + kToken << true;
    // Gives "12a:AAH-...", where the tail is valid and only the letter can cause the rejection.
    QTest::newRow("letter before the colon") << QStringLiteral("12a") + kToken.mid(9) << false;
    QTest::newRow("nothing before the colon") << kToken.mid(9) << false;
    QTest::newRow("second colon") << kToken + QStringLiteral(":abc") << false;
    // The tail has 38 characters and grows to 40 here, so length is no reason to reject it; the
    // dot is.
    QTest::newRow("dot after the colon") << kToken + QStringLiteral(".x") << false;
    QTest::newRow("plus after the colon") << kToken + QStringLiteral("+x") << false;
    QTest::newRow("slash after the colon") << kToken + QStringLiteral("/getMe?") << false;
    // Thirty valid characters follow the space, and trimming reaches only the ends of the token.
    QTest::newRow("space inside") << QStringLiteral("123: ") + s29 + u'x' << false;
    QTest::newRow("empty") << QString() << false;
}

void TestTokenVerification::format()
{
    QFETCH(QString, token);
    QFETCH(bool, accepted);
    const Outcome outcome = verify(token);
    if (!accepted) {
        QVERIFY(!outcome);
        QCOMPARE(outcome.error(), TokenVerificationError::invalidFormat());
        QCOMPARE(outcome.error().description(), QStringLiteral("Token format looks invalid."));
        // The default reply would have verified the bot, so a count of 0 shows that the format
        // check ran before any request.
        QCOMPARE(m_server->requests().size(), 0);
        return;
    }
    QVERIFY(outcome);
    const auto requests = m_server->requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().httpMethod, QByteArray("GET"));
    QCOMPARE(requests.first().target, ("/bot" + token.trimmed() + QStringLiteral("/getMe")).toUtf8());
}

void TestTokenVerification::answers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("kind"); // -1: verified
    QTest::addColumn<QString>("text"); // the description, or the display name when verified

    const int invalid = int(TokenVerificationError::Kind::invalidToken);
    const int network = int(TokenVerificationError::Kind::networkFailure);
    const int malformed = int(TokenVerificationError::Kind::malformedResponse);
    const QString unexpected = QStringLiteral("Telegram returned an unexpected response.");

    QTest::newRow("first name only") << 200
        << QByteArray(R"({"ok":true,"result":{"id":7012345678,"first_name":" Helper ","username":"helper_bot"}})") << -1
        << "Helper";
    // Both names are trimmed before they are joined by one space: " Ada\n" and "\tLovelace " give
    // "Ada Lovelace".
    QTest::newRow("first and last, trimmed") << 200
        << QByteArray(R"({"ok":true,"result":{"id":1,"first_name":" Ada\n","last_name":"\tLovelace ","username":"ada_bot"}})")
        << -1 << "Ada Lovelace";
    QTest::newRow("last name alone") << 200
        << QByteArray(R"({"ok":true,"result":{"id":1,"first_name":"","last_name":"Lovelace","username":"ada_bot"}})") << -1
        << "Lovelace";
    // Three spaces trim to nothing, so the username stands in as the display name.
    QTest::newRow("blank first name, no last") << 200
        << QByteArray(R"({"ok":true,"result":{"id":1,"first_name":"   ","username":"ada_bot"}})") << -1 << "ada_bot";
    // A name of the wrong type counts as absent, whereas a wrong type for the id, further down,
    // makes the whole response malformed.
    QTest::newRow("names of other types") << 200
        << QByteArray(R"({"ok":true,"result":{"id":1,"first_name":5,"last_name":null,"username":"ada_bot"}})") << -1
        << "ada_bot";
    QTest::newRow("HTTP error judged by the body") << 401
        << QByteArray(R"({"ok":true,"result":{"id":1,"first_name":"A","username":"a_bot"}})") << -1 << "A";
    QTest::newRow("ok false with description") << 401
        << QByteArray(R"({"ok":false,"error_code":401,"description":"Unauthorized"})") << invalid << "Unauthorized";
    QTest::newRow("ok false alone") << 200 << QByteArray(R"({"ok":false})") << invalid << "Token verification failed.";
    QTest::newRow("ok false, description not text") << 200 << QByteArray(R"({"ok":false,"description":7})") << invalid
        << "Token verification failed.";
    // A body that is not JSON is a network failure, while JSON of the wrong shape is malformed.
    // The text stays empty because answers() checks only the prefix and that a message exists.
    QTest::newRow("HTML page") << 502 << QByteArray("<html>Bad Gateway</html>") << network << "";
    QTest::newRow("JSON array") << 200 << QByteArray("[1,2]") << malformed << unexpected;
    QTest::newRow("ok missing") << 200 << QByteArray(R"({"result":{}})") << malformed << unexpected;
    QTest::newRow("ok as text") << 200 << QByteArray(R"({"ok":"true"})") << malformed << unexpected;
    QTest::newRow("result not an object") << 200 << QByteArray(R"({"ok":true,"result":true})") << malformed << unexpected;
    QTest::newRow("empty username") << 200 << QByteArray(R"({"ok":true,"result":{"id":1,"username":""}})") << malformed
        << unexpected;
    QTest::newRow("username missing") << 200 << QByteArray(R"({"ok":true,"result":{"id":1}})") << malformed << unexpected;
    QTest::newRow("id missing") << 200 << QByteArray(R"({"ok":true,"result":{"username":"a_bot"}})") << malformed
        << unexpected;
    QTest::newRow("id as text") << 200 << QByteArray(R"({"ok":true,"result":{"id":"1","username":"a_bot"}})") << malformed
        << unexpected;
}

void TestTokenVerification::answers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, kind);
    QFETCH(QString, text);

    m_server->enqueueReply(QStringLiteral("getMe"), FakeReply::raw(status, body));
    const Outcome outcome = verify(kToken);
    if (kind < 0) {
        // error() may be called only on a failed outcome, so the message is guarded in case the
        // macro evaluates it on success.
        QVERIFY2(outcome, outcome ? "" : qPrintable(outcome.error().description()));
        QCOMPARE(outcome->displayName, text);
        return;
    }
    QVERIFY(!outcome);
    QCOMPARE(int(outcome.error().kind()), kind);
    if (kind == int(TokenVerificationError::Kind::networkFailure)) {
        QVERIFY(outcome.error().description().startsWith(QStringLiteral("Network error: ")));
        QVERIFY(!outcome.error().message().isEmpty());
    } else {
        QCOMPARE(outcome.error().description(), text);
    }
}

void TestTokenVerification::refusedConnectionIsANetworkFailure()
{
    // Port 0 lets the system pick a free port. Closing the listener leaves nobody there, so the
    // connection is refused.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    qputenv("TELEGRAM_API_URL", QStringLiteral("http://127.0.0.1:%1").arg(port).toUtf8());

    const Outcome outcome = verify(kToken);
    QVERIFY(!outcome);
    QCOMPARE(outcome.error().kind(), TokenVerificationError::Kind::networkFailure);
    QVERIFY(outcome.error().description().startsWith(QStringLiteral("Network error: ")));
    // The request path contains the token, so an error text that quoted the URL would reveal its
    // secret half.
    QVERIFY2(!outcome.error().description().contains(kSecret), qPrintable(outcome.error().description()));

    qputenv("TELEGRAM_API_URL", "not an address");
    const Outcome malformed = verify(kToken);
    QVERIFY(!malformed);
    QCOMPARE(malformed.error(), TokenVerificationError::malformedResponse());
}

void TestTokenVerification::hostileAnswerIsCutOff_data()
{
    QTest::addColumn<HostedFile>("answer");
    QTest::addColumn<URLFetchError::Kind>("kind");
    for (const HostileAnswer &hostile : hostileAnswers())
        QTest::newRow(hostile.name) << hostile.file << hostile.kind;
}

// The outcome says only networkFailure for any of these answers. The probing fetcher keeps the
// underlying fetch error, which tells why the answer was cut off.
void TestTokenVerification::hostileAnswerIsCutOff()
{
    QFETCH(HostedFile, answer);
    QFETCH(URLFetchError::Kind, kind);
    FakeModelHost host;
    QVERIFY(host.listen());
    host.serve(QStringLiteral("/bot") + kToken + QStringLiteral("/getMe"), answer);
    qputenv("TELEGRAM_API_URL", host.baseUrl().toUtf8());
    auto fetcher = std::make_shared<ProbingFetcher>();
    QCoro::Task<Outcome> verifying = verifyBotToken(kToken, fetcher);
    QVERIFY(runUntil([&] { return !fetcher->errors.isEmpty(); }));
    const Outcome outcome = await(std::move(verifying));
    QVERIFY(!outcome);
    QCOMPARE(outcome.error().kind(), TokenVerificationError::Kind::networkFailure);
    // The entry can be empty, so it is checked before it is dereferenced.
    QVERIFY(fetcher->errors.first());
    QCOMPARE(fetcher->errors.first()->kind, kind);
}

void TestTokenVerification::descriptionsAndEquality()
{
    const Outcome verified = verify(kToken);
    QVERIFY(verified);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(*verified, (TokenVerificationResult{QStringLiteral("helper_bot"), QStringLiteral("Helper"), 7012345678}));
    QVERIFY(!(*verified == TokenVerificationResult{QStringLiteral("helper_bot"), QStringLiteral("Helper"), 7012345679}));

    QCOMPARE(TokenVerificationError::invalidToken(QStringLiteral("Unauthorized")).description(), QStringLiteral("Unauthorized"));
    QCOMPARE(TokenVerificationError::networkFailure(QStringLiteral("offline")).description(),
             QStringLiteral("Network error: offline"));
    QVERIFY(TokenVerificationError::invalidToken(QStringLiteral("a")) == TokenVerificationError::invalidToken(QStringLiteral("a")));
    // Both the message and the kind count in a comparison: here only the message differs, on the
    // next line only the kind.
    QVERIFY(TokenVerificationError::invalidToken(QStringLiteral("a")) != TokenVerificationError::invalidToken(QStringLiteral("b")));
    QVERIFY(TokenVerificationError::invalidToken(QStringLiteral("a")) != TokenVerificationError::networkFailure(QStringLiteral("a")));
}

QTEST_GUILESS_MAIN(TestTokenVerification)
#include "tst_TokenVerification.moc"
