#pragma once

#include "Tessivane/analytics/AnalyticsTracking.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <optional>

namespace tessivane {

// Records every call in memory, the values as text, for the tests of the screens
// and managers that send events.
class MockAnalyticsTracking final : public AnalyticsTracking {
public:
    struct TrackedEvent {
        QString name;
        QHash<QString, QString> properties;
        bool operator==(const TrackedEvent &) const = default;
    };

    void track(const QString &event, const QVariantMap &properties = {}) override;
    void identify(const QString &userId, const QVariantMap &properties = {}) override;
    void setUserProperties(const QVariantMap &properties) override;
    void reset() override;

    QList<TrackedEvent> events() const;
    QStringList eventNames() const;
    std::optional<QString> identifiedUserId() const;
    QHash<QString, QString> userProperties() const;
    int resetCount() const;

private:
    mutable QMutex m_lock;
    QList<TrackedEvent> m_events;
    std::optional<QString> m_identifiedUserId;
    QHash<QString, QString> m_userProperties;
    int m_resetCount = 0;
};

} // namespace tessivane
