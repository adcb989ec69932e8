#pragma once

#include "Tessivane/account/AuthSession.h"
#include "Tessivane/account/BackendAuthClient.h"
#include "Tessivane/base/Channel.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <expected>
#include <memory>
#include <stop_token>

namespace tessivane {

// Everything the account manager asks of the backend.
class AuthProviding {
public:
    using SessionOutcome = std::expected<AuthSession, AuthClientError>;

    virtual ~AuthProviding() = default;

    // The stored session, refreshed when needed; an error when there is no usable one.
    virtual QCoro::Task<SessionOutcome> currentSession(std::stop_token token = {}) = 0;
    // The address to open in the browser to sign in with Google.
    virtual std::expected<QUrl, AuthClientError> oauthSignInURL() = 0;
    // Completes the sign-in from the callback's raw text.
    virtual QCoro::Task<SessionOutcome> sessionFromCallback(QString url) = 0;
    virtual QCoro::Task<std::expected<void, AuthClientError>> signOut() = 0;
    // A new stream of (event, session) pairs.
    virtual Channel<AuthStateChange> authStateChanges() = 0;
};

} // namespace tessivane
