pragma ComponentBehavior: Bound

import QtQuick

// A blurred shadow behind a rounded shape, drawn as a few widening rings of
// fading colour (no effect pass, so it looks the same on every renderer).
Item {
    id: shadow

    property color color: "black"
    property real radius: 16   // the blur radius
    property real cornerRadius: 16
    property real offsetY: 4

    Repeater {
        model: 6
        Rectangle {
            id: ring
            required property int index
            readonly property real spread: shadow.radius * (ring.index + 1) / 6
            x: -ring.spread / 2
            y: shadow.offsetY - ring.spread / 2
            width: shadow.width + ring.spread
            height: shadow.height + ring.spread
            radius: shadow.cornerRadius + ring.spread / 2
            color: shadow.color
            opacity: 0.28 / (ring.index + 1)
        }
    }
}
