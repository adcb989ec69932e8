import QtQuick
import Tessivane

// The round back button the host places on the pages that allow going back.
Rectangle {
    id: button

    signal clicked()

    width: 48
    height: 48
    radius: 24
    color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, mouse.containsMouse ? 0.14 : 0.06)
    Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.OutQuad } }
    activeFocusOnTab: visible
    Keys.onPressed: (event) => ActivationKeys.press(event, () => button.clicked())
    FocusRing { cornerRadius: 24 }

    Icon {
        anchors.centerIn: parent
        name: "chevron.left"
        size: 22
        color: AppPalette.brand
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
