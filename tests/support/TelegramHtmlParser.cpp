#include "TelegramHtmlParser.h"

#include <QStringList>

namespace tessivane::test {

namespace {

struct OpenTag {
    QString name;
    qsizetype textStart = 0;
    QString href;
    QString cssClass;
};

qsizetype byteOffset(const QString &html, qsizetype at)
{
    return html.left(at).toUtf8().size();
}

bool isTagNameEnd(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'>' || c == u'/';
}

bool isSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// "&name;" or "&#123;" or "&#x1F;" at `at`; appends the character and returns
// the length taken, or 0 when it is no entity (the "&" is then text).
qsizetype decodeEntity(const QString &html, qsizetype at, QString &out)
{
    const qsizetype semicolon = html.indexOf(u';', at + 1);
    if (semicolon < 0 || semicolon - at > 12)
        return 0;
    const QString body = html.mid(at + 1, semicolon - at - 1);
    static const QList<std::pair<QString, QChar>> named = {
        {QStringLiteral("lt"), u'<'}, {QStringLiteral("gt"), u'>'}, {QStringLiteral("amp"), u'&'},
        {QStringLiteral("quot"), u'"'}};
    for (const auto &[name, c] : named) {
        if (body == name) {
            out.append(c);
            return semicolon - at + 1;
        }
    }
    if (body.startsWith(u'#') && body.size() > 1) {
        bool ok = false;
        const uint code = (body[1] == u'x' || body[1] == u'X') ? body.mid(2).toUInt(&ok, 16) : body.mid(1).toUInt(&ok, 10);
        if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return 0;
        const char32_t cp = code;
        out.append(QString::fromUcs4(&cp, 1));
        return semicolon - at + 1;
    }
    return 0;
}

const QStringList &supportedTags()
{
    static const QStringList tags = {
        QStringLiteral("a"),      QStringLiteral("b"),          QStringLiteral("strong"), QStringLiteral("i"),
        QStringLiteral("em"),     QStringLiteral("u"),          QStringLiteral("ins"),    QStringLiteral("s"),
        QStringLiteral("strike"), QStringLiteral("del"),        QStringLiteral("code"),   QStringLiteral("pre"),
        QStringLiteral("span"),   QStringLiteral("tg-spoiler"), QStringLiteral("tg-emoji"),
        QStringLiteral("blockquote")};
    return tags;
}

QString entityType(const QString &tag)
{
    if (tag == u"b" || tag == u"strong")
        return QStringLiteral("bold");
    if (tag == u"i" || tag == u"em")
        return QStringLiteral("italic");
    if (tag == u"u" || tag == u"ins")
        return QStringLiteral("underline");
    if (tag == u"s" || tag == u"strike" || tag == u"del")
        return QStringLiteral("strikethrough");
    if (tag == u"a")
        return QStringLiteral("text_link");
    if (tag == u"span" || tag == u"tg-spoiler")
        return QStringLiteral("spoiler");
    if (tag == u"tg-emoji")
        return QStringLiteral("custom_emoji");
    return tag; // code, pre, blockquote
}

bool isWhitespaceToStrip(QChar c)
{
    return c.isSpace() || c == QChar(0x200B) || c == QChar(0x200C) || c == QChar(0x200D) || c == QChar(0x2060)
        || c == QChar(0xFEFF);
}

} // namespace

std::expected<ParsedText, QString> parseTelegramHtml(const QString &html)
{
    ParsedText parsed;
    QList<OpenTag> stack;
    const qsizetype n = html.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = html[i];
        if (c == u'&') {
            const qsizetype taken = decodeEntity(html, i, parsed.text);
            if (taken == 0) {
                parsed.text.append(c);
                ++i;
            } else {
                i += taken;
            }
            continue;
        }
        if (c != u'<') {
            parsed.text.append(c);
            ++i;
            continue;
        }
        const qsizetype tagStart = i;
        if (i + 1 < n && html[i + 1] == u'/') {
            const qsizetype close = html.indexOf(u'>', i + 2);
            if (close < 0)
                return std::unexpected(QStringLiteral("Unclosed end tag at byte offset %1").arg(byteOffset(html, tagStart)));
            const QString name = html.mid(i + 2, close - i - 2).trimmed().toLower();
            if (stack.isEmpty())
                return std::unexpected(QStringLiteral("Unexpected end tag at byte offset %1").arg(byteOffset(html, tagStart)));
            if (name != stack.last().name) {
                return std::unexpected(QStringLiteral("Unmatched end tag at byte offset %1, expected \"</%2>\", found \"</%3>\"")
                                           .arg(byteOffset(html, tagStart))
                                           .arg(stack.last().name, name));
            }
            const OpenTag open = stack.takeLast();
            ParsedEntity entity;
            entity.type = entityType(open.name);
            entity.offset = open.textStart;
            entity.length = parsed.text.size() - open.textStart;
            entity.url = open.href;
            if (open.name == u"code" && open.cssClass.startsWith(u"language-"))
                entity.language = open.cssClass.mid(9);
            parsed.entities.append(entity);
            i = close + 1;
            continue;
        }
        qsizetype j = i + 1;
        while (j < n && !isTagNameEnd(html[j]))
            ++j;
        if (j >= n)
            return std::unexpected(QStringLiteral("Unclosed start tag at byte offset %1").arg(byteOffset(html, tagStart)));
        OpenTag open;
        open.name = html.mid(i + 1, j - i - 1).toLower();
        if (!supportedTags().contains(open.name)) {
            return std::unexpected(QStringLiteral("Unsupported start tag \"%1\" at byte offset %2")
                                       .arg(open.name)
                                       .arg(byteOffset(html, tagStart)));
        }
        // Attributes up to ">".
        for (;;) {
            while (j < n && isSpace(html[j]))
                ++j;
            if (j < n && html[j] == u'/' && j + 1 < n && html[j + 1] == u'>')
                ++j;
            if (j >= n)
                return std::unexpected(QStringLiteral("Unclosed start tag at byte offset %1").arg(byteOffset(html, tagStart)));
            if (html[j] == u'>')
                break;
            const qsizetype nameStart = j;
            while (j < n && (html[j].isLetterOrNumber() || html[j] == u'-' || html[j] == u'_'))
                ++j;
            const QString attribute = html.mid(nameStart, j - nameStart).toLower();
            if (attribute.isEmpty()) {
                return std::unexpected(QStringLiteral("Empty attribute name in the tag \"%1\" at byte offset %2")
                                           .arg(open.name)
                                           .arg(byteOffset(html, j)));
            }
            while (j < n && isSpace(html[j]))
                ++j;
            if (j >= n || html[j] != u'=') {
                return std::unexpected(
                    QStringLiteral("Expected equal sign in declaration of an attribute of the tag \"%1\" at byte offset %2")
                        .arg(open.name)
                        .arg(byteOffset(html, j)));
            }
            ++j;
            while (j < n && isSpace(html[j]))
                ++j;
            if (j >= n)
                return std::unexpected(QStringLiteral("Unclosed start tag at byte offset %1").arg(byteOffset(html, tagStart)));
            QString value;
            if (html[j] == u'"' || html[j] == u'\'') {
                const QChar quote = html[j];
                const qsizetype end = html.indexOf(quote, j + 1);
                if (end < 0)
                    return std::unexpected(QStringLiteral("Unclosed start tag at byte offset %1").arg(byteOffset(html, tagStart)));
                for (qsizetype k = j + 1; k < end;) {
                    if (html[k] == u'&') {
                        const qsizetype taken = decodeEntity(html, k, value);
                        if (taken > 0 && k + taken <= end) {
                            k += taken;
                            continue;
                        }
                        if (taken > 0)
                            value.chop(1);
                    }
                    value.append(html[k]);
                    ++k;
                }
                j = end + 1;
            } else {
                const qsizetype valueStart = j;
                while (j < n && !isSpace(html[j]) && html[j] != u'>')
                    ++j;
                value = html.mid(valueStart, j - valueStart);
            }
            if (attribute == u"href")
                open.href = value;
            else if (attribute == u"class")
                open.cssClass = value;
        }
        if (open.name == u"span" && open.cssClass != u"tg-spoiler") {
            return std::unexpected(QStringLiteral("Tag \"span\" must have class \"tg-spoiler\" at byte offset %1")
                                       .arg(byteOffset(html, tagStart)));
        }
        open.textStart = parsed.text.size();
        stack.append(open);
        i = j + 1;
    }
    if (!stack.isEmpty())
        return std::unexpected(QStringLiteral("Can't find end tag corresponding to start tag \"%1\"").arg(stack.last().name));

    // <pre><code class="language-x"> is one pre with a language.
    for (const ParsedEntity &outer : std::as_const(parsed.entities)) {
        if (outer.type != u"pre")
            continue;
        for (ParsedEntity &inner : parsed.entities) {
            if (inner.type == u"code" && inner.offset == outer.offset && inner.length == outer.length
                && !inner.language.isEmpty()) {
                for (ParsedEntity &pre : parsed.entities) {
                    if (&pre != &inner && pre.type == u"pre" && pre.offset == outer.offset && pre.length == outer.length)
                        pre.language = inner.language;
                }
            }
        }
    }
    // Nothing is formatted inside code or pre, and an empty entity is no entity.
    QList<ParsedEntity> kept;
    for (qsizetype k = 0; k < parsed.entities.size(); ++k) {
        const ParsedEntity &entity = parsed.entities[k];
        if (entity.length == 0)
            continue;
        bool insideCode = false;
        for (qsizetype m = 0; m < parsed.entities.size() && !insideCode; ++m) {
            const ParsedEntity &code = parsed.entities[m];
            if (m == k || (code.type != u"code" && code.type != u"pre"))
                continue;
            const bool within = entity.offset >= code.offset && entity.offset + entity.length <= code.offset + code.length;
            // Of two entities with one range, the outer one (closed later) stays.
            const bool sameRange = entity.offset == code.offset && entity.length == code.length;
            insideCode = within && (!sameRange || m > k);
        }
        if (!insideCode)
            kept.append(entity);
    }
    parsed.entities = kept;
    return parsed;
}

QString stripMessageText(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isWhitespaceToStrip(text[begin]))
        ++begin;
    while (end > begin && isWhitespaceToStrip(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace tessivane::test
