#include "Tessivane/ui/MotionPreference.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcMotion, "tessivane.ui.motion")

namespace tessivane {

namespace {

const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kReducedMotion = QStringLiteral("reduced-motion");
const QString kGnomeInterface = QStringLiteral("org.gnome.desktop.interface");
const QString kEnableAnimations = QStringLiteral("enable-animations");

// Read answers a variant that older portals wrap in a second variant.
QVariant unwrap(QVariant value)
{
    for (int depth = 0; depth < 4 && value.canConvert<QDBusVariant>()
                        && value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth)
        value = value.value<QDBusVariant>().variant();
    return value;
}

std::optional<bool> overrideFromEnvironment()
{
    const QByteArray value = qgetenv(MotionPreference::kOverrideVariable).trimmed().toLower();
    if (value == "1" || value == "true" || value == "yes")
        return true;
    if (value == "0" || value == "false" || value == "no")
        return false;
    return std::nullopt;
}

} // namespace

MotionPreference::MotionPreference(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
    , m_override(overrideFromEnvironment())
{
    if (m_override || !m_bus.isConnected())
        return;
    m_bus.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                  QString::fromLatin1(kSettingsInterface), QStringLiteral("SettingChanged"), this,
                  SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    // A portal that comes up later (the session still starting, or one restarted)
    // is read as soon as it is there.
    auto *watcher = new QDBusServiceWatcher(QString::fromLatin1(kPortalService), m_bus,
                                            QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &MotionPreference::readAll);
    readAll();
}

MotionPreference &MotionPreference::instance()
{
    static auto *preference = [] {
        auto *created = new MotionPreference(QDBusConnection::sessionBus());
        // Lives with the application; gone before the bus connection is.
        if (auto *app = QCoreApplication::instance())
            created->setParent(app);
        return created;
    }();
    return *preference;
}

bool MotionPreference::reduceMotion() const
{
    if (m_override)
        return *m_override;
    return m_reducedMotionKey || m_animationsDisabled;
}

void MotionPreference::readAll()
{
    read(kAppearance, kReducedMotion);
    read(kGnomeInterface, kEnableAnimations);
}

void MotionPreference::read(const QString &ns, const QString &key)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService),
                                                       QString::fromLatin1(kPortalPath),
                                                       QString::fromLatin1(kSettingsInterface), QStringLiteral("Read"));
    call << ns << key;
    // The bus starts a portal that is installed but not running yet; the answer
    // comes later either way, so no frame waits for it.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, ns, key](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *w;
        if (reply.isError()) {
            qCDebug(lcMotion) << "no" << ns << key << "from the settings portal:" << reply.error().name();
            // A portal without the setting: the desktop has no such preference (any
            // more). Other errors leave what was last known.
            if (reply.error().name() == QLatin1String("org.freedesktop.portal.Error.NotFound"))
                apply(ns, key, QVariant());
            return;
        }
        apply(ns, key, unwrap(QVariant::fromValue(reply.value())));
    });
}

void MotionPreference::onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value)
{
    apply(ns, key, unwrap(value.variant()));
}

void MotionPreference::apply(const QString &ns, const QString &key, const QVariant &value)
{
    const bool before = reduceMotion();
    if (ns == kAppearance && key == kReducedMotion) {
        // 1 is reduced motion; 0 and unknown values are no preference.
        bool ok = false;
        const uint level = value.toUInt(&ok);
        m_reducedMotionKey = ok && level == 1;
    } else if (ns == kGnomeInterface && key == kEnableAnimations) {
        m_animationsDisabled = value.metaType() == QMetaType::fromType<bool>() && !value.toBool();
    } else {
        return;
    }
    if (before != reduceMotion())
        Q_EMIT reduceMotionChanged();
}

} // namespace tessivane
