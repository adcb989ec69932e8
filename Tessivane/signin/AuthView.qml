import QtQuick
import QtQuick.Shapes
import Tessivane

// The screen shown while nobody is signed in: the icon with its breathing glow,
// the name, one line of invitation, the Google button and the last error. Fixed
// sizes: this screen does not follow the window's zoom.
Item {
    id: screen

    required property AuthViewModel viewModel

    property bool iconAppeared: false
    property bool titleAppeared: false
    property bool lineAppeared: false
    property bool buttonAppeared: false
    property bool googleHovered: false
    // 0 to 1 and back every 3 s.
    readonly property real glowPhase: glowLoop.wave

    Rectangle {
        anchors.fill: parent
        color: AppPalette.surface
    }

    // Two faint light pools over the white.
    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1
            fillGradient: RadialGradient {
                centerX: screen.width * 0.3; centerY: screen.height * 0.3; centerRadius: 400
                focalX: centerX; focalY: centerY
                GradientStop { position: 0; color: Qt.rgba(106 / 255, 178 / 255, 242 / 255, 0.04) }
                GradientStop { position: 1; color: "transparent" }
            }
            startX: 0; startY: 0
            PathLine { x: screen.width; y: 0 }
            PathLine { x: screen.width; y: screen.height }
            PathLine { x: 0; y: screen.height }
            PathLine { x: 0; y: 0 }
        }
        ShapePath {
            strokeWidth: -1
            fillGradient: RadialGradient {
                centerX: screen.width * 0.7; centerY: screen.height * 0.7; centerRadius: 350
                focalX: centerX; focalY: centerY
                GradientStop { position: 0; color: Qt.rgba(AppPalette.brandDeep.r, AppPalette.brandDeep.g, AppPalette.brandDeep.b, 0.03) }
                GradientStop { position: 1; color: "transparent" }
            }
            startX: 0; startY: 0
            PathLine { x: screen.width; y: 0 }
            PathLine { x: screen.width; y: screen.height }
            PathLine { x: 0; y: screen.height }
            PathLine { x: 0; y: 0 }
        }
    }

    Column {
        anchors.centerIn: parent

        Item { // the icon block
            objectName: "iconBlock"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 140
            height: 140
            opacity: screen.iconAppeared ? 1 : 0
            scale: screen.iconAppeared ? 1 : 0.8
            Behavior on opacity { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } }
            Behavior on scale { NumberAnimation { duration: 800; easing.type: Easing.OutBack; easing.overshoot: 0.8 } }

            Shape { // the glow
                anchors.fill: parent
                scale: 0.95 + 0.05 * screen.glowPhase
                opacity: 0.7 + 0.3 * screen.glowPhase
                ShapePath {
                    strokeWidth: -1
                    fillGradient: RadialGradient {
                        centerX: 70; centerY: 70; centerRadius: 70
                        focalX: 70; focalY: 70
                        GradientStop { position: 0; color: Qt.rgba(AppPalette.brandDeep.r, AppPalette.brandDeep.g, AppPalette.brandDeep.b, 0.08) }
                        GradientStop { position: 0.5; color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.03) }
                        GradientStop { position: 1; color: "transparent" }
                    }
                    startX: 0; startY: 0
                    PathLine { x: 140; y: 0 }
                    PathLine { x: 140; y: 140 }
                    PathLine { x: 0; y: 140 }
                    PathLine { x: 0; y: 0 }
                }
            }
            Repeater { // a soft shadow, 4 down
                model: 4
                Rectangle {
                    required property int index
                    anchors.centerIn: parent
                    anchors.verticalCenterOffset: 4
                    width: 66 + index * 4
                    height: width
                    radius: width * 0.24
                    color: Qt.rgba(AppPalette.brandDeep.r, AppPalette.brandDeep.g, AppPalette.brandDeep.b, 0.035)
                }
            }
            AppIcon {
                objectName: "appIcon"
                anchors.centerIn: parent
                size: 72
            }
        }
        Item { width: 1; height: 28 }
        PlainText {
            objectName: "title"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Tessivane"
            font.pixelSize: 28
            font.bold: true
            opacity: screen.titleAppeared ? 1 : 0
            transform: Translate { y: screen.titleAppeared ? 0 : 8; Behavior on y { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } } }
            Behavior on opacity { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } }
        }
        Item { width: 1; height: 8 }
        PlainText {
            objectName: "invitation"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Sign in to get started"
            font.pixelSize: 15
            color: AppPalette.textSecondary
            opacity: screen.lineAppeared ? 1 : 0
            transform: Translate { y: screen.lineAppeared ? 0 : 6; Behavior on y { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } } }
            Behavior on opacity { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } }
        }
        Item { width: 1; height: 40 }
        Item { // the Google button
            id: googleButton
            objectName: "googleButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: label.width + 48
            height: label.height + 28
            opacity: screen.buttonAppeared ? 1 : 0
            transform: Translate { y: screen.buttonAppeared ? 0 : 12; Behavior on y { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } } }
            Behavior on opacity { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } }
            scale: screen.googleHovered ? 1.02 : 1.0
            Behavior on scale { NumberAnimation { duration: 250; easing.type: Easing.OutCubic } }

            Rectangle { // shadow, 2 down
                anchors.fill: face
                anchors.topMargin: 2
                anchors.bottomMargin: -2
                anchors.leftMargin: screen.googleHovered ? -3 : -2
                anchors.rightMargin: screen.googleHovered ? -3 : -2
                radius: 14
                color: Qt.rgba(0, 0, 0, screen.googleHovered ? 0.1 : 0.05)
                Behavior on color { ColorAnimation { duration: 250 } }
            }
            Rectangle {
                id: face
                anchors.fill: parent
                radius: 12
                color: AppPalette.white
                border.width: 1
                border.color: AppPalette.shadow
            }
            Row {
                id: label
                anchors.centerIn: parent
                spacing: 12
                Image {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 20
                    height: 20
                    sourceSize.width: 40
                    sourceSize.height: 40
                    source: "qrc:/Tessivane/signin/images/GoogleLogo.svg"
                }
                Spinner {
                    objectName: "signingInIndicator"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: screen.viewModel.waitingForBrowser
                    width: 18
                    height: 18
                    color: AppPalette.textPrimary
                }
                PlainText {
                    objectName: "googleButtonText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: screen.viewModel.buttonText
                    font.pixelSize: 15
                    font.weight: Font.Medium
                }
            }
            ButtonArea {
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: screen.viewModel.waitingForBrowser ? Qt.ArrowCursor : Qt.PointingHandCursor
                onContainsMouseChanged: screen.googleHovered = containsMouse
                onClicked: screen.viewModel.signIn()
            }
        }
        Item { // while waiting: a way back for a browser sign-in the user left
            objectName: "cancelSignIn"
            anchors.horizontalCenter: parent.horizontalCenter
            width: cancelText.width + 16
            height: screen.viewModel.waitingForBrowser ? cancelText.height + 16 : 0
            visible: opacity > 0
            opacity: screen.viewModel.waitingForBrowser ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 200 } }
            PlainText {
                id: cancelText
                objectName: "cancelSignInText"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 12
                text: "Cancel"
                font.pixelSize: 13
                font.underline: cancelArea.containsMouse
                color: AppPalette.textSecondary
            }
            ButtonArea {
                id: cancelArea
                anchors.fill: parent
                enabled: screen.viewModel.waitingForBrowser
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: screen.viewModel.cancel()
            }
        }
        Item { // the error row, 16 below the button
            objectName: "errorRow"
            anchors.horizontalCenter: parent.horizontalCenter
            width: errorRow.width
            height: screen.viewModel.showsError ? errorRow.height + 16 : 0
            visible: opacity > 0
            opacity: screen.viewModel.showsError ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 200 } }
            Row {
                id: errorRow
                y: 16 + (screen.viewModel.showsError ? 0 : 4)
                spacing: 6
                Behavior on y { NumberAnimation { duration: 200 } }
                Icon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "exclamationmark.triangle.fill"
                    size: 12
                    color: AppPalette.error
                }
                PlainText {
                    objectName: "errorText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: screen.viewModel.errorText
                    font.pixelSize: 13
                    color: AppPalette.error
                    width: Math.min(implicitWidth, screen.width - 80)
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                }
            }
        }
    }

    // The staged entrance, on the animation clock.
    SequentialAnimation {
        running: true
        PropertyAction { target: screen; property: "iconAppeared"; value: true }
        PauseAnimation { duration: 100 }
        PropertyAction { target: screen; property: "titleAppeared"; value: true }
        PauseAnimation { duration: 50 }
        PropertyAction { target: screen; property: "lineAppeared"; value: true }
        PauseAnimation { duration: 100 }
        PropertyAction { target: screen; property: "buttonAppeared"; value: true }
    }
    DecorativeLoop {
        id: glowLoop
        objectName: "glowLoop"
        running: !screen.viewModel.reduceMotion
        duration: 3000
    }
    Component.onCompleted: viewModel.appeared()
}
