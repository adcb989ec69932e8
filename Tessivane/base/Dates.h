#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace tessivane {

using WallClock = std::chrono::system_clock;
using WallTime = std::chrono::system_clock::time_point;

// Seconds (with fraction) since 2001-01-01 00:00:00 UTC, the form of stored dates.
double secondsSince2001(WallTime time);
// Beyond what a time point holds (the years 1677 to 2262) it gives the nearest end.
WallTime fromSecondsSince2001(double seconds);

// ISO-8601 internet date-time in UTC with whole seconds: 2026-01-05T14:03:22Z.
QString iso8601(WallTime time);
// Accepts the form above and a numeric offset (+02:00) instead of Z; anything else
// fails, as does a date a time point cannot hold (after 2262).
std::optional<WallTime> parseIso8601(const QString &text);

// Seconds since 1970, truncated toward zero.
qint64 unixSeconds(WallTime time);

} // namespace tessivane
