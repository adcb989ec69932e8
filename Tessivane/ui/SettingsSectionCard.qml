import QtQuick
import Tessivane

// A titled section of the settings window: the title in capitals over a card that
// stretches to the full width with its content at the leading edge. Fixed sizes:
// the settings window does not zoom.
//
//     SettingsSectionCard { title: "Profile"; Row { ... } }
Column {
    id: section

    property string title
    // The card's content, laid out top to bottom.
    default property alias content: body.data

    spacing: 10

    PlainText {
        objectName: "sectionTitle"
        text: section.title.toUpperCase()
        font.pixelSize: 11
        font.weight: Font.DemiBold
        font.letterSpacing: 0.5
        color: AppPalette.textSecondary
    }
    Rectangle {
        objectName: "sectionCard"
        width: section.width
        height: body.implicitHeight + 28
        radius: 10
        color: Qt.rgba(1, 1, 1, 0.6)
        border.width: 1
        border.color: AppPalette.shadow
        Column {
            id: body
            x: 14
            y: 14
            width: parent.width - 28
            spacing: 8
        }
    }
}
