import QtQuick
import Tessivane

// The visible mark of the keyboard focus: a ring around its parent while the
// parent holds the active focus (reached with Tab or Shift+Tab).
Rectangle {
    objectName: "focusRing"
    property real cornerRadius: 8
    property color ringColor: AppPalette.brand
    // How far the ring stands out of its parent; negative draws it inside.
    property real outset: 3

    anchors.fill: parent
    anchors.margins: -outset
    radius: Math.max(0, cornerRadius + outset)
    color: "transparent"
    border.width: 2
    border.color: ringColor
    visible: parent && parent.activeFocus
    z: 1000
}
