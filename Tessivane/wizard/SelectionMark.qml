import QtQuick
import Tessivane

// The check mark in a circle of a selected card; unselected it is small, turned
// and transparent.
Rectangle {
    id: mark

    property bool selected: false

    width: 24
    height: 24
    radius: 12
    scale: selected ? 1 : 0.3
    opacity: selected ? 1 : 0
    rotation: selected ? 0 : -45
    Behavior on scale { NumberAnimation { duration: 400; easing.type: Easing.OutBack; easing.overshoot: 2 } }
    Behavior on opacity { NumberAnimation { duration: 300 } }
    Behavior on rotation { NumberAnimation { duration: 400; easing.type: Easing.OutBack } }

    Icon {
        anchors.centerIn: parent
        name: "checkmark"
        size: 12
        color: "white"
    }
}
