import QtQuick
import Tessivane

// A titled section of the settings window: the title in capitals over a card
// that spans the full width with its content at the leading edge. It rises into
// place when `shown` turns true, after `delay` milliseconds.
Column {
    id: section

    property string title
    property bool shown: true
    property int delay: 0
    default property alias content: body.data

    spacing: 10
    opacity: shown ? 1 : 0
    Behavior on opacity {
        SequentialAnimation {
            PauseAnimation { duration: section.delay }
            NumberAnimation { duration: 450; easing.type: Easing.OutBack; easing.overshoot: 0.6 }
        }
    }
    transform: Translate {
        y: section.shown ? 0 : 10
        Behavior on y {
            SequentialAnimation {
                PauseAnimation { duration: section.delay }
                NumberAnimation { duration: 450; easing.type: Easing.OutBack; easing.overshoot: 0.6 }
            }
        }
    }

    PlainText {
        objectName: "sectionTitle"
        text: section.title.toUpperCase()
        font.pixelSize: 11
        font.weight: Font.DemiBold
        font.letterSpacing: 0.5
        color: AppPalette.textSecondary
    }

    Rectangle {
        width: section.width
        height: body.implicitHeight + 28
        radius: 10
        // A light, nearly clear card over the window's background.
        color: Qt.rgba(1, 1, 1, 0.6)
        border.width: 1
        border.color: AppPalette.shadow

        Column {
            id: body
            x: 14
            y: 14
            width: parent.width - 28
            spacing: 8
        }
    }
}
