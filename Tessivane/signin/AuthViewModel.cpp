/*
 * Drives the sign-in screen: it starts the browser sign-in through the account manager and keeps
 * one flag for the wait. signIn() sets the flag; success, an error or cancel() clears it. Error
 * texts are read from the manager on demand.
 */
#include "Tessivane/signin/AuthViewModel.h"

#include "Tessivane/account/AuthManager.h"
#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/ui/MotionPreference.h"

namespace tessivane {

AuthViewModel::AuthViewModel(AuthManager *manager, AnalyticsTracking &analytics, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_analytics(analytics)
{
    if (!manager)
        return;
    // Changes only, not the values found when the screen is built.
    connect(manager, &AuthManager::isAuthenticatedChanged, this, [this] {
        if (m_manager && m_manager->isAuthenticated())
            setWaiting(false);
    });
    // errorChanged() is emitted for a cleared error too, so the screen can drop the old text; only
    // a present error ends the wait.
    connect(manager, &AuthManager::authErrorChanged, this, [this] {
        if (m_manager && m_manager->hasAuthError())
            setWaiting(false);
        Q_EMIT errorChanged();
    });
    connect(&MotionPreference::instance(), &MotionPreference::reduceMotionChanged, this,
            &AuthViewModel::reduceMotionChanged);
}

QString AuthViewModel::buttonText() const
{
    return m_waitingForBrowser ? QStringLiteral("Signing in…") : QStringLiteral("Sign in with Google");
}

bool AuthViewModel::showsError() const
{
    return m_manager && m_manager->hasAuthError();
}

QString AuthViewModel::errorText() const
{
    return m_manager ? m_manager->authErrorText() : QString();
}

bool AuthViewModel::reduceMotion() const
{
    return MotionPreference::instance().reduceMotion();
}

void AuthViewModel::appeared()
{
    m_analytics.track(QString::fromLatin1(analytics::event::kAuthScreenViewed));
}

void AuthViewModel::signIn()
{
    if (m_waitingForBrowser || !m_manager)
        return;
    // The flag is set before the manager is called, so an error reported during that call can
    // still clear it.
    setWaiting(true);
    m_manager->signInWithGoogle();
}

// Only ends the wait on this screen and makes signIn() usable again; the manager is not told.
void AuthViewModel::cancel()
{
    setWaiting(false);
}

void AuthViewModel::setWaiting(bool waiting)
{
    if (m_waitingForBrowser == waiting)
        return;
    m_waitingForBrowser = waiting;
    Q_EMIT waitingForBrowserChanged();
}

} // namespace tessivane
