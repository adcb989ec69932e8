#include "Tessivane/fleet/BotManager.h"

#include "Tessivane/agent/ClaudeCodeRunner.h"
#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/base/Wakeup.h"
#include "Tessivane/engine/BotOrchestrator.h"

#include <QPointer>
#include <QTimer>


namespace tessivane {

QCoro::Task<> BotManager::stopAllBotsAndWait()
{
    QPointer<BotManager> self(this);
    m_shuttingDown = true;
    stopAllBots();
    // Every stop, also one begun before (a restart's), ends with its bridge gone.
    const QList<std::shared_ptr<TaskHandle>> stops = m_stopping.values();
    for (const auto &stop : stops)
        co_await stop->wait();
    // A bot just added, changed or deleted reaches the store before the app goes.
    if (self)
        co_await waitForStoreWrites();
    // A stopped bridge that ignores SIGTERM ends by the SIGKILL 3 s later, and the
    // tools it left by the group's: both are timers of this process, so the quit
    // waits for them (the caller's limit ends the rest at once).
    while (ClaudeCodeRunner::anyBridgeGroupAlive()) {
        Wakeup tick;
        QTimer::singleShot(std::chrono::milliseconds(50), &tick, [&tick] { tick.wake(); });
        co_await tick;
    }
}

QCoro::Task<> BotManager::handleSleepAndWait()
{
    std::vector<std::shared_ptr<BotOrchestrator>> engines;
    for (const auto &[id, engine] : m_orchestrators)
        engines.push_back(engine);
    // A notice Telegram would take only after the wake is not sent at all.
    m_sleepNotices = std::stop_source();
    const std::stop_token untilWake = m_sleepNotices.get_token();
    std::vector<QCoro::Task<>> notices;
    for (const auto &engine : engines)
        notices.push_back(engine->broadcast(sleepNotice(), untilWake));
    for (auto &notice : notices)
        co_await std::move(notice);
}

} // namespace tessivane
