/*
 * Passes the calls of three narrow account interfaces on to one AuthManager. Nothing is cached
 * here: each answer is read from the manager at the time of the call, and the two QObject adapters
 * relay its currentUserChanged signal so that their screens know when to read again.
 */
#include "Tessivane/app/AccountAdapters.h"

#include "Tessivane/account/AuthManager.h"

namespace tessivane {

QCoro::Task<> RouterAuthSession::checkSession(std::stop_token token)
{
    // Returns the manager's own task instead of awaiting it, so the adapter adds no coroutine
    // frame.
    return m_auth.checkSession(std::move(token));
}

QCoro::Task<> RouterAuthSession::handleOAuthCallback(QString url)
{
    return m_auth.handleOAuthCallback(std::move(url));
}

bool RouterAuthSession::isAuthenticated() const
{
    return m_auth.isAuthenticated();
}

std::optional<QString> RouterAuthSession::currentUserId() const
{
    // Without a current user the router gets nullopt, and the manager is not asked for an id.
    if (!m_auth.currentUser())
        return std::nullopt;
    return m_auth.analyticsUserId();
}

DashboardAccount::DashboardAccount(AuthManager &auth, QObject *parent)
    : AccountProfile(parent)
    , m_auth(auth)
{
    connect(&auth, &AuthManager::currentUserChanged, this, &AccountProfile::changed);
}

QString DashboardAccount::displayName() const
{
    return m_auth.displayName();
}

QString DashboardAccount::email() const
{
    return m_auth.email();
}

void DashboardAccount::signOut()
{
    m_auth.startSignOut();
}

SettingsAuthAccount::SettingsAuthAccount(AuthManager &auth, QObject *parent)
    : SettingsAccount(parent)
    , m_auth(auth)
{
    connect(&auth, &AuthManager::currentUserChanged, this, &SettingsAccount::accountChanged);
}

QString SettingsAuthAccount::displayName() const
{
    return m_auth.displayName();
}

QString SettingsAuthAccount::email() const
{
    return m_auth.email();
}

QCoro::Task<> SettingsAuthAccount::signOut()
{
    return m_auth.signOut();
}

} // namespace tessivane
