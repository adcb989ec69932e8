/*
 * Checks the Telegram client against a local fake Bot API server: the exact bytes it sends, how
 * answers become results or errors, what it downloads, and that its secret stays out of error
 * texts. Every test row starts with a new server, fetcher and client, tied together through
 * TELEGRAM_API_URL. Table rows carry their calls as coroutine lambdas that reduce differently
 * typed results to one Outcome, so a single checker serves many methods. Errors are printed along
 * the way because the last test reruns the others in a child process and searches what they
 * printed for the secret.
 */
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/telegram/TelegramBotClient.h"

#include "support/FakeBotApiServer.h"
#include "support/ProbingFetcher.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <functional>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

const QString kToken = QStringLiteral("123456789:AAH-fakeSecretTokenForTests_0123456789");
// Everything after the first colon. The searches look for this part alone, so the number before
// the colon may appear in error texts.
const QString kSecret = kToken.section(u':', 1);

// Every error text the tests see is printed, so the output check below covers it.
void show(const TelegramError &error)
{
    qInfo().noquote() << "error:" << error.description();
}

// The defaults are the values resultsAreReturned expects back. The chat has to be there:
// errorMapping has a row where a message without one cannot be decoded.
Json messageJson(qint64 id = 42, qint64 chatId = -1001234567890)
{
    return Json{{"message_id", id}, {"chat", {{"id", chatId}, {"type", "supergroup"}}}, {"date", 1700000000}};
}

// QStringLiteral inside a coroutine lambda trips g++ 12.
QString S(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// Listening on port 0 lets the system choose a free port. Once the probe is closed nothing listens
// there, so a connection to that port is refused.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// The third field stays unset and must leave no trace in the JSON; keyboardIsSentAsJsonText counts
// the button's members to make sure.
TGInlineKeyboardMarkup oneButton()
{
    return TGInlineKeyboardMarkup{{{TGInlineKeyboardButton{QStringLiteral("Allow"), QStringLiteral("perm:1"), std::nullopt}}}};
}

// Outcome of one call, reduced so that table rows can share a checker.
struct Outcome {
    bool ok = false;
    // Set by outcomeOf only when ok is false. A default Outcome is a failure without an error, so
    // check before reading it.
    std::optional<TelegramError> error;
};

// Drops the value of a success and keeps only that it succeeded, which gives calls with different
// result types the same signature. A failure is printed here, so table rows need no show of their
// own.
template<typename T>
Outcome outcomeOf(const TelegramResult<T> &result)
{
    if (result)
        return {true, std::nullopt};
    show(result.error());
    return {false, result.error()};
}

using Call = std::function<QCoro::Task<Outcome>(TelegramAPIClient &)>;

} // namespace

// QTest keeps table cells as QVariant, so a type used in addColumn and QFETCH has to be known to
// the meta type system.
Q_DECLARE_METATYPE(Call)

Q_DECLARE_METATYPE(tessivane::test::HostedFile)
Q_DECLARE_METATYPE(tessivane::URLFetchError::Kind)

class TestTelegramBotClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QTest calls init and cleanup around each row of a test, and a slot ending in _data fills the
    // table of the test it is named after. A test added here is also rerun by noTokenInTestOutput,
    // which finds the private slots by reflection.
    void init();
    void cleanup();

    void hostileAnswersAreCutOff_data();
    void hostileAnswersAreCutOff();

    void jsonRequestBodies_data();
    void jsonRequestBodies();
    void keyboardIsSentAsJsonText();
    void multipartBodies_data();
    void multipartBodies();
    void boundaryIsFreshPerUpload();
    void resultsAreReturned();
    void errorMapping_data();
    void errorMapping();
    void transportFailuresNeverShowTheToken_data();
    void transportFailuresNeverShowTheToken();
    void stoppingCancelsAHeldPoll();
    void downloads_data();
    void downloads();
    void malformedTokensMakeNoClient_data();
    void malformedTokensMakeNoClient();
    void invalidBaseAddressSendsNothing();
    void errorTextsAreRedacted();
    void noTokenInTestOutput();

private:
    std::unique_ptr<FakeBotApiServer> m_server;
    std::shared_ptr<NetworkAccessFetcher> m_fetcher;
    std::shared_ptr<TelegramBotClient> m_client;
};

void TestTelegramBotClient::init()
{
    m_server = std::make_unique<FakeBotApiServer>();
    QVERIFY(m_server->listen());
    // The address is in the environment before the client is created. Tests that need another
    // address set the variable and then create a new client, and they keep the same order.
    qputenv("TELEGRAM_API_URL", m_server->baseUrl().toUtf8());
    m_fetcher = std::make_shared<NetworkAccessFetcher>();
    auto client = TelegramBotClient::create(kToken, m_fetcher);
    QVERIFY(client);
    m_client = *client;
    // These methods return an object or a list that the client decodes, or would get one from the
    // real service. Methods without a reply here, such as deleteMessage, rely on what the server
    // answers by itself, and jsonRequestBodies expects them to succeed too.
    m_server->setDefaultReply(QStringLiteral("sendMessage"), FakeReply::ok(messageJson()));
    m_server->setDefaultReply(QStringLiteral("editMessageText"), FakeReply::ok(messageJson()));
    m_server->setDefaultReply(QStringLiteral("sendVoice"), FakeReply::ok(messageJson()));
    m_server->setDefaultReply(QStringLiteral("sendDocument"), FakeReply::ok(messageJson()));
    m_server->setDefaultReply(QStringLiteral("getFile"),
                              FakeReply::ok(Json{{"file_id", "f"}, {"file_unique_id", "u"}, {"file_path", "voice/f.oga"}}));
    m_server->setDefaultReply(QStringLiteral("getUpdates"), FakeReply::ok(Json::array()));
}

void TestTelegramBotClient::cleanup()
{
    // Released in the reverse order of init: the client before the fetcher it was given, and both
    // before the server they talk to.
    m_client.reset();
    m_fetcher.reset();
    m_server.reset();
    qunsetenv("TELEGRAM_API_URL");
}

void TestTelegramBotClient::jsonRequestBodies_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QByteArray>("body");

    // The expected body is written as a raw string, so the quotes and backslashes in a row are the
    // very bytes that go over the wire.
    auto row = [](const char *name, const char *method, const char *body, Call call) {
        QTest::newRow(name) << call << QString::fromLatin1(method) << QByteArray(body);
    };
    // An offset is sent only when it is positive: 0 here and -3 below give the same body without
    // the member, while 1 is sent as it is.
    row("getUpdates from 0 sends no offset", "getUpdates", R"({"timeout":30,"allowed_updates":["message","callback_query"]})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> { co_return outcomeOf(co_await c.getUpdates(0)); });
    row("getUpdates from 1", "getUpdates", R"({"timeout":30,"offset":1,"allowed_updates":["message","callback_query"]})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> { co_return outcomeOf(co_await c.getUpdates(1)); });
    row("getUpdates negative offset", "getUpdates", R"({"timeout":30,"allowed_updates":["message","callback_query"]})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> { co_return outcomeOf(co_await c.getUpdates(-3)); });
    // 9007199254740993 is 2^53 + 1, which a double cannot hold. If the number passed through a
    // double on its way into the JSON, the body would end in 992.
    row("getUpdates large offset", "getUpdates", R"({"timeout":30,"offset":9007199254740993,"allowed_updates":["message","callback_query"]})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> { co_return outcomeOf(co_await c.getUpdates(9007199254740993)); });
    row("sendMessage plain", "sendMessage", R"({"chat_id":-1001234567890,"text":"héllo 🎉"})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> {
            co_return outcomeOf(co_await c.sendMessage(-1001234567890, S("héllo 🎉")));
        });
    // The keyboard is JSON text inside a JSON string, hence the escaped quotes within
    // reply_markup.
    row("sendMessage HTML with keyboard", "sendMessage",
        R"({"chat_id":5,"text":"<b>x</b>","parse_mode":"HTML","reply_markup":"{\"inline_keyboard\":[[{\"text\":\"Allow\",\"callback_data\":\"perm:1\"}]]}"})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> {
            co_return outcomeOf(co_await c.sendMessage(5, S("<b>x</b>"), oneButton(), S("HTML")));
        });
    row("editMessageText plain", "editMessageText", R"({"chat_id":5,"message_id":77,"text":"Working…"})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> {
            co_return outcomeOf(co_await c.editMessageText(5, 77, S("Working…")));
        });
    // An empty keyboard still goes out, as an empty list, and that is what takes the buttons off a
    // message. With no keyboard argument, as in the row above, reply_markup is left out.
    row("editMessageText removes keyboard", "editMessageText",
        R"({"chat_id":5,"message_id":77,"text":"t","parse_mode":"HTML","reply_markup":"{\"inline_keyboard\":[]}"})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> {
            co_return outcomeOf(
                co_await c.editMessageText(5, 77, S("t"), S("HTML"), TGInlineKeyboardMarkup{}));
        });
    row("deleteMessage", "deleteMessage", R"({"chat_id":-5,"message_id":8})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> { co_return outcomeOf(co_await c.deleteMessage(-5, 8)); });
    row("sendChatAction", "sendChatAction", R"({"chat_id":5,"action":"record_voice"})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> {
            co_return outcomeOf(co_await c.sendChatAction(5, S("record_voice")));
        });
    row("setMessageReaction", "setMessageReaction",
        R"({"chat_id":5,"message_id":9,"reaction":[{"type":"emoji","emoji":"👀"}]})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> {
            co_return outcomeOf(co_await c.setMessageReaction(5, 9, S("👀")));
        });
    // A missing text leaves the member out; it is not sent as null or as an empty string.
    row("answerCallbackQuery without text", "answerCallbackQuery", R"({"callback_query_id":"q1"})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> {
            co_return outcomeOf(co_await c.answerCallbackQuery(S("q1")));
        });
    row("answerCallbackQuery with text", "answerCallbackQuery", R"({"callback_query_id":"q1","text":"Allowed"})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> {
            co_return outcomeOf(co_await c.answerCallbackQuery(S("q1"), S("Allowed")));
        });
    row("setMyCommands", "setMyCommands",
        R"({"commands":[{"command":"new","description":"Start over"},{"command":"stop","description":"Stop"}]})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> {
            QList<TGBotCommand> commands;
            commands.append(TGBotCommand{S("new"), S("Start over")});
            commands.append(TGBotCommand{S("stop"), S("Stop")});
            co_return outcomeOf(co_await c.setMyCommands(commands));
        });
    row("setMyCommands empty", "setMyCommands", R"({"commands":[]})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> { co_return outcomeOf(co_await c.setMyCommands(QList<TGBotCommand>())); });
    // A method without parameters still posts an empty object, not an empty body.
    row("getWebhookInfo", "getWebhookInfo", R"({})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> { co_return outcomeOf(co_await c.getWebhookInfo()); });
    // The call passes no argument, so this row pins the default: false is sent explicitly and
    // updates still waiting are kept.
    row("deleteWebhook keeps pending updates", "deleteWebhook", R"({"drop_pending_updates":false})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> { co_return outcomeOf(co_await c.deleteWebhook()); });
    row("getFile", "getFile", R"({"file_id":"AgAD-x"})",
        [](TelegramAPIClient &c) -> QCoro::Task<Outcome> { co_return outcomeOf(co_await c.getFile(S("AgAD-x"))); });
}

void TestTelegramBotClient::jsonRequestBodies()
{
    QFETCH(Call, call);
    QFETCH(QString, method);
    QFETCH(QByteArray, body);

    const Outcome outcome = await(call(*m_client));
    QVERIFY(outcome.ok);
    const auto requests = m_server->requests();
    // Exactly one request: a silent retry or an extra call would fail here.
    QCOMPARE(requests.size(), 1);
    const RecordedRequest &request = requests.first();
    QCOMPARE(request.httpMethod, QByteArray("POST"));
    // The token is part of the request path. An error text that quotes the address therefore
    // quotes the token as well, which is why the redaction tests exist.
    QCOMPARE(request.target, ("/bot" + kToken + u'/' + method).toUtf8());
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    QVERIFY(request.jsonBody);
    // Compact JSON with the members in the order the calls list them.
    QCOMPARE(request.body, body);
}

void TestTelegramBotClient::keyboardIsSentAsJsonText()
{
    QVERIFY(await(m_client->sendMessage(1, QStringLiteral("x"), oneButton())));
    const Json &markup = m_server->requests().first().params["reply_markup"];
    // The client serializes the keyboard first and puts the text into the body, so the value is a
    // string and has to be parsed a second time.
    QVERIFY(markup.is_string());
    const auto inner = nlohmann::json::parse(markup.get<std::string>());
    QCOMPARE(inner.size(), size_t(1));
    // Two members only: a field that oneButton leaves unset must not turn up as null.
    QCOMPARE(inner["inline_keyboard"][0][0].size(), size_t(2));
    QVERIFY(inner["inline_keyboard"][0][0].contains("text"));
    QVERIFY(inner["inline_keyboard"][0][0].contains("callback_data"));
}

void TestTelegramBotClient::multipartBodies_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QByteArray>("expected"); // "{B}" stands for the boundary

    // The length is passed because the bytes hold a zero, at which a plain C string would end:
    // four letters, two control bytes, CR LF, two dashes, B and 0xff make 12. The line break
    // followed by dashes resembles a boundary line and must still arrive unchanged.
    const QByteArray ogg("OggS\x00\x02\r\n--B\xff", 12);
    // The parts have a fixed order: chat id, file, caption. The caption goes out as raw UTF-8, so
    // the accented letter takes two bytes.
    QTest::newRow("voice, negative chat, caption")
        << Call([ogg](TelegramAPIClient &c) -> QCoro::Task<Outcome> {
               co_return outcomeOf(co_await c.sendVoice(-1001234567890, ogg, S("Réponse")));
           })
        << S("sendVoice")
        << ("--{B}\r\nContent-Disposition: form-data; name=\"chat_id\"\r\n\r\n-1001234567890\r\n"
            "--{B}\r\nContent-Disposition: form-data; name=\"voice\"; filename=\"voice.ogg\"\r\nContent-Type: audio/ogg\r\n\r\n"
            + ogg
            + "\r\n--{B}\r\nContent-Disposition: form-data; name=\"caption\"\r\n\r\nR\xc3\xa9ponse\r\n"
              "--{B}--\r\n");
    // Without a caption the part is missing altogether, and the closing boundary follows the file
    // directly.
    QTest::newRow("voice without caption")
        << Call([ogg](TelegramAPIClient &c) -> QCoro::Task<Outcome> { co_return outcomeOf(co_await c.sendVoice(7, ogg)); })
        << S("sendVoice")
        << ("--{B}\r\nContent-Disposition: form-data; name=\"chat_id\"\r\n\r\n7\r\n"
            "--{B}\r\nContent-Disposition: form-data; name=\"voice\"; filename=\"voice.ogg\"\r\nContent-Type: audio/ogg\r\n\r\n"
            + ogg + "\r\n--{B}--\r\n");
    // In a form the keyboard is the JSON text itself. It needs no escaped quotes here, unlike in a
    // JSON body, where it sits inside a string.
    QTest::newRow("voice with keyboard")
        << Call([](TelegramAPIClient &c) -> QCoro::Task<Outcome> {
               co_return outcomeOf(co_await c.sendVoice(7, "v", std::nullopt, oneButton()));
           })
        << S("sendVoice")
        << QByteArray("--{B}\r\nContent-Disposition: form-data; name=\"chat_id\"\r\n\r\n7\r\n"
                      "--{B}\r\nContent-Disposition: form-data; name=\"voice\"; filename=\"voice.ogg\"\r\nContent-Type: audio/ogg\r\n\r\nv\r\n"
                      "--{B}\r\nContent-Disposition: form-data; name=\"reply_markup\"\r\n\r\n"
                      R"({"inline_keyboard":[[{"text":"Allow","callback_data":"perm:1"}]]})"
                      "\r\n--{B}--\r\n");
    // A name with accents is put into the header as raw UTF-8, and the space in it stays. The part
    // is labelled application/octet-stream although the name ends in .csv.
    QTest::newRow("document")
        << Call([](TelegramAPIClient &c) -> QCoro::Task<Outcome> {
               co_return outcomeOf(co_await c.sendDocument(5, "a,b\n1,2\n", S("report été.csv")));
           })
        << S("sendDocument")
        << QByteArray("--{B}\r\nContent-Disposition: form-data; name=\"chat_id\"\r\n\r\n5\r\n"
                      "--{B}\r\nContent-Disposition: form-data; name=\"document\"; filename=\"report \xc3\xa9t\xc3\xa9.csv\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\na,b\n1,2\n\r\n--{B}--\r\n");
    // A file name can come from the agent: it must not end the quoted string or the header line.
    QTest::newRow("document name with quote and line break")
        << Call([](TelegramAPIClient &c) -> QCoro::Task<Outcome> {
               // The quote becomes %22, the carriage return %0D and the line feed %0A, while
               // spaces, semicolons and equals signs stay as they are. The empty keyboard shows
               // that here, too, an empty one still gets its own part.
               co_return outcomeOf(co_await c.sendDocument(5, "x", S("a\"; name=\"chat_id\r\nX: y.txt"),
                                                           TGInlineKeyboardMarkup{}));
           })
        << S("sendDocument")
        << QByteArray("--{B}\r\nContent-Disposition: form-data; name=\"chat_id\"\r\n\r\n5\r\n"
                      "--{B}\r\nContent-Disposition: form-data; name=\"document\"; filename=\"a%22; name=%22chat_id%0D%0AX: y.txt\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\nx\r\n"
                      "--{B}\r\nContent-Disposition: form-data; name=\"reply_markup\"\r\n\r\n{\"inline_keyboard\":[]}\r\n--{B}--\r\n");
}

void TestTelegramBotClient::multipartBodies()
{
    QFETCH(Call, call);
    QFETCH(QString, method);
    QFETCH(QByteArray, expected);

    // A capturing coroutine lambda reads its captures from the closure, not from the coroutine
    // frame. The closure lives in the local variable call, which outlasts the await, so the
    // captured audio bytes stay valid until the request is done.
    const Outcome outcome = await(call(*m_client));
    QVERIFY(outcome.ok);
    const auto requests = m_server->requests();
    QCOMPARE(requests.size(), 1);
    const RecordedRequest &request = requests.first();
    QCOMPARE(request.httpMethod, QByteArray("POST"));
    QCOMPARE(request.target, ("/bot" + kToken + u'/' + method).toUtf8());

    // The pattern is anchored at both ends, so a quoted boundary or a further parameter would
    // fail. The boundary is captured because it differs from run to run and is needed for the body
    // below.
    static const QRegularExpression contentType(
        QStringLiteral("^multipart/form-data; boundary=(Boundary-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})$"));
    const auto match = contentType.match(QString::fromLatin1(request.contentType));
    QVERIFY2(match.hasMatch(), request.contentType.constData());
    const QByteArray boundary = match.captured(1).toLatin1();
    // Only the placeholders are replaced. The audio bytes contain "--B" without braces, so they
    // are left alone.
    expected.replace("{B}", boundary);
    QCOMPARE(request.body, expected);

    // The fake's own parser sees the parts in order.
    QVERIFY(request.parts.size() >= 2);
    QCOMPARE(request.parts[0].name, QStringLiteral("chat_id"));
    // The second part is the file in every row, whatever follows it.
    QVERIFY(request.parts[1].fileName.has_value());
}

void TestTelegramBotClient::boundaryIsFreshPerUpload()
{
    // Both uploads have the same content, so a boundary derived from the content would repeat and
    // be noticed.
    QVERIFY(await(m_client->sendVoice(1, "a")));
    QVERIFY(await(m_client->sendVoice(1, "a")));
    const auto requests = m_server->requests();
    QCOMPARE(requests.size(), 2);
    // The boundary is the only part of this header that varies, as multipartBodies shows, so
    // different headers mean different boundaries.
    QVERIFY(requests[0].contentType != requests[1].contentType);
}

void TestTelegramBotClient::resultsAreReturned()
{
    const auto sent = await(m_client->sendMessage(1, QStringLiteral("x")));
    QVERIFY(sent);
    // 42 and the chat id are the defaults of messageJson, which init set as the answer to
    // sendMessage.
    QCOMPARE(sent->messageId, 42);
    QCOMPARE(sent->chat.id, -1001234567890);

    const auto file = await(m_client->getFile(QStringLiteral("f")));
    QVERIFY(file);
    QCOMPARE(file->filePath, QStringLiteral("voice/f.oga"));

    Json update = Json{{"update_id", 900}, {"message", messageJson(3, 99)}};
    // A queued reply is used in place of the default empty list from init. The second update has
    // an id and nothing else, which is still a valid update.
    m_server->enqueueReply(QStringLiteral("getUpdates"), FakeReply::ok(Json::array({update, Json{{"update_id", 901}}})));
    const auto updates = await(m_client->getUpdates(900));
    QVERIFY(updates);
    QCOMPARE(updates->size(), 2);
    QCOMPARE(updates->at(0).message->chat.id, 99);
    QCOMPARE(updates->at(1).updateId, 901);

    // One broken update must not make the bot deaf: it comes back empty, so the
    // poller moves past it, and its neighbours are kept.
    Json broken = Json{{"update_id", 902}, {"message", Json{{"message_id", "not a number"}}}};
    m_server->enqueueReply(QStringLiteral("getUpdates"),
                           FakeReply::ok(Json::array({update, broken, Json{{"update_id", 903}}})));
    const auto mixed = await(m_client->getUpdates(900));
    QVERIFY(mixed);
    QCOMPARE(mixed->size(), 3);
    QCOMPARE(mixed->at(1).updateId, 902);
    // The message that could not be read is gone, but the id 902 survives, and the id is what a
    // poller needs to ask for the updates after it.
    QVERIFY(!mixed->at(1).message && !mixed->at(1).callbackQuery);
    QCOMPARE(mixed->at(2).updateId, 903);
    // Without a readable update_id there is no way past it: the batch fails.
    m_server->enqueueReply(QStringLiteral("getUpdates"), FakeReply::ok(Json::array({update, Json{{"message", 1}}})));
    // The same good update 900 is in this batch and is lost with it, in contrast to the case
    // above.
    QVERIFY(!await(m_client->getUpdates(900)));

    // For getUpdates a missing result means an empty batch. For sendMessage and getFile the same
    // answer is an error, as errorMapping shows.
    m_server->enqueueReply(QStringLiteral("getUpdates"), FakeReply::raw(200, R"({"ok":true})"));
    const auto none = await(m_client->getUpdates(0));
    QVERIFY(none);
    QVERIFY(none->isEmpty());

    const auto voice = await(m_client->sendVoice(1, "x"));
    QVERIFY(voice);
    QCOMPARE(voice->messageId, 42);
}

void TestTelegramBotClient::errorMapping_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("kind"); // -1: success
    QTest::addColumn<QString>("description");

    // The kinds are stored as int so that the column can also hold -1 for success.
    const int api = int(TelegramError::Kind::apiError);
    const int rate = int(TelegramError::Kind::rateLimited);
    const int undecodable = int(TelegramError::Kind::undecodable);

    QTest::newRow("rate limited") << "sendMessage" << 429
        << QByteArray(R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 7","parameters":{"retry_after":7}})")
        << rate << "Rate limited, retry after 7s";
    // The retry_after value alone makes this a rate limit: the HTTP status is 200, there is no
    // error code, and a wait of 0 seconds still counts.
    QTest::newRow("rate limited without code") << "deleteMessage" << 200
        << QByteArray(R"({"ok":false,"parameters":{"retry_after":0}})") << rate << "Rate limited, retry after 0s";
    // Having parameters is not enough. Without retry_after the answer is an ordinary API error
    // with its own code and text.
    QTest::newRow("parameters without retry_after") << "sendMessage" << 400
        << QByteArray(R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found","parameters":{"migrate_to_chat_id":-100}})")
        << api << "Telegram API error 400: Bad Request: chat not found";
    // With neither code nor description, 0 and "Unknown error" fill the gaps.
    QTest::newRow("only ok false") << "deleteMessage" << 200 << QByteArray(R"({"ok":false})") << api
        << "Telegram API error 0: Unknown error";
    QTest::newRow("needed result missing") << "sendMessage" << 200 << QByteArray(R"({"ok":true})") << api
        << "Telegram API error 0: No result";
    // A null result counts as missing. The code and description that came with the answer win over
    // the fillers 0 and "No result" of the row before.
    QTest::newRow("needed result null, own text") << "getFile" << 200
        << QByteArray(R"({"ok":true,"result":null,"error_code":3,"description":"odd"})") << api << "Telegram API error 3: odd";
    // deleteMessage has no value to hand back, so ok is enough. The next row shows the same for
    // editMessageText, although the service may answer it with a message.
    QTest::newRow("result not needed") << "deleteMessage" << 200 << QByteArray(R"({"ok":true})") << -1 << "";
    QTest::newRow("edit ignores the message") << "editMessageText" << 200 << QByteArray(R"({"ok":true})") << -1 << "";
    // The body decides: with ok true the call succeeds in spite of HTTP 500.
    QTest::newRow("envelope judged, not the status") << "deleteMessage" << 500
        << QByteArray(R"({"ok":true,"result":true})") << -1 << "";
    QTest::newRow("403 envelope") << "sendChatAction" << 403
        << QByteArray(R"({"ok":false,"error_code":403,"description":"Forbidden: bot was blocked by the user"})") << api
        << "Telegram API error 403: Forbidden: bot was blocked by the user";
    // An empty description in these rows means that the text comes from the decoder; the checker
    // then asks only that there is some.
    QTest::newRow("502 HTML page") << "sendMessage" << 502 << QByteArray("<html><body>Bad Gateway</body></html>")
        << undecodable << "";
    // deleteMessage can do without a result, but one that is present must have the right type.
    QTest::newRow("result of the wrong type") << "deleteMessage" << 200 << QByteArray(R"({"ok":true,"result":{"x":1}})")
        << undecodable << "";
    QTest::newRow("message without chat") << "sendMessage" << 200
        << QByteArray(R"({"ok":true,"result":{"message_id":1,"date":1}})") << undecodable << "";
    // An update_id given as text cannot be read, so the whole batch fails, including the good
    // update 1.
    QTest::newRow("updates batch with a bad update") << "getUpdates" << 200
        << QByteArray(R"({"ok":true,"result":[{"update_id":1},{"update_id":"2"}]})") << undecodable << "";
    // An upload takes another body format but is judged by the same rules as the JSON calls.
    QTest::newRow("voice upload without result") << "sendVoice" << 200 << QByteArray(R"({"ok":true,"result":null})") << api
        << "Telegram API error 0: No result";
}

void TestTelegramBotClient::errorMapping()
{
    QFETCH(QString, method);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, kind);
    QFETCH(QString, description);

    m_server->enqueueReply(method, FakeReply::raw(status, body));
    // Starts as a failure without an error. If a row names a method that has no branch below, no
    // request is sent and the count check after the chain stops the test before the missing error
    // is read.
    Outcome outcome;
    if (method == u"sendMessage")
        outcome = outcomeOf(await(m_client->sendMessage(1, QStringLiteral("x"))));
    else if (method == u"deleteMessage")
        outcome = outcomeOf(await(m_client->deleteMessage(1, 2)));
    else if (method == u"editMessageText")
        outcome = outcomeOf(await(m_client->editMessageText(1, 2, QStringLiteral("x"))));
    else if (method == u"getFile")
        outcome = outcomeOf(await(m_client->getFile(QStringLiteral("f"))));
    else if (method == u"sendChatAction")
        outcome = outcomeOf(await(m_client->sendChatAction(1, QStringLiteral("typing"))));
    else if (method == u"getUpdates")
        outcome = outcomeOf(await(m_client->getUpdates(0)));
    else if (method == u"sendVoice")
        outcome = outcomeOf(await(m_client->sendVoice(1, "x")));
    QCOMPARE(m_server->requests(method).size(), 1);

    if (kind < 0) {
        QVERIFY2(outcome.ok, outcome.error ? qPrintable(outcome.error->description()) : "");
        return;
    }
    QVERIFY(!outcome.ok);
    // Reading the error is fine here: each branch went through outcomeOf, which sets it on
    // failure.
    QCOMPARE(int(outcome.error->kind()), kind);
    if (!description.isEmpty())
        QCOMPARE(outcome.error->description(), description);
    else
        QVERIFY(!outcome.error->description().isEmpty()); // the decoder's own text
    // The expected wait is taken from the description: "Rate limited, retry after 7s" has the last
    // word "7s", and without its final letter that is 7.
    if (outcome.error->kind() == TelegramError::Kind::rateLimited)
        QCOMPARE(outcome.error->retryAfter(), description.section(u' ', -1).chopped(1).toLongLong());
}

void TestTelegramBotClient::transportFailuresNeverShowTheToken_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::newRow("refused connection") << "refused";
    QTest::newRow("dropped connection") << "drop";
}

void TestTelegramBotClient::transportFailuresNeverShowTheToken()
{
    QFETCH(QString, scenario);
    if (scenario == u"refused") {
        // The client from init was made for the running server, so a new one is created once the
        // variable points to a port where nobody listens.
        qputenv("TELEGRAM_API_URL", QStringLiteral("http://127.0.0.1:%1").arg(closedPort()).toUtf8());
        m_client = *TelegramBotClient::create(kToken, m_fetcher);
    } else {
        // Here the server does take the connection, then drops it without an answer. Both methods
        // are set because a plain call and an upload are tried below.
        m_server->setDefaultReply(QStringLiteral("sendMessage"), FakeReply::drop());
        m_server->setDefaultReply(QStringLiteral("sendVoice"), FakeReply::drop());
    }

    const auto sent = await(m_client->sendMessage(1, QStringLiteral("x")));
    QVERIFY(!sent);
    show(sent.error());
    QCOMPARE(sent.error().kind(), TelegramError::Kind::networkError);
    QVERIFY(sent.error().description().startsWith(QStringLiteral("Network error: ")));
    // The prefix alone would tell the user nothing, so some cause has to follow it.
    QVERIFY(sent.error().description().size() > QStringLiteral("Network error: ").size());
    QVERIFY2(!sent.error().description().contains(kSecret), qPrintable(sent.error().description()));

    // The upload is checked separately from the JSON call, because its failure must be mapped and
    // redacted in the same way.
    const auto voice = await(m_client->sendVoice(1, "x"));
    QVERIFY(!voice);
    show(voice.error());
    QCOMPARE(voice.error().kind(), TelegramError::Kind::networkError);
    QVERIFY(!voice.error().description().contains(kSecret));
}

void TestTelegramBotClient::stoppingCancelsAHeldPoll()
{
    // The answer is held back for 30 seconds, so a poll that ends promptly was ended by the stop
    // request and not by a reply.
    m_server->setDefaultReply(QStringLiteral("getUpdates"), FakeReply::ok(Json::array()).after(30s));
    std::stop_source source;
    // The stop comes once the server has the request, so it interrupts a poll that is under way
    // and not one that was never sent.
    connect(m_server.get(), &FakeBotApiServer::requestReceived, this, [&] { source.request_stop(); });
    const auto updates = await(m_client->getUpdates(5, source.get_token()));
    QVERIFY(!updates);
    show(updates.error());
    QCOMPARE(updates.error().kind(), TelegramError::Kind::networkError);
    // A cancelled poll has the same kind as a lost connection. isCancellation is what tells the
    // two apart, so a caller can avoid treating a wanted stop as a failure.
    QVERIFY(updates.error().isCancellation());
}

void TestTelegramBotClient::downloads_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("kind"); // -1: the file's bytes
    QTest::addColumn<bool>("sent");

    // One kind covers both a path the client will not ask for and an answer that is not the file.
    // The sent column tells them apart: it is false when no request may leave the client.
    const int refused = int(TelegramError::Kind::invalidResponse);
    QTest::newRow("plain path") << "photos/file_12.jpg" << 200 << -1 << true;
    QTest::newRow("two dots") << "photos/../../etc/passwd" << 200 << refused << false;
    // The rule holds for a path that is nothing but dots as well, not only for dots between
    // slashes.
    QTest::newRow("dots alone") << ".." << 200 << refused << false;
    QTest::newRow("two slashes") << "photos//file.jpg" << 200 << refused << false;
    QTest::newRow("accented letter") << "photos/caf\u00e9.jpg" << 200 << refused << false;
    QTest::newRow("line break") << "photos/a\r\nb.jpg" << 200 << refused << false;
    // An error page has a body too. It must not be handed over as if it were the file, so the
    // status decides; compare errorMapping, where the envelope does.
    QTest::newRow("error page is not the file") << "photos/gone.jpg" << 404 << refused << true;
    QTest::newRow("server error") << "photos/broken.jpg" << 500 << refused << true;
}

void TestTelegramBotClient::downloads()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(int, kind);
    QFETCH(bool, sent);

    // The length is given because of the zero byte in the middle: eight bytes up to the 0x01 and
    // six for " bytes" make 14.
    const QByteArray bytes("\x89PNG\r\n\x00\x01 bytes", 14);
    // The file is hosted even for paths that must not be requested. Their failure therefore comes
    // from the client and not from a file that is missing.
    m_server->setFile(path, status == 200 ? bytes : QByteArray("<html>error</html>"), status);
    const auto file = await(m_client->downloadFile(path));
    QCOMPARE(m_server->requests().size(), sent ? 1 : 0);
    if (sent) {
        QCOMPARE(m_server->requests().first().httpMethod, QByteArray("GET"));
        // Files live below /file/bot and the token, not below /bot as methods do, and are fetched
        // with GET.
        QCOMPARE(m_server->requests().first().target, ("/file/bot" + kToken + u'/' + path).toUtf8());
    }
    if (kind < 0) {
        QVERIFY(file);
        QCOMPARE(file->bytes, bytes);
        return;
    }
    QVERIFY(!file);
    show(file.error());
    QCOMPARE(int(file.error().kind()), kind);
    // The text is the same for a refused path and for an error status, and it repeats neither the
    // path nor the page.
    QCOMPARE(file.error().description(), QStringLiteral("Invalid response from Telegram API"));
}

void TestTelegramBotClient::hostileAnswersAreCutOff_data()
{
    QTest::addColumn<bool>("file");
    QTest::addColumn<HostedFile>("answer");
    QTest::addColumn<URLFetchError::Kind>("kind");
    // Each answer is tried twice, as the reply to a method and as a file, because the client
    // reports the two under different error kinds.
    for (const HostileAnswer &hostile : hostileAnswers()) {
        QTest::newRow(qPrintable(QStringLiteral("method, ") + QLatin1String(hostile.name)))
            << false << hostile.file << hostile.kind;
        QTest::newRow(qPrintable(QStringLiteral("file, ") + QLatin1String(hostile.name)))
            << true << hostile.file << hostile.kind;
    }
    // getFile said 1000 bytes: a longer body is not the file.
    QTest::newRow("file longer than getFile said") << true << HostedFile::generated(5000) << URLFetchError::Kind::TooLarge;
    // A chunked answer does not announce its length, so the excess over 1000 can be noticed only
    // by counting the bytes as they arrive.
    QTest::newRow("file longer than getFile said, chunked")
        << true << HostedFile::generated(5000, HostedFile::Framing::Chunked) << URLFetchError::Kind::TooLarge;
}

void TestTelegramBotClient::hostileAnswersAreCutOff()
{
    QFETCH(bool, file);
    QFETCH(HostedFile, answer);
    QFETCH(URLFetchError::Kind, kind);
    FakeModelHost host;
    QVERIFY(host.listen());
    // Both addresses serve the same answer, and the file column decides which of them is asked.
    // This host takes the place of the server from init for the client created below.
    host.serve(QStringLiteral("/bot") + kToken + QStringLiteral("/sendMessage"), answer);
    host.serve(QStringLiteral("/file/bot") + kToken + QStringLiteral("/voice/a.oga"), answer);
    qputenv("TELEGRAM_API_URL", host.baseUrl().toUtf8());
    // The client reports its own kind of error. This fetcher keeps the underlying fetch errors, so
    // the test can also see why the transfer was cut off.
    auto fetcher = std::make_shared<ProbingFetcher>();
    const auto client = TelegramBotClient::create(kToken, fetcher);
    QVERIFY(client);

    bool failed = false;
    // The client and the flags are parameters and not captures: the lambda object is gone at the
    // end of this statement, while the coroutine is still suspended. The shared pointer is copied
    // into the coroutine frame. The flag is a reference to a local, so the task has to finish
    // before this function returns.
    QCoro::Task<> call = [](std::shared_ptr<TelegramAPIClient> api, bool file, bool &failed) -> QCoro::Task<> {
        if (file) {
            // 1000 is the size limit for the file. The generated rows send 5000 bytes and so go
            // over it.
            const auto fetched = co_await api->downloadFile(QStringLiteral("voice/a.oga"), {}, 1000);
            // A failed download has a kind of its own, while the same trouble during a method call
            // is a network error.
            failed = !fetched && fetched.error().kind() == TelegramError::Kind::downloadFailed;
        } else {
            const auto sent = co_await api->sendMessage(1, QStringLiteral("x"));
            failed = !sent && sent.error().kind() == TelegramError::Kind::networkError;
        }
    }(*client, file, failed);
    // Waits for the recorded error before awaiting the task. If the transfer were never cut off,
    // await would hold the test forever, whereas this check can fail.
    QVERIFY(runUntil([&] { return !fetcher->errors.isEmpty(); }));
    await(std::move(call));
    QVERIFY(failed);
    // The entries are tested before they are followed, as a fetch may be recorded without an
    // error.
    QVERIFY(fetcher->errors.first());
    QCOMPARE(fetcher->errors.first()->kind, kind);
}

void TestTelegramBotClient::malformedTokensMakeNoClient_data()
{
    QTest::addColumn<QString>("token");
    QTest::newRow("empty") << QString();
    // The secret has 30 characters, which is too few, though each character is of a permitted
    // sort.
    QTest::newRow("short secret") << QStringLiteral("123:abcdefghijabcdefghijabcdefghi");
    // The token is put into the request path, so a slash or, in the next row, a question mark
    // would change which address is asked.
    QTest::newRow("path in the secret") << kToken + QStringLiteral("/../getMe");
    QTest::newRow("query in the secret") << kToken + QStringLiteral("?x=1");
    // Surrounding spaces are not trimmed for the caller; such a token is refused.
    QTest::newRow("spaces around") << u' ' + kToken + u' ';
    QTest::newRow("letter before colon") << QStringLiteral("12a:AAH-fakeSecretTokenForTests_0123456789");
}

void TestTelegramBotClient::malformedTokensMakeNoClient()
{
    QFETCH(QString, token);
    const auto client = TelegramBotClient::create(token, m_fetcher);
    QVERIFY(!client);
    QCOMPARE(client.error().kind(), TelegramError::Kind::invalidResponse);
    // The good token works with the same fetcher, so the refusal was due to the token alone.
    QVERIFY(TelegramBotClient::create(kToken, m_fetcher));
}

void TestTelegramBotClient::invalidBaseAddressSendsNothing()
{
    qputenv("TELEGRAM_API_URL", "not an address");
    const auto client = TelegramBotClient::create(kToken, m_fetcher);
    // A bad address does not prevent the client from being created. It shows up as an error from
    // each call instead.
    QVERIFY(client);
    const auto sent = await((*client)->sendMessage(1, QStringLiteral("x")));
    QVERIFY(!sent);
    QCOMPARE(sent.error().description(), QStringLiteral("Invalid response from Telegram API"));
    // Upload and download are tried besides the JSON call, so all three ways of sending are
    // covered.
    const auto voice = await((*client)->sendVoice(1, "x"));
    QVERIFY(!voice);
    QCOMPARE(voice.error().kind(), TelegramError::Kind::invalidResponse);
    const auto file = await((*client)->downloadFile(QStringLiteral("a/b")));
    QVERIFY(!file);
    QCOMPARE(file.error().kind(), TelegramError::Kind::invalidResponse);
    // The server from init is still listening, so a request sent to the earlier address would be
    // counted here.
    QCOMPARE(m_server->requests().size(), 0);
}

void TestTelegramBotClient::errorTextsAreRedacted()
{
    // A fetcher that passes Qt's text on as it is must not leak the token either.
    const QString leaky = QStringLiteral("Connection refused while fetching http://127.0.0.1:1/bot") + kToken
        + QStringLiteral("/sendMessage");
    // The errors are built by hand, without any network, so the text is certain to contain the
    // token in the place where a request address has it.
    const TelegramError network = TelegramError::networkError(URLFetchError{URLFetchError::Kind::Transport,
                                                                            QNetworkReply::ConnectionRefusedError, leaky});
    const TelegramError download = TelegramError::downloadFailed(
        URLFetchError{URLFetchError::Kind::Transport, QNetworkReply::ConnectionRefusedError, leaky});
    for (const TelegramError &error : {network, download}) {
        show(error);
        QVERIFY(!error.description().contains(kSecret));
        // Redaction must take out the secret only and leave the cause readable.
        QVERIFY(error.description().contains(QStringLiteral("Connection refused")));
    }
    QVERIFY(network.description().startsWith(QStringLiteral("Network error: ")));
    // The prefix belongs to network errors; a failed download is worded differently although it
    // wraps the same fetch error.
    QVERIFY(!download.description().startsWith(QStringLiteral("Network error: ")));

    // These texts are compared in full because they are fixed wording, with only the code,
    // description or seconds filled in.
    QCOMPARE(TelegramError::apiError(400, QStringLiteral("Bad Request")).description(),
             QStringLiteral("Telegram API error 400: Bad Request"));
    QCOMPARE(TelegramError::rateLimited(7).description(), QStringLiteral("Rate limited, retry after 7s"));
    QCOMPARE(TelegramError::invalidResponse().description(), QStringLiteral("Invalid response from Telegram API"));
}

// Runs every other test of this executable as a child process and looks for the
// bot's secret in all it printed, error texts included.
void TestTelegramBotClient::noTokenInTestOutput()
{
    // The child gets a list of tests without this one. The marker is a second barrier: if this
    // test is run there all the same, it does not start children of its own.
    if (qEnvironmentVariableIsSet("TESSIVANE_CHILD_RUN"))
        QSKIP("running as the child");
    QStringList functions;
    const QMetaObject *meta = metaObject();
    // Starting at methodOffset leaves out the signals and slots inherited from QObject.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        const QByteArray name = method.name();
        // What remains are the private slots that are tests. The setup slots and the _data slots
        // are called by QTest itself and must not be named on the command line.
        if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Private || name == "init"
            || name == "cleanup" || name.endsWith("_data") || name == "noTokenInTestOutput")
            continue;
        functions << QString::fromLatin1(name);
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TESSIVANE_CHILD_RUN"), QStringLiteral("1"));
    // Turns on debug output for all logging categories, so messages that Qt's own code writes
    // about requests are searched as well.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=true"));
    child.setProcessEnvironment(environment);
    // Standard output and standard error end up in one stream, so a single read and a single
    // search cover both.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // With -v2 QTest also logs each comparison and check it makes, which adds to the text being
    // searched.
    child.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("-v2")} + functions);
    // One child runs all the tests one after another, so it gets five minutes instead of the
    // default 30 seconds.
    QVERIFY(child.waitForFinished(300000));
    const QByteArray output = child.readAll();
    QCOMPARE(child.exitCode(), 0);
    // Guards against an empty success: if no error text had been printed, not finding the secret
    // would prove nothing.
    QVERIFY(output.contains("error: Network error: ")); // the error texts were printed
    QVERIFY2(!output.contains(kSecret.toUtf8()), output.constData());
}

// Creates a core application without a GUI, so the tests run without a display and still have the
// event loop that the network calls and await need.
QTEST_GUILESS_MAIN(TestTelegramBotClient)
#include "tst_TelegramBotClient.moc"
