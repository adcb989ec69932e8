import QtQuick
import Tessivane

// A server's logo from a local SVG, or its fallback text while there is none
// (or while it is still being decoded).
Item {
    id: root

    property url svgURL
    property string fallbackText

    implicitWidth: 32
    implicitHeight: 32

    MCPLogoSVGViewCoordinator {
        id: coordinator
        svgURL: root.svgURL
    }

    Image {
        id: logo
        anchors.fill: parent
        // Decoded off the window's thread, only while there is room to show it, and
        // never larger than the cap, whatever size the file asks for.
        readonly property int largestSide: 512
        source: root.width > 0 && root.height > 0 ? coordinator.source : ""
        asynchronous: true
        sourceSize.width: Math.min(largestSide, Math.ceil(root.width * Screen.devicePixelRatio))
        sourceSize.height: Math.min(largestSide, Math.ceil(root.height * Screen.devicePixelRatio))
        fillMode: Image.PreserveAspectFit
        smooth: true
        visible: status === Image.Ready
    }

    PlainText {
        anchors.fill: parent
        visible: logo.status !== Image.Ready
        text: root.fallbackText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        fontSizeMode: Text.Fit
        minimumPixelSize: 8
        font.pixelSize: Math.max(8, root.height * 0.45)
        font.weight: Font.DemiBold
        color: AppPalette.textSecondary
        elide: Text.ElideRight
    }
}
