#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace tessivane {

// Bundle settings and the addresses of outside services: from the environment,
// else from tessivane.ini in the resources folder, else the built-in default.
namespace Settings {

inline constexpr auto kSupabaseUrl = "SUPABASE_URL";
inline constexpr auto kSupabaseAnonKey = "SUPABASE_ANON_KEY";
inline constexpr auto kAmplitudeApiKey = "AMPLITUDE_API_KEY";
inline constexpr auto kAppVersion = "CFBundleShortVersionString";
inline constexpr auto kTelegramApiUrl = "TELEGRAM_API_URL";       // Bot API base, no trailing slash
inline constexpr auto kOpenAIApiUrl = "OPENAI_API_URL";
inline constexpr auto kNodeDistUrl = "NODE_DIST_URL";
inline constexpr auto kModelHostUrl = "MODEL_HOST_URL";
inline constexpr auto kAnalyticsUrl = "ANALYTICS_URL";
inline constexpr auto kUpdateFeedUrl = "UPDATE_FEED_URL";       // no feed: update checks are never possible

// The value of a key; empty when set nowhere and without a default.
QString value(const char *key);
// The value as set in the environment (text) or the ini file (text, or a list
// when it holds commas); none when set in neither. Defaults do not count.
std::optional<QVariant> rawValue(const char *key);
// True when the key has a value from the environment or the ini file.
bool isSet(const char *key);

QString telegramApiBaseUrl();

// Every key this layer knows, for diagnostics.
QStringList knownKeys();

} // namespace Settings
} // namespace tessivane
