/*
 * Gives sign-in errors their display text and an equality that agrees with it.
 */
#include "Tessivane/account/TessivaneAuthError.h"

namespace tessivane {

QString TessivaneAuthError::description() const
{
    switch (kind) {
    case Kind::oauthFailed:
        return QStringLiteral("Sign in failed: ") + message;
    case Kind::networkError:
        return QStringLiteral("Network error: ") + message;
    case Kind::unknown:
        return QStringLiteral("An error occurred: ") + message;
    case Kind::sessionExpired:
        return QStringLiteral("Session expired. Please sign in again.");
    }
    // Reached only by a value outside the enumerators.
    return {};
}

bool TessivaneAuthError::operator==(const TessivaneAuthError &other) const
{
    // Two sessionExpired errors are equal whatever their messages, as description() ignores the
    // message for that kind.
    return kind == other.kind && (kind == Kind::sessionExpired || message == other.message);
}

} // namespace tessivane
