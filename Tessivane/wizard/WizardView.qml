import QtQuick
import Tessivane

// The wizard's screen: the drifting background, the page of the current step and,
// where going back is allowed, the back button.
Item {
    id: view

    required property WizardHost viewModel
    // Fixes the background's clock (screenshots); negative follows the wall clock.
    property real backgroundTime: -1

    OnboardingGradientBackground {
        anchors.fill: parent
        surface: AppPalette.surface
        brandDeep: AppPalette.brandDeep
        time: view.backgroundTime
    }

    // Each page gets its view model once, at creation: the model of the page
    // that goes out is never swapped under it.
    readonly property var pageFiles: ({ "welcome": "WelcomeStep", "token": "TokenStep", "project": "ProjectStep",
                                       "profile": "ProfileStep" })

    function showPage() {
        const model = viewModel.pageModel
        const file = pageFiles[viewModel.state.currentStepName]
        if (!model || !file) {
            pageLoader.source = ""
            return
        }
        pageLoader.setSource("qrc:/Tessivane/wizard/" + file + ".qml", { viewModel: model })
        appear.restart()
    }

    Loader {
        id: pageLoader
        objectName: "pageLoader"
        anchors.fill: parent
        NumberAnimation {
            id: appear
            target: pageLoader
            property: "opacity"
            from: 0; to: 1
            duration: 350
            easing.type: Easing.OutCubic
        }
    }

    Connections {
        target: view.viewModel
        function onPageModelChanged() { view.showPage() }
    }
    Component.onCompleted: showPage()

    BackButton {
        objectName: "backButton"
        x: view.viewModel.backAllowed ? 20 : 12
        y: 16
        opacity: view.viewModel.backAllowed ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 250 } }
        Behavior on x { NumberAnimation { duration: 250 } }
        onClicked: view.viewModel.goBackStep()
    }
}
