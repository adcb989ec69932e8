#pragma once

#include "Tessivane/app/SingleInstance.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

class QQmlApplicationEngine;
class QQuickWindow;

namespace tessivane {

class AnalyticsTracking;
class AppDelegate;
class AppShell;

// The app's life as main() runs it: the single-instance claim, the launch, the main
// window and its first screen, and, once the event loop has ended, the quit.
class Application : public QObject {
    Q_OBJECT
public:
    struct Options {
        QDBusConnection systemBus = QDBusConnection::systemBus();
        QString socketPath = SingleInstance::defaultSocketPath();
        // How long the quit may wait for the bots to stop before the process ends anyway.
        std::chrono::milliseconds quitLimit{15000};
    };
    enum class Start { Running, HandedOver, Failed };

    explicit Application(AnalyticsTracking &analytics, QObject *parent = nullptr);
    Application(AnalyticsTracking &analytics, Options options, QObject *parent = nullptr);
    ~Application() override;

    // Everything up to the event loop, for the process's command line. HandedOver:
    // another copy took the link or the activation; Failed: error() says why.
    Start start(const QStringList &arguments);
    QString error() const { return m_error; }

    AppShell *shell() const { return m_shell.get(); }
    QQuickWindow *mainWindow() const;
    bool isQuitting() const { return m_quitting; }

    // After the event loop: no window to click and no link taken while every bot
    // stops and its bridge ends; then the screens go.
    void quit();
    // The first half of it: the windows hidden and the single-instance socket closed.
    void beginQuit();

    // The "tessivane:" argument a desktop or a browser started us with, if any.
    static QString linkArgument(const QStringList &arguments);

private:
    AnalyticsTracking &m_analytics;
    Options m_options;
    QString m_error;
    bool m_quitting = false;
    std::unique_ptr<SingleInstance> m_instance;
    std::unique_ptr<AppDelegate> m_delegate;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    std::unique_ptr<AppShell> m_shell;
};

} // namespace tessivane
