/*
 * Finds fenced code blocks in one pass over the lines of a reply, tests positions against the
 * ranges found, and shortens runs of blank lines.
 */
#include "Tessivane/base/ReplyText.h"

#include <algorithm>

namespace tessivane {

std::vector<TextRange> fencedCodeBlockRanges(const QString &text)
{
    std::vector<TextRange> ranges;
    if (text.isEmpty())
        return ranges;
    bool open = false;
    QString fence;
    qsizetype blockStart = 0;
    qsizetype lineStart = 0;
    while (lineStart < text.size()) {
        qsizetype newline = text.indexOf(u'\n', lineStart);
        // The end lies past the line feed, so a range takes in the newline after its closing
        // fence: a block of "```", "a" and "```" at the start covers [0, 10).
        const qsizetype lineEnd = newline < 0 ? text.size() : newline + 1;
        const QString trimmed = text.mid(lineStart, lineEnd - lineStart).trimmed();
        if (!open) {
            if (trimmed.startsWith(QStringLiteral("```"))) {
                open = true;
                fence = QStringLiteral("```");
                blockStart = lineStart;
            } else if (trimmed.startsWith(QStringLiteral("~~~"))) {
                open = true;
                fence = QStringLiteral("~~~");
                blockStart = lineStart;
            }
        } else if (trimmed.startsWith(fence)) {
            ranges.push_back({blockStart, lineEnd});
            open = false;
        }
        lineStart = lineEnd;
    }
    if (open)
        ranges.push_back({blockStart, text.size()});
    return ranges;
}

bool isInsideFencedBlock(const std::vector<TextRange> &ranges, qsizetype position)
{
    return std::any_of(ranges.begin(), ranges.end(), [position](const TextRange &r) { return r.contains(position); });
}

QString collapseBlankLines(QString text)
{
    // One pass is not enough, since replace() does not rescan what it inserted: five line feeds
    // become four, then three, then two.
    while (text.contains(QStringLiteral("\n\n\n")))
        text.replace(QStringLiteral("\n\n\n"), QStringLiteral("\n\n"));
    return text;
}

} // namespace tessivane
