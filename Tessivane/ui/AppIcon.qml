import QtQuick

// The application's icon, the one asset every screen shows it from.
Image {
    property real size: 72

    width: size
    height: size
    sourceSize.width: Math.ceil(size * 2)
    sourceSize.height: Math.ceil(size * 2)
    fillMode: Image.PreserveAspectFit
    source: "qrc:/Tessivane/ui/images/TessivaneIcon.svg"
}
