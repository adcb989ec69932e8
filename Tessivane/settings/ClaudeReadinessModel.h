#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "Tessivane/agent/ClaudeSetupState.h"
#include "Tessivane/agent/SDKHealthChecker.h"

#include <chrono>

#include <functional>
#include <optional>
#include <utility>

namespace tessivane {

class AnalyticsTracking;
class BotManager;
class ClaudeSetupService;

// The "Claude Readiness" card over the settings window's own setup service: the
// look of each state, and the check, install and sign-in actions.
//
// Looking for Node.js may start a login shell, so it never runs while drawing: the
// result is kept here and looked for again by refreshRuntime(), which the window
// calls when it is shown, and after each run and sign-in. The SDK is judged by
// the bridge's own check, a run of node (and maybe npm): Node.js and the bridge
// are shown at once, the SDK as being checked until the bridge has answered this
// lookup (an answer from before may be stale: the SDK can come or go while the
// window is hidden); a later lookup wins. A check that could not run says so and
// offers a check again, never the install.
class ClaudeReadinessModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The settings window makes its readiness card")

    Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
    // "brand", "success", "warning" or "error": the palette colour of the symbol.
    Q_PROPERTY(QString tone READ tone NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString nextStep READ nextStep NOTIFY changed)
    // Empty unless the state is a failure with details.
    Q_PROPERTY(QString details READ details NOTIFY changed)
    // While awaiting the login with no terminal opened: the command to type; else empty.
    Q_PROPERTY(QString loginCommand READ loginCommand NOTIFY changed)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY changed)
    Q_PROPERTY(bool showInstall READ showInstall NOTIFY changed)
    Q_PROPERTY(bool showSignIn READ showSignIn NOTIFY changed)
    Q_PROPERTY(bool buttonsEnabled READ buttonsEnabled NOTIFY changed)

public:
    using Lookup = std::function<std::optional<QString>()>;
    struct Options {
        Lookup findNode;         // empty: ClaudeCodeRunner::findNode
        Lookup findBridgeScript; // empty: ClaudeCodeRunner::findBridgeScript
        // Whether the SDK the bridge run by that node loads stands installed
        // whole, or the check could not tell. Empty: the bridge's own sdk_check
        // (SDKHealthChecker::checkSDK) within sdkCheckLimit.
        std::function<QCoro::Task<SDKCheckOutcome>(QString node, QString bridgeScript)> sdkCheck;
        std::chrono::milliseconds sdkCheckLimit{15000};
    };

    ClaudeReadinessModel(ClaudeSetupService &service, BotManager &manager, AnalyticsTracking &analytics,
                         Options options, QObject *parent = nullptr);

    QString symbol() const;
    QString tone() const;
    QString title() const;
    QString nextStep() const;
    QString details() const;
    QString loginCommand() const;
    bool isRunning() const;
    bool showInstall() const;
    bool showSignIn() const;
    bool buttonsEnabled() const { return !isRunning(); }
    // Node.js, the bridge and the SDK installed whole: an install cut short is none.
    bool runtimeDetected() const { return m_nodeFound && m_bridgeFound && m_sdk && m_sdk->isInstalled(); }
    // Node.js and the bridge are there, and the bridge has not yet said whether the SDK is.
    bool sdkPending() const { return m_nodeFound && m_bridgeFound && !m_sdk.has_value(); }
    // Node.js and the bridge are there, and the bridge's check could not run.
    bool sdkCheckFailed() const { return m_nodeFound && m_bridgeFound && m_sdk && m_sdk->couldNotRun(); }

    // The bridge's own sdk_check, run by that node: the default sdkCheck.
    static QCoro::Task<SDKCheckOutcome> bridgeSdkCheck(QString node, QString bridgeScript,
                                                       std::chrono::milliseconds limit);

    // The project folder and model id a check runs with: the first bot's, else
    // the home folder and "claude-sonnet-4-5".
    std::pair<QString, QString> readinessTarget() const;

    Q_INVOKABLE void refreshRuntime();
    Q_INVOKABLE void runCheck();
    Q_INVOKABLE void installClaude();
    Q_INVOKABLE void signIn();

Q_SIGNALS:
    void changed();
    // After a run or sign-in started here has ended and the runtime was looked for again.
    void actionFinished();
    // Each time a lookup refreshRuntime() started has ended and its result is kept.
    void runtimeRefreshed();

private:
    void runReadinessCheck(bool installIfMissing);
    static QCoro::Task<> lookForRuntime(QPointer<ClaudeReadinessModel> self);
    // Keeps a lookup's findings; `sdk` empty while the bridge has not answered.
    void publishRuntime(bool node, bool bridge, std::optional<SDKCheckOutcome> sdk);

    // The service's state, or idle while a failure is superseded by the lookup
    // of a window shown again.
    const ClaudeSetupState &shownState() const;

    QPointer<ClaudeSetupService> m_service;
    QPointer<BotManager> m_manager;
    AnalyticsTracking &m_analytics;
    Options m_options;
    bool m_nodeFound = false;
    bool m_bridgeFound = false;
    std::optional<SDKCheckOutcome> m_sdk;
    bool m_failureSuperseded = false;
    quint64 m_lookups = 0;
};

} // namespace tessivane
