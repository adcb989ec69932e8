/*
 * Keeps the application's account state in step with the backend and signals changes to QML. State
 * moves in two ways: the operations await the provider and write the result through the setters,
 * and a listener started in the constructor applies events from the provider's stream. One sign-in
 * can arrive by both, so each setter ignores a value it already holds. After an await, a QPointer
 * is checked first, because the manager may be gone by then.
 */
#include "Tessivane/account/AuthManager.h"

#include "Tessivane/account/RealAuthProvider.h"
#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsService.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/base/Desktop.h"
#include "Tessivane/base/TaskHandle.h"

#include <QPointer>
#include <QUuid>

namespace tessivane {

namespace {

QString name(const char *text)
{
    return QString::fromLatin1(text);
}

} // namespace

// m_changes is built from m_provider, which works because the header declares the provider first:
// members are initialised in declaration order.
AuthManager::AuthManager(std::shared_ptr<AuthProviding> provider, URLOpening &opener, AnalyticsTracking &analytics,
                         QObject *parent)
    : QObject(parent)
    , m_provider(std::move(provider))
    , m_opener(opener)
    , m_analytics(analytics)
    , m_changes(m_provider->authStateChanges())
    , m_authStateTask(std::make_unique<TaskHandle>())
{
    m_authStateTask->adopt(listen(QPointer<AuthManager>(this), m_changes, m_stop.get_token()));
}

AuthManager::~AuthManager()
{
    m_stop.request_stop();
    // Tells the client nobody listens on this stream any more.
    m_changes.finish();
}

std::expected<std::unique_ptr<AuthManager>, ConfigurationError> AuthManager::makeDefault(QObject *parent)
{
    auto client = BackendAuthClient::shared();
    if (!client)
        return std::unexpected(client.error());
    return std::make_unique<AuthManager>(std::make_shared<RealAuthProvider>(*client), SystemDesktop::shared(),
                                         AnalyticsService::shared(), parent);
}

// Static, so no raw this lives in the coroutine frame. An empty receive means the stream ended or
// the token was stopped; a null self means the manager was destroyed during the wait.
QCoro::Task<> AuthManager::listen(QPointer<AuthManager> self, Channel<AuthStateChange> changes, std::stop_token token)
{
    for (;;) {
        auto change = co_await changes.receive(token);
        if (!change || !self)
            co_return;
        self->apply(*change);
    }
}

void AuthManager::apply(const AuthStateChange &change)
{
    const auto user = change.session ? std::optional<AuthUser>(change.session->user) : std::nullopt;
    switch (change.event) {
    // The user is set before the flag, so a handler of isAuthenticatedChanged already finds who
    // signed in.
    case AuthEvent::signedIn:
        setCurrentUser(user);
        setAuthenticated(true);
        break;
    case AuthEvent::signedOut:
        setCurrentUser(std::nullopt);
        setAuthenticated(false);
        break;
    case AuthEvent::tokenRefreshed:
    case AuthEvent::userUpdated:
        setCurrentUser(user);
        break;
    default:
        break;
    }
}

QCoro::Task<> AuthManager::checkSession(std::stop_token token)
{
    QPointer<AuthManager> self(this);
    // m_isLoading starts out true, so the first check emits nothing here; a later one does.
    setLoading(true);
    // The local copy keeps the provider alive through the await even if the manager is destroyed
    // meanwhile.
    auto provider = m_provider;
    const auto session = co_await provider->currentSession(std::move(token));
    if (!self)
        co_return;
    if (session) {
        setCurrentUser(session->user);
        setAuthenticated(true);
        m_analytics.track(name(analytics::event::kSessionRestored));
        identify();
    } else {
        setAuthenticated(false);
        setCurrentUser(std::nullopt);
        m_analytics.track(name(analytics::event::kSessionRestoreFailed));
    }
    // Last, so whoever waits for loading to end finds the user and the flag already settled.
    setLoading(false);
}

void AuthManager::signInWithGoogle()
{
    setAuthError(std::nullopt);
    m_analytics.track(name(analytics::event::kSignInStarted),
                      {{name(analytics::property::kMethod), name(analytics::value::kGoogle)}});
    const auto url = m_provider->oauthSignInURL();
    QString failure;
    if (!url)
        failure = url.error().description();
    else if (!m_opener.openURL(*url))
        // Otherwise the screen would wait for a browser that never came up.
        failure = QStringLiteral("No web browser could be opened.");
    // Getting here without a failure means only that the browser was opened; the signed-in state
    // changes when the callback address arrives.
    if (failure.isEmpty())
        return;
    setAuthError(TessivaneAuthError::oauthFailed(failure));
    m_analytics.track(name(analytics::event::kSignInFailed),
                      {{name(analytics::property::kErrorType), name(analytics::value::kOAuthUrlFailed)}});
}

QCoro::Task<> AuthManager::handleOAuthCallback(QString url)
{
    QPointer<AuthManager> self(this);
    auto provider = m_provider;
    const auto session = co_await provider->sessionFromCallback(std::move(url));
    if (!self)
        co_return;
    if (session) {
        setAuthError(std::nullopt); // whatever an earlier answer said is over
        setCurrentUser(session->user);
        setAuthenticated(true);
        m_analytics.track(name(analytics::event::kSignInCompleted));
        identify();
        co_return;
    }
    // The user and the flag are left alone, so a stray callback that fails shows an error without
    // signing anyone out.
    setAuthError(TessivaneAuthError::oauthFailed(session.error().description()));
    m_analytics.track(name(analytics::event::kSignInFailed),
                      {{name(analytics::property::kErrorType), name(analytics::value::kOAuthCallbackFailed)}});
}

void AuthManager::startOAuthCallback(const QString &url)
{
    // A QCoro task starts at the call and runs on when the returned handle is dropped. The address
    // is copied into the coroutine's own parameter, so the caller's reference need not last.
    handleOAuthCallback(url);
}

QCoro::Task<> AuthManager::signOut()
{
    QPointer<AuthManager> self(this);
    auto provider = m_provider;
    // A failure at the backend is dropped: signed out here all the same. A session
    // left in the Secret Service would come back at the next start, so that is said.
    const auto outcome = co_await provider->signOut();
    if (!self)
        co_return;
    if (!outcome && outcome.error().kind == AuthClientError::Kind::storageNotRemoved)
        setAuthError(TessivaneAuthError::unknown(outcome.error().description()));
    setCurrentUser(std::nullopt);
    setAuthenticated(false);
    m_analytics.track(name(analytics::event::kSignOutCompleted));
    m_analytics.reset();
}

void AuthManager::startSignOut()
{
    signOut();
}

QString AuthManager::displayName() const
{
    if (m_currentUser) {
        // Text is taken as it stands, even when empty; a missing or non-text value gives "User".
        const auto it = m_currentUser->userMetadata.find("full_name");
        if (it != m_currentUser->userMetadata.end() && it->is_string())
            return QString::fromStdString(it->get<std::string>());
    }
    return QStringLiteral("User");
}

QString AuthManager::email() const
{
    return m_currentUser && m_currentUser->email ? *m_currentUser->email : QString();
}

QString AuthManager::analyticsUserId() const
{
    if (!m_currentUser)
        return {};
    // Text that does not parse gives a null UUID and is passed on unchanged, so "user-7" stays
    // "user-7".
    const QUuid uuid = QUuid::fromString(m_currentUser->id);
    return uuid.isNull() ? m_currentUser->id : uuid.toString(QUuid::WithoutBraces).toUpper();
}

void AuthManager::identify()
{
    if (!m_currentUser)
        return;
    m_analytics.identify(analyticsUserId());
}

void AuthManager::setAuthenticated(bool value)
{
    if (m_isAuthenticated == value)
        return;
    m_isAuthenticated = value;
    Q_EMIT isAuthenticatedChanged();
}

void AuthManager::setLoading(bool value)
{
    if (m_isLoading == value)
        return;
    m_isLoading = value;
    Q_EMIT isLoadingChanged();
}

void AuthManager::setCurrentUser(std::optional<AuthUser> user)
{
    // Users compare by their whole backend record, so a token refresh that brings the same record
    // emits nothing.
    if (m_currentUser == user)
        return;
    m_currentUser = std::move(user);
    Q_EMIT currentUserChanged();
}

void AuthManager::setAuthError(std::optional<TessivaneAuthError> error)
{
    if (m_authError == error)
        return;
    m_authError = std::move(error);
    Q_EMIT authErrorChanged();
}

} // namespace tessivane
