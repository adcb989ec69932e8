/*
 * Turns Qt variants into the JSON that analytics sends. analyticsProperties() walks a map and
 * passes each value to analyticsValue(), which keeps text, booleans and numbers as JSON types and
 * falls back on analyticsValueText() for the rest. That function calls itself for the items of
 * lists and maps, so a nested structure ends up as one string.
 */
#include "Tessivane/analytics/AnalyticsValues.h"

#include <QDateTime>
#include <QDebug>
#include <QStringList>

namespace tessivane {

QString analyticsValueText(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QDateTime:
        return value.toDateTime().toString(Qt::ISODateWithMs);
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QStringList parts;
        for (const QVariant &item : value.toList())
            parts << analyticsValueText(item);
        return u'[' + parts.join(QStringLiteral(", ")) + u']';
    }
    case QMetaType::QVariantMap: {
        QStringList parts;
        // Held in a local because toMap() returns a new map each time, and begin() and end() must
        // come from the same one. With a = 1 and b = true the result is "[a: 1, b: true]"; an
        // empty map gives "[]".
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            parts << it.key() + QStringLiteral(": ") + analyticsValueText(it.value());
        return u'[' + parts.join(QStringLiteral(", ")) + u']';
    }
    default:
        break;
    }
    if (value.canConvert<QString>())
        return value.toString();
    // For types with no string conversion. The temporary QDebug is destroyed at the end of its
    // statement, so the text is complete before it is returned.
    QString text;
    QDebug(&text).noquote().nospace() << value;
    return text;
}

nlohmann::ordered_json analyticsValue(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString().toStdString();
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        return value.toLongLong();
    // Kept apart from the signed types: a value above the signed 64-bit range would turn negative
    // through toLongLong().
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    default:
        return analyticsValueText(value).toStdString();
    }
}

nlohmann::ordered_json analyticsProperties(const QVariantMap &properties)
{
    auto object = nlohmann::ordered_json::object();
    for (auto it = properties.begin(); it != properties.end(); ++it)
        object[it.key().toStdString()] = analyticsValue(it.value());
    return object;
}

} // namespace tessivane
