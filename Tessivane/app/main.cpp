#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsService.h"
#include "Tessivane/app/AppDelegate.h"
#include "Tessivane/app/AppEngine.h"
#include "Tessivane/app/AppShell.h"
#include "Tessivane/app/SingleInstance.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QTimer>
#include <QWindow>

#include <QCoro/QCoroTask>

#include <cstdio>

using namespace tessivane;

namespace {

// How long the quit may wait for the bots to stop before the process ends anyway.
constexpr int kQuitLimitMs = 15000;

QString linkArgument(const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i].startsWith(QLatin1String("tessivane:"), Qt::CaseInsensitive))
            return arguments[i];
    }
    return {};
}

QCoro::Task<> terminate(AppDelegate &delegate, bool &done)
{
    co_await delegate.terminate();
    done = true;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tessivane"));
    QGuiApplication::setOrganizationName(QStringLiteral("Tessivane"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tessivane"));
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    AnalyticsTracking &analytics = AnalyticsService::shared();
    const QString link = linkArgument(QCoreApplication::arguments());

    // A second copy hands its link (or a plain activation) to the first and ends.
    SingleInstance instance;
    if (instance.claim(link) == SingleInstance::Role::Secondary) {
        analytics.track(QString::fromLatin1(analytics::event::kAppLaunched));
        analytics.track(QString::fromLatin1(analytics::event::kAppTerminated));
        return 0;
    }

    AppDelegate::quitOnTerminationSignals();
    AppDelegate delegate(analytics);
    delegate.launch();

    auto engine = std::make_unique<QQmlApplicationEngine>();
    auto shell = AppShell::make(*engine, delegate, analytics);
    if (!shell) {
        std::fprintf(stderr, "%s\n", qPrintable(shell.error().description()));
        return 1;
    }
    QObject::connect(&instance, &SingleInstance::urlReceived, shell->get(), &AppShell::handleLink);
    QObject::connect(&instance, &SingleInstance::activationRequested, shell->get(), &AppShell::activationRequested);
    if (!loadMainWindow(*engine, shell->get()))
        return 1;
    (*shell)->start();
    if (!link.isEmpty())
        (*shell)->handleLink(link);

    const int code = app.exec();

    // Quitting: no window to click and no link taken while the bots stop.
    instance.close();
    for (QWindow *window : QGuiApplication::topLevelWindows())
        window->hide();

    // Every bot stopped and every bridge ended before the process goes.
    bool done = false;
    terminate(delegate, done);
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(kQuitLimitMs);
    while (!done && limit.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);

    (*shell)->closeWindows();
    engine.reset();
    shell->reset();
    return code;
}
