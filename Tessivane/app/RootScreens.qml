pragma ComponentBehavior: Bound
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

    Component {
        id: splashScreen
        SplashView {}
    }
    Component {
        id: authScreen
        AuthView { viewModel: root.shell.auth }
    }
    Component {
        id: wizardScreen
        WizardView { viewModel: root.shell.wizard }
    }
    Component {
        id: dashboardScreen
        DashboardView { viewModel: root.shell.dashboard }
    }

    function componentFor(screen) {
        switch (screen) {
        case ScreenRouter.Auth: return root.shell.auth ? authScreen : null
        case ScreenRouter.Wizard: return root.shell.wizard ? wizardScreen : null
        case ScreenRouter.Dashboard: return root.shell.dashboard ? dashboardScreen : null
        default: return splashScreen
        }
    }

    // A new screen, or a fresh wizard or sign-in screen, is a new page.
    function show() {
        const next = componentFor(root.screen)
        if (page.sourceComponent === next && next !== wizardScreen && next !== authScreen)
            return
        page.sourceComponent = null
        page.sourceComponent = next
        entrance.restart()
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
