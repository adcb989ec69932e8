import QtQuick
import Tessivane

// One transcription method as a selectable card.
Item {
    id: card

    required property var entry
    property bool isSelected: false
    signal tapped()

    readonly property bool hovered: mouse.containsMouse
    readonly property color accentColor: entry.accent === "success" ? AppPalette.success : AppPalette.brand

    implicitHeight: face.implicitHeight + 48

    SoftShadow {
        anchors.fill: body
        color: card.accentColor
        cornerRadius: 20
        radius: 16
        offsetY: 6
        opacity: card.isSelected ? 0.3 : 0
        Behavior on opacity { NumberAnimation { duration: 300 } }
    }

    Rectangle {
        id: body
        width: card.width
        height: card.height
        y: card.hovered && !card.isSelected ? -3 : 0
        scale: card.hovered && !card.isSelected ? 1.01 : 1
        radius: 20
        color: AppPalette.white
        border.width: card.isSelected ? 1.5 : 1
        border.color: card.isSelected ? card.accentColor : card.hovered ? AppPalette.shadowStrong : AppPalette.shadow
        Behavior on y { NumberAnimation { duration: 250; easing.type: Easing.OutCubic } }
        Behavior on scale { NumberAnimation { duration: 250; easing.type: Easing.OutCubic } }
        Behavior on border.color { ColorAnimation { duration: 300 } }

        Column {
            id: face
            x: 24
            y: 24
            width: parent.width - 48

            Item {
                width: parent.width
                height: 24
                SelectionMark {
                    anchors.right: parent.right
                    color: card.accentColor
                    selected: card.isSelected
                }
            }
            Item {
                width: 50
                height: 50 + 14
                Rectangle {
                    width: 50
                    height: 50
                    radius: 14
                    color: card.isSelected ? card.accentColor
                                           : Qt.rgba(card.accentColor.r, card.accentColor.g, card.accentColor.b, 0.15)
                    Behavior on color { ColorAnimation { duration: 300 } }
                    Icon {
                        anchors.centerIn: parent
                        name: card.entry.icon
                        size: 24
                        color: card.isSelected ? "white" : card.accentColor
                    }
                }
            }
            PlainText {
                text: card.entry.name
                font.pixelSize: 18
                font.weight: Font.DemiBold
                bottomPadding: 2
            }
            PlainText {
                text: card.entry.tagline
                font.pixelSize: 13
                font.weight: Font.Medium
                color: card.isSelected ? card.accentColor : AppPalette.textSecondary
                bottomPadding: 6
            }
            PlainText {
                text: card.entry.detail
                font.pixelSize: 12
                font.weight: Font.Light
                color: AppPalette.textTertiary
                lineHeight: 1.25
            }
        }

        ButtonArea {
            id: mouse
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: card.tapped()
        }
    }
}
