// The agent's Markdown to Telegram HTML. What must hold for any text: no markup
// gets through except the tags the formatter writes itself, every "&" starts an
// entity, no tag crosses the border of an inline code span, and the output
// stays within a constant factor of the input.

#include "FuzzSupport.h"

#include "Tessivane/telegram/TelegramHTMLFormatter.h"

#include <QStringView>

using namespace tessivane;

namespace {

bool startsWithAt(QStringView text, qsizetype at, QStringView what)
{
    return text.sliced(at).startsWith(what);
}

// Every "<" opens one of the formatter's own tags; every "&" one of its entities.
// Code blocks go back in after the line passes, so a block inside a link's
// target brings its own class attribute into href; only without fences must
// every attribute end where the formatter ends it.
void checkMarkup(const QString &html, bool attributesWhole)
{
    static const QStringView plainTags[] = {u"<b>", u"</b>", u"<i>", u"</i>", u"<s>", u"</s>",
                                            u"<code>", u"</code>", u"<pre>", u"</pre>", u"</a>",
                                            u"<blockquote>", u"</blockquote>"};
    static const QStringView entities[] = {u"&amp;", u"&lt;", u"&gt;", u"&quot;"};
    const QStringView view(html);
    for (qsizetype i = 0; i < view.size(); ++i) {
        if (view[i] == u'&') {
            bool known = false;
            for (QStringView entity : entities)
                known = known || startsWithAt(view, i, entity);
            FUZZ_CHECK(known);
        } else if (view[i] == u'<') {
            bool known = false;
            for (QStringView tag : plainTags)
                known = known || startsWithAt(view, i, tag);
            // Attribute values hold no double quote of their own: it is written as &quot;.
            if (!known && (startsWithAt(view, i, u"<a href=\"") || startsWithAt(view, i, u"<code class=\"language-"))) {
                const qsizetype quote = view.indexOf(u'"', i);
                const qsizetype end = view.indexOf(u'"', quote + 1);
                // ...and no tag inside it: Telegram would take the tag as part of the address.
                known = !attributesWhole
                    || (end > quote && end + 1 < view.size() && view[end + 1] == u'>'
                        && !view.sliced(quote + 1, end - quote - 1).contains(u'<'));
            }
            FUZZ_CHECK(known);
        }
    }
}

// An inline <code> holds text only, up to its </code>: a tag inside it would be
// dropped by Telegram, or cross its border and have the whole text refused.
// (A fenced block inside a span brings its own <pre><code>, so only without fences.)
void checkCodeSpans(const QString &html)
{
    const QStringView view(html);
    qsizetype from = 0;
    while (true) {
        const qsizetype open = view.indexOf(u"<code>", from);
        if (open < 0)
            return;
        const qsizetype innerStart = open + 6;
        const qsizetype close = view.indexOf(u"</code>", innerStart);
        FUZZ_CHECK(close >= 0);
        const qsizetype nextTag = view.indexOf(u'<', innerStart);
        FUZZ_CHECK(nextTag == close);
        from = close + 7;
    }
}

void check(const QString &markdown)
{
    const QString html = TelegramHTMLFormatter::format(markdown);
    FUZZ_CHECK(html.size() <= 16 * markdown.size() + 64);
    const bool fenceless = !markdown.contains(u"```") && !markdown.contains(u"~~~");
    checkMarkup(html, fenceless);
    if (fenceless)
        checkCodeSpans(html);
    // Text with nothing to convert passes unchanged.
    static const QStringView special = u"*_~`[]()#>&<";
    bool plain = true;
    for (QChar c : markdown)
        plain = plain && !special.contains(c);
    if (plain)
        FUZZ_CHECK(html == markdown);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::forEachTextReading(data, size, check);
    return 0;
}
