/*
 * Prepares the QML engine, gives the root scene the objects it binds to and loads it.
 */
#include "Tessivane/app/AppEngine.h"

#include "Tessivane/app/AppShell.h"
#include "Tessivane/app/ZoomLevel.h"
#include "Tessivane/ui/QmlEngineSetup.h"
#include "Tessivane/updater/UpdaterViewModel.h"

#include <QQmlApplicationEngine>

namespace tessivane {

QUrl mainQmlUrl()
{
    return QUrl(QStringLiteral("qrc:/Tessivane/app/Main.qml"));
}

bool loadMainWindow(QQmlApplicationEngine &engine, AppShell *shell)
{
    prepareQmlEngine(engine);
    // Without a shell the zoom level is made a child of the engine, which then deletes it.
    ZoomLevel *zoom = shell ? shell->zoom() : new ZoomLevel(&engine);
    UpdaterViewModel *updater = shell ? shell->updater() : UpdaterViewModel::makeDefault(&engine).release();
    // Set before load(), because initial properties are applied while the root object is being
    // created.
    engine.setInitialProperties({{QStringLiteral("zoom"), QVariant::fromValue(zoom)},
                                 {QStringLiteral("updater"), QVariant::fromValue(updater)},
                                 {QStringLiteral("shell"), QVariant::fromValue(shell)}});
    engine.load(mainQmlUrl());
    // load() returns nothing; a failure shows as an empty list of root objects.
    return !engine.rootObjects().isEmpty();
}

} // namespace tessivane
