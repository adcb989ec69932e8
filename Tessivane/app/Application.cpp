#include "Tessivane/app/Application.h"

#include "Tessivane/agent/ClaudeCodeRunner.h"
#include "Tessivane/agent/RuntimeInstaller.h"
#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/app/AppDelegate.h"
#include "Tessivane/app/AppEngine.h"
#include "Tessivane/app/AppShell.h"
#include "Tessivane/ui/SceneGraphChoice.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include <QCoro/QCoroTask>

namespace tessivane {

namespace {

// The flag is shared: past the quit's limit this may still finish after quit() returned.
QCoro::Task<> terminate(AppDelegate &delegate, std::shared_ptr<bool> done)
{
    co_await delegate.terminate();
    *done = true;
}

} // namespace

Application::Application(AnalyticsTracking &analytics, QObject *parent)
    : Application(analytics, Options(), parent)
{
}

Application::Application(AnalyticsTracking &analytics, Options options, QObject *parent)
    : QObject(parent)
    , m_analytics(analytics)
    , m_options(std::move(options))
{
}

Application::~Application()
{
    if (m_shell)
        m_shell->closeWindows();
    m_engine.reset();
    m_shell.reset();
}

QString Application::linkArgument(const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i].startsWith(QLatin1String("tessivane:"), Qt::CaseInsensitive))
            return arguments[i];
    }
    return {};
}

Application::Start Application::start(const QStringList &arguments)
{
    const QString link = linkArgument(arguments);

    // A second copy hands its link (or a plain activation) to the first and ends.
    m_instance = std::make_unique<SingleInstance>(m_options.socketPath);
    if (m_instance->claim(link) == SingleInstance::Role::Secondary) {
        m_analytics.track(QString::fromLatin1(analytics::event::kAppLaunched));
        m_analytics.track(QString::fromLatin1(analytics::event::kAppTerminated));
        return Start::HandedOver;
    }

    m_delegate = std::make_unique<AppDelegate>(m_analytics);
    m_delegate->launch(m_options.systemBus);

    // Before the first window: without a GPU, the scene graph that repaints only what changed.
    scenegraph::chooseSceneGraph();
    m_engine = std::make_unique<QQmlApplicationEngine>();
    auto shell = AppShell::make(*m_engine, *m_delegate, m_analytics);
    if (!shell) {
        m_error = shell.error().description();
        return Start::Failed;
    }
    m_shell = std::move(*shell);
    connect(m_instance.get(), &SingleInstance::urlReceived, m_shell.get(), &AppShell::handleLink);
    connect(m_instance.get(), &SingleInstance::activationRequested, m_shell.get(), &AppShell::activationRequested);
    if (!loadMainWindow(*m_engine, m_shell.get())) {
        m_error = QStringLiteral("The main window could not be loaded.");
        return Start::Failed;
    }
    m_shell->start();
    if (!link.isEmpty())
        m_shell->handleLink(link);
    return Start::Running;
}

QQuickWindow *Application::mainWindow() const
{
    if (!m_engine || m_engine->rootObjects().isEmpty())
        return nullptr;
    return qobject_cast<QQuickWindow *>(m_engine->rootObjects().constFirst());
}

void Application::beginQuit()
{
    m_quitting = true;
    if (m_instance)
        m_instance->close();
    for (QWindow *window : QGuiApplication::topLevelWindows())
        window->hide();
}

void Application::quit()
{
    if (!m_engine)
        return;
    // Quitting: no window to click and no link taken while the bots stop.
    beginQuit();
    // An install into the runtime ends now (npm's group ended, its staging
    // dropped, the runtime as it was) rather than run on after the app.
    RuntimeInstaller &installer = RuntimeInstaller::shared();
    installer.stopAll();
    auto done = std::make_shared<bool>(!m_delegate);
    if (m_delegate) {
        // Every bot stopped and every bridge ended before the process goes.
        terminate(*m_delegate, done);
    }
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(m_options.quitLimit);
    while ((!*done || installer.isBusy()) && limit.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    // Past the limit, no bridge nor tool it started outlives the app, nor npm.
    ClaudeCodeRunner::killBridgeGroupsNow();
    RuntimeInstaller::killInstallGroupsNow();
    if (m_shell)
        m_shell->closeWindows();
    m_engine.reset();
    m_shell.reset();
}

} // namespace tessivane
