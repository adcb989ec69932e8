import QtQuick
import Tessivane

// The red full-width button of the settings window ("Stop All Bots", "Sign Out").
Rectangle {
    id: button

    property string symbol
    property string label
    property bool shown: true
    property int delay: 0
    property bool rises: true
    signal clicked()

    implicitHeight: row.implicitHeight + 20
    radius: 10
    color: Qt.rgba(0.898, 0.224, 0.208, mouse.pressed ? 0.16 : 0.1)
    border.width: 1
    border.color: Qt.rgba(0.898, 0.224, 0.208, 0.2)

    opacity: shown ? 1 : 0
    activeFocusOnTab: true
    Keys.onPressed: (event) => ActivationKeys.press(event, () => button.clicked())
    FocusRing { cornerRadius: 10 }
    Behavior on opacity {
        SequentialAnimation {
            PauseAnimation { duration: button.delay }
            NumberAnimation { duration: 450; easing.type: Easing.OutBack; easing.overshoot: 0.6 }
        }
    }
    transform: Translate {
        y: button.shown || !button.rises ? 0 : 10
        Behavior on y {
            SequentialAnimation {
                PauseAnimation { duration: button.delay }
                NumberAnimation { duration: 450; easing.type: Easing.OutBack; easing.overshoot: 0.6 }
            }
        }
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: button.symbol
            size: 14
            color: AppPalette.error
        }
        PlainText {
            anchors.verticalCenter: parent.verticalCenter
            text: button.label
            font.pixelSize: 13
            font.weight: Font.Medium
            color: AppPalette.error
        }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
