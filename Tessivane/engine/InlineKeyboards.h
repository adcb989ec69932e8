#pragma once

#include "Tessivane/bot/BotConfig.h"
#include "Tessivane/telegram/TelegramTypes.h"

#include <QString>

namespace tessivane {

// Every inline keyboard the engine shows. Buttons carry "v1:" callback data
// (CallbackAction) and never a URL.

// "Allow" / "Deny" for one pending tool-permission request.
TGInlineKeyboardMarkup permissionRequestKeyboard(const QString &requestId);

// One button that switches to the other permission mode.
TGInlineKeyboardMarkup permissionModeKeyboard(ToolPermissionStrategy current);

// Current generation on the first row, previous generation on the second; the
// model whose raw value equals `currentModelId` is shown in brackets.
TGInlineKeyboardMarkup modelPickerKeyboard(const QString &currentModelId);

// New Session / Resume, the current-generation models, Permissions / Stop.
TGInlineKeyboardMarkup sessionControlsKeyboard(const QString &currentModelId);

// "Sonnet", and "Sonnet 4.5" where the generation must be told apart.
QString modelShortLabel(ClaudeModel model);
QString modelVersionedLabel(ClaudeModel model);

} // namespace tessivane
