import QtQuick

// Sets a page's entrance flags one after another on the animation clock:
// `flags` names the page's properties, `delays` their delays in milliseconds.
SequentialAnimation {
    id: entrance

    required property Item page
    property var flags: ["headerAppeared", "contentAppeared", "buttonsAppeared"]

    running: true
    PauseAnimation { duration: 50 }
    ScriptAction { script: entrance.page[entrance.flags[0]] = true }
    PauseAnimation { duration: 100 }
    ScriptAction { script: entrance.page[entrance.flags[1]] = true }
    PauseAnimation { duration: 100 }
    ScriptAction { script: entrance.page[entrance.flags[2]] = true }
}
