#include "Tessivane/app/DashboardWiring.h"

#include "Tessivane/base/Desktop.h"
#include "Tessivane/dashboard/DashboardViewModel.h"
#include "Tessivane/fleet/BotManager.h"
#include "Tessivane/settings/BotSettingsViewModel.h"

#include <QPointer>

namespace tessivane {

namespace {

// "Restart Now" of a form: its console asks the dashboard, which restarts the
// selected bot without waiting on the form (the form may go first).
QCoro::Task<> askConsoleToRestart(QPointer<BotConsoleViewModel> console)
{
    if (console)
        Q_EMIT console->restartBotRequested();
    co_return;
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
        auto restart = [console = QPointer(qobject_cast<BotConsoleViewModel *>(parent))](QString) {
            return askConsoleToRestart(console);
        };
        return new BotSettingsViewModel(*manager, bot.id, std::move(restart), formOptions, parent);
    };
    dashboard.setConsoleServices(std::move(services));
}

} // namespace tessivane
