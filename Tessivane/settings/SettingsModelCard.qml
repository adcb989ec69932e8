import QtQuick
import Tessivane

// A model to choose: its symbol, name and cost tag; outlined in the brand colour
// while selected.
Rectangle {
    id: card

    required property var entry
    property bool selected: false
    signal chosen()

    objectName: "modelCard-" + entry.id
    implicitHeight: column.implicitHeight + 20
    radius: 10
    color: selected ? Qt.rgba(0.165, 0.671, 0.933, 0.08) : "transparent"
    border.width: selected ? 1.5 : 1
    border.color: selected ? Qt.rgba(0.165, 0.671, 0.933, 0.4) : AppPalette.shadow

    Column {
        id: column
        anchors.centerIn: parent
        spacing: 4
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: card.entry.symbol
            size: 18
            color: card.selected ? AppPalette.brand : AppPalette.textTertiary
        }
        PlainText {
            anchors.horizontalCenter: parent.horizontalCenter
            text: card.entry.name
            font.pixelSize: 11
            font.weight: Font.DemiBold
        }
        PlainText {
            anchors.horizontalCenter: parent.horizontalCenter
            text: card.entry.costTag
            font.pixelSize: 9
            font.weight: Font.DemiBold
            color: card.entry.tagColor
        }
    }

    ButtonArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: card.chosen()
    }
}
