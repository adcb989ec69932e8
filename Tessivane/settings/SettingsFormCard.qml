import QtQuick
import Tessivane

// One white card of a bot's settings form: a tinted symbol tile and a title over
// the card's content.
Rectangle {
    id: card

    property string title
    property string symbol
    property color tint: AppPalette.brand
    default property alias content: body.data

    implicitHeight: column.implicitHeight + 36
    radius: 14
    color: AppPalette.white
    border.width: 1
    border.color: AppPalette.shadow

    Column {
        id: column
        x: 18
        y: 18
        width: card.width - 36
        spacing: 14

        Row {
            spacing: 8
            Rectangle {
                width: 28
                height: 28
                radius: 8
                color: Qt.rgba(card.tint.r, card.tint.g, card.tint.b, 0.1)
                Icon {
                    anchors.centerIn: parent
                    name: card.symbol
                    size: 15
                    color: card.tint
                }
            }
            PlainText {
                anchors.verticalCenter: parent.verticalCenter
                text: card.title
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
        }

        Column {
            id: body
            width: parent.width
            spacing: 10
        }
    }
}
