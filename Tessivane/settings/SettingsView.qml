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

    // A running bot's Stop, or Stop All, that goes while it holds the keyboard hands
    // it on: to the same bot's new row (the rows are built again whenever one
    // changes), else the next row's Stop, the previous row's, Stop All, and last the
    // Advanced tab. Dropped, it would fall back to the window and Tab start over.
    property var goneRows: []
    property string goneHolder: ""
    function rowGoing(index, row) {
        const ids = view.goneRows.slice()
        ids[index] = row.botId
        view.goneRows = ids
        if (row.holdsKeyboard)
            view.goneHolder = row.botId
    }
    function handOnKeyboard() {
        const ids = view.goneRows
        const holder = view.goneHolder
        view.goneRows = []
        view.goneHolder = ""
        if (holder.length === 0)
            return
        const at = ids.indexOf(holder)
        const order = ids.slice(at, at + 1).concat(ids.slice(at + 1), ids.slice(0, at).reverse())
        for (const id of order) {
            for (let i = 0; i < runningRows.count; ++i) {
                const row = runningRows.itemAt(i) as RunningBotRow
                if (row && row.botId === id) {
                    row.takeKeyboard()
                    return
                }
            }
        }
        if (stopAll.visible)
            stopAll.forceActiveFocus(Qt.TabFocusReason)
        else
            view.keyboardToAdvancedTab()
    }
    function keyboardToAdvancedTab() {
        const tab = tabs.itemAt(SettingsViewModel.Advanced)
        for (let i = 0; tab && i < tab.children.length; ++i) {
            const area = tab.children[i] as ButtonArea
            if (area)
                area.forceActiveFocus(Qt.TabFocusReason)
        }
    }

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
            id: tabs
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
                            id: runningRows
                            model: view.viewModel.runningBotRows
                            // The rows go and come back whole whenever a bot starts or stops.
                            onItemRemoved: (index, item) => view.rowGoing(index, item)
                            onModelChanged: view.handOnKeyboard()
                            delegate: RunningBotRow {
                                id: row
                                onStopClicked: view.viewModel.stopBot(row.botId)
                            }
                        }
                    }
                }

                SettingsDestructiveButton {
                    id: stopAll
                    objectName: "stopAllButton"
                    width: advanced.width
                    visible: view.viewModel.showStopAll
                    symbol: "stop.circle.fill"
                    label: "Stop All Bots"
                    shown: view.viewModel.appeared
                    delay: 100
                    rises: false
                    onClicked: view.viewModel.stopAllBots()
                    // A hidden item keeps the keyboard: gone with the last running bot,
                    // it hands it to its tab.
                    onVisibleChanged: {
                        if (!visible && activeFocus)
                            view.keyboardToAdvancedTab()
                    }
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
