/*
 * Holds the state behind two QML views. A changed text or link colour goes through render(), which
 * rebuilds the HTML before it signals; a changed logo address is checked at once, and address and
 * result are announced together.
 */
#include "Tessivane/ui/WebViewCoordinators.h"

#include "Tessivane/base/Desktop.h"
#include "Tessivane/ui/WebContent.h"

#include <QColor>

namespace tessivane {

MarkdownWebViewCoordinator::MarkdownWebViewCoordinator(QObject *parent)
    : QObject(parent)
    , m_opener(&SystemDesktop::shared())
{
    // Gives html the rendered form of an empty text before any property is set.
    render();
}

void MarkdownWebViewCoordinator::setPendingMarkdown(const QString &markdown)
{
    if (markdown == m_pendingMarkdown)
        return;
    m_pendingMarkdown = markdown;
    render();
}

void MarkdownWebViewCoordinator::setBrandColor(int rgb)
{
    // Drops the top byte, so 0xFF2AABEE counts as the same colour as 0x2AABEE and causes no new
    // rendering.
    const uint colour = uint(rgb) & 0xffffff;
    if (colour == m_brandColor)
        return;
    m_brandColor = colour;
    render();
}

void MarkdownWebViewCoordinator::render()
{
    m_html = webcontent::markdownToHtml(m_pendingMarkdown, QColor::fromRgb(m_brandColor).name());
    Q_EMIT contentChanged();
}

bool MarkdownWebViewCoordinator::linkActivated(const QString &link)
{
    const auto decision = webcontent::decideNavigation(webcontent::NavigationType::LinkActivated, QUrl(link));
    // The text item has no page to leave: only the browser may open anything.
    if (!decision.open)
        return false;
    m_opener->openURL(*decision.open);
    return true;
}

MCPLogoSVGViewCoordinator::MCPLogoSVGViewCoordinator(QObject *parent)
    : QObject(parent)
{
}

void MCPLogoSVGViewCoordinator::setSvgURL(const QUrl &url)
{
    if (url == m_svgURL)
        return;
    m_svgURL = url;
    // Set before the signal, so a binding that reads source sees the new result.
    m_source = webcontent::localSvgSource(url);
    Q_EMIT svgURLChanged();
}

} // namespace tessivane
