import QtQuick
import Tessivane

// One Whisper model size as a selectable card: its size tile, texts, whether it
// is on disk, and the selection mark.
Item {
    id: card

    required property var entry
    property bool isSelected: false
    property real delay: 0
    signal tapped()

    readonly property bool hovered: mouse.containsMouse
    readonly property bool isDownloaded: entry.downloaded
    property bool appeared: false
    readonly property color tileText: isSelected ? "white" : isDownloaded ? AppPalette.success : AppPalette.textSecondary

    implicitHeight: row.implicitHeight + 40
    opacity: appeared ? 1 : 0
    transform: Translate { y: card.appeared ? 0 : 14; Behavior on y { NumberAnimation { duration: 400; easing.type: Easing.OutCubic } } }
    Behavior on opacity { NumberAnimation { duration: 400; easing.type: Easing.OutCubic } }

    SequentialAnimation {
        running: true
        PauseAnimation { duration: (card.delay + 0.1) * 1000 }
        PropertyAction { target: card; property: "appeared"; value: true }
    }

    SoftShadow {
        anchors.fill: body
        color: AppPalette.brand
        cornerRadius: 16
        radius: 12
        offsetY: 4
        opacity: card.isSelected ? 0.3 : 0
        Behavior on opacity { NumberAnimation { duration: 300 } }
    }

    Rectangle {
        id: body
        width: card.width
        height: card.height
        x: card.hovered && !card.isSelected ? 4 : 0
        radius: 16
        color: AppPalette.white
        border.width: card.isSelected ? 1.5 : 1
        border.color: card.isSelected ? AppPalette.brand
                    : card.isDownloaded ? Qt.rgba(AppPalette.success.r, AppPalette.success.g, AppPalette.success.b, 0.2)
                    : card.hovered ? AppPalette.shadowStrong : AppPalette.shadow
        Behavior on x { NumberAnimation { duration: 250; easing.type: Easing.OutCubic } }
        Behavior on border.color { ColorAnimation { duration: 300 } }

        Row {
            id: row
            x: 20
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 40
            spacing: 18

            Rectangle {
                id: tile
                width: 56
                height: 56
                radius: 14
                color: card.isDownloaded ? Qt.rgba(AppPalette.success.r, AppPalette.success.g, AppPalette.success.b, 0.15)
                                         : AppPalette.border
                Rectangle {
                    anchors.fill: parent
                    radius: parent.radius
                    opacity: card.isSelected ? 1 : 0
                    Behavior on opacity { NumberAnimation { duration: 300 } }
                    gradient: Gradient {
                        GradientStop { position: 0; color: AppPalette.brand }
                        GradientStop { position: 1; color: AppPalette.brandDark }
                    }
                }
                Column {
                    anchors.centerIn: parent
                    spacing: 1
                    PlainText {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: card.entry.number
                        font.pixelSize: 16
                        font.bold: true
                        color: card.tileText
                    }
                    PlainText {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: card.entry.unit
                        font.pixelSize: 9
                        font.weight: Font.Medium
                        font.capitalization: Font.AllUppercase
                        color: card.tileText
                        opacity: 0.7
                    }
                }
            }

            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: row.width - tile.width - badge.width - mark.width - 3 * row.spacing
                spacing: 3
                PlainText { text: card.entry.name; font.pixelSize: 16; font.weight: Font.DemiBold }
                PlainText { text: card.entry.description; font.pixelSize: 12; font.weight: Font.Light; color: AppPalette.textSecondary }
                PlainText { text: card.entry.speed; font.pixelSize: 11; font.weight: Font.Medium; color: AppPalette.brand }
                PlainText {
                    objectName: "readyToUse"
                    visible: card.isDownloaded
                    text: "Ready to use"
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    color: AppPalette.success
                }
            }

            Rectangle {
                id: badge
                objectName: "downloadedBadge"
                anchors.verticalCenter: parent.verticalCenter
                visible: card.isDownloaded
                width: visible ? badgeRow.implicitWidth + 20 : 0
                height: badgeRow.implicitHeight + 10
                radius: 6
                color: Qt.rgba(AppPalette.success.r, AppPalette.success.g, AppPalette.success.b, 0.12)
                Row {
                    id: badgeRow
                    anchors.centerIn: parent
                    spacing: 4
                    Icon { anchors.verticalCenter: parent.verticalCenter; name: "checkmark"; size: 10; color: AppPalette.success }
                    PlainText { text: "Downloaded"; font.pixelSize: 11; font.weight: Font.Medium; color: AppPalette.success }
                }
            }

            SelectionMark {
                id: mark
                anchors.verticalCenter: parent.verticalCenter
                color: AppPalette.brand
                selected: card.isSelected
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
