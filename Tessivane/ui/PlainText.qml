import QtQuick
import Tessivane

// Text that never interprets markup: bot names, console lines, skill and MCP texts,
// e-mail addresses and error texts come from outside, and rich text would render
// their HTML and load the images it names. Use this for every text a screen shows.
Text {
    textFormat: Text.PlainText
    color: AppPalette.textPrimary
    font.pixelSize: 13
    linkColor: AppPalette.brand
}
