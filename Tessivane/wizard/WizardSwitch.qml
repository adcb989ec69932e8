import QtQuick
import Tessivane

// An on/off switch without a label, tinted with the brand colour when on.
Item {
    id: toggle

    property bool checked: false
    signal toggled(bool checked)

    implicitWidth: 40
    implicitHeight: 24
    activeFocusOnTab: true
    Keys.onPressed: (event) => ActivationKeys.press(event, () => toggle.toggled(!toggle.checked))
    FocusRing { cornerRadius: toggle.height / 2 }

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: toggle.checked ? AppPalette.brand : AppPalette.border
        Behavior on color { ColorAnimation { duration: 200 } }
        Rectangle {
            width: parent.height - 4
            height: width
            radius: width / 2
            x: toggle.checked ? parent.width - width - 2 : 2
            y: 2
            color: "white"
            border.width: 0.5
            border.color: AppPalette.shadow
            Behavior on x { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: toggle.toggled(!toggle.checked)
    }
}
