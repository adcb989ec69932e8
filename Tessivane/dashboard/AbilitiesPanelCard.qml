import QtQuick
import Tessivane

// One MCP server: its icon, names, sources and transport, and the switch that
// adds it to ~/.claude.json or takes it out.
Rectangle {
    id: card

    required property var server
    readonly property color tint: server.colour

    signal switched(bool on)

    readonly property bool switchHasFocus: switchArea.activeFocus
    function focusSwitch() { switchArea.forceActiveFocus(Qt.TabFocusReason) }

    height: body.implicitHeight + 32
    radius: 14
    color: "white"
    border.width: 1
    border.color: server.isEnabled ? Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.3) : AppPalette.shadow

    Column {
        id: body
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 10

        Item {
            width: parent.width
            height: Math.max(28, names.implicitHeight)

            Rectangle {
                id: tile
                anchors.verticalCenter: parent.verticalCenter
                width: 28
                height: 28
                radius: 8
                color: Qt.rgba(card.tint.r, card.tint.g, card.tint.b, 0.12)
                Icon { anchors.centerIn: parent; name: card.server.icon; size: 14; color: card.tint }
            }
            Column {
                id: names
                anchors.left: tile.right
                anchors.leftMargin: 8
                anchors.right: toggle.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 1
                PlainText {
                    width: parent.width
                    elide: Text.ElideRight
                    text: card.server.displayName
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: AppPalette.textPrimary
                }
                PlainText {
                    visible: card.server.tagline.length > 0
                    width: parent.width
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    text: card.server.tagline
                    font.pixelSize: 11
                    color: AppPalette.textTertiary
                }
            }
            // A small switch in the system's green.
            Rectangle {
                id: toggle
                objectName: "switch"
                readonly property bool on: card.server.isEnabled
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 32
                height: 18
                radius: 9
                color: on ? "#34c759" : "#d1d5db"
                Rectangle {
                    x: toggle.on ? toggle.width - width - 2 : 2
                    y: 2
                    width: 14
                    height: 14
                    radius: 7
                    color: "white"
                    Behavior on x { NumberAnimation { duration: 120 } }
                }
                ButtonArea {
                    id: switchArea
                    objectName: "switchArea"
                    anchors.fill: parent
                    anchors.margins: -4
                    focusRadius: height / 2 - 3
                    onClicked: card.switched(!toggle.on)
                }
            }
        }

        Flow {
            width: parent.width
            spacing: 4
            Repeater {
                model: card.server.sources
                delegate: Rectangle {
                    required property string modelData
                    width: sourceText.implicitWidth + 12
                    height: sourceText.implicitHeight + 4
                    radius: 4
                    color: AppPalette.border
                    PlainText {
                        id: sourceText
                        anchors.centerIn: parent
                        text: parent.modelData
                        font.pixelSize: 9
                        font.weight: Font.DemiBold
                        color: AppPalette.textTertiary
                    }
                }
            }
            Rectangle {
                width: transportText.implicitWidth + 12
                height: transportText.implicitHeight + 4
                radius: 4
                color: AppPalette.border
                PlainText {
                    id: transportText
                    anchors.centerIn: parent
                    text: card.server.transport
                    font.pixelSize: 9
                    font.bold: true
                    color: AppPalette.textTertiary
                }
            }
            Rectangle {
                objectName: "knownBadge"
                visible: card.server.isKnown
                width: knownText.implicitWidth + 12
                height: knownText.implicitHeight + 4
                radius: 4
                color: Qt.rgba(AppPalette.success.r, AppPalette.success.g, AppPalette.success.b, 0.1)
                PlainText {
                    id: knownText
                    anchors.centerIn: parent
                    text: "KNOWN"
                    font.pixelSize: 9
                    font.bold: true
                    color: AppPalette.success
                }
            }
        }

        PlainText {
            objectName: "serverDescription"
            visible: card.server.description.length > 0
            width: parent.width
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            text: card.server.description
            font.pixelSize: 12
            color: AppPalette.textSecondary
        }
    }
}
