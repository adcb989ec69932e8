pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Shapes
import Tessivane

// One configured bot in the sidebar: photo or initial circle, name, folder, model
// badge and online state; hovered, selected or holding the keyboard focus, the
// power and delete buttons.
Item {
    id: card

    // The row of the bot list.
    required property string botId
    required property string displayName
    required property string folderName
    required property string modelLabel
    required property color modelColor
    required property bool isRunning
    required property bool isStarting
    required property string avatarSource
    property bool isSelected: false
    // Its delete awaits confirmation: the buttons stay for the keyboard to come back to.
    property bool deleting: false
    // Decorative loops rest when the desktop asks for less motion.
    property bool reduceMotion: false

    signal select()
    signal toggle()
    signal remove()

    readonly property real s: UIScale.value
    readonly property bool hovered: hover.hovered
    // The keyboard's hover: Tab on the card opens its action row as the pointer does.
    readonly property bool holdsFocus: cardArea.activeFocus || powerArea.activeFocus || deleteArea.activeFocus
    readonly property bool showActions: hovered || isSelected || holdsFocus || deleting
    readonly property color brand: AppPalette.brand

    // The running pulse: 0 → 1 and back every 2 s, and the ring's angle.
    readonly property real alivePhase: alive.wave
    readonly property real glowRotation: ring.progress * 360

    // The height follows from the parts' own sizes and the card's width alone,
    // each part placed by hand: no positioner's layout pass (run late, or again by
    // whoever forces it) stands between a part and the card's height.
    implicitHeight: 20 * s + mainRow.height + actionRow.height

    function alpha(c: color, a: real): color { return Qt.rgba(c.r, c.g, c.b, a) }
    // The keyboard to the card itself, as Tab gives it.
    function takeFocus() { cardArea.forceActiveFocus(Qt.TabFocusReason) }
    // The keyboard to its last button, as Shift+Tab gives it coming back.
    function takeLastFocus() { deleteArea.forceActiveFocus(Qt.BacktabFocusReason) }

    DecorativeLoop {
        id: alive
        objectName: "alivePulse"
        running: card.isRunning && !card.reduceMotion
        duration: 4000
    }
    DecorativeLoop {
        id: ring
        objectName: "glowRing"
        running: card.isRunning && !card.reduceMotion
        duration: 3000
    }

    // Shadow: a soft brand glow while running, a faint drop otherwise.
    Repeater {
        model: 3
        Rectangle {
            required property int index
            readonly property real spread: (index + 1) * (card.isRunning ? 8 : (card.isSelected ? 6 : 2)) * card.s / 3
            x: -spread
            y: -spread + (card.isRunning ? 0 : 2 * card.s)
            width: card.width + 2 * spread
            height: card.height + 2 * spread
            radius: 12 * card.s + spread
            color: card.isRunning ? card.alpha(card.brand, (0.08 + 0.12 * card.alivePhase) / 3)
                                  : Qt.rgba(0, 0, 0, (card.isSelected ? 0.08 : 0.04) / 3)
        }
    }

    Rectangle {
        id: background
        anchors.fill: parent
        radius: 12 * card.s
        color: Qt.rgba(1, 1, 1, card.isSelected ? 1 : (card.hovered ? 0.9 : 0.7))
        border.width: card.isRunning ? 1.5 * card.s : 1
        border.color: card.isRunning ? card.alpha(card.brand, 0.25 + 0.25 * card.alivePhase)
                                     : (card.isSelected ? card.alpha(card.brand, 0.4) : "transparent")
        Behavior on color { ColorAnimation { duration: 200; easing.type: Easing.InOutQuad } }
    }

    HoverHandler { id: hover }
    ButtonArea { // the card itself; the buttons above it take their own clicks
        id: cardArea
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: card.select()
    }

    Item {
        id: body
        x: 12 * card.s
        y: 10 * card.s
        width: card.width - 24 * card.s
        height: mainRow.height + actionRow.height

        Item { // the main row: avatar, names, and the badge with the state
            id: mainRow
            width: parent.width
            readonly property real spacing: 11 * card.s
            readonly property real statusWidth: Math.max(badge.width, stateLine.width)
            // Where the names would be left too little room beside the badge (a
            // large zoom in a narrow sidebar), the row stacks: the state beside the
            // avatar, under them the names across the card's whole width (a long
            // first word fits there, not beside the avatar), then the badge.
            readonly property bool stacked: width - avatar.width - statusWidth - 2 * spacing < 100 * card.s
            readonly property real gap: 5 * card.s
            height: stacked ? avatar.height + gap + names.height + gap + badge.height
                            : Math.max(avatar.height, names.height, status.height)

            Item { // avatar
                id: avatar
                objectName: "cardAvatar"
                width: 40 * card.s
                height: 40 * card.s
                y: mainRow.stacked ? 0 : (mainRow.height - height) / 2
                Shape { // the turning ring
                    anchors.fill: parent
                    visible: card.isRunning
                    // Drawn as an image: the software scene graph leaves a shape
                    // unclipped once the list scrolls it wholly out of view.
                    layer.enabled: true
                    layer.smooth: true
                    layer.samples: 4 // its edge smooth with OpenGL too
                    opacity: 0.3 + 0.5 * card.alivePhase
                    rotation: card.glowRotation
                    ShapePath {
                        strokeWidth: 0
                        strokeColor: "transparent"
                        fillRule: ShapePath.OddEvenFill
                        fillGradient: ConicalGradient {
                            centerX: avatar.width / 2; centerY: avatar.height / 2; angle: 0
                            GradientStop { position: 0; color: AppPalette.brand }
                            GradientStop { position: 0.5; color: AppPalette.brandDeep }
                            GradientStop { position: 1; color: AppPalette.brand }
                        }
                        PathAngleArc {
                            centerX: avatar.width / 2; centerY: avatar.height / 2
                            radiusX: avatar.width / 2; radiusY: avatar.height / 2
                            startAngle: 0; sweepAngle: 360
                        }
                        PathAngleArc {
                            moveToStart: true
                            centerX: avatar.width / 2; centerY: avatar.height / 2
                            radiusX: avatar.width / 2 - 2 * card.s; radiusY: avatar.height / 2 - 2 * card.s
                            startAngle: 0; sweepAngle: 360
                        }
                    }
                }
                Rectangle { // initial circle
                    anchors.centerIn: parent
                    width: 34 * card.s
                    height: width
                    radius: width / 2
                    visible: card.avatarSource.length === 0
                    gradient: Gradient {
                        orientation: Gradient.Vertical
                        GradientStop { position: 0; color: card.isRunning ? AppPalette.brand : "#cbd5e1" }
                        GradientStop { position: 1; color: card.isRunning ? AppPalette.brandDark : "#b0bcc9" }
                    }
                    AppIcon {
                        objectName: "cardIcon"
                        anchors.centerIn: parent
                        size: 14 * card.s
                    }
                }
                Image { // photo, cut to a circle
                    objectName: "cardPhoto"
                    anchors.centerIn: parent
                    width: 34 * card.s
                    height: width
                    visible: card.avatarSource.length > 0
                    source: visible ? card.avatarSource + "&round" : ""
                    sourceSize.width: Math.ceil(width * 2)
                    sourceSize.height: Math.ceil(height * 2)
                    smooth: true
                }
            }

            Item { // name and folder
                id: names
                x: mainRow.stacked ? 0 : avatar.width + mainRow.spacing
                y: mainRow.stacked ? avatar.height + mainRow.gap : (mainRow.height - height) / 2
                width: mainRow.width - x - (mainRow.stacked ? 0 : mainRow.statusWidth + mainRow.spacing)
                height: nameText.height + 2 * card.s + folderText.height
                // Two lines where one is too short: the name is cut only after that.
                PlainText {
                    id: nameText
                    objectName: "cardName"
                    width: parent.width
                    text: card.displayName
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: 13 * card.s
                    font.weight: Font.DemiBold
                    color: AppPalette.textPrimary
                }
                Icon {
                    y: folderText.y + (folderText.height - height) / 2
                    name: "folder.fill"
                    size: 8 * card.s
                    color: AppPalette.textTertiary
                }
                PlainText {
                    id: folderText
                    objectName: "cardFolder"
                    x: 11 * card.s
                    y: nameText.height + 2 * card.s
                    width: parent.width - x
                    text: card.folderName
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 11 * card.s
                    color: AppPalette.textTertiary
                }
            }

            // Badge and state: a column at the trailing edge; stacked, the state
            // beside the avatar and the badge under the names, placed in the row
            // (no size of this item, or of the names' place, feeds the row's height).
            Item {
                id: status
                x: mainRow.stacked ? 0 : mainRow.width - width
                y: mainRow.stacked ? 0 : (mainRow.height - height) / 2
                width: mainRow.stacked ? mainRow.width : mainRow.statusWidth
                height: mainRow.stacked ? 0 : badge.height + 5 * card.s + stateLine.height
                Rectangle {
                    id: badge
                    objectName: "modelBadge"
                    x: mainRow.stacked ? 0 : status.width - width
                    y: mainRow.stacked ? avatar.height + mainRow.gap + names.height + mainRow.gap : 0
                    width: badgeText.implicitWidth + 16 * card.s
                    height: badgeText.implicitHeight + 6 * card.s
                    radius: height / 2
                    color: card.alpha(card.modelColor, 0.1)
                    border.width: 0.5
                    border.color: card.alpha(card.modelColor, 0.2)
                    PlainText {
                        id: badgeText
                        anchors.centerIn: parent
                        text: card.modelLabel
                        font.pixelSize: 10 * card.s
                        font.bold: true
                        color: card.modelColor
                    }
                }
                Item {
                    id: stateLine
                    readonly property color tone: card.isRunning ? AppPalette.success : "#9ca3af"
                    x: mainRow.stacked ? avatar.width + mainRow.spacing : status.width - width
                    y: mainRow.stacked ? (avatar.height - height) / 2 : badge.height + 5 * card.s
                    width: dot.width + 4 * card.s + stateText.implicitWidth
                    height: Math.max(dot.height, stateText.implicitHeight)
                    Item {
                        id: dot
                        width: 6 * card.s
                        height: width
                        anchors.verticalCenter: parent.verticalCenter
                        Rectangle { // glow
                            anchors.centerIn: parent
                            width: parent.width + 4 * card.s
                            height: width
                            radius: width / 2
                            visible: card.isRunning
                            color: card.alpha(AppPalette.success, 0.3)
                        }
                        Rectangle {
                            anchors.fill: parent
                            radius: width / 2
                            color: stateLine.tone
                        }
                    }
                    PlainText {
                        id: stateText
                        objectName: "cardState"
                        x: dot.width + 4 * card.s
                        anchors.verticalCenter: parent.verticalCenter
                        text: card.isRunning ? "Online" : "Offline"
                        font.pixelSize: 9 * card.s
                        font.bold: true
                        color: stateLine.tone
                    }
                }
            }
        }

        // Not clipped: its buttons' focus rings stand out of it.
        // Closed, its buttons stay Tab stops, so Shift+Tab reaches them before the
        // card as Tab reaches them after it (either opens the row); the pointer
        // goes through them to the card.
        Item { // the action row, hovered or selected
            id: actionRow
            objectName: "actionRow"
            y: mainRow.height
            width: parent.width
            height: card.showActions ? Math.max(power.height, 24 * card.s) + 8 * card.s : 0
            Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
            opacity: card.showActions ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }

            Row {
                id: actions
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                spacing: 6 * card.s

                Rectangle {
                    id: power
                    objectName: "powerButton"
                    readonly property color tone: card.isRunning ? AppPalette.error : AppPalette.success
                    readonly property string label: card.isStarting ? "Connecting…" : (card.isRunning ? "Go Offline" : "Go Online")
                    anchors.verticalCenter: parent.verticalCenter
                    width: powerRow.implicitWidth + 20 * card.s
                    height: Math.max(powerLabel.implicitHeight, 12 * card.s) + 10 * card.s
                    radius: height / 2
                    color: card.alpha(tone, 0.1)
                    Row {
                        id: powerRow
                        anchors.centerIn: parent
                        spacing: 4 * card.s
                        BusyIndicator {
                            visible: card.isStarting
                            running: card.isStarting
                            width: 12 * card.s
                            height: width
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Icon {
                            visible: !card.isStarting
                            anchors.verticalCenter: parent.verticalCenter
                            name: "power"
                            size: 9 * card.s
                            color: power.tone
                        }
                        PlainText {
                            id: powerLabel
                            objectName: "powerLabel"
                            text: power.label
                            font.pixelSize: 10 * card.s
                            font.weight: Font.Medium
                            color: power.tone
                        }
                    }
                    ButtonArea {
                        id: powerArea
                        objectName: "powerArea"
                        anchors.fill: parent
                        // Not turned off while the bot connects: a turned-off item drops
                        // the keyboard. It shows "Connecting…" and takes no press then.
                        acceptedButtons: card.showActions ? Qt.LeftButton : Qt.NoButton
                        cursorShape: card.isStarting ? Qt.ArrowCursor : Qt.PointingHandCursor
                        onClicked: {
                            if (!card.isStarting)
                                card.toggle()
                        }
                    }
                }

                // Invisible, its place kept, unless hovered or reached with Tab.
                Rectangle {
                    objectName: "deleteButton"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 24 * card.s
                    height: width
                    radius: width / 2
                    opacity: card.hovered || deleteArea.activeFocus ? 1 : 0
                    color: card.alpha(AppPalette.textTertiary, 0.08)
                    Icon {
                        anchors.centerIn: parent
                        name: "trash"
                        size: 10 * card.s
                        color: AppPalette.textTertiary
                    }
                    ButtonArea {
                        id: deleteArea
                        objectName: "deleteArea"
                        anchors.fill: parent
                        acceptedButtons: card.showActions ? Qt.LeftButton : Qt.NoButton
                        cursorShape: Qt.PointingHandCursor
                        onClicked: card.remove()
                    }
                }
            }
        }
    }
}
