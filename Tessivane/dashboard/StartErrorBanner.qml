import QtQuick
import Tessivane

// Why the selected bot did not start, across the top of its pane; fixed sizes,
// whatever the window's zoom.
Rectangle {
    id: banner

    property string title
    property string detail
    property bool offersSettings: false
    signal openSettings()
    signal dismiss()

    implicitHeight: row.implicitHeight + 24
    // The tint lies on the light surface, not on the dark console behind the banner,
    // where its dark title would not be read.
    color: AppPalette.surface

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(AppPalette.warning.r, AppPalette.warning.g, AppPalette.warning.b, 0.08)
    }

    Row {
        id: row
        x: 14
        y: 12
        width: banner.width - 28
        spacing: 10

        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: "exclamationmark.triangle.fill"
            size: 14
            color: AppPalette.warning
        }
        Column {
            id: texts
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - 14 - buttons.width - 2 * row.spacing - 10
            spacing: 2
            PlainText {
                objectName: "bannerTitle"
                width: parent.width
                text: banner.title
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: AppPalette.textPrimary
            }
            PlainText {
                objectName: "bannerDetail"
                width: parent.width
                text: banner.detail
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: AppPalette.textSecondary
            }
        }
        Row {
            id: buttons
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            leftPadding: 10

            Rectangle {
                objectName: "openSettingsButton"
                visible: banner.offersSettings
                anchors.verticalCenter: parent.verticalCenter
                width: settingsText.implicitWidth + 20
                height: settingsText.implicitHeight + 12
                radius: height / 2
                color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.12)
                PlainText {
                    id: settingsText
                    anchors.centerIn: parent
                    text: "Open Settings"
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: AppPalette.brand
                }
                ButtonArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: banner.openSettings()
                }
            }
            Rectangle {
                objectName: "dismissButton"
                anchors.verticalCenter: parent.verticalCenter
                width: 22
                height: 22
                radius: 11
                color: AppPalette.background
                Icon {
                    anchors.centerIn: parent
                    name: "xmark"
                    size: 10
                    color: AppPalette.textTertiary
                }
                ButtonArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: banner.dismiss()
                }
            }
        }
    }

    Rectangle { // the rule along the bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Qt.rgba(AppPalette.warning.r, AppPalette.warning.g, AppPalette.warning.b, 0.25)
    }
}
