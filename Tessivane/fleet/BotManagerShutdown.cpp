#include "Tessivane/fleet/BotManager.h"

#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/engine/BotOrchestrator.h"


namespace tessivane {

QCoro::Task<> BotManager::stopAllBotsAndWait()
{
    m_shuttingDown = true;
    stopAllBots();
    // Every stop, also one begun before (a restart's), ends with its bridge gone.
    const QList<std::shared_ptr<TaskHandle>> stops = m_stopping.values();
    for (const auto &stop : stops)
        co_await stop->wait();
}

QCoro::Task<> BotManager::handleSleepAndWait()
{
    std::vector<std::shared_ptr<BotOrchestrator>> engines;
    for (const auto &[id, engine] : m_orchestrators)
        engines.push_back(engine);
    std::vector<QCoro::Task<>> notices;
    for (const auto &engine : engines)
        notices.push_back(engine->broadcast(sleepNotice()));
    for (auto &notice : notices)
        co_await std::move(notice);
}

} // namespace tessivane
