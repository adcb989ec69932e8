#include "Tessivane/app/AppEngine.h"

#include <QGuiApplication>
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
    return app.exec();
}
