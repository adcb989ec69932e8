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

// This goes into both the method paths ("/bot42:test-token/getMe") and the file paths
// ("/file/bot42:test-token/..."), and multipartIsParsed compares it with the token the server took
// out of the path.
const QString kToken = QStringLiteral("42:test-token");

// Builds a request and leaves the sending to the caller. The base URL is read at call time, so the
// server must already be listening when this runs. For method "getMe" the path becomes
// "/bot42:test-token/getMe". The body goes out as given, so a multipart caller must name in
// contentType the same boundary it used in the body.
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

// QtTest calls init and cleanup around each test function, and around each row of the data-driven
// ones. Recorded requests, queued updates, handlers and webhook state therefore start afresh every
// time, and counts such as requests().size() can be compared with exact numbers.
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
    void htmlAsTheServiceParsesIt_data();
    void htmlAsTheServiceParsesIt();
    void refusedLikeTheService_data();
    void refusedLikeTheService();
    void editThatChangesNothingIsRefused();
    void rateLimitRemembersEarlyRetries();
    void webhookBlocksPolling();
    void secondPollerEndsTheFirst();
    void allowedUpdatesAreRemembered();

private:
    // Replaced for each test or row. Signal connections made from it end when cleanup destroys it.
    std::unique_ptr<FakeBotApiServer> m_server;
    // Shared by all tests of the run, while the servers come and go. A test that needs two
    // independent clients makes a second fetcher of its own.
    NetworkAccessFetcher m_fetcher;
};

void TestFakeBotApiServer::init()
{
    m_server = std::make_unique<FakeBotApiServer>();
    // A failed check in init makes QtTest skip the test function, so no test runs against a server
    // that isn't listening.
    QVERIFY(m_server->listen());
}

void TestFakeBotApiServer::cleanup()
{
    m_server.reset();
}

void TestFakeBotApiServer::scriptedRepliesComeInOrder()
{
    // The queued reply is used up first, although a handler is set for the same method. The
    // handler answers once the queue is empty.
    m_server->enqueueReply(QStringLiteral("getMe"), FakeReply::ok(Json{{"id", 1}}));
    // Echoes the request's "n", so the result "second" also shows that the JSON body was parsed
    // into params. Without "n" the answer would be "none".
    m_server->setHandler(QStringLiteral("getMe"), [](const RecordedRequest &r) {
        return FakeReply::ok(r.params.value("n", Json("none")));
    });
    // The same request is sent twice, so a difference between the two replies can only come from
    // the server's script.
    const auto req = post(*m_server, QStringLiteral("getMe"), "application/json", R"({"n":"second"})");
    const auto first = await(m_fetcher.data(req));
    const auto second = await(m_fetcher.data(req));
    // Compared as bytes, not as parsed JSON: member order and the absence of blanks are part of
    // what is checked.
    QCOMPARE(first->body, QByteArray(R"({"ok":true,"result":{"id":1}})"));
    QCOMPARE(second->body, QByteArray(R"({"ok":true,"result":"second"})"));
    // Unscripted methods succeed with true.
    const auto other = await(m_fetcher.data(post(*m_server, QStringLiteral("deleteMessage"), "application/json", "{}")));
    QCOMPARE(other->body, QByteArray(R"({"ok":true,"result":true})"));
    // All three calls are recorded, whether the reply came from the queue, the handler or the
    // default.
    QCOMPARE(m_server->requests().size(), 3);
}

void TestFakeBotApiServer::errorReplies_data()
{
    // An index into the replies array of errorReplies. The row order here and the array order
    // there must be changed together.
    QTest::addColumn<int>("which");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // The 7 passed to rateLimited shows up twice, in the description and in
    // parameters.retry_after.
    QTest::newRow("429") << 0 << 429
                         << QByteArray(R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 7","parameters":{"retry_after":7}})");
    QTest::newRow("400") << 1 << 400
                         << QByteArray(R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})");
    // The one row whose body is not JSON: serverError passes its text through bare.
    QTest::newRow("502") << 2 << 502 << QByteArray("Bad Gateway");
}

void TestFakeBotApiServer::errorReplies()
{
    QFETCH(int, which);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    // All three replies are built for each row and "which" picks one, so it must stay within 0 to
    // 2.
    const FakeReply replies[] = {FakeReply::rateLimited(7), FakeReply::apiError(400, QStringLiteral("Bad Request: chat not found")),
                                 FakeReply::serverError(502, "Bad Gateway")};
    m_server->enqueueReply(QStringLiteral("sendMessage"), replies[which]);
    const auto outcome = await(m_fetcher.data(post(*m_server, QStringLiteral("sendMessage"), "application/json",
                                                   R"({"chat_id":1,"text":"hi"})")));
    // An error status still counts as a fetched reply. The outcome holds a value for 429, 400 and
    // 502 alike, and callers must look at statusCode to tell them from success.
    QVERIFY(outcome);
    QCOMPARE(outcome->response.statusCode, status);
    QCOMPARE(outcome->body, body);
}

void TestFakeBotApiServer::multipartIsParsed()
{
    // The line break before each "--XyZ" belongs to the delimiter, not to the part. The document's
    // data is thus "line1\r\nline2": the inner break stays and the last one goes. The closing
    // delimiter has two more dashes.
    const QByteArray body = "--XyZ\r\n"
                            "Content-Disposition: form-data; name=\"chat_id\"\r\n\r\n"
                            "-100\r\n"
                            "--XyZ\r\n"
                            "Content-Disposition: form-data; name=\"document\"; filename=\"a b.txt\"\r\n"
                            "Content-Type: text/plain\r\n\r\n"
                            "line1\r\nline2\r\n"
                            "--XyZ--\r\n";
    QVERIFY(await(m_fetcher.data(post(*m_server, QStringLiteral("sendDocument"), "multipart/form-data; boundary=XyZ", body))));
    // value(0) yields a default-constructed record if nothing was recorded, so the comparisons
    // below fail instead of reading past the end of the list.
    const auto recorded = m_server->requests(QStringLiteral("sendDocument")).value(0);
    QCOMPARE(recorded.body, body);
    QCOMPARE(recorded.token, kToken);
    // A part without a file name lands in params, and as a string: "-100", not the number -100
    // that a JSON body could carry.
    QVERIFY(recorded.params["chat_id"] == "-100");
    const MultipartPart *document = recorded.part(QStringLiteral("document"));
    QVERIFY(document);
    // Compared as an optional, so a part with no file name at all differs from one whose name is
    // empty.
    QCOMPARE(document->fileName, std::optional<QString>(QStringLiteral("a b.txt")));
    QCOMPARE(document->contentType, QByteArray("text/plain"));
    QCOMPARE(document->data, QByteArray("line1\r\nline2"));
}

// The update is queued only in response to pollHeld. That proves the reply comes from a poll that
// was already waiting and not from an update that was there beforehand, and no timer is needed.
void TestFakeBotApiServer::heldPollReturnsWhenUpdateQueued()
{
    const auto request = post(*m_server, QStringLiteral("getUpdates"), "application/json", R"({"offset":0,"timeout":30})");
    // Must be connected before the request is sent. await runs the event loop, and pollHeld fires
    // while it is waiting.
    connect(m_server.get(), &FakeBotApiServer::pollHeld, this, [this] {
        m_server->queueUpdate(Json{{"update_id", 5}, {"message", Json{{"message_id", 1}}}});
    });
    const auto outcome = await(m_fetcher.data(request));
    QVERIFY(outcome);
    const Json body = Json::parse(outcome->body.toStdString());
    // One result shows that the queued update ended the poll; a poll that ran out its 30 seconds
    // would have nothing to return.
    QCOMPARE(body["result"].size(), std::size_t(1));
    QCOMPARE(body["result"][0]["update_id"].get<int>(), 5);
}

// Uses plain URLs with a query string instead of post(), so it also covers parameters that arrive
// without a body.
void TestFakeBotApiServer::pollConfirmsEarlierUpdates()
{
    for (int id : {1, 2, 3})
        m_server->queueUpdate(Json{{"update_id", id}});
    // Polls with the given offset and at most two updates, and returns their ids in the order
    // received.
    auto poll = [this](int offset) {
        URLRequest request;
        request.url = QUrl(m_server->baseUrl() + QStringLiteral("/bot") + kToken
                           + QStringLiteral("/getUpdates?offset=%1&limit=2").arg(offset));
        const auto outcome = await(m_fetcher.data(request));
        const Json reply = Json::parse(outcome->body.toStdString());
        std::vector<int> ids;
        for (const auto &update : reply["result"])
            ids.push_back(update["update_id"].get<int>());
        return ids;
    };
    // limit=2 cuts the three waiting updates to 1 and 2. Offset 3 then confirms both and returns
    // 3, and offset 4 confirms 3 and finds nothing. The last call goes back to offset 0 to show
    // that confirming removes updates for good instead of only skipping them.
    QCOMPARE(poll(0), (std::vector<int>{1, 2}));
    QCOMPARE(poll(3), (std::vector<int>{3}));
    QCOMPARE(poll(4), (std::vector<int>{}));
    QCOMPARE(poll(0), (std::vector<int>{})); // confirmed updates are gone
}

void TestFakeBotApiServer::filesAreServed()
{
    // The explicit length is needed because the data contains a zero byte: built from the literal
    // alone, the array would end after "OggS". The six bytes are the four letters, 0 and 1.
    m_server->setFile(QStringLiteral("voice/file_1.oga"), QByteArray("OggS\0\1", 6));
    const QString base = m_server->baseUrl() + QStringLiteral("/file/bot") + kToken + u'/';
    const auto found = await(m_fetcher.data(QUrl(base + QStringLiteral("voice/file_1.oga"))));
    QCOMPARE(found->response.statusCode, 200);
    QCOMPARE(found->body, QByteArray("OggS\0\1", 6));
    const auto missing = await(m_fetcher.data(QUrl(base + QStringLiteral("voice/none.oga"))));
    QCOMPARE(missing->response.statusCode, 404);
    // A request answered with 404 is recorded as well, with the path as it stands after the token.
    QCOMPARE(m_server->requests().constLast().filePath, QStringLiteral("voice/none.oga"));
}

// Rows: the HTML, then what the user sees, or the refusal after "can't parse entities: ".
void TestFakeBotApiServer::htmlAsTheServiceParsesIt_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("visible");
    QTest::addColumn<QString>("entities"); // type@offset+length, space separated
    QTest::addColumn<QString>("refusal");
    // Offsets count in the visible text, not in the HTML: in "a b" the "b" is at 2 and the whole
    // is 3 long. The inner entity is listed before the outer one, and since the test compares one
    // joined string, this order matters.
    QTest::newRow("nested") << "<b>a <i>b</i></b>" << "a b" << "italic@2+1 bold@0+3" << "";
    // &#65; and &#x42; are the decimal and hexadecimal forms of A and B. A lone "&" and the name
    // "nbsp" are not decoded and stay visible as typed.
    QTest::newRow("entities decoded") << "a &lt;b&gt; &amp; &quot;c&quot; &#65;&#x42; & &nbsp;" << "a <b> & \"c\" AB & &nbsp;"
                                      << "" << "";
    QTest::newRow("tags inside code dropped") << "<code><b>init</b></code>" << "init" << "code@0+4" << "";
    // The inner code tag only carries the language and gives no entity of its own. The language
    // itself is not compared here.
    QTest::newRow("pre with language") << "<pre><code class=\"language-py\">x = 1</code></pre>" << "x = 1"
                                       << "pre@0+5" << "";
    // Only type and span are compared, so this row checks that the link parses, not which address
    // it ends up with.
    QTest::newRow("link") << "<a href=\"https://x.org/?a=1&amp;b=2\">t</a>" << "t" << "text_link@0+1" << "";
    // The start and end tags differ in case and still match.
    QTest::newRow("case and strong") << "<STRONG>x</strong>" << "x" << "bold@0+1" << "";
    // Byte 15 is where the first "</code>" begins: 6 bytes for "<code>", 5 for "char ", 3 for
    // "<i>" and 1 for "p".
    QTest::newRow("overlapping") << "<code>char <i>p</code> and <code>int </i>q</code>" << "" << ""
                                 << "Unmatched end tag at byte offset 15, expected \"</i>\", found \"</code>\"";
    QTest::newRow("unclosed") << "<b>bold" << "" << "" << "Can't find end tag corresponding to start tag \"b\"";
    QTest::newRow("end tag without start") << "x</b>" << "" << "" << "Unexpected end tag at byte offset 1";
    // Offsets in refusals count UTF-8 bytes. "é" takes two and the blank one, so the tag starts at
    // 3; counted in characters it would be 2.
    QTest::newRow("unsupported tag") << "é <p>x</p>" << "" << "" << "Unsupported start tag \"p\" at byte offset 3";
    // A "<" followed by a blank is read as a tag with an empty name, hence the empty quotes.
    QTest::newRow("raw less-than") << "a < b" << "" << "" << "Unsupported start tag \"\" at byte offset 2";
}

void TestFakeBotApiServer::htmlAsTheServiceParsesIt()
{
    QFETCH(QString, html);
    QFETCH(QString, visible);
    QFETCH(QString, entities);
    QFETCH(QString, refusal);
    // Built as Json and dumped, so quotes inside the HTML are escaped. Pasting the row's text into
    // a JSON literal would break on the href and class rows.
    Json params = {{"chat_id", 1}, {"text", html.toStdString()}, {"parse_mode", "HTML"}};
    const auto outcome = await(m_fetcher.data(post(*m_server, QStringLiteral("sendMessage"), "application/json",
                                                   QByteArray::fromStdString(params.dump()))));
    QVERIFY(outcome);
    const RecordedRequest recorded = m_server->requests().constLast();
    // An empty refusal column marks a row that must be accepted; the checks after this block apply
    // only to those.
    if (!refusal.isEmpty()) {
        QCOMPARE(outcome->response.statusCode, 400);
        const Json body = Json::parse(outcome->body.toStdString());
        QCOMPARE(QString::fromStdString(body["description"].get<std::string>()),
                 QStringLiteral("Bad Request: can't parse entities: ") + refusal);
        // After a refusal the visible text is unset, which is not the same as set to an empty
        // string.
        QVERIFY(!recorded.visibleText);
        return;
    }
    QCOMPARE(outcome->response.statusCode, 200);
    QCOMPARE(recorded.visibleText, visible);
    // Written in the notation of the "entities" column, for example "italic@2+1 bold@0+3". No
    // entities gives an empty string.
    QStringList seen;
    for (const ParsedEntity &entity : recorded.entities)
        seen << QStringLiteral("%1@%2+%3").arg(entity.type).arg(entity.offset).arg(entity.length);
    QCOMPARE(seen.join(u' '), entities);
}

void TestFakeBotApiServer::refusedLikeTheService_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("refusal"); // empty: accepted
    // In the raw literal \n and \t are JSON escapes. They become real white space only when the
    // server parses the body.
    QTest::newRow("blank text") << "sendMessage" << QByteArray(R"({"chat_id":1,"text":" \n\t "})")
                                << "Bad Request: message text is empty";
    // Removing the tags leaves a single blank, so emptiness is judged on the parsed text. The row
    // also shows that edits are checked like new messages.
    QTest::newRow("blank after parsing") << "editMessageText"
                                         << QByteArray(R"({"chat_id":1,"message_id":2,"text":"<b> </b>","parse_mode":"HTML"})")
                                         << "Bad Request: message text is empty";
    // One over the limit of 4096; the next row sits exactly on it.
    QTest::newRow("too long") << "sendMessage" << QByteArray(R"({"chat_id":1,"text":")" + QByteArray(4097, 'a') + R"("})")
                              << "Bad Request: message is too long";
    // With its tags the text is 4103 characters long (3 + 4096 + 4), but the limit applies to the
    // 4096 left after parsing.
    QTest::newRow("long only before parsing") << "sendMessage"
                                              << QByteArray(R"({"chat_id":1,"parse_mode":"HTML","text":")"
                                                            + QByteArray("<b>") + QByteArray(4096, 'a') + R"(</b>"})")
                                              << "";
    // The same heart with and without the variation selector U+FE0F: only the bare U+2764 is a
    // valid reaction.
    QTest::newRow("heart with selector") << "setMessageReaction"
                                         << QByteArray(R"({"chat_id":1,"message_id":2,"reaction":[{"type":"emoji","emoji":"\u2764\ufe0f"}]})")
                                         << "Bad Request: REACTION_INVALID";
    QTest::newRow("heart") << "setMessageReaction"
                           << QByteArray(R"({"chat_id":1,"message_id":2,"reaction":[{"type":"emoji","emoji":"\u2764"}]})")
                           << "";
    QTest::newRow("description of 257 code points")
        << "setMyCommands" << QByteArray(R"({"commands":[{"command":"a","description":")" + QByteArray(257, 'd') + R"("}]})")
        << "Bad Request: command description length must not exceed 256";
    // The description is sent with 260 characters, two blanks on either side of 256 letters. It
    // passes because trimming comes before counting.
    QTest::newRow("description of 256 code points after trimming")
        << "setMyCommands" << QByteArray(R"({"commands":[{"command":"a","description":"  )" + QByteArray(256, 'd') + R"(  "}]})")
        << "";
    QTest::newRow("blank description") << "setMyCommands" << QByteArray(R"({"commands":[{"command":"a","description":" "}]})")
                                       << "Bad Request: command description must be non-empty";
    // Makes a command list of the given size. The names c0, c1 and so on are all different, so the
    // count is the only thing that can be refused. A comma goes before each item but the first.
    const auto commands = [](int count) {
        QByteArray list;
        for (int i = 0; i < count; ++i)
            list += (i ? "," : "") + QByteArray(R"({"command":"c)") + QByteArray::number(i) + R"(","description":"d"})";
        return QByteArray(R"({"commands":[)") + list + "]}";
    };
    // These two rows enclose the limit: 100 is the last accepted count and 101 the first refused
    // one.
    QTest::newRow("100 commands") << "setMyCommands" << commands(100) << "";
    QTest::newRow("101 commands") << "setMyCommands" << commands(101) << "Bad Request: BOT_COMMANDS_TOO_MUCH";
    QTest::newRow("command with capitals") << "setMyCommands"
                                           << QByteArray(R"({"commands":[{"command":"Model","description":"x"}]})")
                                           << "Bad Request: BOT_COMMAND_INVALID";
}

void TestFakeBotApiServer::refusedLikeTheService()
{
    QFETCH(QString, method);
    QFETCH(QByteArray, body);
    QFETCH(QString, refusal);
    const auto outcome = await(m_fetcher.data(post(*m_server, method, "application/json", body)));
    QVERIFY(outcome);
    const Json reply = Json::parse(outcome->body.toStdString());
    // No handler is set, so a call that passes the server's checks gets the default success. A row
    // that fails here shows the server's whole answer.
    if (refusal.isEmpty()) {
        QVERIFY2(reply["ok"] == true, outcome->body.constData());
        return;
    }
    QCOMPARE(outcome->response.statusCode, 400);
    QCOMPARE(QString::fromStdString(reply["description"].get<std::string>()), refusal);
}

// The service compares an edit with what the message shows: text, entities and
// keyboard. The same again is "not modified"; any change of them is taken.
void TestFakeBotApiServer::editThatChangesNothingIsRefused()
{
    // The reply supplies message id 7 in chat 1, which the edits below refer to. Its "text" of "x"
    // is not what they are compared with: an edit to "Hello" is refused, which matches the text
    // that was sent.
    m_server->setHandler(QStringLiteral("sendMessage"), [](const RecordedRequest &) {
        return FakeReply::ok(Json{{"message_id", 7}, {"chat", {{"id", 1}, {"type", "private"}}}, {"date", 1}, {"text", "x"}});
    });
    // Gives a null Json when no reply arrived, so both the "ok" checks and description() fail
    // cleanly instead of reading a missing outcome.
    const auto call = [&](const QString &method, const QByteArray &body) {
        const auto outcome = await(m_fetcher.data(post(*m_server, method, "application/json", body)));
        return outcome ? Json::parse(outcome->body.toStdString()) : Json();
    };
    const QString notModified = QStringLiteral(
        "Bad Request: message is not modified: specified new message content and reply markup are exactly the same as "
        "a current content and reply markup of the message");
    // A successful reply has no description and gives an empty string, which never equals
    // notModified.
    const auto description = [](const Json &reply) {
        return reply.is_object() && reply.contains("description") ? QString::fromStdString(reply["description"].get<std::string>())
                                                                  : QString();
    };
    QVERIFY(call(QStringLiteral("sendMessage"), R"({"chat_id":1,"text":"Hello  "})")["ok"] == true);
    // Trailing blanks are no part of what is shown.
    QCOMPARE(description(call(QStringLiteral("editMessageText"), R"({"chat_id":1,"message_id":7,"text":"Hello"})")),
             notModified);
    // Another message, or the same one in another chat, is not that message.
    QVERIFY(call(QStringLiteral("editMessageText"), R"({"chat_id":2,"message_id":7,"text":"Hello"})")["ok"] == true);
    // No message 8 was ever sent, yet the edit is accepted: with nothing known to be shown, there
    // is nothing it could be equal to.
    QVERIFY(call(QStringLiteral("editMessageText"), R"({"chat_id":1,"message_id":8,"text":"Hello"})")["ok"] == true);
    // Bold is a change; the same bold again is not.
    QVERIFY(call(QStringLiteral("editMessageText"), R"({"chat_id":1,"message_id":7,"text":"<b>Hello</b>","parse_mode":"HTML"})")["ok"]
            == true);
    // An accepted edit becomes the new state to compare with. The text is bold now, so the request
    // that was just taken is refused when repeated.
    QCOMPARE(description(call(QStringLiteral("editMessageText"),
                              R"({"chat_id":1,"message_id":7,"text":"<b>Hello</b>","parse_mode":"HTML"})")),
             notModified);
    // A keyboard is a change.
    const QByteArray keyboard = R"({"chat_id":1,"message_id":7,"text":"<b>Hello</b>","parse_mode":"HTML",)"
                                R"("reply_markup":{"inline_keyboard":[[{"text":"OK","callback_data":"ok"}]]}})";
    // Text and bold are the same as in the last accepted edit, so the keyboard alone makes this
    // one a change.
    QVERIFY(call(QStringLiteral("editMessageText"), keyboard)["ok"] == true);
    QCOMPARE(description(call(QStringLiteral("editMessageText"), keyboard)), notModified);
    // Recorded with what stays shown.
    const RecordedRequest last = m_server->requests().constLast();
    // The refused edit is in the request list too, marked as such, so a test can count needless
    // edits.
    QVERIFY(last.notModified);
    QCOMPARE(last.visibleText, QStringLiteral("Hello"));
}

void TestFakeBotApiServer::rateLimitRemembersEarlyRetries()
{
    // The wait is in seconds and holds for this one method.
    m_server->rateLimit(QStringLiteral("editMessageText"), 1);
    const auto request = post(*m_server, QStringLiteral("editMessageText"), "application/json",
                              R"({"chat_id":1,"message_id":2,"text":"x"})");
    // Other methods are not held.
    QCOMPARE(await(m_fetcher.data(post(*m_server, QStringLiteral("sendChatAction"), "application/json", "{}")))->response.statusCode,
             200);
    const auto first = await(m_fetcher.data(request));
    QCOMPARE(first->response.statusCode, 429);
    QVERIFY(Json::parse(first->body.toStdString())["parameters"]["retry_after"] == 1);
    // The first refusal is not held against the client, which could not yet know of the limit.
    // This has to be checked before the next request, because constLast() then means another
    // record.
    QVERIFY(!m_server->requests().constLast().tooEarly);
    // Sent again at once, well inside the one second the client was told to wait, so this one
    // counts as too early.
    const auto early = await(m_fetcher.data(request));
    QCOMPARE(early->response.statusCode, 429);
    QCOMPARE(m_server->tooEarlyRequests().size(), 1);
    // A little more than the one second limit. qWait keeps the event loop running meanwhile.
    QTest::qWait(1100);
    QCOMPARE(await(m_fetcher.data(request))->response.statusCode, 200);
    // The retry that waited long enough adds nothing to the list.
    QCOMPARE(m_server->tooEarlyRequests().size(), 1);
}

void TestFakeBotApiServer::webhookBlocksPolling()
{
    m_server->queueUpdate(Json{{"update_id", 1}, {"message", Json{{"message_id", 1}}}});
    // With a timeout of 0 the server answers at once, so neither poll in this test is held open.
    const auto poll = post(*m_server, QStringLiteral("getUpdates"), "application/json", R"({"timeout":0})");
    // The dumped string is a temporary that lives to the end of this statement; QByteArray copies
    // the characters before it goes.
    const QByteArray setWebhook = Json{{"url", "https:" "//hooks.example.org/x"}}.dump().c_str();
    QVERIFY(await(m_fetcher.data(post(*m_server, QStringLiteral("setWebhook"), "application/json", setWebhook))));
    const auto refused = await(m_fetcher.data(poll));
    QCOMPARE(refused->response.statusCode, 409);
    QVERIFY(refused->body.contains("Conflict: can't use getUpdates method while webhook is active"));
    const auto info = await(m_fetcher.data(post(*m_server, QStringLiteral("getWebhookInfo"), "application/json", "{}")));
    const Json result = Json::parse(info->body.toStdString())["result"];
    QCOMPARE(QString::fromStdString(result["url"].get<std::string>()), m_server->webhookUrl());
    QVERIFY(m_server->webhookUrl().endsWith(QStringLiteral("hooks.example.org/x")));
    // The refused poll took nothing: the update queued at the start is still waiting.
    QVERIFY(result["pending_update_count"] == 1);

    // Removed keeping pending updates: the waiting update is polled.
    QVERIFY(await(m_fetcher.data(post(*m_server, QStringLiteral("deleteWebhook"), "application/json", "{}"))));
    QCOMPARE(m_server->webhookUrl(), QString());
    const auto polled = await(m_fetcher.data(poll));
    QCOMPARE(polled->response.statusCode, 200);
    QCOMPARE(Json::parse(polled->body.toStdString())["result"].size(), std::size_t(1));
}

void TestFakeBotApiServer::secondPollerEndsTheFirst()
{
    NetworkAccessFetcher other;
    const auto poll = post(*m_server, QStringLiteral("getUpdates"), "application/json", R"({"timeout":30})");
    // The outer optional says whether the fetch has finished, the inner outcome what it brought.
    // This is why the checks below read (*first)->response.
    std::optional<URLFetchOutcome> first;
    // Started without await, because the reply only comes once the second poll is made. The lambda
    // captures nothing and takes all it needs as parameters: the closure is gone after this
    // statement while the coroutine is still suspended, so captures would dangle. The request is
    // kept by value; the fetcher and the optional are references and must outlive the fetch.
    [](NetworkAccessFetcher &fetcher, URLRequest request, std::optional<URLFetchOutcome> &out) -> QCoro::Task<> {
        out = co_await fetcher.data(std::move(request));
    }(m_fetcher, poll, first);
    // The first poll must be held before the second starts; otherwise it would be open which of
    // them ends the other.
    QTRY_COMPARE(m_server->heldPolls(), 1);
    std::optional<URLFetchOutcome> second;
    [](NetworkAccessFetcher &fetcher, URLRequest request, std::optional<URLFetchOutcome> &out) -> QCoro::Task<> {
        out = co_await fetcher.data(std::move(request));
    }(other, poll, second);
    QTRY_VERIFY(first.has_value());
    QCOMPARE((*first)->response.statusCode, 409);
    QVERIFY((*first)->body.contains("Conflict: terminated by other getUpdates request"));
    // Again one held poll, now the second. Together with the check that it has no reply yet, this
    // shows that only the older poll was ended.
    QTRY_COMPARE(m_server->heldPolls(), 1);
    QVERIFY(!second);
    // Goes to the poll that is left, which shows that the takeover did not harm it.
    m_server->queueUpdate(Json{{"update_id", 1}});
    QTRY_VERIFY(second.has_value());
    QCOMPARE((*second)->response.statusCode, 200);
}

void TestFakeBotApiServer::allowedUpdatesAreRemembered()
{
    // Returns the ids delivered for a given request body, so each call states its own offset and
    // allowed list.
    auto poll = [this](const QByteArray &body) {
        const auto outcome = await(m_fetcher.data(post(*m_server, QStringLiteral("getUpdates"), "application/json", body)));
        const Json reply = Json::parse(outcome->body.toStdString());
        std::vector<int> ids;
        for (const auto &update : reply["result"])
            ids.push_back(update["update_id"].get<int>());
        return ids;
    };
    m_server->queueUpdate(Json{{"update_id", 1}, {"message", Json::object()}});
    QCOMPARE(poll(R"({"allowed_updates":["message"]})"), (std::vector<int>{1}));
    // Left out, the earlier list holds: a button press is never delivered.
    m_server->queueUpdate(Json{{"update_id", 2}, {"callback_query", Json::object()}});
    // Queued behind the button press to show that a filtered update does not block those after it:
    // the next poll returns 3 alone.
    m_server->queueUpdate(Json{{"update_id", 3}, {"message", Json::object()}});
    QCOMPARE(poll(R"({"offset":2})"), (std::vector<int>{3}));
    QVERIFY(m_server->allowedUpdates() == Json::array({"message"}));
    m_server->queueUpdate(Json{{"update_id", 4}, {"callback_query", Json::object()}});
    // Update 4 was queued while only messages were allowed, and is still delivered here. The
    // filter therefore applies at poll time, and a new list already counts for the poll that
    // brings it.
    QCOMPARE(poll(R"({"offset":4,"allowed_updates":["message","callback_query"]})"), (std::vector<int>{4}));
}

// Runs under a QCoreApplication, which gives the network code its event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestFakeBotApiServer)
#include "tst_FakeBotApiServer.moc"
