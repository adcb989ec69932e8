import QtQuick
import Tessivane

// The account's letter on the brand gradient, in the sidebar's footer and the
// settings window's Account tab.
Rectangle {
    id: avatar

    property string letter
    property real diameter: 28
    property real letterSize: 12

    width: diameter
    height: diameter
    radius: diameter / 2
    gradient: Gradient {
        orientation: Gradient.Vertical
        GradientStop { position: 0; color: AppPalette.gradientStart }
        GradientStop { position: 1; color: AppPalette.gradientEnd }
    }
    PlainText {
        objectName: "avatarLetter"
        anchors.centerIn: parent
        text: avatar.letter
        font.pixelSize: avatar.letterSize
        font.weight: Font.DemiBold
        color: "white"
    }
}
