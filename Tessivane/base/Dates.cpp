/*
 * Converts wall-clock time points to and from stored seconds since 2001, and to and from ISO-8601
 * text. All of it goes by way of seconds since 1970. Numbers from outside are bounded before they
 * become a time point, because its nanosecond count could not hold them.
 */
#include "Tessivane/base/Dates.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace tessivane {

namespace {
// 2001-01-01T00:00:00Z in seconds since 1970.
constexpr qint64 kReferenceUnixSeconds = 978307200;

// The whole seconds a time point can hold either side of 1970 (its nanosecond
// count ends in the year 2262); a stored date beyond them would overflow it.
constexpr qint64 kLimitSeconds = std::chrono::duration_cast<std::chrono::seconds>(WallClock::duration::max()).count();
} // namespace

double secondsSince2001(WallTime time)
{
    const auto since1970 = std::chrono::duration<double>(time.time_since_epoch()).count();
    return since1970 - double(kReferenceUnixSeconds);
}

WallTime fromSecondsSince2001(double seconds)
{
    const double limit = double(kLimitSeconds);
    // std::clamp would let NaN through, so NaN becomes 1970; an infinity ends at the nearer limit.
    // An input of 0 gives 978307200, the start of 2001.
    const double since1970 = std::isnan(seconds) ? 0.0
                                                 : std::clamp(seconds + double(kReferenceUnixSeconds), -limit, limit);
    return WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(since1970)));
}

qint64 unixSeconds(WallTime time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

QString iso8601(WallTime time)
{
    // Whole seconds, rounding toward the past as the formatter does for negative fractions too.
    const auto secs = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    // Half a second before 1970 has been floored to -1 and prints as 1969-12-31T23:59:59Z, where
    // truncation would have printed 1970.
    return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + u'Z';
}

std::optional<WallTime> parseIso8601(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|[+-]\d{2}:\d{2})$)"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const QTime clock(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    // The pattern only fixes the number of digits; this turns away month 13, 30 February, hour 24
    // and second 60.
    if (!date.isValid() || !clock.isValid())
        return std::nullopt;
    int offsetSeconds = 0;
    const QString zone = match.captured(7);
    if (zone != u"Z") {
        const int hours = zone.mid(1, 2).toInt();
        const int minutes = zone.mid(4, 2).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offsetSeconds = (hours * 3600 + minutes * 60) * (zone.startsWith(u'-') ? -1 : 1);
    }
    const QDateTime utc(date, clock, Qt::UTC);
    // A zone ahead of UTC shows a later hour, so its offset is subtracted: 14:00:00+02:00 is
    // 12:00:00 UTC.
    const qint64 secs = utc.toSecsSinceEpoch() - offsetSeconds;
    if (secs < -kLimitSeconds || secs > kLimitSeconds)
        return std::nullopt;
    return WallTime(std::chrono::seconds(secs));
}

} // namespace tessivane
