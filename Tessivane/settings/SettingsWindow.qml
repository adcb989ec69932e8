import QtQuick
import Tessivane

// The settings window: its own window of a fixed size. Its opener tells the view
// model each time it is shown.
Window {
    id: window

    required property SettingsViewModel viewModel

    title: "Settings"
    width: 520
    height: 480
    minimumWidth: 520
    maximumWidth: 520
    minimumHeight: 480
    maximumHeight: 480
    color: "#f3f5f8"

    SettingsView {
        anchors.fill: parent
        focus: true
        viewModel: window.viewModel
    }

    // A desktop's settings window closes with Ctrl+W and with Escape.
    Shortcut {
        sequences: ["Ctrl+W", "Escape"]
        onActivated: window.close()
    }
}
