import QtQuick
import Tessivane

// Texts from outside that carry an image tag, shown through the plain-text
// component and, for contrast, through a Text left to detect rich text.
Item {
    id: root

    required property string outsideText
    property bool withDefaultText: false

    Column {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        PlainText {
            objectName: "plain"
            width: parent.width
            text: root.outsideText
        }
        SelectableText {
            objectName: "selectable"
            width: parent.width
            text: root.outsideText
        }
        Text {
            objectName: "detected"
            width: parent.width
            text: root.withDefaultText ? root.outsideText : ""
        }
    }
}
