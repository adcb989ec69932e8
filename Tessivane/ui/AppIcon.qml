import QtQuick
import Tessivane

// The application's icon: a paper plane on the brand gradient.
Rectangle {
    id: appIcon

    property real size: 72

    width: size
    height: size
    radius: size * 0.225
    gradient: Gradient {
        GradientStop { position: 0.0; color: AppPalette.brandLight }
        GradientStop { position: 1.0; color: AppPalette.brandDeep }
    }

    Icon {
        anchors.centerIn: parent
        anchors.horizontalCenterOffset: -appIcon.size * 0.03
        name: "paperplane.fill"
        color: AppPalette.white
        size: appIcon.size * 0.5
    }
}
