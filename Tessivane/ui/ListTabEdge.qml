import QtQuick

// A stop that Tab or Shift+Tab passes through at an edge of a list that builds only
// the rows near its view, or at an edge of one of its rows; the keyboard never rests
// on it. Reaching it emits `reached`, and the list hands the keyboard on by row
// index: into the list at its first or its last row, on to the neighbouring row, or
// out of the list. The order of the focus chain between rows is the order in which
// the list happened to build them, so it is never followed from one row to another.
Item {
    id: edge

    // The way the keyboard goes on from here: Tab (true) or Shift+Tab (false).
    property bool forward: true
    // The owner moves the keyboard on.
    signal reached()

    width: 0
    height: 0
    activeFocusOnTab: true

    // Where the keyboard went from here during this key press: the press goes on
    // to focus the scopes around the edge, which can give the keyboard back to the
    // edge, to be sent on again. Forgotten once the press is handled. Nothing here
    // listens to the window: the list lets go of rows inside the window's own focus
    // change, and a row's handler on the window could then outlive its row.
    property Item handedTo: null
    function forget() { edge.handedTo = null }

    onActiveFocusChanged: {
        if (!activeFocus)
            return
        if (edge.handedTo) {
            edge.handedTo.forceActiveFocus(edge.forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
            return
        }
        edge.reached()
        const now = edge.Window.window ? edge.Window.window.activeFocusItem : null
        edge.handedTo = now !== edge ? now : null
        if (edge.handedTo)
            Qt.callLater(edge.forget)
    }
}
