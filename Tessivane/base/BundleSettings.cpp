/*
 * Fetches bundle settings through Settings and refuses those that are absent, not text, blank or
 * still placeholders.
 */
#include "Tessivane/base/BundleSettings.h"

#include "Tessivane/base/Settings.h"

namespace tessivane::BundleSettings {

std::expected<QString, ConfigurationError> readValue(const char *key)
{
    const QString name = QString::fromLatin1(key);
    const std::optional<QVariant> raw = Settings::rawValue(key);
    // The type is tested before toString(), since QVariant would turn a list of one string into
    // plain text.
    if (!raw || raw->typeId() != QMetaType::QString)
        return std::unexpected(ConfigurationError{QStringLiteral("Missing %1 in tessivane.ini").arg(name)});
    const QString value = raw->toString().trimmed();
    // The text is already trimmed, so a value of spaces counts as blank.
    if (value.isEmpty() || value.contains(QStringLiteral("YOUR_")) || value.contains(QStringLiteral("$(")))
        return std::unexpected(ConfigurationError{
            QStringLiteral("Invalid %1 in tessivane.ini. Provide production credentials before release.").arg(name)});
    return value;
}

QString appVersion()
{
    return Settings::value(Settings::kAppVersion);
}

} // namespace tessivane::BundleSettings
