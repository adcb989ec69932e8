#pragma once

#include <QString>

namespace tessivane {

// The base of Telegram's public short links (setting TELEGRAM_LINK_URL, by default
// https://t.me), without a trailing slash.
QString telegramLinkBase();

} // namespace tessivane
