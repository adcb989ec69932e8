import QtQuick
import QtQuick.Controls
import Tessivane

ApplicationWindow {
    id: window

    required property ZoomLevel zoom

    title: "Tessivane"
    width: 1080
    height: 720
    minimumWidth: 900
    minimumHeight: 640
    visible: true
    color: AppPalette.surface

    // The main window's content: the only place the UI scale is set.
    Item {
        id: content
        objectName: "content"
        anchors.fill: parent
        UIScale.value: window.zoom.level
    }

    Shortcut {
        sequences: ["Ctrl++", "Ctrl+="]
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
}
