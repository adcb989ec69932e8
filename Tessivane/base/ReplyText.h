#pragma once

// Text helpers that the reply parsers share: fenced code blocks and blank-line runs.

#include <QString>

#include <vector>

namespace tessivane {

// A half-open range [begin, end) of UTF-16 positions in a reply.
struct TextRange {
    qsizetype begin = 0;
    qsizetype end = 0;
    bool contains(qsizetype position) const { return begin <= position && position < end; }
    bool operator==(const TextRange &) const = default;
};

// The fenced code blocks (``` or ~~~) of a reply, in text order. Markers inside
// them are text, not instructions; a block left open runs to the end.
std::vector<TextRange> fencedCodeBlockRanges(const QString &text);
bool isInsideFencedBlock(const std::vector<TextRange> &ranges, qsizetype position);

// Replaces every run of three line feeds by two until none is left.
QString collapseBlankLines(QString text);

} // namespace tessivane
