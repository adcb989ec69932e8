#pragma once

#include "Tessivane/base/URLFetching.h"
#include "Tessivane/telegram/TelegramTypes.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace tessivane {

// The failure of a Bot API call. The first four kinds are the client's own;
// the last three carry an underlying failure that is passed on unchanged (its
// own text is the description). No description ever holds the bot token.
class TelegramError {
public:
    enum class Kind {
        apiError,          // "ok": false without a retry time, or a needed result missing
        rateLimited,       // "ok": false with parameters.retry_after
        networkError,      // the HTTP exchange of a call failed
        invalidResponse,   // an address is not a valid URL, or a file path was refused
        undecodable,       // the body is not a Bot API envelope of the expected type
        unserialisable,    // the request body could not be written as JSON
        downloadFailed,    // the HTTP exchange of a file download failed
    };

    static TelegramError apiError(std::int64_t code, QString description);
    static TelegramError rateLimited(std::int64_t retryAfter);
    static TelegramError networkError(URLFetchError underlying);
    static TelegramError invalidResponse();
    static TelegramError undecodable(JsonError underlying);
    static TelegramError unserialisable(QString message);
    static TelegramError downloadFailed(URLFetchError underlying);

    Kind kind() const { return m_kind; }
    // apiError: the error code (0 when Telegram sent none) and Telegram's text.
    std::int64_t code() const { return m_code; }
    QString apiDescription() const { return m_text; }
    // rateLimited: seconds to wait.
    std::int64_t retryAfter() const { return m_code; }
    // networkError and downloadFailed: the fetcher's failure.
    const std::optional<URLFetchError> &fetchError() const { return m_fetchError; }
    // True when the exchange ended because its stop token was stopped.
    bool isCancellation() const;

    // The user-facing text.
    QString description() const;

    bool operator==(const TelegramError &other) const;

private:
    explicit TelegramError(Kind kind)
        : m_kind(kind)
    {
    }

    Kind m_kind;
    std::int64_t m_code = 0;
    QString m_text;
    std::optional<URLFetchError> m_fetchError;
};

template<typename T>
using TelegramResult = std::expected<T, TelegramError>;

// A downloaded file's bytes. (A bare QByteArray cannot be the value of an
// awaited std::expected with g++ 12 and QCoro: the nullptr check in QCoro's
// awaiter then recurses through expected's comparison.)
struct TelegramFileData {
    QByteArray bytes;
    bool operator==(const TelegramFileData &) const = default;
};

// One (command, description) entry of the bot's command menu.
struct TGBotCommand {
    QString command;
    QString description;
    bool operator==(const TGBotCommand &) const = default;
};

// The most a bot may download through the Bot API.
inline constexpr qint64 kMaxDownloadBytes = 20 * 1024 * 1024;

// Every Bot API call a bot makes. One implementation talks HTTP
// (TelegramBotClient); tests substitute their own. Each call is one request;
// nothing is retried or cached. Stopping `token` cancels the exchange in flight.
// Implementations are shared (std::shared_ptr) by every collaborator of a bot.
class TelegramAPIClient {
public:
    virtual ~TelegramAPIClient() = default;

    // The same account for answers to senders the bot refuses, kept to a
    // bounded set of connections of their own; null: this client serves them.
    virtual std::shared_ptr<TelegramAPIClient> forRefusals() { return nullptr; }

    // Long poll (timeout 30 s). "offset" is sent only when it is 1 or more. It
    // always asks for messages and button presses ("allowed_updates"): Telegram
    // otherwise keeps whatever an earlier program asked for. An absent result is
    // an empty list.
    virtual QCoro::Task<TelegramResult<QList<TGUpdate>>> getUpdates(std::int64_t offset, std::stop_token token = {}) = 0;

    // The bot's own account (its username names it in group commands).
    virtual QCoro::Task<TelegramResult<TGUser>> getMe(std::stop_token token = {}) = 0;

    // While a webhook is set, getUpdates is refused.
    virtual QCoro::Task<TelegramResult<TGWebhookInfo>> getWebhookInfo(std::stop_token token = {}) = 0;
    // Removes the webhook; the updates waiting for it stay unless dropPendingUpdates.
    virtual QCoro::Task<TelegramResult<void>> deleteWebhook(bool dropPendingUpdates = false, std::stop_token token = {}) = 0;

    virtual QCoro::Task<TelegramResult<TGMessage>> sendMessage(std::int64_t chatId, QString text,
                                                               std::optional<TGInlineKeyboardMarkup> keyboard = std::nullopt,
                                                               std::optional<QString> parseMode = std::nullopt,
                                                               std::stop_token token = {}) = 0;

    // An empty keyboard (no rows) removes the message's keyboard.
    virtual QCoro::Task<TelegramResult<void>> editMessageText(std::int64_t chatId, std::int64_t messageId, QString text,
                                                              std::optional<QString> parseMode = std::nullopt,
                                                              std::optional<TGInlineKeyboardMarkup> keyboard = std::nullopt,
                                                              std::stop_token token = {}) = 0;

    virtual QCoro::Task<TelegramResult<void>> deleteMessage(std::int64_t chatId, std::int64_t messageId,
                                                            std::stop_token token = {}) = 0;

    // action: "typing", "record_voice", ...
    virtual QCoro::Task<TelegramResult<void>> sendChatAction(std::int64_t chatId, QString action,
                                                             std::stop_token token = {}) = 0;

    virtual QCoro::Task<TelegramResult<void>> setMessageReaction(std::int64_t chatId, std::int64_t messageId, QString emoji,
                                                                 std::stop_token token = {}) = 0;

    virtual QCoro::Task<TelegramResult<void>> answerCallbackQuery(QString callbackQueryId,
                                                                  std::optional<QString> text = std::nullopt,
                                                                  std::stop_token token = {}) = 0;

    // Sent in the given order; an empty list clears the menu.
    virtual QCoro::Task<TelegramResult<void>> setMyCommands(QList<TGBotCommand> commands, std::stop_token token = {}) = 0;

    virtual QCoro::Task<TelegramResult<TGFile>> getFile(QString fileId, std::stop_token token = {}) = 0;

    // A plain GET of the file address. Paths holding "..", "//" or non-ASCII
    // characters are refused (invalidResponse) before anything is sent, and so is
    // an answer whose HTTP status is not 2xx. A failed exchange is downloadFailed,
    // and so is a body past `knownSize` (getFile's file_size) or one byte past
    // kMaxDownloadBytes.
    virtual QCoro::Task<TelegramResult<TelegramFileData>> downloadFile(QString filePath, std::stop_token token = {},
                                                                       std::optional<std::int64_t> knownSize = std::nullopt) = 0;

    // Multipart: "chat_id", "voice" (voice.ogg, audio/ogg), "caption"?, "reply_markup"?.
    virtual QCoro::Task<TelegramResult<TGMessage>> sendVoice(std::int64_t chatId, QByteArray oggOpus,
                                                             std::optional<QString> caption = std::nullopt,
                                                             std::optional<TGInlineKeyboardMarkup> keyboard = std::nullopt,
                                                             std::stop_token token = {}) = 0;

    // Multipart: "chat_id", "document" (the file name, application/octet-stream), "reply_markup"?.
    virtual QCoro::Task<TelegramResult<TGMessage>> sendDocument(std::int64_t chatId, QByteArray data, QString fileName,
                                                                std::optional<TGInlineKeyboardMarkup> keyboard = std::nullopt,
                                                                std::stop_token token = {}) = 0;
};

} // namespace tessivane
