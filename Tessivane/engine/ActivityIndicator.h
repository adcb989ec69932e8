#pragma once

#include "Tessivane/telegram/TelegramAPIClient.h"
#include "Tessivane/telegram/TelegramSendBudget.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

namespace tessivane {

class TaskHandle;

// At most one plain-text status message per chat ("Running command..."), edited
// in place as the status changes and deleted when the turn ends. Every Bot API
// failure is swallowed. Main thread; state is not held across the awaited calls.
//
// A chat's first status message may still be on its way when the next call comes:
// a second update waits for it and then edits it, so a chat never gets two; a
// clear meanwhile wins, and the message is deleted as soon as it arrives.
class ActivityIndicator : public QObject {
    Q_OBJECT
public:
    explicit ActivityIndicator(std::shared_ptr<TelegramAPIClient> client, QObject *parent = nullptr);
    ~ActivityIndicator() override;

    // Shows `text` as the chat's status: edits the chat's status message, or sends
    // one when there is none. An update overtaken by a clear shows nothing.
    QCoro::Task<> update(std::int64_t chatId, QString text);
    // Removes the chat's status message. Without one nothing is sent.
    QCoro::Task<> clear(std::int64_t chatId);
    // Removes every status message (the bot is stopping); afterwards none is remembered.
    QCoro::Task<> clearAll();

    // Whether Telegram asked the bot to keep out of the chat (a 429's
    // retry_after): a status asked for then is not shown.
    void setCooling(std::function<bool(std::int64_t chatId)> cooling) { m_cooling = std::move(cooling); }
    // Where status messages and their edits are counted with the bot's others.
    void setBudget(std::shared_ptr<TelegramSendBudget> budget) { m_budget = std::move(budget); }

    // Whether the chat has a status message, or one on its way. No Bot API call.
    bool hasActiveMessage(std::int64_t chatId) const;
    const std::unordered_map<std::int64_t, std::int64_t> &activeMessages() const { return m_activeMessages; }

    // The status line for an agent tool that has just started.
    static QString statusText(const QString &toolName);

private:
    struct Stamp {
        std::uint64_t all = 0;
        std::uint64_t chat = 0;
        bool operator==(const Stamp &) const = default;
    };
    // Changes whenever the chat's status is cleared.
    Stamp stamp(std::int64_t chatId) const;
    QCoro::Task<> sendFirst(std::int64_t chatId, QString text, Stamp stamp);

    std::shared_ptr<TelegramAPIClient> m_client;
    std::unordered_map<std::int64_t, std::int64_t> m_activeMessages; // chat -> message id
    std::unordered_map<std::int64_t, std::shared_ptr<TaskHandle>> m_sending;
    std::unordered_map<std::int64_t, std::uint64_t> m_chatClears;
    std::uint64_t m_allClears = 0;
    std::function<bool(std::int64_t)> m_cooling;
    std::shared_ptr<TelegramSendBudget> m_budget;
};

} // namespace tessivane
