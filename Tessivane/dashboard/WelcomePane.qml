pragma ComponentBehavior: Bound

import QtQuick
import Tessivane

// The detail pane while no bot is selected: a greeting and four cards on going
// online, going offline, missed messages and the console.
Item {
    id: pane

    // The dashboard's entrance flag.
    property bool appeared: true
    readonly property real s: UIScale.value

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: "#f4f8fc" }
            GradientStop { position: 1; color: "#edf2f7" }
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: stack.implicitHeight + 80 * pane.s
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: stack
            x: 32 * pane.s
            y: 40 * pane.s
            width: flick.width - 64 * pane.s
            spacing: 28 * pane.s

            Rectangle { // emblem
                objectName: "welcomeEmblem"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 96 * pane.s
                height: width
                radius: width / 2
                opacity: pane.appeared ? 1 : 0
                scale: pane.appeared ? 1 : 0.8
                Behavior on opacity { SequentialAnimation { PauseAnimation { duration: 200 } NumberAnimation { duration: 500 } } }
                Behavior on scale { SequentialAnimation { PauseAnimation { duration: 200 } SpringAnimation { spring: 4; damping: 0.3 } } }
                gradient: Gradient {
                    orientation: Gradient.Vertical
                    GradientStop { position: 0; color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.1) }
                    GradientStop { position: 1; color: Qt.rgba(AppPalette.brandDeep.r, AppPalette.brandDeep.g, AppPalette.brandDeep.b, 0.06) }
                }
                Icon {
                    anchors.centerIn: parent
                    name: "bubble.left.and.bubble.right.fill"
                    size: 36 * pane.s
                    color: AppPalette.brand
                }
            }

            Column {
                anchors.horizontalCenter: parent.horizontalCenter
                width: parent.width
                spacing: 6 * pane.s
                opacity: pane.appeared ? 1 : 0
                Behavior on opacity { SequentialAnimation { PauseAnimation { duration: 300 } NumberAnimation { duration: 400; easing.type: Easing.OutQuad } } }
                PlainText {
                    objectName: "welcomeTitle"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "Welcome to Your Dashboard"
                    font.pixelSize: 20 * pane.s
                    font.weight: Font.DemiBold
                }
                PlainText {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "Select a bot from the sidebar to get started"
                    font.pixelSize: 14 * pane.s
                    color: AppPalette.textSecondary
                }
            }

            Column {
                id: cards
                objectName: "welcomeCards"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width, 460 * pane.s)
                spacing: 12 * pane.s
                opacity: pane.appeared ? 1 : 0
                transform: Translate { y: pane.appeared ? 0 : 16; Behavior on y { SequentialAnimation { PauseAnimation { duration: 400 } SpringAnimation { spring: 4; damping: 0.4 } } } }
                Behavior on opacity { SequentialAnimation { PauseAnimation { duration: 400 } NumberAnimation { duration: 500 } } }

                Repeater {
                    model: [
                        { symbol: "power", tone: AppPalette.success, title: "Go Online",
                          text: "When your bot is online, it listens for messages on Telegram and replies using Claude. This is the normal state \u2014 leave it on while you work." },
                        { symbol: "moon.fill", tone: "#6b7280", title: "Go Offline",
                          text: "Taking your bot offline pauses it. It won't receive or reply to any messages. Use this when you're done for the day or need to make changes." },
                        { symbol: "exclamationmark.bubble.fill", tone: AppPalette.warning, title: "Missed Messages",
                          text: "Telegram does not queue messages while your bot is offline. Any messages sent during that time are simply skipped \u2014 they won't pile up." },
                        { symbol: "terminal.fill", tone: AppPalette.brand, title: "Console & Skills",
                          text: "Once you select a bot, you'll see its live console output and can manage its skills \u2014 reusable prompts that teach your bot new tricks." }
                    ]
                    delegate: Rectangle {
                        id: infoCard
                        required property var modelData
                        required property int index
                        readonly property color tone: modelData.tone
                        objectName: "welcomeCard" + index
                        width: cards.width
                        height: Math.max(badge.height, cardTexts.implicitHeight) + 28 * pane.s
                        radius: 12 * pane.s
                        color: "white"
                        border.width: 1
                        border.color: AppPalette.shadow

                        Rectangle {
                            id: badge
                            x: 14 * pane.s
                            y: 14 * pane.s
                            width: 36 * pane.s
                            height: width
                            radius: 10 * pane.s
                            color: Qt.rgba(infoCard.tone.r, infoCard.tone.g, infoCard.tone.b, 0.1)
                            Icon {
                                anchors.centerIn: parent
                                name: infoCard.modelData.symbol
                                size: 20 * pane.s
                                color: infoCard.tone
                            }
                        }
                        Column {
                            id: cardTexts
                            x: badge.x + badge.width + 14 * pane.s
                            y: 14 * pane.s
                            width: infoCard.width - x - 14 * pane.s
                            spacing: 4 * pane.s
                            PlainText {
                                objectName: "welcomeCardTitle"
                                width: parent.width
                                text: infoCard.modelData.title
                                font.pixelSize: 14 * pane.s
                                font.weight: Font.DemiBold
                            }
                            PlainText {
                                objectName: "welcomeCardText"
                                width: parent.width
                                wrapMode: Text.Wrap
                                text: infoCard.modelData.text
                                font.pixelSize: 13 * pane.s
                                color: AppPalette.textSecondary
                            }
                        }
                    }
                }
            }
        }
    }
}
