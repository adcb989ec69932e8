#include "Tessivane/fleet/BotManager.h"

#include "Tessivane/base/Paths.h"
#include "Tessivane/engine/BotOrchestrator.h"

#include <QFile>

namespace tessivane {

QCoro::Task<> BotManager::stopAllBotsAndWait()
{
    std::vector<std::shared_ptr<BotOrchestrator>> engines;
    for (const auto &[id, engine] : m_orchestrators)
        engines.push_back(engine);
    m_orchestrators.clear();
    if (!m_runningBots.isEmpty()) {
        m_runningBots.clear();
        Q_EMIT runningBotsChanged();
    }
    QFile::remove(Paths::runningPidsFile());
    // Started together, so one slow bridge doesn't hold the others up.
    std::vector<QCoro::Task<>> stops;
    for (const auto &engine : engines)
        stops.push_back(engine->stop());
    for (auto &stop : stops)
        co_await std::move(stop);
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
