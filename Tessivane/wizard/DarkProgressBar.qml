import QtQuick
import Tessivane

// The download's bar: a track, a gradient fill with a sweeping highlight and,
// while it runs, a glowing dot at its end. Green when done, red on an error.
Item {
    id: bar

    property real progress: 0
    property bool isDone: false
    property bool hasError: false
    property real shimmerOffset

    implicitHeight: 8
    height: 8

    readonly property real fillWidth: Math.max(0, Math.min(1, progress)) * width
    readonly property color middle: isDone ? mix(AppPalette.success, AppPalette.successLight)
                                   : hasError ? mix(AppPalette.error, "#F87171") : AppPalette.brandLight
    readonly property color glow: isDone ? AppPalette.success : hasError ? AppPalette.error : AppPalette.brand

    function mix(a: color, b: color): color {
        return Qt.rgba((a.r + b.r) / 2, (a.g + b.g) / 2, (a.b + b.b) / 2, 1)
    }

    Rectangle {
        anchors.fill: parent
        radius: 4
        color: AppPalette.border
    }
    Rectangle { // the fill's shadow
        x: -3
        y: -3
        width: fill.width + 6
        height: 14
        radius: 7
        color: bar.glow
        opacity: fill.width > 0 ? 0.15 : 0
    }
    Rectangle {
        id: fill
        objectName: "fill"
        width: bar.fillWidth
        height: 8
        radius: 4
        clip: true
        Behavior on width { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } }
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: bar.isDone ? AppPalette.success : bar.hasError ? AppPalette.error : AppPalette.gradientStart }
            GradientStop { position: 0.5; color: bar.middle }
            GradientStop { position: 1; color: bar.isDone ? AppPalette.successLight : bar.hasError ? "#F87171" : AppPalette.gradientEnd }
        }
        Rectangle {
            width: fill.width
            height: 8
            x: bar.shimmerOffset * fill.width
            opacity: bar.isDone || bar.hasError ? 0 : 1
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: "transparent" }
                GradientStop { position: 0.5; color: Qt.rgba(1, 1, 1, 0.2) }
                GradientStop { position: 1; color: "transparent" }
            }
        }
    }
    Rectangle {
        objectName: "glowDot"
        visible: !bar.isDone && !bar.hasError && bar.progress > 0
        width: 6
        height: 6
        radius: 3
        x: fill.width - 6 - 2 + 1
        y: 1
        color: Qt.rgba(1, 1, 1, 0.8)
        border.width: 1
        border.color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.6)
    }

    NumberAnimation on shimmerOffset {
        from: -1
        to: 2
        duration: 2000
        loops: Animation.Infinite
    }
}
