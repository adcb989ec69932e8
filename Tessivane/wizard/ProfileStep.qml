import QtQuick
import Tessivane

// The profile page: name, description and short description, all optional.
Item {
    id: page

    required property ProfileStepModel viewModel
    // The height the page needs; a shorter window scrolls it.
    implicitHeight: column.implicitHeight + 48
    readonly property WizardState wizard: viewModel.state

    property bool headerAppeared: false
    property bool contentAppeared: false
    property bool buttonsAppeared: false

    Column {
        id: column
        anchors.centerIn: parent
        width: parent.width - 48

        StepHeader {
            anchors.horizontalCenter: parent.horizontalCenter
            label: "Identity"
            title: "Bot Profile"
            subtitle: "Give your bot a name and personality. Leave blank for smart defaults"
            opacity: page.headerAppeared ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 400 } }
        }

        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(480, parent.width)
            spacing: 16
            bottomPadding: 24
            opacity: page.contentAppeared ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 400 } }

            WizardTextField {
                objectName: "nameField"
                label: "Bot Name"
                placeholder: page.viewModel.namePlaceholder
                text: page.wizard.botName
                validity: page.viewModel.nameValidity
                hint: page.viewModel.nameHint
                onTextChanged: if (page.wizard.botName !== text) page.wizard.botName = text
            }
            WizardTextField {
                label: "Description"
                placeholder: page.viewModel.descriptionPlaceholder
                text: page.wizard.botDescription
                hint: "Shown on bot info page"
                onTextChanged: if (page.wizard.botDescription !== text) page.wizard.botDescription = text
            }
            WizardTextField {
                label: "Short Description"
                placeholder: page.viewModel.shortDescriptionPlaceholder
                text: page.wizard.shortDescription
                hint: "Shown in search results and bot lists"
                onTextChanged: if (page.wizard.shortDescription !== text) page.wizard.shortDescription = text
            }
        }

        PrimaryButton {
            objectName: "continueButton"
            anchors.horizontalCenter: parent.horizontalCenter
            label: "Continue"
            disabled: !page.viewModel.continueEnabled
            opacity: page.buttonsAppeared ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 400 } }
            onClicked: page.viewModel.continueToNext()
        }
    }

    StagedEntrance { page: page }
}
