/*
 * Joins the host setting, a publisher account and a path into one download address; an account
 * left empty in the settings falls back to a built-in name.
 */
#include "Tessivane/voice/ModelHosting.h"

#include "Tessivane/base/Settings.h"

namespace tessivane::ModelHosting {

QString publisher(const char *key)
{
    const QString configured = Settings::value(key);
    if (!configured.isEmpty())
        return configured;
    if (qstrcmp(key, kWhisperPublisher) == 0)
        return QStringLiteral("ggerganov");
    if (qstrcmp(key, kPiperPublisher) == 0)
        return QStringLiteral("rhasspy");
    return {};
}

QUrl fileUrl(const char *publisherKey, const QString &pathAfterPublisher)
{
    QString host = Settings::value(Settings::kModelHostUrl);
    // All trailing slashes go, because one is added below: a host ending in "//" gives the same
    // address.
    while (host.endsWith(u'/'))
        host.chop(1);
    return QUrl(host + u'/' + publisher(publisherKey) + pathAfterPublisher);
}

} // namespace tessivane::ModelHosting
