import QtQuick
import Tessivane

// An item tree for the inherited UI scale: a direct child, a deeper one, and one
// that a Loader builds later.
Item {
    id: root

    property alias loaderActive: loader.active
    readonly property real childScale: child.UIScale.value
    readonly property real deepScale: deep.UIScale.value
    readonly property real loadedScale: loader.item ? (loader.item as Text).UIScale.value : -1

    Item {
        id: child
        Item {
            id: deep
        }
    }
    Loader {
        id: loader
        active: false
        sourceComponent: Text {
            text: "loaded"
        }
    }
}
