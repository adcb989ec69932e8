import QtQuick
import Tessivane

// Read-only text the user can select and copy (console lines, error details);
// plain text for the same reason as PlainText.
TextEdit {
    textFormat: TextEdit.PlainText
    readOnly: true
    selectByMouse: true
    // Read-only text, not a field: Tab passes it by.
    activeFocusOnTab: false
    color: AppPalette.textPrimary
    selectionColor: AppPalette.brandLight
    font.pixelSize: 13
    wrapMode: TextEdit.Wrap
}
