import QtQuick
import QtQuick.Controls
import Tessivane

// Who is signed in, at the foot of the sidebar; a click opens the popover with
// the address and Sign Out.
Item {
    id: footer

    required property ProfileFooterModel viewModel
    readonly property real s: UIScale.value

    implicitHeight: row.implicitHeight + 20 * s

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(1, 1, 1, 0.6)
        visible: hover.hovered
    }
    HoverHandler { id: hover }
    ButtonArea {
        id: footerArea
        objectName: "footerButton"
        anchors.fill: parent
        // The footer runs to the sidebar's edges and the window's bottom.
        focusOutset: -2 * footer.s
        focusRadius: 6 * footer.s
        cursorShape: Qt.PointingHandCursor
        onClicked: {
            popover.fromFooter = footerArea.activeFocus
            footer.viewModel.toggle()
        }
    }

    Row {
        id: row
        x: 12 * footer.s
        y: 10 * footer.s
        width: footer.width - 24 * footer.s
        spacing: 10 * footer.s
        AccountAvatar {
            anchors.verticalCenter: parent.verticalCenter
            letter: footer.viewModel.avatarLetter
            diameter: 28 * footer.s
            letterSize: 12 * footer.s
        }
        PlainText {
            objectName: "footerName"
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - 28 * footer.s - row.spacing
            text: footer.viewModel.displayName
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 13 * footer.s
            font.weight: Font.DemiBold
        }
    }

    Popup {
        id: popover
        objectName: "accountPopover"
        readonly property real innerWidth: Math.max(200 * footer.s, emailText.implicitWidth, signOutRow.implicitWidth)
        visible: footer.viewModel.showPopover
        // Above the footer, its arrow edge on the footer's top.
        x: 12 * footer.s
        y: -height - 6 * footer.s
        padding: 14 * footer.s
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
        // The popover takes the keyboard: Tab reaches Sign Out, Escape closes it; the
        // keyboard then goes back to the footer when it came from there.
        focus: true
        property bool fromFooter: false
        onClosed: {
            footer.viewModel.showPopover = false
            if (fromFooter)
                footerArea.forceActiveFocus()
        }
        contentWidth: innerWidth
        background: Rectangle {
            radius: 10 * footer.s
            color: "white"
            border.width: 1
            border.color: AppPalette.shadow
        }
        Column {
            spacing: 12 * footer.s
            PlainText {
                id: emailText
                objectName: "popoverEmail"
                text: footer.viewModel.email
                maximumLineCount: 1
                font.pixelSize: 12 * footer.s
                color: AppPalette.textSecondary
            }
            Rectangle { width: popover.innerWidth; height: 1; color: AppPalette.border }
            Item {
                objectName: "signOutButton"
                width: signOutRow.implicitWidth
                height: signOutRow.implicitHeight
                Row {
                    id: signOutRow
                    spacing: 6 * footer.s
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "rectangle.portrait.and.arrow.right"
                        size: 13 * footer.s
                        color: AppPalette.error
                    }
                    PlainText {
                        text: "Sign Out"
                        font.pixelSize: 13 * footer.s
                        font.weight: Font.Medium
                        color: AppPalette.error
                    }
                }
                ButtonArea {
                    objectName: "signOutArea"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: footer.viewModel.signOut()
                }
            }
        }
    }
}
