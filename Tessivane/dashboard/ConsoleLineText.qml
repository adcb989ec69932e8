pragma ComponentBehavior: Bound
import QtQuick
import Tessivane

// A log line, wrapped. It is drawn as plain text, which is much cheaper to lay out
// than editable text, and the log lays out a row for every line it is given; under
// the pointer, or while it holds a selection or the keyboard, a selectable copy
// takes its place.
Item {
    id: line

    property alias text: plain.text
    property alias font: plain.font
    property alias color: plain.color
    property color selectionColor
    // Keeps the copy past the pointer; a row given another line lets it go.
    property bool held: false
    // A row given another line drops the copy, and with it its selection and a drag
    // it may hold. The pointer may still count as over the row until it moves: the
    // copy waits for the row's reuse.
    property bool dropped: false

    property SelectableText copy: null
    readonly property bool wanted: (hover.hovered && !dropped) || held

    implicitHeight: plain.implicitHeight
    height: implicitHeight

    function letGo() {
        // The keyboard, if it is here, goes back to the log: the log is a focus scope
        // and takes it when the line in it lets go.
        if (copy && copy.activeFocus)
            copy.focus = false
        held = false
        dropped = true
    }
    function reuse() {
        dropped = false
    }

    onWantedChanged: {
        if (wanted && !copy) {
            copy = copyComponent.createObject(line) as SelectableText
        } else if (!wanted && copy) {
            // Out of the scene at once; the object goes on the next turn.
            copy.parent = null
            copy.destroy()
            copy = null
        }
    }

    PlainText {
        id: plain
        objectName: "logLine"
        width: line.width
        wrapMode: Text.Wrap
        visible: !line.copy
    }
    HoverHandler { id: hover }
    Component {
        id: copyComponent
        SelectableText {
            objectName: "logLineSelectable"
            width: line.width
            text: plain.text
            font: plain.font
            color: plain.color
            selectionColor: line.selectionColor
            // The keyboard gone elsewhere in the window ends the selection; a switch
            // to another window keeps it.
            onActiveFocusChanged: {
                if (!activeFocus && Window.active)
                    deselect()
                line.held = activeFocus || selectedText.length > 0
            }
            onSelectedTextChanged: line.held = activeFocus || selectedText.length > 0
        }
    }
}
