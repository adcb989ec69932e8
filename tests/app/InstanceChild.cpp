// A copy of the app's single-instance start, in a process of its own:
//
//   tessivane_instance_child [--slow-quit] <socket-path> [link]
//
// Prints "primary" or "secondary". A primary prints each activation and link it is
// handed ("activate", "url <text>") and runs until SIGTERM, then prints "terminated".
// With --slow-quit its quit then takes a minute, as one waiting on a stuck bot
// would, and prints "stopped" at its end.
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
    if (args.size() < 2)
        return 2;
    SingleInstance instance(args[1]);
    if (instance.claim(args.value(2)) == SingleInstance::Role::Secondary) {
        printLine(QStringLiteral("secondary"));
        return 0;
    }
    QObject::connect(&instance, &SingleInstance::activationRequested, [] { printLine(QStringLiteral("activate")); });
    QObject::connect(&instance, &SingleInstance::urlReceived,
                     [](const QString &url) { printLine(QStringLiteral("url ") + url); });
    AppDelegate::quitOnTerminationSignals();
    printLine(QStringLiteral("primary"));
    const int code = app.exec();
    printLine(QStringLiteral("terminated"));
    if (slowQuit) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        printLine(QStringLiteral("stopped"));
    }
    return code;
}
