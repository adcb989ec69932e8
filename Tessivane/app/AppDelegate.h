#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>

namespace tessivane {

class AnalyticsTracking;
class BotManager;
class SleepWatcher;

// What the desktop tells the app beyond its windows: launch, sleep and wake, and
// the end of the process, whichever way it comes (last window closed, SIGTERM, SIGINT).
class AppDelegate : public QObject {
    Q_OBJECT
public:
    AppDelegate(AnalyticsTracking &analytics, QObject *parent = nullptr);
    ~AppDelegate() override;

    // After the single-instance check: "App Launched", the stale helpers of an
    // earlier run ended, sleep and wake watched on `systemBus`.
    void launch(QDBusConnection systemBus = QDBusConnection::systemBus());

    // Set when the main window's content appears.
    void setBotManager(BotManager *manager);

    // "App Terminated", then every bot stopped and its bridge ended.
    QCoro::Task<> terminate();

    // SIGTERM and SIGINT ask the app to quit the way closing its window does; one
    // more while it quits ends the process at once (status 128 + the signal).
    static void quitOnTerminationSignals();

private:
    QCoro::Task<> sleep();
    void wake();

    AnalyticsTracking &m_analytics;
    QPointer<BotManager> m_botManager;
    SleepWatcher *m_sleepWatcher = nullptr;
};

} // namespace tessivane
