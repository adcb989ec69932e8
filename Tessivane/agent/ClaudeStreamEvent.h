#pragma once

#include "Tessivane/base/JsonFile.h"
#include "Tessivane/bot/BotConfig.h"

#include <QByteArray>
#include <QDebug>
#include <QList>
#include <QString>

#include <cstdint>
#include <expected>
#include <optional>

namespace tessivane {

// The agent asks to use a tool. `id` is "perm" for a request that came as a
// "permission_request" line; `input` is the tool's input as JSON text.
struct ToolUseRequest {
    QString id;
    QString name;
    QString input;

    bool operator==(const ToolUseRequest &) const = default;

    Json toJson() const;
    static std::expected<ToolUseRequest, JsonError> fromJson(const Json &json);
};

// One event of an agent run, as the runner hands it to the engine. Only the
// fields of the event's kind are meaningful; the others stay empty.
struct ClaudeStreamEvent {
    enum class Kind {
        text,
        textDelta,
        toolStart,
        stderr_, // "stderr" is a macro in <cstdio>
        toolUseRequest,
        toolResult,
        sessionInfo,
        tokenUsage,
        error,
        done,
    };

    Kind kind = Kind::done;
    QString text;            // text, textDelta, stderr_
    QString name;            // toolStart
    ToolUseRequest request;  // toolUseRequest
    QString id;              // toolResult
    QString output;          // toolResult
    QString sessionId;       // sessionInfo
    QString resumeAt;        // sessionInfo: the resumed session's last message before this turn
    std::int64_t inputTokens = 0;  // tokenUsage
    std::int64_t outputTokens = 0; // tokenUsage
    QString message;         // error
    bool refusal = false;    // error: the bridge's own refusal, which never means the session is gone

    bool operator==(const ClaudeStreamEvent &) const = default;

    static ClaudeStreamEvent makeText(QString text);
    static ClaudeStreamEvent makeTextDelta(QString text);
    static ClaudeStreamEvent makeToolStart(QString name);
    static ClaudeStreamEvent makeStderr(QString text);
    static ClaudeStreamEvent makeToolUseRequest(ToolUseRequest request);
    static ClaudeStreamEvent makeToolResult(QString id, QString output);
    static ClaudeStreamEvent makeSessionInfo(QString sessionId, QString resumeAt = {});
    static ClaudeStreamEvent makeTokenUsage(std::int64_t inputTokens, std::int64_t outputTokens);
    static ClaudeStreamEvent makeError(QString message, bool refusal = false);
    static ClaudeStreamEvent makeDone();

    // The events of one line of the bridge's standard output. Pure: a line that is
    // not understood gives no events, never an error.
    static QList<ClaudeStreamEvent> parse(const QString &line);
    static QList<ClaudeStreamEvent> parseUtf8(const QByteArray &line);
};

QDebug operator<<(QDebug debug, const ClaudeStreamEvent &event);

// The lines the app writes to the bridge's standard input during a run, each
// with its line feed. JSON is compact and every "/" is written as "\/", as the
// bridge has always received it.
namespace BridgeMessage {

// `sessionId` only when the caller has one; an empty id is still sent. `resumeAt`
// (a message of that session) only with a session id.
QByteArray start(const QString &prompt, const QString &model, const QString &projectDir,
                 ToolPermissionStrategy strategy, const std::optional<QString> &sessionId,
                 const std::optional<QString> &resumeAt = std::nullopt);
std::optional<QByteArray> permissionResponse(bool allow, const std::optional<QString> &message);
std::optional<QByteArray> userMessage(const QString &message);
std::optional<QByteArray> setPermissionMode(ToolPermissionStrategy strategy);
QByteArray endConversation();
QByteArray stop();

// "interactive" or "autoAllow".
QString permissionModeText(ToolPermissionStrategy strategy);

// Compact JSON with "/" escaped; nullopt when the value cannot be written.
std::optional<QByteArray> compactJson(const Json &value);

} // namespace BridgeMessage

} // namespace tessivane
