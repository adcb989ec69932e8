pragma Singleton
import QtQuick

// Space, Return and Enter on a drawn button, switch or picker: one press, one
// action. A held key's repeats are taken too, so they press nothing else (New Bot,
// after the last bot is deleted; the next wizard page).
QtObject {
    function press(event: KeyEvent, act: var) {
        if (event.key !== Qt.Key_Space && event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
            return
        if (!event.isAutoRepeat)
            act()
        event.accepted = true
    }
}
