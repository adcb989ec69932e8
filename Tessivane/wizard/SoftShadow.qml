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
            required property int index
            readonly property real spread: shadow.radius * (index + 1) / 6
            x: -spread / 2
            y: shadow.offsetY - spread / 2
            width: shadow.width + spread
            height: shadow.height + spread
            radius: shadow.cornerRadius + spread / 2
            color: shadow.color
            opacity: 0.28 / (index + 1)
        }
    }
}
