import QtQuick

// Keeps what the user works with in view in a scrolling page, list or form: the
// item that takes the active focus inside `flickable` (Tab, Shift+Tab, a click),
// and, through reveal(), a result that appears after the user's action. The area
// scrolls the least distance that shows the item whole, with `margin` around it
// (room for the focus ring); in a list, the item's whole row where it fits.
Item {
    id: follower

    // The area whose items follow the focus; without one, reveal() scrolls the
    // nearest scrolling area above the item it is given.
    property Flickable flickable: null
    property real margin: 12

    width: 0
    height: 0

    // The item that holds the keyboard, read from the window when it changes, never
    // bound to it: showing the item scrolls, a list then builds and lets go of rows,
    // and the focus can move on inside that very change (a binding would loop).
    property Item focusItem: null
    property bool revealing: false
    Connections {
        target: follower.Window.window
        function onActiveFocusItemChanged() { follower.focusChanged() }
    }
    Component.onCompleted: follower.focusChanged()
    function focusChanged() {
        // A move made while the last one is being shown is taken up after it; one
        // made while the follower goes with its view is not its business.
        if (!follower || follower.revealing)
            return
        follower.revealing = true
        for (let i = 0; i < 10; ++i) {
            const window = follower.Window.window
            const item = window ? window.activeFocusItem : null
            if (item === follower.focusItem)
                break
            follower.focusItem = item
            follower.following = null
            if (follower.flickable && item && follower.holds(follower.flickable, item)) {
                follower.reveal(item)
                follower.following = item
                follower.notePlace()
            }
        }
        follower.revealing = false
    }

    // The focused item can still move after it is shown: a card above it opens its
    // action row under the pointer, a list builds and sizes the cards it scrolled to.
    // After each frame it is shown again, until the user scrolls the area away. The
    // area moving by itself as its content grows or shrinks (a list keeping within
    // its bounds) is not the user's scroll.
    property Item following: null
    property real placed: 0
    property real placedHeight: 0
    property real placedOrigin: 0
    function notePlace() {
        const area = follower.flickable
        follower.placed = area.contentY
        follower.placedHeight = area.contentHeight
        follower.placedOrigin = area.originY
    }
    Connections {
        target: follower.flickable
        // A drag, a flick or the wheel.
        function onMovementStarted() { follower.following = null }
    }
    // Switched by `enabled`, not by its target: a target changed inside the
    // window's own signal leaves the old connection behind until later.
    Connections {
        target: follower.Window.window
        enabled: follower.following !== null
        function onFrameSwapped() {
            const area = follower.flickable
            if (!area || !follower.following || follower.following !== follower.focusItem)
                return
            const laidOut = Math.abs(area.contentHeight - follower.placedHeight) > 0.5
                || Math.abs(area.originY - follower.placedOrigin) > 0.5
            // Scrolled some other way (a scroll bar): the content stayed, the view moved.
            if (!laidOut && Math.abs(area.contentY - follower.placed) > 0.5) {
                follower.following = null
                return
            }
            follower.reveal(follower.following)
            follower.notePlace()
        }
    }

    // The followed item shown again at once, where something it lies in changed
    // size (a card opening its action row): the next frame then already shows it.
    function followAgain() {
        if (follower.flickable && follower.following && follower.following === follower.focusItem) {
            follower.reveal(follower.following)
            follower.notePlace()
        }
    }

    function holds(area: Flickable, item: Item): bool {
        for (let i = item; i; i = i.parent) {
            if (i === area.contentItem)
                return true
        }
        return false
    }

    // The list's row (its delegate) the item lies in.
    function rowOf(list: ListView, item: Item): Item {
        for (let i = item; i; i = i.parent) {
            if (i.parent === list.contentItem)
                return i
        }
        return null
    }

    function areaAbove(item: Item): Flickable {
        for (let i = item.parent; i; i = i.parent) {
            const area = i as Flickable
            if (area)
                return area
        }
        return null
    }

    function reveal(item: Item) {
        if (!item)
            return
        const area = follower.flickable && follower.holds(follower.flickable, item) ? follower.flickable
                                                                                    : follower.areaAbove(item)
        if (!area)
            return
        // Rows and columns place a result that has just appeared when the next frame
        // is drawn: place it now, the innermost first, so its place is known.
        const list = area as ListView
        if (list)
            list.forceLayout()
        for (let i = item.parent; i && i !== area; i = i.parent) {
            const column = i as Column
            if (column)
                column.forceLayout()
            const row = i as Row
            if (row)
                row.forceLayout()
        }
        // In a list, the row the item lies in is shown whole where it fits: a card's
        // button with the card's name, not the button alone.
        let shown = item
        if (list) {
            const row = follower.rowOf(list, item)
            if (row && row.height + 2 * follower.margin <= area.height)
                shown = row
        }
        const box = shown.mapToItem(area.contentItem, 0, 0, shown.width, shown.height)
        const first = area.originY - area.topMargin
        const last = Math.max(first, area.originY + area.contentHeight + area.bottomMargin - area.height)
        let y = area.contentY
        if (box.y + box.height + follower.margin > y + area.height)
            y = box.y + box.height + follower.margin - area.height
        if (box.y - follower.margin < y)
            y = box.y - follower.margin
        y = Math.max(first, Math.min(last, y))
        if (y !== area.contentY) {
            area.cancelFlick()
            area.contentY = y
        }
    }
}
