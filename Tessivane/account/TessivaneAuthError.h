#pragma once

#include <QString>

namespace tessivane {

// The account sign-in error whose description the sign-in screen shows.
struct TessivaneAuthError {
    enum class Kind { oauthFailed, networkError, unknown, sessionExpired };
    Kind kind = Kind::unknown;
    QString message; // not used by sessionExpired

    static TessivaneAuthError oauthFailed(QString message) { return {Kind::oauthFailed, std::move(message)}; }
    static TessivaneAuthError networkError(QString message) { return {Kind::networkError, std::move(message)}; }
    static TessivaneAuthError unknown(QString message) { return {Kind::unknown, std::move(message)}; }
    static TessivaneAuthError sessionExpired() { return {Kind::sessionExpired, {}}; }

    QString description() const;
    bool operator==(const TessivaneAuthError &other) const;
};

} // namespace tessivane
