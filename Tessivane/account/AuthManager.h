#pragma once

#include "Tessivane/account/AuthProviding.h"
#include "Tessivane/account/TessivaneAuthError.h"
#include "Tessivane/base/BundleSettings.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>

namespace tessivane {

class AnalyticsTracking;
class TaskHandle;
class URLOpening;

// The account state of the whole application: whether someone is signed in, who,
// and the last sign-in error. No operation fails: failures end in this state.
//
// For the application shell:
//   - make it once (makeDefault) and keep it for the life of the application;
//   - at start-up co_await checkSession(token); stopping the token ends it at once,
//     signed out unless the session was already restored;
//   - route on isAuthenticated (isAuthenticatedChanged);
//   - hand every "tessivane://auth-callback…" address, as the raw text it arrived
//     in, to handleOAuthCallback (or startOAuthCallback from QML); anything else
//     addressed to "tessivane://" is refused there;
//   - signOut() / startSignOut() for the settings and profile screens.
class AuthManager : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application makes the one account manager")
    Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY isAuthenticatedChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString userId READ userId NOTIFY currentUserChanged)
    Q_PROPERTY(QString displayName READ displayName NOTIFY currentUserChanged)
    Q_PROPERTY(QString email READ email NOTIFY currentUserChanged)
    Q_PROPERTY(bool hasAuthError READ hasAuthError NOTIFY authErrorChanged)
    Q_PROPERTY(QString authErrorText READ authErrorText NOTIFY authErrorChanged)

public:
    // `opener` and `analytics` outlive the manager. The listener of the provider's
    // auth-state stream starts here.
    AuthManager(std::shared_ptr<AuthProviding> provider, URLOpening &opener, AnalyticsTracking &analytics,
                QObject *parent = nullptr);
    ~AuthManager() override;

    // Over the shared backend client, the desktop's browser and the shared analytics.
    static std::expected<std::unique_ptr<AuthManager>, ConfigurationError> makeDefault(QObject *parent = nullptr);

    bool isAuthenticated() const { return m_isAuthenticated; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<AuthUser> &currentUser() const { return m_currentUser; }
    const std::optional<TessivaneAuthError> &authError() const { return m_authError; }
    QString userId() const { return m_currentUser ? m_currentUser->id : QString(); }
    // The user id as analytics knows it: the upper-case hyphenated UUID (the id as
    // stored when it is no UUID), so one account is one user wherever it is identified.
    QString analyticsUserId() const;
    // The user's "full_name" when it is text, else "User".
    QString displayName() const;
    // The user's e-mail, or empty.
    QString email() const;
    bool hasAuthError() const { return m_authError.has_value(); }
    QString authErrorText() const { return m_authError ? m_authError->description() : QString(); }

    // Restores the stored session ("Session Restored" / "Session Restore Failed").
    QCoro::Task<> checkSession(std::stop_token token = {});
    // Opens the Google sign-in in the browser; the callback completes it.
    Q_INVOKABLE void signInWithGoogle();
    // Completes the sign-in from the callback address's raw text.
    QCoro::Task<> handleOAuthCallback(QString url);
    Q_INVOKABLE void startOAuthCallback(const QString &url);
    // Signed out here whatever the backend answers.
    QCoro::Task<> signOut();
    Q_INVOKABLE void startSignOut();

Q_SIGNALS:
    void isAuthenticatedChanged();
    void isLoadingChanged();
    void currentUserChanged();
    void authErrorChanged();

private:
    static QCoro::Task<> listen(QPointer<AuthManager> self, Channel<AuthStateChange> changes, std::stop_token token);
    void apply(const AuthStateChange &change);
    void setAuthenticated(bool value);
    void setLoading(bool value);
    void setCurrentUser(std::optional<AuthUser> user);
    void setAuthError(std::optional<TessivaneAuthError> error);
    void identify();

    std::shared_ptr<AuthProviding> m_provider;
    URLOpening &m_opener;
    AnalyticsTracking &m_analytics;
    bool m_isAuthenticated = false;
    bool m_isLoading = true;
    std::optional<AuthUser> m_currentUser;
    std::optional<TessivaneAuthError> m_authError;
    Channel<AuthStateChange> m_changes;
    std::stop_source m_stop;
    std::unique_ptr<TaskHandle> m_authStateTask;
};

} // namespace tessivane
