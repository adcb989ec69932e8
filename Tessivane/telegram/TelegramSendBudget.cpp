/*
 * Keeps a sliding-window count of requests to Telegram, for each chat and for the bot as a whole.
 * begin() raises both under-way counts and hands back a Request; once that ends, finished() turns
 * it into an end time in both lists, where it counts until its window has passed. No timer is
 * involved: the readings prune outdated times before they count, and begin() now and then sweeps
 * out idle chats. The room checks build on those readings and only answer; holding a request back
 * is the caller's part.
 */
#include "Tessivane/telegram/TelegramSendBudget.h"

#include <algorithm>
#include <utility>

namespace tessivane {

TelegramSendBudget::TelegramSendBudget(SendBudgetModel model)
    : m_model(model)
{
}

TelegramSendBudget::Request::Request(Request &&other) noexcept
    : m_budget(std::move(other.m_budget))
    , m_chatId(other.m_chatId)
{
    // With no budget left in the source, its destructor's end() does nothing, so the request is
    // counted as ended once.
    other.m_budget.reset();
}

TelegramSendBudget::Request &TelegramSendBudget::Request::operator=(Request &&other) noexcept
{
    if (this != &other) {
        // The request held so far ends first; dropped without that, its under-way count would
        // never fall.
        end();
        m_budget = std::move(other.m_budget);
        other.m_budget.reset();
        m_chatId = other.m_chatId;
    }
    return *this;
}

void TelegramSendBudget::Request::end()
{
    // Emptying m_budget before the call makes a second end(), such as the destructor's after an
    // explicit one, a no-op.
    if (const auto budget = std::exchange(m_budget, nullptr))
        budget->finished(m_chatId);
}

TelegramSendBudget::Request TelegramSendBudget::begin(std::shared_ptr<TelegramSendBudget> budget, std::int64_t chatId)
{
    budget->sweep(Clock::current().now());
    ++budget->m_bot.underWay;
    ++budget->m_chats[chatId].underWay;
    return Request(std::move(budget), chatId);
}

template<typename Times>
void TelegramSendBudget::prune(Times &ended, Clock::duration window, Clock::time_point now)
{
    // Relies on times being stored oldest first. With a 10 s window, an end at second 5 still
    // counts at 14.9 and is gone at exactly 15.
    const auto gone = std::find_if(ended.begin(), ended.end(), [&](Clock::time_point end) { return end + window > now; });
    ended.erase(ended.begin(), gone);
}

// Only whether the budget is full matters: the newest ones tell that, and
// those let go are older, so they leave the window first anyway.
template<typename Times>
void TelegramSendBudget::keepNewest(Times &ended, int count)
{
    // At least one time is kept even for a limit of zero or less.
    const auto excess = qsizetype(ended.size()) - std::max(1, count);
    if (excess > 0)
        ended.erase(ended.begin(), ended.begin() + excess);
}

void TelegramSendBudget::finished(std::int64_t chatId)
{
    const auto now = Clock::current().now();
    m_bot.underWay = std::max(0, m_bot.underWay - 1);
    m_bot.ended.push_back(now);
    keepNewest(m_bot.ended, m_model.perBot);
    const auto it = m_chats.find(chatId);
    if (it == m_chats.end())
        return;
    ChatUse &use = it->second;
    use.underWay = std::max(0, use.underWay - 1);
    use.ended.push_back(now);
    keepNewest(use.ended, m_model.perChat);
}

// Chats whose window passed go; rarely enough that each request pays a constant share.
void TelegramSendBudget::sweep(Clock::time_point now)
{
    if (m_chats.size() < m_sweepAt)
        return;
    for (auto it = m_chats.begin(); it != m_chats.end();) {
        prune(it->second.ended, m_model.chatWindow, now);
        if (it->second.underWay == 0 && it->second.ended.empty())
            it = m_chats.erase(it);
        else
            ++it;
    }
    // With 100 chats left, the next sweep comes at 200; with 10 left, at 64.
    m_sweepAt = std::max(kFirstSweep, 2 * m_chats.size());
}

int TelegramSendBudget::chatUse(std::int64_t chatId)
{
    const auto it = m_chats.find(chatId);
    if (it == m_chats.end())
        return 0;
    prune(it->second.ended, m_model.chatWindow, Clock::current().now());
    const int use = it->second.underWay + int(it->second.ended.size());
    if (use == 0)
        m_chats.erase(it);
    return use;
}

int TelegramSendBudget::botUse()
{
    prune(m_bot.ended, m_model.botWindow, Clock::current().now());
    return m_bot.underWay + int(m_bot.ended.size());
}

bool TelegramSendBudget::chatHasRoom(std::int64_t chatId)
{
    // With the default model this is use + 1 + 4 <= 5, so only a chat with nothing in its window
    // has room.
    return chatUse(chatId) + 1 + m_model.chatReserve <= m_model.perChat;
}

Clock::duration TelegramSendBudget::waitForBotRoom()
{
    // With the defaults, a use of 19 gives 0 and may go; a use of 22 gives 3, so the third oldest
    // end time decides the wait.
    const int over = botUse() + 1 + m_model.botReserve - m_model.perBot;
    if (over <= 0)
        return Clock::duration::zero();
    // The `over` oldest ended ones must leave the window; one still under way
    // leaves a window after its answer at the earliest.
    if (over > int(m_bot.ended.size()))
        return m_model.botWindow;
    const Clock::duration wait = m_bot.ended[std::size_t(over - 1)] + m_model.botWindow - Clock::current().now();
    // The clock is read again after the pruning, so the difference may have reached zero, which
    // would mean "go now"; one tick is the least wait.
    return std::max(wait, Clock::duration(1));
}

} // namespace tessivane
