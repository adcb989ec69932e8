import QtQuick
import Tessivane

// A small dark label under its parent while `shown`, after a short pause.
Rectangle {
    id: tip

    property bool shown: false
    property string text

    visible: false
    z: 100
    width: label.implicitWidth + 12
    height: label.implicitHeight + 8
    radius: 4
    color: "#2d333b"
    anchors.top: parent.bottom
    anchors.topMargin: 6
    anchors.horizontalCenter: parent.horizontalCenter

    onShownChanged: if (shown) delay.restart(); else { delay.stop(); visible = false }
    Timer { id: delay; interval: 600; onTriggered: tip.visible = true }

    PlainText {
        id: label
        anchors.centerIn: parent
        text: tip.text
        font.pixelSize: 11
        color: "white"
    }
}
