/*
 * Turns logind's PrepareForSleep signal into calls of the sleep and wake handlers. While awake it
 * tries to hold a delay inhibitor; on sleep the handler is awaited before the inhibitor is
 * released, and on wake a new one is requested if none is left. m_asleep ties the two paths
 * together, telling a finished handler whether the machine has woken since.
 */
#include "Tessivane/app/SleepWatcher.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

namespace tessivane {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

SleepWatcher::SleepWatcher(QDBusConnection bus, SleepHandler onSleep, WakeHandler onWake, QObject *parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_onSleep(std::move(onSleep))
    , m_onWake(std::move(onWake))
{
    if (!m_bus.isConnected())
        return;
    m_watching = m_bus.connect(kService, kPath, kInterface, QStringLiteral("PrepareForSleep"), this,
                               SLOT(prepareForSleep(bool)));
    if (m_watching)
        takeInhibitor();
}

void SleepWatcher::takeInhibitor()
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Tessivane")
         << QStringLiteral("Telling the chats that the bots pause") << QStringLiteral("delay");
    // Asked asynchronously, so the caller does not wait; on an error there is no inhibitor, and
    // the next wake tries again.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *done) {
        done->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
        if (reply.isError())
            return;
        m_inhibitor = reply.value();
        Q_EMIT inhibitorChanged();
    });
}

void SleepWatcher::prepareForSleep(bool sleeping)
{
    if (sleeping) {
        // Set before sleep(), which runs at once and may reach its m_asleep check without
        // suspending.
        m_asleep = true;
        sleep();
        return;
    }
    m_asleep = false;
    if (!m_inhibitor.isValid())
        takeInhibitor();
    if (m_onWake)
        m_onWake();
}

QCoro::Task<> SleepWatcher::sleep()
{
    // The handler may take long enough for the watcher to be destroyed meanwhile.
    QPointer<SleepWatcher> self(this);
    if (m_onSleep)
        co_await m_onSleep();
    // Woken meanwhile: the inhibitor held now is for the next sleep.
    if (!self || !m_asleep)
        co_return;
    // Closing our copy of the descriptor lets the machine go to sleep.
    m_inhibitor = QDBusUnixFileDescriptor();
    Q_EMIT inhibitorChanged();
}

} // namespace tessivane
