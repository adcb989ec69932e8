#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace tessivane {

// The one-line summary sent after a longer turn, e.g. "2m 5s · 12.3k tokens · 3 tools".

// Whole seconds, cut toward zero: "0s", "59s", "1m", "2m 5s", "62m 5s" (no hour unit).
// A duration that is not finite or is negative counts as 0s; one beyond the 64-bit
// range is held at its end.
QString formatDuration(double seconds);

// Duration, then the token sum ("950 tokens", from 1000 on "%.1fk tokens"), then
// "N tool(s)" when the turn used any tool, joined by " · ". A token sum beyond the
// 64-bit range is held at its end.
QString sessionSummaryLine(std::int64_t inputTokens, std::int64_t outputTokens, qsizetype toolCount,
                           double durationSeconds);
// Only the number of entries of `tools` counts.
QString sessionSummaryLine(std::int64_t inputTokens, std::int64_t outputTokens, const QStringList &tools,
                           double durationSeconds);

} // namespace tessivane
