pragma ComponentBehavior: Bound
import QtQuick
import Tessivane

// A running bot's row on the settings window's Advanced tab: its name and its Stop.
Item {
    id: row

    required property var modelData
    readonly property string botId: row.modelData.id
    readonly property bool holdsKeyboard: stopArea.activeFocus
    signal stopClicked()
    function takeKeyboard() { stopArea.forceActiveFocus(Qt.TabFocusReason) }

    objectName: "runningBot-" + row.modelData.id
    width: parent.width
    height: stop.height

    Rectangle {
        id: dot
        anchors.verticalCenter: parent.verticalCenter
        width: 8
        height: 8
        radius: 4
        color: AppPalette.success
    }
    PlainText {
        anchors.left: dot.right
        anchors.leftMargin: 10
        anchors.right: stop.left
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        text: row.modelData.name
        font.pixelSize: 13
        font.weight: Font.Medium
        elide: Text.ElideRight
    }
    Rectangle {
        id: stop
        objectName: "stopButton"
        anchors.right: parent.right
        width: stopText.implicitWidth + 24
        height: stopText.implicitHeight + 10
        radius: height / 2
        color: Qt.rgba(0.898, 0.224, 0.208, 0.12)
        PlainText {
            id: stopText
            anchors.centerIn: parent
            text: "Stop"
            font.pixelSize: 11
            font.weight: Font.Medium
            color: AppPalette.error
        }
        ButtonArea {
            id: stopArea
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: row.stopClicked()
        }
    }
}
