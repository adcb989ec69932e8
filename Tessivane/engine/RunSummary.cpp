/*
 * Formats the figures of a finished turn as one line of text. The duration and the token sum are
 * first brought into the 64-bit range, then turned into text and joined with the tool count if
 * there is one.
 */
#include "Tessivane/engine/RunSummary.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace tessivane {

namespace {

std::int64_t wholeSeconds(double seconds)
{
    // This check comes first because converting NaN or an out-of-range double to an integer is
    // undefined behaviour.
    if (!std::isfinite(seconds) || seconds <= 0)
        return 0;
    // 2^63 is the first double past the range.
    if (seconds >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    return std::int64_t(seconds); // truncates toward zero
}

std::int64_t saturatingSum(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    // A sum can overflow only when both numbers have the same sign, so the sign of one tells which
    // end was passed.
    if (__builtin_add_overflow(a, b, &sum))
        return a > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

QString tokenText(std::int64_t tokens)
{
    if (tokens <= 999)
        return QString::number(tokens);
    // printf's rounding of the binary value (1050 -> 1.1k, 1250 -> 1.2k); Qt's own
    // number formatting rounds differently, so the C library does it.
    char buffer[64];
    // There is no larger unit: 1000 gives "1.0k" and 1000000 gives "1000.0k". Even the largest
    // 64-bit value fits the buffer.
    std::snprintf(buffer, sizeof buffer, "%.1fk", double(tokens) / 1000.0);
    return QString::fromLatin1(buffer);
}

} // namespace

QString formatDuration(double seconds)
{
    const std::int64_t whole = wholeSeconds(seconds);
    if (whole < 60)
        return QString::number(whole) + u's';
    const std::int64_t minutes = whole / 60;
    const std::int64_t rest = whole % 60;
    if (rest == 0)
        return QString::number(minutes) + u'm';
    return QString::number(minutes) + QStringLiteral("m ") + QString::number(rest) + u's';
}

QString sessionSummaryLine(std::int64_t inputTokens, std::int64_t outputTokens, qsizetype toolCount,
                           double durationSeconds)
{
    QStringList parts;
    parts << formatDuration(durationSeconds);
    parts << tokenText(saturatingSum(inputTokens, outputTokens)) + QStringLiteral(" tokens");
    if (toolCount > 0)
        parts << QString::number(toolCount) + (toolCount == 1 ? QStringLiteral(" tool") : QStringLiteral(" tools"));
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString sessionSummaryLine(std::int64_t inputTokens, std::int64_t outputTokens, const QStringList &tools,
                           double durationSeconds)
{
    // size() is a qsizetype, which selects the overload above, so this does not call itself.
    return sessionSummaryLine(inputTokens, outputTokens, tools.size(), durationSeconds);
}

} // namespace tessivane
