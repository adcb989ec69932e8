import QtQuick
import Tessivane

// The router's screens, one at a time: the splash, sign-in, the wizard and the
// dashboard, with the initialization-error panel over all of them.
Item {
    id: root

    property AppShell shell: null
    readonly property int screen: shell ? shell.router.screen : ScreenRouter.Splash

    Rectangle {
        anchors.fill: parent
        color: AppPalette.surface
    }

    // Each screen gets its view model once, at creation.
    function show() {
        let file = "qrc:/Tessivane/app/SplashView.qml"
        let model = null
        if (root.screen === ScreenRouter.Auth) {
            model = root.shell.auth
            file = model ? "qrc:/Tessivane/signin/AuthView.qml" : ""
        } else if (root.screen === ScreenRouter.Wizard) {
            model = root.shell.wizard
            file = model ? "qrc:/Tessivane/wizard/WizardView.qml" : ""
        } else if (root.screen === ScreenRouter.Dashboard) {
            model = root.shell.dashboard
            file = model ? "qrc:/Tessivane/dashboard/DashboardView.qml" : ""
        }
        // A fresh wizard or sign-in view model is a new page; the same one is not.
        if (String(page.source) === file && model === page.shownModel)
            return
        page.shownModel = model
        page.setSource("", {})
        if (file.length > 0) {
            page.setSource(file, model ? { viewModel: model } : {})
            entrance.restart()
        }
    }

    onScreenChanged: show()
    Component.onCompleted: show()
    Connections {
        target: root.shell
        function onWizardChanged() { root.show() }
        function onAuthChanged() { root.show() }
        function onDashboardChanged() { root.show() }
    }

    Loader {
        id: page
        objectName: "screen"
        anchors.fill: parent
        // The screen shown takes the keyboard (Tab, Enter) without a click first.
        focus: true
        property QtObject shownModel: null
        // The sign-in screen grows from 0.98, the wizard from 0.96; every screen fades in.
        readonly property real startScale: root.screen === ScreenRouter.Auth ? 0.98
                                           : root.screen === ScreenRouter.Wizard ? 0.96 : 1.0
    }
    ParallelAnimation {
        id: entrance
        NumberAnimation { target: page; property: "opacity"; from: 0; to: 1; duration: 600; easing.type: Easing.InOutQuad }
        NumberAnimation { target: page; property: "scale"; from: page.startScale; to: 1; duration: 600; easing.type: Easing.InOutQuad }
    }

    // While the bot store has no folder to live in, nothing else can work.
    Rectangle {
        objectName: "initErrorPanel"
        anchors.fill: parent
        visible: root.shell !== null && root.shell.initError.length > 0
        color: AppPalette.surface

        // Nothing behind the panel takes a click.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
        }

        Column {
            anchors.centerIn: parent
            spacing: 16
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "exclamationmark.triangle.fill"
                color: AppPalette.warning
                size: 40
            }
            PlainText {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Initialization Error"
                font.pixelSize: 18
                font.bold: true
                color: AppPalette.textPrimary
            }
            PlainText {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, 400)
                text: root.shell ? root.shell.initError : ""
                font.pixelSize: 14
                color: AppPalette.textSecondary
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
        }
    }
}
