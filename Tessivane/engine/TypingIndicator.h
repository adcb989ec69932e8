#pragma once

#include "Tessivane/base/Clock.h"
#include "Tessivane/telegram/TelegramAPIClient.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

namespace tessivane {

class TaskHandle;

// Keeps a Bot API chat action ("typing", "record_voice") alive in a chat while a
// turn runs: sends it at once, then again `interval` after each request finished,
// until stopped. Failures are swallowed; a loop never ends on its own. At most one
// loop per chat. Waits are on the clock in force, so tests drive it with a
// ManualClock. Main thread.
class TypingIndicator : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds defaultInterval{4};

    explicit TypingIndicator(std::shared_ptr<TelegramAPIClient> client,
                             std::chrono::nanoseconds interval = defaultInterval, QObject *parent = nullptr);
    // Stops every loop: nobody could stop them afterwards.
    ~TypingIndicator() override;

    // Starts the chat's loop, cancelling any earlier one (without waiting for it).
    // Returns at once; the first request is already under way.
    void start(std::int64_t chatId, QString action);
    // Ends the chat's loop, if any. A request already under way is abandoned.
    void stop(std::int64_t chatId);
    // Ends every loop (the bot is stopping).
    void stopAll();

    // How long the bot must keep out of a chat (a 429's retry_after): no chat
    // action goes there before; the loop waits for it instead. Loops started later.
    void setCoolingLeft(std::function<Clock::duration(std::int64_t chatId)> coolingLeft)
    {
        m_coolingLeft = std::move(coolingLeft);
    }

    std::chrono::nanoseconds interval() const { return m_interval; }
    bool isRunning(std::int64_t chatId) const { return m_tasks.contains(chatId); }
    qsizetype runningCount() const { return qsizetype(m_tasks.size()); }

private:
    // Holds its own copies of everything it uses, never the indicator.
    static QCoro::Task<> repeat(std::shared_ptr<TelegramAPIClient> client, std::int64_t chatId, QString action,
                                std::chrono::nanoseconds interval,
                                std::function<Clock::duration(std::int64_t)> coolingLeft, std::stop_token token);

    std::shared_ptr<TelegramAPIClient> m_client;
    std::chrono::nanoseconds m_interval;
    std::function<Clock::duration(std::int64_t)> m_coolingLeft;
    std::unordered_map<std::int64_t, std::shared_ptr<TaskHandle>> m_tasks;
};

} // namespace tessivane
