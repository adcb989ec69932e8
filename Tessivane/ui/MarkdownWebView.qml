import QtQuick
import Tessivane

// Markdown shown as rich text. The text comes from outside, so the coordinator
// drops raw HTML and fetched images, and clicked links go to the browser.
Item {
    id: root

    property string markdown
    // 0xRRGGBB, the colour of links.
    property int brandColor: 0x2aabee

    implicitWidth: body.implicitWidth
    implicitHeight: body.implicitHeight

    MarkdownWebViewCoordinator {
        id: coordinator
        pendingMarkdown: root.markdown
        brandColor: root.brandColor
    }

    Text {
        id: body
        width: root.width
        textFormat: Text.RichText
        text: coordinator.html
        wrapMode: Text.Wrap
        color: AppPalette.textPrimary
        linkColor: AppPalette.brand
        font.pixelSize: 13
        onLinkActivated: link => coordinator.linkActivated(link)

        HoverHandler {
            cursorShape: body.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.ArrowCursor
        }
    }
}
