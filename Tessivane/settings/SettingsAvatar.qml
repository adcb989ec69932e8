import QtQuick
import Tessivane

// The account's letter on the brand gradient.
Rectangle {
    id: avatar

    property string letter
    property real diameter: 40
    property real letterSize: 16

    width: diameter
    height: diameter
    radius: diameter / 2
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: AppPalette.gradientStart }
        GradientStop { position: 1; color: AppPalette.gradientEnd }
    }

    PlainText {
        anchors.centerIn: parent
        text: avatar.letter
        font.pixelSize: avatar.letterSize
        font.weight: Font.DemiBold
        color: AppPalette.white
    }
}
