pragma ComponentBehavior: Bound
import QtQuick
import Tessivane

// The console's Skills tab: project and user skills as cards, one expanded at a
// time; with no skills, a way to the project's commands folder.
Rectangle {
    id: panel

    required property SkillsPanelViewModel viewModel
    readonly property real s: UIScale.value
    property bool appeared: false

    color: AppPalette.consoleBackground
    Component.onCompleted: appeared = true

    // The list state, also while a first scan runs with no skill yet.
    Flickable {
        id: scroller
        objectName: "skillsList"
        anchors.fill: parent
        visible: !panel.viewModel.showsEmptyState
        contentWidth: width
        contentHeight: column.implicitHeight + 36 * panel.s
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            x: 16 * panel.s
            y: 16 * panel.s
            width: scroller.width - 32 * panel.s
            spacing: 20 * panel.s

            Item {
                id: header
                objectName: "skillsHeader"
                width: parent.width
                // Beside the buttons while the title fits there on one line; at a
                // large zoom in a narrow pane the buttons go under the texts instead.
                readonly property real besideWidth: width - buttons.implicitWidth - 12 * panel.s
                readonly property bool stacked: titleMetrics.advanceWidth > besideWidth
                height: stacked ? titles.implicitHeight + 12 * panel.s + buttons.implicitHeight
                                : Math.max(titles.implicitHeight, buttons.implicitHeight)
                opacity: panel.appeared ? 1 : 0
                transform: Translate { y: panel.appeared ? 0 : 10; Behavior on y { SpringAnimation { spring: 3; damping: 0.3 } } }
                Behavior on opacity { SequentialAnimation { PauseAnimation { duration: 50 } NumberAnimation { duration: 350 } } }

                TextMetrics {
                    id: titleMetrics
                    font: title.font
                    text: title.text
                }

                Column {
                    id: titles
                    y: header.stacked ? 0 : (header.height - implicitHeight) / 2
                    width: header.stacked ? parent.width : header.besideWidth
                    spacing: 4 * panel.s
                    PlainText {
                        id: title
                        objectName: "skillsTitle"
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: panel.viewModel.title
                        font.pixelSize: 11 * panel.s
                        font.bold: true
                        font.letterSpacing: 1.0
                        color: "#8b949e"
                    }
                    PlainText {
                        objectName: "skillsCounts"
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: panel.viewModel.countsLine
                        font.pixelSize: 12 * panel.s
                        color: "#6b7280"
                    }
                }

                Row {
                    id: buttons
                    x: header.stacked ? 0 : parent.width - implicitWidth
                    y: header.stacked ? titles.implicitHeight + 12 * panel.s : (header.height - implicitHeight) / 2
                    spacing: 8 * panel.s

                    Rectangle {
                        objectName: "refreshButton"
                        visible: panel.viewModel.showsRefresh
                        width: refreshLabel.implicitWidth + 20 * panel.s
                        height: refreshLabel.implicitHeight + 10 * panel.s
                        radius: height / 2
                        color: Qt.rgba(1, 1, 1, 0.08)
                        border.width: 0.5
                        border.color: Qt.rgba(1, 1, 1, 0.1)
                        Row {
                            id: refreshLabel
                            anchors.centerIn: parent
                            spacing: 4 * panel.s
                            opacity: 0.7
                            Icon { anchors.verticalCenter: parent.verticalCenter; name: "arrow.clockwise"; size: 10 * panel.s; color: "white" }
                            PlainText { text: "Refresh"; font.pixelSize: 11 * panel.s; font.weight: Font.Medium; color: "white" }
                        }
                        ButtonArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: panel.viewModel.refresh() }
                    }

                    Rectangle {
                        objectName: "syncButton"
                        visible: panel.viewModel.showsSync
                        width: syncLabel.implicitWidth + 20 * panel.s
                        height: syncLabel.implicitHeight + 10 * panel.s
                        radius: height / 2
                        gradient: Gradient {
                            orientation: Gradient.Horizontal
                            GradientStop { position: 0; color: AppPalette.brand }
                            GradientStop { position: 1; color: AppPalette.brandDark }
                        }
                        Row {
                            id: syncLabel
                            anchors.centerIn: parent
                            spacing: 4 * panel.s
                            Icon { anchors.verticalCenter: parent.verticalCenter; name: "bolt.fill"; size: 10 * panel.s; color: "white" }
                            PlainText { text: "Sync to Telegram"; font.pixelSize: 11 * panel.s; font.weight: Font.Medium; color: "white" }
                        }
                        ButtonArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: panel.viewModel.sync() }
                    }
                }
            }

            Row {
                objectName: "scanningRow"
                visible: panel.viewModel.isScanning
                topPadding: 8 * panel.s
                bottomPadding: 8 * panel.s
                spacing: 8 * panel.s
                Item {
                    width: 14 * panel.s
                    height: 14 * panel.s
                    anchors.verticalCenter: parent.verticalCenter
                    Rectangle {
                        anchors.fill: parent
                        radius: width / 2
                        color: "transparent"
                        border.width: 2
                        border.color: Qt.rgba(AppPalette.brandLight.r, AppPalette.brandLight.g, AppPalette.brandLight.b, 0.25)
                    }
                    Rectangle {
                        width: 4 * panel.s
                        height: 4 * panel.s
                        radius: width / 2
                        color: AppPalette.brandLight
                        x: parent.width / 2 - width / 2
                    }
                    RotationAnimation on rotation { from: 0; to: 360; duration: 900; loops: Animation.Infinite; running: panel.viewModel.isScanning }
                }
                PlainText { text: "Scanning for skills..."; font.pixelSize: 12 * panel.s; color: "#8b949e" }
            }

            Repeater {
                model: [
                    { key: "project", title: "PROJECT" },
                    { key: "user", title: "USER" }
                ]
                delegate: Column {
                    id: section
                    required property var modelData
                    readonly property var skills: modelData.key === "project" ? panel.viewModel.projectSkills : panel.viewModel.userSkills
                    objectName: modelData.key + "Section"
                    visible: skills.length > 0
                    width: column.width
                    spacing: 8 * panel.s

                    PlainText {
                        leftPadding: 2 * panel.s
                        text: section.modelData.title
                        font.pixelSize: 10 * panel.s
                        font.bold: true
                        font.letterSpacing: 0.8
                        color: "#8b949e"
                    }
                    Repeater {
                        model: section.skills
                        delegate: SkillsPanelCard {
                            required property var modelData
                            objectName: "skillCard-" + modelData.id
                            width: section.width
                            skill: modelData
                            expanded: panel.viewModel.expandedSkill === modelData.id
                            appeared: panel.appeared
                            onToggled: panel.viewModel.toggleSkill(modelData.id)
                        }
                    }
                }
            }
        }
    }

    // The empty state: nothing found and no scan running.
    Column {
        objectName: "skillsEmptyState"
        visible: panel.viewModel.showsEmptyState
        anchors.centerIn: parent
        spacing: 20 * panel.s

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 80 * panel.s
            height: 80 * panel.s
            radius: 16 * panel.s
            color: "#161b22"
            opacity: panel.appeared ? 1 : 0
            scale: panel.appeared ? 1 : 0.8
            Behavior on opacity { SequentialAnimation { PauseAnimation { duration: 200 } NumberAnimation { duration: 450 } } }
            Behavior on scale { SequentialAnimation { PauseAnimation { duration: 200 } SpringAnimation { spring: 3; damping: 0.25 } } }
            Icon {
                anchors.centerIn: parent
                name: "bolt.fill"
                size: 32 * panel.s
                color: AppPalette.brandLight
            }
        }

        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 6 * panel.s
            opacity: panel.appeared ? 1 : 0
            Behavior on opacity { SequentialAnimation { PauseAnimation { duration: 350 } NumberAnimation { duration: 400; easing.type: Easing.OutQuad } } }
            PlainText {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "No Skills Found"
                font.pixelSize: 15 * panel.s
                font.weight: Font.DemiBold
                color: "#c9d1d9"
            }
            PlainText {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, 280 * panel.s)
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "Add .md files to .claude/commands/"
                font.pixelSize: 13 * panel.s
                color: "#6b7280"
            }
        }

        Rectangle {
            objectName: "openCommandsFolderButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: folderLabel.implicitWidth + 32 * panel.s
            height: folderLabel.implicitHeight + 16 * panel.s
            radius: height / 2
            color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.12)
            border.width: 0.5
            border.color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.25)
            opacity: panel.appeared ? 1 : 0
            Behavior on opacity { SequentialAnimation { PauseAnimation { duration: 450 } NumberAnimation { duration: 400; easing.type: Easing.OutQuad } } }
            Row {
                id: folderLabel
                anchors.centerIn: parent
                spacing: 6 * panel.s
                Icon { anchors.verticalCenter: parent.verticalCenter; name: "folder"; size: 11 * panel.s; color: AppPalette.brandLight }
                PlainText { text: "Open Commands Folder"; font.pixelSize: 12 * panel.s; font.weight: Font.Medium; color: AppPalette.brandLight }
            }
            ButtonArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: panel.viewModel.openCommandsFolder() }
        }
    }

    // The card or button Tab reaches comes into view.
    FocusFollower { flickable: scroller }
}
