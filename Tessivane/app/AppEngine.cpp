#include "Tessivane/app/AppEngine.h"

#include "Tessivane/app/ZoomLevel.h"
#include "Tessivane/ui/QmlEngineSetup.h"

#include <QQmlApplicationEngine>

namespace tessivane {

QUrl mainQmlUrl()
{
    return QUrl(QStringLiteral("qrc:/Tessivane/app/Main.qml"));
}

bool loadMainWindow(QQmlApplicationEngine &engine)
{
    prepareQmlEngine(engine);
    auto *zoom = new ZoomLevel(&engine);
    engine.setInitialProperties({{QStringLiteral("zoom"), QVariant::fromValue(zoom)}});
    engine.load(mainQmlUrl());
    return !engine.rootObjects().isEmpty();
}

} // namespace tessivane
