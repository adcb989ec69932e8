#pragma once

#include <QUrl>

class QQmlApplicationEngine;

namespace tessivane {

// Where the root QML scene lives; shared by the application and the view tests.
QUrl mainQmlUrl();

// Loads the root scene into `engine`, with the zoom level it owns; false when it
// failed to load.
bool loadMainWindow(QQmlApplicationEngine &engine);

} // namespace tessivane
