#include "Tessivane/base/Redact.h"

#include <QRegularExpression>

namespace tessivane {

QString redactSecrets(const QString &text)
{
    // In a URL path: /bot<id>:<secret>/..., whatever the secret looks like.
    static const QRegularExpression inUrl(QStringLiteral(R"(bot\d+:[^/\s?#"']+)"));
    // Bare, as a person would paste it: <id>:<secret of 20+ URL-safe characters>.
    static const QRegularExpression bare(QStringLiteral(R"(\b\d+:[A-Za-z0-9_-]{20,})"));
    QString out = text;
    out.replace(inUrl, QStringLiteral("bot<redacted>"));
    out.replace(bare, QStringLiteral("<redacted>"));
    return out;
}

} // namespace tessivane
