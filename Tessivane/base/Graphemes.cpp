/*
 * Counts and cuts text by stepping a QTextBoundaryFinder from one cluster boundary to the next.
 * Results of offsetAfter() are UTF-16 indexes: for an "e" with a combining accent followed by "x",
 * count() gives 2 and offsetAfter(text, 1) also gives 2, just before the "x".
 */
#include "Tessivane/base/Graphemes.h"

#include <QTextBoundaryFinder>

namespace tessivane::Graphemes {

qsizetype count(const QString &text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype clusters = 0;
    while (finder.toNextBoundary() != -1)
        ++clusters;
    return clusters;
}

qsizetype offsetAfter(const QString &text, qsizetype clusters)
{
    if (clusters <= 0)
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype seen = 0;
    qsizetype position = 0;
    while (seen < clusters) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1)
            return text.size();
        position = next;
        ++seen;
    }
    return position;
}

QString left(const QString &text, qsizetype clusters)
{
    return text.left(offsetAfter(text, clusters));
}

} // namespace tessivane::Graphemes
