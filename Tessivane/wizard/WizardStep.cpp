/*
 * Translates wizard steps to their text names and back. The names stand in rawValue alone;
 * fromRawValue searches by calling it, so both directions agree.
 */
#include "Tessivane/wizard/WizardStep.h"

namespace tessivane {

QString rawValue(WizardStep step)
{
    switch (step) {
    case WizardStep::welcome: return QStringLiteral("welcome");
    case WizardStep::token: return QStringLiteral("token");
    case WizardStep::project: return QStringLiteral("project");
    case WizardStep::profile: return QStringLiteral("profile");
    case WizardStep::botMode: return QStringLiteral("botMode");
    case WizardStep::model: return QStringLiteral("model");
    case WizardStep::mcp: return QStringLiteral("mcp");
    case WizardStep::voiceMethod: return QStringLiteral("voiceMethod");
    case WizardStep::modelSize: return QStringLiteral("modelSize");
    case WizardStep::voiceDownload: return QStringLiteral("voiceDownload");
    case WizardStep::piperDownload: return QStringLiteral("piperDownload");
    case WizardStep::claudeSetup: return QStringLiteral("claudeSetup");
    case WizardStep::completion: return QStringLiteral("completion");
    }
    // Reached only by a value outside the enumerators; the result is a null string.
    return {};
}

template<>
std::optional<WizardStep> fromRawValue<WizardStep>(const QString &raw)
{
    // The comparison is exact, so "voicedownload" finds nothing. A new step must also join
    // allWizardSteps, or its name is never found here.
    for (WizardStep step : allWizardSteps) {
        if (rawValue(step) == raw)
            return step;
    }
    return std::nullopt;
}

} // namespace tessivane
