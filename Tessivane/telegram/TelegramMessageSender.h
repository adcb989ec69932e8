#pragma once

#include "Tessivane/base/Clock.h"
#include "Tessivane/telegram/TelegramAPIClient.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace tessivane {

class TaskHandle;

// Each chat's live reply message: deltas are appended with edits at most every
// 0.5 s (a deferred edit shows the latest text), text past Telegram's limit goes
// on in new messages. Also sends stand-alone messages. Every text goes out as
// TelegramHTMLFormatter::format of the Markdown, with parse mode "HTML"; the
// stored text is always the Markdown. Main-thread object; calls for one chat are
// expected one at a time.
class TelegramMessageSender : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds throttleInterval{500};
    // Telegram's limit for one message. It counts UTF-16 units, so a chunk is cut
    // at a user-perceived character boundary at or before this many units, which
    // also keeps it within this many user-perceived characters.
    static constexpr qsizetype maxMessageLength = 4096;

    explicit TelegramMessageSender(std::shared_ptr<TelegramAPIClient> client, QObject *parent = nullptr);
    ~TelegramMessageSender() override;

    const std::shared_ptr<TelegramAPIClient> &client() const { return m_client; }

    // Appends to the chat's live message, starting one when there is none (a
    // blank first delta is dropped). On a failed send or edit nothing of the
    // delta is stored, so calling again with the same delta shows it once.
    QCoro::Task<TelegramResult<void>> streamText(std::int64_t chatId, QString delta);

    // Shows the stored text (and the keyboard) one last time and forgets the
    // live message; waits for a deferred edit first. On failure the message is kept.
    QCoro::Task<TelegramResult<void>> finalize(std::int64_t chatId,
                                               std::optional<TGInlineKeyboardMarkup> replyMarkup = std::nullopt);

    // Deletes the live message from the chat and forgets it; false when there is none.
    QCoro::Task<TelegramResult<bool>> deleteLiveMessage(std::int64_t chatId);

    // Replaces the stored text without showing it; the next finalize shows it.
    void replaceText(std::int64_t chatId, QString text);

    // Forgets the live message; the chat keeps it as last shown.
    void clear(std::int64_t chatId);

    // One stand-alone message; live messages are not touched.
    QCoro::Task<TelegramResult<TGMessage>> sendMessage(std::int64_t chatId, QString text,
                                                       std::optional<TGInlineKeyboardMarkup> replyMarkup = std::nullopt);

    struct LiveMessageState {
        std::int64_t messageId = 0;
        QString text;
        bool hasPendingFlush = false;
    };
    std::optional<LiveMessageState> liveMessage(std::int64_t chatId) const;

    // UTF-16 length of the longest prefix that fits one message, ending on a
    // user-perceived character boundary.
    static qsizetype fittingPrefixLength(const QString &text);

private:
    struct LiveMessage {
        std::int64_t messageId = 0;
        QString text;
        Clock::time_point lastEdit;
        std::shared_ptr<TaskHandle> pendingFlush;
    };

    QCoro::Task<TelegramResult<void>> sendChunks(std::int64_t chatId, QString remaining);
    std::shared_ptr<TaskHandle> startFlush(std::int64_t chatId, std::int64_t messageId, QString text);
    void cancelFlush(LiveMessage &live);
    void storeLive(std::int64_t chatId, LiveMessage live);

    const std::shared_ptr<TelegramAPIClient> m_client;
    std::map<std::int64_t, LiveMessage> m_live;
};

} // namespace tessivane
