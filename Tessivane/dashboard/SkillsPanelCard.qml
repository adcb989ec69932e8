import QtQuick
import Tessivane

// One skill: its command, source and description; pressed, it opens to show the
// command file's whole text.
Rectangle {
    id: card

    required property var skill
    property bool expanded: false
    property bool appeared: true
    readonly property real s: UIScale.value
    readonly property color sourceColor: skill.isUser ? "#8b5cf6" : AppPalette.brand
    readonly property bool hovered: area.containsMouse

    signal toggled()

    height: body.implicitHeight
    radius: 8 * s
    color: hovered ? "#21262d" : "#1c2128"
    border.width: 0.5
    border.color: Qt.rgba(1, 1, 1, hovered ? 0.08 : 0.04)
    Behavior on color { ColorAnimation { duration: 150 } }

    // Cards that come on screen after the panel's entrance appear at once.
    opacity: appeared ? 1 : 0
    transform: Translate { y: card.appeared ? 0 : 15; Behavior on y { SequentialAnimation { PauseAnimation { duration: 100 + 40 * card.skill.entranceIndex } SpringAnimation { spring: 3; damping: 0.3 } } } }
    Behavior on opacity { SequentialAnimation { PauseAnimation { duration: 100 + 40 * card.skill.entranceIndex } NumberAnimation { duration: 400 } } }

    ButtonArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: card.toggled()
    }

    Column {
        id: body
        width: parent.width

        Row {
            id: summary
            x: 12 * card.s
            topPadding: 12 * card.s
            bottomPadding: 12 * card.s
            width: parent.width - 24 * card.s
            spacing: 10 * card.s

            Rectangle {
                width: 3 * card.s
                height: Math.max(32 * card.s, texts.implicitHeight)
                radius: 2
                color: card.sourceColor
            }
            Column {
                id: texts
                width: summary.width - 3 * card.s - summary.spacing
                spacing: 4 * card.s

                Item {
                    width: parent.width
                    height: Math.max(command.implicitHeight, badge.height)
                    PlainText {
                        id: command
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - badge.width - chevron.width - 16 * card.s
                        elide: Text.ElideRight
                        text: "/" + card.skill.commandName
                        font.family: AppFonts.mono
                        font.pixelSize: 13 * card.s
                        font.weight: Font.DemiBold
                        color: AppPalette.brandLight
                    }
                    Rectangle {
                        id: badge
                        anchors.right: chevron.left
                        anchors.rightMargin: 8 * card.s
                        anchors.verticalCenter: parent.verticalCenter
                        width: badgeText.implicitWidth + 16 * card.s
                        height: badgeText.implicitHeight + 6 * card.s
                        radius: height / 2
                        color: Qt.rgba(card.sourceColor.r, card.sourceColor.g, card.sourceColor.b, 0.15)
                        PlainText {
                            id: badgeText
                            anchors.centerIn: parent
                            text: card.skill.isUser ? "User" : "Project"
                            font.pixelSize: 9 * card.s
                            font.bold: true
                            color: card.sourceColor
                        }
                    }
                    Icon {
                        id: chevron
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        name: "chevron.right"
                        size: 9 * card.s
                        color: "#6b7280"
                        rotation: card.expanded ? 90 : 0
                        Behavior on rotation { NumberAnimation { duration: 200 } }
                    }
                }
                PlainText {
                    objectName: "skillDescription"
                    width: parent.width
                    wrapMode: Text.Wrap
                    maximumLineCount: card.expanded ? 100000 : 2
                    elide: Text.ElideRight
                    text: card.skill.description
                    font.pixelSize: 12 * card.s
                    color: "#8b949e"
                }
            }
        }

        Rectangle {
            visible: card.expanded
            width: parent.width
            height: 1
            color: Qt.rgba(1, 1, 1, 0.06)
        }

        Flickable {
            objectName: "skillContent"
            visible: card.expanded
            width: parent.width
            height: visible ? Math.min(content.implicitHeight, 200 * card.s) : 0
            contentWidth: width
            contentHeight: content.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            SelectableText {
                id: content
                width: parent.width
                padding: 12 * card.s
                text: card.skill.content
                font.family: AppFonts.mono
                font.pixelSize: 11 * card.s
                color: "#d1d5db"
                selectionColor: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.4)
            }
        }
    }
}
