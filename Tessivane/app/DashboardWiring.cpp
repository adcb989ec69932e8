#include "Tessivane/app/DashboardWiring.h"

#include "Tessivane/base/Desktop.h"
#include "Tessivane/dashboard/DashboardViewModel.h"
#include "Tessivane/fleet/BotManager.h"
#include "Tessivane/settings/BotSettingsViewModel.h"

#include <QPointer>

namespace tessivane {

namespace {

// A free coroutine, so what it needs lives in its own frame: the form that asked
// for the restart (and the closure it holds) may go before the restart ends.
QCoro::Task<> restartBot(QPointer<BotManager> manager, QString botId)
{
    if (manager)
        co_await manager->restartBot(std::move(botId));
}

} // namespace

void wireDashboard(DashboardViewModel &dashboard, BotManager &manager, Pasteboard &pasteboard,
                   FolderRevealing &folders, BotSettingsViewModel::Options formOptions)
{
    DashboardViewModel::ConsoleServices services;
    services.pasteboard = &pasteboard;
    services.folders = &folders;
    services.settingsForm = [manager = QPointer<BotManager>(&manager),
                             formOptions = std::move(formOptions)](const BotConfig &bot, QObject *parent) -> QObject * {
        if (!manager)
            return nullptr;
        auto restart = [manager](QString botId) { return restartBot(manager, std::move(botId)); };
        return new BotSettingsViewModel(*manager, bot.id, std::move(restart), formOptions, parent);
    };
    dashboard.setConsoleServices(std::move(services));
}

} // namespace tessivane
