pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import Tessivane

// The wizard's screen: the drifting background, the page of the current step and,
// where going back is allowed, the back button. A page taller than the window
// scrolls; the back button stays where it is.
Item {
    id: view

    required property WizardHost viewModel
    // Fixes the background's clock (screenshots); negative follows the wall clock.
    property real backgroundTime: -1
    // The page area fades, grows and rises in once, when the wizard first shows.
    property bool wizardIntroVisible: false

    OnboardingGradientBackground {
        anchors.fill: parent
        surface: AppPalette.surface
        brandDeep: AppPalette.brandDeep
        time: view.backgroundTime
    }

    // Each page gets its view model once, at creation: the model of the page
    // that goes out is never swapped under it.
    readonly property var pageFiles: ({ "welcome": "WelcomeStep", "token": "TokenStep", "project": "ProjectStep",
                                       "profile": "ProfileStep", "model": "ModelStep",
                                       "voiceMethod": "VoiceMethodStep", "modelSize": "ModelSizeStep",
                                       "voiceDownload": "DownloadStep", "piperDownload": "DownloadStep",
                                       "claudeSetup": "ClaudeSetupStep", "completion": "CompletionStep" })
    // The frame of the page shown (a pageFrame).
    property var currentPage: null

    // Keys typed on a page that no field or button takes come here: Enter presses
    // the page's main button: Continue, the readiness page's action of the moment,
    // "Start Bot + Open Telegram", or Verify Token while the token awaits it.
    focus: true
    Keys.onPressed: (event) => {
        if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
            return
        // Held down, Enter moves on once: its repeats would run through the pages.
        if (event.isAutoRepeat) {
            event.accepted = true
            return
        }
        if (currentPage && currentPage.page && view.pressMainButton(currentPage.page))
            event.accepted = true
    }
    function findNamed(item, name) {
        if (item.objectName === name)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = findNamed(item.children[i], name)
            if (found)
                return found
        }
        return null
    }
    function pressMainButton(page) {
        for (const name of ["continueButton", "primaryButton"]) {
            const button = findNamed(page, name)
            if (button && button.visible && !button.disabled && button.enabled) {
                button.clicked()
                return true
            }
        }
        const finish = findNamed(page, "finishArea")
        if (finish && finish.enabled) {
            finish.clicked(null)
            return true
        }
        const verify = findNamed(page, "verifyArea")
        if (verify && verify.enabled && verify.visible) {
            verify.clicked(null)
            return true
        }
        return false
    }

    function showPage() {
        const leaving = currentPage
        currentPage = null
        if (leaving) {
            leaving.objectName = "leavingPage"
            leaving.leave()
            view.forceActiveFocus()
        }
        const model = viewModel.pageModel
        const file = pageFiles[viewModel.state.currentStepName]
        if (!model || !file)
            return
        const component = Qt.createComponent("qrc:/Tessivane/wizard/" + file + ".qml")
        if (component.status !== Component.Ready) {
            console.warn(component.errorString())
            return
        }
        const frame = pageFrame.createObject(scroller.contentItem, { page: null })
        const page = component.createObject(frame, { viewModel: model })
        frame.page = page
        scroller.contentY = 0
        currentPage = frame
        frame.enter()
    }

    // One page and its coming and going: in, it fades in, rises 16 points and grows
    // from 0.98; out, it fades, rises 20 and shrinks to 0.98, then is gone.
    Component {
        id: pageFrame
        Item {
            id: frame
            objectName: "currentPage"
            property Item page
            width: scroller.width
            height: Math.max(scroller.height, frame.page ? frame.page.implicitHeight : 0)
            transformOrigin: Item.Center
            transform: Translate { id: shift }

            function enter() { entering.start() }
            // Out of reach at once: keys and clicks go to the page coming in, never
            // to the one fading out (its field would keep the keyboard focus).
            function leave() { frame.enabled = false; entering.stop(); leaving.start() }

            Binding { target: frame.page; property: "width"; value: frame.width; when: frame.page !== null }
            Binding { target: frame.page; property: "height"; value: frame.height; when: frame.page !== null }

            ParallelAnimation {
                id: entering
                NumberAnimation { target: frame; property: "opacity"; from: 0; to: 1; duration: 500; easing.type: Easing.OutCubic }
                NumberAnimation { target: frame; property: "scale"; from: 0.98; to: 1; duration: 500; easing.type: Easing.OutCubic }
                NumberAnimation { target: shift; property: "y"; from: 16; to: 0; duration: 500; easing.type: Easing.OutCubic }
            }
            SequentialAnimation {
                id: leaving
                ParallelAnimation {
                    NumberAnimation { target: frame; property: "opacity"; to: 0; duration: 500; easing.type: Easing.OutCubic }
                    NumberAnimation { target: frame; property: "scale"; to: 0.98; duration: 500; easing.type: Easing.OutCubic }
                    NumberAnimation { target: shift; property: "y"; to: -20; duration: 500; easing.type: Easing.OutCubic }
                }
                // Out of the scene at once; the object itself goes on the next turn.
                ScriptAction { script: { frame.visible = false; frame.parent = null; frame.destroy() } }
            }
        }
    }

    // Back and Cancel sit above the page, so Tab reaches them first, as it reads;
    // drawn over the page as it scrolls under them.
    BackButton {
        objectName: "backButton"
        z: 1
        x: view.viewModel.backAllowed ? 20 : 12
        y: 16
        opacity: view.viewModel.backAllowed ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.OutCubic } }
        Behavior on x { NumberAnimation { duration: 300; easing.type: Easing.OutCubic } }
        onClicked: view.viewModel.goBackStep()
    }

    // Another bot's wizard (bots exist) can be left: back to the dashboard, nothing added.
    Rectangle {
        id: cancelButton
        objectName: "cancelWizardButton"
        z: 1
        visible: view.viewModel.cancelAllowed
        anchors.right: parent.right
        anchors.rightMargin: 20
        y: 16
        width: cancelLabel.implicitWidth + 32
        height: 40
        radius: 20
        color: Qt.rgba(AppPalette.brand.r, AppPalette.brand.g, AppPalette.brand.b, cancelMouse.containsMouse ? 0.14 : 0.06)
        Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.OutQuad } }
        PlainText {
            id: cancelLabel
            anchors.centerIn: parent
            text: "Cancel"
            font.pixelSize: 14
            font.weight: Font.Medium
            color: AppPalette.brand
        }
        ButtonArea {
            id: cancelMouse
            objectName: "cancelWizardArea"
            anchors.fill: parent
            hoverEnabled: true
            onClicked: view.viewModel.cancel()
        }
    }

    Item {
        id: pageArea
        anchors.fill: parent
        opacity: view.wizardIntroVisible ? 1 : 0
        scale: view.wizardIntroVisible ? 1 : 0.992
        transform: Translate { y: view.wizardIntroVisible ? 0 : 12; Behavior on y { NumberAnimation { duration: 550; easing.type: Easing.OutCubic } } }
        Behavior on opacity { NumberAnimation { duration: 550; easing.type: Easing.OutCubic } }
        Behavior on scale { NumberAnimation { duration: 550; easing.type: Easing.OutCubic } }

        Flickable {
            id: scroller
            objectName: "pageScroller"
            anchors.fill: parent
            contentWidth: width
            contentHeight: view.currentPage ? view.currentPage.height : height
            boundsBehavior: Flickable.StopAtBounds
            // Dragging is for touch; the wheel and the bar scroll a tall page.
            interactive: contentHeight > height
            // Always shown while the page is taller than the window: the hint that more lies below.
            ScrollBar.vertical: ScrollBar {
                objectName: "pageScrollBar"
                policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
        }
    }

    // The focus that Tab moves, or a click gives, stays in view as the page scrolls.
    FocusFollower { flickable: scroller }

    Connections {
        target: view.viewModel
        function onPageModelChanged() { view.showPage() }
    }
    Component.onCompleted: {
        showPage()
        wizardIntroVisible = true
    }

    Shortcut {
        sequence: "Escape"
        enabled: view.viewModel.cancelAllowed && view.visible
        onActivated: view.viewModel.cancel()
    }
}
