pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Tessivane

// The bot's log: numbered rows with alternate bands, each line in its colour,
// selectable, wrapped; a new line scrolls the newest into view. A scroll bar,
// and PageUp, PageDown, Home and End once the log has the keyboard (a click in it).
Rectangle {
    id: log

    required property BotConsoleViewModel viewModel
    readonly property real s: UIScale.value
    readonly property font mono: Qt.font({ family: AppFonts.mono, pixelSize: 12 * s })

    color: AppPalette.consoleBackground

    Column {
        objectName: "emptyLog"
        visible: list.count === 0
        x: 16 * log.s
        y: 8 * log.s + 16 * log.s
        width: parent.width - 32 * log.s
        spacing: 8 * log.s
        PlainText {
            objectName: "emptyLogText"
            width: parent.width
            wrapMode: Text.Wrap
            text: log.viewModel.emptyLogText
            font: log.mono
            color: "#484f58"
        }
        PlainText {
            objectName: "emptyLogCursor"
            visible: !log.viewModel.isRunning
            text: "▌"
            font: log.mono
            color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.5)
        }
    }

    ListView {
        id: list
        objectName: "logList"
        anchors.fill: parent
        topMargin: 8 * log.s
        bottomMargin: 8 * log.s
        boundsBehavior: Flickable.StopAtBounds
        model: log.viewModel.lines
        reuseItems: true
        // Up and Down would move a current row nobody sees and scroll the log to it.
        keyNavigationEnabled: false

        // A log opens at its first line; only a change in the number of lines
        // brings the newest into view.
        property bool shown: false
        Component.onCompleted: shown = true

        activeFocusOnTab: true
        // A click on a line gives the line the keyboard (for copying what is selected
        // in it); the keys it leaves come here. A click elsewhere in the log gives it here.
        TapHandler {
            onTapped: (eventPoint) => {
                const focused = list.Window.activeFocusItem
                const onLine = focused && focused.objectName === "logLineSelectable"
                    && focused.contains(focused.mapFromItem(list, eventPoint.position))
                if (onLine)
                    return
                // The list is a focus scope: a line holding its focus would get it back.
                if (focused && focused.objectName === "logLineSelectable")
                    focused.focus = false
                list.forceActiveFocus()
            }
        }
        Keys.onPressed: (event) => {
            if (event.modifiers & ~Qt.KeypadModifier)
                return
            switch (event.key) {
            case Qt.Key_PageUp: list.scrollBy(-list.height * 0.9); break
            case Qt.Key_PageDown: list.scrollBy(list.height * 0.9); break
            case Qt.Key_Home: scroll.stop(); list.positionViewAtBeginning(); break
            case Qt.Key_End: scroll.stop(); list.positionViewAtEnd(); break
            default: return
            }
            event.accepted = true
        }
        function scrollBy(dy) {
            scroll.stop()
            const top = originY - topMargin
            const bottom = Math.max(top, originY + contentHeight + bottomMargin - height)
            contentY = Math.max(top, Math.min(bottom, contentY + dy))
            returnToBounds()
        }

        ScrollBar.vertical: ScrollBar {
            id: logBar
            objectName: "logScrollBar"
            policy: list.visibleArea.heightRatio < 1 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            minimumSize: 0.05
            // Within the rows' right margin.
            padding: 1 * log.s
            contentItem: Rectangle {
                implicitWidth: 6 * log.s
                radius: width / 2
                color: Qt.rgba(1, 1, 1, logBar.pressed ? 0.45 : logBar.hovered ? 0.35 : 0.22)
            }
        }

        // Scrolls so the newest row sits at the bottom, easing from where the view
        // is; from further than a screen away only the last quarter of a screen eases
        // in: the rows in between would just flash past, each laid out for a frame.
        function scrollToNewest() {
            if (count === 0)
                return
            scroll.stop()
            const from = contentY
            positionViewAtEnd()
            atEnd = true
            const to = contentY
            if (from === to)
                return
            const reach = Math.abs(to - from) > height ? height / 4 : Math.abs(to - from)
            const start = from < to ? to - reach : to + reach
            contentY = start
            atEnd = true
            scroll.from = start
            scroll.to = to
            scroll.restart()
        }
        NumberAnimation {
            id: scroll
            target: list
            property: "contentY"
            duration: 150
            easing.type: Easing.OutQuad
            // Rows laid out on the way (a wrapped line taller than the list guessed)
            // may have moved the end.
            onFinished: list.keepEnd()
        }
        // After the new rows are laid out.
        Timer { id: scrollSoon; interval: 0; onTriggered: list.scrollToNewest() }
        onCountChanged: if (shown && count > 0) scrollSoon.restart()

        // A log at its end stays at its end when its rows take new heights: a zoom
        // or a width change wraps and sizes them afresh, a row built for a wrapped
        // line is taller than the list guessed, a height change moves the end. Only
        // a scroll of the view itself decides where it is.
        property bool atEnd: false
        function isAtEnd(): bool {
            return contentY >= originY + contentHeight + bottomMargin - height - 1
        }
        // Not on the way there while it eases to the newest line.
        onContentYChanged: if (!scroll.running) atEnd = isAtEnd()
        function keepEnd() {
            if (atEnd && count > 0)
                endSoon.restart()
        }
        // Once the rows are laid out afresh.
        Timer { id: endSoon; interval: 0; onTriggered: list.returnToEnd() }
        function returnToEnd() {
            if (!atEnd || count === 0)
                return
            scroll.stop()
            forceLayout()
            positionViewAtEnd()
            atEnd = true
        }
        onWidthChanged: keepEnd()
        onHeightChanged: keepEnd()
        onContentHeightChanged: if (!scroll.running && !scrollSoon.running) keepEnd()
        Connections {
            target: log
            function onSChanged() { list.keepEnd() }
        }

        delegate: Rectangle {
            id: row
            required property int index
            required property string line
            required property int number
            objectName: "logRow-" + number
            width: ListView.view.width
            height: Math.max(lineText.implicitHeight, numberText.implicitHeight) + 2
            // The faint band laid over the log's colour beforehand: an opaque row is
            // cheaper to draw than a blended one, and the log redraws every row as it scrolls.
            color: row.index % 2 === 1 ? Qt.tint(AppPalette.consoleBackground, Qt.rgba(1, 1, 1, 0.015)) : "transparent"

            // A row given another line starts without the last one's selection or keyboard.
            ListView.onPooled: lineText.letGo()
            ListView.onReused: lineText.reuse()

            PlainText {
                id: numberText
                x: 8 * log.s
                y: 1
                width: 36 * log.s
                horizontalAlignment: Text.AlignRight
                text: String(row.number)
                font.family: AppFonts.mono
                font.pixelSize: 10 * log.s
                color: "#3b4048"
            }
            ConsoleLineText {
                id: lineText
                x: 8 * log.s + 36 * log.s + 12 * log.s
                y: 1
                width: row.width - x - 8 * log.s
                text: log.viewModel.shownLine(row.line)
                font: log.mono
                color: log.viewModel.lineColor(row.line)
                selectionColor: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.4)
            }
        }
    }

    // The log holds the keyboard (from Tab, or a click beside the lines): its
    // ring, inside its edges, which meet the pane's.
    FocusRing {
        outset: -2 * log.s
        cornerRadius: 0
        visible: list.activeFocus
    }
}
