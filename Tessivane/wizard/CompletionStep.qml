pragma ComponentBehavior: Bound

import QtQuick
import Tessivane

// The last page: the check mark with its rings, "ALL SET", the three pills and
// the button that finishes the wizard.
Item {
    id: page

    required property CompletionStepModel viewModel
    // The height the page needs; a shorter window scrolls it.
    implicitHeight: column.implicitHeight + 48

    property bool showCheck: false
    property bool showLabel: false
    property bool showTitle: false
    property bool showPills: false
    property bool showButton: false

    function tint(name) {
        return name === "brand" ? AppPalette.brand : name === "success" ? AppPalette.success : name
    }

    Column {
        id: column
        anchors.centerIn: parent
        width: parent.width - 48

        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 160
            height: 160 + 36 - 30 * 2 // the outer rings overlap the space around the circle

            Item {
                id: check
                width: 160
                height: 160
                y: -30
                Repeater {
                    model: 3
                    Rectangle {
                        id: ring
                        required property int index
                        anchors.centerIn: parent
                        width: 100 + 30 * index
                        height: width
                        radius: width / 2
                        color: "transparent"
                        border.width: 1.5
                        border.color: Qt.rgba(AppPalette.success.r, AppPalette.success.g, AppPalette.success.b,
                                              0.15 - 0.04 * ring.index)
                        scale: page.showCheck ? 1 : 0.5
                        opacity: page.showCheck ? 1 : 0
                        Behavior on scale { SequentialAnimation { PauseAnimation { duration: 300 + 120 * ring.index } NumberAnimation { duration: 800; easing.type: Easing.OutCubic } } }
                        Behavior on opacity { SequentialAnimation { PauseAnimation { duration: 300 + 120 * ring.index } NumberAnimation { duration: 800; easing.type: Easing.OutCubic } } }
                    }
                }
                SoftShadow {
                    anchors.centerIn: parent
                    width: 88
                    height: 88
                    cornerRadius: 44
                    radius: 24
                    offsetY: 6
                    color: AppPalette.success
                    opacity: page.showCheck ? 0.5 : 0
                    scale: disc.scale
                }
                Rectangle {
                    id: disc
                    objectName: "checkDisc"
                    anchors.centerIn: parent
                    width: 88
                    height: 88
                    radius: 44
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0; color: AppPalette.success }
                        GradientStop { position: 1; color: AppPalette.successLight }
                    }
                    scale: page.showCheck ? 1 : 0
                    Behavior on scale { NumberAnimation { duration: 600; easing.type: Easing.OutBack; easing.overshoot: 1.6 } }
                }
                Icon {
                    anchors.centerIn: parent
                    name: "checkmark"
                    size: 36
                    color: "white"
                    scale: page.showCheck ? 1 : 0
                    rotation: page.showCheck ? 0 : -30
                    Behavior on scale { SequentialAnimation { PauseAnimation { duration: 150 } NumberAnimation { duration: 500; easing.type: Easing.OutBack; easing.overshoot: 1.5 } } }
                    Behavior on rotation { SequentialAnimation { PauseAnimation { duration: 150 } NumberAnimation { duration: 500; easing.type: Easing.OutBack } } }
                }
            }
        }

        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 10
            bottomPadding: 40
            PlainText {
                objectName: "allSetLabel"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "ALL SET"
                font.pixelSize: 11
                font.weight: Font.DemiBold
                font.letterSpacing: 1.5
                color: AppPalette.success
                opacity: page.showLabel ? 1 : 0
                transform: Translate { y: page.showLabel ? 0 : 8; Behavior on y { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } } }
                Behavior on opacity { NumberAnimation { duration: 500 } }
            }
            PlainText {
                objectName: "completionTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "You're Ready to Go"
                font.pixelSize: 32
                font.weight: Font.Medium
                opacity: page.showTitle ? 1 : 0
                transform: Translate { y: page.showTitle ? 0 : 12; Behavior on y { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } } }
                Behavior on opacity { NumberAnimation { duration: 500 } }
            }
            PlainText {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(360, implicitWidth)
                text: "Claude is verified. Start the bot now and jump into Telegram."
                font.pixelSize: 15
                font.weight: Font.Light
                color: AppPalette.textSecondary
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                opacity: page.showTitle ? 1 : 0
                transform: Translate { y: page.showTitle ? 0 : 12; Behavior on y { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } } }
                Behavior on opacity { NumberAnimation { duration: 500 } }
            }
        }

        Row {
            objectName: "pills"
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            bottomPadding: 40
            opacity: page.showPills ? 1 : 0
            transform: Translate { y: page.showPills ? 0 : 12; Behavior on y { NumberAnimation { duration: 500; easing.type: Easing.OutQuad } } }
            Behavior on opacity { NumberAnimation { duration: 500; easing.type: Easing.OutQuad } }
            Repeater {
                model: page.viewModel.pills
                Rectangle {
                    id: pill
                    required property var modelData
                    readonly property color tone: page.tint(modelData.color)
                    objectName: "pill-" + modelData.text
                    width: pillRow.implicitWidth + 28
                    height: pillRow.implicitHeight + 16
                    radius: 10
                    color: Qt.rgba(tone.r, tone.g, tone.b, 0.12)
                    border.width: 1
                    border.color: Qt.rgba(tone.r, tone.g, tone.b, 0.15)
                    Row {
                        id: pillRow
                        anchors.centerIn: parent
                        spacing: 6
                        Icon { anchors.verticalCenter: parent.verticalCenter; name: pill.modelData.icon; size: 11; color: pill.tone }
                        PlainText { text: pill.modelData.text; font.pixelSize: 12; font.weight: Font.Medium; color: pill.tone }
                    }
                }
            }
        }

        Item {
            id: finishButton
            objectName: "finishButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: finishRow.implicitWidth + 80
            height: finishRow.implicitHeight + 32
            opacity: page.showButton ? 1 : 0
            scale: page.showButton ? 1 : 0.9
            Behavior on opacity { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } }
            Behavior on scale { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } }
            SoftShadow {
                anchors.fill: parent
                color: AppPalette.brandDeep
                cornerRadius: 12
                radius: 20
                offsetY: 6
                opacity: 0.45
            }
            Rectangle {
                anchors.fill: parent
                radius: 12
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: AppPalette.gradientStart }
                    GradientStop { position: 1; color: AppPalette.gradientEnd }
                }
            }
            Row {
                id: finishRow
                anchors.centerIn: parent
                spacing: 10
                Icon { anchors.verticalCenter: parent.verticalCenter; name: "paperplane.fill"; size: 14; color: "white" }
                PlainText { text: "Start Bot + Open Telegram"; font.pixelSize: 16; font.weight: Font.Medium; color: "white" }
                Icon { anchors.verticalCenter: parent.verticalCenter; name: "arrow.right"; size: 14; color: "white" }
            }
            ButtonArea {
                objectName: "finishArea"
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: page.viewModel.finish()
            }
        }
    }

    Component.onCompleted: {
        viewModel.appeared()
        showCheck = true
    }
    SequentialAnimation {
        running: true
        PauseAnimation { duration: 500 }
        PropertyAction { target: page; property: "showLabel"; value: true }
        PauseAnimation { duration: 150 }
        PropertyAction { target: page; property: "showTitle"; value: true }
        PauseAnimation { duration: 200 }
        PropertyAction { target: page; property: "showPills"; value: true }
        PauseAnimation { duration: 200 }
        PropertyAction { target: page; property: "showButton"; value: true }
    }
}
