import QtQuick
import Tessivane

// A small bordered push button; `prominent` fills it with the brand colour.
Rectangle {
    id: button

    property string label
    property bool prominent: false
    signal clicked()

    implicitWidth: text.implicitWidth + 20
    implicitHeight: text.implicitHeight + 8
    radius: 5
    color: prominent ? (mouse.pressed ? AppPalette.brandDark : AppPalette.brand)
                     : (mouse.pressed ? Qt.rgba(0, 0, 0, 0.06) : AppPalette.white)
    border.width: prominent ? 0 : 1
    border.color: Qt.rgba(0, 0, 0, 0.15)
    opacity: enabled ? 1 : 0.45
    activeFocusOnTab: enabled
    Keys.onPressed: (event) => ActivationKeys.press(event, () => button.clicked())
    FocusRing { cornerRadius: 5 }

    PlainText {
        id: text
        anchors.centerIn: parent
        text: button.label
        font.pixelSize: 11
        font.weight: Font.Medium
        color: button.prominent ? AppPalette.white : AppPalette.textPrimary
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: button.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
