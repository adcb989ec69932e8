// Markdown to Telegram HTML.
//
// Rows are written in a compact notation so they read as the rules do: ↵ is a line feed, ⟨bt⟩ one backtick, ⟨bt3⟩ three backticks;
// ⟨nul⟩ is a NUL character and ⟨tab⟩ a horizontal tab.

#include "Tessivane/telegram/TelegramHTMLFormatter.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <optional>

using tessivane::TelegramHTMLFormatter;
using namespace Qt::StringLiterals;

namespace {

// Turns the row notation into the real characters. Expected outputs pass through it as well as
// inputs, because backticks and line feeds can survive formatting.
QString notation(const QString &text)
{
    QString out = text;
    out.replace(u"⟨bt3⟩"_s, u"```"_s);
    out.replace(u"⟨bt⟩"_s, u"`"_s);
    out.replace(u"↵"_s, u"\n"_s);
    out.replace(u"⟨tab⟩"_s, u"\t"_s);
    out.replace(u"⟨nul⟩"_s, QString(QChar(u'\0')));
    return out;
}

// A literal transcription of the formatting rules over QRegularExpression, the
// reference the formatter's hand-written scanners are compared with. ICU's \w
// is spelled out as ICU defines it; nothing else in the two patterns depends
// on Unicode properties. Only valid UTF-16 may be given to it (PCRE2 does not
// match in a subject holding an unpaired surrogate). It includes our
// href rule: a double quote in a link target is written as &quot;.
namespace reference {

QString escape(QString s)
{
    // The ampersand must go first. After the other two, the "&lt;" made from "<" would be escaped
    // again to "&amp;lt;".
    s.replace(u'&', u"&amp;"_s);
    s.replace(u'<', u"&lt;"_s);
    s.replace(u'>', u"&gt;"_s);
    return s;
}

bool isSpaceOrTab(QChar c)
{
    // Separator_Space takes in the no-break space and the ideographic space. Carriage return and
    // zero-width space belong to other categories, so they count as content.
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// Strips with the same narrow notion of blank, so the carriage return of a CRLF line stays: "#
// One\r" becomes a bold "One\r".
QString trim(const QString &s)
{
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && isSpaceOrTab(s[b]))
        ++b;
    while (e > b && isSpaceOrTab(s[e - 1]))
        --e;
    return s.mid(b, e - b);
}

// Pairs delimiters strictly from left to right, whatever characters stand beside them. In "* item
// with *emphasis*" the first two stars form the pair and the third is left over as text.
QString paired(const QString &line, const QString &d, const QString &o, const QString &c)
{
    QString result;
    QString remainder = line;
    while (!remainder.isEmpty()) {
        const qsizetype first = remainder.indexOf(d);
        if (first < 0) {
            result += remainder;
            break;
        }
        result += remainder.left(first);
        const QString after = remainder.mid(first + d.size());
        const qsizetype second = after.indexOf(d);
        // Without a closing delimiter the rest of the line is copied as it is, opening delimiter
        // included.
        if (second < 0) {
            result += d + after;
            break;
        }
        const QString inner = after.left(second);
        // An empty inner part skips the loop and counts as blank, which is why "****" stays text.
        bool blank = true;
        for (QChar ch : inner)
            blank = blank && isSpaceOrTab(ch);
        result += blank ? d + inner + d : o + inner + c;
        // Scanning goes on behind the closing delimiter even when the pair was blank, so one
        // delimiter cannot close a pair and open the next. In "**  **x**" the first two are used
        // up and the last finds no partner.
        remainder = after.mid(second + d.size());
    }
    return result;
}

const QRegularExpression &linkPattern()
{
    // Text and target each need at least one character. The text may hold "[" but ends at the
    // first "]", and the target ends at the first ")", so nested brackets and parentheses are not
    // balanced.
    static const QRegularExpression re(uR"(\[([^\]]+)\]\(([^)]+)\))"_s);
    return re;
}

// A link's target is taken out before the delimiter passes (they never touch
// brackets or parentheses, so the links found afterwards are the same ones).
QString takeOutTargets(QString line, QStringList &targets)
{
    QList<QRegularExpressionMatch> matches;
    for (auto it = linkPattern().globalMatch(line); it.hasNext();)
        matches.append(it.next());
    // Replacing from the right keeps the offsets of the matches further left valid. Targets are
    // therefore numbered from the end: in "[a](x) and [b](y)" y gets number 0 and x number 1.
    for (qsizetype i = matches.size() - 1; i >= 0; --i) {
        const auto &m = matches[i];
        // The size is read before the append below, so the number written here is the index the
        // target is about to get.
        line.replace(m.capturedStart(2), m.capturedLength(2), u"\uFDD2"_s + QString::number(targets.size()) + u"\uFDD3"_s);
        targets.append(m.captured(2));
    }
    return line;
}

// A code span in a target is put back as the text it was, backticks and all.
QString links(QString line, const QStringList &spans, const QStringList &targets)
{
    static const QRegularExpression span(u"\uFDD0(\\d+)\uFDD1"_s);
    // Anchored at both ends, because by now a link's whole target must be one mark and nothing
    // else.
    static const QRegularExpression taken(u"^\uFDD2(\\d+)\uFDD3$"_s);
    QList<QRegularExpressionMatch> matches;
    for (auto it = linkPattern().globalMatch(line); it.hasNext();)
        matches.append(it.next());
    // Works from the right for the same reason as takeOutTargets: the replacement differs in
    // length from the match.
    for (qsizetype i = matches.size() - 1; i >= 0; --i) {
        const auto &m = matches[i];
        const auto takenTarget = taken.match(m.captured(2));
        // Holds because takeOutTargets replaced the target of every match of this same pattern,
        // and the delimiter passes between neither add nor remove brackets, parentheses or marks.
        Q_ASSERT(takenTarget.hasMatch());
        QString target = targets[takenTarget.captured(1).toLongLong()];
        for (auto match = span.match(target); match.hasMatch();) {
            const QString text = u'`' + spans[match.captured(1).toLongLong()] + u'`';
            target.replace(match.capturedStart(), match.capturedLength(), text);
            // The search resumes behind the restored text, so characters inside a span that look
            // like a mark are not expanded in turn.
            match = span.match(target, match.capturedStart() + text.size());
        }
        // Runs after the spans are back, so that their quotes are covered too. The ampersands it
        // adds are not escaped again, since the line went through escape before the links were
        // built.
        target.replace(u'"', u"&quot;"_s);
        line.replace(m.capturedStart(), m.capturedLength(),
                     u"<a href=\""_s + target + u"\">"_s + m.captured(1) + u"</a>"_s);
    }
    return line;
}

// Accepts one to six hashes, after any leading blanks, followed by a space and some text. Every
// refusal returns the line as it came, with its outer blanks, not the trimmed copy.
QString heading(const QString &line)
{
    const QString t = trim(line);
    if (!t.startsWith(u'#'))
        return line;
    qsizetype n = 0;
    while (n < t.size() && t[n] == u'#')
        ++n;
    if (n > 6)
        return line;
    const QString rest = t.mid(n);
    // Only a plain space may follow the hashes. A tab or a no-break space does not do, although
    // trim would remove both.
    if (!rest.isEmpty() && rest[0] != u' ')
        return line;
    const QString r = trim(rest);
    // Bare hashes such as "#" or "## " reach this point with nothing left and stay text.
    return r.isEmpty() ? line : u"<b>"_s + r + u"</b>"_s;
}

// Expects an escaped line, so the marker it looks for is "&gt;" and not ">". A "&gt;" typed by the
// user has become "&amp;gt;" by then and does not match.
QString blockquote(const QString &line)
{
    const QString t = trim(line);
    QString content;
    // Drops the five characters of "&gt; " and no more, so ">   x" keeps two of its three spaces.
    if (t.startsWith(u"&gt; "_s))
        content = t.mid(5);
    else if (t != u"&gt;"_s)
        return line;
    return u"<blockquote>"_s + content + u"</blockquote>"_s;
}

// Takes the fenced blocks out of the whole text, formats what is left line by line, then puts the
// blocks back. The order of the steps is part of the result, since each pass sees the tags and
// marks left by the ones before it.
QString format(const QString &markdown)
{
    if (markdown.isEmpty())
        return QString();
    // The opening run must be followed by word characters or nothing up to the line feed. The body
    // is lazy and one line feed before the closing run is dropped, so "x" with three line feeds
    // after it keeps two. The back-reference asks for the same character and the same length, but
    // the closing run may stand anywhere, even in the middle of a line.
    static const QRegularExpression fence(
        uR"((`{3,}|~{3,})([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}]*)\n([\s\S]*?)\n?\1)"_s);
    Q_ASSERT(fence.isValid());
    struct Block
    {
        // Unset means that the code element gets no class attribute at all.
        std::optional<QString> language;
        QString code;
    };
    QList<QRegularExpressionMatch> matches;
    for (auto it = fence.globalMatch(markdown); it.hasNext();)
        matches.append(it.next());
    QString text = markdown;
    QList<Block> blocks;
    // Going from the end keeps the earlier offsets valid and gives number 0 to the last block in
    // the text. The placeholder rows depend on this numbering.
    for (qsizetype i = matches.size() - 1; i >= 0; --i) {
        const auto &m = matches[i];
        Block b;
        if (!m.captured(2).isEmpty())
            b.language = m.captured(2);
        b.code = m.captured(3);
        // The closing NUL marks the end of the number, so placeholder 1 is not found at the start
        // of placeholder 10.
        const QString ph = QChar(u'\0') + u"CODEBLOCK"_s + QString::number(blocks.size()) + QChar(u'\0');
        blocks.append(b);
        text.replace(m.capturedStart(), m.capturedLength(), ph);
    }
    // Splitting comes after the blocks are out, so line feeds inside code do not make lines. A
    // whole block is then one placeholder within a line and can sit in a heading, a quote or a
    // link text.
    QStringList lines = text.split(u'\n');
    // Inline code spans leave the line right after escaping and come back last.
    static const QRegularExpression codeSpan(u"`([^`]*)`"_s);
    for (QString &line : lines) {
        // Escaping precedes every pass that inserts tags, otherwise those tags would be escaped as
        // well. Block code is not in the line any more and is escaped when it is put back.
        line = escape(line);
        QStringList spans;
        QList<QRegularExpressionMatch> spanMatches;
        for (auto it = codeSpan.globalMatch(line); it.hasNext();)
            spanMatches.append(it.next());
        for (qsizetype i = spanMatches.size() - 1; i >= 0; --i) {
            const auto &m = spanMatches[i];
            // A blank pair keeps its backticks and stays in the line, yet the pattern has consumed
            // both, so neither can pair with a later one.
            if (trim(m.captured(1)).isEmpty())
                continue;
            line.replace(m.capturedStart(), m.capturedLength(),
                         u"\uFDD0"_s + QString::number(spans.size()) + u"\uFDD1"_s);
            // Spans are numbered from the right end of the line, and their text is already escaped
            // here.
            spans.append(m.captured(1));
        }
        QStringList targets;
        line = takeOutTargets(line, targets);
        // Bold comes before italic, and the order shows: in "***both***" this pass pairs the outer
        // stars to "<b>*both</b>*", and the italic pass then pairs the two that remain, giving the
        // crossed tags of the reference table.
        line = paired(line, u"**"_s, u"<b>"_s, u"</b>"_s);
        line = paired(line, u"__"_s, u"<b>"_s, u"</b>"_s);
        line = paired(line, u"*"_s, u"<i>"_s, u"</i>"_s);
        line = paired(line, u"~~"_s, u"<s>"_s, u"</s>"_s);
        line = links(line, spans, targets);
        // The heading check sees the line after the delimiter passes, so "**# x**" now begins with
        // a tag and is no heading. A heading likewise begins with a tag when the quote check runs,
        // so one line does not become both.
        line = heading(line);
        line = blockquote(line);
        // Spans return after the last pass, which keeps stars, hashes and brackets in code out of
        // reach of the others. Those in link targets have already been restored as plain text.
        for (qsizetype i = 0; i < spans.size(); ++i)
            line.replace(u"\uFDD0"_s + QString::number(i) + u"\uFDD1"_s, u"<code>"_s + spans[i] + u"</code>"_s);
    }
    QString result = lines.join(u'\n');
    // Replacement goes upwards from block 0 over the whole result, including code put back by
    // earlier rounds. A placeholder written inside a block is thus replaced only if its number is
    // higher than that of the block.
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        const Block &b = blocks[i];
        const QString html = b.language
            ? u"<pre><code class=\"language-"_s + escape(*b.language) + u"\">"_s + escape(b.code) + u"</code></pre>"_s
            : u"<pre><code>"_s + escape(b.code) + u"</code></pre>"_s;
        result.replace(QChar(u'\0') + u"CODEBLOCK"_s + QString::number(i) + QChar(u'\0'), html);
    }
    return result;
}

} // namespace reference

// Uses the first 60 characters of the unconverted notation as the row name, so a failing row can
// be recognised from the test output.
void addRow(const QString &input, const QString &output)
{
    QTest::newRow(qPrintable(input.left(60))) << notation(input) << notation(output);
}

} // namespace

// Compares the formatter with expected outputs written by hand and, where the input allows, with
// the transcription above. Qt Test runs a slot ending in _data first and then calls its partner
// once for each row. The tests for edges, code spans, the unpaired surrogate, many blocks and
// large input leave the reference out.
class TestTelegramHTMLFormatter : public QObject
{
    Q_OBJECT

private slots:
    void referenceTable_data();
    void referenceTable();
    void edges_data();
    void edges();
    void escapeAndDelimiters_data();
    void escapeAndDelimiters();
    void links_data();
    void links();
    void headings_data();
    void headings();
    void blockquotes_data();
    void blockquotes();
    void codeSpans_data();
    void codeSpans();
    void codeBlocks_data();
    void codeBlocks();
    void icuWordCharacters_data();
    void icuWordCharacters();
    void placeholders_data();
    void placeholders();
    void unpairedSurrogateKeepsCodeBlocks();
    void manyCodeBlocksKeepTheirNumbers();
    void matchesLiteralReference();
    void largeInputIsLinear();
};

// The reference cases, Markdown in and Telegram HTML out, verbatim.
void TestTelegramHTMLFormatter::referenceTable_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    addRow(u"**bold** and *italic*"_s, u"<b>bold</b> and <i>italic</i>"_s);
    addRow(u"__also bold__ and ~~gone~~"_s, u"<b>also bold</b> and <s>gone</s>"_s);
    addRow(u"Use ⟨bt⟩a < b && c⟨bt⟩ here"_s, u"Use <code>a &lt; b &amp;&amp; c</code> here"_s);
    // The inner part " 3 " holds more than blanks, so it is italic even with spaces beside the
    // stars.
    addRow(u"2 * 3 * 4"_s, u"2 <i> 3 </i> 4"_s);
    addRow(u"* item with *emphasis*"_s, u"<i> item with </i>emphasis*"_s);
    addRow(u"* plain bullet"_s, u"* plain bullet"_s);
    addRow(u"**** and ** **"_s, u"**** and ** **"_s);
    addRow(u"an **unclosed bold"_s, u"an **unclosed bold"_s);
    addRow(u"***both***"_s, u"<b><i>both</b></i>"_s);
    addRow(u"snake__case__name and a_b_c"_s, u"snake<b>case</b>name and a_b_c"_s);
    // A code span holds its text as written.
    addRow(u"⟨bt⟩code with **stars**⟨bt⟩"_s, u"<code>code with **stars**</code>"_s);
    addRow(u"[docs](page.html)"_s, u"<a href=\"page.html\">docs</a>"_s);
    addRow(u"[x](a__b__c)"_s, u"<a href=\"a__b__c\">x</a>"_s);
    addRow(u"![alt](pic.png)"_s, u"!<a href=\"pic.png\">alt</a>"_s);
    // The bold pass runs before the heading wraps the line, so the two bold elements nest.
    addRow(u"## Title **here**"_s, u"<b>Title <b>here</b></b>"_s);
    addRow(u"#hashtag"_s, u"#hashtag"_s);
    addRow(u"####### seven"_s, u"####### seven"_s);
    addRow(u"> quoted & <tag>"_s, u"<blockquote>quoted &amp; &lt;tag&gt;</blockquote>"_s);
    addRow(u">"_s, u"<blockquote></blockquote>"_s);
    // The marker needs a space right behind it, and here a second marker follows.
    addRow(u">> nested"_s, u"&gt;&gt; nested"_s);
    addRow(u"&amp; already"_s, u"&amp;amp; already"_s);
    addRow(u"1. first↵2. second"_s, u"1. first↵2. second"_s);
    addRow(u"Run:↵⟨bt3⟩sh↵echo a < b↵⟨bt3⟩↵Done"_s,
           u"Run:↵<pre><code class=\"language-sh\">echo a &lt; b</code></pre>↵Done"_s);
    addRow(u"~~~py↵x = 1 & 2↵~~~"_s, u"<pre><code class=\"language-py\">x = 1 &amp; 2</code></pre>"_s);
    addRow(u"pre ⟨bt3⟩sh↵ls↵⟨bt3⟩ post"_s, u"pre <pre><code class=\"language-sh\">ls</code></pre> post"_s);
    addRow(u"⟨bt3⟩↵⟨bt3⟩"_s, u"<pre><code></code></pre>"_s);
    addRow(u"⟨bt3⟩↵code↵↵⟨bt3⟩"_s, u"<pre><code>code↵</code></pre>"_s);
    addRow(u"A↵⟨bt3⟩↵first↵⟨bt3⟩↵B↵⟨bt3⟩json↵second↵⟨bt3⟩"_s,
           u"A↵<pre><code>first</code></pre>↵B↵<pre><code class=\"language-json\">second</code></pre>"_s);
    // No line feed follows the opening run, so this is no fence. The backticks then pair singly:
    // two form an empty pair, the third opens the span, and the closing run divides the same way
    // in reverse.
    addRow(u"text ⟨bt3⟩inline⟨bt3⟩ more"_s, u"text ⟨bt⟩⟨bt⟩<code>inline</code>⟨bt⟩⟨bt⟩ more"_s);
    // A hyphen is not a word character, so the fence does not open.
    addRow(u"⟨bt3⟩shell-script↵ls↵⟨bt3⟩"_s, u"⟨bt3⟩shell-script↵ls↵⟨bt3⟩"_s);
    addRow(u"⟨bt3⟩sh↵ls -l"_s, u"⟨bt3⟩sh↵ls -l"_s);
}

void TestTelegramHTMLFormatter::referenceTable()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(TelegramHTMLFormatter::format(input), expected);
    // The reference has to meet the same table, otherwise its agreement with the formatter
    // elsewhere would prove little.
    QCOMPARE(reference::format(input), expected);
}

// Behaviour at the edges: empty input, overlapping marks, lists, rules and tables
// left as text, code blocks untouched by the line passes.
void TestTelegramHTMLFormatter::edges_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty input") << QString() << QString();
    // A null and an empty QString compare equal, so this row does not care which of the two comes
    // back.
    QTest::newRow("empty, not null") << u""_s << QString();
    QTest::newRow("only spaces") << u"   "_s << u"   "_s;
    QTest::newRow("only line feeds") << u"\n\n"_s << u"\n\n"_s;
    // Bold pairs first and takes in the opening star, whose partner lies outside, so the tags
    // cross.
    QTest::newRow("overlapping tags are not repaired") << u"**a *b** c*"_s << u"<b>a <i>b</b> c</i>"_s;
    QTest::newRow("code block untouched by line passes")
        << notation(u"⟨bt3⟩md↵# Heading↵> quote↵**bold** __u__ *i* ~~s~~ [l](u) ⟨bt⟩c⟨bt⟩↵⟨bt3⟩"_s)
        << notation(u"<pre><code class=\"language-md\"># Heading↵&gt; quote↵**bold** __u__ *i* ~~s~~ [l](u) ⟨bt⟩c⟨bt⟩</code></pre>"_s);
    QTest::newRow("bullet list stays text") << u"- one\n- two & three"_s << u"- one\n- two &amp; three"_s;
    QTest::newRow("plus list stays text") << u"+ one"_s << u"+ one"_s;
    QTest::newRow("numbered list stays text") << u"1) one\n10. ten"_s << u"1) one\n10. ten"_s;
    // Three stars hold one "**" with no partner. For the italic pass the first two are an empty
    // pair and the third is alone, so the line survives both.
    QTest::newRow("rule of hyphens stays text") << u"---\n***\n___"_s << u"---\n***\n___"_s;
    QTest::newRow("table stays text") << u"| a | b |\n|---|---|\n| <1> | 2 |"_s
                                      << u"| a | b |\n|---|---|\n| &lt;1&gt; | 2 |"_s;
    QTest::newRow("bullet with bold") << u"- **done**"_s << u"- <b>done</b>"_s;
}

void TestTelegramHTMLFormatter::edges()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(TelegramHTMLFormatter::format(input), expected);
}

void TestTelegramHTMLFormatter::escapeAndDelimiters_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("escape all three") << u"a<b>&c"_s << u"a&lt;b&gt;&amp;c"_s;
    QTest::newRow("entity escaped again") << u"&lt;b&gt;"_s << u"&amp;lt;b&amp;gt;"_s;
    QTest::newRow("tag escaped") << u"<b>x</b>"_s << u"&lt;b&gt;x&lt;/b&gt;"_s;
    QTest::newRow("quotes untouched outside href") << u"say \"hi\" 'x'"_s << u"say \"hi\" 'x'"_s;
    QTest::newRow("bold pairs in order") << u"**a** **b** **c"_s << u"<b>a</b> <b>b</b> **c"_s;
    QTest::newRow("blank: spaces") << u"**  **x**"_s << u"**  **x**"_s;
    QTest::newRow("blank: tab") << notation(u"*⟨tab⟩* *x*"_s) << notation(u"*⟨tab⟩* <i>x</i>"_s);
    QTest::newRow("blank: no-break space (Zs)") << u"*\u00A0*"_s << u"*\u00A0*"_s;
    QTest::newRow("blank: ideographic space (Zs)") << u"~~\u3000~~"_s << u"~~\u3000~~"_s;
    QTest::newRow("not blank: zero-width space (Cf)") << u"*\u200B*"_s << u"<i>\u200B</i>"_s;
    QTest::newRow("not blank: carriage return") << u"*\r*"_s << u"<i>\r</i>"_s;
    // The first two underscores open, and the nearest later pair closes, which leaves one
    // underscore inside and one behind.
    QTest::newRow("three underscores") << u"___x___"_s << u"<b>_x</b>_"_s;
    QTest::newRow("single underscore is no delimiter") << u"_x_"_s << u"_x_"_s;
    QTest::newRow("single tilde is no delimiter") << u"~x~"_s << u"~x~"_s;
    // The run of three tildes opens no fence because "x~~" follows it instead of a line feed after
    // word characters. The strike pass then takes the first two.
    QTest::newRow("strike odd count") << u"~~~x~~"_s << u"<s>~x</s>"_s;
    QTest::newRow("code keeps escapes") << u"`<&>`"_s << u"<code>&lt;&amp;&gt;</code>"_s;
    // The empty pair is skipped, so both backticks come out as text.
    QTest::newRow("empty code") << u"`` x"_s << u"`` x"_s;
    QTest::newRow("bold across words") << u"a**b c**d"_s << u"a<b>b c</b>d"_s;
    QTest::newRow("delimiters do not cross lines") << u"**a\nb**"_s << u"**a\nb**"_s;
    QTest::newRow("italic inside bold") << u"**a *b* c**"_s << u"<b>a <i>b</i> c</b>"_s;
    QTest::newRow("surrogate pair inner") << u"*😀*"_s << u"<i>😀</i>"_s;
    QTest::newRow("placeholder-free CRLF") << u"**a**\r\nb"_s << u"<b>a</b>\r\nb"_s;
}

void TestTelegramHTMLFormatter::escapeAndDelimiters()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(TelegramHTMLFormatter::format(input), expected);
    QCOMPARE(reference::format(input), expected);
}

void TestTelegramHTMLFormatter::links_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("two links") << u"[a](x) and [b](y)"_s << u"<a href=\"x\">a</a> and <a href=\"y\">b</a>"_s;
    QTest::newRow("double quote in href is &quot;")
        << u"[a](x\"onclick=\"y)"_s << u"<a href=\"x&quot;onclick=&quot;y\">a</a>"_s;
    QTest::newRow("double quote in text stays") << u"[say \"hi\"](x)"_s << u"<a href=\"x\">say \"hi\"</a>"_s;
    // The ampersand appears escaped once: the line was escaped before the link was built, and the
    // target gets only its quotes replaced.
    QTest::newRow("href is escaped for & < >") << u"[a](x?a=1&b=<2>)"_s
                                               << u"<a href=\"x?a=1&amp;b=&lt;2&gt;\">a</a>"_s;
    QTest::newRow("empty text") << u"[](x)"_s << u"[](x)"_s;
    QTest::newRow("empty target") << u"[a]()"_s << u"[a]()"_s;
    QTest::newRow("space between ] and (") << u"[a] (x)"_s << u"[a] (x)"_s;
    QTest::newRow("unclosed target") << u"[a](x"_s << u"[a](x"_s;
    // The match begins at the leftmost "[", and a second one is allowed in the text, so the link
    // text is "a[b".
    QTest::newRow("[ inside text") << u"[a[b](c)"_s << u"<a href=\"c\">a[b</a>"_s;
    // From the first "[" the text can only be "a", and a space follows its "]". The match fails
    // there and starts again at the next bracket.
    QTest::newRow("failed [ before a link") << u"[a] [b](c)"_s << u"[a] <a href=\"c\">b</a>"_s;
    QTest::newRow("( and ] inside target") << u"[a](b(c]d)e)"_s << u"<a href=\"b(c]d\">a</a>e)"_s;
    QTest::newRow("target ends at first )") << u"[w](https://x/Foo_(bar))"_s
                                            << u"<a href=\"https://x/Foo_(bar\">w</a>)"_s;
    QTest::newRow("bold text inside link") << u"[**b**](u)"_s << u"<a href=\"u\"><b>b</b></a>"_s;
    // A target is an address as written: no pass puts a tag into it, and no
    // delimiter pairs with one inside it.
    QTest::newRow("__ in target") << u"[init](src/a__init__.py)"_s << u"<a href=\"src/a__init__.py\">init</a>"_s;
    QTest::newRow("** in target") << u"[q](x?a=**b**)"_s << u"<a href=\"x?a=**b**\">q</a>"_s;
    QTest::newRow("* in target") << u"[q](https://x/*/y*z)"_s << u"<a href=\"https://x/*/y*z\">q</a>"_s;
    QTest::newRow("~~ in target") << u"[q](x~~y~~)"_s << u"<a href=\"x~~y~~\">q</a>"_s;
    // Only the two outer delimiters are visible to the bold pass. With the target still in the
    // line, the first would pair with the one in the address.
    QTest::newRow("bold around a link with ** in target")
        << u"**see [q](b**c) now**"_s << u"<b>see <a href=\"b**c\">q</a> now</b>"_s;
    QTest::newRow("one * outside, one in target") << u"*a [q](b*c)"_s << u"*a <a href=\"b*c\">q</a>"_s;
    QTest::newRow("bold text, __ in target") << u"[**b**](x__y__)"_s << u"<a href=\"x__y__\"><b>b</b></a>"_s;
    QTest::newRow("two links, markers in both targets")
        << u"[a](x_*_y) *and* [b](z*__w__)"_s << u"<a href=\"x_*_y\">a</a> <i>and</i> <a href=\"z*__w__\">b</a>"_s;
    // The span has left the line before links are looked for, so its brackets are not seen.
    QTest::newRow("link in code stays text") << u"`[a](b)`"_s << u"<code>[a](b)</code>"_s;
    QTest::newRow("code in link text") << u"[`a`](b)"_s << u"<a href=\"b\"><code>a</code></a>"_s;
    // Starting from either "[", the first "]" is followed by another "]" and not by "(", so
    // neither attempt matches.
    QTest::newRow("nested brackets") << u"[[a]](b)"_s << u"[[a]](b)"_s;
    QTest::newRow("many [ without ]") << u"[[[[ x"_s << u"[[[[ x"_s;
    QTest::newRow("link in heading") << u"# See [docs](u)"_s << u"<b>See <a href=\"u\">docs</a></b>"_s;
}

void TestTelegramHTMLFormatter::links()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(TelegramHTMLFormatter::format(input), expected);
    QCOMPARE(reference::format(input), expected);
}

void TestTelegramHTMLFormatter::headings_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("level 1") << u"# One"_s << u"<b>One</b>"_s;
    QTest::newRow("level 6") << u"###### Six"_s << u"<b>Six</b>"_s;
    QTest::newRow("leading and trailing spaces dropped") << u"   ## Two  "_s << u"<b>Two</b>"_s;
    QTest::newRow("leading tab dropped") << notation(u"⟨tab⟩# T"_s) << u"<b>T</b>"_s;
    QTest::newRow("many spaces after hashes") << u"#    wide   gap"_s << u"<b>wide   gap</b>"_s;
    QTest::newRow("tab after hashes") << notation(u"#⟨tab⟩T"_s) << notation(u"#⟨tab⟩T"_s);
    QTest::newRow("no-break space after hashes") << u"#\u00A0T"_s << u"#\u00A0T"_s;
    QTest::newRow("only hash") << u"#"_s << u"#"_s;
    QTest::newRow("hash and spaces") << u"## "_s << u"## "_s;
    QTest::newRow("hashes only") << u"######"_s << u"######"_s;
    // The space satisfies the rule for the character after the hash, but trimming leaves nothing,
    // so the line comes back with its space and tab.
    QTest::newRow("space then tab") << notation(u"# ⟨tab⟩"_s) << notation(u"# ⟨tab⟩"_s);
    QTest::newRow("hash in the middle") << u"C# rocks"_s << u"C# rocks"_s;
    QTest::newRow("heading escaped") << u"# a < b"_s << u"<b>a &lt; b</b>"_s;
    // Closing hashes are not treated as part of the marker and stay in the heading.
    QTest::newRow("heading with trailing hashes") << u"## T ##"_s << u"<b>T ##</b>"_s;
    QTest::newRow("heading after a bold pass") << u"**# x**"_s << u"<b># x</b>"_s;
}

void TestTelegramHTMLFormatter::headings()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(TelegramHTMLFormatter::format(input), expected);
    QCOMPARE(reference::format(input), expected);
}

void TestTelegramHTMLFormatter::blockquotes_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("each line its own element") << u"> a\n> b"_s
                                               << u"<blockquote>a</blockquote>\n<blockquote>b</blockquote>"_s;
    QTest::newRow("marker with trailing space") << u"> "_s << u"<blockquote></blockquote>"_s;
    QTest::newRow("indented and trailing spaces") << u"   > x   "_s << u"<blockquote>x</blockquote>"_s;
    QTest::newRow("further leading spaces stay") << u">   x"_s << u"<blockquote>  x</blockquote>"_s;
    QTest::newRow("no space after marker") << u">x"_s << u"&gt;x"_s;
    QTest::newRow("tab after marker") << notation(u">⟨tab⟩x"_s) << notation(u"&gt;⟨tab⟩x"_s);
    // One marker is removed per line and the remainder is not examined again, so the second stays
    // as escaped text.
    QTest::newRow("spaced double marker") << u"> > x"_s << u"<blockquote>&gt; x</blockquote>"_s;
    QTest::newRow("quoted bold") << u"> **b**"_s << u"<blockquote><b>b</b></blockquote>"_s;
    // The heading check runs before the quote marker is removed and sees a line starting with
    // "&gt;".
    QTest::newRow("quoted heading marker stays") << u"> # h"_s << u"<blockquote># h</blockquote>"_s;
    QTest::newRow("written entity is no marker") << u"&gt; x"_s << u"&amp;gt; x"_s;
    QTest::newRow("arrow in text") << u"a -> b"_s << u"a -&gt; b"_s;
}

void TestTelegramHTMLFormatter::blockquotes()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(TelegramHTMLFormatter::format(input), expected);
    QCOMPARE(reference::format(input), expected);
}

// Telegram drops every tag inside <code> and refuses tags crossing its border,
// so no other pass may reach into a span.
void TestTelegramHTMLFormatter::codeSpans_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    addRow(u"call ⟨bt⟩__init__⟨bt⟩ first"_s, u"call <code>__init__</code> first"_s);
    addRow(u"⟨bt⟩SELECT * FROM t⟨bt⟩ and *x*"_s, u"<code>SELECT * FROM t</code> and <i>x</i>"_s);
    addRow(u"⟨bt⟩char *p⟨bt⟩ and ⟨bt⟩int *q⟨bt⟩"_s, u"<code>char *p</code> and <code>int *q</code>"_s);
    addRow(u"⟨bt⟩a ~~b~~⟨bt⟩"_s, u"<code>a ~~b~~</code>"_s);
    // The stars in the span are hidden, so the bold pass finds just the two around the last word.
    addRow(u"⟨bt⟩**⟨bt⟩ and **bold**"_s, u"<code>**</code> and <b>bold</b>"_s);
    addRow(u"**bold ⟨bt⟩x** y⟨bt⟩ z**"_s, u"<b>bold <code>x** y</code> z</b>"_s);
    addRow(u"*a ⟨bt⟩b*⟨bt⟩*"_s, u"<i>a <code>b*</code></i>"_s);
    addRow(u"⟨bt⟩[t](u)⟨bt⟩ [t](u)"_s, u"<code>[t](u)</code> <a href=\"u\">t</a>"_s);
    addRow(u"# ⟨bt⟩# x⟨bt⟩"_s, u"<b><code># x</code></b>"_s);
    // A span in a link's target is part of the address, backticks and all: no
    // tag in href, and its double quotes are &quot; as every other.
    addRow(u"[t](⟨bt⟩u⟨bt⟩)"_s, u"<a href=\"⟨bt⟩u⟨bt⟩\">t</a>"_s);
    addRow(u"[t](x⟨bt⟩a\"b⟨bt⟩y) ⟨bt⟩c⟨bt⟩"_s, u"<a href=\"x⟨bt⟩a&quot;b⟨bt⟩y\">t</a> <code>c</code>"_s);
    addRow(u"[⟨bt⟩t⟨bt⟩](⟨bt⟩u⟨bt⟩)"_s, u"<a href=\"⟨bt⟩u⟨bt⟩\"><code>t</code></a>"_s);
    // The address holds a character that the reference uses for its own marks, and it must come
    // through unchanged.
    addRow(u"[t](⟨bt⟩a\uFDD0b⟨bt⟩)"_s, u"<a href=\"⟨bt⟩a\uFDD0b⟨bt⟩\">t</a>"_s);
    addRow(u"> ⟨bt⟩&⟨bt⟩"_s, u"<blockquote><code>&amp;</code></blockquote>"_s);
    // Backticks pair one by one, as the other delimiters do: a double backtick
    // is an empty pair and stays text.
    addRow(u"⟨bt⟩⟨bt⟩a ⟨bt⟩ b⟨bt⟩⟨bt⟩"_s, u"⟨bt⟩⟨bt⟩a <code> b</code>⟨bt⟩"_s);
    addRow(u"⟨bt⟩  ⟨bt⟩ *x*"_s, u"⟨bt⟩  ⟨bt⟩ <i>x</i>"_s);
    addRow(u"⟨bt⟩*a ⟨bt⟩ unpaired ⟨bt⟩ b*"_s, u"<code>*a </code> unpaired ⟨bt⟩ b*"_s);
    // Eleven spans make the span numbers reach two digits, where a mark without a clear end could
    // confuse 1 with 10.
    addRow(u"⟨bt⟩1⟨bt⟩ ⟨bt⟩2⟨bt⟩ ⟨bt⟩3⟨bt⟩ ⟨bt⟩4⟨bt⟩ ⟨bt⟩5⟨bt⟩ ⟨bt⟩6⟨bt⟩ ⟨bt⟩7⟨bt⟩ ⟨bt⟩8⟨bt⟩ ⟨bt⟩9⟨bt⟩ ⟨bt⟩10⟨bt⟩ ⟨bt⟩11⟨bt⟩"_s,
           u"<code>1</code> <code>2</code> <code>3</code> <code>4</code> <code>5</code> <code>6</code> <code>7</code> <code>8</code> <code>9</code> <code>10</code> <code>11</code>"_s);
    // The characters that stand for a span in the line may be in the text itself.
    addRow(u"\uFDD00\uFDD0 ⟨bt⟩x⟨bt⟩ \uFDD10\uFDD1"_s, u"\uFDD00\uFDD0 <code>x</code> \uFDD10\uFDD1"_s);
}

void TestTelegramHTMLFormatter::codeSpans()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    // The reference is not asked here: some rows contain the very characters it uses as span
    // marks.
    QCOMPARE(TelegramHTMLFormatter::format(input), expected);
}

void TestTelegramHTMLFormatter::codeBlocks_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("quotes and escapes in code")
        << notation(u"⟨bt3⟩↵a \"b\" <c> & d↵⟨bt3⟩"_s) << notation(u"<pre><code>a \"b\" &lt;c&gt; &amp; d</code></pre>"_s);
    QTest::newRow("closing fence not on its own line")
        << notation(u"⟨bt3⟩↵x⟨bt3⟩ y"_s) << notation(u"<pre><code>x</code></pre> y"_s);
    QTest::newRow("only one line feed is dropped before the fence")
        << notation(u"⟨bt3⟩↵x↵↵↵⟨bt3⟩"_s) << notation(u"<pre><code>x↵↵</code></pre>"_s);
    // The single line feed after the opening line is the optional one before the closing run, so
    // the body is empty.
    QTest::newRow("code of one line feed is empty")
        << notation(u"⟨bt3⟩↵↵⟨bt3⟩"_s) << notation(u"<pre><code></code></pre>"_s);
    QTest::newRow("code of two line feeds keeps one")
        << notation(u"⟨bt3⟩↵↵↵⟨bt3⟩"_s) << notation(u"<pre><code>↵</code></pre>"_s);
    QTest::newRow("leading line feeds of the code stay")
        << notation(u"⟨bt3⟩↵↵x↵⟨bt3⟩"_s) << notation(u"<pre><code>↵x</code></pre>"_s);
    QTest::newRow("four-backtick fence closed by four")
        << notation(u"⟨bt3⟩⟨bt⟩↵a↵⟨bt3⟩↵b↵⟨bt3⟩⟨bt⟩"_s) << notation(u"<pre><code>a↵⟨bt3⟩↵b</code></pre>"_s);
    // A run of four finds no closing run of four. Taking only three from the same start fails too,
    // as a backtick follows where a word character or line feed must be. The match succeeds one
    // character later and leaves the first backtick as text.
    QTest::newRow("four-backtick fence closed by three: engine retries one to the right")
        << notation(u"⟨bt3⟩⟨bt⟩↵a↵⟨bt3⟩"_s) << notation(u"⟨bt⟩<pre><code>a</code></pre>"_s);
    // The body ends at the first three backticks that fit, and the fourth remains behind the
    // block.
    QTest::newRow("three-backtick fence closed inside a longer run")
        << notation(u"⟨bt3⟩↵a↵⟨bt3⟩⟨bt⟩"_s) << notation(u"<pre><code>a</code></pre>⟨bt⟩"_s);
    QTest::newRow("tilde fence is not closed by backticks")
        << notation(u"~~~↵a↵⟨bt3⟩↵~~~"_s) << notation(u"<pre><code>a↵⟨bt3⟩</code></pre>"_s);
    QTest::newRow("tilde fence of four")
        << notation(u"~~~~↵a↵~~~~"_s) << notation(u"<pre><code>a</code></pre>"_s);
    QTest::newRow("fence after text on a line")
        << notation(u"see ⟨bt3⟩py↵x↵⟨bt3⟩"_s) << notation(u"see <pre><code class=\"language-py\">x</code></pre>"_s);
    QTest::newRow("language with digits and underscore")
        << notation(u"⟨bt3⟩c_99↵x↵⟨bt3⟩"_s) << notation(u"<pre><code class=\"language-c_99\">x</code></pre>"_s);
    QTest::newRow("language with plus is no block")
        << notation(u"⟨bt3⟩c++↵x↵⟨bt3⟩"_s) << notation(u"⟨bt3⟩c++↵x↵⟨bt3⟩"_s);
    QTest::newRow("language then space is no block")
        << notation(u"⟨bt3⟩sh ↵x↵⟨bt3⟩"_s) << notation(u"⟨bt3⟩sh ↵x↵⟨bt3⟩"_s);
    // The carriage return stands between the language and the line feed, and it is no word
    // character.
    QTest::newRow("CRLF after language is no block")
        << notation(u"⟨bt3⟩sh\r↵x\r↵⟨bt3⟩"_s) << notation(u"⟨bt3⟩sh\r↵x\r↵⟨bt3⟩"_s);
    // The tildes have no partner, so the search moves on and the backtick fence further down is
    // still found.
    QTest::newRow("unclosed fence then a closed one")
        << notation(u"~~~↵a↵⟨bt3⟩↵b↵⟨bt3⟩"_s) << notation(u"~~~↵a↵<pre><code>b</code></pre>"_s);
    // The second fence is consumed as the end of the first block. The third has nothing left to
    // pair with.
    QTest::newRow("closing fence opens no further block")
        << notation(u"⟨bt3⟩↵a↵⟨bt3⟩↵b↵⟨bt3⟩"_s) << notation(u"<pre><code>a</code></pre>↵b↵⟨bt3⟩"_s);
    QTest::newRow("two blocks on one line")
        << notation(u"⟨bt3⟩↵a⟨bt3⟩ ~~~↵b~~~"_s) << notation(u"<pre><code>a</code></pre> <pre><code>b</code></pre>"_s);
    // The block is a placeholder while the line is formatted, so the heading wraps the finished
    // block together with the text after it.
    QTest::newRow("block inside a heading line")
        << notation(u"# ⟨bt3⟩↵x↵⟨bt3⟩ **t**"_s) << notation(u"<b><pre><code>x</code></pre> <b>t</b></b>"_s);
    QTest::newRow("block as link text")
        << notation(u"[⟨bt3⟩↵x↵⟨bt3⟩](u)"_s) << notation(u"<a href=\"u\"><pre><code>x</code></pre></a>"_s);
    QTest::newRow("quoted block")
        << notation(u"> ⟨bt3⟩↵x↵⟨bt3⟩"_s) << notation(u"<blockquote><pre><code>x</code></pre></blockquote>"_s);
}

void TestTelegramHTMLFormatter::codeBlocks()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(TelegramHTMLFormatter::format(input), expected);
    QCOMPARE(reference::format(input), expected);
}

// ICU's \w is [\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\u200c\u200d]: it differs from
// both ASCII \w and PCRE2's Unicode \w ([\p{L}\p{N}_]).
void TestTelegramHTMLFormatter::icuWordCharacters_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("isWord");
    // False for rows whose characters are newer than the tables of the regular expression library.
    // The formatter must still accept them, so only the comparison with the reference is dropped.
    QTest::addColumn<bool>("referenceKnows"); // PCRE2 10.42's tables are Unicode 14
    QTest::newRow("ASCII") << u"Abc_09"_s << true << true;
    QTest::newRow("Latin letter") << u"fr\u00E9"_s << true << true;
    QTest::newRow("combining mark (Mn, not \\p{L})") << u"e\u0301"_s << true << true;
    QTest::newRow("spacing mark (Mc)") << u"\u0915\u093E"_s << true << true;
    QTest::newRow("CJK") << u"\u4E2D\u6587"_s << true << true;
    QTest::newRow("Arabic-Indic digit") << u"\u0661"_s << true << true;
    QTest::newRow("Roman numeral (Nl)") << u"\u2160"_s << true << true;
    // The category is a letter number, which neither the letter nor the decimal digit class
    // covers. It counts through the Alphabetic property.
    QTest::newRow("circled letter (So, Other_Alphabetic)") << u"\u24B6"_s << true << true;
    QTest::newRow("squared letter (So, Other_Alphabetic)") << u"\U0001F130"_s << true << true;
    QTest::newRow("undertie (Pc)") << u"a\u203Fb"_s << true << true;
    QTest::newRow("ZWJ and ZWNJ") << u"a\u200Db\u200Cc"_s << true << true;
    QTest::newRow("astral letter") << u"\U0001D400"_s << true << true;
    // A number of the "other" category is neither Alphabetic nor a decimal digit, so it ends the
    // language and the fence does not open.
    QTest::newRow("superscript two (No)") << u"x\u00B2"_s << false << true;
    QTest::newRow("vulgar fraction (No)") << u"\u00BD"_s << false << true;
    QTest::newRow("circled digit (No)") << u"\u2460"_s << false << true;
    QTest::newRow("emoji") << u"\U0001F600"_s << false << true;
    QTest::newRow("hyphen") << u"a-b"_s << false << true;
    QTest::newRow("zero-width space") << u"a\u200Bb"_s << false << true;
    QTest::newRow("Unicode 15 CJK Extension H") << u"\U00031350"_s << true << false;
    QTest::newRow("Unicode 15 Kannada sign (Mc)") << u"a\u0CF3"_s << true << false;
}

void TestTelegramHTMLFormatter::icuWordCharacters()
{
    QFETCH(QString, language);
    QFETCH(bool, isWord);
    QFETCH(bool, referenceKnows);
    const QString input = u"```"_s + language + u"\nx\n```"_s;
    // When a character is refused the whole input comes back unchanged: in a run of three, two
    // backticks are an empty pair and the last finds no partner on its line.
    const QString expected = isWord
        ? u"<pre><code class=\"language-"_s + language + u"\">x</code></pre>"_s
        : u"``"_s + u"`"_s + language + u"\nx\n```"_s;
    QCOMPARE(TelegramHTMLFormatter::format(input), expected);
    if (referenceKnows)
        QCOMPARE(reference::format(input), expected);
}

// Putting the code blocks back replaces every occurrence of each placeholder,
// the blocks taken in order. A NUL written in the input can therefore forge one;
// the formatter keeps that literal rule (a NUL does not occur in agent text).
void TestTelegramHTMLFormatter::placeholders_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("NUL without blocks passes through")
        << notation(u"a⟨nul⟩CODEBLOCK0⟨nul⟩b"_s) << notation(u"a⟨nul⟩CODEBLOCK0⟨nul⟩b"_s);
    QTest::newRow("forged placeholder is replaced too")
        << notation(u"⟨nul⟩CODEBLOCK0⟨nul⟩↵⟨bt3⟩↵x↵⟨bt3⟩"_s)
        << notation(u"<pre><code>x</code></pre>↵<pre><code>x</code></pre>"_s);
    // The first block has number 1 and the second number 0. Number 0 is put back first and brings
    // the text of placeholder 1 with it, which the next round replaces along with the real one.
    QTest::newRow("a block holding a placeholder replaced after it")
        << notation(u"⟨bt3⟩↵x↵⟨bt3⟩↵⟨bt3⟩↵⟨nul⟩CODEBLOCK1⟨nul⟩↵⟨bt3⟩"_s)
        << notation(u"<pre><code>x</code></pre>↵<pre><code><pre><code>x</code></pre></code></pre>"_s);
    // Here the block containing the text has number 1 and returns after round 0 is over, so
    // nothing replaces it.
    QTest::newRow("a block holding a placeholder replaced before it")
        << notation(u"⟨bt3⟩↵⟨nul⟩CODEBLOCK0⟨nul⟩↵⟨bt3⟩↵⟨bt3⟩↵y↵⟨bt3⟩"_s)
        << notation(u"<pre><code>⟨nul⟩CODEBLOCK0⟨nul⟩</code></pre>↵<pre><code>y</code></pre>"_s);
    // Round 0 uses up the middle NUL, so the forged placeholder 1 has lost its end and stays as
    // text in round 1.
    QTest::newRow("placeholders sharing a NUL")
        << notation(u"⟨nul⟩CODEBLOCK1⟨nul⟩CODEBLOCK0⟨nul⟩ ⟨bt3⟩↵a↵⟨bt3⟩ ⟨bt3⟩↵b↵⟨bt3⟩"_s)
        << notation(u"⟨nul⟩CODEBLOCK1<pre><code>b</code></pre> <pre><code>a</code></pre> <pre><code>b</code></pre>"_s);
}

void TestTelegramHTMLFormatter::placeholders()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(TelegramHTMLFormatter::format(input), expected);
    QCOMPARE(reference::format(input), expected);
}

// ICU matches in text holding an unpaired surrogate; so does the formatter.
void TestTelegramHTMLFormatter::unpairedSurrogateKeepsCodeBlocks()
{
    const QString lone(QChar(0xD800));
    // The surrogate stands in plain text, in the code and in a link target, so each of these paths
    // has to carry it through.
    const QString input = lone + u" *a*\n```sh\nx"_s + lone + u"\n```\n[t](u"_s + lone + u")"_s;
    const QString expected = lone + u" <i>a</i>\n<pre><code class=\"language-sh\">x"_s + lone
        + u"</code></pre>\n<a href=\"u"_s + lone + u"\">t</a>"_s;
    QCOMPARE(TelegramHTMLFormatter::format(input), expected);
}

// Placeholder 1 must not be confused with 10, 11, ...
void TestTelegramHTMLFormatter::manyCodeBlocksKeepTheirNumbers()
{
    QString input;
    QString expected;
    // Twenty-five blocks give numbers of one and two digits. As each block's language and code
    // carry its own index, a swapped or doubled block shows in the comparison.
    for (int i = 0; i < 25; ++i) {
        input += u"```l%1\n%1\n```\n"_s.arg(i);
        expected += u"<pre><code class=\"language-l%1\">%1</code></pre>\n"_s.arg(i);
    }
    QCOMPARE(TelegramHTMLFormatter::format(input), expected);
}

// Random Markdown-ish text from the pieces every rule reacts to, compared with
// the literal transcription above.
void TestTelegramHTMLFormatter::matchesLiteralReference()
{
    // The line feed is listed three times to make it more frequent, since fences, headings and
    // quotes depend on it. NUL, CODEBLOCK and the digits can combine into forged placeholders. The
    // list has no unpaired surrogates and no mark characters, which the reference could not
    // handle.
    static const QStringList pieces = {
        u"*"_s, u"**"_s, u"_"_s, u"__"_s, u"~"_s, u"~~"_s, u"~~~"_s, u"`"_s, u"```"_s, u"````"_s,
        u"["_s, u"]"_s, u"("_s, u")"_s, u"]("_s, u"#"_s, u"## "_s, u"> "_s, u">"_s, u" "_s, u"\t"_s,
        u"\n"_s, u"\n"_s, u"\n"_s, u"&"_s, u"<"_s, u"\""_s, u"a"_s, u"word"_s, u"sh"_s, u"py"_s,
        u"\u00E9"_s, u"e\u0301"_s, u"\u00A0"_s, u"\u3000"_s, u"\u00B2"_s, u"\u24B6"_s, u"\U0001F600"_s,
        u"-"_s, u"1."_s, u"\r"_s, u"&gt;"_s, u"CODEBLOCK"_s, u"0"_s, u"1"_s, QString(QChar(u'\0')),
    };
    // The fixed seed gives the same inputs in every run, so a failure can be repeated.
    QRandomGenerator rng(20250105);
    for (int round = 0; round < 20000; ++round) {
        QString input;
        // The upper bound is exclusive, so an input has 1 to 39 pieces.
        const int count = int(rng.bounded(1, 40));
        for (int i = 0; i < count; ++i)
            input += pieces[int(rng.bounded(qsizetype(pieces.size())))];
        const QString actual = TelegramHTMLFormatter::format(input);
        const QString expected = reference::format(input);
        // The input is printed only on a mismatch. QCOMPARE then fails and leaves the function, so
        // the first bad round ends the test.
        if (actual != expected) {
            qWarning() << "input:" << input;
            QCOMPARE(actual, expected);
        }
    }
}

// The pathological inputs of the two regular expressions (unclosed fences,
// runs of "[") take linear time.
void TestTelegramHTMLFormatter::largeInputIsLinear()
{
    // Each part is a trap for repeated scanning. None of the 300000 brackets leads to a link, and
    // a fresh scan from each would take about 45 billion steps. The 100000 link openings have no
    // ")" on their line, and the run of four tildes is never closed. As nothing matches and
    // nothing needs escaping, the output equals the input.
    const QString input = QString(300000, u'[') + u"]\n"_s + u"[a]("_s.repeated(100000) + u"\n~~~~\n"_s
        + u"x "_s.repeated(100000);
    // A quadratic path over this input runs for minutes and meets the test's time
    // limit; how fast the linear one is, bench_TelegramHTMLFormatter measures.
    QCOMPARE(TelegramHTMLFormatter::format(input), input);
}

QTEST_GUILESS_MAIN(TestTelegramHTMLFormatter)
#include "tst_TelegramHTMLFormatter.moc"
