pragma ComponentBehavior: Bound

import QtQuick
import Tessivane

// The voice method page: the two transcription cards, the OpenAI key, the
// spoken-replies switch, Continue and the skip link.
Item {
    id: page

    required property VoiceMethodStepModel viewModel
    readonly property WizardState wizard: viewModel.state
    // The height the page needs; a shorter window scrolls it.
    implicitHeight: column.implicitHeight + 48

    property bool headerAppeared: false
    property bool card1Appeared: false
    property bool card2Appeared: false
    property bool toggleAppeared: false
    property bool buttonsAppeared: false

    Column {
        id: column
        anchors.centerIn: parent
        width: parent.width - 48

        StepHeader {
            anchors.horizontalCenter: parent.horizontalCenter
            label: "Voice"
            title: "Voice Transcription"
            subtitle: "Talk to Claude with voice messages, powered by Whisper"
            opacity: page.headerAppeared ? 1 : 0
            transform: Translate { y: page.headerAppeared ? 0 : 16; Behavior on y { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } } }
            Behavior on opacity { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } }
        }

        Row {
            id: cards
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(520, parent.width)
            spacing: 16
            bottomPadding: 16
            Repeater {
                model: page.viewModel.cards
                DarkVoiceCard {
                    id: voiceCard
                    required property int index
                    required property var modelData
                    entry: modelData
                    objectName: "voiceCard-" + modelData.method
                    width: (cards.width - cards.spacing) / 2
                    height: cards.tallest
                    isSelected: page.viewModel.selectedMethod === modelData.method
                    readonly property bool appeared: voiceCard.index === 0 ? page.card1Appeared : page.card2Appeared
                    opacity: voiceCard.appeared ? 1 : 0
                    transform: Translate { x: voiceCard.appeared ? 0 : (voiceCard.index === 0 ? -30 : 30); Behavior on x { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } } }
                    Behavior on opacity { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } }
                    onTapped: page.viewModel.choose(modelData.method)
                }
            }
            readonly property real tallest: {
                let result = 0
                for (let i = 0; i < children.length; ++i)
                    result = Math.max(result, children[i].implicitHeight || 0)
                return result
            }
        }

        Item {
            id: keyArea
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(480, parent.width)
            height: page.viewModel.keyFieldShown ? keyField.implicitHeight + 16 : 0
            opacity: page.viewModel.keyFieldShown ? 1 : 0
            visible: opacity > 0
            clip: true
            Behavior on height { NumberAnimation { duration: 300; easing.type: Easing.OutCubic } }
            Behavior on opacity { NumberAnimation { duration: 300 } }
            WizardTextField {
                id: keyField
                objectName: "openaiKeyField"
                width: parent.width
                y: page.viewModel.keyFieldShown ? 0 : -12
                label: "OpenAI API Key"
                placeholder: "sk-..."
                masked: true
                text: page.wizard.openaiKey
                hint: "Used only for Whisper transcription"
                onTextChanged: if (page.wizard.openaiKey !== text) page.wizard.openaiKey = text
                Behavior on y { NumberAnimation { duration: 300; easing.type: Easing.OutCubic } }
            }
        }

        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(520, parent.width)
            spacing: 8
            bottomPadding: 16
            opacity: page.toggleAppeared ? 1 : 0
            transform: Translate { y: page.toggleAppeared ? 0 : 12; Behavior on y { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } } }
            Behavior on opacity { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } }

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 6
                Icon { anchors.verticalCenter: parent.verticalCenter; name: "speaker.wave.3.fill"; size: 11; color: AppPalette.brand }
                PlainText {
                    text: "VOICE REPLIES (BETA)"
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    font.letterSpacing: 1.2
                    color: AppPalette.brand
                }
            }
            Rectangle {
                width: parent.width
                height: panelRow.implicitHeight + 32
                radius: 14
                color: AppPalette.white
                border.width: 1
                border.color: page.wizard.voiceReplyEnabled
                              ? Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.3) : AppPalette.shadow
                Item {
                    id: panelRow
                    x: 16
                    y: 16
                    width: parent.width - 32
                    implicitHeight: Math.max(panelTexts.implicitHeight, replySwitch.implicitHeight)
                    Column {
                        id: panelTexts
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - replySwitch.width - 16
                        spacing: 4
                        PlainText { text: "Let Claude respond with voice notes"; font.pixelSize: 14; font.weight: Font.Medium }
                        PlainText {
                            width: parent.width
                            text: "Powered by Piper TTS · Runs locally · ~100 MB download"
                            font.pixelSize: 12
                            font.weight: Font.Light
                            color: AppPalette.textTertiary
                            wrapMode: Text.WordWrap
                        }
                    }
                    WizardSwitch {
                        id: replySwitch
                        objectName: "voiceReplySwitch"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        checked: page.wizard.voiceReplyEnabled
                        onToggled: checked => page.viewModel.setVoiceReplyEnabled(checked)
                    }
                }
            }
        }

        PrimaryButton {
            objectName: "continueButton"
            anchors.horizontalCenter: parent.horizontalCenter
            label: "Continue"
            disabled: !page.viewModel.continueEnabled
            opacity: page.buttonsAppeared ? 1 : 0
            transform: Translate { y: page.buttonsAppeared ? 0 : 12; Behavior on y { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } } }
            Behavior on opacity { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } }
            onClicked: page.viewModel.continueToNext()
        }
        Item { width: 1; height: 10 }
        PlainText {
            objectName: "skipLink"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Skip voice transcription"
            font.pixelSize: 13
            font.weight: Font.Light
            color: AppPalette.textTertiary
            opacity: page.buttonsAppeared ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 500 } }
            // Its ring is drawn around the words without moving them: over the room
            // the words' line leaves above the letters (no nearer to Continue's
            // shadow), and a little wider and lower, clear of the letters.
            ButtonArea {
                anchors.fill: parent
                anchors.leftMargin: -2
                anchors.rightMargin: -2
                anchors.bottomMargin: -2
                focusOutset: 4
                cursorShape: Qt.PointingHandCursor
                onClicked: page.viewModel.skip()
            }
        }
    }

    SequentialAnimation {
        running: true
        PauseAnimation { duration: 50 }
        PropertyAction { target: page; property: "headerAppeared"; value: true }
        PauseAnimation { duration: 100 }
        PropertyAction { target: page; property: "card1Appeared"; value: true }
        PauseAnimation { duration: 100 }
        PropertyAction { target: page; property: "card2Appeared"; value: true }
        PauseAnimation { duration: 50 }
        PropertyAction { target: page; property: "toggleAppeared"; value: true }
        PauseAnimation { duration: 100 }
        PropertyAction { target: page; property: "buttonsAppeared"; value: true }
    }
}
