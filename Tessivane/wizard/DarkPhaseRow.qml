import QtQuick
import Tessivane

// One phase of a setup flow: its icon, title and state line, and a mark for
// where it stands (a spinner while it runs).
Rectangle {
    id: row

    required property var entry
    readonly property string state_: entry.state
    readonly property color tone: state_ === "active" ? AppPalette.brand
                                : state_ === "done" ? AppPalette.successDark
                                : state_ === "error" ? AppPalette.error : AppPalette.textTertiary

    height: content.implicitHeight + 28
    radius: 14
    color: state_ === "active" ? AppPalette.border : AppPalette.white
    border.width: 1
    border.color: state_ === "active" ? Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, 0.3)
                : state_ === "done" ? Qt.rgba(AppPalette.success.r, AppPalette.success.g, AppPalette.success.b, 0.15)
                : state_ === "error" ? Qt.rgba(AppPalette.error.r, AppPalette.error.g, AppPalette.error.b, 0.2)
                : AppPalette.shadow
    Behavior on color { ColorAnimation { duration: 280 } }

    Item {
        id: content
        x: 18
        y: 14
        width: parent.width - 36
        implicitHeight: Math.max(36, texts.implicitHeight)

        Rectangle {
            id: iconBox
            anchors.verticalCenter: parent.verticalCenter
            width: 36
            height: 36
            radius: 10
            color: row.state_ === "waiting" ? AppPalette.border
                 : Qt.rgba(row.tone.r, row.tone.g, row.tone.b, row.state_ === "active" ? 0.15 : 0.12)
            Icon { anchors.centerIn: parent; name: row.entry.icon; size: 16; color: row.tone }
        }
        Column {
            id: texts
            anchors.left: iconBox.right
            anchors.leftMargin: 14
            anchors.right: mark.left
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            PlainText {
                text: row.entry.title
                font.pixelSize: 14
                font.weight: Font.Medium
                color: row.state_ === "waiting" ? AppPalette.textSecondary
                     : row.state_ === "active" ? AppPalette.textPrimary : row.tone
            }
            PlainText {
                objectName: "phaseSubtitle"
                width: parent.width
                text: row.entry.subtitle
                font.pixelSize: 11
                font.weight: Font.Light
                color: AppPalette.textTertiary
                wrapMode: Text.WordWrap
            }
        }
        Item {
            id: mark
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: 20
            height: 20
            WizardSpinner {
                anchors.fill: parent
                visible: row.state_ === "active"
            }
            Icon {
                anchors.centerIn: parent
                visible: row.state_ === "done"
                name: "checkmark.circle.fill"
                size: 18
                color: AppPalette.success
            }
            Icon {
                anchors.centerIn: parent
                visible: row.state_ === "error"
                name: "xmark.circle.fill"
                size: 18
                color: AppPalette.error
            }
        }
    }
}
