import QtQuick
import QtQuick.Shapes
import Tessivane

// The first screen while the session and the bot store load: the icon with its
// breathing glow, the name, and a bar that fills to 85 % once.
Item {
    id: splash

    property bool appeared: false
    property real glowPhase: 0
    property real barProgress: 0
    property real shimmerOffset: -1.0

    Component.onCompleted: {
        appeared = true
        glowAnimation.start()
        barAnimation.start()
        shimmerAnimation.start()
    }

    SequentialAnimation {
        id: glowAnimation
        loops: Animation.Infinite
        NumberAnimation { target: splash; property: "glowPhase"; from: 0; to: 1; duration: 1500; easing.type: Easing.InOutQuad }
        NumberAnimation { target: splash; property: "glowPhase"; from: 1; to: 0; duration: 1500; easing.type: Easing.InOutQuad }
    }
    NumberAnimation {
        id: barAnimation
        target: splash; property: "barProgress"; from: 0; to: 0.85; duration: 2000; easing.type: Easing.OutCubic
    }
    NumberAnimation {
        id: shimmerAnimation
        target: splash; property: "shimmerOffset"; from: -1.0; to: 1.0; duration: 1800; loops: Animation.Infinite
    }

    Rectangle {
        anchors.fill: parent
        color: AppPalette.surface
    }

    // A radial glow that fades out toward `radius`.
    component Glow: Shape {
        id: glow
        property color tint
        property real tintOpacity
        property real centerX
        property real centerY
        property real radius
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1
            fillGradient: RadialGradient {
                centerX: glow.centerX; centerY: glow.centerY; centerRadius: glow.radius
                focalX: glow.centerX; focalY: glow.centerY
                GradientStop { position: 0; color: Qt.rgba(glow.tint.r, glow.tint.g, glow.tint.b, glow.tintOpacity) }
                GradientStop { position: 1; color: "transparent" }
            }
            PathPolyline {
                path: [Qt.point(0, 0), Qt.point(glow.width, 0), Qt.point(glow.width, glow.height),
                       Qt.point(0, glow.height), Qt.point(0, 0)]
            }
        }
    }

    Glow {
        tint: Qt.rgba(106 / 255, 178 / 255, 242 / 255, 1); tintOpacity: 0.12
        centerX: width * 0.3; centerY: height * 0.3; radius: 400
    }
    Glow {
        tint: AppPalette.brandDeep; tintOpacity: 0.08
        centerX: width * 0.7; centerY: height * 0.7; radius: 350
    }

    Column {
        anchors.centerIn: parent
        spacing: 0

        Item {
            id: iconGroup
            objectName: "iconGroup"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 180
            height: 180
            scale: splash.appeared ? 1.0 : 0.8
            opacity: splash.appeared ? 1 : 0
            Behavior on scale { SpringAnimation { spring: 3; damping: 0.35; epsilon: 0.001 } }
            Behavior on opacity { NumberAnimation { duration: 500 } }

            Shape {
                anchors.fill: parent
                scale: 0.9 + 0.2 * splash.glowPhase
                opacity: 0.6 + 0.4 * splash.glowPhase
                ShapePath {
                    strokeWidth: -1
                    fillGradient: RadialGradient {
                        centerX: 90; centerY: 90; centerRadius: 90; focalX: 90; focalY: 90
                        GradientStop { position: 0; color: Qt.rgba(AppPalette.brandDeep.r, AppPalette.brandDeep.g, AppPalette.brandDeep.b, 0.25) }
                        GradientStop { position: 0.5; color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.08) }
                        GradientStop { position: 1; color: "transparent" }
                    }
                    PathAngleArc { centerX: 90; centerY: 90; radiusX: 90; radiusY: 90; startAngle: 0; sweepAngle: 360 }
                }
            }
            // The icon's shadow: brand deep, 24 blur, 8 down.
            Shape {
                x: 90 - 60; y: 90 - 60 + 8
                width: 120; height: 120
                ShapePath {
                    strokeWidth: -1
                    fillGradient: RadialGradient {
                        centerX: 60; centerY: 60; centerRadius: 60; focalX: 60; focalY: 60
                        GradientStop { position: 0.45; color: Qt.rgba(AppPalette.brandDeep.r, AppPalette.brandDeep.g, AppPalette.brandDeep.b, 0.35) }
                        GradientStop { position: 1; color: "transparent" }
                    }
                    PathAngleArc { centerX: 60; centerY: 60; radiusX: 60; radiusY: 60; startAngle: 0; sweepAngle: 360 }
                }
            }
            AppIcon {
                anchors.centerIn: parent
                size: 72
            }
        }

        Item { width: 1; height: 28 }

        PlainText {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Tessivane"
            font.pixelSize: 28
            font.bold: true
            color: AppPalette.textPrimary
            opacity: splash.appeared ? 1 : 0
            transform: Translate { y: splash.appeared ? 0 : 8; Behavior on y { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } } }
            Behavior on opacity { NumberAnimation { duration: 500 } }
        }

        Item { width: 1; height: 8 }

        PlainText {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Preparing your workspace"
            font.pixelSize: 14
            color: AppPalette.textTertiary
            opacity: splash.appeared ? 1 : 0
            transform: Translate { y: splash.appeared ? 0 : 6; Behavior on y { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } } }
            Behavior on opacity { NumberAnimation { duration: 500 } }
        }

        Item { width: 1; height: 36 }

        Item {
            id: bar
            objectName: "progressBar"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 240
            height: 4
            opacity: splash.appeared ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 500 } }

            Rectangle {
                anchors.fill: parent
                radius: 3
                color: AppPalette.border
            }
            // Glow under the fill in place of its two shadows.
            Rectangle {
                x: -3; y: -3
                width: fill.width + 6; height: 10; radius: 5
                visible: fill.width > 0
                color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.25)
            }
            Rectangle {
                id: fill
                objectName: "progressFill"
                width: Math.min(splash.barProgress, 0.85) * bar.width
                height: 4
                radius: 3
                clip: true
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: AppPalette.gradientStart }
                    GradientStop { position: 1; color: AppPalette.gradientEnd }
                }
                // The highlight sweeps across the fill only; the clip keeps it there.
                Rectangle {
                    objectName: "shimmer"
                    x: splash.shimmerOffset * fill.width
                    width: fill.width
                    height: fill.height
                    radius: 3
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0; color: "transparent" }
                        GradientStop { position: 0.5; color: Qt.rgba(1, 1, 1, 0.4) }
                        GradientStop { position: 1; color: "transparent" }
                    }
                }
            }
        }
    }
}
