/*
 * Maps the setup phases and error kinds to and from their text names, and gives ClaudeSetupState
 * its hash and display symbol. Both name directions read the same two tables, so a name that
 * rawValue writes is one that fromRawValue reads back. The hash and the symbol look at the one
 * alternative the state's variant holds and change nothing.
 */
#include "Tessivane/agent/ClaudeSetupState.h"

namespace tessivane {

namespace {

struct PhaseName {
    ClaudeSetupPhase value;
    const char *raw;
};
// Each enumerator needs one row here: without it rawOf gives an empty string and parse cannot
// produce the value.
constexpr PhaseName kPhases[] = {
    {ClaudeSetupPhase::detectRuntime, "detectRuntime"},
    {ClaudeSetupPhase::install, "install"},
    {ClaudeSetupPhase::verifyLogin, "verifyLogin"},
    {ClaudeSetupPhase::healthCheck, "healthCheck"},
};

struct KindName {
    ClaudeSetupErrorKind value;
    const char *raw;
};
constexpr KindName kKinds[] = {
    {ClaudeSetupErrorKind::notInstalled, "notInstalled"},
    {ClaudeSetupErrorKind::nodeNotInstalled, "nodeNotInstalled"},
    {ClaudeSetupErrorKind::sdkNotInstalled, "sdkNotInstalled"},
    {ClaudeSetupErrorKind::installationFailed, "installationFailed"},
    {ClaudeSetupErrorKind::loginRequired, "loginRequired"},
    {ClaudeSetupErrorKind::loginCheckFailed, "loginCheckFailed"},
    {ClaudeSetupErrorKind::healthCheckFailed, "healthCheckFailed"},
    {ClaudeSetupErrorKind::projectDirectoryInvalid, "projectDirectoryInvalid"},
    {ClaudeSetupErrorKind::unknown, "unknown"},
};

template<typename Table, typename E>
QString rawOf(const Table &table, E value)
{
    for (const auto &entry : table) {
        if (entry.value == value)
            return QString::fromLatin1(entry.raw);
    }
    return {};
}

// E stands first because it appears only in the return type: callers name it, and Table is deduced
// from the argument.
template<typename E, typename Table>
std::optional<E> parse(const Table &table, const QString &raw)
{
    for (const auto &entry : table) {
        if (raw == QLatin1String(entry.raw))
            return entry.value;
    }
    return std::nullopt;
}

} // namespace

QString rawValue(ClaudeSetupPhase value)
{
    return rawOf(kPhases, value);
}

QString rawValue(ClaudeSetupErrorKind value)
{
    return rawOf(kKinds, value);
}

template<>
std::optional<ClaudeSetupPhase> fromRawValue<ClaudeSetupPhase>(const QString &raw)
{
    return parse<ClaudeSetupPhase>(kPhases, raw);
}

template<>
std::optional<ClaudeSetupErrorKind> fromRawValue<ClaudeSetupErrorKind>(const QString &raw)
{
    return parse<ClaudeSetupErrorKind>(kKinds, raw);
}

size_t qHash(const ClaudeSetupState &state, size_t seed) noexcept
{
    QtPrivate::QHashCombine combine;
    // The variant's index goes in first, so running and ready states with the same message still
    // feed different input to the hash.
    seed = combine(seed, state.value().index());
    if (const auto *running = state.as<ClaudeSetupState::Running>()) {
        seed = combine(seed, int(running->phase));
        seed = combine(seed, running->message);
    } else if (const auto *ready = state.as<ClaudeSetupState::Ready>()) {
        seed = combine(seed, ready->message);
    } else if (const auto *failed = state.as<ClaudeSetupState::Failed>()) {
        seed = combine(seed, int(failed->kind));
        seed = combine(seed, failed->message);
        seed = combine(seed, failed->recovery);
        // Presence is hashed apart from the text: absent details add only false, while empty ones
        // add true and the empty string, matching operator==, which tells the two apart.
        seed = combine(seed, failed->details.has_value());
        if (failed->details)
            seed = combine(seed, *failed->details);
    }
    return seed;
}

std::optional<QString> ClaudeSetupState::symbolName() const
{
    if (is<Running>())
        return QStringLiteral("bolt.fill");
    if (is<Ready>())
        return QStringLiteral("checkmark.seal.fill");
    if (is<Failed>())
        return QStringLiteral("exclamationmark.triangle.fill");
    if (is<AwaitingLogin>())
        return QStringLiteral("person.badge.clock");
    return std::nullopt;
}

} // namespace tessivane
