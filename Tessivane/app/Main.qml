import QtQuick
import QtQuick.Controls
import Tessivane

ApplicationWindow {
    id: window

    required property ZoomLevel zoom
    required property UpdaterViewModel updater
    // The application's screens; absent in tests of the bare window.
    property AppShell shell: null

    title: "Tessivane"
    width: 1080
    height: 720
    minimumWidth: 900
    minimumHeight: 640
    visible: true
    color: AppPalette.surface
    // Closing the main window quits, even with the settings window open.
    onClosing: Qt.quit()

    menuBar: MenuBar {
        Menu {
            title: "Tessivane"
            Action {
                text: "About Tessivane"
                onTriggered: aboutDialog.open()
            }
            Action {
                text: "Check for Updates..."
                enabled: window.updater.canCheckForUpdates
                onTriggered: window.updater.checkForUpdates()
            }
            MenuSeparator {}
            Action {
                text: "Settings..."
                enabled: window.shell !== null
                onTriggered: window.shell.openSettings()
            }
            MenuSeparator {}
            Action {
                text: "Quit Tessivane"
                onTriggered: Qt.quit()
            }
        }
        Menu {
            title: "View"
            Action {
                text: "Zoom In"
                onTriggered: window.zoom.zoomIn()
            }
            Action {
                text: "Zoom Out"
                onTriggered: window.zoom.zoomOut()
            }
            Action {
                text: "Actual Size"
                onTriggered: window.zoom.actualSize()
            }
        }
    }

    // The menu's shortcuts, kept by the window itself so that they act whatever
    // holds the keyboard focus (a console line clicked into, a field) and whether
    // or not a menu was opened before.
    Shortcut {
        objectName: "settingsShortcut"
        sequence: "Ctrl+,"
        context: Qt.ApplicationShortcut
        enabled: window.shell !== null
        onActivated: window.shell.openSettings()
    }
    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: Qt.quit()
    }
    Shortcut {
        // Keyboards where "=" needs Shift send Ctrl++.
        sequences: ["Ctrl+=", "Ctrl++"]
        onActivated: window.zoom.zoomIn()
    }
    Shortcut {
        sequence: "Ctrl+-"
        onActivated: window.zoom.zoomOut()
    }
    Shortcut {
        sequence: "Ctrl+0"
        onActivated: window.zoom.actualSize()
    }

    function shortcutKey(event) {
        if (event.modifiers !== Qt.ControlModifier && event.modifiers !== (Qt.ControlModifier | Qt.ShiftModifier))
            return
        switch (event.key) {
        case Qt.Key_Equal:
        case Qt.Key_Plus:
            window.zoom.zoomIn()
            break
        case Qt.Key_Minus:
            window.zoom.zoomOut()
            break
        case Qt.Key_0:
            window.zoom.actualSize()
            break
        case Qt.Key_Comma:
            if (window.shell !== null)
                window.shell.openSettings()
            break
        case Qt.Key_Q:
            Qt.quit()
            break
        default:
            return
        }
        event.accepted = true
    }

    // The main window's content: the only place the UI scale is set.
    Item {
        id: content
        objectName: "content"
        anchors.fill: parent
        UIScale.value: window.zoom.level
        // Selectable text that holds the focus (a console line clicked into) claims
        // these keys before the shortcuts above see them, then leaves them unused:
        // they come up to here and act all the same.
        Keys.onPressed: (event) => window.shortcutKey(event)

        RootScreens {
            anchors.fill: parent
            visible: window.shell !== null
            shell: window.shell
        }
    }

    Connections {
        target: window.shell
        function onActivationRequested() {
            window.show()
            window.raise()
            window.requestActivate()
        }
    }

    Dialog {
        id: aboutDialog
        anchors.centerIn: parent
        modal: true
        focus: true
        title: "About Tessivane"
        standardButtons: Dialog.Close
        PlainText {
            text: "Tessivane " + Qt.application.version
        }
    }

    // The answer of an update check the user asked for.
    Dialog {
        id: updateDialog
        objectName: "updateDialog"
        anchors.centerIn: parent
        modal: true
        focus: true
        title: "Software Update"
        // Its accept button shows the newer version's page in the browser; it is
        // offered only when the feed named a web page.
        standardButtons: window.updater.canOpenReleasePage ? Dialog.Open | Dialog.Close : Dialog.Close
        onOpened: {
            const openButton = standardButton(Dialog.Open)
            if (openButton)
                openButton.text = "Open Download Page"
        }

        PlainText {
            width: 360
            wrapMode: Text.Wrap
            text: window.updater.message
        }
        onAccepted: window.updater.openReleasePage()
    }
    Connections {
        target: window.updater
        function onResultChanged() {
            updateDialog.open()
        }
    }
}
