import QtQuick
import Tessivane

// A panel that comes in as the wizard pages do: after a delay, fading in and
// sliding up into place.
Item {
    id: root

    property bool appeared: false

    Rectangle {
        objectName: "panel"
        x: 20
        y: root.appeared ? 20 : 60
        width: 160
        height: 80
        radius: 8
        color: AppPalette.brand
        opacity: root.appeared ? 1 : 0

        Behavior on opacity {
            SequentialAnimation {
                PauseAnimation { duration: 400 }
                NumberAnimation { duration: 600; easing.type: Easing.OutCubic }
            }
        }
        Behavior on y {
            SpringAnimation { spring: 3; damping: 0.4 }
        }
    }

    Component.onCompleted: root.appeared = true
}
