/*
 * Supplies the fixed-width font family by name and registers its substitutes with Qt, so that a
 * lookup of the family falls back in the listed order.
 */
#include "Tessivane/ui/AppFonts.h"

#include <QFont>

namespace tessivane {

AppFonts::AppFonts(QObject *parent)
    : QObject(parent)
{
    registerFallbacks();
}

QString AppFonts::monoFamily()
{
    // fonts-dejavu-core: what Debian installs with fontconfig itself.
    return QStringLiteral("DejaVu Sans Mono");
}

QStringList AppFonts::monoFallbacks()
{
    return {QStringLiteral("Liberation Mono"), QStringLiteral("Noto Sans Mono"), QStringLiteral("Noto Mono"),
            QStringLiteral("FreeMono"), QStringLiteral("monospace")};
}

QFont AppFonts::monoFont(int pixelSize)
{
    // Lets this be called before any AppFonts object exists.
    registerFallbacks();
    QFont font(monoFamily());
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPixelSize(pixelSize);
    return font;
}

void AppFonts::registerFallbacks()
{
    // A static local is initialised once, even with several threads calling, so the substitutes
    // are inserted a single time.
    static const bool registered = [] {
        QFont::insertSubstitutions(monoFamily(), monoFallbacks());
        return true;
    }();
    Q_UNUSED(registered);
}

} // namespace tessivane
