pragma Singleton
import QtQuick

// The named colours every screen draws with: one light look with a blue accent.
// It is AppPalette, not Palette: QtQuick exports a type named Palette (the colour
// groups of controls) that wins over a module's own type of that name.
QtObject {
    readonly property color surface: "#ffffff"
    readonly property color background: "#f0f2f5"
    readonly property color border: "#e4e8ed"
    readonly property color brand: "#2aabee"
    readonly property color brandDark: "#229ed9"
    readonly property color brandDeep: "#186288"
    readonly property color brandLight: "#5bc3f5"
    readonly property color success: "#4fae4e"
    readonly property color successDark: "#2e7d32"
    readonly property color successLight: "#6bc46a"
    readonly property color error: "#e53935"
    readonly property color warning: "#f5a623"
    readonly property color textPrimary: "#1a1a1a"
    readonly property color textSecondary: "#707579"
    readonly property color textTertiary: "#9da3ab"
    readonly property color shadow: Qt.rgba(0, 0, 0, 0.08)
    readonly property color shadowStrong: Qt.rgba(0, 0, 0, 0.15)
    // The named white of the toolkit, kept apart from `surface` though both are white.
    readonly property color white: "white"
    // Same value as `background`, a constant of its own.
    readonly property color canvas: "#f0f2f5"
    readonly property color consoleBackground: "#0d1117"
    // The keyboard focus ring's outer line, the ink of the text: never a selection's blue.
    readonly property color focusInk: "#1a1a1a"
    // The two ends of the brand gradient, always used together.
    readonly property color gradientStart: "#2aabee"
    readonly property color gradientEnd: "#186288"
}
