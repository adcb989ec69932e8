// The bridge's output lines turned into events, and the lines we write to it.

#include "Tessivane/agent/ClaudeStreamEvent.h"

#include <QTest>

using namespace tessivane;
using Events = QList<ClaudeStreamEvent>;
using E = ClaudeStreamEvent;
using namespace Qt::StringLiterals;

namespace tessivane {
// Found by argument-dependent lookup when a QCOMPARE on event lists fails, so it has to live in
// the namespace of ClaudeStreamEvent. Qt Test frees the returned buffer with delete[], which is
// why the text is handed over through qstrdup.
char *toString(const ClaudeStreamEvent &event)
{
    QString text;
    // The temporary QDebug dies at the end of this statement, and that flushes what it buffered
    // into the string. Kept in a named variable, it could still hold the text when the next line
    // reads it.
    QDebug(&text) << event;
    return qstrdup(text.toUtf8().constData());
}
} // namespace tessivane

// Table-driven checks of both directions: lines parsed into events, and messages serialised to
// bytes. Qt Test pairs a slot with the one of the same name ending in _data, and runs it once for
// each row that one adds. Renaming one of a pair without the other breaks the link.
class TestClaudeStreamEvent : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parsesLines_data();
    void parsesLines();
    void toolUseInputIsCompactJson();
    void toolUseRequestJson();
    void inputNestedWithoutEndIsPassedOver();

    void startMessage_data();
    void startMessage();
    void startWithSessionHasNoOtherChanges();
    void otherMessages_data();
    void otherMessages();
};

// Each row gives one input line and the full list of events it must yield, in order. An empty list
// means the line is passed over without an error event. Where a line yields several events, the
// session comes first, then content or error, then token usage.
void TestClaudeStreamEvent::parsesLines_data()
{
    // QFETCH looks columns up by this name and checks the type, so both must agree with the
    // fetches in parsesLines. Row values are streamed in the order the columns are added.
    QTest::addColumn<QString>("line");
    QTest::addColumn<Events>("expected");

    // The id is the fixed text "perm" for permission requests: the first such row carries
    // toolUseId "t1" in its line and still expects "perm".
    const ToolUseRequest perm{QStringLiteral("perm"), QStringLiteral("Bash"), QStringLiteral("{\"command\":\"ls\"}")};

    // Framing and envelopes.
    QTest::newRow("empty") << "" << Events{};
    QTest::newRow("blanks only") << "  \t \r" << Events{};
    QTest::newRow("not json") << "hello there" << Events{};
    QTest::newRow("truncated json") << R"({"type":"text","text":"a)" << Events{};
    QTest::newRow("top-level array") << R"([{"type":"text","text":"a"}])" << Events{};
    QTest::newRow("top-level string") << R"("text")" << Events{};
    QTest::newRow("no type") << R"({"text":"a"})" << Events{};
    QTest::newRow("type not a string") << R"({"type":1,"text":"a"})" << Events{};
    QTest::newRow("unknown type") << R"({"type":"thinking","text":"a"})" << Events{};
    QTest::newRow("type is case-sensitive") << R"({"type":"Text","text":"a"})" << Events{};
    QTest::newRow("done is not an event") << R"({"type":"done"})" << Events{};
    // Blanks before the object and a carriage return after it don't spoil the line, so input with
    // CRLF endings parses too.
    QTest::newRow("leading blanks and CR") << "   {\"type\":\"text\",\"text\":\"hi\"}\r" << Events{E::makeText("hi")};

    // text / text_delta
    QTest::newRow("text") << R"({"type":"text","text":"ab"})" << Events{E::makeText("ab")};
    // Empty text produces no event at all, and the same holds for an empty text_delta. A
    // tool_start with an empty name, further down, does produce one.
    QTest::newRow("text empty") << R"({"type":"text","text":""})" << Events{};
    QTest::newRow("text missing") << R"({"type":"text"})" << Events{};
    QTest::newRow("text not a string") << R"({"type":"text","text":5})" << Events{};
    QTest::newRow("text keeps escapes and unicode")
        << R"({"type":"text","text":"line\nnext \u00e9 \/ 😀"})" << Events{E::makeText(u"line\nnext é / 😀"_s)};
    QTest::newRow("text_delta") << R"({"type":"text_delta","text":" x "})" << Events{E::makeTextDelta(" x ")};
    QTest::newRow("text_delta empty") << R"({"type":"text_delta","text":""})" << Events{};

    // tool_start
    QTest::newRow("tool_start") << R"({"type":"tool_start","toolName":"Bash"})" << Events{E::makeToolStart("Bash")};
    // The name has to be present as a string, but it may be empty.
    QTest::newRow("tool_start empty name") << R"({"type":"tool_start","toolName":""})" << Events{E::makeToolStart("")};
    // Key spelling depends on the message type: tool_start, permission_request, session_info and
    // token_usage use camel case, while assistant, system, result, session and usage use snake
    // case. The wrong style counts as a missing key.
    QTest::newRow("tool_start snake key ignored") << R"({"type":"tool_start","tool_name":"Bash"})" << Events{};

    // permission_request
    QTest::newRow("permission_request")
        << R"({"type":"permission_request","toolName":"Bash","input":"{\"command\":\"ls\"}","toolUseId":"t1"})"
        << Events{E::makeToolUseRequest(perm)};
    // A missing input becomes an empty object, so the request still reaches the receiver.
    QTest::newRow("permission_request no input")
        << R"({"type":"permission_request","toolName":"Edit"})"
        << Events{E::makeToolUseRequest({"perm", "Edit", "{}"})};
    // Input counts here only when it is a string already holding JSON. An object is replaced by
    // "{}", unlike in tool_use, where an object is serialised.
    QTest::newRow("permission_request object input")
        << R"({"type":"permission_request","toolName":"Edit","input":{"a":1}})"
        << Events{E::makeToolUseRequest({"perm", "Edit", "{}"})};
    // The string is passed on unchecked: it need not be JSON, and its slash is not escaped as it
    // would be in a serialised value.
    QTest::newRow("permission_request input taken as it came")
        << R"({"type":"permission_request","toolName":"X","input":"not json / at all"})"
        << Events{E::makeToolUseRequest({"perm", "X", "not json / at all"})};
    QTest::newRow("permission_request no name") << R"({"type":"permission_request","input":"{}"})" << Events{};

    // session_info
    QTest::newRow("session_info") << R"({"type":"session_info","sessionId":"s-1"})" << Events{E::makeSessionInfo("s-1")};
    QTest::newRow("session_info with its last message") << R"({"type":"session_info","sessionId":"s-1","resumeAt":"m-9"})"
                                                        << Events{E::makeSessionInfo("s-1", "m-9")};
    // An empty id is dropped here, yet the "session" type below turns one into an event with an
    // empty id.
    QTest::newRow("session_info empty") << R"({"type":"session_info","sessionId":""})" << Events{};
    QTest::newRow("session_info snake key") << R"({"type":"session_info","session_id":"s-1"})" << Events{};

    // token_usage
    QTest::newRow("token_usage") << R"({"type":"token_usage","inputTokens":12,"outputTokens":3})"
                                 << Events{E::makeTokenUsage(12, 3)};
    // A number written as a float counts when its value is whole, so 12.0 gives 12. The next row's
    // 3.5 is not rounded; it costs the whole event, including the valid input count.
    QTest::newRow("token_usage integral float") << R"({"type":"token_usage","inputTokens":12.0,"outputTokens":3})"
                                                << Events{E::makeTokenUsage(12, 3)};
    QTest::newRow("token_usage fraction") << R"({"type":"token_usage","inputTokens":12,"outputTokens":3.5})"
                                          << Events{};
    QTest::newRow("token_usage string") << R"({"type":"token_usage","inputTokens":"12","outputTokens":3})"
                                        << Events{};
    QTest::newRow("token_usage missing one") << R"({"type":"token_usage","inputTokens":12})" << Events{};
    // The largest signed 64-bit value must survive exactly. Read through a double it would round
    // up to 9223372036854775808 and no longer fit. Negative counts are accepted as they are.
    QTest::newRow("token_usage large")
        << R"({"type":"token_usage","inputTokens":9223372036854775807,"outputTokens":-1})"
        << Events{E::makeTokenUsage(std::numeric_limits<std::int64_t>::max(), -1)};
    // One more than the largest signed 64-bit value: the event is dropped instead of wrapping to a
    // negative count or being clamped.
    QTest::newRow("token_usage beyond 64 bits")
        << R"({"type":"token_usage","inputTokens":9223372036854775808,"outputTokens":1})" << Events{};

    // assistant
    QTest::newRow("assistant full")
        << R"({"type":"assistant","session_id":"s1","message":{"content":[{"type":"text","text":"Hi"},)"
           R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}],"usage":{"input_tokens":5,"output_tokens":7}}})"
        << Events{E::makeSessionInfo("s1"), E::makeText("Hi"),
                  E::makeToolUseRequest({"t1", "Bash", "{\"command\":\"ls\"}"}), E::makeTokenUsage(5, 7)};
    // Usage inside an assistant message is read only once the content array has been accepted, so
    // complete counts yield nothing here.
    QTest::newRow("assistant no content, usage ignored")
        << R"({"type":"assistant","message":{"usage":{"input_tokens":5,"output_tokens":7}}})" << Events{};
    // A single element that is not an object voids the whole content array, so the valid "Hi" and
    // the usage are lost with the 3. The session id sits outside the message and still comes
    // through.
    QTest::newRow("assistant content with a non-object")
        << R"({"type":"assistant","session_id":"s1","message":{"content":[{"type":"text","text":"Hi"},3],"usage":{"input_tokens":5,"output_tokens":7}}})"
        << Events{E::makeSessionInfo("s1")};
    // An empty array is still valid content, so the usage is reported even with no blocks to show.
    QTest::newRow("assistant empty content")
        << R"({"type":"assistant","message":{"content":[],"usage":{"input_tokens":1,"output_tokens":2}}})"
        << Events{E::makeTokenUsage(1, 2)};
    // Objects that can't be used are skipped one by one, in contrast to a non-object element. Four
    // go here (no type, empty text, an unknown type, a tool_use without a name) and the last block
    // still arrives.
    QTest::newRow("assistant skips odd blocks")
        << R"({"type":"assistant","message":{"content":[{"text":"no type"},{"type":"text","text":""},)"
           R"({"type":"thinking","thinking":"x"},{"type":"tool_use","id":"t1"},{"type":"text","text":"ok"}]}})"
        << Events{E::makeText("ok")};
    QTest::newRow("assistant tool_use without input")
        << R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"N"}]}})"
        << Events{E::makeToolUseRequest({"t", "N", "{}"})};
    // A bare string is not taken as input in a tool_use block; it becomes "{}" just as a missing
    // input does. The permission_request rows above do the reverse.
    QTest::newRow("assistant tool_use scalar input")
        << R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"N","input":"ls"}]}})"
        << Events{E::makeToolUseRequest({"t", "N", "{}"})};
    // Malformed usage costs only the token event; the content read before it stands.
    QTest::newRow("assistant usage not an object")
        << R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}],"usage":3}})"
        << Events{E::makeText("a")};
    QTest::newRow("assistant usage incomplete")
        << R"({"type":"assistant","message":{"content":[],"usage":{"input_tokens":1}}})" << Events{};
    QTest::newRow("assistant message not an object")
        << R"({"type":"assistant","session_id":"s","message":"x"})" << Events{E::makeSessionInfo("s")};
    QTest::newRow("assistant empty session id") << R"({"type":"assistant","session_id":""})" << Events{};

    // system
    QTest::newRow("system init") << R"({"type":"system","subtype":"init","session_id":"s9"})"
                                 << Events{E::makeSessionInfo("s9")};
    QTest::newRow("system init empty id") << R"({"type":"system","subtype":"init","session_id":""})" << Events{};
    // Only the init subtype announces a session; other system messages are passed over even when
    // they carry an id.
    QTest::newRow("system other subtype") << R"({"type":"system","subtype":"status","session_id":"s9"})" << Events{};
    QTest::newRow("system no subtype") << R"({"type":"system","session_id":"s9"})" << Events{};

    // result
    QTest::newRow("result error")
        << R"({"type":"result","session_id":"s2","is_error":true,"errors":["first","second"],"usage":{"input_tokens":1,"output_tokens":2}})"
        << Events{E::makeSessionInfo("s2"), E::makeError("first"), E::makeTokenUsage(1, 2)};
    // The errors list matters only when is_error is true, whatever it contains.
    QTest::newRow("result not error") << R"({"type":"result","is_error":false,"errors":["x"]})" << Events{};
    QTest::newRow("result errors empty") << R"({"type":"result","is_error":true,"errors":[]})" << Events{};
    // The text under "result" is not used as a fallback, so a failed result with no errors list
    // yields no error event.
    QTest::newRow("result error without errors key")
        << R"({"type":"result","is_error":true,"result":"Not logged in"})" << Events{};
    // The list must hold strings throughout. Here the first entry, which alone would be reported,
    // is valid, but the number after it voids the list.
    QTest::newRow("result errors not all text") << R"({"type":"result","is_error":true,"errors":["x",1]})"
                                                << Events{};
    // The flag must be a real JSON boolean; 1 does not count as true.
    QTest::newRow("result is_error not a bool") << R"({"type":"result","is_error":1,"errors":["x"]})" << Events{};
    QTest::newRow("result usage only") << R"({"type":"result","usage":{"input_tokens":4,"output_tokens":0}})"
                                       << Events{E::makeTokenUsage(4, 0)};

    // error
    QTest::newRow("error") << R"({"type":"error","message":"boom"})" << Events{E::makeError("boom")};
    // An error line always yields an event, so a failure isn't swallowed for lack of a message.
    // The stock text replaces a missing or non-string message, while an empty string is kept as it
    // is.
    QTest::newRow("error without message") << R"({"type":"error"})" << Events{E::makeError("Unknown error")};
    QTest::newRow("error message not text") << R"({"type":"error","message":{"a":1}})"
                                            << Events{E::makeError("Unknown error")};
    QTest::newRow("error message empty") << R"({"type":"error","message":""})" << Events{E::makeError("")};
    QTest::newRow("error marked a refusal") << R"({"type":"error","message":"no","refusal":true})"
                                            << Events{E::makeError("no", true)};
    // A flag of the wrong type is ignored and the error is kept, as an ordinary one rather than a
    // refusal.
    QTest::newRow("error refusal not a bool") << R"({"type":"error","message":"no","refusal":"true"})"
                                              << Events{E::makeError("no")};

    // tool_use
    QTest::newRow("tool_use") << R"({"type":"tool_use","id":"t","name":"Read","input":{"path":"/tmp/a b"}})"
                              << Events{E::makeToolUseRequest({"t", "Read", R"({"path":"\/tmp\/a b"})"})};
    // Both id and name must be present as strings but may be empty. The last row of this group
    // lacks the name and gives nothing.
    QTest::newRow("tool_use empty ids") << R"({"type":"tool_use","id":"","name":""})"
                                        << Events{E::makeToolUseRequest({"", "", "{}"})};
    QTest::newRow("tool_use null input") << R"({"type":"tool_use","id":"t","name":"n","input":null})"
                                         << Events{E::makeToolUseRequest({"t", "n", "{}"})};
    // Arrays are serialised like objects. The slash in "a/b" comes out as \/ because the writer
    // escapes it.
    QTest::newRow("tool_use array input") << R"({"type":"tool_use","id":"t","name":"n","input":[1,"a/b"]})"
                                          << Events{E::makeToolUseRequest({"t", "n", R"([1,"a\/b"])"})};
    QTest::newRow("tool_use missing name") << R"({"type":"tool_use","id":"t"})" << Events{};

    // tool_result
    QTest::newRow("tool_result") << R"({"type":"tool_result","id":"t","output":"ok"})"
                                 << Events{E::makeToolResult("t", "ok")};
    // Only the id is required; without an output the result is reported as empty text.
    QTest::newRow("tool_result no output") << R"({"type":"tool_result","id":"t"})"
                                           << Events{E::makeToolResult("t", "")};
    QTest::newRow("tool_result no id") << R"({"type":"tool_result","output":"ok"})" << Events{};

    // session / usage
    QTest::newRow("session") << R"({"type":"session","session_id":"abc"})" << Events{E::makeSessionInfo("abc")};
    QTest::newRow("session empty id") << R"({"type":"session","session_id":""})" << Events{E::makeSessionInfo("")};
    QTest::newRow("session camel key") << R"({"type":"session","sessionId":"abc"})" << Events{};
    QTest::newRow("usage") << R"({"type":"usage","input_tokens":8,"output_tokens":9})"
                           << Events{E::makeTokenUsage(8, 9)};
    QTest::newRow("usage camel keys") << R"({"type":"usage","inputTokens":8,"outputTokens":9})" << Events{};
}

// Runs each row through both entry points, the QString one and the UTF-8 one, so they can't drift
// apart. A failed QCOMPARE returns at once, so the second is not tried for a row that fails the
// first.
void TestClaudeStreamEvent::parsesLines()
{
    QFETCH(QString, line);
    QFETCH(Events, expected);
    QCOMPARE(ClaudeStreamEvent::parse(line), expected);
    QCOMPARE(ClaudeStreamEvent::parseUtf8(line.toUtf8()), expected);
}

void TestClaudeStreamEvent::toolUseInputIsCompactJson()
{
    // Nested values come back compact, with every slash escaped, whatever the spacing.
    const auto events = ClaudeStreamEvent::parse(
        R"({"type":"tool_use","id":"t","name":"Write","input":{ "file_path" : "/a/b.txt", "n" : [ 1 , true , null ] }})");
    // Guards the indexing below: a failed QCOMPARE leaves the slot, so events[0] is never read
    // from an empty list.
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].request.input, QStringLiteral(R"({"file_path":"\/a\/b.txt","n":[1,true,null]})"));
}

void TestClaudeStreamEvent::inputNestedWithoutEndIsPassedOver()
{
    // Copying or printing a value recurses once per level: this deep it would overflow the stack.
    const QString deep = u"["_s.repeated(400000) + u"]"_s.repeated(400000);
    // The brackets balance and the outer object is closed, so depth is the only thing that can
    // make the parser refuse this line.
    const QString line = uR"({"type":"tool_use","id":"t","name":"Write","input":)"_s + deep + u"}"_s;
    QVERIFY(ClaudeStreamEvent::parse(line).isEmpty());
    QVERIFY(ClaudeStreamEvent::parseUtf8(line.toUtf8()).isEmpty());
    // A value at the limit still counts.
    const QString nested = u"["_s.repeated(200) + u"]"_s.repeated(200);
    // The 200 arrays sit inside the input object, so the input itself is 201 levels deep, and 202
    // counting the object that makes up the line.
    const auto events = ClaudeStreamEvent::parse(uR"({"type":"tool_use","id":"t","name":"Write","input":{"a":)"_s
                                                 + nested + u"}}"_s);
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].request.input, uR"({"a":)"_s + nested + u"}"_s);
}

// A request must survive a trip through JSON unchanged. Reading one back is stricter than parsing
// a bridge line: input has to be present and a string, with no fallback to "{}".
void TestClaudeStreamEvent::toolUseRequestJson()
{
    const ToolUseRequest request{"id1", "Bash", "{}"};
    QCOMPARE(ToolUseRequest::fromJson(request.toJson()).value(), request);
    QVERIFY(!ToolUseRequest::fromJson(Json{{"id", "a"}, {"name", "b"}}).has_value());
    QVERIFY(!ToolUseRequest::fromJson(Json{{"id", "a"}, {"name", "b"}, {"input", 1}}).has_value());
}

// Expected values are exact bytes, so key order, escaped slashes and the closing line feed are all
// part of what is checked.
void TestClaudeStreamEvent::startMessage_data()
{
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<bool>("interactive");
    QTest::addColumn<std::optional<QString>>("sessionId");
    QTest::addColumn<QByteArray>("expected");
    // Added after "expected", so each row's resumeAt has to come last, behind the expected bytes.
    QTest::addColumn<std::optional<QString>>("resumeAt");

    QTest::newRow("no session")
        << "hi" << true << std::optional<QString>()
        << QByteArray(R"({"type":"start","prompt":"hi","model":"claude-sonnet-4-5","projectDir":"\/home\/u\/proj","permissionMode":"interactive"})"
                      "\n")
        << std::optional<QString>();
    // An optional holding an empty string is not the same as no value: the key is sent as "",
    // whereas the row above leaves it out altogether.
    QTest::newRow("empty session is sent")
        << "hi" << false << std::optional<QString>(QString())
        << QByteArray(R"({"type":"start","prompt":"hi","model":"claude-sonnet-4-5","projectDir":"\/home\/u\/proj","permissionMode":"autoAllow","sessionId":""})"
                      "\n")
        << std::optional<QString>();
    // Letters outside ASCII go out as raw UTF-8 (é as c3 a9, the emoji as four bytes), while
    // quotes, slashes, the feed, the tab and the control character U+0001 are escaped.
    QTest::newRow("session, escapes and unicode")
        << u"a \"q\"\nb\tc/d é 😀 \u0001"_s << false << std::optional<QString>(u"s-1/2"_s)
        << QByteArray("{\"type\":\"start\",\"prompt\":\"a \\\"q\\\"\\nb\\tc\\/d \xc3\xa9 \xf0\x9f\x98\x80 \\u0001\","
                      "\"model\":\"claude-sonnet-4-5\",\"projectDir\":\"\\/home\\/u\\/proj\","
                      "\"permissionMode\":\"autoAllow\",\"sessionId\":\"s-1\\/2\"}\n")
        << std::optional<QString>();
    QTest::newRow("session resumed at a message")
        << "hi" << true << std::optional<QString>(u"s-1"_s)
        << QByteArray(R"({"type":"start","prompt":"hi","model":"claude-sonnet-4-5","projectDir":"\/home\/u\/proj","permissionMode":"interactive","sessionId":"s-1","resumeAt":"m-9"})"
                      "\n")
        << std::optional<QString>(u"m-9"_s);
    // A resume point means something only within a session, so resumeAt is left out when there is
    // no session id and the line equals that of the first row.
    QTest::newRow("a message without a session is not sent")
        << "hi" << true << std::optional<QString>()
        << QByteArray(R"({"type":"start","prompt":"hi","model":"claude-sonnet-4-5","projectDir":"\/home\/u\/proj","permissionMode":"interactive"})"
                      "\n")
        << std::optional<QString>(u"m-9"_s);
}

void TestClaudeStreamEvent::startMessage()
{
    QFETCH(QString, prompt);
    QFETCH(bool, interactive);
    QFETCH(std::optional<QString>, sessionId);
    QFETCH(QByteArray, expected);
    QFETCH(std::optional<QString>, resumeAt);
    const auto strategy = interactive ? ToolPermissionStrategy::interactive : ToolPermissionStrategy::autoAllow;
    // The model and project directory are fixed here and repeated in every expected line of the
    // table, so changing one means changing the other.
    QCOMPARE(BridgeMessage::start(prompt, "claude-sonnet-4-5", "/home/u/proj", strategy, sessionId, resumeAt), expected);
}

void TestClaudeStreamEvent::startWithSessionHasNoOtherChanges()
{
    // One line, one trailing feed, however many feeds the prompt holds.
    const QByteArray line = BridgeMessage::start("a\nb\r\nc", "m", "/p", ToolPermissionStrategy::interactive,
                                                 QStringLiteral("x"));
    // The prompt holds two line feeds, and both must go out as the two characters \n. The one raw
    // feed counted is the terminator; a second would split the message in two for anything reading
    // by line.
    QCOMPARE(line.count('\n'), 1);
    QVERIFY(line.endsWith('\n'));
}

// The messages are built while the table is filled, so each row holds finished bytes and the slot
// itself only compares them.
void TestClaudeStreamEvent::otherMessages_data()
{
    QTest::addColumn<QByteArray>("actual");
    QTest::addColumn<QByteArray>("expected");

    // Without a message the key is left out instead of being sent as null or empty, for allow here
    // and for deny below.
    QTest::newRow("allow") << BridgeMessage::permissionResponse(true, std::nullopt).value()
                           << QByteArray("{\"type\":\"permission_response\",\"allow\":true}\n");
    QTest::newRow("deny with message")
        << BridgeMessage::permissionResponse(false, QStringLiteral("User denied this action")).value()
        << QByteArray("{\"type\":\"permission_response\",\"allow\":false,\"message\":\"User denied this action\"}\n");
    QTest::newRow("deny without message") << BridgeMessage::permissionResponse(false, std::nullopt).value()
                                          << QByteArray("{\"type\":\"permission_response\",\"allow\":false}\n");
    QTest::newRow("user message")
        << BridgeMessage::userMessage(QStringLiteral("see /tmp/x.png\nnow")).value()
        << QByteArray("{\"type\":\"user_message\",\"message\":\"see \\/tmp\\/x.png\\nnow\"}\n");
    // The mode names are spelled as in the permissionMode field of the start message.
    QTest::newRow("mode interactive") << BridgeMessage::setPermissionMode(ToolPermissionStrategy::interactive).value()
                                      << QByteArray("{\"type\":\"set_permission_mode\",\"mode\":\"interactive\"}\n");
    QTest::newRow("mode autoAllow") << BridgeMessage::setPermissionMode(ToolPermissionStrategy::autoAllow).value()
                                    << QByteArray("{\"type\":\"set_permission_mode\",\"mode\":\"autoAllow\"}\n");
    QTest::newRow("end_conversation") << BridgeMessage::endConversation()
                                      << QByteArray("{\"type\":\"end_conversation\"}\n");
    QTest::newRow("stop") << BridgeMessage::stop() << QByteArray("{\"type\":\"stop\"}\n");
}

void TestClaudeStreamEvent::otherMessages()
{
    QFETCH(QByteArray, actual);
    QFETCH(QByteArray, expected);
    QCOMPARE(actual, expected);
    // The sizes pin the whole line, closing feed included: 9 bytes up to the value, 16 for
    // end_conversation, 2 to close and 1 for the feed make 28. With the 4 letters of stop the same
    // sum gives 16.
    if (QByteArray(QTest::currentDataTag()) == "end_conversation")
        QCOMPARE(actual.size(), 28);
    if (QByteArray(QTest::currentDataTag()) == "stop")
        QCOMPARE(actual.size(), 16);
}

// Starts a QCoreApplication without the GUI, so the test runs with no display. The moc output has
// to be included below because the Q_OBJECT class is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestClaudeStreamEvent)
#include "tst_ClaudeStreamEvent.moc"
