import Tessivane
import QtQuick

// Every palette colour as a labelled swatch, with the brand gradient below.
Rectangle {
    id: root

    // Names of the palette's colours, in the order they are drawn.
    required property var names

    color: AppPalette.background

    Grid {
        id: grid
        objectName: "swatches"
        x: 16
        y: 16
        columns: 6
        spacing: 12

        Repeater {
            model: root.names

            Column {
                id: cell
                required property string modelData
                spacing: 4

                Rectangle {
                    objectName: "swatch-" + cell.modelData
                    width: 140
                    height: 64
                    radius: 8
                    color: AppPalette[cell.modelData]
                    border.color: AppPalette.border
                    border.width: 1
                }
                PlainText {
                    text: cell.modelData
                    font.pixelSize: 12
                }
            }
        }
    }

    Rectangle {
        objectName: "gradient"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        height: 48
        radius: 8
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: AppPalette.gradientStart }
            GradientStop { position: 1.0; color: AppPalette.gradientEnd }
        }
    }
}
