// The application's own start, as its entry runs it (the single-instance claim,
// the launch, the main window and its first screen), to the first frame of its
// main window. See WindowStartup.h; bench_QuickFloor is the floor beside it.
//
//   bench_AppStartup                  prints "first_frame_ms=… rss_kib=…" and quits
//   bench_AppStartup signin <seconds> waits for the sign-in screen (nobody is signed
//                                     in), lets its entrance play, then prints
//                                     "signin_fps=… signin_cpu_percent=…" over <seconds>

#include "WindowStartup.h"

#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/app/AppShell.h"
#include "Tessivane/app/Application.h"
#include "Tessivane/app/ScreenRouter.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QQuickStyle>

#include <time.h>

namespace {

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void wait(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

int measureSignIn(tessivane::Application &application, int seconds)
{
    using tessivane::ScreenRouter;
    ScreenRouter *router = application.shell()->router();
    QElapsedTimer waited;
    waited.start();
    while (router->screen() != ScreenRouter::Screen::Auth && waited.elapsed() < 30000)
        wait(50);
    if (router->screen() != ScreenRouter::Screen::Auth) {
        std::fprintf(stderr, "the sign-in screen did not show\n");
        return 1;
    }
    wait(3000); // the entrance plays out
    quint64 frames = 0;
    QObject::connect(application.mainWindow(), &QQuickWindow::frameSwapped, application.mainWindow(),
                     [&frames] { ++frames; });
    const double cpu = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    wait(seconds * 1000);
    const double elapsed = double(wall.nsecsElapsed()) / 1e9;
    std::printf("signin_fps=%.1f signin_cpu_percent=%.1f\n", double(frames) / elapsed,
                100.0 * (processCpuSeconds() - cpu) / elapsed);
    return 0;
}

} // namespace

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
    int code = 0;
    if (argc > 1 && QByteArray(argv[1]) == "signin") {
        code = measureSignIn(application, argc > 2 ? std::max(1, atoi(argv[2])) : 5);
    } else {
        tessivane::bench::reportFirstFrame(application.mainWindow());
        code = app.exec();
    }
    application.quit();
    return code;
}
