/*
 * Forwards the sign-in operations to one BackendAuthClient, fixing what callers do not choose: the
 * provider, the redirect and the sign-out scope.
 */
#include "Tessivane/account/RealAuthProvider.h"

namespace tessivane {

RealAuthProvider::RealAuthProvider(std::shared_ptr<BackendAuthClient> client)
    : m_client(std::move(client))
{
}

QCoro::Task<AuthProviding::SessionOutcome> RealAuthProvider::currentSession(std::stop_token token)
{
    // Not session(): a refresh that fails for want of a network must not look like being signed
    // out.
    return m_client->sessionOrHeld(std::move(token));
}

std::expected<QUrl, AuthClientError> RealAuthProvider::oauthSignInURL()
{
    // Each call replaces the client's pending verifier, so only the newest address can be
    // completed through sessionFromCallback().
    return m_client->signInWithOAuthURL(QStringLiteral("google"),
                                        QUrl(QString::fromLatin1(BackendConfiguration::kAuthRedirectUrl)));
}

QCoro::Task<AuthProviding::SessionOutcome> RealAuthProvider::sessionFromCallback(QString url)
{
    return m_client->sessionFromURL(std::move(url));
}

QCoro::Task<std::expected<void, AuthClientError>> RealAuthProvider::signOut()
{
    return m_client->signOut(BackendAuthClient::SignOutScope::global);
}

Channel<AuthStateChange> RealAuthProvider::authStateChanges()
{
    return m_client->authStateChanges();
}

} // namespace tessivane
