import QtQuick
import Tessivane

// The visible mark of the keyboard focus: a ring around its parent while the
// parent holds the active focus (reached with Tab or Shift+Tab). Dark ink outside,
// white inside: one of the two stands out on any background, light, dark or brand
// blue, and neither is the thin brand-blue line that marks a selection.
Rectangle {
    id: ring
    objectName: "focusRing"
    property real cornerRadius: 8
    // How far the ring stands out of its parent; negative draws it inside.
    property real outset: 3

    anchors.fill: parent
    anchors.margins: -outset
    radius: Math.max(0, cornerRadius + outset)
    color: "transparent"
    border.width: 2
    border.color: AppPalette.focusInk
    visible: parent && parent.activeFocus
    z: 1000

    Rectangle {
        anchors.fill: parent
        anchors.margins: ring.border.width
        radius: Math.max(0, ring.radius - ring.border.width)
        color: "transparent"
        border.width: 2
        border.color: "white"
    }
}
