#pragma once

#include <QString>

#include <array>
#include <optional>

namespace tessivane {

template<typename E>
std::optional<E> fromRawValue(const QString &raw);

// The wizard's pages, in wizard order. botMode and mcp are never shown.
enum class WizardStep {
    welcome,
    token,
    project,
    profile,
    botMode,
    model,
    mcp,
    voiceMethod,
    modelSize,
    voiceDownload,
    piperDownload,
    claudeSetup,
    completion,
};

inline constexpr std::array<WizardStep, 13> allWizardSteps{
    WizardStep::welcome,     WizardStep::token,         WizardStep::project,       WizardStep::profile,
    WizardStep::botMode,     WizardStep::model,         WizardStep::mcp,           WizardStep::voiceMethod,
    WizardStep::modelSize,   WizardStep::voiceDownload, WizardStep::piperDownload, WizardStep::claudeSetup,
    WizardStep::completion,
};

// The raw value is the case name ("voiceDownload"); it is also the step's
// analytics name.
QString rawValue(WizardStep step);
template<> std::optional<WizardStep> fromRawValue<WizardStep>(const QString &raw);

} // namespace tessivane
