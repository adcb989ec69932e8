#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace tessivane {

// The two phases of a speech setup, in the order they run.
enum class SetupPhase { setup, download };

inline constexpr std::array<SetupPhase, 2> allSetupPhases{SetupPhase::setup, SetupPhase::download};

QString rawValue(SetupPhase phase);
std::optional<SetupPhase> setupPhaseFromRawValue(const QString &raw);

// Where one phase stands; an error carries the text shown for it.
class PhaseState {
public:
    enum class Kind { waiting, active, done, error };

    static PhaseState waiting() { return PhaseState(Kind::waiting, {}); }
    static PhaseState active() { return PhaseState(Kind::active, {}); }
    static PhaseState done() { return PhaseState(Kind::done, {}); }
    static PhaseState error(QString message) { return PhaseState(Kind::error, std::move(message)); }

    Kind kind() const { return m_kind; }
    QString message() const { return m_message; }
    // "waiting", "active", "done" or "error".
    QString name() const;

    bool operator==(const PhaseState &) const = default;

private:
    PhaseState(Kind kind, QString message) : m_kind(kind), m_message(std::move(message)) {}
    Kind m_kind;
    QString m_message;
};

// Weighted overall progress from per-phase progress.
class ProgressReporter {
public:
    struct PhaseWeight {
        QString phase; // a SetupPhase raw value
        double weight = 0;
    };

    explicit ProgressReporter(QList<PhaseWeight> phases);
    // setup 0.05, download 0.95: the weights of both speech setups.
    static ProgressReporter speechSetupWeights();

    const QList<PhaseWeight> &phases() const { return m_phases; }
    double totalWeight() const { return m_totalWeight; }

    // From each phase's progress (keyed by raw value, missing = 0), clamped to 0..1.
    double overall(const QHash<QString, double> &subProgress) const;

private:
    QList<PhaseWeight> m_phases;
    double m_totalWeight = 0;
};

} // namespace tessivane
