// The toolkit's floor: a bare Qt Quick window of the main window's size, loaded
// from QML as the application's is, with nothing in it. See WindowStartup.h.

#include "WindowStartup.h"

#include <QQmlApplicationEngine>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData("import QtQuick\nWindow { width: 1080; height: 720; visible: true; color: \"white\" }\n");
    if (engine.rootObjects().isEmpty())
        return 1;
    tessivane::bench::reportFirstFrame(qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst()));
    return app.exec();
}
