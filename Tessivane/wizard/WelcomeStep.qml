import QtQuick
import QtQuick.Shapes
import Tessivane

// The first page: the icon in its orb, the product name, the promise and Continue.
Item {
    id: page

    required property WelcomeStepModel viewModel
    // The height the page needs; a shorter window scrolls it.
    implicitHeight: column.implicitHeight + 48

    property bool iconAppeared: false
    property bool titleAppeared: false
    property bool subtitleAppeared: false
    property bool continueAppeared: false

    // The background glow: a soft radial wash of the brand colour, fading out
    // from near the centre to nothing 350 points away.
    Shape {
        objectName: "welcomeGlow"
        anchors.fill: parent
        ShapePath {
            strokeColor: "transparent"
            fillGradient: RadialGradient {
                centerX: page.width / 2
                centerY: page.height / 2
                centerRadius: 350
                focalX: page.width / 2
                focalY: page.height / 2
                // From radius 20 to 350, as stops: a focal radius on the same
                // centre leaves the centre pixels unpainted.
                GradientStop { position: 0.0; color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.12) }
                GradientStop { position: 20 / 350; color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.12) }
                GradientStop { position: 185 / 350; color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.03) }
                GradientStop { position: 1.0; color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0) }
            }
            startX: 0; startY: 0
            PathLine { x: page.width; y: 0 }
            PathLine { x: page.width; y: page.height }
            PathLine { x: 0; y: page.height }
            PathLine { x: 0; y: 0 }
        }
    }

    Column {
        id: column
        anchors.centerIn: parent

        Item {
            id: orb
            objectName: "orb"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 140
            height: 140 + 32
            opacity: page.iconAppeared ? 1 : 0
            scale: page.iconAppeared ? 1 : 0
            Behavior on scale { SpringAnimation { spring: 4; damping: 0.25 } }
            Behavior on opacity { NumberAnimation { duration: 300 } }

            // Up 6 points and back every 6 s; the ring grows by 12 % and back every 5 s
            // and turns once in 20 s.
            readonly property real floatOffset: -6 * floating.wave
            readonly property real pulse: 1.0 + 0.12 * pulsing.wave
            DecorativeLoop { id: floating; duration: 6000 }
            DecorativeLoop { id: pulsing; duration: 5000 }
            DecorativeLoop { id: turning; duration: 20000 }

            Item {
                width: 140
                height: 140
                y: orb.floatOffset

                Rectangle { // gradient ring
                    anchors.centerIn: parent
                    width: 120; height: 120; radius: 60
                    color: "transparent"
                    border.width: 1.5
                    border.color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.3)
                    scale: orb.pulse
                    opacity: page.iconAppeared ? 0.8 : 0
                    rotation: turning.progress * 360
                }
                Rectangle { // halo
                    anchors.centerIn: parent
                    width: 140; height: 140; radius: 70
                    color: "transparent"
                    border.width: 1
                    border.color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.08)
                    scale: orb.pulse * 0.95
                }
                Rectangle { // disc shadow
                    anchors.centerIn: parent
                    anchors.verticalCenterOffset: 8
                    width: 96; height: 96; radius: 48
                    color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.12)
                }
                Rectangle { // rim and disc
                    anchors.centerIn: parent
                    width: 96; height: 96; radius: 48
                    gradient: Gradient {
                        GradientStop { position: 0; color: AppPalette.brand }
                        GradientStop { position: 1; color: AppPalette.brandDeep }
                    }
                    Rectangle {
                        anchors.centerIn: parent
                        width: 92; height: 92; radius: 46
                        color: AppPalette.background
                    }
                }
                AppIcon {
                    objectName: "welcomeIcon"
                    anchors.centerIn: parent
                    size: 36
                }
            }
        }

        PlainText {
            objectName: "welcomeTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "tessiVane"
            font.pixelSize: 42
            font.bold: true
            color: AppPalette.textPrimary
            opacity: page.titleAppeared ? 1 : 0
            transform: Translate { y: page.titleAppeared ? 0 : 14 }
            Behavior on opacity { NumberAnimation { duration: 400 } }
        }
        Item { width: 1; height: 10 }
        PlainText {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Connect your Telegram bot to Claude Code"
            font.pixelSize: 16
            font.weight: Font.Light
            color: AppPalette.textSecondary
            opacity: page.subtitleAppeared ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 400 } }
        }
        Item { width: 1; height: 36 }
        PrimaryButton {
            objectName: "continueButton"
            anchors.horizontalCenter: parent.horizontalCenter
            label: "Continue"
            opacity: page.continueAppeared ? 1 : 0
            scale: page.continueAppeared ? 1 : 0.9
            Behavior on opacity { NumberAnimation { duration: 400 } }
            Behavior on scale { NumberAnimation { duration: 400 } }
            onClicked: page.viewModel.continueToNext()
        }
    }

    // The staged entrance, on the animation clock.
    SequentialAnimation {
        running: true
        PauseAnimation { duration: 100 }
        PropertyAction { target: page; property: "iconAppeared"; value: true }
        PauseAnimation { duration: 200 }
        PropertyAction { target: page; property: "titleAppeared"; value: true }
        PauseAnimation { duration: 200 }
        PropertyAction { target: page; property: "subtitleAppeared"; value: true }
        PauseAnimation { duration: 500 }
        PropertyAction { target: page; property: "continueAppeared"; value: true }
    }
    Component.onCompleted: viewModel.appeared()
}
