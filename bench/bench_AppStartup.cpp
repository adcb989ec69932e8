// The application's own start, as its entry runs it (the single-instance claim,
// the launch, the main window and its first screen), to the first frame of its
// main window. See WindowStartup.h; bench_QuickFloor is the floor beside it.

#include "WindowStartup.h"

#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/app/Application.h"

#include <QQuickStyle>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tessivane"));
    QGuiApplication::setOrganizationName(QStringLiteral("Tessivane"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tessivane"));
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    tessivane::MockAnalyticsTracking analytics;
    tessivane::Application application(analytics);
    if (application.start(QCoreApplication::arguments()) != tessivane::Application::Start::Running) {
        std::fprintf(stderr, "%s\n", qPrintable(application.error()));
        return 1;
    }
    tessivane::bench::reportFirstFrame(application.mainWindow());
    const int code = app.exec();
    application.quit();
    return code;
}
