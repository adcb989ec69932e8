pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import Tessivane

// The main screen: the empty state, or the sidebar with the bot cards and the
// account footer beside the selected bot's pane or the welcome pane.
Item {
    id: view

    required property DashboardViewModel viewModel
    readonly property real s: UIScale.value
    // Set once when the screen comes into view; drives every entrance.
    property bool appeared: false
    // Once the cards have come in, a card the list builds later (scrolled to) is
    // there at once.
    property bool cardsIn: false
    SequentialAnimation {
        running: view.appeared
        PauseAnimation { duration: 1000 }
        PropertyAction { target: view; property: "cardsIn"; value: true }
    }

    // Whether the item is still part of this screen (not let go of with a deleted card).
    function shows(item: Item): bool {
        for (let i = item; i; i = i.parent) {
            if (i === view)
                return true
        }
        return false
    }

    Component.onCompleted: {
        appeared = true
        viewModel.appear()
    }

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: "#f4f8fc" }
            GradientStop { position: 1; color: "#edf2f7" }
        }
    }

    // ---- empty state ----
    Column {
        objectName: "emptyState"
        visible: view.viewModel.botCount === 0
        anchors.centerIn: parent
        width: parent.width
        spacing: 28 * view.s

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 120 * view.s
            height: width
            radius: width / 2
            opacity: view.appeared ? 1 : 0
            transform: Translate { y: view.appeared ? 0 : 20 }
            Behavior on opacity { SequentialAnimation { PauseAnimation { duration: 100 } NumberAnimation { duration: 500 } } }
            gradient: Gradient {
                orientation: Gradient.Vertical
                GradientStop { position: 0; color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.12) }
                GradientStop { position: 1; color: Qt.rgba(AppPalette.brandDeep.r, AppPalette.brandDeep.g, AppPalette.brandDeep.b, 0.06) }
            }
            AppIcon {
                objectName: "emptyStateIcon"
                anchors.centerIn: parent
                size: 48 * view.s
            }
        }
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8 * view.s
            opacity: view.appeared ? 1 : 0
            Behavior on opacity { SequentialAnimation { PauseAnimation { duration: 200 } NumberAnimation { duration: 500 } } }
            PlainText {
                objectName: "emptyTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "No Bots Yet"
                font.pixelSize: 24 * view.s
                font.weight: Font.DemiBold
            }
            PlainText {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Create your first Telegram bot to get started"
                font.pixelSize: 15 * view.s
                color: AppPalette.textSecondary
            }
        }
        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: addButton.width
            height: addButton.height + 6 * view.s
            opacity: view.appeared ? 1 : 0
            Behavior on opacity { SequentialAnimation { PauseAnimation { duration: 350 } NumberAnimation { duration: 500 } } }
            Rectangle { // shadow
                x: 0
                y: 6 * view.s
                width: addButton.width
                height: addButton.height
                radius: height / 2
                color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.3)
            }
            Rectangle {
                id: addButton
                objectName: "emptyAddButton"
                width: addRow.implicitWidth + 64 * view.s
                height: addRow.implicitHeight + 28 * view.s
                radius: height / 2
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: AppPalette.gradientStart }
                    GradientStop { position: 1; color: AppPalette.gradientEnd }
                }
                Row {
                    id: addRow
                    anchors.centerIn: parent
                    spacing: 8 * view.s
                    Icon { anchors.verticalCenter: parent.verticalCenter; name: "plus.circle.fill"; size: 15 * view.s; color: "white" }
                    PlainText { text: "New Bot"; font.pixelSize: 15 * view.s; font.weight: Font.DemiBold; color: "white" }
                }
                ButtonArea {
                    id: emptyAddArea
                    objectName: "emptyAddArea"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: view.viewModel.addBot()
                }
            }
        }
    }

    // ---- split view ----
    SplitView {
        id: split
        objectName: "splitView"
        anchors.fill: parent
        visible: view.viewModel.botCount > 0
        handle: Rectangle {
            implicitWidth: 1
            color: AppPalette.border
        }
        // At a large zoom in a small window the two panes' zoomed minimums do not
        // fit side by side; they then shrink together so both stay in the window.
        readonly property real fit: Math.min(1, (width - 1) / ((280 + 400) * view.s))

        Item { // sidebar
            id: sidebar
            objectName: "sidebar"
            SplitView.minimumWidth: 280 * view.s * split.fit
            SplitView.preferredWidth: Math.min(320 * view.s, split.width - 1 - 400 * view.s * split.fit)
            SplitView.maximumWidth: 400 * view.s

            Rectangle { anchors.fill: parent; color: "#f0f4f8" }

            Rectangle { // header
                id: header
                objectName: "sidebarHeader"
                width: parent.width
                height: headerRow.implicitHeight + 28 * view.s
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: AppPalette.brand }
                    GradientStop { position: 0.5; color: AppPalette.brandDark }
                    GradientStop { position: 1; color: "#1e96c8" }
                }
                Row {
                    id: headerRow
                    x: 16 * view.s
                    y: 14 * view.s
                    width: parent.width - 32 * view.s
                    spacing: 8 * view.s
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 32 * view.s
                        height: width
                        radius: width / 2
                        color: "white"
                        AppIcon {
                            id: headerIcon
                            objectName: "headerIcon"
                            anchors.centerIn: parent
                            size: 14 * view.s
                            rotation: headerTurn.progress * 360
                            DecorativeLoop {
                                id: headerTurn
                                objectName: "headerIconTurn"
                                running: !view.viewModel.reduceMotion
                                duration: 6000
                            }
                        }
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        width: headerRow.width - 32 * view.s - addIcon.width - 2 * headerRow.spacing
                        spacing: 1 * view.s
                        PlainText {
                            text: "My Bots"
                            font.pixelSize: 16 * view.s
                            font.bold: true
                            color: "white"
                        }
                        PlainText {
                            objectName: "configuredText"
                            text: view.viewModel.configuredText
                            font.pixelSize: 11 * view.s
                            font.weight: Font.Medium
                            color: Qt.rgba(1, 1, 1, 0.7)
                        }
                    }
                    Icon {
                        id: addIcon
                        objectName: "headerAddButton"
                        anchors.verticalCenter: parent.verticalCenter
                        name: "plus.circle.fill"
                        size: 22 * view.s
                        color: Qt.rgba(1, 1, 1, 0.9)
                        ButtonArea {
                            id: addArea
                            objectName: "headerAddArea"
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: view.viewModel.addBot()
                        }
                        ToolTip.visible: addArea.containsMouse
                        ToolTip.text: "Add Bot"
                        ToolTip.delay: 600
                    }
                }
            }

            // Tab from the header enters the list at its first bot, scrolled to the
            // top, wherever the list was scrolled.
            ListTabEdge {
                id: botListHead
                objectName: "botListHead"
                activeFocusOnTab: list.visible && list.count > 0
                onReached: {
                    list.positionViewAtBeginning()
                    list.enterRow(0, true)
                }
            }

            ListView {
                id: list
                objectName: "botList"
                anchors.top: header.bottom
                anchors.bottom: divider.top
                width: parent.width
                clip: true
                spacing: 6 * view.s
                topMargin: 10 * view.s
                bottomMargin: 16 * view.s
                boundsBehavior: Flickable.StopAtBounds
                model: view.viewModel.bots
                // No current row: the selection lives in the view model. With one, a
                // change of that card's height makes the list apply its pending row
                // changes at once, inside the card's own height update; a card it
                // then lets go of leaves the window, reads a zoom of 1 and updates
                // that same height again (a binding loop at any other zoom).
                currentIndex: -1
                // Nor does it move one by the arrow keys: the cards take the keyboard themselves.
                keyNavigationEnabled: false

                // Whether the item lies in one of the list's rows.
                function holds(item: Item): bool {
                    for (let i = item; i; i = i.parent) {
                        if (i === list.contentItem)
                            return true
                    }
                    return false
                }
                // The row the item lies in, or -1 outside the list.
                function rowOf(item: Item): int {
                    if (!item || !list.holds(item))
                        return -1
                    for (let row = 0; row < list.count; ++row) {
                        const built = list.itemAtIndex(row)
                        for (let i = item; built && i; i = i.parent) {
                            if (i === built)
                                return row
                        }
                    }
                    return -1
                }
                // The keyboard into a row by its index, built and scrolled into view:
                // to its card going forward, to its last button going back.
                function enterRow(row: int, forward: bool) {
                    if (row < 0 || row >= list.count)
                        return
                    list.positionViewAtIndex(row, ListView.Contain)
                    const card = list.cardIn(list.itemAtIndex(row))
                    if (!card)
                        return
                    if (forward)
                        card.takeFocus()
                    else
                        card.takeLastFocus()
                }
                // The keyboard on from a row: to its neighbour by index, or out of the
                // list to the stop past its edge.
                function leaveRow(row: int, forward: bool) {
                    const next = forward ? row + 1 : row - 1
                    if (next >= 0 && next < list.count) {
                        list.enterRow(next, forward)
                        return
                    }
                    const edge = forward ? botListTail : botListHead
                    const out = edge.nextItemInFocusChain(forward)
                    if (out && out !== edge)
                        out.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                }
                // The card of a built row.
                function cardIn(slot: Item): BotCard {
                    for (let i = 0; slot && i < slot.children.length; ++i) {
                        const card = slot.children[i] as BotCard
                        if (card)
                            return card
                    }
                    return null
                }
                // The keyboard to the card of a built row.
                function focusCard(slot: Item) {
                    const card = list.cardIn(slot)
                    if (card)
                        card.takeFocus()
                }
                // The card holding the keyboard, scrolled far away, is let go of and
                // the keyboard stays on the list itself: Tab goes on at the first card
                // wholly in view, Shift+Tab at the last one's last button, as it
                // enters every card going back.
                Keys.onPressed: (event) => {
                    const tab = event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab
                    if (!tab || list.Window.activeFocusItem !== list) {
                        event.accepted = false
                        return
                    }
                    const backwards = event.key === Qt.Key_Backtab || (event.modifiers & Qt.ShiftModifier)
                    let found = null
                    for (let row = 0; row < list.count; ++row) {
                        const slot = list.itemAtIndex(row)
                        const top = slot ? slot.y - list.contentY : -1
                        if (slot && top >= 0 && top + slot.height <= list.height) {
                            found = slot
                            if (!backwards)
                                break
                        }
                    }
                    const card = list.cardIn(found)
                    if (card && backwards)
                        card.takeLastFocus()
                    else if (card)
                        card.takeFocus()
                    event.accepted = card !== null
                }
                delegate: Item {
                    id: slot
                    required property int index
                    required property string botId
                    required property string displayName
                    required property string folderName
                    required property string modelLabel
                    required property color modelColor
                    required property bool isRunning
                    required property bool isStarting
                    required property string avatarSource

                    width: list.width
                    height: botCard.implicitHeight
                    // A card holding the keyboard grows as its action row opens: it
                    // stays in view. Later, not inside this height's own update,
                    // where laying the list out again would re-enter it.
                    onHeightChanged: () => {
                        if (botCard.holdsFocus)
                            Qt.callLater(cardFollower.followAgain)
                    }
                    // The entrance: in from the left, one card after another.
                    property bool entered: view.cardsIn
                    opacity: entered ? 1 : 0
                    transform: Translate { x: slot.entered ? 0 : -30; Behavior on x { SpringAnimation { spring: 4; damping: 0.35 } } }
                    Behavior on opacity { NumberAnimation { duration: 400 } }
                    SequentialAnimation {
                        running: view.appeared
                        PauseAnimation { duration: 150 + 60 * slot.index }
                        PropertyAction { target: slot; property: "entered"; value: true }
                    }
                    // Shift+Tab from the card and Tab from its last button leave the row
                    // here, to the row before or after it by index.
                    ListTabEdge {
                        forward: false
                        onReached: list.leaveRow(slot.index, false)
                    }
                    BotCard {
                        id: botCard
                        objectName: "botCard_" + slot.botId
                        x: 10 * view.s
                        width: slot.width - 20 * view.s
                        botId: slot.botId
                        displayName: slot.displayName
                        folderName: slot.folderName
                        modelLabel: slot.modelLabel
                        modelColor: slot.modelColor
                        isRunning: slot.isRunning
                        isStarting: slot.isStarting
                        avatarSource: slot.avatarSource
                        // The screen's view model can go before the cards of a screen
                        // let go of: they then read nothing from it.
                        isSelected: view.viewModel !== null && view.viewModel.selectedBotId === slot.botId
                        deleting: view.viewModel !== null && view.viewModel.confirmDelete === slot.botId
                        reduceMotion: view.viewModel !== null && view.viewModel.reduceMotion
                        onSelect: view.viewModel.select(slot.botId)
                        onToggle: view.viewModel.toggle(slot.botId)
                        onRemove: view.viewModel.requestDelete(slot.botId)
                    }
                    ListTabEdge {
                        forward: true
                        onReached: list.leaveRow(slot.index, true)
                    }
                }
            }

            // Shift+Tab from the footer enters the list at its last bot's last
            // button, scrolled to the end, wherever the list was scrolled.
            ListTabEdge {
                id: botListTail
                objectName: "botListTail"
                forward: false
                activeFocusOnTab: list.visible && list.count > 0
                onReached: {
                    list.positionViewAtEnd()
                    list.enterRow(list.count - 1, false)
                }
            }

            // The card Tab reaches comes into view.
            FocusFollower { id: cardFollower; flickable: list; margin: 8 * view.s }

            Rectangle {
                id: divider
                anchors.bottom: footer.top
                width: parent.width
                height: 1
                color: AppPalette.border
            }
            ProfileFooter {
                id: footer
                objectName: "profileFooter"
                anchors.bottom: parent.bottom
                width: parent.width
                viewModel: view.viewModel.footer
            }
        }

        Item { // detail pane
            id: detail
            objectName: "detailPane"
            SplitView.minimumWidth: 400 * view.s * split.fit
            SplitView.fillWidth: true

            WelcomePane {
                objectName: "welcomePane"
                anchors.fill: parent
                visible: !view.viewModel.hasSelectedBot
                appeared: view.appeared
            }

            Rectangle {
                id: botPane
                objectName: "botPane"
                anchors.fill: parent
                visible: view.viewModel.hasSelectedBot
                color: AppPalette.consoleBackground

                StartErrorBanner {
                    id: banner
                    objectName: "startErrorBanner"
                    width: parent.width
                    visible: view.viewModel.hasStartError
                    height: visible ? implicitHeight : 0
                    title: view.viewModel.startErrorTitle
                    detail: view.viewModel.startErrorText
                    offersSettings: view.viewModel.startErrorOffersSettings
                    onOpenSettings: view.viewModel.openSettings()
                    onDismiss: view.viewModel.dismissStartError()
                }

                // Made with each console the dashboard makes: its own state starts afresh.
                Repeater {
                    model: view.viewModel.botConsole ? [view.viewModel.botConsole] : []
                    // Holds its own console until it goes, never the next one or null.
                    delegate: BotConsoleView {
                        required property BotConsoleViewModel modelData
                        objectName: "botConsole"
                        anchors.top: banner.bottom
                        anchors.bottom: botPane.bottom
                        width: botPane.width
                        viewModel: modelData
                    }
                }
            }
        }
    }

    // One of the alert's two buttons, drawn as the app's buttons are, with its ring.
    component AlertChoice: Rectangle {
        id: choice
        required property string key
        required property string title
        property bool destructive: false
        readonly property alias area: choiceArea
        signal chosen()

        width: choiceText.implicitWidth + 28
        height: choiceText.implicitHeight + 12
        radius: 8
        color: destructive ? AppPalette.error : AppPalette.border
        PlainText {
            id: choiceText
            anchors.centerIn: parent
            text: choice.title
            font.pixelSize: 12
            font.weight: Font.Medium
            color: choice.destructive ? "white" : AppPalette.textPrimary
        }
        ButtonArea {
            id: choiceArea
            objectName: choice.key + "DeleteButton"
            anchors.fill: parent
            onClicked: choice.chosen()
        }
    }

    // ---- delete confirmation ----
    Dialog {
        id: deleteDialog
        objectName: "deleteDialog"
        anchors.centerIn: parent
        modal: true
        // The keyboard goes to the alert, on Cancel: a stray Return keeps the bot.
        // Escape cancels it, Tab goes on to Delete.
        focus: true
        title: "Delete Bot?"
        visible: view.viewModel.confirmDelete.length > 0
        // Cancelled, the keyboard goes back to where it was when the alert came up;
        // the bot deleted (asked from the keyboard or with the pointer), to the card
        // now in its place, or to New Bot when it was the last.
        property Item focusBefore: null
        property int rowBefore: -1
        property int countBefore: 0
        onAboutToShow: {
            focusBefore = view.Window.activeFocusItem
            countBefore = list.count
            rowBefore = -1
            for (let row = 0; row < list.count && rowBefore < 0; ++row) {
                const card = list.cardIn(list.itemAtIndex(row))
                if (card && card.botId === view.viewModel.confirmDelete)
                    rowBefore = row
            }
            // Where the alert's own focus goes when it takes the keyboard.
            cancelChoice.area.focus = true
        }
        onOpened: cancelChoice.area.forceActiveFocus(Qt.TabFocusReason)
        onClosed: {
            if (view.viewModel.confirmDelete.length > 0) {
                if (focusBefore) {
                    focusBefore.forceActiveFocus(Qt.OtherFocusReason)
                } else {
                    // Its card was let go of (the window made low under the alert):
                    // the bot's card, in its row of now, built again in view, takes
                    // the keyboard.
                    const row = view.viewModel.bots.indexOf(view.viewModel.confirmDelete)
                    if (row >= 0) {
                        list.positionViewAtIndex(row, ListView.Contain)
                        list.focusCard(list.itemAtIndex(row))
                    }
                }
            } else if (list.count < countBefore) {
                // The list lets go of the deleted card only when it lays out.
                list.forceLayout()
                // A Tab stop still on the screen, outside the deleted card, keeps the keyboard.
                const kept = focusBefore && focusBefore.activeFocusOnTab && focusBefore.visible
                    && view.shows(focusBefore)
                    && (list.rowOf(focusBefore) >= 0 || !list.holds(focusBefore))
                if (kept) {
                    focusBefore.forceActiveFocus(Qt.OtherFocusReason)
                } else if (list.count === 0) {
                    emptyAddArea.forceActiveFocus(Qt.TabFocusReason)
                } else if (rowBefore >= 0) {
                    const row = Math.min(rowBefore, list.count - 1)
                    list.positionViewAtIndex(row, ListView.Contain)
                    list.focusCard(list.itemAtIndex(row))
                }
            }
            focusBefore = null
            rowBefore = -1
            view.viewModel.cancelDelete()
        }
        PlainText {
            objectName: "deleteMessage"
            text: "This will stop the bot and remove its configuration."
            wrapMode: Text.Wrap
        }
        // Cancel first, in the Tab order as on the screen.
        footer: Item {
            implicitWidth: choices.implicitWidth + 24
            implicitHeight: choices.implicitHeight + 24
            Row {
                id: choices
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                AlertChoice {
                    id: cancelChoice
                    key: "cancel"
                    title: "Cancel"
                    onChosen: deleteDialog.close()
                }
                AlertChoice {
                    key: "confirm"
                    title: "Delete"
                    destructive: true
                    onChosen: {
                        view.viewModel.confirmDeletion()
                        deleteDialog.close()
                    }
                }
            }
        }
    }
}
