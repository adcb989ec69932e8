import QtQuick
import Tessivane

// A wizard page's header: the small upper-cased label, the title and, when it is
// not empty, the subtitle.
Column {
    id: header

    property string label
    property string title
    property string subtitle

    spacing: 8
    bottomPadding: 32

    PlainText {
        objectName: "stepLabel"
        anchors.horizontalCenter: parent.horizontalCenter
        text: header.label.toUpperCase()
        font.pixelSize: 11
        font.weight: Font.DemiBold
        font.letterSpacing: 1.5
        color: AppPalette.brand
    }
    PlainText {
        objectName: "stepTitle"
        anchors.horizontalCenter: parent.horizontalCenter
        text: header.title
        font.pixelSize: 32
        font.weight: Font.Medium
        color: AppPalette.textPrimary
    }
    PlainText {
        objectName: "stepSubtitle"
        visible: header.subtitle.length > 0
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitWidth, 380)
        text: header.subtitle
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: 15
        font.weight: Font.Light
        color: AppPalette.textSecondary
    }
}
