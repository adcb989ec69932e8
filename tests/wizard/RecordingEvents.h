#pragma once

#include "Tessivane/analytics/AnalyticsTracking.h"

#include <QList>
#include <QPair>
#include <QStringList>

namespace tessivane::test {

// Keeps every event in order with its values as sent, so a test sees that
// step_index is an integer and success a truth value (the shared mock keeps text).
class RecordingEvents final : public AnalyticsTracking {
public:
    void track(const QString &event, const QVariantMap &properties) override { events.append({event, properties}); }
    void identify(const QString &, const QVariantMap &) override {}
    void setUserProperties(const QVariantMap &) override {}
    void reset() override {}

    QStringList names() const
    {
        QStringList result;
        for (const auto &event : events)
            result << event.first;
        return result;
    }
    QList<QPair<QString, QVariantMap>> events;
};

} // namespace tessivane::test
