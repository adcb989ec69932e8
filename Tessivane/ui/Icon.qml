import QtQuick
import Tessivane

// One symbol of our icon set by its name (such as "checkmark.seal.fill"), drawn
// in `color` at `size` pixels square.
Image {
    id: icon

    property string name
    property color color: AppPalette.textPrimary
    property real size: 16

    width: size
    height: size
    sourceSize.width: Math.ceil(size)
    sourceSize.height: Math.ceil(size)
    fillMode: Image.PreserveAspectFit
    // The colour travels in the address without its "#", which would start a fragment.
    source: name.length > 0 ? "image://icon/" + name + "/" + String(color).substring(1) : ""
}
