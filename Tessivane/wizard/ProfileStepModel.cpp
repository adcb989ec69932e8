/*
 * Derives the profile page's placeholders, name check and hint from the WizardState on each read,
 * keeping no copies. Changes of name, mode or folder are merged into one signal that refreshes
 * them together.
 */
#include "Tessivane/wizard/ProfileStepModel.h"

#include "Tessivane/wizard/WizardState.h"

namespace tessivane {

ProfileStepModel::ProfileStepModel(WizardState *state, std::function<void(WizardStep)> goToStep, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_goToStep(std::move(goToStep))
{
    // The loop works because the three signals share one member pointer type.
    for (auto signal : {&WizardState::botNameChanged, &WizardState::botModeChanged, &WizardState::projectDirChanged})
        connect(state, signal, this, &ProfileStepModel::changed);
}

QString ProfileStepModel::namePlaceholder() const { return m_state->profileDefaults().name; }
QString ProfileStepModel::descriptionPlaceholder() const { return m_state->profileDefaults().description; }
QString ProfileStepModel::shortDescriptionPlaceholder() const { return m_state->profileDefaults().shortDescription; }

QString ProfileStepModel::nameValidity() const
{
    // An empty name gets no mark, yet does not by itself block Continue.
    if (m_state->botName().isEmpty())
        return {};
    return m_state->trademarkedTermInBotName() ? QStringLiteral("invalid") : QStringLiteral("valid");
}

QString ProfileStepModel::nameHint() const
{
    if (const std::optional<QString> term = m_state->trademarkedTermInBotName())
        return QStringLiteral("Cannot contain \"") + *term + QStringLiteral("\" \u2014 trademarked term");
    return QStringLiteral("Shown in Telegram chat list");
}

bool ProfileStepModel::continueEnabled() const { return !m_state->trademarkedTermInBotName(); }

void ProfileStepModel::continueToNext()
{
    // Tests again here, so a call that bypasses the button's state cannot pass a rejected name.
    if (continueEnabled() && m_goToStep)
        m_goToStep(WizardStep::model);
}

} // namespace tessivane
