import QtQuick

// Sets a page's entrance flags one after another on the animation clock:
// `flags` names the page's properties, `delays` their delays in milliseconds.
SequentialAnimation {
    id: entrance

    required property Item page
    property var flags: ["headerAppeared", "contentAppeared", "buttonsAppeared"]

    running: true
    PauseAnimation { duration: 50 }
    PropertyAction { target: entrance.page; property: entrance.flags[0]; value: true }
    PauseAnimation { duration: 100 }
    PropertyAction { target: entrance.page; property: entrance.flags[1]; value: true }
    PauseAnimation { duration: 100 }
    PropertyAction { target: entrance.page; property: entrance.flags[2]; value: true }
}
