#pragma once

#include "Tessivane/engine/CallbackAction.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace tessivane {

class TaskHandle;
class TelegramMessageSender;

// What a pressed button meant to the permission flow.
struct PermissionCallbackOutcome {
    enum class Kind { resolved, notPermissionCallback, rejected };
    Kind kind = Kind::notPermissionCallback;
    bool allowed = false; // for resolved: Allow (true) or Deny (false)

    static PermissionCallbackOutcome resolved(bool allowed) { return {Kind::resolved, allowed}; }
    static PermissionCallbackOutcome notPermissionCallback() { return {Kind::notPermissionCallback, false}; }
    static PermissionCallbackOutcome rejected() { return {Kind::rejected, false}; }
    bool operator==(const PermissionCallbackOutcome &) const = default;
};

// Asks a bot's owner in Telegram whether the agent may use a tool: posts a
// "Tool request" with Allow and Deny buttons and suspends the asking turn until
// the owner presses one, the request times out (a denial), or the bot stops.
// Only a random token travels in the buttons, never the tool's data.
class PermissionFlowHandler : public QObject {
    Q_OBJECT
public:
    using Logger = std::function<void(const QString &line)>;
    using TokenProvider = std::function<QString()>;

    static constexpr std::chrono::seconds defaultTimeout{120};
    static constexpr int tokenLength = 16;
    static constexpr qsizetype promptInputLimit = 500;

    // An empty logger discards lines; an empty provider means randomToken(16).
    explicit PermissionFlowHandler(std::shared_ptr<TelegramMessageSender> sender,
                                   std::chrono::nanoseconds timeout = defaultTimeout, Logger logger = {},
                                   TokenProvider requestTokenProvider = {}, QObject *parent = nullptr);
    // Requests still waiting are answered with a denial.
    ~PermissionFlowHandler() override;

    // True when the owner allowed the tool; false on Deny, time-out, stop or a
    // failed prompt. Never fails.
    QCoro::Task<bool> requestPermission(std::int64_t chatId, std::int64_t ownerUserId, QString requestId,
                                        QString toolName, QString toolInput);

    // Answers a waiting request once; an unknown token does nothing.
    void resolve(const QString &token, bool allowed);

    // Only a permission press in the request's chat by its owner answers it.
    PermissionCallbackOutcome handleCallback(const CallbackAction &action, std::int64_t chatId, std::int64_t userId);

    // Denies every waiting request; nothing is sent.
    void cancelAll();
    // Denies the waiting requests of one chat; nothing is sent.
    void cancelChat(std::int64_t chatId);

    int pendingCount() const { return int(m_pending.size()); }

    // Telegram HTML: "Tool request: <name>\n", the first 500 user-perceived
    // characters of the input verbatim in a preformatted block, and when it was cut,
    // a line saying how many characters were left out.
    static QString promptText(const QString &toolName, const QString &toolInput);
    static QString timeoutNotice();

    // `length` characters of [a-zA-Z0-9] from the system's secure source.
    static QString randomToken(int length);
    // A uniform index below `bound` from 64-bit draws, by multiply-and-reject.
    static std::uint64_t uniformIndex(std::uint64_t bound, const std::function<std::uint64_t()> &draw);

private:
    struct Answer;
    struct PendingPermission {
        QString requestId;
        std::int64_t chatId = 0;
        std::int64_t ownerUserId = 0;
        std::shared_ptr<Answer> answer;
        std::shared_ptr<TaskHandle> timeoutTask;
    };

    void log(const QString &line) const;
    std::shared_ptr<TaskHandle> startTimeout(const QString &token, std::int64_t chatId);

    const std::shared_ptr<TelegramMessageSender> m_sender;
    const std::chrono::nanoseconds m_timeout;
    const Logger m_logger;
    const TokenProvider m_tokenProvider;
    std::map<QString, PendingPermission> m_pending;
};

} // namespace tessivane
