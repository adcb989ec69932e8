pragma ComponentBehavior: Bound
import QtQuick
import Tessivane

// Segments side by side, one of them chosen. `options` holds {value, text}.
Rectangle {
    id: picker

    property var options: []
    property string value
    signal picked(string value)

    implicitHeight: 26
    radius: 6
    color: Qt.rgba(0, 0, 0, 0.06)

    Row {
        x: 2
        y: 2
        Repeater {
            model: picker.options
            delegate: Rectangle {
                id: segment

                required property var modelData
                readonly property bool chosen: picker.value === segment.modelData.value

                objectName: "segment-" + segment.modelData.value
                width: (picker.width - 4) / picker.options.length
                height: picker.height - 4
                radius: 5
                color: chosen ? AppPalette.white : "transparent"
                border.width: chosen ? 1 : 0
                border.color: AppPalette.shadow
                activeFocusOnTab: true
                Keys.onPressed: (event) => ActivationKeys.press(event, () => picker.picked(segment.modelData.value))
                FocusRing { cornerRadius: 5 }

                PlainText {
                    anchors.centerIn: parent
                    text: segment.modelData.text
                    font.pixelSize: 12
                    font.weight: segment.chosen ? Font.Medium : Font.Normal
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: picker.picked(segment.modelData.value)
                }
            }
        }
    }
}
