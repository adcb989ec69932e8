pragma ComponentBehavior: Bound

import QtQuick
import Tessivane

// The download page of the Whisper model and of the voice: a large percentage,
// the bar, the flow's message, one row per phase and, after a failure, Retry.
Item {
    id: page

    required property DownloadStepModel viewModel
    // The height the page needs; a shorter window scrolls it.
    implicitHeight: column.implicitHeight + 48

    property bool headerAppeared: false
    property bool progressAppeared: false
    property bool cardsAppeared: false

    // A failure takes the keyboard to Retry, wherever it was: Return retries. The
    // error section going as a run starts, the keyboard in it stays on the page,
    // not on a button no one sees.
    readonly property bool failed: viewModel.hasError
    onFailedChanged: {
        // The page going out keeps its hands off the keyboard.
        if (!page.enabled)
            return
        if (page.failed)
            retryButton.forceActiveFocus(Qt.OtherFocusReason)
        else if (page.holdsKeyboard(errorSection))
            page.forceActiveFocus(Qt.OtherFocusReason)
    }
    function holdsKeyboard(area: Item): bool {
        for (let i = page.Window.activeFocusItem; i; i = i.parent) {
            if (i === area)
                return true
        }
        return false
    }

    EmojiStarfieldBackground {
        objectName: "starfield"
        anchors.fill: parent
        visible: page.viewModel.whisper
        opacity: 0.7
    }

    Column {
        id: column
        anchors.centerIn: parent
        width: parent.width - 48

        StepHeader {
            anchors.horizontalCenter: parent.horizontalCenter
            label: "Setting Up"
            title: page.viewModel.title
            subtitle: page.viewModel.subtitle
            opacity: page.headerAppeared ? 1 : 0
            transform: Translate { y: page.headerAppeared ? 0 : 16; Behavior on y { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } } }
            Behavior on opacity { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } }
        }

        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(460, parent.width)
            spacing: 24

            PlainText {
                objectName: "percent"
                anchors.horizontalCenter: parent.horizontalCenter
                text: page.viewModel.percent + "%"
                font.pixelSize: 36
                font.family: AppFonts.mono
                color: page.viewModel.isComplete ? AppPalette.success : AppPalette.textPrimary
                scale: page.viewModel.isComplete ? 1.05 : 1
                opacity: page.progressAppeared ? 1 : 0
                Behavior on scale { NumberAnimation { duration: 300; easing.type: Easing.OutCubic } }
                Behavior on color { ColorAnimation { duration: 300 } }
                Behavior on opacity { NumberAnimation { duration: 500 } }
            }

            DarkProgressBar {
                objectName: "progressBar"
                width: parent.width
                progress: page.viewModel.progress
                isDone: page.viewModel.isComplete
                hasError: page.viewModel.hasError
                opacity: page.progressAppeared ? 1 : 0
                transform: Translate { y: page.progressAppeared ? 0 : 8; Behavior on y { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } } }
                Behavior on opacity { NumberAnimation { duration: 500 } }
            }

            PlainText {
                objectName: "statusLine"
                width: parent.width
                text: page.viewModel.currentMessage
                font.pixelSize: 13
                font.weight: Font.Light
                color: AppPalette.textTertiary
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                opacity: page.progressAppeared ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: 500 } }
            }

            Column {
                id: phaseColumn
                width: parent.width
                spacing: 10
                opacity: page.cardsAppeared ? 1 : 0
                transform: Translate { y: page.cardsAppeared ? 0 : 12; Behavior on y { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } } }
                Behavior on opacity { NumberAnimation { duration: 500 } }
                Repeater {
                    model: page.viewModel.phases
                    DarkPhaseRow {
                        required property var modelData
                        objectName: "phase-" + modelData.phase
                        width: phaseColumn.width
                        entry: modelData
                    }
                }
            }

            Column {
                id: errorSection
                objectName: "errorSection"
                width: parent.width
                spacing: 14
                // There at once when a failure shows, so Retry can take the keyboard.
                visible: page.failed || opacity > 0
                opacity: page.failed ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: 250 } }

                Rectangle {
                    width: parent.width
                    height: errorRow.implicitHeight + 28
                    radius: 12
                    color: Qt.rgba(AppPalette.error.r, AppPalette.error.g, AppPalette.error.b, 0.08)
                    border.width: 1
                    border.color: Qt.rgba(AppPalette.error.r, AppPalette.error.g, AppPalette.error.b, 0.15)
                    Row {
                        id: errorRow
                        x: 14
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 28
                        spacing: 8
                        Icon { name: "exclamationmark.triangle.fill"; size: 14; color: AppPalette.error }
                        PlainText {
                            objectName: "errorText"
                            width: parent.width - 22
                            text: page.viewModel.errorMessage
                            font.pixelSize: 13
                            color: AppPalette.error
                            wrapMode: Text.WordWrap
                        }
                    }
                }
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 12
                    PrimaryButton {
                        objectName: "downloadBackButton"
                        visible: page.viewModel.backLabel.length > 0
                        label: page.viewModel.backLabel
                        onClicked: page.viewModel.goBack()
                    }
                    PrimaryButton {
                        id: retryButton
                        objectName: "retryButton"
                        label: "Retry"
                        onClicked: page.viewModel.retry()
                    }
                }
            }
        }
    }

    SequentialAnimation {
        running: true
        PauseAnimation { duration: 50 }
        PropertyAction { target: page; property: "headerAppeared"; value: true }
        PauseAnimation { duration: 100 }
        PropertyAction { target: page; property: "progressAppeared"; value: true }
        PauseAnimation { duration: 100 }
        PropertyAction { target: page; property: "cardsAppeared"; value: true }
    }
    Component.onCompleted: viewModel.appeared()
}
