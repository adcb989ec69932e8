import QtQuick
import Tessivane

// The red, full-width button of the settings window ("Stop All Bots", "Sign Out").
Rectangle {
    id: button

    property string symbol
    property string text
    signal clicked()

    implicitHeight: label.implicitHeight + 20
    radius: 10
    color: Qt.rgba(AppPalette.error.r, AppPalette.error.g, AppPalette.error.b, 0.1)
    border.width: 1
    border.color: Qt.rgba(AppPalette.error.r, AppPalette.error.g, AppPalette.error.b, 0.2)

    Row {
        id: label
        anchors.centerIn: parent
        spacing: 6
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: button.symbol
            size: 13
            color: AppPalette.error
        }
        PlainText {
            text: button.text
            font.pixelSize: 13
            font.weight: Font.Medium
            color: AppPalette.error
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
