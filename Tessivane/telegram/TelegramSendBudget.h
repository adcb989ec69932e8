#pragma once

#include "Tessivane/base/Clock.h"

#include <QVarLengthArray>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

namespace tessivane {

// Telegram's flood limits as the bot keeps count of them: a chat (a group above
// all) takes about 5 messages and edits in 10 s, the bot about 30 a second in
// all. The reserves are what messages that give way (refusals) leave to the
// answers to allowed users.
struct SendBudgetModel {
    int perChat = 5;
    Clock::duration chatWindow = std::chrono::seconds(10);
    int perBot = 30;
    Clock::duration botWindow = std::chrono::seconds(1);
    int chatReserve = 4;
    int botReserve = 10;
};

// What the bot has sent and edited lately, per chat and in all. Nothing is ever
// held back by it but requests that give way: they ask it for room first. A
// request counts from the moment it goes until a window after its answer came,
// which covers whenever Telegram counted it. Main-thread object.
//
// Bounded: a chat is kept only while a request of its is under way or inside
// its window, and only its newest perChat requests; the bot's newest perBot.
class TelegramSendBudget {
public:
    explicit TelegramSendBudget(SendBudgetModel model = {});

    void setModel(SendBudgetModel model) { m_model = model; }
    const SendBudgetModel &model() const { return m_model; }

    // One request to the chat under way while it lives.
    class Request {
    public:
        Request() = default;
        Request(const Request &) = delete;
        Request &operator=(const Request &) = delete;
        Request(Request &&other) noexcept;
        Request &operator=(Request &&other) noexcept;
        ~Request() { end(); }
        // Its answer came: from now on it counts for a window.
        void end();

    private:
        friend class TelegramSendBudget;
        Request(std::shared_ptr<TelegramSendBudget> budget, std::int64_t chatId)
            : m_budget(std::move(budget))
            , m_chatId(chatId)
        {
        }
        std::shared_ptr<TelegramSendBudget> m_budget;
        std::int64_t m_chatId = 0;
    };
    // The request keeps the budget.
    [[nodiscard]] static Request begin(std::shared_ptr<TelegramSendBudget> budget, std::int64_t chatId);

    // How long a request that gives way waits before the bot's budget has
    // room for it beyond the reserve; zero: it may go now.
    Clock::duration waitForBotRoom();
    // Whether the chat has room now for one request that gives way, beyond the reserve.
    bool chatHasRoom(std::int64_t chatId);

    // Requests counted in the chat's window now (under way included).
    int chatUse(std::int64_t chatId);
    int botUse();
    std::size_t chatsKept() const { return m_chats.size(); }

private:
    // When the requests of the window ended, oldest first, and how many are under way.
    struct Use {
        int underWay = 0;
        std::deque<Clock::time_point> ended;
    };
    // Kept for every chat written to lately: small, and within the entry.
    struct ChatUse {
        int underWay = 0;
        QVarLengthArray<Clock::time_point, 5> ended;
    };
    template<typename Times>
    static void prune(Times &ended, Clock::duration window, Clock::time_point now);
    template<typename Times>
    static void keepNewest(Times &ended, int count);
    void finished(std::int64_t chatId);
    void sweep(Clock::time_point now);

    SendBudgetModel m_model;
    Use m_bot;
    std::unordered_map<std::int64_t, ChatUse> m_chats;
    std::size_t m_sweepAt = kFirstSweep;
    static constexpr std::size_t kFirstSweep = 64;
};

} // namespace tessivane
