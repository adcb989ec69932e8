#pragma once

#include "Tessivane/base/BundleSettings.h"

#include <QString>
#include <QUrl>

#include <expected>

namespace tessivane {

// How the hosted backend's client is configured: its project address and public
// key from the bundle settings, the sign-in redirect, and where sessions are kept.
struct BackendConfiguration {
    static constexpr auto kAuthRedirectUrl = "tessivane://auth-callback";
    static constexpr auto kKeychainService = "com.korrimbale.tessivane";

    QUrl projectUrl;
    QString publicKey;
    QUrl authRedirectUrl;
    QString keychainService;

    // Checks in order, the first failure ending it: the address missing, invalid or
    // a placeholder, not a URL ("Invalid SUPABASE_URL URL in tessivane.ini"); then
    // the key missing, invalid or a placeholder.
    static std::expected<BackendConfiguration, ConfigurationError> load();
};

} // namespace tessivane
