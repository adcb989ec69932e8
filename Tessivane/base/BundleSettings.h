#pragma once

#include <QString>

#include <expected>

namespace tessivane {

// A bundle setting that is missing or unusable: final, reported on standard error
// before the application ends.
struct ConfigurationError {
    QString message;
    QString description() const { return message; }
    bool operator==(const ConfigurationError &) const = default;
};

// The checked bundle settings: a value from the environment or tessivane.ini (no
// built-in default counts), trimmed, that is not a placeholder.
namespace BundleSettings {

// The trimmed text of `key`, or "Missing <key> in tessivane.ini" when it is set
// nowhere or is not text (a list in the ini file), or "Invalid <key> in
// tessivane.ini. Provide production credentials before release." when it is blank
// or holds "YOUR_" or "$(".
std::expected<QString, ConfigurationError> readValue(const char *key);

// The version shown and reported: CFBundleShortVersionString when set, else the
// build's own version.
QString appVersion();

} // namespace BundleSettings
} // namespace tessivane
