/*
 * Builds the inline keyboards as rows of buttons whose callback data comes from CallbackAction, so
 * a press can be read back by CallbackAction::decode. The functions keep no state: what is current
 * is passed in and affects only the button texts. Model rows go through modelRow, which pairs a
 * list of models with a label function.
 */
#include "Tessivane/engine/InlineKeyboards.h"

#include "Tessivane/engine/CallbackAction.h"

namespace tessivane {

namespace {

// The last member is left empty, as these buttons carry callback data instead of a URL.
TGInlineKeyboardButton button(QString text, const CallbackAction &action)
{
    return TGInlineKeyboardButton{std::move(text), action.callbackData(), std::nullopt};
}

// Marks the current model by comparing raw values. An id that matches no entry of the array leaves
// the row without brackets; an empty or unknown id is therefore harmless here.
template<std::size_t N>
QList<TGInlineKeyboardButton> modelRow(const std::array<ClaudeModel, N> &models, const QString &currentModelId,
                                       QString (*label)(ClaudeModel))
{
    QList<TGInlineKeyboardButton> row;
    for (ClaudeModel model : models) {
        QString text = label(model);
        // The brackets change only the label; the callback data still names the model, so pressing
        // the marked button sends the same action as an unmarked one.
        if (rawValue(model) == currentModelId)
            text = QLatin1Char('[') + text + QLatin1Char(']');
        row.append(button(std::move(text), CallbackAction::model(model)));
    }
    return row;
}

} // namespace

// Sonnet and Sonnet 4.6 share one label here, as do the two Opus entries, so a row that mixes
// generations needs modelVersionedLabel instead.
QString modelShortLabel(ClaudeModel model)
{
    switch (model) {
    case ClaudeModel::haiku:
        return QStringLiteral("Haiku");
    case ClaudeModel::sonnet:
    case ClaudeModel::sonnet46:
        return QStringLiteral("Sonnet");
    case ClaudeModel::opus:
    case ClaudeModel::opus46:
        return QStringLiteral("Opus");
    }
    return {};
}

QString modelVersionedLabel(ClaudeModel model)
{
    switch (model) {
    case ClaudeModel::haiku:
        return QStringLiteral("Haiku 4.5");
    case ClaudeModel::sonnet:
        return QStringLiteral("Sonnet 4.5");
    case ClaudeModel::opus:
        return QStringLiteral("Opus 4.5");
    case ClaudeModel::sonnet46:
        return QStringLiteral("Sonnet 4.6");
    case ClaudeModel::opus46:
        return QStringLiteral("Opus 4.6");
    }
    return {};
}

TGInlineKeyboardMarkup permissionRequestKeyboard(const QString &requestId)
{
    // The nested braces make one row of two buttons. Both carry the same request id, so the answer
    // can be matched to its request whichever is pressed.
    return TGInlineKeyboardMarkup{{{
        button(QStringLiteral("Allow"), CallbackAction::permission(PermissionDecision::allow, requestId)),
        button(QStringLiteral("Deny"), CallbackAction::permission(PermissionDecision::deny, requestId)),
    }}};
}

// The text names the mode a press leads to, not the one in force: interactive shows "Switch to
// Auto-Allow". The action is a plain toggle and does not carry the target mode.
TGInlineKeyboardMarkup permissionModeKeyboard(ToolPermissionStrategy current)
{
    const QString text = current == ToolPermissionStrategy::interactive ? QStringLiteral("Switch to Auto-Allow")
                                                                         : QStringLiteral("Switch to Interactive");
    return TGInlineKeyboardMarkup{{{button(text, CallbackAction::control(ControlCommand::permToggle))}}};
}

TGInlineKeyboardMarkup modelPickerKeyboard(const QString &currentModelId)
{
    return TGInlineKeyboardMarkup{{
        modelRow(currentGenerationModels, currentModelId, &modelShortLabel),
        modelRow(previousGenerationModels, currentModelId, &modelVersionedLabel),
    }};
}

// Only the current generation is offered here, so a current model outside that list shows no
// bracket on this keyboard.
TGInlineKeyboardMarkup sessionControlsKeyboard(const QString &currentModelId)
{
    return TGInlineKeyboardMarkup{{
        {button(QStringLiteral("New Session"), CallbackAction::session(SessionChoice::newSession)),
         button(QStringLiteral("Resume"), CallbackAction::session(SessionChoice::resume))},
        modelRow(currentGenerationModels, currentModelId, &modelShortLabel),
        {button(QStringLiteral("Permissions"), CallbackAction::control(ControlCommand::permissions)),
         button(QStringLiteral("Stop"), CallbackAction::control(ControlCommand::stop))},
    }};
}

} // namespace tessivane
