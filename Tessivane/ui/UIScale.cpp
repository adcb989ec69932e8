#include "Tessivane/ui/UIScale.h"

#include <QQmlEngine>
#include <QQuickItem>

namespace tessivane {

namespace {

// Told whenever an item starts setting its own scale, so that descendants that
// resolved before (bindings run in no fixed order) look again.
class Announcer : public QObject {
    Q_OBJECT
public:
    static Announcer *instance()
    {
        static Announcer announcer;
        return &announcer;
    }
Q_SIGNALS:
    void sourceAdded();
};

UIScale *attachedIfAny(QObject *object)
{
    return qobject_cast<UIScale *>(qmlAttachedPropertiesObject<UIScale>(object, false));
}

} // namespace

UIScale::UIScale(QObject *owner)
    : QObject(owner)
    , m_item(qobject_cast<QQuickItem *>(owner))
{
    connect(Announcer::instance(), &Announcer::sourceAdded, this, &UIScale::resolve);
    resolve();
}

UIScale::~UIScale()
{
    unwatch();
}

UIScale *UIScale::qmlAttachedProperties(QObject *object)
{
    return new UIScale(object);
}

qreal UIScale::of(QObject *object)
{
    auto *attached = qobject_cast<UIScale *>(qmlAttachedPropertiesObject<UIScale>(object, true));
    return attached ? attached->value() : 1.0;
}

void UIScale::setValue(qreal value)
{
    const bool first = !m_explicit;
    m_explicit = true;
    m_own = value;
    resolve();
    if (first)
        Q_EMIT Announcer::instance()->sourceAdded();
}

void UIScale::unwatch()
{
    for (const auto &connection : std::as_const(m_watched))
        disconnect(connection);
    m_watched.clear();
}

void UIScale::resolve()
{
    unwatch();
    qreal resolved = 1.0;
    if (m_explicit) {
        resolved = m_own;
    } else if (m_item) {
        // Any ancestor may be moved (a Loader parents its item after building it),
        // so the whole chain up to the source is watched.
        m_watched << connect(m_item, &QQuickItem::parentChanged, this, &UIScale::resolve);
        for (QQuickItem *ancestor = m_item->parentItem(); ancestor; ancestor = ancestor->parentItem()) {
            if (UIScale *source = attachedIfAny(ancestor); source && source->m_explicit) {
                m_watched << connect(source, &UIScale::valueChanged, this, &UIScale::resolve);
                resolved = source->m_value;
                break;
            }
            m_watched << connect(ancestor, &QQuickItem::parentChanged, this, &UIScale::resolve);
        }
    }
    if (resolved != m_value) {
        m_value = resolved;
        Q_EMIT valueChanged();
    }
}

} // namespace tessivane

#include "UIScale.moc"
