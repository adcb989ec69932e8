// The application's own start, as its entry runs it, to the first frame of its
// main window. See WindowStartup.h; bench_QuickFloor is the floor beside it.

#include "WindowStartup.h"

#include "Tessivane/app/AppEngine.h"

#include <QQmlApplicationEngine>
#include <QQuickStyle>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Tessivane"));
    QGuiApplication::setOrganizationName(QStringLiteral("Tessivane"));
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QQmlApplicationEngine engine;
    if (!tessivane::loadMainWindow(engine))
        return 1;
    tessivane::bench::reportFirstFrame(qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst()));
    return app.exec();
}
