#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <QCoro/QCoroTask>

#include <functional>

namespace tessivane {

// Tells the app when the machine is about to sleep and when it woke, from logind on
// the system bus. A delay inhibitor holds the sleep back until the sleep handler is
// done (logind itself caps the wait), so the pause notices reach the chats first.
// Without a bus or logind nothing is reported and nothing fails.
class SleepWatcher : public QObject {
    Q_OBJECT
public:
    using SleepHandler = std::function<QCoro::Task<>()>;
    using WakeHandler = std::function<void()>;

    explicit SleepWatcher(QDBusConnection bus, SleepHandler onSleep, WakeHandler onWake, QObject *parent = nullptr);

    bool isWatching() const { return m_watching; }
    bool holdsInhibitor() const { return m_inhibitor.isValid(); }

Q_SIGNALS:
    // For tests: the inhibitor was taken or let go.
    void inhibitorChanged();

private Q_SLOTS:
    void prepareForSleep(bool sleeping);

private:
    void takeInhibitor();
    QCoro::Task<> sleep();

    QDBusConnection m_bus;
    SleepHandler m_onSleep;
    WakeHandler m_onWake;
    QDBusUnixFileDescriptor m_inhibitor;
    bool m_watching = false;
    bool m_asleep = false;
};

} // namespace tessivane
