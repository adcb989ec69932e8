import QtQuick
import QtQuick.Shapes
import Tessivane

// A small indeterminate spinner: a three-quarter arc that turns.
Item {
    id: spinner

    property color color: AppPalette.brand
    property bool running: visible

    implicitWidth: 16
    implicitHeight: 16

    Shape {
        anchors.fill: parent
        RotationAnimation on rotation {
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            running: spinner.running
        }
        ShapePath {
            strokeColor: spinner.color
            strokeWidth: 2
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: spinner.width / 2
                centerY: spinner.height / 2
                radiusX: spinner.width / 2 - 1.5
                radiusY: spinner.height / 2 - 1.5
                startAngle: 0
                sweepAngle: 270
            }
        }
    }
}
