#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessivane {

class AnalyticsTracking;
class AuthManager;

// The sign-in screen's state over the account manager: idle, waiting for the
// browser after a press, and the last sign-in error. Made afresh each time the
// screen is shown.
class AuthViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The screen router makes the sign-in screen's view model")
    Q_PROPERTY(bool waitingForBrowser READ waitingForBrowser NOTIFY waitingForBrowserChanged)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY waitingForBrowserChanged)
    Q_PROPERTY(bool showsError READ showsError NOTIFY errorChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY reduceMotionChanged)

public:
    // `manager` and `analytics` outlive the view model.
    AuthViewModel(AuthManager *manager, AnalyticsTracking &analytics, QObject *parent = nullptr);

    bool waitingForBrowser() const { return m_waitingForBrowser; }
    QString buttonText() const;
    bool showsError() const;
    QString errorText() const;
    bool reduceMotion() const;

    // The screen came on screen: "Auth Screen Viewed".
    Q_INVOKABLE void appeared();
    // The Google button: waits for the browser; does nothing while waiting.
    Q_INVOKABLE void signIn();
    // Stops waiting for a browser sign-in the user left, so the button can start
    // another (which replaces it); an answer to it that still comes signs in.
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void waitingForBrowserChanged();
    void errorChanged();
    void reduceMotionChanged();

private:
    void setWaiting(bool waiting);

    QPointer<AuthManager> m_manager;
    AnalyticsTracking &m_analytics;
    bool m_waitingForBrowser = false;
};

} // namespace tessivane
