#pragma once

class QQmlEngine;

namespace tessivane {

// Makes an engine ready for the screens: the "Tessivane" QML module (compiled into
// the core's resources) on its import path and the icon provider installed. Every
// engine that shows a screen, the application's and the tests', goes through here.
void prepareQmlEngine(QQmlEngine &engine);

} // namespace tessivane
