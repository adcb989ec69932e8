/*
 * Starts the application and turns the outcome into the exit code: 0 when handed over, 1 after
 * printing the error on a failed start, otherwise the event loop's own code.
 */
#include "Tessivane/analytics/AnalyticsService.h"
#include "Tessivane/app/AppDelegate.h"
#include "Tessivane/app/Application.h"

#include <QGuiApplication>
#include <QQuickStyle>

#include <cstdio>

using namespace tessivane;

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    // The names are set before Application is built, because a default-constructed QSettings finds
    // its storage by them.
    QGuiApplication::setApplicationName(QStringLiteral("Tessivane"));
    QGuiApplication::setOrganizationName(QStringLiteral("Tessivane"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tessivane"));
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    Application application(AnalyticsService::shared());
    switch (application.start(QCoreApplication::arguments())) {
    case Application::Start::HandedOver:
        return 0;
    case Application::Start::Failed:
        std::fprintf(stderr, "%s\n", qPrintable(application.error()));
        return 1;
    case Application::Start::Running:
        break;
    }
    AppDelegate::quitOnTerminationSignals();

    const int code = app.exec();
    application.quit();
    return code;
}
