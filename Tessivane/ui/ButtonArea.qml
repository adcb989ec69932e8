import QtQuick
import Tessivane

// The pressable area of a drawn button: a click, or Space / Return / Enter while
// it holds the keyboard focus, which Tab and Shift+Tab move to it; the focus
// shows as a ring around the button.
MouseArea {
    id: area

    property real focusRadius: (parent as Rectangle) ? (parent as Rectangle).radius : 6
    // A button that fills its area to the window's edge has its ring inside.
    property real focusOutset: 3

    // Turned off while it holds the keyboard (a bot starting from its power button),
    // it keeps it until Tab moves on: a focused item cannot leave the Tab chain.
    activeFocusOnTab: enabled && visible || activeFocus
    cursorShape: Qt.PointingHandCursor
    Keys.onPressed: (event) => ActivationKeys.press(event, () => area.clicked(null))

    FocusRing { cornerRadius: area.focusRadius; outset: area.focusOutset }
}
