#include "Tessivane/app/AppEngine.h"

#include <QQmlApplicationEngine>

namespace tessivane {

QUrl mainQmlUrl()
{
    return QUrl(QStringLiteral("qrc:/Tessivane/app/Main.qml"));
}

bool loadMainWindow(QQmlApplicationEngine &engine)
{
    engine.load(mainQmlUrl());
    return !engine.rootObjects().isEmpty();
}

} // namespace tessivane
