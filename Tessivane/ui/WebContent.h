#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace tessivane::webcontent {

// Escapes text for a script template literal: backslashes doubled first, then
// backticks and dollar signs each get a backslash, so the added backslashes are
// not doubled again and "${" is never interpolated.
QString escapeForTemplateLiteral(const QString &text);

// The script that hands Markdown to a page: renderMarkdown(`<escaped>`);
QString renderMarkdownScript(const QString &markdown);

// The kinds of navigation a content view asks about.
enum class NavigationType { LinkActivated, Other };
enum class NavigationPolicy { Allow, Cancel };

struct NavigationDecision {
    NavigationPolicy policy = NavigationPolicy::Allow;
    // The address to hand to the desktop's browser, when there is one to open.
    std::optional<QUrl> open;
};

// Only web addresses leave the application: file:, our own tessivane:, javascript:
// and every other scheme would let text from outside run or reveal something.
bool isOpenableLink(const QUrl &url);

// A clicked link never navigates the view itself: a web address goes to the
// browser, anything else is dropped. Every other navigation (the first load) goes
// ahead, as does a clicked link without an address.
NavigationDecision decideNavigation(NavigationType type, const std::optional<QUrl> &url);

// How much of a Markdown text is shown, in characters: laying out more would hold
// up the window for seconds.
inline constexpr qsizetype kMarkdownShownLimit = qsizetype(1) << 18;

// The line shown under a text that was cut at the limit.
QString markdownCutNote();

// Markdown as rich text for a Qt text item, with no raw HTML and no images from
// elsewhere: an image shows as a link to its address, or, inside a link, as that
// link named by the image's text. Links take the brand colour. A text longer than
// the limit is cut after its last whole line that fits, and says so.
QString markdownToHtml(const QString &markdown, const QString &linkColor);

// The SVG file a logo view may show: a file given by its absolute path, or one of
// our resources, that exists and holds SVG; nothing for a remote, relative or
// missing address or another kind of picture (the view shows its fallback).
QUrl localSvgSource(const QUrl &url);

} // namespace tessivane::webcontent
