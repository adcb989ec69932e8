#pragma once

#include <QList>
#include <QString>

#include <expected>

namespace tessivane::test {

// One formatting entity of a parsed text, in UTF-16 units of the visible text.
struct ParsedEntity {
    QString type; // "bold", "italic", "code", "pre", "text_link", ...
    qsizetype offset = 0;
    qsizetype length = 0;
    QString url;      // text_link
    QString language; // pre with <code class="language-...">
    bool operator==(const ParsedEntity &) const = default;
};

// What a user sees of a message: its text after the markup is gone, and the
// entities that survive.
struct ParsedText {
    QString text;
    QList<ParsedEntity> entities;
};

// The Bot API's parse_mode "HTML" as its server applies it: only the supported
// tags, properly nested, attributes quoted or bare, the four named entities and
// numeric ones (any other "&" is text). A failure is the text after
// "Bad Request: can't parse entities: ", with byte offsets in the UTF-8 input.
// Entities inside code or pre are dropped, as the server drops them; a pre's
// inner code gives the pre its language.
std::expected<ParsedText, QString> parseTelegramHtml(const QString &html);

// Leading and trailing whitespace the server strips from a message text.
QString stripMessageText(const QString &text);

} // namespace tessivane::test
