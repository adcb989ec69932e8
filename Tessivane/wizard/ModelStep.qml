pragma ComponentBehavior: Bound

import QtQuick
import Tessivane

// The model page: the current models as large cards, the older ones behind a
// toggle, and Continue, which is always there.
Item {
    id: page

    required property ModelStepModel viewModel

    property bool headerAppeared: false
    // How many of the current cards have come in, and of the older ones.
    property int cardsAppeared: 0
    property bool buttonsAppeared: false
    property bool showOlder: false
    property int olderCardsAppeared: 0

    // The height the page needs; a shorter window scrolls it.
    implicitHeight: column.implicitHeight + 48

    function toggleOlder() {
        showOlder = !showOlder
        if (showOlder)
            olderEntrance.start()
    }

    Column {
        id: column
        anchors.centerIn: parent
        width: parent.width - 48

        StepHeader {
            anchors.horizontalCenter: parent.horizontalCenter
            label: "Intelligence"
            title: "Choose a Model"
            subtitle: "Your default Claude model. You can always switch later"
            opacity: page.headerAppeared ? 1 : 0
            transform: Translate { y: page.headerAppeared ? 0 : 16; Behavior on y { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } } }
            Behavior on opacity { NumberAnimation { duration: 600; easing.type: Easing.OutCubic } }
        }

        Row {
            id: currentRow
            objectName: "currentModels"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(520, parent.width)
            spacing: 14
            bottomPadding: 16
            Repeater {
                model: page.viewModel.currentModels
                DarkModelCard {
                    id: currentCard
                    required property int index
                    required property var modelData
                    entry: modelData
                    objectName: "modelCard-" + modelData.id
                    width: (currentRow.width - 2 * currentRow.spacing) / 3
                    height: currentRow.tallest
                    isSelected: modelData.id === page.viewModel.selectedModelId
                    opacity: index < page.cardsAppeared ? 1 : 0
                    transform: Translate { y: currentCard.index < page.cardsAppeared ? 0 : 24; Behavior on y { NumberAnimation { duration: 500; easing.type: Easing.OutBack; easing.overshoot: 0.8 } } }
                    Behavior on opacity { NumberAnimation { duration: 500; easing.type: Easing.OutCubic } }
                    onTapped: page.viewModel.select(modelData.id)
                }
            }
            // The cards of a row share one height: that of the tallest.
            readonly property real tallest: {
                let result = 0
                for (let i = 0; i < children.length; ++i)
                    result = Math.max(result, children[i].implicitHeight || 0)
                return result
            }
        }

        Item {
            id: toggle
            objectName: "olderToggle"
            anchors.horizontalCenter: parent.horizontalCenter
            // The words right under the cards' row, with 12 below them.
            width: toggleRow.implicitWidth
            height: toggleRow.implicitHeight + 12
            Row {
                id: toggleRow
                objectName: "olderToggleRow"
                spacing: 5
                Icon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: page.showOlder ? "chevron.up" : "chevron.down"
                    size: 10
                    color: AppPalette.textTertiary
                }
                PlainText {
                    objectName: "olderToggleText"
                    text: page.showOlder ? "Hide older models" : "Show older models"
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: AppPalette.textTertiary
                }
            }
            // A little larger than the words: its ring is drawn around them, over
            // the room above and below, clear of the letters, the cards and Continue.
            ButtonArea {
                anchors.fill: toggleRow
                anchors.margins: -4
                focusOutset: 2
                cursorShape: Qt.PointingHandCursor
                onClicked: page.toggleOlder()
            }
        }

        Item {
            id: olderArea
            objectName: "olderModels"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(360, parent.width)
            height: page.showOlder ? olderRow.implicitHeight : 0
            visible: height > 0 || opacity > 0
            opacity: page.showOlder ? 1 : 0
            clip: true
            Behavior on height { NumberAnimation { duration: 350; easing.type: Easing.OutCubic } }
            Behavior on opacity { NumberAnimation { duration: 350; easing.type: Easing.OutCubic } }

            Row {
                id: olderRow
                width: parent.width
                y: page.showOlder ? 0 : -height / 2
                spacing: 14
                bottomPadding: 16
                Behavior on y { NumberAnimation { duration: 350; easing.type: Easing.OutCubic } }
                Repeater {
                    model: page.viewModel.olderModels
                    DarkModelCard {
                        id: olderCard
                        required property int index
                        required property var modelData
                        entry: modelData
                        objectName: "modelCard-" + modelData.id
                        width: (olderRow.width - olderRow.spacing) / 2
                        height: olderRow.tallest
                        compact: true
                        isSelected: modelData.id === page.viewModel.selectedModelId
                        opacity: index < page.olderCardsAppeared ? 1 : 0
                        transform: Translate { y: olderCard.index < page.olderCardsAppeared ? 0 : 16; Behavior on y { NumberAnimation { duration: 400; easing.type: Easing.OutBack; easing.overshoot: 0.6 } } }
                        Behavior on opacity { NumberAnimation { duration: 400; easing.type: Easing.OutCubic } }
                        onTapped: page.viewModel.select(modelData.id)
                    }
                }
                readonly property real tallest: {
                    let result = 0
                    for (let i = 0; i < children.length; ++i)
                        result = Math.max(result, children[i].implicitHeight || 0)
                    return result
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

    // The older cards rise in one after another, the first time only.
    SequentialAnimation {
        id: olderEntrance
        PropertyAction { target: page; property: "olderCardsAppeared"; value: Math.max(1, page.olderCardsAppeared) }
        PauseAnimation { duration: 80 }
        PropertyAction { target: page; property: "olderCardsAppeared"; value: 2 }
    }

    SequentialAnimation {
        running: true
        PauseAnimation { duration: 50 }
        PropertyAction { target: page; property: "headerAppeared"; value: true }
        PauseAnimation { duration: 100 }
        PropertyAction { target: page; property: "cardsAppeared"; value: 1 }
        PauseAnimation { duration: 80 }
        PropertyAction { target: page; property: "cardsAppeared"; value: 2 }
        PauseAnimation { duration: 80 }
        PropertyAction { target: page; property: "cardsAppeared"; value: 3 }
        PauseAnimation { duration: 140 }
        PropertyAction { target: page; property: "buttonsAppeared"; value: true }
    }
}
