import QtQuick
import Tessivane

// A switch: a capsule track with a round knob, tinted while on.
Rectangle {
    id: toggle

    property bool checked: false
    property color tint: AppPalette.success
    signal toggled(bool checked)

    implicitWidth: 38
    implicitHeight: 22
    radius: height / 2
    color: checked ? tint : Qt.rgba(0, 0, 0, 0.12)
    Behavior on color { ColorAnimation { duration: 150 } }
    activeFocusOnTab: true
    Keys.onPressed: (event) => ActivationKeys.press(event, () => toggle.toggled(!toggle.checked))
    FocusRing { cornerRadius: toggle.radius }

    Rectangle {
        width: toggle.height - 4
        height: width
        radius: width / 2
        y: 2
        x: toggle.checked ? toggle.width - width - 2 : 2
        color: AppPalette.white
        border.width: 1
        border.color: AppPalette.shadow
        Behavior on x { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: toggle.toggled(!toggle.checked)
    }
}
