// A copy of the app's single-instance start, in a process of its own:
//
//   tessivane_instance_child [--slow-quit] [--quit-on-activate] <socket-path> [link]
//
// Prints "primary" or "secondary". A primary prints each activation and link it is
// handed ("activate", "url <text>") and runs until SIGTERM, then prints "terminated".
// With --slow-quit its quit then takes a minute, as one waiting on a stuck bot
// would, and prints "stopped" at its end. With --quit-on-activate an activation
// quits it the way closing its last window does.
#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/app/AppDelegate.h"
#include "Tessivane/app/SingleInstance.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

using namespace tessivane;

namespace {

void printLine(const QString &line)
{
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    const bool slowQuit = args.removeAll(QStringLiteral("--slow-quit")) > 0;
    const bool quitOnActivate = args.removeAll(QStringLiteral("--quit-on-activate")) > 0;
    if (args.size() < 2)
        return 2;
    SingleInstance instance(args[1]);
    if (instance.claim(args.value(2)) == SingleInstance::Role::Secondary) {
        printLine(QStringLiteral("secondary"));
        return 0;
    }
    QObject::connect(&instance, &SingleInstance::activationRequested, [quitOnActivate] {
        printLine(QStringLiteral("activate"));
        if (quitOnActivate)
            QCoreApplication::quit();
    });
    QObject::connect(&instance, &SingleInstance::urlReceived,
                     [](const QString &url) { printLine(QStringLiteral("url ") + url); });
    AppDelegate::quitOnTerminationSignals();
    printLine(QStringLiteral("primary"));
    const int code = app.exec();
    printLine(QStringLiteral("terminated"));
    if (slowQuit) {
        // The quit's first step; with no bots it is over at once, the wait below stands for them.
        MockAnalyticsTracking analytics;
        AppDelegate delegate(analytics);
        [[maybe_unused]] auto terminated = delegate.terminate();
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        printLine(QStringLiteral("stopped"));
    }
    return code;
}
