#pragma once

#include "Tessivane/agent/ClaudeCLI.h"
#include "Tessivane/agent/ClaudeCodeRunner.h"
#include "Tessivane/agent/ClaudeSetupState.h"
#include "Tessivane/agent/SDKHealthChecker.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tessivane {

class URLFetching;

// The setup service's collaborators and limits; the defaults are the production ones.
struct ClaudeSetupServiceOptions {
    std::unique_ptr<URLFetching> fetcher;             // null: NetworkAccessFetcher
    std::function<std::optional<QString>()> findNode; // empty: ClaudeCodeRunner::findNode
    std::function<std::optional<QString>()> findBridgeScript;
    QString nodeDistUrl;                              // empty: the setting
    // Hex; checked besides SHASUMS256.txt. Unset: the checksum pinned in the code
    // for this version and processor.
    std::optional<QByteArray> pinnedArchiveSha256;
    qint64 archiveByteLimit = 100 * 1024 * 1024;
    std::chrono::milliseconds downloadLimit{300000};
    // Longest silence within a download. Qt counts only body bytes here, so this
    // also bounds an answer whose head never ends.
    std::chrono::milliseconds stallLimit{60000};
    std::chrono::milliseconds installLimit{120000};
};

// Brings the agent runtime (Node.js, the agent SDK, the Claude login) to a usable
// state and publishes how far it got. Main thread only.
class ClaudeSetupService : public QObject {
    Q_OBJECT
public:
    enum class PhaseStatus { waiting, active, done, failed };
    using PhaseMap = QHash<ClaudeSetupPhase, PhaseStatus>;
    using CLIInstallOverride = std::function<QCoro::Task<bool>()>;

    using Options = ClaudeSetupServiceOptions;

    static constexpr auto kNodeVersion = "v22.12.0";

    ClaudeSetupService(std::unique_ptr<SDKHealthChecking> healthChecker,
                       std::unique_ptr<ClaudeBinaryDiscovery> binaryDiscovery,
                       std::optional<CLIInstallOverride> cliInstallOverride = std::nullopt,
                       Options options = Options(), QObject *parent = nullptr);
    ~ClaudeSetupService() override;

    static std::unique_ptr<ClaudeSetupService> makeDefault(QObject *parent = nullptr);

    const ClaudeSetupState &state() const { return m_state; }
    const PhaseMap &phaseStatus() const { return m_phaseStatus; }
    double progress() const { return m_progress; }
    bool isRunning() const { return m_isRunning; }
    const std::optional<SDKHealthCheckResult> &lastHealthResult() const { return m_lastHealthResult; }
    // While awaiting the login: the command to type when no terminal could be
    // opened for it; empty when a terminal runs it.
    QString loginCommand() const { return m_loginCommand; }

    QCoro::Task<> run(QString projectPath, QString model, bool installIfMissing);
    QCoro::Task<> signIn();

    bool needsRuntimeInstall() const;
    bool needsSignIn() const;

    // What the screens say of an SDK check that could not run: "Could not check
    // the Claude SDK: " and the reason.
    static QString sdkCheckFailedMessage(const QString &reason);

    // The archive for this machine, e.g. node-v22.12.0-linux-x64.tar.xz.
    static QString nodeArchiveName();
    // The SHA-256 (hex) the pinned Node.js release lists for `archiveName`, if known.
    static std::optional<QByteArray> pinnedNodeArchiveSha256(const QString &archiveName);
    // The pinned agent SDK version from the bridge's package.json; empty when unreadable.
    static QString pinnedSDKVersion();

Q_SIGNALS:
    void stateChanged();
    void phaseStatusChanged();
    void progressChanged();
    void isRunningChanged();
    void lastHealthResultChanged();
    void loginCommandChanged();

private:
    void setState(ClaudeSetupState state);
    void setPhase(ClaudeSetupPhase phase, PhaseStatus status);
    void setProgress(double progress);
    void setRunning(bool running);
    void setLoginCommand(QString command);
    void openLogin(const QString &claudePath);
    void resetPhases();
    void beginPhase(ClaudeSetupPhase phase, QString message);
    void completePhase(ClaudeSetupPhase phase, double progress);
    void failPhase(ClaudeSetupPhase phase, ClaudeSetupErrorKind kind, QString message, QString recovery,
                   std::optional<QString> details = std::nullopt);
    bool validateProjectDirectory(const QString &path);
    std::optional<QString> findNode() const;
    std::optional<QString> findBridgeScript() const;

    QCoro::Task<bool> installNode();
    // Downloads, checks and unpacks; the failure's details, or nothing on success.
    QCoro::Task<std::optional<QString>> downloadNode();
    struct Fetched {
        QByteArray body;
        std::optional<QString> error;
    };
    QCoro::Task<Fetched> fetch(QString url, std::chrono::milliseconds limit, qint64 maxBytes);
    QCoro::Task<bool> installSDK();
    QCoro::Task<bool> installCLI();
    QCoro::Task<std::expected<CommandResult, CommandError>> runNpm(QString package);

    std::unique_ptr<SDKHealthChecking> m_healthChecker;
    std::unique_ptr<ClaudeBinaryDiscovery> m_binaryDiscovery;
    std::optional<CLIInstallOverride> m_cliInstallOverride;
    Options m_options;

    ClaudeSetupState m_state;
    PhaseMap m_phaseStatus;
    double m_progress = 0;
    bool m_isRunning = false;
    std::optional<SDKHealthCheckResult> m_lastHealthResult;
    QString m_loginCommand;
};

} // namespace tessivane
