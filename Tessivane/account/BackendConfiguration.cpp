/*
 * Builds the backend client's configuration from two bundle settings, ending at the first failure.
 * The address is read, parsed and checked before the key is read, so a bad address hides a missing
 * key. The redirect and the keychain service come from constants, not from settings.
 */
#include "Tessivane/account/BackendConfiguration.h"

#include "Tessivane/base/Settings.h"

#include <QHostAddress>

namespace tessivane {

std::expected<BackendConfiguration, ConfigurationError> BackendConfiguration::load()
{
    const auto address = BundleSettings::readValue(Settings::kSupabaseUrl);
    if (!address)
        return std::unexpected(address.error());
    // An address the client can talk to: a scheme and a host, nothing malformed.
    const QUrl projectUrl(*address, QUrl::StrictMode);
    // isValid() is not enough: "example.com" parses as a bare relative path, with neither scheme
    // nor host.
    if (!projectUrl.isValid() || projectUrl.scheme().isEmpty() || projectUrl.host().isEmpty())
        return std::unexpected(ConfigurationError{
            QStringLiteral("Invalid %1 URL in tessivane.ini").arg(QLatin1StringView(Settings::kSupabaseUrl))});
    // Tokens travel in every request: in the clear only to this computer.
    const QString host = projectUrl.host();
    const QHostAddress hostAddress(host);
    const bool local = host == u"localhost" || (!hostAddress.isNull() && hostAddress.isLoopback());
    if (projectUrl.scheme() != u"https" && !(projectUrl.scheme() == u"http" && local))
        return std::unexpected(
            ConfigurationError{QStringLiteral("Insecure %1 in tessivane.ini: use an https address (plain http only "
                                              "for this computer)")
                                   .arg(QLatin1StringView(Settings::kSupabaseUrl))});
    const auto key = BundleSettings::readValue(Settings::kSupabaseAnonKey);
    if (!key)
        return std::unexpected(key.error());
    return BackendConfiguration{projectUrl, *key, QUrl(QString::fromLatin1(kAuthRedirectUrl)),
                                QString::fromLatin1(kKeychainService)};
}

} // namespace tessivane
