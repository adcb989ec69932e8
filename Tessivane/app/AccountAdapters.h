/*
 * Declares the adapters that let three parts of the application use an account without depending
 * on AuthManager itself. Each holds a plain reference and owns nothing, so the manager must
 * outlive them.
 */
#pragma once

#include "Tessivane/app/ScreenRouter.h"
#include "Tessivane/dashboard/AccountProfile.h"
#include "Tessivane/settings/SettingsAccount.h"

#include <QPointer>

namespace tessivane {

// A forward declaration is enough, since only references are held here; the source file includes
// the full class.
class AuthManager;

// The one account manager, as the router, the dashboard's footer and the settings
// window each see it.
class RouterAuthSession final : public RouterSession {
public:
    explicit RouterAuthSession(AuthManager &auth) : m_auth(auth) {}
    QCoro::Task<> checkSession(std::stop_token token) override;
    QCoro::Task<> handleOAuthCallback(QString url) override;
    bool isAuthenticated() const override;
    std::optional<QString> currentUserId() const override;

private:
    AuthManager &m_auth;
};

// Its signOut() returns nothing, so a caller cannot wait for the end of the sign-out.
class DashboardAccount final : public AccountProfile {
    Q_OBJECT
public:
    explicit DashboardAccount(AuthManager &auth, QObject *parent = nullptr);
    QString displayName() const override;
    QString email() const override;
    void signOut() override;

private:
    AuthManager &m_auth;
};

// Here signOut() hands back the task, so the caller can await it.
class SettingsAuthAccount final : public SettingsAccount {
    Q_OBJECT
public:
    explicit SettingsAuthAccount(AuthManager &auth, QObject *parent = nullptr);
    QString displayName() const override;
    QString email() const override;
    QCoro::Task<> signOut() override;

private:
    AuthManager &m_auth;
};

} // namespace tessivane
