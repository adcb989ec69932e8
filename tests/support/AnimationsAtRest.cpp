#include "support/AnimationsAtRest.h"

#include <QCoreApplication>
#include <QDebug>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQuickTest/quicktest.h>

namespace tessivane::test {

namespace {

// The object, and where it sits: the nearest item with a name above it.
QString describe(const QObject *object, const QString &what = {})
{
    QString text = QString::fromLatin1(object->metaObject()->className());
    if (!object->objectName().isEmpty())
        text += QStringLiteral(" \"%1\"").arg(object->objectName());
    if (!what.isEmpty())
        text += u' ' + what;
    for (const QObject *up = object->parent(); up; up = up->parent()) {
        if (!up->objectName().isEmpty()) {
            text += QStringLiteral(" in \"%1\"").arg(up->objectName());
            break;
        }
    }
    return text;
}

void collectFrom(QObject *object, QStringList &moving)
{
    // Animations a Behavior or a Transition runs never show as running: the
    // Behavior's value and the Transition's own state tell for them. A group's
    // members are its own business.
    if (object->inherits("QQuickAbstractAnimation")) {
        const bool endless = object->property("loops").toInt() < 0;
        if (object->property("running").toBool() && !object->property("paused").toBool() && !endless)
            moving << describe(object);
        return;
    }
    if (object->inherits("QQuickBehavior")) {
        const auto target = object->property("targetProperty").value<QQmlProperty>();
        const QVariant heading = object->property("targetValue");
        if (object->property("enabled").toBool() && target.isValid() && heading.isValid() && target.read() != heading)
            moving << describe(object, QStringLiteral("on %1 at %2 heading for %3")
                                           .arg(target.name(), target.read().toString(), heading.toString()));
        return;
    }
    if (object->inherits("QQuickTransition")) {
        if (object->property("running").toBool())
            moving << describe(object);
        return;
    }
    if (object->inherits("QQuickFlickable") && object->property("moving").toBool())
        moving << describe(object, QStringLiteral("moving"));
    // Loader.Loading and Image.Loading alike.
    constexpr int kLoading = 2;
    if ((object->inherits("QQuickLoader") || object->inherits("QQuickImageBase"))
        && object->property("status").toInt() == kLoading)
        moving << describe(object, QStringLiteral("loading"));
    for (QObject *child : object->children()) {
        // Items are reached through the visual tree, where hidden ones end the walk.
        if (!qobject_cast<QQuickItem *>(child))
            collectFrom(child, moving);
    }
}

void collectUnder(QQuickItem *item, QStringList &moving)
{
    if (!item->isVisible())
        return;
    collectFrom(item, moving);
    for (QQuickItem *child : item->childItems())
        collectUnder(child, moving);
}

} // namespace

QStringList stillMoving(QQuickItem *root)
{
    QStringList moving;
    if (root)
        collectUnder(root, moving);
    return moving;
}

bool waitForAnimationsAtRest(QQuickWindow *window, int timeoutMs)
{
    if (!window)
        return false;
    // What the last change starts comes with the events it posted: look after them.
    QCoreApplication::processEvents();
    QStringList moving;
    const bool atRest = QTest::qWaitFor(
        [&] {
            moving = QQuickTest::qIsPolishScheduled(window) ? QStringList{QStringLiteral("a polish to run")}
                                                            : stillMoving(window->contentItem());
            return moving.isEmpty();
        },
        timeoutMs);
    if (!atRest)
        qWarning().noquote() << "still moving after" << timeoutMs << "ms:" << moving.join(QStringLiteral("; "));
    return atRest;
}

} // namespace tessivane::test
