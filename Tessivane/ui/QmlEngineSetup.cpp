#include "Tessivane/ui/QmlEngineSetup.h"

#include "Tessivane/ui/AppFonts.h"
#include "Tessivane/ui/Icons.h"

#include <QQmlEngine>

// Generated with the module; referencing it keeps the registration in a static core.
void qml_register_types_Tessivane();

namespace tessivane {

void prepareQmlEngine(QQmlEngine &engine)
{
    static const bool registered = [] {
        qml_register_types_Tessivane();
        return true;
    }();
    Q_UNUSED(registered);
    AppFonts::registerFallbacks();
    // The module's qmldir sits at qrc:/Tessivane/qmldir.
    engine.addImportPath(QStringLiteral("qrc:/"));
    if (!engine.imageProvider(Icons::kProviderId))
        engine.addImageProvider(Icons::kProviderId, new IconImageProvider);
}

} // namespace tessivane
