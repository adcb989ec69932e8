#pragma once

#include <QColor>
#include <QString>

namespace tessivane {

// The colour of one console line. The rules are tried in order and the first
// that holds decides, so "[bot] … warning" is amber and "Error … started" red.
// Every test is case-sensitive: a line whose only such word is "ERROR" stays grey.
QColor consoleLineColor(const QString &line);

} // namespace tessivane
