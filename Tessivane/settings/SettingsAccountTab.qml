import QtQuick
import Tessivane

// The Account tab: who is signed in, and sign-out.
Column {
    id: tab

    required property SettingsViewModel viewModel
    readonly property SettingsAccount account: viewModel.account

    spacing: 20

    SettingsSectionCard {
        width: tab.width
        title: "Profile"
        shown: tab.viewModel.appeared
        delay: 50

        Row {
            spacing: 12

            SettingsAvatar {
                objectName: "accountAvatar"
                anchors.verticalCenter: parent.verticalCenter
                letter: tab.account ? tab.account.avatarLetter : "U"
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                PlainText {
                    objectName: "accountName"
                    text: tab.account ? tab.account.displayName : "User"
                    font.pixelSize: 14
                    font.weight: Font.Medium
                }
                PlainText {
                    objectName: "accountEmail"
                    text: tab.account ? tab.account.email : ""
                    font.pixelSize: 12
                    color: AppPalette.textTertiary
                }
            }
        }
    }

    SettingsDestructiveButton {
        objectName: "signOutButton"
        width: tab.width
        symbol: "rectangle.portrait.and.arrow.right"
        label: "Sign Out"
        shown: tab.viewModel.appeared
        delay: 150
        onClicked: if (tab.account) tab.account.requestSignOut()
    }
}
