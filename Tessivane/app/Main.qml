import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: window
    title: "Tessivane"
    width: 1100
    height: 720
    minimumWidth: 800
    minimumHeight: 560
    visible: true
}
