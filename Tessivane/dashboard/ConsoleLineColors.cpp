/*
 * Picks a console line's colour from its text alone and keeps no state, so equal lines get equal
 * colours.
 */
#include "Tessivane/dashboard/ConsoleLineColors.h"

namespace tessivane {

QColor consoleLineColor(const QString &line)
{
    // These match inside longer words too: "0 errors" turns red.
    if (line.contains(u"error") || line.contains(u"Error") || line.contains(u"EFATAL"))
        return QColor(248, 113, 113);
    if (line.contains(u"warning") || line.contains(u"Warning"))
        return QColor(251, 191, 36);
    if (line.startsWith(u"[Tessivane]") || line.startsWith(u"[bot]"))
        return QColor(0x5B, 0xC3, 0xF5); // the palette's brandLight
    if (line.contains(u"running") || line.contains(u"started") || line.contains(u"Starting"))
        return QColor(110, 231, 183);
    return QColor(209, 213, 219);
}

} // namespace tessivane
