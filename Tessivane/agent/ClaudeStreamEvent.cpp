/*
 * Translates both directions of the line-based JSON traffic with the bridge. Incoming, parseUtf8
 * decodes a line for parse, which checks that it holds a JSON object and lets parseObject choose
 * by its "type"; the field helpers answer nullopt for a missing or wrongly typed key, so bad input
 * yields fewer events rather than an error. Outgoing, the BridgeMessage functions build a Json
 * object and pass it through compactJson, or return a fixed literal. Nothing is kept between
 * calls, so each line is judged alone.
 */
#include "Tessivane/agent/ClaudeStreamEvent.h"

#include <QDebugStateSaver>

#include <string_view>

namespace tessivane {

namespace {

// A key read "as text": present and a JSON string.
std::optional<QString> textField(const Json &object, std::string_view key)
{
    // find gives end() on a value that is not an object too, so that case needs no test of its
    // own. The is_string test must come before get_ref, which throws on another type. An empty
    // string counts as present.
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get_ref<const std::string &>());
}

std::optional<QString> nonEmptyTextField(const Json &object, std::string_view key)
{
    auto value = textField(object, key);
    if (!value || value->isEmpty())
        return std::nullopt;
    return value;
}

// A key read "as an integer": a JSON number with an integral value that fits 64 bits.
std::optional<std::int64_t> integerField(const Json &object, std::string_view key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    auto value = JsonRead::asInt(*it, key);
    if (!value)
        return std::nullopt;
    return *value;
}

// A tool's input written back as JSON text; only an object or an array stands as a
// document on its own, anything else (or nothing) is "{}".
QString inputAsJsonText(const Json &object)
{
    const QString empty = QStringLiteral("{}");
    auto it = object.find("input");
    if (it == object.end() || !(it->is_object() || it->is_array()))
        return empty;
    // The result gets the same escaping as outgoing lines: an input of {"path":"/a"} becomes
    // {"path":"\/a"}, while the plain string "ls" has already been answered with {}.
    auto bytes = BridgeMessage::compactJson(*it);
    return bytes ? QString::fromUtf8(*bytes) : empty;
}

// Id and name must both be strings, though they may be empty; a missing input does not reject the
// request, since inputAsJsonText falls back to {}.
std::optional<ToolUseRequest> toolUseFrom(const Json &object)
{
    auto id = textField(object, "id");
    auto name = textField(object, "name");
    if (!id || !name)
        return std::nullopt;
    return ToolUseRequest{*id, *name, inputAsJsonText(object)};
}

// Both counts or nothing: a usage object with 12 input tokens and no output_tokens gives no event,
// not a count of zero.
std::optional<ClaudeStreamEvent> usageFrom(const Json &usage)
{
    if (!usage.is_object())
        return std::nullopt;
    auto input = integerField(usage, "input_tokens");
    auto output = integerField(usage, "output_tokens");
    if (!input || !output)
        return std::nullopt;
    return ClaudeStreamEvent::makeTokenUsage(*input, *output);
}

// Appends in a fixed order: session, then content blocks as listed, then usage. A line with
// session_id "s1", a text block "Hi" and usage 12 and 3 gives sessionInfo, text and tokenUsage(12,
// 3). Each early return keeps what was appended before it, so the session is still reported when
// the message is missing or malformed.
void parseAssistant(const Json &object, QList<ClaudeStreamEvent> &events)
{
    if (auto sessionId = nonEmptyTextField(object, "session_id"))
        events.append(ClaudeStreamEvent::makeSessionInfo(*sessionId));
    auto message = object.find("message");
    if (message == object.end() || !message->is_object())
        return;
    auto content = message->find("content");
    if (content == message->end() || !content->is_array())
        return;
    // A pass of its own before the next loop, so that no block is reported from content that turns
    // out to hold a stray element further on.
    for (const Json &block : *content) {
        if (!block.is_object())
            return; // one stray element spoils the whole content, usage included
    }
    for (const Json &block : *content) {
        auto type = textField(block, "type");
        if (!type)
            continue;
        if (*type == u"text") {
            if (auto text = nonEmptyTextField(block, "text"))
                events.append(ClaudeStreamEvent::makeText(*text));
        } else if (*type == u"tool_use") {
            if (auto request = toolUseFrom(block))
                events.append(ClaudeStreamEvent::makeToolUseRequest(*request));
        }
    }
    auto usage = message->find("usage");
    if (usage == message->end())
        return;
    if (auto tokens = usageFrom(*usage))
        events.append(*tokens);
}

// The session and usage are reported whether or not the run failed. An error event needs three
// things: is_error is the JSON value true, errors is a non-empty array, and its entries are all
// strings.
void parseResult(const Json &object, QList<ClaudeStreamEvent> &events)
{
    if (auto sessionId = nonEmptyTextField(object, "session_id"))
        events.append(ClaudeStreamEvent::makeSessionInfo(*sessionId));
    auto isError = object.find("is_error");
    auto errors = object.find("errors");
    if (isError != object.end() && isError->is_boolean() && isError->get<bool>() && errors != object.end()
        && errors->is_array() && !errors->empty()) {
        // Only the first entry is reported, but one entry of another type suppresses it: ["a",
        // "b"] gives the error "a", while ["a", 1] gives none.
        bool allText = true;
        for (const Json &entry : *errors)
            allText = allText && entry.is_string();
        if (allText)
            events.append(ClaudeStreamEvent::makeError(QString::fromStdString(errors->front().get<std::string>())));
    }
    auto usage = object.find("usage");
    if (usage != object.end()) {
        if (auto tokens = usageFrom(*usage))
            events.append(*tokens);
    }
}

// Picks the reading by "type"; an unknown or missing type gives an empty list. Some events have
// more than one spelling: token counts come as token_usage with inputTokens or as usage with
// input_tokens, and both end in makeTokenUsage.
QList<ClaudeStreamEvent> parseObject(const Json &object)
{
    QList<ClaudeStreamEvent> events;
    auto typeField = textField(object, "type");
    if (!typeField)
        return events;
    const QString &type = *typeField;

    if (type == u"text") {
        if (auto text = nonEmptyTextField(object, "text"))
            events.append(ClaudeStreamEvent::makeText(*text));
    } else if (type == u"text_delta") {
        if (auto text = nonEmptyTextField(object, "text"))
            events.append(ClaudeStreamEvent::makeTextDelta(*text));
    } else if (type == u"tool_start") {
        if (auto name = textField(object, "toolName"))
            events.append(ClaudeStreamEvent::makeToolStart(*name));
    } else if (type == u"permission_request") {
        if (auto name = textField(object, "toolName")) {
            // Here the input must already be text, unlike in tool_use lines, where it is a JSON
            // value to be written out. The reply built by permissionResponse carries no id, so the
            // fixed one is not sent back.
            const QString input = textField(object, "input").value_or(QStringLiteral("{}"));
            events.append(ClaudeStreamEvent::makeToolUseRequest({QStringLiteral("perm"), *name, input}));
        }
    } else if (type == u"session_info") {
        if (auto sessionId = nonEmptyTextField(object, "sessionId"))
            events.append(ClaudeStreamEvent::makeSessionInfo(*sessionId, nonEmptyTextField(object, "resumeAt").value_or(QString())));
    } else if (type == u"token_usage") {
        auto input = integerField(object, "inputTokens");
        auto output = integerField(object, "outputTokens");
        if (input && output)
            events.append(ClaudeStreamEvent::makeTokenUsage(*input, *output));
    } else if (type == u"assistant") {
        parseAssistant(object, events);
    } else if (type == u"system") {
        auto subtype = textField(object, "subtype");
        auto sessionId = nonEmptyTextField(object, "session_id");
        if (subtype && *subtype == u"init" && sessionId)
            events.append(ClaudeStreamEvent::makeSessionInfo(*sessionId));
    } else if (type == u"result") {
        parseResult(object, events);
    } else if (type == u"error") {
        // An error line gives an event in every case: a missing message becomes "Unknown error",
        // and refusal is true only for the JSON value true, not for 1 or "true".
        const auto refusal = object.find("refusal");
        events.append(ClaudeStreamEvent::makeError(textField(object, "message").value_or(QStringLiteral("Unknown error")),
                                                   refusal != object.end() && refusal->is_boolean() && refusal->get<bool>()));
    } else if (type == u"tool_use") {
        if (auto request = toolUseFrom(object))
            events.append(ClaudeStreamEvent::makeToolUseRequest(*request));
    } else if (type == u"tool_result") {
        // Without an id the result is dropped; without a text output it is kept with an empty one.
        if (auto id = textField(object, "id"))
            events.append(ClaudeStreamEvent::makeToolResult(*id, textField(object, "output").value_or(QString())));
    } else if (type == u"session") {
        if (auto sessionId = textField(object, "session_id"))
            events.append(ClaudeStreamEvent::makeSessionInfo(*sessionId));
    } else if (type == u"usage") {
        auto input = integerField(object, "input_tokens");
        auto output = integerField(object, "output_tokens");
        if (input && output)
            events.append(ClaudeStreamEvent::makeTokenUsage(*input, *output));
    }
    return events;
}

} // namespace

// The input stays a string that holds JSON text and is not nested as an object, which is the form
// fromJson asks for.
Json ToolUseRequest::toJson() const
{
    return Json{{"id", id.toStdString()}, {"name", name.toStdString()}, {"input", input.toStdString()}};
}

// Stops at the first problem, in the order object, id, name, input, and passes that error on
// unchanged; unlike in toolUseFrom, a missing input is an error here.
std::expected<ToolUseRequest, JsonError> ToolUseRequest::fromJson(const Json &json)
{
    if (auto ok = JsonRead::expectObject(json, "tool use request"); !ok)
        return std::unexpected(ok.error());
    auto id = JsonRead::requiredString(json, "id");
    if (!id)
        return std::unexpected(id.error());
    auto name = JsonRead::requiredString(json, "name");
    if (!name)
        return std::unexpected(name.error());
    auto input = JsonRead::requiredString(json, "input");
    if (!input)
        return std::unexpected(input.error());
    return ToolUseRequest{*id, *name, *input};
}

// Like the other make functions, starts from a default event and sets the kind and that kind's
// fields. The rest keep their defaults, which matters because operator== compares all fields,
// whatever the kind.
ClaudeStreamEvent ClaudeStreamEvent::makeText(QString text)
{
    ClaudeStreamEvent event;
    event.kind = Kind::text;
    event.text = std::move(text);
    return event;
}

ClaudeStreamEvent ClaudeStreamEvent::makeTextDelta(QString text)
{
    ClaudeStreamEvent event;
    event.kind = Kind::textDelta;
    event.text = std::move(text);
    return event;
}

ClaudeStreamEvent ClaudeStreamEvent::makeToolStart(QString name)
{
    ClaudeStreamEvent event;
    event.kind = Kind::toolStart;
    event.name = std::move(name);
    return event;
}

ClaudeStreamEvent ClaudeStreamEvent::makeStderr(QString text)
{
    ClaudeStreamEvent event;
    event.kind = Kind::stderr_;
    event.text = std::move(text);
    return event;
}

ClaudeStreamEvent ClaudeStreamEvent::makeToolUseRequest(ToolUseRequest request)
{
    ClaudeStreamEvent event;
    event.kind = Kind::toolUseRequest;
    event.request = std::move(request);
    return event;
}

ClaudeStreamEvent ClaudeStreamEvent::makeToolResult(QString id, QString output)
{
    ClaudeStreamEvent event;
    event.kind = Kind::toolResult;
    event.id = std::move(id);
    event.output = std::move(output);
    return event;
}

ClaudeStreamEvent ClaudeStreamEvent::makeSessionInfo(QString sessionId, QString resumeAt)
{
    ClaudeStreamEvent event;
    event.kind = Kind::sessionInfo;
    event.sessionId = std::move(sessionId);
    event.resumeAt = std::move(resumeAt);
    return event;
}

ClaudeStreamEvent ClaudeStreamEvent::makeTokenUsage(std::int64_t inputTokens, std::int64_t outputTokens)
{
    ClaudeStreamEvent event;
    event.kind = Kind::tokenUsage;
    event.inputTokens = inputTokens;
    event.outputTokens = outputTokens;
    return event;
}

ClaudeStreamEvent ClaudeStreamEvent::makeError(QString message, bool refusal)
{
    ClaudeStreamEvent event;
    event.kind = Kind::error;
    event.message = std::move(message);
    event.refusal = refusal;
    return event;
}

ClaudeStreamEvent ClaudeStreamEvent::makeDone()
{
    return ClaudeStreamEvent{};
}

QList<ClaudeStreamEvent> ClaudeStreamEvent::parse(const QString &line)
{
    // Trimming drops the line feed, so a blank line ends at the next test without reaching the
    // JSON parser.
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return {};
    // A tool's input is the model's: a line nested without end is passed over.
    const auto json = JsonRead::parse(trimmed.toUtf8());
    if (!json || !json->is_object())
        return {};
    return parseObject(*json);
}

// Needs a whole line: fromUtf8 puts replacement characters in place of invalid bytes, so a chunk
// cut inside a multi-byte character would lose that character.
QList<ClaudeStreamEvent> ClaudeStreamEvent::parseUtf8(const QByteArray &line)
{
    return parse(QString::fromUtf8(line));
}

QDebug operator<<(QDebug debug, const ClaudeStreamEvent &event)
{
    // Restores the caller's spacing settings on return, since nospace() below changes the stream
    // itself.
    QDebugStateSaver saver(debug);
    debug.nospace();
    using Kind = ClaudeStreamEvent::Kind;
    switch (event.kind) {
    case Kind::text: debug << "text(" << event.text << ')'; break;
    case Kind::textDelta: debug << "textDelta(" << event.text << ')'; break;
    case Kind::toolStart: debug << "toolStart(" << event.name << ')'; break;
    case Kind::stderr_: debug << "stderr(" << event.text << ')'; break;
    case Kind::toolUseRequest:
        debug << "toolUseRequest(" << event.request.id << ", " << event.request.name << ", " << event.request.input << ')';
        break;
    case Kind::toolResult: debug << "toolResult(" << event.id << ", " << event.output << ')'; break;
    case Kind::sessionInfo: debug << "sessionInfo(" << event.sessionId << ')'; break;
    case Kind::tokenUsage: debug << "tokenUsage(" << event.inputTokens << ", " << event.outputTokens << ')'; break;
    case Kind::error: debug << "error(" << event.message << ')'; break;
    case Kind::done: debug << "done"; break;
    }
    return debug;
}

namespace BridgeMessage {

std::optional<QByteArray> compactJson(const Json &value)
{
    std::string text;
    try {
        // Indent -1 puts everything on one line, and ensure_ascii false keeps non-ASCII text as
        // UTF-8. The strict handler makes dump throw on invalid UTF-8, which becomes nullopt
        // below.
        text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception &) {
        return std::nullopt;
    }
    // A "/" can only stand inside a string in JSON text, so this touches nothing else.
    QByteArray bytes = QByteArray::fromStdString(text);
    // "a/b" is written as "a\/b"; JSON reads both as the same string.
    bytes.replace("/", "\\/");
    return bytes;
}

QString permissionModeText(ToolPermissionStrategy strategy)
{
    return strategy == ToolPermissionStrategy::interactive ? QStringLiteral("interactive") : QStringLiteral("autoAllow");
}

namespace {

// Ends the message with the line feed that separates messages. A line break inside a string is
// written as an escape by dump, so the one added here is the only one.
std::optional<QByteArray> line(const Json &message)
{
    auto bytes = compactJson(message);
    if (!bytes)
        return std::nullopt;
    return *bytes + '\n';
}

} // namespace

QByteArray start(const QString &prompt, const QString &model, const QString &projectDir,
                 ToolPermissionStrategy strategy, const std::optional<QString> &sessionId,
                 const std::optional<QString> &resumeAt)
{
    Json message{{"type", "start"},
                 {"prompt", prompt.toStdString()},
                 {"model", model.toStdString()},
                 {"projectDir", projectDir.toStdString()},
                 {"permissionMode", permissionModeText(strategy).toStdString()}};
    if (sessionId)
        message["sessionId"] = sessionId->toStdString();
    if (sessionId && resumeAt)
        message["resumeAt"] = resumeAt->toStdString();
    // start has no failure result: if the message cannot be written, an empty object goes out as a
    // valid line instead.
    return line(message).value_or(QByteArrayLiteral("{}\n"));
}

std::optional<QByteArray> permissionResponse(bool allow, const std::optional<QString> &message)
{
    Json json{{"type", "permission_response"}, {"allow", allow}};
    if (message)
        json["message"] = message->toStdString();
    return line(json);
}

std::optional<QByteArray> userMessage(const QString &message)
{
    return line(Json{{"type", "user_message"}, {"message", message.toStdString()}});
}

std::optional<QByteArray> setPermissionMode(ToolPermissionStrategy strategy)
{
    return line(Json{{"type", "set_permission_mode"}, {"mode", permissionModeText(strategy).toStdString()}});
}

// A fixed text has nothing to escape and cannot fail to encode, so endConversation and stop return
// plain bytes without an optional.
QByteArray endConversation()
{
    return QByteArrayLiteral("{\"type\":\"end_conversation\"}\n");
}

QByteArray stop()
{
    return QByteArrayLiteral("{\"type\":\"stop\"}\n");
}

} // namespace BridgeMessage

} // namespace tessivane
