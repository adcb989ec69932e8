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
                shortcut: "Ctrl+,"
                enabled: window.shell !== null
                onTriggered: window.shell.openSettings()
            }
            MenuSeparator {}
            Action {
                text: "Quit Tessivane"
                shortcut: "Ctrl+Q"
                onTriggered: Qt.quit()
            }
        }
        Menu {
            title: "View"
            Action {
                text: "Zoom In"
                shortcut: "Ctrl+="
                onTriggered: window.zoom.zoomIn()
            }
            Action {
                text: "Zoom Out"
                shortcut: "Ctrl+-"
                onTriggered: window.zoom.zoomOut()
            }
            Action {
                text: "Actual Size"
                shortcut: "Ctrl+0"
                onTriggered: window.zoom.actualSize()
            }
        }
    }

    // Keyboards where "=" needs Shift send Ctrl++.
    Shortcut {
        sequence: "Ctrl++"
        onActivated: window.zoom.zoomIn()
    }

    // The main window's content: the only place the UI scale is set.
    Item {
        id: content
        objectName: "content"
        anchors.fill: parent
        UIScale.value: window.zoom.level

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
