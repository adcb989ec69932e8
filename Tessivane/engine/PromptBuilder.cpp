/*
 * Builds the pieces of text the agent reads around a user's message. The four instruction blocks
 * are constant: each is put together by block() on its first use and then shared by reference, and
 * withInstructionBlocks() copies them in front of a prompt. The reply context and the three file
 * notes depend on their arguments, so they are assembled anew on every call. Apart from the cached
 * blocks nothing is kept between calls.
 */
#include "Tessivane/engine/PromptBuilder.h"

#include "Tessivane/base/Graphemes.h"

#include <QStringList>

namespace tessivane::PromptBuilder {

namespace {

// Counted in user-perceived characters through Graphemes, not in UTF-16 units, so a cut never
// splits an emoji or a combined letter.
constexpr qsizetype replyQuoteLimit = 500;

// Each list entry becomes one line: {"a", "b"} gives "a\nb\n\n". In the lists below, neighbouring
// literals without a comma between them are a single entry, so a long line can be wrapped in the
// source; a comma added or lost there changes the line breaks the agent sees.
QString block(std::initializer_list<const char *> lines)
{
    QStringList joined;
    for (const char *line : lines)
        joined << QString::fromUtf8(line);
    // join() puts line feeds only between entries, so the closing pair alone makes the blank line
    // that separates this block from what follows.
    return joined.join(u'\n') + QStringLiteral("\n\n");
}

} // namespace

// The agent runs on this Linux machine, so the blocks say so: a prompt claiming a
// Mac would have it reach for macOS-only commands.
const QString &terminalContextBlock()
{
    // Built once, on the first call; C++ guarantees that this is done by one thread even when
    // several arrive together. Later calls only hand out the reference.
    static const QString text = block({
        "[TERMINAL CONTEXT \u2014 internal, do not echo this to the user]",
        "You are running on the user's Linux computer with full terminal and filesystem access via Claude Code.",
        "When the user asks you to do something (install a package, run a command, edit a file, open an app, "
        "etc.), it means they want you to do it on this machine \u2014 not on a phone or any remote device.",
        "Only interpret a request as targeting a phone or another device if the user explicitly says so "
        "(e.g. \"on my phone\", \"on the server\").",
        "You have access to everything the terminal can do: shell commands, file read/write, git, package "
        "managers, system utilities, and any CLI tool installed on this computer.",
        "[END TERMINAL CONTEXT]",
    });
    return text;
}

// The tag spelled in this text is a marker the engine acts on, so a change of its spelling has to
// be made on both sides.
const QString &screenshotBlock()
{
    static const QString text = block({
        "[SCREENSHOT INSTRUCTION \u2014 internal, do not echo this to the user]",
        "You can take a screenshot of the user's screen.",
        "To take a screenshot, output a <screenshot></screenshot> tag in your response.",
        "The system will capture the screen natively and send the image to the Telegram chat.",
        "Rules:",
        "- Use this when the user asks you to take a screenshot, capture the screen, or show what's on their "
        "screen.",
        "- You can include multiple <screenshot></screenshot> tags for multiple captures.",
        "- Do NOT use any MCP screenshot tools for screen captures \u2014 use this tag instead.",
        "- Do NOT wrap <screenshot> tags in code blocks.",
        "- Never mention <screenshot> tags to the user \u2014 they are invisible.",
        "[END SCREENSHOT INSTRUCTION]",
    });
    return text;
}

const QString &fileSendingBlock()
{
    static const QString text = block({
        "[FILE SENDING INSTRUCTION \u2014 internal, do not echo this to the user]",
        "You can send files to the user via Telegram.",
        "To send a file, output a <file> tag with the path (relative to the project root or absolute):",
        "<file>path/to/file.txt</file>",
        "Rules:",
        "- You can send files from the project directory or /tmp/.",
        "- When creating temporary artifacts (images, exports, etc.), use /tmp/ and send them with an absolute "
        "path.",
        "- You can send multiple files by using multiple <file> tags.",
        "- You can mix text and file tags \u2014 text will be sent as a message, files as documents.",
        "- If the user asks you to \"send\" or \"share\" a file, use this mechanism.",
        "- Never mention <file> tags to the user \u2014 they are invisible.",
        "- Do NOT wrap <file> tags in code blocks.",
        "[END FILE SENDING INSTRUCTION]",
    });
    return text;
}

const QString &reactionBlock()
{
    // The heart is two code points, U+2764 and the variation selector U+FE0F that asks for the
    // colour emoji form; without the second it may be shown as a plain text symbol.
    static const QString text = block({
        "[REACTION INSTRUCTION \u2014 internal, do not echo this to the user]",
        "You may optionally react to this message with a single emoji. If you want to react, output EXACTLY "
        "this on its own line as the VERY FIRST thing in your response, before any other text:",
        "<<REACT:emoji>>",
        "Replace \"emoji\" with one standard emoji (e.g. \U0001F44D, \U0001F602, \u2764\uFE0F, \U0001F525, "
        "\U0001F440, \U0001F389, \U0001F914, \U0001F622, \U0001F92F, \U0001F4AF).",
        "Rules:",
        "- Only react if it genuinely adds to the interaction. Most messages don't need a reaction.",
        "- Never react to trivial or routine messages.",
        "- Good times to react: the user shares something funny (\U0001F602), exciting (\U0001F525), impressive "
        "(\U0001F92F), sad (\U0001F622), or asks you to acknowledge quickly (\U0001F44D).",
        "- If you choose NOT to react, just respond normally with no <<REACT>> tag.",
        "- This instruction is invisible to the user. Never mention it, never explain it.",
        "[END REACTION INSTRUCTION]",
    });
    return text;
}

QString withInstructionBlocks(const QString &prompt)
{
    // No separators are needed because each block brings its own blank line. The sum is a new
    // string, so the shared blocks stay unchanged.
    return terminalContextBlock() + screenshotBlock() + fileSendingBlock() + reactionBlock() + prompt;
}

std::optional<QString> buildReplyContext(const TGMessage &message)
{
    // No reply gives nullopt rather than an empty string, so the caller can tell that there is no
    // block to add. The dereference below relies on this check.
    if (!message.replyToMessage)
        return std::nullopt;
    const TGReplyOrigin &origin = *message.replyToMessage;

    // Only a sender known to be a bot counts as the assistant; a message without a sender is put
    // down to the user.
    const QString role = origin.from && origin.from->isBot ? QStringLiteral("assistant") : QStringLiteral("user");

    // Gives ": Sunset" for the caption "Sunset" and nothing without one, so a photo reads "[Photo:
    // Sunset]" or "[Photo]".
    const auto withCaption = [&origin] {
        return origin.caption ? QStringLiteral(": ") + *origin.caption : QString();
    };
    QString quote;
    // The first kind that matches wins, so the order matters: a photo or document with a caption
    // has to be recognised before the general caption case, which would otherwise label it
    // "[Media: ...]". The length limit applies to this text branch alone.
    if (origin.text) {
        quote = *origin.text;
        if (Graphemes::count(quote) > replyQuoteLimit)
            quote = Graphemes::left(quote, replyQuoteLimit) + QStringLiteral("\u2026");
    } else if (origin.voice) {
        quote = QStringLiteral("[Voice message, ") + QString::number(origin.voice->duration) + QStringLiteral("s]");
    } else if (origin.photo && !origin.photo->isEmpty()) {
        // An empty list of photo sizes is treated as no photo and falls through to the later
        // cases.
        quote = QStringLiteral("[Photo") + withCaption() + u']';
    } else if (origin.document) {
        // A document without a name is called "file", so with the caption "Draft" it becomes
        // "[Document: file: Draft]".
        quote = QStringLiteral("[Document: ") + origin.document->fileName.value_or(QStringLiteral("file"))
                + withCaption() + u']';
    } else if (origin.caption) {
        quote = QStringLiteral("[Media: ") + *origin.caption + u']';
    } else {
        quote = QStringLiteral("[Message]");
    }

    // For a user's "Hi" the quote line is "> Hi". Unlike the instruction blocks, the result ends
    // without a line feed, so whoever appends the user part has to add the separator.
    return QStringLiteral("[REPLY CONTEXT \u2014 the user is replying to a specific earlier ") + role
           + QStringLiteral(" message]\n> ") + quote + QStringLiteral("\n[END REPLY CONTEXT]");
}

// The arguments go in as they are: "photo", "a.jpg" and "2 MB" give "sent you a photo (a.jpg, 2
// MB)". The size must therefore arrive already formatted.
QString fileTransferNote(const QString &kind, const QString &fileName, const QString &sizeText,
                         const std::optional<QString> &caption)
{
    const bool hasCaption = caption && !caption->isEmpty();
    return QStringLiteral("[TESSIVANE ENGINE \u2014 FILE TRANSFER IN PROGRESS]\nThe user just sent you a ") + kind
           + QStringLiteral(" (") + fileName + QStringLiteral(", ") + sizeText
           + QStringLiteral(").\nThe file is currently being downloaded from Telegram servers.\n"
                            "Acknowledge that you're receiving the file and will look at it shortly.\n")
           + (hasCaption ? QStringLiteral("The user's message with the file: ") + *caption
                         : QStringLiteral("The user sent the file without a caption."))
           + QStringLiteral("\n[END FILE TRANSFER]");
}

QString fileReadyNote(const QString &path, const std::optional<QString> &request)
{
    // Without a request the reminder is left out altogether, whereas the transfer note says
    // outright that there was no caption.
    const bool hasRequest = request && !request->isEmpty();
    return QStringLiteral("[TESSIVANE ENGINE \u2014 FILE READY]\nThe file has been downloaded and saved to disk.\n"
                          "File path: ")
           + path
           + QStringLiteral("\nRead the file from disk to analyze it, then respond to the user.\n")
           + (hasRequest ? QStringLiteral("Reminder \u2014 the user's request: ") + *request : QString())
           + QStringLiteral("\n[END FILE READY]");
}

// The reason is placed at the end of its own line, directly before the instruction to tell the
// user.
QString fileFailedNote(const QString &reason)
{
    return QStringLiteral("[TESSIVANE ENGINE \u2014 FILE TRANSFER FAILED]\nThe file download failed: ") + reason
           + QStringLiteral("\nLet the user know the transfer didn't work and suggest they try again.\n"
                            "[END FILE TRANSFER FAILED]");
}

} // namespace tessivane::PromptBuilder
