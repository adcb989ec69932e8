#include "Tessivane/app/AppDelegate.h"

#include "Tessivane/agent/ClaudeCodeRunner.h"
#include "Tessivane/agent/RuntimeInstaller.h"
#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/app/SleepWatcher.h"
#include "Tessivane/app/StaleProcessCleanup.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/fleet/BotManager.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWindow>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessivane {

namespace {

int g_signalPipe[2] = {-1, -1};
// Set by the first signal: the quit is under way.
bool g_signalled = false;

void onTerminationSignal(int signal)
{
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
}

// A second Ctrl+C or SIGTERM while the bots are stopping: the user wants out
// now. The windows go first so nothing is left on the screen.
[[noreturn]] void endAtOnce(int signal)
{
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        for (QWindow *window : QGuiApplication::topLevelWindows())
            window->hide();
    }
    // Nor does any bridge, or a tool it started, live on, nor an install.
    ClaudeCodeRunner::killBridgeGroupsNow();
    RuntimeInstaller::killInstallGroupsNow();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(128 + signal);
}

} // namespace

AppDelegate::AppDelegate(AnalyticsTracking &analytics, QObject *parent)
    : QObject(parent)
    , m_analytics(analytics)
{
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::launch(QDBusConnection systemBus)
{
    m_analytics.track(QString::fromLatin1(analytics::event::kAppLaunched));
    StaleProcessCleanup::run(Paths::runningPidsFile());
    RuntimeInstaller::sweepStaleStaging();
    m_sleepWatcher = new SleepWatcher(
        std::move(systemBus), [this] { return sleep(); }, [this] { wake(); }, this);
}

void AppDelegate::setBotManager(BotManager *manager)
{
    m_botManager = manager;
}

QCoro::Task<> AppDelegate::sleep()
{
    m_analytics.track(QString::fromLatin1(analytics::event::kAppSleep));
    if (m_botManager)
        co_await m_botManager->handleSleepAndWait();
}

void AppDelegate::wake()
{
    m_analytics.track(QString::fromLatin1(analytics::event::kAppWake));
    if (m_botManager)
        m_botManager->handleWake();
}

QCoro::Task<> AppDelegate::terminate()
{
    // A SIGTERM now (a logout, say) is a first signal: the quit under way goes on,
    // so every bridge still ends; only a second one ends the process at once.
    m_analytics.track(QString::fromLatin1(analytics::event::kAppTerminated));
    if (m_botManager)
        co_await m_botManager->stopAllBotsAndWait();
}

void AppDelegate::quitOnTerminationSignals()
{
    if (g_signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char bytes[16];
        ssize_t got = 0;
        while ((got = ::read(g_signalPipe[0], bytes, sizeof bytes)) > 0) {
            for (ssize_t i = 0; i < got; ++i) {
                if (g_signalled)
                    endAtOnce(bytes[i]);
                g_signalled = true;
            }
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace tessivane
