// One install into the private runtime, in a process of its own, as another copy
// of the app would start it:
//
//   tessivane_runtime_install_child <npm> <package>
//
// Prints "asking" before it asks for the install, then "done <end> <exit code>"
// when it has ended. A line "quit" on its standard input stops every install, as
// the app's quit does.
#include "Tessivane/agent/RuntimeInstaller.h"

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QSocketNotifier>

#include <QCoro/QCoroTask>

#include <cstdio>
#include <unistd.h>

using namespace tessivane;

namespace {

void printLine(const QString &line)
{
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

QCoro::Task<> install(QString npm, QString package)
{
    printLine(QStringLiteral("asking"));
    const ProcessResult result = co_await RuntimeInstaller::installPackage(
        npm, package, QProcessEnvironment::systemEnvironment(), std::chrono::minutes(2));
    printLine(QStringLiteral("done %1 %2").arg(int(result.end)).arg(result.exitCode));
    QCoreApplication::exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input] {
        char bytes[64];
        const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (got <= 0) {
            input.setEnabled(false);
            return;
        }
        if (QByteArray(bytes, int(got)).contains("quit"))
            RuntimeInstaller::shared().stopAll();
    });
    install(args[1], args[2]);
    return app.exec();
}
