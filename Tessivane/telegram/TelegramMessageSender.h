#pragma once

#include "Tessivane/base/Clock.h"
#include "Tessivane/telegram/TelegramAPIClient.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>

namespace tessivane {

class TaskHandle;
class TelegramSendBudget;

// Each chat's live reply message: deltas are appended with edits at most every
// 0.5 s (a deferred edit shows the latest text), text past Telegram's limit goes
// on in new messages. Also sends stand-alone messages. Every text goes out as
// TelegramHTMLFormatter::format of the Markdown, with parse mode "HTML"; the
// stored text is always the Markdown. After Telegram answers 429 nothing goes to
// that chat before its retry_after has passed: edits wait as deferred edits,
// sends wait. Main-thread object; calls for one chat are expected one at a time.
// A text that shows nothing once formatted (blank, or a lone ">") is never sent:
// it waits for the text after it.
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

    // A sender over `client` that shares this one's memory of the chats'
    // cooldowns, and its stop: a 429 either of them meets holds back both.
    std::shared_ptr<TelegramMessageSender> sharingCooldowns(std::shared_ptr<TelegramAPIClient> client) const;

    const std::shared_ptr<TelegramAPIClient> &client() const { return m_client; }

    // Appends to the chat's live message, starting one when there is none (a
    // blank first delta is dropped). A failed edit keeps the text in the live
    // message, so the next edit (or finalize) shows it; a live message the user
    // deleted is replaced by a new one. An error means the delta was not kept
    // (no message could be started for it): calling again with it shows it once.
    // A blank chunk is never sent; a blank tail waits for the text after it.
    // Stopping `waitEnds` ends a wait out of the chat's 429 with a cancellation
    // (here, in finalize and in sendMessage); with no wait the request goes.
    QCoro::Task<TelegramResult<void>> streamText(std::int64_t chatId, QString delta, std::stop_token waitEnds = {});

    // Shows the stored text (and the keyboard) one last time and forgets the
    // live message; waits for a deferred edit first. On failure the message is kept.
    QCoro::Task<TelegramResult<void>> finalize(std::int64_t chatId,
                                               std::optional<TGInlineKeyboardMarkup> replyMarkup = std::nullopt,
                                               std::stop_token waitEnds = {});

    // Lets a deferred edit of the chat's live message end, as finalize does
    // first: one not yet gone is dropped (the final edit carries its text).
    QCoro::Task<> settleDeferredEdit(std::int64_t chatId);

    // Deletes the live message from the chat and forgets it; false when there is none.
    QCoro::Task<TelegramResult<bool>> deleteLiveMessage(std::int64_t chatId);

    // Replaces the stored text without showing it; the next finalize shows it.
    void replaceText(std::int64_t chatId, QString text);

    // Forgets the live message; the chat keeps it as last shown.
    void clear(std::int64_t chatId);
    // What of the live message's text no message shows yet: all of it before
    // a message shows any, else what came after its last accepted edit.
    QString unshown(std::int64_t chatId) const;

    // One stand-alone message; live messages are not touched.
    QCoro::Task<TelegramResult<TGMessage>> sendMessage(std::int64_t chatId, QString text,
                                                       std::optional<TGInlineKeyboardMarkup> replyMarkup = std::nullopt,
                                                       std::stop_token waitEnds = {});

    // One stand-alone message already written in Telegram HTML, sent as it
    // stands once the chat's cooldown has passed. Stopping `stop` while it waits
    // ends it with a cancellation; a cooldown that ends after `notAfter` is not
    // waited for: it ends with rateLimited and the seconds still to wait.
    QCoro::Task<TelegramResult<TGMessage>> sendHTML(std::int64_t chatId, QString html,
                                                    std::optional<TGInlineKeyboardMarkup> replyMarkup = std::nullopt,
                                                    std::stop_token stop = {},
                                                    std::optional<Clock::time_point> notAfter = std::nullopt);

    // Edits a message of the bot other than a live one to `text` as it stands
    // (no parse mode), once the chat's cooldown has passed; counted like every
    // edit. Stopping `stop` while it waits ends it with a cancellation.
    QCoro::Task<TelegramResult<void>> editPlainText(std::int64_t chatId, std::int64_t messageId, QString text,
                                                    std::optional<TGInlineKeyboardMarkup> replyMarkup,
                                                    std::stop_token stop = {});

    // A voice note or a document, sent once the chat's cooldown has passed (a
    // 429 answer starts one, as for texts). Stopping `stop` while it waits ends
    // it with a cancellation; an upload already under way goes on.
    QCoro::Task<TelegramResult<TGMessage>> sendVoice(std::int64_t chatId, QByteArray oggOpus,
                                                     std::optional<TGInlineKeyboardMarkup> replyMarkup = std::nullopt,
                                                     std::stop_token stop = {});
    QCoro::Task<TelegramResult<TGMessage>> sendDocument(std::int64_t chatId, QByteArray data, QString fileName,
                                                        std::optional<TGInlineKeyboardMarkup> replyMarkup = std::nullopt,
                                                        std::stop_token stop = {});

    // For a bot that stops: every request waiting out a 429 gives up, and from
    // now on none waits (a request with no cooldown to wait still goes).
    void stop();
    // Stopped by stop(): for the callers' own waits before trying a request again.
    std::stop_token stopToken() const;

    // Told of each failed request whose text was kept for a later edit (the
    // caller sees success then).
    void setOnKeptFailure(std::function<void(std::int64_t chatId, const TelegramError &error)> onKeptFailure)
    {
        m_onKeptFailure = std::move(onKeptFailure);
    }

    struct LiveMessageState {
        std::int64_t messageId = 0;
        QString text;
        bool hasPendingFlush = false;
        QString shown; // what the message showed after its last accepted edit
    };
    std::optional<LiveMessageState> liveMessage(std::int64_t chatId) const;
    // What the bot sent and edited lately, shared like the cooldowns: requests
    // that give way (refusals) ask it for room first.
    TelegramSendBudget &budget() const;
    // The same, for requests made past the senders (statuses).
    std::shared_ptr<TelegramSendBudget> sharedBudget() const;
    // How many chats' 429 waits are kept.
    qsizetype cooldownsKept() const;
    // How long nothing may go to the chat yet after a 429; zero when it may.
    Clock::duration cooldownLeft(std::int64_t chatId) const;

    // UTF-16 length of the longest prefix that fits one message, ending on a
    // user-perceived character boundary.
    static qsizetype fittingPrefixLength(const QString &text);

public:
    struct PendingEdit;

private:
    struct LiveMessage {
        // 0: no message shows the text yet (the user deleted it, or all of it
        // shows nothing yet); the next delta or finalize sends it.
        std::int64_t messageId = 0;
        QString text;
        Clock::time_point lastEdit;
        std::shared_ptr<TaskHandle> pendingFlush;
        // What the message showed after its last accepted edit.
        QString shown;
        // The deferred edit's text and time while it waits; a delta moves both on.
        std::shared_ptr<PendingEdit> pendingEdit;
        // Its text was replaced (the reply without its file tags) once the
        // message showed some of it: what it had not shown of the text as it came.
        std::optional<QString> unshownBeforeReplace;
    };

    // A message already sent and the text it shows.
    struct Shown {
        std::int64_t messageId = 0;
        QString text;
    };
    QCoro::Task<TelegramResult<void>> startMessage(std::int64_t chatId, QString waiting, QString delta,
                                                   std::stop_token waitEnds);
    QCoro::Task<TelegramResult<void>> overflow(std::int64_t chatId, QString newText, QString delta,
                                               std::stop_token waitEnds);
    QCoro::Task<TelegramResult<void>> sendChunks(std::int64_t chatId, std::optional<Shown> last, QString remaining,
                                                 std::stop_token waitEnds);
    void reportKept(std::int64_t chatId, const TelegramError &error) const;
    std::shared_ptr<TaskHandle> startFlush(std::int64_t chatId, std::int64_t messageId,
                                           std::shared_ptr<PendingEdit> edit);
    void cancelFlush(LiveMessage &live);
    void storeLive(std::int64_t chatId, LiveMessage live);

public:
    struct Cooldowns;

private:
    TelegramMessageSender(std::shared_ptr<TelegramAPIClient> client, std::shared_ptr<Cooldowns> cooldowns);

    const std::shared_ptr<TelegramAPIClient> m_client;
    const std::shared_ptr<Cooldowns> m_cooldowns;
    std::map<std::int64_t, LiveMessage> m_live;
    std::function<void(std::int64_t, const TelegramError &)> m_onKeptFailure;
};

} // namespace tessivane
