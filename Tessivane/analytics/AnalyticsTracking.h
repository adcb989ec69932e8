#pragma once

#include <QString>
#include <QVariantMap>

namespace tessivane {

// Product events from every screen and manager. Values are text, truth values,
// integers or floating-point numbers; anything else goes as its text description.
// None of the operations fails or reports anything.
class AnalyticsTracking {
public:
    virtual ~AnalyticsTracking() = default;

    virtual void track(const QString &event, const QVariantMap &properties = {}) = 0;
    // Ties the following events to `userId` and sets user properties.
    virtual void identify(const QString &userId, const QVariantMap &properties = {}) = 0;
    virtual void setUserProperties(const QVariantMap &properties) = 0;
    // Forgets the user: a fresh anonymous identity.
    virtual void reset() = 0;
};

} // namespace tessivane
