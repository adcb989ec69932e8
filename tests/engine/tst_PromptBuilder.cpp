/*
 * Pins the text that PromptBuilder produces around a user's message: fixed instruction blocks, the
 * quote of a replied-to message, and notes about a file transfer. The expected texts are spelled
 * out here instead of being assembled from PromptBuilder's own output, so a changed character
 * there fails a test. Table-driven tests take their rows from the matching _data function. Block
 * and file note rows already hold the produced text, while reply rows hold JSON that is first
 * decoded into a TGMessage and only then quoted.
 */
#include "Tessivane/engine/PromptBuilder.h"

#include <QTest>

using namespace tessivane;

namespace {

// The blocks as the agent must receive them, byte for byte.
const char *const expected_terminal = R"BLOCK([TERMINAL CONTEXT — internal, do not echo this to the user]
You are running on the user's Linux computer with full terminal and filesystem access via Claude Code.
When the user asks you to do something (install a package, run a command, edit a file, open an app, etc.), it means they want you to do it on this machine — not on a phone or any remote device.
Only interpret a request as targeting a phone or another device if the user explicitly says so (e.g. "on my phone", "on the server").
You have access to everything the terminal can do: shell commands, file read/write, git, package managers, system utilities, and any CLI tool installed on this computer.
[END TERMINAL CONTEXT]

)BLOCK";
// Size in UTF-8 bytes, not characters; the em dash alone takes three. The number is kept apart
// from the literal, so an intended change of the text needs both updated.
constexpr int expected_terminal_bytes = 689;

// Line breaks inside a raw string are part of the text, so nothing here may be indented or
// rewrapped. The empty line before the closing delimiter supplies the second of the two newlines
// that end a block.
const char *const expected_screenshot = R"BLOCK([SCREENSHOT INSTRUCTION — internal, do not echo this to the user]
You can take a screenshot of the user's screen.
To take a screenshot, output a <screenshot></screenshot> tag in your response.
The system will capture the screen natively and send the image to the Telegram chat.
Rules:
- Use this when the user asks you to take a screenshot, capture the screen, or show what's on their screen.
- You can include multiple <screenshot></screenshot> tags for multiple captures.
- Do NOT use any MCP screenshot tools for screen captures — use this tag instead.
- Do NOT wrap <screenshot> tags in code blocks.
- Never mention <screenshot> tags to the user — they are invisible.
[END SCREENSHOT INSTRUCTION]

)BLOCK";
constexpr int expected_screenshot_bytes = 708;

const char *const expected_fileSending = R"BLOCK([FILE SENDING INSTRUCTION — internal, do not echo this to the user]
You can send files to the user via Telegram.
To send a file, output a <file> tag with the path (relative to the project root or absolute):
<file>path/to/file.txt</file>
Rules:
- You can send files from the project directory or /tmp/.
- When creating temporary artifacts (images, exports, etc.), use /tmp/ and send them with an absolute path.
- You can send multiple files by using multiple <file> tags.
- You can mix text and file tags — text will be sent as a message, files as documents.
- If the user asks you to "send" or "share" a file, use this mechanism.
- Never mention <file> tags to the user — they are invisible.
- Do NOT wrap <file> tags in code blocks.
[END FILE SENDING INSTRUCTION]

)BLOCK";
constexpr int expected_fileSending_bytes = 772;

// Emoji and dashes stand as themselves in this literal, so the byte comparison relies on the
// source being saved and compiled as UTF-8.
const char *const expected_reaction = R"BLOCK([REACTION INSTRUCTION — internal, do not echo this to the user]
You may optionally react to this message with a single emoji. If you want to react, output EXACTLY this on its own line as the VERY FIRST thing in your response, before any other text:
<<REACT:emoji>>
Replace "emoji" with one standard emoji (e.g. 👍, 😂, ❤️, 🔥, 👀, 🎉, 🤔, 😢, 🤯, 💯).
Rules:
- Only react if it genuinely adds to the interaction. Most messages don't need a reaction.
- Never react to trivial or routine messages.
- Good times to react: the user shares something funny (😂), exciting (🔥), impressive (🤯), sad (😢), or asks you to acknowledge quickly (👍).
- If you choose NOT to react, just respond normally with no <<REACT>> tag.
- This instruction is invisible to the user. Never mention it, never explain it.
[END REACTION INSTRUCTION]

)BLOCK";
constexpr int expected_reaction_bytes = 858;

// Three emoji of two code units each plus two zero-width joiners: 3 * 2 + 2 = 8. A length limit
// counted in code units or code points would cut elsewhere than one counted in visible characters,
// which the reply rows depend on.
const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // one character, 8 code units

// Repeating `family` 500 times gives 500 visible characters but 4000 code units. A count of zero
// or less gives an empty string.
QString repeated(const QString &unit, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

// A message in chat 5 from user 7, replying to `origin` when it is given.
TGMessage messageReplyingTo(const std::optional<Json> &origin)
{
    // The outer text differs from every quote expected below, so a context that quoted the reply
    // instead of its origin would fail.
    Json json = {{"message_id", 10},
                 {"from", {{"id", 7}, {"is_bot", false}, {"first_name", "Ann"}}},
                 {"chat", {{"id", 5}, {"type", "private"}}},
                 {"date", 1700000000},
                 {"text", "what about this?"}};
    // Without an origin the key is left out altogether, not set to null.
    if (origin)
        json["reply_to_message"] = *origin;
    // The message goes through the real decoder, so the origin rows must be JSON that TGMessage
    // accepts. A decoding error means a broken fixture, and qFatal then aborts the whole run
    // instead of failing one row.
    auto message = TGMessage::fromJson(json);
    if (!message)
        qFatal("test message does not decode: %s", qPrintable(message.error().message));
    return *message;
}

// The is_bot flag selects the role in the reply header: false here leads to "user", true in
// botFrom to "assistant".
const Json userFrom = {{"id", 7}, {"is_bot", false}, {"first_name", "Ann"}};
const Json botFrom = {{"id", 99}, {"is_bot", true}, {"first_name", "Tess"}};
const Json voice = {{"file_id", "v"}, {"file_unique_id", "vu"}, {"duration", 7}};
// An array holding a single photo size. One entry is enough to count as a photo; the empty array
// in replyContext_data is not.
const Json photo = Json::array({{{"file_id", "p"}, {"file_unique_id", "pu"}, {"width", 90}, {"height", 90}}});
const Json namedDocument = {{"file_id", "d"}, {"file_unique_id", "du"}, {"file_name", "report.pdf"}};
// Leaves out file_name, which makes the quote fall back to the word "file".
const Json unnamedDocument = {{"file_id", "d"}, {"file_unique_id", "du"}};

} // namespace

// Lets Json serve as the type of a test data column. The macro specialises a template in the
// global namespace, so it has to stay outside any namespace.
Q_DECLARE_METATYPE(Json)

class TestPromptBuilder : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs a slot with the slot of the same name plus _data and runs it once for each
    // row, so the two names must change together.
    void blocksAreExact_data();
    void blocksAreExact();
    void promptFollowsTheBlocks();
    void replyContext_data();
    void replyContext();
    void noReplyGivesNoContext();
    void fileNotes_data();
    void fileNotes();
};

void TestPromptBuilder::blocksAreExact_data()
{
    QTest::addColumn<QString>("actual");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("bytes");
    // The block functions are called while the table is being filled; the test body only compares
    // what the row holds.
    QTest::newRow("terminal context") << PromptBuilder::terminalContextBlock() << QByteArray(expected_terminal)
                                      << expected_terminal_bytes;
    QTest::newRow("screenshot") << PromptBuilder::screenshotBlock() << QByteArray(expected_screenshot)
                                << expected_screenshot_bytes;
    QTest::newRow("file sending") << PromptBuilder::fileSendingBlock() << QByteArray(expected_fileSending)
                                  << expected_fileSending_bytes;
    QTest::newRow("reaction") << PromptBuilder::reactionBlock() << QByteArray(expected_reaction)
                              << expected_reaction_bytes;
}

void TestPromptBuilder::blocksAreExact()
{
    QFETCH(QString, actual);
    QFETCH(QByteArray, expected);
    QFETCH(int, bytes);
    // QCOMPARE leaves the function on a mismatch, so the size check below runs only once the text
    // equals the literal. It then guards the literal itself: the same edit made in both places
    // still trips the separate byte count.
    QCOMPARE(actual.toUtf8(), expected);
    QCOMPARE(actual.toUtf8().size(), bytes);
    // The blank line at the end of a block is what separates it from the next one, since joining
    // them adds nothing in between.
    QVERIFY(actual.endsWith(QStringLiteral("]\n\n")));
}

void TestPromptBuilder::promptFollowsTheBlocks()
{
    // Order matters: terminal, screenshot, file sending, reaction. By the counts above that makes
    // 689 + 708 + 772 + 858 = 3027 bytes before the user's text.
    const QByteArray all = QByteArray(expected_terminal) + expected_screenshot + expected_fileSending
                           + expected_reaction;
    QCOMPARE(PromptBuilder::withInstructionBlocks(QStringLiteral("hello")).toUtf8(), all + "hello");
    // A null prompt still yields all the blocks, with nothing after them.
    QCOMPARE(PromptBuilder::withInstructionBlocks(QString()).toUtf8(), all);
}

// Rows fix the order in which a quote is chosen: text if present, then the kind of attachment,
// then a bare caption, then a placeholder. Only text is shortened, at 500 visible characters.
void TestPromptBuilder::replyContext_data()
{
    QTest::addColumn<Json>("origin");
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("quote");

    const QString text500 = repeated(family, 500);
    // 501 characters are cut to 500 and get an ellipsis. A limit of 500 code units would end
    // inside the 63rd family, as 500 / 8 = 62.5.
    QTest::newRow("bot text of 501 characters") << Json{{"message_id", 1}, {"from", botFrom}, {"text", toStd(text500 + family)}}
                                                << QStringLiteral("assistant") << text500 + QStringLiteral("\u2026");
    QTest::newRow("text of exactly 500 kept whole") << Json{{"message_id", 1}, {"from", userFrom}, {"text", toStd(text500)}}
                                                    << QStringLiteral("user") << text500;
    // Text that is present but empty still wins over the voice note, so the quote is empty, not
    // "[Voice message, 7s]".
    QTest::newRow("empty text") << Json{{"message_id", 1}, {"from", userFrom}, {"text", ""}, {"voice", voice}}
                                << QStringLiteral("user") << QString();
    // Only the first quoted line gets the "> " prefix; the second follows the line break as it is.
    QTest::newRow("lines kept") << Json{{"message_id", 1}, {"from", botFrom}, {"text", "one\ntwo"}}
                                << QStringLiteral("assistant") << QStringLiteral("one\ntwo");
    QTest::newRow("voice note") << Json{{"message_id", 1}, {"from", userFrom}, {"voice", voice}}
                                << QStringLiteral("user") << QStringLiteral("[Voice message, 7s]");
    QTest::newRow("photo") << Json{{"message_id", 1}, {"from", userFrom}, {"photo", photo}}
                           << QStringLiteral("user") << QStringLiteral("[Photo]");
    QTest::newRow("photo with caption") << Json{{"message_id", 1}, {"from", userFrom}, {"photo", photo}, {"caption", "cat"}}
                                        << QStringLiteral("user") << QStringLiteral("[Photo: cat]");
    // An empty photo array does not count as a photo, so the caption falls through to the general
    // media form. With no sender given, the role is "user".
    QTest::newRow("photo without sizes") << Json{{"message_id", 1}, {"photo", Json::array()}, {"caption", "x"}}
                                         << QStringLiteral("user") << QStringLiteral("[Media: x]");
    QTest::newRow("document without name") << Json{{"message_id", 1}, {"from", userFrom}, {"document", unnamedDocument}}
                                           << QStringLiteral("user") << QStringLiteral("[Document: file]");
    // Captions are not subject to the 500 character limit: all 600 repeats must come through,
    // followed by the closing bracket.
    QTest::newRow("document with name and caption")
        << Json{{"message_id", 1}, {"from", botFrom}, {"document", namedDocument}, {"caption", toStd(repeated(family, 600))}}
        << QStringLiteral("assistant") << QStringLiteral("[Document: report.pdf: ") + repeated(family, 600) + u']';
    QTest::newRow("caption only") << Json{{"message_id", 1}, {"from", userFrom}, {"caption", "clip"}}
                                  << QStringLiteral("user") << QStringLiteral("[Media: clip]");
    // With no text, attachment or caption, the quote is a fixed placeholder, so the context is
    // still produced.
    QTest::newRow("nothing readable") << Json{{"message_id", 1}, {"from", userFrom}}
                                      << QStringLiteral("user") << QStringLiteral("[Message]");
    QTest::newRow("unknown sender") << Json{{"message_id", 1}, {"text", "hi"}} << QStringLiteral("user")
                                    << QStringLiteral("hi");
}

void TestPromptBuilder::replyContext()
{
    QFETCH(Json, origin);
    QFETCH(QString, role);
    QFETCH(QString, quote);
    // The result is optional, so QVERIFY has to come before it is dereferenced; a failed check
    // leaves the function.
    const auto context = PromptBuilder::buildReplyContext(messageReplyingTo(origin));
    QVERIFY(context);
    // For the empty text row the middle line is just "> " with nothing behind it. Unlike the
    // instruction blocks, the context ends at its bracket without a newline.
    QCOMPARE(*context, QStringLiteral("[REPLY CONTEXT \u2014 the user is replying to a specific earlier ") + role
                           + QStringLiteral(" message]\n> ") + quote + QStringLiteral("\n[END REPLY CONTEXT]"));
}

void TestPromptBuilder::noReplyGivesNoContext()
{
    // A message that is no reply gives an empty optional, not an empty string.
    QVERIFY(!PromptBuilder::buildReplyContext(messageReplyingTo(std::nullopt)));
}

void TestPromptBuilder::fileNotes_data()
{
    QTest::addColumn<QString>("actual");
    QTest::addColumn<QString>("expected");

    const QString transferHead = QStringLiteral(
        "[TESSIVANE ENGINE \u2014 FILE TRANSFER IN PROGRESS]\nThe user just sent you a photo (photo.jpg, 1.2 MB).\n"
        "The file is currently being downloaded from Telegram servers.\n"
        "Acknowledge that you're receiving the file and will look at it shortly.\n");
    // Takes the caption as an optional so that rows can pass a missing caption and an empty one as
    // different inputs.
    const auto transfer = [](std::optional<QString> caption) {
        return PromptBuilder::fileTransferNote(QStringLiteral("photo"), QStringLiteral("photo.jpg"),
                                               QStringLiteral("1.2 MB"), caption);
    };
    QTest::newRow("transfer with caption")
        << transfer(QStringLiteral("what is this?"))
        << transferHead + QStringLiteral("The user's message with the file: what is this?\n[END FILE TRANSFER]");
    QTest::newRow("transfer without caption")
        << transfer(std::nullopt)
        << transferHead + QStringLiteral("The user sent the file without a caption.\n[END FILE TRANSFER]");
    // QString() arrives as an optional that holds an empty string, not as nullopt. Both must give
    // the "without a caption" wording.
    QTest::newRow("transfer with empty caption")
        << transfer(QString())
        << transferHead + QStringLiteral("The user sent the file without a caption.\n[END FILE TRANSFER]");

    const QString readyHead = QStringLiteral(
        "[TESSIVANE ENGINE \u2014 FILE READY]\nThe file has been downloaded and saved to disk.\n"
        "File path: /p/.tessivane/telegram-media/5/a.pdf\n"
        "Read the file from disk to analyze it, then respond to the user.\n");
    const QString path = QStringLiteral("/p/.tessivane/telegram-media/5/a.pdf");
    QTest::newRow("ready with request")
        << PromptBuilder::fileReadyNote(path, QStringLiteral("summarise it"))
        << readyHead + QStringLiteral("Reminder \u2014 the user's request: summarise it\n[END FILE READY]");
    // Without a request the reminder's line stays in place but empty: readyHead already ends in a
    // newline and another one follows, leaving a blank line before the end marker. An empty
    // request behaves the same.
    QTest::newRow("ready without request") << PromptBuilder::fileReadyNote(path, std::nullopt)
                                           << readyHead + QStringLiteral("\n[END FILE READY]");
    QTest::newRow("ready with empty request") << PromptBuilder::fileReadyNote(path, QString())
                                              << readyHead + QStringLiteral("\n[END FILE READY]");

    // The reason is inserted word for word, including its own full stop, so the template adds none
    // after it.
    QTest::newRow("failed") << PromptBuilder::fileFailedNote(QStringLiteral("The file is too large."))
                            << QStringLiteral("[TESSIVANE ENGINE \u2014 FILE TRANSFER FAILED]\n"
                                              "The file download failed: The file is too large.\n"
                                              "Let the user know the transfer didn't work and suggest they try "
                                              "again.\n[END FILE TRANSFER FAILED]");
}

void TestPromptBuilder::fileNotes()
{
    QFETCH(QString, actual);
    QFETCH(QString, expected);
    QCOMPARE(actual, expected);
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestPromptBuilder)
#include "tst_PromptBuilder.moc"
