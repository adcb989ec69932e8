import QtQuick
import Tessivane

// Every symbol of the icon set with its name, in the text and the brand colour.
Rectangle {
    id: root

    required property var names

    color: AppPalette.surface

    Flow {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6

        Repeater {
            model: root.names

            Column {
                id: cell
                required property string modelData
                required property int index
                width: 136
                spacing: 2

                Icon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: cell.modelData
                    size: 28 * UIScale.value
                    color: cell.index % 2 === 0 ? AppPalette.textPrimary : AppPalette.brand
                }
                PlainText {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideMiddle
                    text: cell.modelData
                    font.pixelSize: 9
                    color: AppPalette.textSecondary
                }
            }
        }
    }
}
