#pragma once

#include "Tessivane/telegram/TelegramAPIClient.h"

#include <memory>
#include <variant>

namespace tessivane {

// The Bot API over HTTP through a URLFetching. Immutable: it holds one bot's
// token, the base address read from the settings when it was made, and the
// shared fetcher. Every call is one POST (JSON or multipart) to
// <base>/bot<token>/<method>; downloads are a GET of <base>/file/bot<token>/<path>.
class TelegramBotClient final : public TelegramAPIClient {
public:
    // The token must have a bot token's shape (digits, a colon, 30 or more of
    // [A-Za-z0-9_-]); anything else would end up verbatim in every address, so it
    // is refused (invalidResponse) and no client is made.
    static std::expected<std::shared_ptr<TelegramBotClient>, TelegramError> create(QString token,
                                                                                  std::shared_ptr<URLFetching> fetcher);

    static bool hasTokenShape(const QString &token);

    std::shared_ptr<TelegramAPIClient> forRefusals() override;

    QCoro::Task<TelegramResult<QList<TGUpdate>>> getUpdates(std::int64_t offset, std::stop_token token = {}) override;
    QCoro::Task<TelegramResult<TGUser>> getMe(std::stop_token token = {}) override;
    QCoro::Task<TelegramResult<TGWebhookInfo>> getWebhookInfo(std::stop_token token = {}) override;
    QCoro::Task<TelegramResult<void>> deleteWebhook(bool dropPendingUpdates = false, std::stop_token token = {}) override;
    QCoro::Task<TelegramResult<TGMessage>> sendMessage(std::int64_t chatId, QString text,
                                                       std::optional<TGInlineKeyboardMarkup> keyboard = std::nullopt,
                                                       std::optional<QString> parseMode = std::nullopt,
                                                       std::stop_token token = {}) override;
    QCoro::Task<TelegramResult<void>> editMessageText(std::int64_t chatId, std::int64_t messageId, QString text,
                                                      std::optional<QString> parseMode = std::nullopt,
                                                      std::optional<TGInlineKeyboardMarkup> keyboard = std::nullopt,
                                                      std::stop_token token = {}) override;
    QCoro::Task<TelegramResult<void>> deleteMessage(std::int64_t chatId, std::int64_t messageId,
                                                    std::stop_token token = {}) override;
    QCoro::Task<TelegramResult<void>> sendChatAction(std::int64_t chatId, QString action,
                                                     std::stop_token token = {}) override;
    QCoro::Task<TelegramResult<void>> setMessageReaction(std::int64_t chatId, std::int64_t messageId, QString emoji,
                                                         std::stop_token token = {}) override;
    QCoro::Task<TelegramResult<void>> answerCallbackQuery(QString callbackQueryId, std::optional<QString> text = std::nullopt,
                                                          std::stop_token token = {}) override;
    QCoro::Task<TelegramResult<void>> setMyCommands(QList<TGBotCommand> commands, std::stop_token token = {}) override;
    QCoro::Task<TelegramResult<TGFile>> getFile(QString fileId, std::stop_token token = {}) override;
    QCoro::Task<TelegramResult<TelegramFileData>> downloadFile(QString filePath, std::stop_token token = {},
                                                               std::optional<std::int64_t> knownSize = std::nullopt) override;
    QCoro::Task<TelegramResult<TGMessage>> sendVoice(std::int64_t chatId, QByteArray oggOpus,
                                                     std::optional<QString> caption = std::nullopt,
                                                     std::optional<TGInlineKeyboardMarkup> keyboard = std::nullopt,
                                                     std::stop_token token = {}) override;
    QCoro::Task<TelegramResult<TGMessage>> sendDocument(std::int64_t chatId, QByteArray data, QString fileName,
                                                        std::optional<TGInlineKeyboardMarkup> keyboard = std::nullopt,
                                                        std::stop_token token = {}) override;

private:
    struct MultipartField {
        QString name;
        QString value;
    };
    struct MultipartFile {
        QString name;
        QByteArray data;
        QString filename;
        QString mimeType;
    };
    using MultipartPart = std::variant<MultipartField, MultipartFile>;

    // The body of a multipart/form-data upload. Names and file names have '"',
    // CR and LF percent-encoded, so they cannot end their quoted string or the
    // header line.
    static QByteArray multipartBody(const QList<MultipartPart> &parts, const QByteArray &boundary);

    TelegramBotClient(QString token, std::shared_ptr<URLFetching> fetcher, QString baseUrl,
                      FetchLane lane = FetchLane::general);

    // The method's address; nullopt when it is not a valid URL.
    std::optional<QUrl> methodUrl(const QString &method) const;

    template<typename T>
    QCoro::Task<TelegramResult<TGResponse<T>>> request(QString method, Json parameters, std::stop_token token);
    QCoro::Task<TelegramResult<TGResponse<TGMessage>>> upload(QString method, QList<MultipartPart> parts,
                                                               std::stop_token token);
    template<typename T>
    static QCoro::Task<TelegramResult<TGResponse<T>>> perform(std::shared_ptr<URLFetching> fetcher, URLRequest request,
                                                              std::stop_token token);

    const QString m_token;
    const std::shared_ptr<URLFetching> m_fetcher;
    const QString m_baseUrl;
    // The lane of every call but the poll, which keeps to its own.
    const FetchLane m_lane;
};

} // namespace tessivane
