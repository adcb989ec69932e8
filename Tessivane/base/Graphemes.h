#pragma once

#include <QString>

namespace tessivane {

// User-perceived characters (extended grapheme clusters): a family emoji or a
// letter with combining marks counts as one.
namespace Graphemes {

qsizetype count(const QString &text);

// UTF-16 index just after the first `clusters` clusters (text.size() if fewer).
qsizetype offsetAfter(const QString &text, qsizetype clusters);

// The first `clusters` clusters.
QString left(const QString &text, qsizetype clusters);

} // namespace Graphemes
} // namespace tessivane
