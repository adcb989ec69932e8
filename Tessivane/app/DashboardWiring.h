#pragma once

#include "Tessivane/settings/BotSettingsViewModel.h"

namespace tessivane {

class BotManager;
class DashboardViewModel;
class FolderRevealing;
class Pasteboard;

// Hands the dashboard's consoles the desktop and a maker of each bot's settings
// form: the form saves through the manager and its "Restart Now" waits for the
// old engine to stop before the new one starts.
void wireDashboard(DashboardViewModel &dashboard, BotManager &manager, Pasteboard &pasteboard,
                   FolderRevealing &folders, BotSettingsViewModel::Options formOptions = {});

} // namespace tessivane
