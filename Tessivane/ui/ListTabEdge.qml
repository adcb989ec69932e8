import QtQuick

// A stop that Tab and Shift+Tab pass through at one edge of a list that builds
// only the rows near its view; the focus never rests on it. Coming from outside,
// it scrolls the list to its first row (`tail` false, placed before the list) or
// its last (`tail` true, placed after it) and hands the focus to that row. Coming
// from a row, it first builds the next row the list has not built yet and hands
// the focus there, and lets the focus leave the list only after its last row.
// Without it the focus enters and leaves at whichever row happens to be built.
Item {
    id: edge

    required property ListView list
    property bool tail: false

    width: 0
    height: 0
    activeFocusOnTab: list.visible && list.count > 0

    // Where the focus was before it came here.
    property Item before: null
    readonly property Item focusItem: Window.activeFocusItem
    onFocusItemChanged: {
        if (!focusItem || focusItem === edge)
            return
        before = focusItem
        if (focusItem !== handedTo)
            handedTo = null
    }

    // Where this edge sent the focus, while the key press that brought it here
    // goes on: after focusing the edge the press focuses the scopes around it,
    // which gives the focus back to the edge, to be sent on again.
    property Item handedTo: null
    property bool handedForward: true
    Timer { id: letGo; interval: 0; onTriggered: edge.handedTo = null }

    function holds(item: Item): bool {
        for (let i = item; i; i = i.parent) {
            if (i === edge.list.contentItem)
                return true
        }
        return false
    }
    // The row `item` lies in, or -1 outside the list.
    function rowOf(item: Item): int {
        if (!item || !holds(item))
            return -1
        for (let row = 0; row < edge.list.count; ++row) {
            const built = edge.list.itemAtIndex(row)
            for (let i = item; built && i; i = i.parent) {
                if (i === built)
                    return row
            }
        }
        return -1
    }

    function destination(): Item {
        const from = edge.before
        const row = edge.rowOf(from)
        // From a row the focus is on its way out at this edge; from outside, on its way in.
        const forward = row >= 0 ? edge.tail : !edge.tail
        edge.handedForward = forward
        let target = null
        if (row >= 0) {
            const next = edge.tail ? row + 1 : row - 1
            if (next >= 0 && next < edge.list.count) {
                edge.list.positionViewAtIndex(next, ListView.Contain)
                target = from.nextItemInFocusChain(forward)
            }
        } else {
            if (edge.tail)
                edge.list.positionViewAtEnd()
            else
                edge.list.positionViewAtBeginning()
            target = edge.nextItemInFocusChain(!edge.tail)
        }
        if (!target || !edge.holds(target))
            target = edge.nextItemInFocusChain(forward)
        return target !== edge ? target : null
    }

    onActiveFocusChanged: {
        if (!activeFocus)
            return
        if (!edge.handedTo) {
            edge.handedTo = edge.destination()
            letGo.restart()
        }
        if (edge.handedTo)
            edge.handedTo.forceActiveFocus(edge.handedForward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }
}
