#pragma once

#include <QHashFunctions>
#include <QString>

#include <array>
#include <optional>
#include <variant>

namespace tessivane {

template<typename E>
std::optional<E> fromRawValue(const QString &raw);

// The phases of the readiness run, in run order.
enum class ClaudeSetupPhase { detectRuntime, install, verifyLogin, healthCheck };

inline constexpr std::array<ClaudeSetupPhase, 4> allClaudeSetupPhases{
    ClaudeSetupPhase::detectRuntime, ClaudeSetupPhase::install, ClaudeSetupPhase::verifyLogin,
    ClaudeSetupPhase::healthCheck};

// Why the readiness run stopped. The raw value is what analytics report.
enum class ClaudeSetupErrorKind {
    notInstalled,
    nodeNotInstalled,
    sdkNotInstalled,
    installationFailed,
    loginRequired,
    loginCheckFailed,
    healthCheckFailed,
    projectDirectoryInvalid,
    unknown,
};

// Raw values are the case names; parsing is an exact, case-sensitive match.
QString rawValue(ClaudeSetupPhase value);
QString rawValue(ClaudeSetupErrorKind value);
template<> std::optional<ClaudeSetupPhase> fromRawValue<ClaudeSetupPhase>(const QString &raw);
template<> std::optional<ClaudeSetupErrorKind> fromRawValue<ClaudeSetupErrorKind>(const QString &raw);

// What the readiness flow publishes.
class ClaudeSetupState {
public:
    struct Running {
        ClaudeSetupPhase phase = ClaudeSetupPhase::detectRuntime;
        QString message; // one-line progress text
        bool operator==(const Running &) const = default;
    };
    struct Ready {
        QString message;
        bool operator==(const Ready &) const = default;
    };
    struct Failed {
        ClaudeSetupErrorKind kind = ClaudeSetupErrorKind::unknown;
        QString message;                // what is wrong
        QString recovery;               // the next step, also the action's label
        std::optional<QString> details; // technical text; absent differs from empty
        bool operator==(const Failed &) const = default;
    };
    struct Idle {
        bool operator==(const Idle &) const = default;
    };
    struct AwaitingLogin {
        bool operator==(const AwaitingLogin &) const = default;
    };
    using Value = std::variant<Running, Ready, Failed, Idle, AwaitingLogin>;

    ClaudeSetupState() = default;
    explicit ClaudeSetupState(Value value)
        : m_value(std::move(value))
    {
    }

    static ClaudeSetupState running(ClaudeSetupPhase phase, QString message) { return ClaudeSetupState(Running{phase, std::move(message)}); }
    static ClaudeSetupState ready(QString message) { return ClaudeSetupState(Ready{std::move(message)}); }
    static ClaudeSetupState failed(ClaudeSetupErrorKind kind, QString message, QString recovery,
                                   std::optional<QString> details = std::nullopt)
    {
        return ClaudeSetupState(Failed{kind, std::move(message), std::move(recovery), std::move(details)});
    }
    static ClaudeSetupState idle() { return ClaudeSetupState(Idle{}); }
    static ClaudeSetupState awaitingLogin() { return ClaudeSetupState(AwaitingLogin{}); }

    const Value &value() const { return m_value; }
    template<typename Case>
    bool is() const { return std::holds_alternative<Case>(m_value); }
    template<typename Case>
    const Case *as() const { return std::get_if<Case>(&m_value); }

    bool operator==(const ClaudeSetupState &) const = default;

    // The symbol every readiness display shows for this state; none while idle,
    // where each display shows its own.
    std::optional<QString> symbolName() const;

private:
    Value m_value = Idle{};
};

size_t qHash(const ClaudeSetupState &state, size_t seed = 0) noexcept;

} // namespace tessivane
