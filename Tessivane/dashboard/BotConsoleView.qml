pragma ComponentBehavior: Bound
import QtQuick
import Tessivane

// The selected bot's console: the tab bar over the active tab's content. The
// Console tab is the bot's live log; a horizontal swipe over the content moves
// to the neighbouring tab.
Rectangle {
    id: consoleView

    required property BotConsoleViewModel viewModel
    readonly property real s: UIScale.value
    property bool appeared: false
    property int hoveredTab: -1

    color: AppPalette.consoleBackground
    opacity: appeared ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.OutQuad } }
    Component.onCompleted: appeared = true

    Rectangle {
        id: header
        objectName: "consoleHeader"
        width: parent.width
        height: Math.max(60 * consoleView.s, tabBar.implicitHeight + 28 * consoleView.s)
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: AppPalette.brandDark }
            GradientStop { position: 0.5; color: "#1e96c8" }
            GradientStop { position: 1.0; color: AppPalette.brandDeep }
        }

        Row {
            id: tabBar
            x: 14 * consoleView.s
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4 * consoleView.s

            // The tabs' width with their titles; when that and the tools do not fit
            // (a narrow pane or a large zoom) the tabs show their icons only.
            readonly property real fullWidth: {
                let total = spacing * Math.max(0, tabRepeater.count - 1)
                for (let i = 0; i < tabRepeater.count; ++i) {
                    const tab = tabRepeater.itemAt(i)
                    if (tab)
                        total += tab.fullWidth
                }
                return total
            }
            readonly property bool compact: x + fullWidth + 12 * consoleView.s
                                            > header.width - (tools.visible ? tools.width + tools.anchors.rightMargin : 0)

            Repeater {
                id: tabRepeater
                model: consoleView.viewModel.tabTitles
                delegate: Rectangle {
                    id: tabButton
                    required property int index
                    required property string modelData
                    readonly property bool active: consoleView.viewModel.activeTab === tabButton.index
                    readonly property bool hovered: consoleView.hoveredTab === tabButton.index
                    readonly property real fullWidth: tabIcon.width + tabLabel.spacing + tabTitle.implicitWidth
                                                      + 24 * consoleView.s
                    objectName: "tab-" + modelData
                    width: tabLabel.implicitWidth + 24 * consoleView.s
                    height: Math.max(tabIcon.height, tabTitle.implicitHeight) + 14 * consoleView.s
                    radius: 8 * consoleView.s
                    color: Qt.rgba(1, 1, 1, active ? 0.2 : hovered ? 0.08 : 0)
                    Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.OutQuad } }

                    Row {
                        id: tabLabel
                        anchors.centerIn: parent
                        spacing: 5 * consoleView.s
                        opacity: tabButton.active ? 1 : tabButton.hovered ? 0.8 : 0.6
                        Behavior on opacity { NumberAnimation { duration: 150; easing.type: Easing.OutQuad } }
                        Icon {
                            id: tabIcon
                            anchors.verticalCenter: parent.verticalCenter
                            name: consoleView.viewModel.tabIcons[tabButton.index]
                            size: 13 * consoleView.s
                            color: "white"
                        }
                        PlainText {
                            id: tabTitle
                            objectName: "tabTitle"
                            anchors.verticalCenter: parent.verticalCenter
                            visible: !tabBar.compact
                            text: tabButton.modelData
                            font.pixelSize: 12 * consoleView.s
                            font.weight: Font.DemiBold
                            color: "white"
                        }
                    }
                    ButtonArea {
                        id: tabArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onEntered: consoleView.hoveredTab = tabButton.index
                        onExited: if (consoleView.hoveredTab === tabButton.index) consoleView.hoveredTab = -1
                        onClicked: consoleView.viewModel.selectTab(tabButton.index)
                    }
                    // With its title hidden, a tab names itself on hover.
                    BotConsoleToolTip {
                        objectName: "tabTip"
                        shown: tabBar.compact && tabArea.containsMouse
                        text: tabButton.modelData
                    }
                }
            }
        }

        Row {
            id: tools
            objectName: "logTools"
            anchors.right: parent.right
            anchors.rightMargin: 14 * consoleView.s
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6 * consoleView.s
            opacity: consoleView.viewModel.showsLogTools ? 1 : 0
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: 200 } }

            Repeater {
                model: [
                    { key: "copyLog", tip: "Copy Log" },
                    { key: "clearLog", tip: "Clear Log" }
                ]
                delegate: Rectangle {
                    id: tool
                    required property var modelData
                    readonly property bool copied: modelData.key === "copyLog" && consoleView.viewModel.showCopied
                    objectName: modelData.key + "Button"
                    width: 28 * consoleView.s
                    height: 28 * consoleView.s
                    radius: 6 * consoleView.s
                    color: Qt.rgba(1, 1, 1, 0.12)
                    Icon {
                        anchors.centerIn: parent
                        name: tool.modelData.key === "clearLog" ? "xmark.bin" : tool.copied ? "checkmark" : "doc.on.doc"
                        size: 11 * consoleView.s
                        color: tool.copied ? AppPalette.success : "white"
                        opacity: 0.7
                    }
                    ButtonArea {
                        id: toolArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: tool.modelData.key === "copyLog" ? consoleView.viewModel.copyLog() : consoleView.viewModel.clearLog()
                    }
                    BotConsoleToolTip {
                        objectName: tool.modelData.key + "Tip"
                        shown: toolArea.containsMouse
                        text: tool.modelData.tip
                    }
                }
            }
        }
    }

    Item {
        id: content
        objectName: "consoleContent"
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true

        property point dragTranslation

        // Only the active tab's content exists; each is built afresh whenever
        // the tab or the bot changes (the generation moves on).
        Repeater {
            model: consoleView.viewModel.activeTab === 0 ? [consoleView.viewModel.contentGeneration] : []
            delegate: ConsoleLineList {
                width: content.width
                height: content.height
                viewModel: consoleView.viewModel
            }
        }
        // A panel's view holds that panel until it goes, never its successor or null.
        Repeater {
            model: consoleView.viewModel.activeTab === 1 && consoleView.viewModel.skillsPanel
                   ? [consoleView.viewModel.skillsPanel] : []
            delegate: SkillsPanel {
                required property SkillsPanelViewModel modelData
                width: content.width
                height: content.height
                viewModel: modelData
            }
        }
        Repeater {
            model: consoleView.viewModel.activeTab === 2 && consoleView.viewModel.abilitiesPanel
                   ? [consoleView.viewModel.abilitiesPanel] : []
            delegate: AbilitiesPanel {
                required property AbilitiesPanelViewModel modelData
                width: content.width
                height: content.height
                viewModel: modelData
            }
        }
        Repeater {
            model: consoleView.viewModel.activeTab === 3 && consoleView.viewModel.settingsForm
                   ? [consoleView.viewModel.settingsForm] : []
            delegate: BotSettingsView {
                required property QtObject modelData
                width: content.width
                height: content.height
                viewModel: modelData as BotSettingsViewModel
            }
        }
        Repeater {
            // Without a maker of forms (a console on its own) the tab stays empty.
            model: consoleView.viewModel.activeTab === 3 && !consoleView.viewModel.settingsForm
                   ? [consoleView.viewModel.contentGeneration] : []
            delegate: Item {
                objectName: "botSettingsPlaceholder"
                width: content.width
                height: content.height
            }
        }

        DragHandler {
            target: null
            dragThreshold: 10
            onTranslationChanged: content.dragTranslation = Qt.point(translation.x, translation.y)
            onActiveChanged: {
                if (!active)
                    consoleView.viewModel.swipe(content.dragTranslation.x, content.dragTranslation.y, 50 * consoleView.s)
            }
        }
    }
}
