#pragma once

#include <QUrl>

class QQmlApplicationEngine;

namespace tessivane {

class AppShell;

// Where the root QML scene lives; shared by the application and the view tests.
QUrl mainQmlUrl();

// Loads the root scene into `engine`: with `shell` the application's screens, else
// the bare window with a zoom level and update checker of its own. False when it
// failed to load.
bool loadMainWindow(QQmlApplicationEngine &engine, AppShell *shell = nullptr);

} // namespace tessivane
