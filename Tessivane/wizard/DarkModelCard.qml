import QtQuick
import Tessivane

// One model as a selectable card: symbol, name, description and price label.
// The compact form is the smaller one of the older models.
Item {
    id: card

    required property var entry
    property bool isSelected: false
    property bool compact: false
    signal tapped()

    readonly property bool hovered: mouse.containsMouse
    readonly property color priceColor: entry.priceColor

    implicitHeight: face.implicitHeight + (compact ? 32 : 48)

    SoftShadow {
        anchors.fill: body
        color: AppPalette.brand
        cornerRadius: 16
        radius: 16
        offsetY: 4
        scale: body.scale
        opacity: card.isSelected ? 0.4 : 0
        Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.OutCubic } }
    }

    Rectangle {
        id: body
        width: card.width
        height: card.height
        y: card.hovered && !card.isSelected ? -3 : 0
        radius: 16
        color: AppPalette.white
        border.width: card.isSelected ? 1.5 : 1
        border.color: card.isSelected ? AppPalette.brand : card.hovered ? AppPalette.shadowStrong : AppPalette.shadow
        scale: card.isSelected ? 1.02 : 1.0
        Behavior on scale { NumberAnimation { duration: 300; easing.type: Easing.OutCubic } }
        Behavior on border.color { ColorAnimation { duration: 300 } }
        Behavior on y { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }

        Column {
            id: face
            anchors.centerIn: parent
            width: parent.width - 28
            spacing: card.compact ? 6 : 10

            Item {
                anchors.horizontalCenter: parent.horizontalCenter
                width: card.compact ? 24 : 32
                height: card.compact ? 24 : 32
                Icon {
                    anchors.centerIn: parent
                    name: card.entry.symbol
                    size: card.compact ? 20 : 26
                    color: card.isSelected ? AppPalette.brand : AppPalette.textTertiary
                }
            }
            PlainText {
                objectName: "modelName"
                anchors.horizontalCenter: parent.horizontalCenter
                text: card.entry.name
                font.pixelSize: card.compact ? 16 : 20
                font.weight: Font.DemiBold
            }
            PlainText {
                width: parent.width
                text: card.entry.description
                font.pixelSize: card.compact ? 11 : 12
                font.weight: Font.Light
                color: AppPalette.textSecondary
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            Item {
                anchors.horizontalCenter: parent.horizontalCenter
                width: price.implicitWidth + 16
                height: price.implicitHeight + 6 + (card.compact ? 2 : 4)
                Rectangle {
                    y: card.compact ? 2 : 4
                    width: parent.width
                    height: price.implicitHeight + 6
                    radius: height / 2
                    color: Qt.rgba(card.priceColor.r, card.priceColor.g, card.priceColor.b, 0.12)
                    PlainText {
                        id: price
                        anchors.centerIn: parent
                        text: card.entry.priceLabel
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        color: card.priceColor
                    }
                }
            }
        }

        ButtonArea {
            id: mouse
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: card.tapped()
        }
    }
}
