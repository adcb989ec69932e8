#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <nlohmann/json.hpp>

namespace tessivane {

// A property value as sent: text, truth value, integer or floating-point number
// (tested in that order), else its text description.
nlohmann::ordered_json analyticsValue(const QVariant &value);
// A property map as a JSON object, in the map's order.
nlohmann::ordered_json analyticsProperties(const QVariantMap &properties);
// The text description of any value (dates in ISO 8601, lists as [a, b]).
QString analyticsValueText(const QVariant &value);

} // namespace tessivane
