#pragma once

#include "Tessivane/app/ScreenRouter.h"
#include "Tessivane/base/BundleSettings.h"
#include "Tessivane/dashboard/DashboardViewModel.h"
#include "Tessivane/signin/AuthViewModel.h"
#include "Tessivane/wizard/WizardHost.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <expected>
#include <memory>
#include <optional>

class QQmlEngine;

namespace tessivane {

class AnalyticsTracking;
class AppDelegate;
class AuthManager;
class BotManager;
class DashboardAccount;
class RouterAuthSession;
class SettingsAuthAccount;
class SettingsViewModel;
class SettingsWindowOpener;
class SystemDesktop;
class UpdaterViewModel;
class ZoomLevel;

// The application's shared objects, made once, and the view models of the root
// screens, made as the router shows them. The main window binds to it.
class AppShell : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_MOC_INCLUDE("Tessivane/app/ZoomLevel.h")
    Q_MOC_INCLUDE("Tessivane/updater/UpdaterViewModel.h")
    Q_PROPERTY(tessivane::ScreenRouter *router READ router CONSTANT)
    Q_PROPERTY(tessivane::ZoomLevel *zoom READ zoom CONSTANT)
    Q_PROPERTY(tessivane::UpdaterViewModel *updater READ updater CONSTANT)
    Q_PROPERTY(tessivane::AuthViewModel *auth READ auth NOTIFY authChanged)
    Q_PROPERTY(tessivane::WizardHost *wizard READ wizard NOTIFY wizardChanged)
    Q_PROPERTY(tessivane::DashboardViewModel *dashboard READ dashboard NOTIFY dashboardChanged)
    Q_PROPERTY(QString initError READ initError NOTIFY initErrorChanged)

public:
    // Fails with the backend configuration's error (nothing is made then).
    static std::expected<std::unique_ptr<AppShell>, ConfigurationError> make(QQmlEngine &engine, AppDelegate &delegate,
                                                                              AnalyticsTracking &analytics);
    ~AppShell() override;

    ScreenRouter *router() const { return m_router.get(); }
    ZoomLevel *zoom() const { return m_zoom; }
    UpdaterViewModel *updater() const { return m_updater; }
    AuthViewModel *auth() const { return m_auth; }
    WizardHost *wizard() const { return m_wizard; }
    DashboardViewModel *dashboard() const { return m_dashboard; }
    QString initError() const;
    BotManager &manager() const { return *m_manager; }

    // Start-up: the session restore and the bot store, then the first screen.
    void start();
    // A "tessivane:" link from the desktop or from a second copy of the app.
    Q_INVOKABLE void handleLink(const QString &url);
    Q_INVOKABLE void openSettings();
    // Before the QML engine goes: the settings window is the shell's own.
    void closeWindows();

Q_SIGNALS:
    void authChanged();
    void wizardChanged();
    void dashboardChanged();
    void initErrorChanged();
    // The main window comes to the front (a second launch, a link).
    void activationRequested();

private:
    AppShell(QQmlEngine &engine, AnalyticsTracking &analytics, std::unique_ptr<AuthManager> authManager);
    void screenChanged();
    void makeWizard();

    QQmlEngine &m_engine;
    AnalyticsTracking &m_analytics;
    std::unique_ptr<SystemDesktop> m_desktop;
    std::unique_ptr<BotManager> m_manager;
    std::unique_ptr<AuthManager> m_authManager;
    std::unique_ptr<RouterAuthSession> m_session;
    std::unique_ptr<ScreenRouter> m_router;
    ZoomLevel *m_zoom;
    UpdaterViewModel *m_updater;
    DashboardAccount *m_dashboardAccount;
    SettingsAuthAccount *m_settingsAccount;
    SettingsViewModel *m_settings;
    std::unique_ptr<SettingsWindowOpener> m_settingsWindow;
    QPointer<AuthViewModel> m_auth;
    QPointer<WizardHost> m_wizard;
    int m_wizardKey = -1;
    QPointer<DashboardViewModel> m_dashboard;
    // The screen the last change showed; the router's signal also comes for a new wizard key.
    std::optional<ScreenRouter::Screen> m_shownScreen;
};

} // namespace tessivane
