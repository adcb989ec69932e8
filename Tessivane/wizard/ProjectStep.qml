import QtQuick
import QtQuick.Dialogs
import Tessivane

// The project page: the folder typed or picked, its status on disk, and
// Continue for a folder that can be used.
Item {
    id: page

    required property ProjectStepModel viewModel
    // The height the page needs; a shorter window scrolls it.
    implicitHeight: column.implicitHeight + 48
    readonly property WizardState wizard: viewModel.state

    property bool headerAppeared: false
    property bool fieldAppeared: false
    property bool buttonsAppeared: false

    readonly property color toneColour: viewModel.statusTone === "success" ? AppPalette.success
                                      : viewModel.statusTone === "error" ? AppPalette.error : AppPalette.textTertiary

    Column {
        id: column
        anchors.centerIn: parent
        width: parent.width - 48

        StepHeader {
            anchors.horizontalCenter: parent.horizontalCenter
            label: "Workspace"
            title: "Your Project"
            subtitle: "Choose the project folder Claude will work in through your Telegram bot"
            opacity: page.headerAppeared ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 400 } }
        }

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(520, parent.width)
            height: card.implicitHeight + 48
            radius: 16
            color: AppPalette.white
            border.width: 1
            border.color: AppPalette.shadow
            opacity: page.fieldAppeared ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 400 } }

            Column {
                id: card
                x: 24
                y: 24
                width: parent.width - 48
                spacing: 12

                PlainText {
                    text: "DIRECTORY PATH"
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    font.letterSpacing: 0.8
                    color: AppPalette.textSecondary
                }

                Row {
                    spacing: 10
                    Item {
                        width: card.width - browse.width - 10
                        height: pathInput.implicitHeight + 28
                        anchors.verticalCenter: parent.verticalCenter
                        Rectangle {
                            anchors.fill: parent
                            anchors.margins: -4
                            radius: 16
                            color: "transparent"
                            border.width: 4
                            border.color: page.viewModel.fieldTone === "neutral" ? "transparent" : page.toneColour
                            opacity: page.viewModel.fieldTone === "success" ? 0.15 : 0.2
                        }
                        Rectangle {
                            objectName: "pathFrame"
                            anchors.fill: parent
                            radius: 12
                            color: AppPalette.canvas
                            // Thicker while it has the keyboard: brand blue, or the status colour.
                            border.width: pathInput.activeFocus ? 2 : 1
                            border.color: page.viewModel.fieldTone !== "neutral" ? page.toneColour
                                        : pathInput.activeFocus ? AppPalette.brand : AppPalette.shadow
                        }
                        TextInput {
                            id: pathInput
                            objectName: "pathInput"
                            anchors.fill: parent
                            anchors.margins: 14
                            verticalAlignment: TextInput.AlignVCenter
                            clip: true
                            selectByMouse: true
                            activeFocusOnTab: true
                            font.family: AppFonts.mono
                            font.pixelSize: 14
                            color: AppPalette.textPrimary
                            text: page.wizard.projectDir
                            onTextChanged: if (page.wizard.projectDir !== text) page.wizard.projectDir = text
                        }
                        PlainText {
                            anchors.fill: pathInput
                            verticalAlignment: Text.AlignVCenter
                            visible: pathInput.text.length === 0
                            text: "/home/you/projects/my-app"
                            font: pathInput.font
                            color: AppPalette.textTertiary
                        }
                    }
                    Rectangle {
                        id: browse
                        objectName: "browseButton"
                        width: browseRow.implicitWidth + 36
                        height: browseRow.implicitHeight + 24
                        radius: 10
                        color: AppPalette.brand
                        anchors.verticalCenter: parent.verticalCenter
                        Row {
                            id: browseRow
                            anchors.centerIn: parent
                            spacing: 6
                            Icon { name: "folder.fill"; size: 13; color: "white"; anchors.verticalCenter: parent.verticalCenter }
                            PlainText { text: "Browse"; font.pixelSize: 13; font.weight: Font.Medium; color: "white" }
                        }
                        ButtonArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: picker.open()
                        }
                    }
                }

                Row {
                    objectName: "statusRow"
                    spacing: 6
                    Icon {
                        visible: page.viewModel.statusIcon.length > 0
                        name: page.viewModel.statusIcon
                        size: 12
                        color: page.viewModel.statusIcon === "folder.badge.plus" ? AppPalette.brand : AppPalette.success
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    PlainText {
                        objectName: "statusText"
                        text: page.viewModel.statusText
                        font.pixelSize: 12
                        font.weight: Font.Light
                        color: page.toneColour
                    }
                }
            }
        }

        Item { width: 1; height: 28 }
        PrimaryButton {
            objectName: "continueButton"
            anchors.horizontalCenter: parent.horizontalCenter
            label: "Continue"
            disabled: !page.viewModel.continueEnabled
            opacity: page.buttonsAppeared ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 400 } }
            onClicked: page.viewModel.continueToNext()
        }
    }

    FolderDialog {
        id: picker
        objectName: "folderPicker"
        onAccepted: page.viewModel.folderPicked(selectedFolder)
    }

    StagedEntrance { page: page; flags: ["headerAppeared", "fieldAppeared", "buttonsAppeared"] }
}
