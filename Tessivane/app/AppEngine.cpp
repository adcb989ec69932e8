#include "Tessivane/app/AppEngine.h"

#include "Tessivane/app/ZoomLevel.h"
#include "Tessivane/ui/QmlEngineSetup.h"
#include "Tessivane/updater/UpdaterViewModel.h"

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
    auto *updater = UpdaterViewModel::makeDefault(&engine).release();
    engine.setInitialProperties({{QStringLiteral("zoom"), QVariant::fromValue(zoom)},
                                 {QStringLiteral("updater"), QVariant::fromValue(updater)}});
    engine.load(mainQmlUrl());
    return !engine.rootObjects().isEmpty();
}

} // namespace tessivane
