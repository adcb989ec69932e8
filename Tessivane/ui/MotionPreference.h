#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <optional>

namespace tessivane {

// Whether the desktop asks for reduced motion. Read from the XDG settings portal
// (its standard "reduced-motion" key, and GNOME's "enable-animations" that the
// portal also carries) and followed as it changes. Without a portal, motion is
// allowed. TESSIVANE_REDUCE_MOTION=1 or 0 overrides the desktop.
class MotionPreference : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY reduceMotionChanged FINAL)

public:
    static constexpr const char *kOverrideVariable = "TESSIVANE_REDUCE_MOTION";
    static constexpr const char *kPortalService = "org.freedesktop.portal.Desktop";
    static constexpr const char *kPortalPath = "/org/freedesktop/portal/desktop";
    static constexpr const char *kSettingsInterface = "org.freedesktop.portal.Settings";

    // Asks the portal on `bus` (unless overridden); the answer arrives later.
    explicit MotionPreference(const QDBusConnection &bus, QObject *parent = nullptr);

    // The one the views follow, on the session bus.
    static MotionPreference &instance();

    bool reduceMotion() const;

Q_SIGNALS:
    void reduceMotionChanged();

private Q_SLOTS:
    void onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value);

private:
    void readAll();
    void read(const QString &ns, const QString &key);
    void apply(const QString &ns, const QString &key, const QVariant &value);

    QDBusConnection m_bus;
    std::optional<bool> m_override;
    bool m_reducedMotionKey = false;   // org.freedesktop.appearance reduced-motion == 1
    bool m_animationsDisabled = false; // org.gnome.desktop.interface enable-animations == false
};

} // namespace tessivane
