/*
 * Resolves the link base from settings, falling back to a default.
 */
#include "Tessivane/telegram/TelegramLinks.h"

#include "Tessivane/base/Settings.h"

namespace tessivane {

QString telegramLinkBase()
{
    QString base = Settings::value("TELEGRAM_LINK_URL");
    if (base.isEmpty())
        base = QStringLiteral("https://t.me");
    // Strips repeated slashes too: "x//" becomes "x".
    while (base.endsWith(u'/'))
        base.chop(1);
    return base;
}

} // namespace tessivane
