import QtQuick
import QtQuick.Controls
import Tessivane

// A small dark label under its parent while `shown`, after a short pause. A popup,
// so it is drawn over the content below the header and kept inside the window.
ToolTip {
    id: tip

    property bool shown: false

    visible: shown
    delay: 600
    timeout: -1
    x: (parent ? parent.width - width : 0) / 2
    y: (parent ? parent.height : 0) + 6
    margins: 4
    leftPadding: 6
    rightPadding: 6
    topPadding: 4
    bottomPadding: 4
    closePolicy: Popup.NoAutoClose

    background: Rectangle {
        objectName: "tipBackground"
        radius: 4
        color: "#2d333b"
    }
    contentItem: PlainText {
        text: tip.text
        font.pixelSize: 11
        color: "white"
    }
}
