#include "Tessivane/voice/VoiceTags.h"

#include "Tessivane/base/Graphemes.h"

#include <algorithm>

namespace tessivane {

namespace {

const QString kOpen = QStringLiteral("<voice>");
const QString kClose = QStringLiteral("</voice>");

struct Span {
    qsizetype openStart = 0;
    qsizetype openEnd = 0;
    qsizetype closeStart = 0;
    qsizetype closeEnd = 0;
};

// Just after the last ". ", "! " or "? " in the window, else after its last
// space, else the window's end (UTF-16 positions within the window).
qsizetype cutPoint(QStringView window)
{
    qsizetype cut = -1;
    for (const auto mark : {u". ", u"! ", u"? "}) {
        const qsizetype found = window.lastIndexOf(QStringView(mark));
        if (found >= 0)
            cut = std::max(cut, found + 2);
    }
    if (cut >= 0)
        return cut;
    const qsizetype space = window.lastIndexOf(u' ');
    return space >= 0 ? space + 1 : window.size();
}

} // namespace

VoiceTagExtraction extractVoiceTags(const QString &text, const std::vector<TextRange> &codeRanges)
{
    std::vector<Span> spans;
    qsizetype position = 0;
    while (position < text.size()) {
        const qsizetype open = text.indexOf(kOpen, position);
        if (open < 0)
            break;
        if (isInsideFencedBlock(codeRanges, open)) {
            position = open + kOpen.size();
            continue;
        }
        const qsizetype close = text.indexOf(kClose, open + kOpen.size());
        if (close < 0)
            break;
        spans.push_back({open, open + kOpen.size(), close, close + kClose.size()});
        position = close + kClose.size();
    }

    VoiceTagExtraction result;
    if (spans.empty()) {
        result.text = text;
        return result;
    }
    qsizetype kept = 0;
    for (const Span &span : spans) {
        result.spans << text.mid(span.openEnd, span.closeStart - span.openEnd);
        result.text += QStringView(text).mid(kept, span.openStart - kept);
        kept = span.closeEnd;
    }
    result.text += QStringView(text).mid(kept);
    return result;
}

QStringList chunkTextForSpeech(const QString &text, qsizetype maxLength)
{
    if (Graphemes::count(text) <= maxLength)
        return {text};

    QStringList chunks;
    QString rest = text;
    while (Graphemes::count(rest) > maxLength) {
        const QStringView window = QStringView(rest).left(Graphemes::offsetAfter(rest, maxLength));
        const qsizetype cut = cutPoint(window);
        const QString piece = rest.left(cut).trimmed();
        if (!piece.isEmpty())
            chunks << piece;
        rest = rest.mid(cut).trimmed();
    }
    const QString last = rest.trimmed();
    if (!last.isEmpty())
        chunks << last;
    return chunks;
}

VoiceTagParse parseVoiceTags(const QString &text)
{
    const VoiceTagExtraction extracted = extractVoiceTags(text, fencedCodeBlockRanges(text));
    VoiceTagParse result;
    result.text = collapseBlankLines(extracted.text).trimmed();
    for (const QString &span : extracted.spans) {
        const QString content = span.trimmed();
        if (!content.isEmpty())
            result.voiceChunks << chunkTextForSpeech(content, kMaxVoiceChunkLength);
    }
    return result;
}

} // namespace tessivane
