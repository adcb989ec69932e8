#pragma once

#include "Tessivane/base/JsonFile.h"

#include <QString>

#include <chrono>
#include <expected>
#include <optional>

namespace tessivane {

// The signed-in user as the backend describes it. `record` keeps every field the
// backend sent, so a stored session reads back as it came.
struct AuthUser {
    QString id; // a UUID in its text form
    std::optional<QString> email;
    Json userMetadata = Json::object();
    Json record = Json::object();

    bool operator==(const AuthUser &other) const { return record == other.record; }
};

// One backend session. The tokens are secrets: they never reach a log or a screen.
struct AuthSession {
    QString accessToken;
    QString tokenType;
    QString refreshToken;
    qint64 expiresIn = 0;
    qint64 expiresAt = 0; // seconds since 1970
    AuthUser user;

    // True when the access token runs out within `margin` of `now`.
    bool expiresWithin(std::chrono::seconds margin,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

    // The backend's session answer, and the stored form (the same shape). An answer
    // without an expiry instant gets one from its lifetime and `now`.
    static std::expected<AuthSession, JsonError>
    fromJson(const QByteArray &bytes, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    // A session the backend just handed out: as fromJson, with its end put between
    // a few seconds and a day from `now`, whatever the answer says, so the refresh
    // is neither due at once nor never.
    static std::expected<AuthSession, JsonError>
    fromAnswer(const QByteArray &bytes, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    QByteArray toJson() const;
};

// The auth events, in the backend client's order.
enum class AuthEvent {
    initialSession,
    passwordRecovery,
    signedIn,
    signedOut,
    tokenRefreshed,
    userUpdated,
    userDeleted,
    mfaChallengeVerified,
};

struct AuthStateChange {
    AuthEvent event = AuthEvent::initialSession;
    std::optional<AuthSession> session;
};

} // namespace tessivane
