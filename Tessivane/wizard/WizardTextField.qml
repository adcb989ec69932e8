import QtQuick
import Tessivane

// A labelled single-line field with its validity mark: `validity` is "" (no
// mark), "valid" or "invalid"; it colours the border, the glow and the hint.
Column {
    id: field

    property string label
    property string placeholder
    property alias text: input.text
    property string validity: ""
    property string hint
    // Shows dots instead of the text except while the field is being edited.
    property bool masked: false
    readonly property alias input: input

    readonly property color toneColour: validity === "valid" ? AppPalette.success
                                      : validity === "invalid" ? AppPalette.error : AppPalette.shadow

    spacing: 6
    width: Math.min(480, parent ? parent.width : 480)

    PlainText {
        text: field.label.toUpperCase()
        font.pixelSize: 11
        font.weight: Font.DemiBold
        font.letterSpacing: 0.8
        color: AppPalette.textSecondary
    }

    Item {
        width: parent.width
        height: input.implicitHeight + 28

        // The glow: a soft ring in the border's colour.
        Rectangle {
            objectName: "glow"
            anchors.fill: parent
            anchors.margins: -4
            radius: 16
            color: "transparent"
            border.width: 4
            border.color: field.validity === "" ? "transparent" : field.toneColour
            opacity: 0.2
        }
        Rectangle {
            objectName: "fieldFrame"
            anchors.fill: parent
            radius: 12
            color: AppPalette.canvas
            // Thicker while it has the keyboard: brand blue, or the validity's colour.
            border.width: input.activeFocus ? 2 : 1
            border.color: input.activeFocus && field.validity === "" ? AppPalette.brand : field.toneColour
        }
        TextInput {
            id: input
            objectName: "fieldInput"
            anchors.fill: parent
            anchors.margins: 14
            verticalAlignment: TextInput.AlignVCenter
            font.family: AppFonts.mono
            font.pixelSize: 14
            color: AppPalette.textPrimary
            clip: true
            selectByMouse: true
            activeFocusOnTab: true
            echoMode: field.masked && !activeFocus ? TextInput.Password : TextInput.Normal
        }
        PlainText {
            objectName: "fieldPlaceholder"
            anchors.fill: input
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            visible: input.text.length === 0
            text: field.placeholder
            font: input.font
            color: AppPalette.textTertiary
        }
    }

    PlainText {
        objectName: "fieldHint"
        visible: field.hint.length > 0
        width: parent.width
        wrapMode: Text.WordWrap
        text: field.hint
        font.pixelSize: 12
        font.weight: Font.Light
        color: field.validity === "valid" ? AppPalette.success
             : field.validity === "invalid" ? AppPalette.error : AppPalette.textTertiary
    }
}
