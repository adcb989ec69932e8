#include "Tessivane/engine/TypingIndicator.h"

#include "Tessivane/base/Clock.h"
#include "Tessivane/base/TaskHandle.h"

namespace tessivane {

TypingIndicator::TypingIndicator(std::shared_ptr<TelegramAPIClient> client, std::chrono::nanoseconds interval,
                                 QObject *parent)
    : QObject(parent)
    , m_client(std::move(client))
    , m_interval(interval)
{
}

TypingIndicator::~TypingIndicator()
{
    stopAll();
}

void TypingIndicator::start(std::int64_t chatId, QString action)
{
    stop(chatId);
    auto handle = std::make_shared<TaskHandle>();
    m_tasks[chatId] = handle;
    handle->adopt(repeat(m_client, chatId, std::move(action), m_interval, m_coolingLeft, handle->token()));
}

void TypingIndicator::stop(std::int64_t chatId)
{
    if (auto it = m_tasks.find(chatId); it != m_tasks.end()) {
        it->second->requestStop();
        m_tasks.erase(it);
    }
}

void TypingIndicator::stopAll()
{
    for (auto &[chatId, handle] : m_tasks)
        handle->requestStop();
    m_tasks.clear();
}

QCoro::Task<> TypingIndicator::repeat(std::shared_ptr<TelegramAPIClient> client, std::int64_t chatId, QString action,
                                      std::chrono::nanoseconds interval,
                                      std::function<Clock::duration(std::int64_t)> coolingLeft, std::stop_token token)
{
    while (!token.stop_requested()) {
        // Telegram asked the bot to keep out of the chat: typing would only be refused.
        if (const Clock::duration left = coolingLeft ? coolingLeft(chatId) : Clock::duration::zero();
            left > Clock::duration::zero()) {
            co_await sleepFor(left, token);
            continue;
        }
        // Any failure is ignored; the next pass tries again.
        co_await client->sendChatAction(chatId, action, token);
        co_await sleepFor(interval, token);
    }
}

} // namespace tessivane
