#include "Tessivane/telegram/TelegramHTMLFormatter.h"

#include <QChar>
#include <QList>
#include <QStringView>

#include <cstddef>
#include <map>
#include <optional>
#include <utility>

// The two regular expressions of the rules are implemented as
// hand-written scanners that give exactly the matches the ICU engine gives:
//
//  - QRegularExpression (PCRE2) refuses to match at all in a subject holding an
//    unpaired surrogate, which ICU matches like any other code point, so one
//    stray surrogate would have switched off every code block.
//  - ICU's \w is [\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}]; PCRE2's
//    \w with UseUnicodePropertiesOption is [\p{L}\p{N}_], which differs
//    (combining marks, superscript digits, circled letters, other connectors).
//  - Both scanners are linear in the input; a backtracking engine is
//    quadratic on a long run of "[" that starts no link.

namespace tessivane {

namespace {

// One fenced code block taken out of the text, put back once the rest is formatted.
struct CodeBlock
{
    std::optional<QString> language; // none when the fence names no language
    QString code;                    // as it stood between the fences, unescaped
};

constexpr char16_t kNul = u'\0';
constexpr QStringView kPlaceholderWord = u"CODEBLOCK";

// ICU's \w: [\p{Alphabetic}\p{Mark}\p{Decimal_Number}\p{Connector_Punctuation}\u200c\u200d].
// Alphabetic is the letters, Nl and Other_Alphabetic; every Other_Alphabetic
// character is a mark except the circled and squared Latin letters (So), which
// are listed here. Qt 6.4's character tables are Unicode 14; the word
// characters that Unicode 15 added are listed too. Checked against ICU 72
// (Unicode 15) for every code point: no difference.
struct CodePointRange
{
    char32_t first;
    char32_t last;
};

constexpr CodePointRange kOtherAlphabeticSymbols[] = {
    {0x24B6, 0x24E9}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
};

constexpr CodePointRange kUnicode15WordCharacters[] = {
    {0xCF3, 0xCF3},       {0xECE, 0xECE},       {0x10EFD, 0x10EFF}, {0x1123F, 0x11241}, {0x11F00, 0x11F10},
    {0x11F12, 0x11F3A},   {0x11F3E, 0x11F42},   {0x11F50, 0x11F59}, {0x1342F, 0x1342F}, {0x13440, 0x13455},
    {0x1B132, 0x1B132},   {0x1B155, 0x1B155},   {0x1DF25, 0x1DF2A}, {0x1E030, 0x1E06D}, {0x1E08F, 0x1E08F},
    {0x1E4D0, 0x1E4F9},   {0x2B739, 0x2B739},   {0x31350, 0x323AF},
};

template<std::size_t N>
bool inRanges(char32_t c, const CodePointRange (&ranges)[N])
{
    for (const CodePointRange &range : ranges) {
        if (c >= range.first && c <= range.last)
            return true;
    }
    return false;
}

bool isIcuWordCharacter(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (c == 0x200C || c == 0x200D)
        return true;
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_Letter:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Punctuation_Connector:
        return true;
    case QChar::Symbol_Other:
        return inRanges(c, kOtherAlphabeticSymbols);
    case QChar::Other_NotAssigned:
        return inRanges(c, kUnicode15WordCharacters);
    default:
        return false;
    }
}

// The code point at i (an unpaired surrogate stands for itself) and its length.
std::pair<char32_t, qsizetype> codePointAt(QStringView text, qsizetype i)
{
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
        return {QChar::surrogateToUcs4(c, text[i + 1]), 2};
    return {c.unicode(), 1};
}

// "Spaces and tabs": the Unicode space separators (Zs) and the horizontal tab,
// as Foundation's CharacterSet.whitespaces.
bool isSpaceOrTab(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

bool isBlank(QStringView text)
{
    for (QChar c : text) {
        if (!isSpaceOrTab(c))
            return false;
    }
    return true;
}

QStringView trimSpacesAndTabs(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpaceOrTab(text[begin]))
        ++begin;
    while (end > begin && isSpaceOrTab(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

// "&" to "&amp;", then "<" to "&lt;", then ">" to "&gt;" (one pass gives the
// same result: no replacement text holds "<" or ">").
void appendEscaped(QStringView in, QString &out)
{
    qsizetype runStart = 0;
    const qsizetype n = in.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = in[i].unicode();
        if (c != u'&' && c != u'<' && c != u'>')
            continue;
        out.append(in.sliced(runStart, i - runStart));
        out.append(c == u'&' ? u"&amp;" : c == u'<' ? u"&lt;" : u"&gt;");
        runStart = i + 1;
    }
    out.append(in.sliced(runStart));
}

// ---------------------------------------------------------------------------
// Step 2: fenced code blocks, "(`{3,}|~{3,})(\w*)\n([\s\S]*?)\n?\1" with ICU's
// semantics, all matches left to right, not overlapping.
//
// At a start position the fence can only be the whole run of fence characters
// from there: a shorter fence is followed by a fence character, which is
// neither \w nor \n. The language is then the whole run of word characters
// (a shorter one is followed by a word character, not \n), and a line feed must
// follow. The lazy code ends at the first occurrence q of the fence text at or
// after the code's start c0; "\n?" takes the line feed before q if q > c0.
// A failed start inside a run of fence characters is retried one character to
// the right with a shorter fence, as the engine does.

struct FenceMatch
{
    qsizetype start;
    qsizetype end;
    qsizetype languageStart;
    qsizetype languageLength;
    qsizetype codeStart;
    qsizetype codeLength;
};

class FenceFinder
{
public:
    explicit FenceFinder(QStringView text) : m_text(text) {}

    // First occurrence of `length` times `fence` at or after `from`, or -1.
    // Searches for one fence text start at increasing positions and each answer
    // is remembered, so no stretch of the text is searched twice for one fence.
    qsizetype find(char16_t fence, qsizetype length, qsizetype from)
    {
        auto [it, inserted] = m_memo.try_emplace({fence, length});
        Memo &memo = it->second;
        if (!inserted && from >= memo.from && (memo.at < 0 || from <= memo.at))
            return memo.at;
        const QString needle(length, QChar(fence));
        memo.from = from;
        memo.at = m_text.indexOf(needle, from);
        return memo.at;
    }

private:
    struct Memo
    {
        qsizetype from = 0;
        qsizetype at = -1;
    };
    QStringView m_text;
    std::map<std::pair<char16_t, qsizetype>, Memo> m_memo;
};

QList<FenceMatch> findFencedBlocks(QStringView text)
{
    QList<FenceMatch> matches;
    FenceFinder finder(text);
    const qsizetype n = text.size();
    qsizetype s = 0;
    while (s < n) {
        const char16_t fence = text[s].unicode();
        if (fence != u'`' && fence != u'~') {
            ++s;
            continue;
        }
        qsizetype runEnd = s;
        while (runEnd < n && text[runEnd].unicode() == fence)
            ++runEnd;
        if (runEnd - s < 3) {
            s = runEnd;
            continue;
        }
        // The language and its line feed are the same for every start in this run.
        qsizetype languageEnd = runEnd;
        while (languageEnd < n) {
            const auto [cp, length] = codePointAt(text, languageEnd);
            if (!isIcuWordCharacter(cp))
                break;
            languageEnd += length;
        }
        if (languageEnd >= n || text[languageEnd] != u'\n') {
            s = runEnd;
            continue;
        }
        const qsizetype codeStart = languageEnd + 1;
        bool matched = false;
        for (qsizetype start = s; runEnd - start >= 3; ++start) {
            const qsizetype fenceLength = runEnd - start;
            const qsizetype close = finder.find(fence, fenceLength, codeStart);
            if (close < 0)
                continue;
            const qsizetype codeEnd = (close > codeStart && text[close - 1] == u'\n') ? close - 1 : close;
            matches.append(FenceMatch{start, close + fenceLength, runEnd, languageEnd - runEnd,
                                      codeStart, codeEnd - codeStart});
            s = close + fenceLength;
            matched = true;
            break;
        }
        if (!matched)
            s = runEnd;
    }
    return matches;
}

void appendPlaceholder(QString &out, qsizetype number)
{
    out.append(QChar(kNul));
    out.append(kPlaceholderWord);
    out.append(QString::number(number));
    out.append(QChar(kNul));
}

QString placeholder(qsizetype number)
{
    QString text;
    appendPlaceholder(text, number);
    return text;
}

QString codeBlockHtml(const CodeBlock &block)
{
    QString html;
    html.reserve(block.code.size() + 64);
    if (block.language) {
        html.append(u"<pre><code class=\"language-");
        appendEscaped(*block.language, html);
        html.append(u"\">");
    } else {
        html.append(u"<pre><code>");
    }
    appendEscaped(block.code, html);
    html.append(u"</code></pre>");
    return html;
}

// ---------------------------------------------------------------------------
// Line passes. Each reads `in` and writes all of its result to `out`.

// Passes 2 to 6: the delimiters pair up in the order of a plain substring
// search; an empty or blank inner text is left as it stood.
void pairedDelimiter(QStringView in, QStringView delimiter, QStringView open, QStringView close, QString &out)
{
    const qsizetype d = delimiter.size();
    qsizetype pos = 0;
    while (pos < in.size()) {
        const qsizetype first = in.indexOf(delimiter, pos);
        if (first < 0) {
            out.append(in.sliced(pos));
            return;
        }
        out.append(in.sliced(pos, first - pos));
        const qsizetype second = in.indexOf(delimiter, first + d);
        if (second < 0) {
            out.append(in.sliced(first));
            return;
        }
        const QStringView inner = in.sliced(first + d, second - first - d);
        if (isBlank(inner)) {
            out.append(delimiter);
            out.append(inner);
            out.append(delimiter);
        } else {
            out.append(open);
            out.append(inner);
            out.append(close);
        }
        pos = second + d;
    }
}

// Inline code spans stand in a line as kSpanMark, their number, kSpanMark while
// the passes run (see takeOutCodeSpans below).
constexpr QChar kSpanMark(0xFDD0);

// Appends `text` for an attribute value: a double quote as &quot;, so it cannot
// end the attribute, and kSpanMark as the text's own (see appendMarked).
void appendAttributeText(QStringView text, QString &out)
{
    qsizetype run = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'"' && text[i] != kSpanMark)
            continue;
        out.append(text.sliced(run, i - run));
        if (text[i] == u'"') {
            out.append(u"&quot;");
        } else {
            out.append(kSpanMark);
            out.append(u'x');
            out.append(kSpanMark);
        }
        run = i + 1;
    }
    out.append(text.sliced(run));
}

// A link's target is an address: a code span in it comes back as the text it
// was, backticks and all (a tag in href would be taken as part of the address).
void appendTarget(QStringView target, const QList<QStringView> &spans, QString &out)
{
    qsizetype emitted = 0;
    while (true) {
        const qsizetype open = target.indexOf(kSpanMark, emitted);
        if (open < 0)
            break;
        const qsizetype close = target.indexOf(kSpanMark, open + 1);
        Q_ASSERT(close > open);
        appendAttributeText(target.sliced(emitted, open - emitted), out);
        const QStringView inside = target.sliced(open + 1, close - open - 1);
        if (inside == u"x") {
            out.append(target.sliced(open, close + 1 - open));
        } else {
            out.append(u'`');
            appendAttributeText(spans[inside.toLongLong()], out);
            out.append(u'`');
        }
        emitted = close + 1;
    }
    appendAttributeText(target.sliced(emitted), out);
}

// Pass 7: "\[([^\]]+)\]\(([^)]+)\)", all matches left to right. The text runs
// from "[" to the first "]" after it, which must be followed by "("; the target
// runs to the first ")" after that. The next "]" and ")" are remembered, so
// the scan stays linear however many "[" fail to start a link. Calls
// onLink(open, bracket, targetStart, paren) for each match.
template<typename OnLink>
void findLinks(QStringView in, OnLink onLink)
{
    const qsizetype n = in.size();
    qsizetype from = 0;
    qsizetype nextBracket = -1; // first "]" at or after its search position
    qsizetype nextParen = -1;   // first ")" at or after its search position
    while (from < n) {
        const qsizetype open = in.indexOf(u'[', from);
        if (open < 0)
            break;
        if (nextBracket <= open)
            nextBracket = in.indexOf(u']', open + 1);
        if (nextBracket < 0)
            break; // no "]" after this "[", nor after any later one
        const qsizetype bracket = nextBracket;
        if (bracket == open + 1 || bracket + 1 >= n || in[bracket + 1] != u'(') {
            from = open + 1;
            continue;
        }
        const qsizetype targetStart = bracket + 2;
        if (nextParen < targetStart)
            nextParen = in.indexOf(u')', targetStart);
        if (nextParen < 0)
            break; // every later link would need a ")" further on still
        const qsizetype paren = nextParen;
        if (paren == targetStart) {
            from = open + 1;
            continue;
        }
        onLink(open, bracket, targetStart, paren);
        from = paren + 1;
        nextBracket = -1;
        nextParen = -1;
    }
}

// A link's target is an address as written, so the bold, italic and strike
// passes must not see it: each target stands in the line as kSpanMark, "t",
// its number, kSpanMark while they run. They neither add nor remove brackets
// or parentheses, so the links found after them are these same ones.
void takeOutTargets(QStringView in, QString &out, QList<QString> &targets)
{
    targets.clear();
    qsizetype emitted = 0;
    findLinks(in, [&](qsizetype, qsizetype, qsizetype targetStart, qsizetype paren) {
        out.append(in.sliced(emitted, targetStart - emitted));
        out.append(kSpanMark);
        out.append(u't');
        out.append(QString::number(targets.size()));
        out.append(kSpanMark);
        targets.append(in.sliced(targetStart, paren - targetStart).toString());
        emitted = paren;
    });
    out.append(in.sliced(emitted));
}

// The target as it stood before the delimiter passes.
QStringView originalTarget(QStringView target, const QList<QString> &targets)
{
    if (target.size() < 4 || target.front() != kSpanMark || target.back() != kSpanMark || target[1] != u't')
        return target;
    bool ok = false;
    const qsizetype number = target.sliced(2, target.size() - 3).toLongLong(&ok);
    Q_ASSERT(ok && number >= 0 && number < targets.size());
    return ok && number >= 0 && number < targets.size() ? QStringView(targets[number]) : target;
}

void links(QStringView in, const QList<QStringView> &spans, const QList<QString> &targets, QString &out)
{
    qsizetype emitted = 0;
    findLinks(in, [&](qsizetype open, qsizetype bracket, qsizetype targetStart, qsizetype paren) {
        out.append(in.sliced(emitted, open - emitted));
        out.append(u"<a href=\"");
        appendTarget(originalTarget(in.sliced(targetStart, paren - targetStart), targets), spans, out);
        out.append(u"\">");
        out.append(in.sliced(open + 1, bracket - open - 1));
        out.append(u"</a>");
        emitted = paren + 1;
    });
    out.append(in.sliced(emitted));
}

// Pass 8.
void heading(QStringView in, QString &out)
{
    const QStringView trimmed = trimSpacesAndTabs(in);
    qsizetype hashes = 0;
    while (hashes < trimmed.size() && trimmed[hashes] == u'#')
        ++hashes;
    if (hashes == 0 || hashes > 6) {
        out.append(in);
        return;
    }
    const QStringView rest = trimmed.sliced(hashes);
    if (!rest.isEmpty() && rest.front() != u' ') {
        out.append(in);
        return;
    }
    const QStringView title = trimSpacesAndTabs(rest);
    if (title.isEmpty()) {
        out.append(in);
        return;
    }
    out.append(u"<b>");
    out.append(title);
    out.append(u"</b>");
}

// Pass 9.
void blockquote(QStringView in, QString &out)
{
    const QStringView trimmed = trimSpacesAndTabs(in);
    QStringView content;
    if (trimmed.startsWith(u"&gt; "))
        content = trimmed.sliced(5);
    else if (trimmed != u"&gt;") {
        out.append(in);
        return;
    }
    out.append(u"<blockquote>");
    out.append(content);
    out.append(u"</blockquote>");
}

// Inline code spans: backtick pairs found as the other delimiters are (a blank
// inner text forms no span). Telegram drops every tag inside <code>, and tags
// crossing its border make it refuse the whole text, so the spans are taken
// out before the other passes and put back after them: no pass sees their text.
// A span stands in the line as kSpanMark, its number, kSpanMark; a kSpanMark of
// the text itself stands as kSpanMark, "x", kSpanMark. No pass touches either.

void appendMarked(QStringView in, QString &out)
{
    qsizetype run = 0;
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == kSpanMark) {
            out.append(in.sliced(run, i - run));
            out.append(kSpanMark);
            out.append(u'x');
            out.append(kSpanMark);
            run = i + 1;
        }
    }
    out.append(in.sliced(run));
}

void takeOutCodeSpans(QStringView in, QString &out, QList<QStringView> &spans)
{
    spans.clear();
    qsizetype pos = 0;
    while (pos < in.size()) {
        const qsizetype first = in.indexOf(u'`', pos);
        if (first < 0)
            break;
        const qsizetype second = in.indexOf(u'`', first + 1);
        if (second < 0)
            break;
        const QStringView inner = in.sliced(first + 1, second - first - 1);
        appendMarked(in.sliced(pos, first - pos), out);
        if (isBlank(inner)) {
            appendMarked(in.sliced(first, second + 1 - first), out);
        } else {
            out.append(kSpanMark);
            out.append(QString::number(spans.size()));
            out.append(kSpanMark);
            spans.append(inner);
        }
        pos = second + 1;
    }
    appendMarked(in.sliced(pos), out);
}

void putBackCodeSpans(QStringView in, const QList<QStringView> &spans, QString &out)
{
    qsizetype emitted = 0;
    while (true) {
        const qsizetype open = in.indexOf(kSpanMark, emitted);
        if (open < 0)
            break;
        const qsizetype close = in.indexOf(kSpanMark, open + 1);
        Q_ASSERT(close > open);
        out.append(in.sliced(emitted, open - emitted));
        const QStringView inside = in.sliced(open + 1, close - open - 1);
        if (inside == u"x") {
            out.append(kSpanMark);
        } else {
            out.append(u"<code>");
            out.append(spans[inside.toLongLong()]);
            out.append(u"</code>");
        }
        emitted = close + 1;
    }
    out.append(in.sliced(emitted));
}

// Step 4 for one line; `a`, `b` and `escaped` are scratch buffers reused across lines.
void convertLine(QStringView line, QString &a, QString &b, QString &escaped)
{
    escaped.resize(0);
    appendEscaped(line, escaped);
    QList<QStringView> spans;
    QList<QString> targets;
    a.resize(0);
    takeOutCodeSpans(escaped, a, spans);
    b.resize(0);
    takeOutTargets(a, b, targets);
    a.resize(0);
    pairedDelimiter(b, u"**", u"<b>", u"</b>", a);
    b.resize(0);
    pairedDelimiter(a, u"__", u"<b>", u"</b>", b);
    a.resize(0);
    pairedDelimiter(b, u"*", u"<i>", u"</i>", a);
    b.resize(0);
    pairedDelimiter(a, u"~~", u"<s>", u"</s>", b);
    a.resize(0);
    links(b, spans, targets, a);
    b.resize(0);
    heading(a, b);
    a.resize(0);
    blockquote(b, a);
    b.resize(0);
    putBackCodeSpans(a, spans, b);
    a.swap(b);
}

// Appends `line`, putting each placeholder's code block HTML in its place.
// Used when the input held no NUL: then every placeholder in the text is one
// that step 2 wrote, each stands exactly once, and no block's HTML holds a
// placeholder, so one pass gives what replacing each placeholder in turn over
// the whole text gives.
void appendSubstituted(QStringView line, const QList<QString> &html, QString &out)
{
    qsizetype emitted = 0;
    qsizetype from = 0;
    while (true) {
        const qsizetype nul = line.indexOf(QChar(kNul), from);
        if (nul < 0)
            break;
        from = nul + 1;
        const qsizetype wordEnd = nul + 1 + kPlaceholderWord.size();
        if (!line.sliced(nul + 1).startsWith(kPlaceholderWord))
            continue;
        qsizetype digitsEnd = wordEnd;
        while (digitsEnd < line.size() && line[digitsEnd] >= u'0' && line[digitsEnd] <= u'9')
            ++digitsEnd;
        if (digitsEnd == wordEnd || digitsEnd >= line.size() || line[digitsEnd] != QChar(kNul))
            continue;
        bool ok = false;
        const qsizetype number = line.sliced(wordEnd, digitsEnd - wordEnd).toLongLong(&ok);
        if (!ok || number < 0 || number >= html.size())
            continue;
        out.append(line.sliced(emitted, nul - emitted));
        out.append(html[number]);
        emitted = from = digitsEnd + 1;
    }
    out.append(line.sliced(emitted));
}

} // namespace

QString TelegramHTMLFormatter::format(const QString &markdown)
{
    // Step 1.
    if (markdown.isEmpty())
        return QString();

    // Step 2: the matches, numbered from the last (0) to the first.
    const QStringView input(markdown);
    const QList<FenceMatch> matches = findFencedBlocks(input);
    const qsizetype blockCount = matches.size();
    QList<CodeBlock> blocks(blockCount); // in the order taken: the last block first
    QString text;
    if (blockCount == 0) {
        text = markdown;
    } else {
        text.reserve(markdown.size() + 16 * blockCount);
        qsizetype emitted = 0;
        for (qsizetype i = 0; i < blockCount; ++i) {
            const FenceMatch &m = matches[i];
            const qsizetype number = blockCount - 1 - i;
            CodeBlock &block = blocks[number];
            if (m.languageLength > 0)
                block.language = input.sliced(m.languageStart, m.languageLength).toString();
            block.code = input.sliced(m.codeStart, m.codeLength).toString();
            text.append(input.sliced(emitted, m.start - emitted));
            appendPlaceholder(text, number);
            emitted = m.end;
        }
        text.append(input.sliced(emitted));
    }

    QList<QString> html;
    html.reserve(blockCount);
    for (const CodeBlock &block : blocks)
        html.append(codeBlockHtml(block));

    // A NUL in the input could forge a placeholder or make one of the blocks
    // hold one; then step 6 is done literally, block by block.
    const bool literalStepSix = blockCount > 0 && markdown.contains(QChar(kNul));

    // Steps 3 to 5 (and 6 on the way, unless done literally below).
    QString result;
    result.reserve(text.size() + text.size() / 8 + 64);
    QString a;
    QString b;
    QString escaped;
    const QStringView view(text);
    qsizetype lineStart = 0;
    while (true) {
        const qsizetype lineEnd = view.indexOf(u'\n', lineStart);
        const QStringView line = view.sliced(lineStart, (lineEnd < 0 ? view.size() : lineEnd) - lineStart);
        convertLine(line, a, b, escaped);
        if (blockCount == 0 || literalStepSix)
            result.append(a);
        else
            appendSubstituted(a, html, result);
        if (lineEnd < 0)
            break;
        result.append(u'\n');
        lineStart = lineEnd + 1;
    }

    // Step 6, literally: each block in the order taken replaces every
    // occurrence of its placeholder.
    if (literalStepSix) {
        for (qsizetype number = 0; number < blockCount; ++number)
            result.replace(placeholder(number), html[number]);
    }
    return result;
}

} // namespace tessivane
