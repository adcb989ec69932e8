#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQuickItem;

namespace tessivane {

// Moves an item among its siblings, which QML cannot do itself. Tab and Shift+Tab
// follow the order of siblings, not their places on screen: a list's row built
// after a scroll goes after every other row until it is moved to its place.
class ItemOrder : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // Puts `item` just before `sibling`; nothing when they are not siblings.
    Q_INVOKABLE static void placeBefore(QQuickItem *item, QQuickItem *sibling);
};

} // namespace tessivane
