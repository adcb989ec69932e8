/*
 * Declares the AuthProviding implementation that holds no session state of its own: it shares a
 * BackendAuthClient, which keeps the session and the pending sign-in.
 */
#pragma once

#include "Tessivane/account/AuthProviding.h"
#include "Tessivane/account/BackendAuthClient.h"

#include <memory>

namespace tessivane {

// The backend client's auth part: Google, the redirect "tessivane://auth-callback",
// global sign-out.
class RealAuthProvider final : public AuthProviding {
public:
    // `client` must not be null, since the forwarding methods dereference it.
    explicit RealAuthProvider(std::shared_ptr<BackendAuthClient> client);

    QCoro::Task<SessionOutcome> currentSession(std::stop_token token = {}) override;
    std::expected<QUrl, AuthClientError> oauthSignInURL() override;
    QCoro::Task<SessionOutcome> sessionFromCallback(QString url) override;
    QCoro::Task<std::expected<void, AuthClientError>> signOut() override;
    Channel<AuthStateChange> authStateChanges() override;

    // Borrowed: valid only while this provider or another owner keeps the client alive.
    BackendAuthClient *client() const { return m_client.get(); }

private:
    std::shared_ptr<BackendAuthClient> m_client;
};

} // namespace tessivane
