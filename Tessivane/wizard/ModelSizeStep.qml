pragma ComponentBehavior: Bound

import QtQuick
import Tessivane

// The model size page: the three local Whisper models and Continue.
Item {
    id: page

    required property ModelSizeStepModel viewModel
    // The height the page needs; a shorter window scrolls it.
    implicitHeight: column.implicitHeight + 48

    property bool headerAppeared: false
    property bool buttonsAppeared: false

    Column {
        id: column
        anchors.centerIn: parent
        width: parent.width - 48

        StepHeader {
            anchors.horizontalCenter: parent.horizontalCenter
            label: "Model"
            title: "Choose Model Size"
            subtitle: "Larger models are more accurate but take longer to download"
            opacity: page.headerAppeared ? 1 : 0
            transform: Translate { y: page.headerAppeared ? 0 : 16; Behavior on y { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } } }
            Behavior on opacity { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } }
        }

        Column {
            id: sizeColumn
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(520, parent.width)
            spacing: 12
            bottomPadding: 28
            Repeater {
                model: page.viewModel.sizes
                DarkModelSizeCard {
                    required property int index
                    required property var modelData
                    entry: modelData
                    objectName: "sizeCard-" + modelData.size
                    width: sizeColumn.width
                    height: implicitHeight
                    delay: index * 0.08
                    isSelected: page.viewModel.selectedSize === modelData.size
                    onTapped: page.viewModel.select(modelData.size)
                }
            }
        }

        PrimaryButton {
            objectName: "continueButton"
            anchors.horizontalCenter: parent.horizontalCenter
            label: "Continue"
            opacity: page.buttonsAppeared ? 1 : 0
            transform: Translate { y: page.buttonsAppeared ? 0 : 12; Behavior on y { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } } }
            Behavior on opacity { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } }
            onClicked: page.viewModel.continueToNext()
        }
    }

    SequentialAnimation {
        running: true
        PauseAnimation { duration: 50 }
        PropertyAction { target: page; property: "headerAppeared"; value: true }
        PauseAnimation { duration: 350 }
        PropertyAction { target: page; property: "buttonsAppeared"; value: true }
    }
    Component.onCompleted: viewModel.appeared()
}
