#pragma once

#include <QString>

namespace tessivane {

// Markdown written by the agent to the HTML subset of the Telegram Bot API
// (parse_mode "HTML"): a fixed set of textual passes, no tree, no
// state, no failure. Fenced code blocks are taken out first and put back last;
// every line of the rest is escaped and converted pass by pass, so tags of
// different passes may overlap. Inline code spans are taken out of each line
// right after escaping and put back last, so no other pass touches their text
// and no tag crosses their border.
//
// A double quote in a link's target is written as &quot; inside href, so a
// target cannot end the attribute early.
class TelegramHTMLFormatter
{
public:
    TelegramHTMLFormatter() = delete;

    // Pure and reentrant: callable from any thread at once.
    static QString format(const QString &markdown);
};

} // namespace tessivane
