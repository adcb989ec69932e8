/*
 * Builds the application's shared objects and then follows the router: its screen and wizard-key
 * signals both end in screenChanged(), which makes the view model the current screen needs and
 * announces it to QML. make() is the way in, and start() sets the router going. Results travel
 * back through callbacks and signals, such as a finished wizard calling completeWizard() on the
 * router. closeWindows() has to run before the QML engine goes.
 */
#include "Tessivane/app/AppShell.h"

#include "Tessivane/account/AuthManager.h"
#include "Tessivane/agent/ClaudeCodeRunner.h"
#include "Tessivane/app/AccountAdapters.h"
#include "Tessivane/app/AppDelegate.h"
#include "Tessivane/app/DashboardWiring.h"
#include "Tessivane/app/ZoomLevel.h"
#include "Tessivane/base/Desktop.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/dashboard/DashboardViewModel.h"
#include "Tessivane/fleet/BotManager.h"
#include "Tessivane/settings/SettingsViewModel.h"
#include "Tessivane/settings/SettingsWindowOpener.h"
#include "Tessivane/signin/AuthViewModel.h"
#include "Tessivane/updater/UpdaterViewModel.h"
#include "Tessivane/wizard/WizardHost.h"

#include <QQmlEngine>

namespace tessivane {

std::expected<std::unique_ptr<AppShell>, ConfigurationError> AppShell::make(QQmlEngine &engine, AppDelegate &delegate,
                                                                              AnalyticsTracking &analytics)
{
    // Made first because it is the step that can fail; an error returns before the shell or its
    // other objects exist.
    auto authManager = AuthManager::makeDefault();
    if (!authManager)
        return std::unexpected(authManager.error());
    std::unique_ptr<AppShell> shell(new AppShell(engine, analytics, std::move(*authManager)));
    // The delegate needs the bots for sleep, wake and termination. It holds the manager through a
    // QPointer, which turns null once the shell has destroyed it.
    delegate.setBotManager(shell->m_manager.get());
    return shell;
}

// Members are initialised in the order the header declares them, so *m_authManager is ready when
// the session and both accounts take a reference to it. Reordering the declarations would break
// that.
AppShell::AppShell(QQmlEngine &engine, AnalyticsTracking &analytics, std::unique_ptr<AuthManager> authManager)
    : m_engine(engine)
    , m_analytics(analytics)
    , m_desktop(std::make_unique<SystemDesktop>())
    , m_manager(std::make_unique<BotManager>(
          [] { return ClaudeCodeRunner::findNode().has_value() && ClaudeCodeRunner::findBridgeScript().has_value(); }))
    , m_authManager(std::move(authManager))
    , m_session(std::make_unique<RouterAuthSession>(*m_authManager))
    , m_zoom(new ZoomLevel(this))
    , m_updater(UpdaterViewModel::makeDefault(this).release())
    , m_dashboardAccount(new DashboardAccount(*m_authManager, this))
    , m_settingsAccount(new SettingsAuthAccount(*m_authManager, this))
{
    m_router = std::make_unique<ScreenRouter>(
        ScreenRouter::Services{m_manager.get(), m_session.get(), &m_analytics, m_desktop.get()});
    m_settings = new SettingsViewModel(*m_manager, m_analytics, m_settingsAccount, this);
    m_settingsWindow = std::make_unique<SettingsWindowOpener>(engine, *m_settings);

    // Connected before start() can run, so the first screen is not missed.
    connect(m_router.get(), &ScreenRouter::screenChanged, this, &AppShell::screenChanged);
    connect(m_router.get(), &ScreenRouter::wizardKeyChanged, this, &AppShell::screenChanged);
    connect(m_authManager.get(), &AuthManager::isAuthenticatedChanged, this,
            [this] { m_router->authenticationChanged(m_authManager->isAuthenticated()); });
    connect(m_manager.get(), &BotManager::initErrorChanged, this, &AppShell::initErrorChanged);
}

AppShell::~AppShell()
{
    // The settings window goes first, since it was given a reference to m_settings, which the loop
    // below deletes.
    closeWindows();
    // The view models go before the managers they hold on to.
    const QObjectList owned = children();
    // Walks a copy, because each delete takes the child out of children(). Left to QObject's own
    // destructor, the children would go only after the unique_ptr members, when their references
    // to the managers no longer hold.
    for (QObject *child : owned)
        delete child;
}

void AppShell::closeWindows()
{
    // Can be called more than once: a second reset does nothing, and openSettings() is ignored
    // from then on.
    m_settingsWindow.reset();
}

QString AppShell::initError() const
{
    return m_manager->initError().value_or(QString());
}

void AppShell::start()
{
    m_router->startUp();
}

void AppShell::handleLink(const QString &url)
{
    m_router->handleOpenURL(url);
    Q_EMIT activationRequested();
}

void AppShell::openSettings()
{
    if (m_settingsWindow)
        m_settingsWindow->open();
}

void AppShell::screenChanged()
{
    const ScreenRouter::Screen screen = m_router->screen();
    // True on the first call too, as m_shownScreen is still empty then. A new wizard key while the
    // dashboard is showing leaves it false, so the dashboard is kept.
    const bool arrived = m_shownScreen != screen;
    m_shownScreen = screen;
    if (screen == ScreenRouter::Screen::Auth) {
        // Made afresh each time the screen shows.
        if (m_auth)
            m_auth->deleteLater();
        // The old model is only marked for deletion, since one of its own calls may still be on
        // the stack.
        m_auth = new AuthViewModel(m_authManager.get(), m_analytics, this);
        Q_EMIT authChanged();
    }
    // Compares keys, not arrivals: with key 2 held, a signal that still carries 2 keeps the
    // wizard, while 3 makes a new one.
    if (screen == ScreenRouter::Screen::Wizard && m_wizardKey != m_router->wizardKey())
        makeWizard();
    if (screen == ScreenRouter::Screen::Dashboard && (arrived || !m_dashboard)) {
        // Made afresh each time the screen shows: nothing selected, no delete pending.
        if (m_dashboard)
            m_dashboard->deleteLater();
        m_dashboard = new DashboardViewModel(m_manager.get(), m_analytics, m_dashboardAccount, this);
        // Wired before dashboardChanged() tells QML, so the screen binds to a model whose requests
        // already have a receiver.
        wireDashboard(*m_dashboard, *m_manager, *m_desktop, *m_desktop);
        connect(m_dashboard, &DashboardViewModel::addBotRequested, m_router.get(), &ScreenRouter::addBot);
        connect(m_dashboard, &DashboardViewModel::openSettingsRequested, this, &AppShell::openSettings);
        Q_EMIT dashboardChanged();
    }
}

void AppShell::makeWizard()
{
    // Recorded at once, so a further signal with the same key makes no second wizard.
    m_wizardKey = m_router->wizardKey();
    if (m_wizard)
        m_wizard->deleteLater();
    WizardServices services;
    services.fetcher = std::make_shared<NetworkAccessFetcher>();
    services.links = m_desktop.get();
    services.pasteboard = m_desktop.get();
    m_wizard = new WizardHost(m_analytics, services, this);
    // The guarded pointer turns null with the router, and a late callback then does nothing.
    m_wizard->setOnComplete([router = QPointer<ScreenRouter>(m_router.get())](
                                const BotConfig &config, const std::optional<TokenVerificationResult> &verification) {
        if (router)
            router->completeWizard(config, verification);
    });
    // A wizard for another bot can be left for the dashboard; the first one has nowhere to go.
    if (!m_manager->bots().isEmpty()) {
        m_wizard->setOnCancel([router = QPointer<ScreenRouter>(m_router.get())] {
            if (router)
                router->cancelWizard();
        });
    }
    // Announced last, when the callbacks are in place.
    Q_EMIT wizardChanged();
}

} // namespace tessivane
