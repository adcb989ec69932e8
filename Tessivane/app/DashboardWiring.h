#pragma once

#include "Tessivane/settings/BotSettingsViewModel.h"

namespace tessivane {

class BotManager;
class DashboardViewModel;
class FolderRevealing;
class Pasteboard;

// Hands the dashboard's consoles the desktop and a maker of each bot's settings
// form: the form saves through the manager; its "Restart Now" goes through the
// console to the dashboard's restart, whose new engine starts once the old one
// has stopped.
void wireDashboard(DashboardViewModel &dashboard, BotManager &manager, Pasteboard &pasteboard,
                   FolderRevealing &folders, BotSettingsViewModel::Options formOptions = {});

} // namespace tessivane
