pragma ComponentBehavior: Bound

import QtQuick
import Tessivane

// The readiness page: the status card with its phases, a failure's details, the
// primary action of the moment and Continue once Claude is ready.
Item {
    id: page

    required property ClaudeSetupStepModel viewModel
    // The height the page needs; a shorter window scrolls it.
    implicitHeight: column.implicitHeight + 48

    property bool showDetails: false

    function tint(name) {
        return name === "brand" ? AppPalette.brand : name === "success" ? AppPalette.success
             : name === "error" ? AppPalette.error : AppPalette.textTertiary
    }

    Column {
        id: column
        anchors.centerIn: parent
        width: parent.width - 48

        StepHeader {
            anchors.horizontalCenter: parent.horizontalCenter
            label: "Claude Readiness"
            title: "Prepare Claude"
            subtitle: "We’ll verify installation, sign-in, and run a live health check before finishing setup"
        }

        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(620, parent.width)
            height: card.height + 24

            Rectangle {
                id: card
                objectName: "statusCard"
                width: parent.width
                height: cardContent.implicitHeight + 40
                radius: 16
                color: AppPalette.white
                border.width: 1
                border.color: AppPalette.shadow

                Column {
                    id: cardContent
                    x: 20
                    y: 20
                    width: parent.width - 40
                    spacing: 16

                    Item {
                        width: parent.width
                        height: Math.max(statusText.implicitHeight, 20)
                        Icon {
                            id: statusIcon
                            objectName: "statusIcon"
                            anchors.verticalCenter: parent.verticalCenter
                            name: page.viewModel.statusIcon
                            size: 16
                            color: page.tint(page.viewModel.statusColor)
                        }
                        PlainText {
                            id: statusText
                            objectName: "statusText"
                            anchors.left: statusIcon.right
                            anchors.leftMargin: 10
                            anchors.right: runningSpinner.left
                            anchors.rightMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            text: page.viewModel.statusText
                            font.pixelSize: 14
                            font.weight: Font.Medium
                            wrapMode: Text.WordWrap
                        }
                        WizardSpinner {
                            id: runningSpinner
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            visible: page.viewModel.isRunning
                        }
                    }

                    Rectangle { // the progress bar
                        width: parent.width
                        height: 4
                        radius: 2
                        color: AppPalette.border
                        Rectangle {
                            width: parent.width * Math.max(0, Math.min(1, page.viewModel.progress))
                            height: parent.height
                            radius: 2
                            color: AppPalette.brand
                            Behavior on width { NumberAnimation { duration: 250 } }
                        }
                    }

                    Column {
                        id: phaseColumn
                        width: parent.width
                        spacing: 10
                        Repeater {
                            model: page.viewModel.phases
                            Rectangle {
                                id: phaseRow
                                required property var modelData
                                readonly property color tone: page.tint(modelData.color)
                                objectName: "phase-" + modelData.phase
                                width: phaseColumn.width
                                height: 24 + 16
                                radius: 10
                                color: AppPalette.background
                                Icon {
                                    id: phaseIcon
                                    x: 12 + (24 - width) / 2
                                    anchors.verticalCenter: parent.verticalCenter
                                    name: phaseRow.modelData.icon
                                    size: 12
                                    color: phaseRow.tone
                                }
                                PlainText {
                                    x: 12 + 24 + 10
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: phaseRow.modelData.title
                                    font.pixelSize: 13
                                    font.weight: Font.Medium
                                }
                                Rectangle {
                                    anchors.right: parent.right
                                    anchors.rightMargin: 12
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: badge.implicitWidth + 16
                                    height: badge.implicitHeight + 8
                                    radius: height / 2
                                    color: Qt.rgba(phaseRow.tone.r, phaseRow.tone.g, phaseRow.tone.b, 0.12)
                                    PlainText {
                                        id: badge
                                        objectName: "phaseBadge"
                                        anchors.centerIn: parent
                                        text: phaseRow.modelData.badge
                                        font.pixelSize: 11
                                        font.weight: Font.DemiBold
                                        color: phaseRow.tone
                                    }
                                }
                            }
                        }
                    }

                    Rectangle {
                        objectName: "failureBox"
                        visible: page.viewModel.failed
                        width: parent.width
                        height: visible ? failure.implicitHeight + 24 : 0
                        radius: 12
                        color: Qt.rgba(AppPalette.error.r, AppPalette.error.g, AppPalette.error.b, 0.08)
                        border.width: 1
                        border.color: Qt.rgba(AppPalette.error.r, AppPalette.error.g, AppPalette.error.b, 0.2)
                        Column {
                            id: failure
                            x: 12
                            y: 12
                            width: parent.width - 24
                            spacing: 10
                            PlainText {
                                objectName: "failureMessage"
                                width: parent.width
                                text: page.viewModel.failureMessage
                                font.pixelSize: 13
                                font.weight: Font.DemiBold
                                color: AppPalette.error
                                wrapMode: Text.WordWrap
                            }
                            PlainText {
                                objectName: "recoveryText"
                                width: parent.width
                                text: "Next step: " + page.viewModel.recovery
                                font.pixelSize: 12
                                font.weight: Font.Medium
                                color: AppPalette.textSecondary
                                wrapMode: Text.WordWrap
                            }
                            PlainText {
                                objectName: "detailsToggle"
                                visible: page.viewModel.details.length > 0
                                text: page.showDetails ? "Hide technical details" : "Show technical details"
                                font.pixelSize: 12
                                font.weight: Font.Medium
                                color: AppPalette.brand
                                ButtonArea {
                                    anchors.fill: parent
                                    cursorShape: Qt.PointingHandCursor
                                    onClicked: page.showDetails = !page.showDetails
                                }
                            }
                            Rectangle {
                                visible: page.showDetails && page.viewModel.details.length > 0
                                width: parent.width
                                height: Math.min(100, detailsText.implicitHeight + 20)
                                radius: 8
                                color: AppPalette.background
                                clip: true
                                Flickable {
                                    anchors.fill: parent
                                    anchors.margins: 10
                                    contentHeight: detailsText.implicitHeight
                                    boundsBehavior: Flickable.StopAtBounds
                                    SelectableText {
                                        id: detailsText
                                        objectName: "detailsText"
                                        width: parent.width
                                        text: page.viewModel.details
                                        font.pixelSize: 11
                                        font.family: AppFonts.mono
                                        color: AppPalette.textTertiary
                                        wrapMode: Text.WrapAnywhere
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            topPadding: 4
            PrimaryButton {
                objectName: "primaryButton"
                label: page.viewModel.primaryLabel
                // Disabled, so not there at all, while a check runs: it waits for the check.
                disabled: page.viewModel.primaryLabel.length === 0 || page.viewModel.isRunning
                onClicked: page.viewModel.primaryAction()
            }
            PrimaryButton {
                objectName: "continueButton"
                label: "Continue"
                disabled: !page.viewModel.continueEnabled
                onClicked: page.viewModel.continueToNext()
            }
        }

        PlainText {
            objectName: "apiKeyLink"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: page.viewModel.apiKeyLinkShown
            topPadding: 8
            text: "Or use an API Key instead"
            font.pixelSize: 12
            font.weight: Font.Medium
            color: AppPalette.brand
            ButtonArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: page.viewModel.openAPIKeysPage()
            }
        }
        PlainText {
            objectName: "loginHint"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: page.viewModel.loginHintShown
            topPadding: 10
            text: page.viewModel.loginHint
            font.pixelSize: 12
            font.weight: Font.Medium
            color: AppPalette.textTertiary
        }
        Rectangle {
            objectName: "loginCommandBox"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: page.viewModel.loginCommand.length > 0
            width: Math.min(loginCommandText.implicitWidth + 20, 620)
            height: visible ? loginCommandText.implicitHeight + 16 : 0
            radius: 8
            color: AppPalette.white
            border.width: 1
            border.color: AppPalette.shadow
            SelectableText {
                id: loginCommandText
                objectName: "loginCommandText"
                x: 10
                y: 8
                width: parent.width - 20
                text: page.viewModel.loginCommand
                font.pixelSize: 12
                font.family: AppFonts.mono
                color: AppPalette.textPrimary
                wrapMode: Text.WrapAnywhere
            }
        }
    }

    Component.onCompleted: viewModel.appeared()
}
