#pragma once

#include "Tessivane/agent/ClaudeCodeRunner.h"
#include "Tessivane/base/JsonFile.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>

namespace tessivane {

// One MCP server as the health check reports it.
struct MCPServerHealthStatus {
    QString name;   // "unknown" when not reported
    QString status; // "unknown" when not reported
    std::optional<QString> error;

    bool operator==(const MCPServerHealthStatus &) const = default;
};

struct SDKHealthCheckResult {
    std::optional<QString> email;
    std::optional<QString> organization;
    std::optional<QString> apiKeySource;
    std::optional<QString> sdkVersion;
    QList<MCPServerHealthStatus> mcpServers;
    // None: the check succeeded as far as the bridge reported.
    std::optional<QString> error;

    bool operator==(const SDKHealthCheckResult &) const = default;

    static SDKHealthCheckResult failure(QString error);
};

// Why a one-shot bridge run produced no output to judge.
struct SDKHealthCheckError {
    enum class Kind { timeout, failedToStart };
    Kind kind = Kind::timeout;
    QString platformText; // failedToStart: the platform's description
    std::chrono::milliseconds limit{0}; // timeout: the limit it ran past

    QString description() const;
};

// The SDK check's answer: installed, not installed (the bridge said so), or the
// check could not run (no node or bridge, no start, time-out, crash, no answer
// line), which says nothing about the SDK either way.
struct SDKCheckOutcome {
    enum class Answer { installed, notInstalled, couldNotCheck };
    Answer answer = Answer::couldNotCheck;
    // couldNotCheck: why, in the user's words; notInstalled: the bridge's reason, if any.
    QString reason;

    static SDKCheckOutcome installed() { return {Answer::installed, {}}; }
    static SDKCheckOutcome notInstalled(QString reason = {}) { return {Answer::notInstalled, std::move(reason)}; }
    static SDKCheckOutcome couldNotCheck(QString reason) { return {Answer::couldNotCheck, std::move(reason)}; }
    bool isInstalled() const { return answer == Answer::installed; }
    bool isNotInstalled() const { return answer == Answer::notInstalled; }
    bool couldNotRun() const { return answer == Answer::couldNotCheck; }

    bool operator==(const SDKCheckOutcome &) const = default;
};

class SDKHealthChecking {
public:
    virtual ~SDKHealthChecking() = default;
    // True only when the bridge said the SDK is installed.
    virtual QCoro::Task<bool> isSDKInstalled() = 0;
    // The three-way answer. By default from isSDKInstalled(), for checkers that
    // can only say yes or no.
    virtual QCoro::Task<SDKCheckOutcome> checkSDK();
    virtual QCoro::Task<SDKHealthCheckResult> runHealthCheck(QString projectDir, QString model) = 0;
};

// Asks the bridge script, run once with a single command, whether the agent SDK is
// installed and how the Claude account and MCP servers fare. Holds no state; every
// call runs its own child process.
class SDKHealthChecker : public SDKHealthChecking {
public:
    struct Options {
        BridgeLocator locator = BridgeLocator::standard();
        std::chrono::milliseconds sdkCheckLimit{15000};
        std::chrono::milliseconds healthCheckLimit{30000};
        // Stopped: a check in progress ends its bridge as on a timeout.
        std::stop_token stop;
    };

    SDKHealthChecker();
    explicit SDKHealthChecker(Options options);

    QCoro::Task<bool> isSDKInstalled() override;
    QCoro::Task<SDKCheckOutcome> checkSDK() override;
    QCoro::Task<SDKHealthCheckResult> runHealthCheck(QString projectDir, QString model) override;

    // The command lines, with their line feed.
    static QByteArray sdkCheckCommand();
    static std::optional<QByteArray> healthCheckCommand(const QString &projectDir, const QString &model);

    static SDKHealthCheckResult parseHealthCheckOutput(const QString &output);
    // The first line of the output that is a JSON object.
    static std::optional<Json> firstJSONObject(const QString &output);

    // How a bridge run that exited ended, for telling why it gave no answer.
    struct BridgeExit {
        QString output;
        bool crashed = false; // ended by a signal
        int code = 0;         // the exit status, or the signal's number
    };

    // Runs the script under node with `input` on its stdin, then end of input, and
    // returns its standard output once it exits. At the limit the child gets
    // SIGTERM and the call ends at once (SIGKILL follows 3 s later if needed).
    static QCoro::Task<std::expected<QString, SDKHealthCheckError>>
    runBridge(QString nodePath, QString scriptPath, QByteArray input, std::chrono::milliseconds limit,
              std::stop_token stop = {});
    static QCoro::Task<std::expected<BridgeExit, SDKHealthCheckError>>
    runBridgeForExit(QString nodePath, QString scriptPath, QByteArray input, std::chrono::milliseconds limit,
                     std::stop_token stop = {});
    // The answer of an sdk_check run that exited.
    static SDKCheckOutcome judgeSdkCheck(const BridgeExit &exit);

private:
    Options m_options;
};

} // namespace tessivane
