/*
 * Keeps what the tracking calls were given, behind one mutex, so that tests can read it back.
 * Property values pass through asText() first, so a test compares strings: the number 3 is kept as
 * "3". The readers return copies taken under the lock, which later calls do not change.
 */
#include "Tessivane/analytics/MockAnalyticsTracking.h"

#include "Tessivane/analytics/AnalyticsValues.h"

namespace tessivane {

namespace {

QHash<QString, QString> asText(const QVariantMap &properties)
{
    QHash<QString, QString> text;
    for (auto it = properties.begin(); it != properties.end(); ++it)
        text.insert(it.key(), analyticsValueText(it.value()));
    return text;
}

} // namespace

void MockAnalyticsTracking::track(const QString &event, const QVariantMap &properties)
{
    QMutexLocker locker(&m_lock);
    m_events.append({event, asText(properties)});
}

void MockAnalyticsTracking::identify(const QString &userId, const QVariantMap &properties)
{
    QMutexLocker locker(&m_lock);
    m_identifiedUserId = userId;
    // Merges rather than replaces: with plan = a held, a call with plan = b and size = 1 leaves
    // both new values, and keys the call does not name stay. setUserProperties() adds to the same
    // map.
    m_userProperties.insert(asText(properties));
}

void MockAnalyticsTracking::setUserProperties(const QVariantMap &properties)
{
    QMutexLocker locker(&m_lock);
    m_userProperties.insert(asText(properties));
}

void MockAnalyticsTracking::reset()
{
    QMutexLocker locker(&m_lock);
    // Only the count changes; the events, the user id and the user properties recorded so far stay
    // readable after a reset.
    ++m_resetCount;
}

QList<MockAnalyticsTracking::TrackedEvent> MockAnalyticsTracking::events() const
{
    QMutexLocker locker(&m_lock);
    return m_events;
}

QStringList MockAnalyticsTracking::eventNames() const
{
    QMutexLocker locker(&m_lock);
    QStringList names;
    for (const auto &event : m_events)
        names << event.name;
    return names;
}

std::optional<QString> MockAnalyticsTracking::identifiedUserId() const
{
    QMutexLocker locker(&m_lock);
    // Empty until the first identify(), so a test can tell no call from a call with an empty id.
    return m_identifiedUserId;
}

QHash<QString, QString> MockAnalyticsTracking::userProperties() const
{
    QMutexLocker locker(&m_lock);
    return m_userProperties;
}

int MockAnalyticsTracking::resetCount() const
{
    QMutexLocker locker(&m_lock);
    return m_resetCount;
}

} // namespace tessivane
