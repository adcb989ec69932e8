import QtQuick
import Tessivane

// The settings window: its own window of a fixed size. Each time it is shown it
// starts on General and records the visit.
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

    onVisibleChanged: if (window.visible) window.viewModel.windowShown()

    SettingsView {
        anchors.fill: parent
        viewModel: window.viewModel
    }
}
