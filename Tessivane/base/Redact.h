#pragma once

#include <QString>

namespace tessivane {

// Replaces every Bot API token ("bot<id>:<secret>" as it appears in URLs, or a bare
// "<id>:<secret>") with a placeholder. Qt's network error texts contain the URL.
QString redactSecrets(const QString &text);

} // namespace tessivane
