import QtQuick
import Tessivane

// The filled button of a page. Disabled, it is not there at all: no space, no click.
Item {
    id: button

    property string label
    property bool disabled: false
    signal clicked()

    visible: !disabled
    // Disabled while it holds the keyboard (its check started with Space), it keeps
    // it until Tab moves on: a focused item cannot leave the Tab chain.
    activeFocusOnTab: !disabled || activeFocus
    Keys.onPressed: (event) => ActivationKeys.press(event, () => button.clicked())
    implicitWidth: disabled ? 0 : face.width
    implicitHeight: disabled ? 0 : face.height

    Rectangle {
        // The shadow, deeper while hovered.
        x: face.x
        y: face.y + 4
        width: face.width
        height: face.height
        radius: 12
        scale: face.scale
        color: AppPalette.brandDeep
        opacity: mouse.containsMouse ? 0.4 : 0.25
        Behavior on opacity { SpringAnimation { spring: 5; damping: 1 } }
    }
    Rectangle {
        id: face
        width: text.implicitWidth + 72
        height: text.implicitHeight + 28
        radius: 12
        scale: mouse.containsMouse ? 1.03 : 1.0
        Behavior on scale { SpringAnimation { spring: 5; damping: 1 } }
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: AppPalette.gradientStart }
            GradientStop { position: 1; color: AppPalette.gradientEnd }
        }
        PlainText {
            id: text
            anchors.centerIn: parent
            text: button.label
            font.pixelSize: 15
            font.weight: Font.Medium
            font.letterSpacing: 0.3
            color: "white"
        }
        FocusRing { cornerRadius: 12; visible: button.activeFocus }
        MouseArea {
            id: mouse
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: button.clicked()
        }
    }
}
