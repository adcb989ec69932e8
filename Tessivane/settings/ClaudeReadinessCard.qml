import QtQuick
import QtQuick.Controls
import Tessivane

// The content of the "Claude Readiness" section: the state, its next step, and
// the check, install and sign-in buttons the state allows.
Column {
    id: card

    required property ClaudeReadinessModel readiness

    readonly property color toneColour: readiness.tone === "brand" ? AppPalette.brand
                                      : readiness.tone === "success" ? AppPalette.success
                                      : readiness.tone === "warning" ? AppPalette.warning : AppPalette.error

    spacing: 12

    Item {
        width: card.width
        height: Math.max(texts.implicitHeight, symbol.height)

        Icon {
            id: symbol
            objectName: "readinessSymbol"
            anchors.verticalCenter: parent.verticalCenter
            name: card.readiness.symbol
            size: 16
            color: card.toneColour
        }

        Column {
            id: texts
            anchors.left: symbol.right
            anchors.leftMargin: 10
            anchors.right: progress.visible ? progress.left : parent.right
            anchors.rightMargin: progress.visible ? 10 : 0
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            PlainText {
                objectName: "readinessTitle"
                width: parent.width
                text: card.readiness.title
                font.pixelSize: 13
                font.weight: Font.Medium
                // A failure's message may carry its reason: two lines for it.
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            PlainText {
                objectName: "readinessNextStep"
                width: parent.width
                text: card.readiness.nextStep
                font.pixelSize: 11
                color: AppPalette.textTertiary
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            PlainText {
                objectName: "readinessDetails"
                width: parent.width
                visible: card.readiness.details.length > 0
                text: card.readiness.details
                font.pixelSize: 10
                font.family: AppFonts.mono
                color: AppPalette.textTertiary
                wrapMode: Text.WrapAnywhere
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            // Whole and selectable: it is to be copied into a terminal.
            SelectableText {
                objectName: "readinessLoginCommand"
                width: parent.width
                visible: card.readiness.loginCommand.length > 0
                height: visible ? implicitHeight : 0
                text: card.readiness.loginCommand
                font.pixelSize: 11
                font.family: AppFonts.mono
                wrapMode: TextEdit.WrapAnywhere
            }
        }

        BusyIndicator {
            id: progress
            objectName: "readinessProgress"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            visible: card.readiness.isRunning
            running: visible
        }
    }

    Row {
        spacing: 8

        SettingsSmallButton {
            objectName: "runCheckButton"
            label: "Run Check"
            enabled: card.readiness.buttonsEnabled
            onClicked: card.readiness.runCheck()
        }
        SettingsSmallButton {
            objectName: "installClaudeButton"
            label: "Install Claude"
            prominent: true
            visible: card.readiness.showInstall
            enabled: card.readiness.buttonsEnabled
            onClicked: card.readiness.installClaude()
        }
        SettingsSmallButton {
            objectName: "signInButton"
            label: "Sign in to Claude"
            visible: card.readiness.showSignIn
            enabled: card.readiness.buttonsEnabled
            onClicked: card.readiness.signIn()
        }
    }
}
