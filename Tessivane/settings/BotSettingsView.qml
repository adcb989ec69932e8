pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Tessivane

// A bot's Settings tab: model, permissions, voice input, voice reply and the
// agent SDK, each change saved at once; a restart banner while the bot runs.
Item {
    id: view

    required property BotSettingsViewModel viewModel
    property bool appeared: false

    Component.onCompleted: {
        appeared = true;
        viewModel.appear();
    }

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: "#f4f8fc" }
            GradientStop { position: 1; color: "#edf2f7" }
        }
    }

    Flickable {
        id: page
        objectName: "botSettingsPage"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        opacity: view.appeared ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 400; easing.type: Easing.OutCubic } }
        transform: Translate {
            y: view.appeared ? 0 : 12
            Behavior on y { NumberAnimation { duration: 400; easing.type: Easing.OutCubic } }
        }

        Column {
            id: column
            width: Math.min(560, page.width - 48)
            x: (page.width - width) / 2
            y: 24
            spacing: 20

            Rectangle {
                id: banner
                objectName: "restartBanner"
                width: column.width
                height: visible ? bannerRow.implicitHeight + 28 : 0
                visible: view.viewModel.showRestartBanner
                radius: 12
                color: Qt.rgba(0.961, 0.651, 0.137, 0.08)
                border.width: 1
                border.color: Qt.rgba(0.961, 0.651, 0.137, 0.2)

                Row {
                    id: bannerRow
                    x: 14
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 28
                    spacing: 10
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "arrow.clockwise.circle.fill"
                        size: 18
                        color: AppPalette.warning
                    }
                    PlainText {
                        anchors.verticalCenter: parent.verticalCenter
                        width: bannerRow.width - 28 - restartButton.width - 20
                        text: "Restart bot to apply changes"
                        font.pixelSize: 13
                        font.weight: Font.Medium
                        elide: Text.ElideRight
                    }
                    Rectangle {
                        id: restartButton
                        objectName: "restartNowButton"
                        anchors.verticalCenter: parent.verticalCenter
                        width: restartText.implicitWidth + 28
                        height: restartText.implicitHeight + 14
                        radius: height / 2
                        color: AppPalette.brand
                        PlainText {
                            id: restartText
                            anchors.centerIn: parent
                            text: "Restart Now"
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                            color: AppPalette.white
                        }
                        ButtonArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: view.viewModel.restartNow()
                        }
                    }
                }
            }

            SettingsFormCard {
                width: column.width
                title: "Model"
                symbol: "cpu"
                tint: AppPalette.brand

                PlainText {
                    width: parent.width
                    text: "CURRENT GENERATION"
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                    font.letterSpacing: 0.5
                    color: AppPalette.textTertiary
                }
                Row {
                    id: currentRow
                    width: parent.width
                    spacing: 8
                    Repeater {
                        model: view.viewModel.currentGeneration
                        delegate: SettingsModelCard {
                            id: currentCard
                            required property var modelData
                            entry: currentCard.modelData
                            width: (currentRow.width - 16) / 3
                            selected: view.viewModel.selectedModel === currentCard.modelData.id
                            onChosen: view.viewModel.selectedModel = currentCard.modelData.id
                        }
                    }
                }
                Item {
                    objectName: "previousGenerationToggle"
                    width: disclosure.implicitWidth
                    height: disclosure.implicitHeight
                    Row {
                        id: disclosure
                        spacing: 4
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            name: view.viewModel.previousGenerationExpanded ? "chevron.down" : "chevron.right"
                            size: 10
                            color: AppPalette.textTertiary
                        }
                        PlainText {
                            text: "Previous generation"
                            font.pixelSize: 11
                            font.weight: Font.Medium
                            color: AppPalette.textTertiary
                        }
                    }
                    ButtonArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: view.viewModel.previousGenerationExpanded = !view.viewModel.previousGenerationExpanded
                    }
                }
                Row {
                    id: previousRow
                    width: parent.width
                    spacing: 8
                    visible: view.viewModel.previousGenerationExpanded
                    Repeater {
                        model: view.viewModel.previousGeneration
                        delegate: SettingsModelCard {
                            id: previousCard
                            required property var modelData
                            entry: previousCard.modelData
                            width: (previousRow.width - 8) / 2
                            selected: view.viewModel.selectedModel === previousCard.modelData.id
                            onChosen: view.viewModel.selectedModel = previousCard.modelData.id
                        }
                    }
                }
            }

            SettingsFormCard {
                width: column.width
                title: "Permissions"
                symbol: "shield.checkered"
                tint: "#6366f1"

                SettingsSegmentedPicker {
                    objectName: "permissionPicker"
                    width: parent.width
                    options: [{ value: "interactive", text: "Interactive" }, { value: "autoAllow", text: "Auto-Allow" }]
                    value: view.viewModel.permissionMode
                    onPicked: (value) => view.viewModel.permissionMode = value
                }
                PlainText {
                    width: parent.width
                    text: view.viewModel.permissionDescription
                    font.pixelSize: 12
                    color: AppPalette.textSecondary
                    wrapMode: Text.Wrap
                }
            }

            SettingsFormCard {
                width: column.width
                title: "Voice Input"
                symbol: "waveform"
                tint: "#ec4899"

                Row {
                    width: parent.width
                    spacing: 10
                    PlainText {
                        id: methodLabel
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Transcription method"
                        font.pixelSize: 13
                    }
                    SettingsSegmentedPicker {
                        objectName: "transcriptionPicker"
                        width: parent.width - methodLabel.width - 10
                        options: [{ value: "none", text: "None" }, { value: "openai", text: "OpenAI API" },
                                  { value: "local", text: "Local Whisper" }]
                        value: view.viewModel.whisperMethod
                        onPicked: (value) => view.viewModel.whisperMethod = value
                    }
                }
                Column {
                    objectName: "modelSizeMenu"
                    visible: view.viewModel.showModelSize
                    spacing: 6
                    PlainText {
                        text: "Model size"
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                        color: AppPalette.textTertiary
                    }
                    ComboBox {
                        width: 200
                        model: view.viewModel.whisperSizeOptions
                        textRole: "text"
                        currentIndex: view.viewModel.whisperModelSizeIndex
                        onActivated: (index) => view.viewModel.selectWhisperModelSizeAt(index)
                    }
                }
                PlainText {
                    width: parent.width
                    text: view.viewModel.transcriptionDescription
                    font.pixelSize: 12
                    color: AppPalette.textSecondary
                    wrapMode: Text.Wrap
                }
            }

            SettingsFormCard {
                width: column.width
                title: "Voice Reply"
                symbol: "speaker.wave.2.fill"
                tint: AppPalette.success

                Item {
                    width: parent.width
                    height: Math.max(replyTexts.implicitHeight, replyToggle.height)
                    Column {
                        id: replyTexts
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        PlainText {
                            text: "Text-to-Speech"
                            font.pixelSize: 13
                            font.weight: Font.Medium
                        }
                        PlainText {
                            text: "Bot replies with voice notes using Piper TTS"
                            font.pixelSize: 12
                            color: AppPalette.textSecondary
                        }
                    }
                    SettingsToggle {
                        id: replyToggle
                        objectName: "voiceReplyToggle"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        checked: view.viewModel.voiceReplyEnabled
                        onToggled: (checked) => view.viewModel.voiceReplyEnabled = checked
                    }
                }
                // Said where the switch is: otherwise every reply comes as text
                // and only the console tells why.
                Row {
                    objectName: "voiceReplyNote"
                    width: parent.width
                    visible: view.viewModel.voiceReplyNote.length > 0
                    spacing: 6
                    Icon {
                        id: noteSymbol
                        y: 1
                        name: "exclamationmark.triangle.fill"
                        size: 12
                        color: AppPalette.warning
                    }
                    PlainText {
                        objectName: "voiceReplyNoteText"
                        width: parent.width - noteSymbol.width - parent.spacing
                        text: view.viewModel.voiceReplyNote
                        font.pixelSize: 12
                        color: AppPalette.textSecondary
                        wrapMode: Text.Wrap
                    }
                }
            }

            SettingsFormCard {
                width: column.width
                title: "Agent SDK"
                symbol: "shippingbox.fill"
                tint: "#8b5cf6"

                Item {
                    width: parent.width
                    height: Math.max(sdkTexts.implicitHeight, updateButton.height)
                    Column {
                        id: sdkTexts
                        anchors.left: parent.left
                        anchors.right: updateButton.left
                        anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        PlainText {
                            text: "Claude Agent SDK"
                            font.pixelSize: 13
                            font.weight: Font.Medium
                        }
                        PlainText {
                            objectName: "sdkVersionLine"
                            // A check that could not run tells why, on as many lines as that takes.
                            width: parent.width
                            text: view.viewModel.sdkVersionText
                            font.pixelSize: 12
                            color: view.viewModel.sdkVersionKnown || view.viewModel.sdkCheckShown
                                   ? AppPalette.textSecondary : AppPalette.textTertiary
                            wrapMode: Text.Wrap
                        }
                    }
                    Rectangle {
                        id: updateButton
                        objectName: "sdkUpdateButton"

                        readonly property color tone: view.viewModel.sdkUpdateState === "success" ? AppPalette.success
                                                                                                  : AppPalette.brand

                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        width: updateRow.implicitWidth + 24
                        height: updateRow.implicitHeight + 14
                        radius: 8
                        color: Qt.rgba(tone.r, tone.g, tone.b, 0.1)

                        Row {
                            id: updateRow
                            anchors.centerIn: parent
                            spacing: 5
                            BusyIndicator {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 14
                                height: 14
                                visible: view.viewModel.sdkUpdateState === "updating"
                                running: visible
                            }
                            Icon {
                                anchors.verticalCenter: parent.verticalCenter
                                visible: view.viewModel.sdkUpdateSymbol.length > 0
                                name: view.viewModel.sdkUpdateSymbol
                                size: 12
                                color: updateButton.tone
                            }
                            PlainText {
                                anchors.verticalCenter: parent.verticalCenter
                                text: view.viewModel.sdkUpdateLabel
                                font.pixelSize: 12
                                font.weight: Font.Medium
                                color: updateButton.tone
                            }
                        }
                        ButtonArea {
                            anchors.fill: parent
                            enabled: view.viewModel.sdkUpdateEnabled
                            cursorShape: Qt.PointingHandCursor
                            onClicked: view.viewModel.updateSDK()
                        }
                    }
                }
                // The SDK check could not run: ask again (not an install, which
                // would fetch an SDK that may well be there).
                Rectangle {
                    id: checkButton
                    objectName: "sdkCheckButton"
                    visible: view.viewModel.sdkCheckShown
                    width: checkRow.implicitWidth + 24
                    height: checkRow.implicitHeight + 14
                    radius: 8
                    color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.1)
                    opacity: view.viewModel.sdkCheckEnabled ? 1 : 0.6

                    Row {
                        id: checkRow
                        anchors.centerIn: parent
                        spacing: 5
                        BusyIndicator {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 14
                            height: 14
                            visible: !view.viewModel.sdkCheckEnabled
                            running: visible
                        }
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            visible: view.viewModel.sdkCheckEnabled
                            name: "arrow.clockwise"
                            size: 12
                            color: AppPalette.brand
                        }
                        PlainText {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Run Check"
                            font.pixelSize: 12
                            font.weight: Font.Medium
                            color: AppPalette.brand
                        }
                    }
                    ButtonArea {
                        anchors.fill: parent
                        enabled: view.viewModel.sdkCheckEnabled
                        cursorShape: Qt.PointingHandCursor
                        onClicked: view.viewModel.checkSDKAgain()
                    }
                }
                PlainText {
                    objectName: "sdkErrorLine"
                    width: parent.width
                    visible: text.length > 0
                    text: view.viewModel.sdkErrorText
                    font.pixelSize: 11
                    color: AppPalette.error
                    wrapMode: Text.Wrap
                }
                PlainText {
                    width: parent.width
                    text: "Powers your bot's connection to Claude Code."
                    font.pixelSize: 12
                    color: AppPalette.textSecondary
                }
            }

            Item {
                width: 1
                height: 60
            }
        }
    }

    // The control Tab reaches comes into view.
    FocusFollower { flickable: page }
}
