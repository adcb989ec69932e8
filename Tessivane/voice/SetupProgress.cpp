/*
 * Gives phases and their states the names the outside sees, and folds the progress of each phase
 * into one weighted figure. Phases are matched by raw value, so the weights and the progress hash
 * must use the same strings.
 */
#include "Tessivane/voice/SetupProgress.h"

#include <algorithm>

namespace tessivane {

namespace {

double clampUnit(double value)
{
    return std::clamp(value, 0.0, 1.0);
}

} // namespace

QString rawValue(SetupPhase phase)
{
    switch (phase) {
    case SetupPhase::setup: return QStringLiteral("setup");
    case SetupPhase::download: return QStringLiteral("download");
    }
    return {};
}

std::optional<SetupPhase> setupPhaseFromRawValue(const QString &raw)
{
    for (SetupPhase phase : allSetupPhases) {
        if (rawValue(phase) == raw)
            return phase;
    }
    return std::nullopt;
}

QString PhaseState::name() const
{
    switch (m_kind) {
    case Kind::waiting: return QStringLiteral("waiting");
    case Kind::active: return QStringLiteral("active");
    case Kind::done: return QStringLiteral("done");
    case Kind::error: return QStringLiteral("error");
    }
    return {};
}

ProgressReporter::ProgressReporter(QList<PhaseWeight> phases)
    : m_phases(std::move(phases))
{
    for (const PhaseWeight &entry : m_phases)
        m_totalWeight += entry.weight;
}

ProgressReporter ProgressReporter::speechSetupWeights()
{
    return ProgressReporter({{rawValue(SetupPhase::setup), 0.05}, {rawValue(SetupPhase::download), 0.95}});
}

double ProgressReporter::overall(const QHash<QString, double> &subProgress) const
{
    // Without phases or weight there is nothing to divide by.
    if (m_totalWeight <= 0)
        return 0;
    double sum = 0;
    // With the speech weights, setup at 1.0 and download at 0.5 give 0.05 + 0.475 = 0.525.
    // Progress under an unlisted name is ignored.
    for (const PhaseWeight &entry : m_phases)
        sum += clampUnit(subProgress.value(entry.phase, 0.0)) * entry.weight;
    return clampUnit(sum / m_totalWeight);
}

} // namespace tessivane
