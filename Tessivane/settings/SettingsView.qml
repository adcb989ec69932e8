pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Tessivane

// The settings window's content: General, Advanced and Account tabs.
Item {
    id: view

    required property SettingsViewModel viewModel

    implicitWidth: 520
    implicitHeight: 480

    Rectangle {
        anchors.fill: parent
        color: "#f3f5f8"
    }

    Row {
        id: tabBar
        anchors.horizontalCenter: parent.horizontalCenter
        y: 8
        spacing: 4

        Repeater {
            model: [
                { label: "General", symbol: "gear" },
                { label: "Advanced", symbol: "wrench.and.screwdriver" },
                { label: "Account", symbol: "person.circle" }
            ]
            delegate: Rectangle {
                id: tabButton

                required property var modelData
                required property int index
                readonly property bool selected: view.viewModel.currentTab === tabButton.index

                objectName: "settingsTab" + tabButton.modelData.label
                width: 76
                height: 50
                radius: 6
                color: selected ? Qt.rgba(0, 0, 0, 0.07) : "transparent"

                Column {
                    anchors.centerIn: parent
                    spacing: 3
                    Icon {
                        anchors.horizontalCenter: parent.horizontalCenter
                        name: tabButton.modelData.symbol
                        size: 20
                        color: tabButton.selected ? AppPalette.brand : AppPalette.textSecondary
                    }
                    PlainText {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: tabButton.modelData.label
                        font.pixelSize: 11
                        color: tabButton.selected ? AppPalette.brand : AppPalette.textSecondary
                    }
                }
                ButtonArea {
                    anchors.fill: parent
                    onClicked: view.viewModel.currentTab = tabButton.index
                }
            }
        }
    }

    Rectangle {
        id: divider
        anchors.top: tabBar.bottom
        anchors.topMargin: 8
        width: parent.width
        height: 1
        color: AppPalette.shadow
    }

    Item {
        anchors.top: divider.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        Flickable {
            id: generalPage
            objectName: "generalPage"
            anchors.fill: parent
            visible: view.viewModel.currentTab === SettingsViewModel.General
            contentHeight: general.implicitHeight + 40
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            Column {
                id: general
                x: 20
                y: 20
                width: generalPage.width - 40
                spacing: 20

                SettingsSectionCard {
                    width: general.width
                    title: "Claude Readiness"
                    shown: view.viewModel.appeared
                    delay: 50
                    ClaudeReadinessCard {
                        width: parent.width
                        readiness: view.viewModel.readiness
                    }
                }

                SettingsSectionCard {
                    width: general.width
                    title: "System"
                    shown: view.viewModel.appeared
                    delay: 100
                    Row {
                        spacing: 10
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            name: "cpu"
                            size: 16
                            color: AppPalette.brand
                        }
                        PlainText {
                            objectName: "systemText"
                            anchors.verticalCenter: parent.verticalCenter
                            text: view.viewModel.systemText
                            font.pixelSize: 13
                            font.weight: Font.Medium
                        }
                    }
                }

                SettingsSectionCard {
                    width: general.width
                    title: "Data"
                    shown: view.viewModel.appeared
                    delay: 150
                    Column {
                        width: parent.width
                        spacing: 8
                        PlainText {
                            objectName: "storePath"
                            width: parent.width
                            text: view.viewModel.storePath
                            font.pixelSize: 12
                            font.family: AppFonts.mono
                            color: AppPalette.textTertiary
                            elide: Text.ElideMiddle
                        }
                        PlainText {
                            text: view.viewModel.secretsText
                            font.pixelSize: 11
                            color: AppPalette.textTertiary
                        }
                        PlainText {
                            objectName: "botCountText"
                            text: view.viewModel.botCountText
                            font.pixelSize: 12
                            color: AppPalette.textSecondary
                        }
                    }
                }
            }
        }

        Flickable {
            id: advancedPage
            objectName: "advancedPage"
            anchors.fill: parent
            visible: view.viewModel.currentTab === SettingsViewModel.Advanced
            contentHeight: advanced.implicitHeight + 40
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            Column {
                id: advanced
                x: 20
                y: 20
                width: advancedPage.width - 40
                spacing: 20

                SettingsSectionCard {
                    width: advanced.width
                    title: "Running Bots"
                    shown: view.viewModel.appeared
                    delay: 50

                    PlainText {
                        objectName: "noBotsRunning"
                        visible: view.viewModel.runningBotRows.length === 0
                        text: "No bots running"
                        font.pixelSize: 13
                        color: AppPalette.textTertiary
                    }

                    Column {
                        width: parent.width
                        spacing: 8
                        visible: view.viewModel.runningBotRows.length > 0

                        Repeater {
                            model: view.viewModel.runningBotRows
                            delegate: Item {
                                id: row

                                required property var modelData

                                objectName: "runningBot-" + row.modelData.id
                                width: parent.width
                                height: stop.height

                                Rectangle {
                                    id: dot
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 8
                                    height: 8
                                    radius: 4
                                    color: AppPalette.success
                                }
                                PlainText {
                                    anchors.left: dot.right
                                    anchors.leftMargin: 10
                                    anchors.right: stop.left
                                    anchors.rightMargin: 10
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: row.modelData.name
                                    font.pixelSize: 13
                                    font.weight: Font.Medium
                                    elide: Text.ElideRight
                                }
                                Rectangle {
                                    id: stop
                                    objectName: "stopButton"
                                    anchors.right: parent.right
                                    width: stopText.implicitWidth + 24
                                    height: stopText.implicitHeight + 10
                                    radius: height / 2
                                    color: Qt.rgba(0.898, 0.224, 0.208, 0.12)
                                    PlainText {
                                        id: stopText
                                        anchors.centerIn: parent
                                        text: "Stop"
                                        font.pixelSize: 11
                                        font.weight: Font.Medium
                                        color: AppPalette.error
                                    }
                                    ButtonArea {
                                        anchors.fill: parent
                                        cursorShape: Qt.PointingHandCursor
                                        onClicked: view.viewModel.stopBot(row.modelData.id)
                                    }
                                }
                            }
                        }
                    }
                }

                SettingsDestructiveButton {
                    objectName: "stopAllButton"
                    width: advanced.width
                    visible: view.viewModel.showStopAll
                    symbol: "stop.circle.fill"
                    label: "Stop All Bots"
                    shown: view.viewModel.appeared
                    delay: 100
                    rises: false
                    onClicked: view.viewModel.stopAllBots()
                }
            }
        }

        Flickable {
            id: accountPage
            objectName: "accountPage"
            anchors.fill: parent
            visible: view.viewModel.currentTab === SettingsViewModel.Account
            contentHeight: accountTab.implicitHeight + 40
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            SettingsAccountTab {
                id: accountTab
                x: 20
                y: 20
                width: accountPage.width - 40
                viewModel: view.viewModel
            }
        }
    }

    // The control Tab reaches comes into view, on each tab's page.
    FocusFollower { flickable: generalPage }
    FocusFollower { flickable: advancedPage }
    FocusFollower { flickable: accountPage }
}
