#include "Tessivane/voice/VoiceTags.h"

#include "Tessivane/base/Graphemes.h"

#include <QRegularExpression>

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

// One line of prose: links and images keep their text, addresses go, emphasis
// markers go (an underscore only at a word's edge, so snake_case stays whole).
QString speakableProse(QString text)
{
    static const QRegularExpression link(QStringLiteral(R"(!?\[([^\]\n]*)\]\([^)\n]*\))"));
    static const QRegularExpression autolink(QStringLiteral(R"(<(?:https?|ftp|mailto):[^>\s]*>)"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression address(
        QStringLiteral(R"((?:\b(?:https?|ftp)://|\bwww\.)[^\s<>]*[^\s<>.,;:!?'")\]])"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression stars(QStringLiteral(R"((\*{1,3}|~~)(?=\S)(.+?)(?<=\S)\1)"));
    static const QRegularExpression underscores(QStringLiteral(R"((?<!\w)(_{1,3})(?=\S)(.+?)(?<=\S)\1(?!\w))"),
                                                QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression spaceBeforeMark(QStringLiteral(R"([ \t]+(?=[.,;:!?]))"));

    text.replace(link, QStringLiteral("\\1"));
    const qsizetype length = text.size();
    text.remove(autolink);
    text.remove(address);
    if (text.size() != length)
        text.remove(spaceBeforeMark); // "see https://x.org." reads "see."
    // Nested emphasis (**bold _and italic_**) takes more than one pass.
    for (int pass = 0; pass < 3; ++pass) {
        const QString before = text;
        text.replace(stars, QStringLiteral("\\2"));
        text.replace(underscores, QStringLiteral("\\2"));
        if (text == before)
            break;
    }
    return text;
}

// One line: its block markers go, then inline code keeps its text while the
// prose around it is cleaned.
QString speakableLine(QString line)
{
    static const QRegularExpression quote(QStringLiteral(R"(^\s*(?:>\s?)+)"));
    static const QRegularExpression heading(QStringLiteral(R"(^\s*#{1,6}(?:\s+|$))"));
    static const QRegularExpression closingHashes(QStringLiteral(R"(\s+#+\s*$)"));
    static const QRegularExpression bullet(QStringLiteral(R"(^\s*[*+-]\s+)"));
    static const QRegularExpression rule(QStringLiteral(R"(^\s*(?:(?:\*\s*){3,}|(?:-\s*){3,}|(?:_\s*){3,})$)"));
    static const QRegularExpression inlineCode(QStringLiteral(R"((`+)(.+?)\1)"));

    if (rule.match(line).hasMatch())
        return {};
    line.remove(quote);
    if (const auto match = heading.match(line); match.hasMatch()) {
        line.remove(0, match.capturedLength());
        line.remove(closingHashes);
    }
    line.remove(bullet);

    QString spoken;
    qsizetype position = 0;
    auto code = inlineCode.globalMatch(line);
    while (code.hasNext()) {
        const auto match = code.next();
        spoken += speakableProse(line.mid(position, match.capturedStart() - position));
        spoken += match.captured(2).trimmed();
        position = match.capturedEnd();
    }
    spoken += speakableProse(line.mid(position));
    return spoken;
}

// The text without unpaired surrogates: they are no characters, and a string
// holding one is matched by no regular expression at all.
QString withoutLoneSurrogates(const QString &text)
{
    QString clean;
    clean.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            clean += c;
            clean += text[++i];
        } else if (!c.isSurrogate()) {
            clean += c;
        }
    }
    return clean;
}

// Shortest piece worth splitting a fenced block for: room for the closing fence
// and the next piece's opening one, with the code still moving forward.
constexpr qsizetype kShortestSplitPiece = 16;

} // namespace

QString speakableText(const QString &input)
{
    static const QRegularExpression spaces(QStringLiteral(R"([ \t]+)"));

    const QString text = withoutLoneSurrogates(input);
    QString prose;
    qsizetype position = 0;
    for (const TextRange &block : fencedCodeBlockRanges(text)) {
        prose += QStringView(text).mid(position, block.begin - position);
        prose += u'\n';
        position = block.end;
    }
    prose += QStringView(text).mid(position);

    QStringList lines = prose.split(u'\n');
    for (QString &line : lines)
        line = speakableLine(line).replace(spaces, QStringLiteral(" ")).trimmed();
    return collapseBlankLines(lines.join(u'\n')).trimmed();
}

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
        const qsizetype windowEnd = Graphemes::offsetAfter(rest, maxLength);
        qsizetype cut = cutPoint(QStringView(rest).left(windowEnd));
        // Each piece is read (and, when it cannot be, shown) on its own, so a cut
        // never leaves half a fenced block: its code would be read aloud as prose
        // and its closing fence would open a block hiding what follows. The cut
        // moves before a block that starts in the window, else after one that
        // ends in it; a block longer than a piece is closed at the piece's end and
        // opened again at the next piece's start.
        for (const TextRange &block : fencedCodeBlockRanges(rest)) {
            if (block.end <= cut)
                continue;
            if (block.begin >= cut)
                break;
            if (block.begin > 0) {
                cut = block.begin;
            } else if (block.end <= windowEnd) {
                cut = block.end;
            } else if (maxLength >= kShortestSplitPiece) {
                const QString fence = rest.trimmed().left(3);
                const QString reopen = fence + u'\n';
                const qsizetype room = Graphemes::offsetAfter(rest, maxLength - reopen.size());
                qsizetype split = rest.lastIndexOf(u'\n', room - 1) + 1;
                if (split <= reopen.size())
                    split = room; // no line end far enough in: a hard cut
                chunks << rest.left(split).trimmed() + u'\n' + fence;
                rest = reopen + rest.mid(split);
                cut = -1;
            }
            break;
        }
        if (cut < 0)
            continue;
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
