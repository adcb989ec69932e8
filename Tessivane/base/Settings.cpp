#include "Tessivane/base/Settings.h"

#include "Tessivane/base/Resources.h"

#include <QFileInfo>
#include <QSettings>

namespace tessivane::Settings {

namespace {

struct Known {
    const char *key;
    const char *defaultValue;
};

constexpr Known kKnown[] = {
    {kSupabaseUrl, ""},
    {kSupabaseAnonKey, ""},
    {kAmplitudeApiKey, ""},
    {kAppVersion, TESSIVANE_VERSION}, // the build's project version
    {kTelegramApiUrl, "https://api.telegram.org"},
    {kOpenAIApiUrl, "https://api.openai.com"},
    {kNodeDistUrl, "https://nodejs.org/dist"},
    {kModelHostUrl, "https://huggingface.co"},
    {kAnalyticsUrl, "https://api2.amplitude.com"},
    {kUpdateFeedUrl, ""},
};

QVariant fromIni(const char *key, bool *found)
{
    const QString path = Resources::path(QStringLiteral("tessivane.ini"));
    *found = false;
    if (!QFileInfo::exists(path))
        return {};
    QSettings ini(path, QSettings::IniFormat);
    const QString name = QString::fromLatin1(key);
    if (!ini.contains(name))
        return {};
    *found = true;
    return ini.value(name);
}

QString stripTrailingSlash(QString url)
{
    while (url.endsWith(u'/'))
        url.chop(1);
    return url;
}

} // namespace

std::optional<QVariant> rawValue(const char *key)
{
    if (qEnvironmentVariableIsSet(key))
        return QVariant(qEnvironmentVariable(key));
    bool found = false;
    QVariant ini = fromIni(key, &found);
    if (found)
        return ini;
    return std::nullopt;
}

bool isSet(const char *key)
{
    if (qEnvironmentVariableIsSet(key))
        return true;
    bool found = false;
    fromIni(key, &found);
    return found;
}

QString value(const char *key)
{
    if (qEnvironmentVariableIsSet(key))
        return qEnvironmentVariable(key);
    bool found = false;
    const QVariant ini = fromIni(key, &found);
    if (found)
        return ini.toString();
    for (const auto &known : kKnown) {
        if (qstrcmp(known.key, key) == 0)
            return QString::fromUtf8(known.defaultValue);
    }
    return {};
}

QString telegramApiBaseUrl()
{
    return stripTrailingSlash(value(kTelegramApiUrl));
}

QStringList knownKeys()
{
    QStringList keys;
    for (const auto &known : kKnown)
        keys << QString::fromLatin1(known.key);
    return keys;
}

} // namespace tessivane::Settings
