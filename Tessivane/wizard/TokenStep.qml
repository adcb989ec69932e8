pragma ComponentBehavior: Bound

import QtQuick
import Tessivane

// The token page: the BotFather guide, the token with its shape check, and the
// live check. Continue shows only for a verified token.
Item {
    id: page

    required property TokenStepModel viewModel
    // The height the page needs; a shorter window scrolls it.
    implicitHeight: column.implicitHeight + 48
    readonly property WizardState wizard: viewModel.state

    property bool headerAppeared: false
    property bool contentAppeared: false
    property bool buttonsAppeared: false

    // When a check the user started ends, its outcome comes into view once laid
    // out: the verified bot with Continue, or the error.
    readonly property bool checking: wizard.isTokenVerificationInFlight
    onCheckingChanged: if (!checking) revealSoon.restart()
    Timer { id: revealSoon; interval: 0; onTriggered: page.revealOutcome() }
    function revealOutcome() {
        if (page.viewModel.verified) {
            keepInView.reveal(verifiedSummary)
            keepInView.reveal(continueButton)
        } else if (page.viewModel.errorText.length > 0) {
            keepInView.reveal(verifyError)
        }
    }
    FocusFollower { id: keepInView }

    Column {
        id: column
        anchors.centerIn: parent
        width: parent.width - 48

        StepHeader {
            anchors.horizontalCenter: parent.horizontalCenter
            label: "Connection"
            title: "Your Bot Token"
            subtitle: "Create your bot in Telegram, then paste the token from @BotFather"
            opacity: page.headerAppeared ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 400 } }
        }

        Rectangle {
            id: card
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(620, parent.width)
            height: content.implicitHeight + 48
            radius: 16
            color: AppPalette.white
            border.width: 1
            border.color: AppPalette.shadow
            opacity: page.contentAppeared ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 400 } }

            Column {
                id: content
                x: 24
                y: 24
                width: parent.width - 48
                spacing: 18

                Item { // title row
                    width: parent.width
                    height: Math.max(titles.implicitHeight, botFather.height)
                    Column {
                        id: titles
                        spacing: 4
                        PlainText { text: "Create Your Bot"; font.pixelSize: 21; font.weight: Font.DemiBold }
                        PlainText {
                            text: "Step-by-step in Telegram with @BotFather"
                            font.pixelSize: 12
                            font.weight: Font.Medium
                            color: AppPalette.textSecondary
                        }
                    }
                    Rectangle {
                        id: botFather
                        objectName: "openBotFather"
                        anchors.right: parent.right
                        width: botFatherRow.implicitWidth + 24
                        height: botFatherRow.implicitHeight + 16
                        radius: 10
                        color: AppPalette.brand
                        Row {
                            id: botFatherRow
                            anchors.centerIn: parent
                            spacing: 6
                            Icon { name: "paperplane.fill"; size: 13; color: "white"; anchors.verticalCenter: parent.verticalCenter }
                            PlainText { text: "Open BotFather"; font.pixelSize: 12; font.weight: Font.DemiBold; color: "white" }
                        }
                        ButtonArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: page.viewModel.openBotFather()
                        }
                    }
                }

                Row { // command chips
                    spacing: 8
                    Repeater {
                        model: ["/newbot", "/token"]
                        delegate: Rectangle {
                            id: chip
                            required property string modelData
                            readonly property bool copied: page.viewModel.copiedCommand === modelData
                            width: chipRow.implicitWidth + 22
                            height: chipRow.implicitHeight + 14
                            radius: 10
                            color: copied ? Qt.rgba(AppPalette.success.r, AppPalette.success.g, AppPalette.success.b, 0.14)
                                          : AppPalette.background
                            border.width: 1
                            border.color: copied ? Qt.rgba(AppPalette.success.r, AppPalette.success.g, AppPalette.success.b, 0.3)
                                                 : AppPalette.shadow
                            readonly property color tone: copied ? AppPalette.success
                                                        : chipMouse.containsMouse ? AppPalette.textPrimary
                                                                                  : AppPalette.textSecondary
                            Row {
                                id: chipRow
                                anchors.centerIn: parent
                                spacing: 6
                                Icon {
                                    name: chip.copied ? "checkmark" : "doc.on.doc"
                                    size: 12
                                    color: chip.tone
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                PlainText {
                                    text: chip.modelData
                                    font.pixelSize: 12
                                    font.weight: Font.DemiBold
                                    font.family: AppFonts.mono
                                    color: chip.tone
                                }
                            }
                            ButtonArea {
                                id: chipMouse
                                anchors.fill: parent
                                hoverEnabled: true
                                cursorShape: Qt.PointingHandCursor
                                onClicked: page.viewModel.copyCommand(chip.modelData)
                            }
                        }
                    }
                }

                PlainText {
                    objectName: "copiedCaption"
                    visible: page.viewModel.copiedCaption.length > 0
                    text: page.viewModel.copiedCaption
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    font.family: AppFonts.mono
                    color: AppPalette.success
                }

                Row { // the guide in two columns
                    width: parent.width
                    spacing: 8
                    Repeater {
                        model: { const steps = Array.from(page.viewModel.guideSteps); return [steps.slice(0, 4), steps.slice(4)] }
                        delegate: Column {
                            id: guideColumn
                            required property var modelData
                            required property int index
                            width: (content.width - 8) / 2
                            spacing: 8
                            Repeater {
                                model: guideColumn.modelData
                                delegate: Row {
                                    id: guideRow
                                    required property string modelData
                                    required property int index
                                    spacing: 10
                                    Rectangle {
                                        width: 22; height: 22; radius: 11
                                        color: AppPalette.brand
                                        PlainText {
                                            anchors.centerIn: parent
                                            text: String(guideRow.index + 1 + guideColumn.index * 4)
                                            font.pixelSize: 12
                                            font.bold: true
                                            color: "white"
                                        }
                                    }
                                    PlainText {
                                        width: guideColumn.width - 32
                                        text: guideRow.modelData
                                        wrapMode: Text.WordWrap
                                        font.pixelSize: 12
                                        font.weight: Font.Medium
                                        color: AppPalette.textSecondary
                                    }
                                }
                            }
                        }
                    }
                }

                Rectangle { // the warning
                    width: parent.width
                    height: warning.implicitHeight + 20
                    radius: 10
                    color: Qt.rgba(AppPalette.error.r, AppPalette.error.g, AppPalette.error.b, 0.08)
                    border.width: 1
                    border.color: Qt.rgba(AppPalette.error.r, AppPalette.error.g, AppPalette.error.b, 0.2)
                    Row {
                        x: 12
                        y: 10
                        spacing: 10
                        Icon { name: "exclamationmark.triangle.fill"; size: 17; color: AppPalette.error }
                        PlainText {
                            id: warning
                            width: content.width - 24 - 27
                            wrapMode: Text.WordWrap
                            text: "Keep your token private \u2014 anyone with it controls your bot. Send /token to @BotFather to recover it."
                            font.pixelSize: 12
                            font.weight: Font.Medium
                            color: AppPalette.error
                        }
                    }
                }

                Rectangle { width: parent.width; height: 1; color: AppPalette.shadow }

                PlainText { text: "Paste your token"; font.pixelSize: 13; font.weight: Font.DemiBold }

                WizardTextField {
                    id: tokenField
                    objectName: "tokenField"
                    label: "Bot Token"
                    placeholder: "123456789:ABCdefGHI..."
                    masked: true
                    text: page.wizard.token
                    validity: page.viewModel.fieldValidity
                    hint: page.viewModel.hint
                    onTextChanged: if (page.wizard.token !== text) page.wizard.token = text
                }

                Row { // the format row
                    objectName: "formatRow"
                    visible: !page.viewModel.tokenEmpty
                    leftPadding: 4
                    spacing: 8
                    Icon {
                        name: page.viewModel.formatValid ? "checkmark.circle.fill" : "xmark.circle.fill"
                        size: 18
                        color: page.viewModel.formatValid ? AppPalette.success : AppPalette.error
                    }
                    PlainText {
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.viewModel.formatRowText
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: page.viewModel.formatValid ? AppPalette.success : AppPalette.error
                    }
                }

                Row { // verify
                    spacing: 10
                    Rectangle {
                        objectName: "verifyButton"
                        width: verifyRow.implicitWidth + 28
                        height: verifyRow.implicitHeight + 20
                        radius: 10
                        color: AppPalette.brand
                        opacity: page.viewModel.canVerify ? 1.0 : 0.7
                        Row {
                            id: verifyRow
                            anchors.centerIn: parent
                            spacing: 6
                            Icon {
                                id: verifyIcon
                                objectName: "verifyIcon"
                                name: page.wizard.isTokenVerificationInFlight ? "arrow.clockwise" : "checkmark.seal.fill"
                                size: 14
                                color: "white"
                                anchors.verticalCenter: parent.verticalCenter
                                RotationAnimation on rotation {
                                    running: page.wizard.isTokenVerificationInFlight
                                    from: 0; to: 360; duration: 900; loops: Animation.Infinite
                                    // A stopped turn would leave the seal tilted.
                                    onStopped: verifyIcon.rotation = 0
                                }
                            }
                            PlainText {
                                text: page.viewModel.verifyLabel
                                font.pixelSize: 13
                                font.weight: Font.DemiBold
                                color: "white"
                            }
                        }
                        ButtonArea {
                            objectName: "verifyArea"
                            anchors.fill: parent
                            enabled: page.viewModel.canVerify
                            cursorShape: Qt.PointingHandCursor
                            onClicked: page.viewModel.verify()
                        }
                    }
                    Column {
                        id: verifiedSummary
                        objectName: "verifiedSummary"
                        visible: page.viewModel.verified
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        PlainText {
                            text: page.viewModel.verifiedUsername
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                            color: AppPalette.success
                        }
                        PlainText {
                            text: "Bot verified and ready"
                            font.pixelSize: 11
                            color: AppPalette.textSecondary
                        }
                    }
                }

                PlainText {
                    id: verifyError
                    objectName: "verifyError"
                    visible: page.viewModel.errorText.length > 0
                    width: parent.width
                    wrapMode: Text.WordWrap
                    topPadding: 2
                    text: page.viewModel.errorText
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: AppPalette.error
                }
            }
        }

        Item { width: 1; height: 16 }
        PrimaryButton {
            id: continueButton
            objectName: "continueButton"
            anchors.horizontalCenter: parent.horizontalCenter
            label: "Continue"
            disabled: !page.viewModel.continueEnabled
            opacity: page.buttonsAppeared ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 400 } }
            onClicked: page.viewModel.continueToNext()
        }
        Item { width: 1; height: 20 }
    }

    StagedEntrance { page: page }
}
