#pragma once

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class QQuickItem;

namespace tessivane {

// The window-wide zoom factor of the screens, as an attached property that items
// inherit from their nearest ancestor that set it:
//
//     Item { UIScale.value: zoom.level;  Dashboard { } }   // in the main window
//     Text { font.pixelSize: 13 * UIScale.value }           // in a screen that scales
//
// An item with no ancestor that set it reads 1.0 (the settings window, any view
// outside the main window's content). Only the screens that scale read it.
class UIScale : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("UIScale is an attached property")
    QML_ATTACHED(tessivane::UIScale)
    Q_PROPERTY(qreal value READ value WRITE setValue NOTIFY valueChanged FINAL)

public:
    explicit UIScale(QObject *owner);
    ~UIScale() override;

    static UIScale *qmlAttachedProperties(QObject *object);
    // The value an item sees; 1.0 for anything not under an item that set it.
    static qreal of(QObject *object);

    qreal value() const { return m_value; }
    void setValue(qreal value);

Q_SIGNALS:
    void valueChanged();

private:
    void resolve();
    void unwatch();

    QPointer<QQuickItem> m_item;
    bool m_explicit = false;
    qreal m_own = 1.0;
    qreal m_value = 1.0;
    QList<QMetaObject::Connection> m_watched;
};

} // namespace tessivane
