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

    QString description() const;
};

class SDKHealthChecking {
public:
    virtual ~SDKHealthChecking() = default;
    virtual QCoro::Task<bool> isSDKInstalled() = 0;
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
    QCoro::Task<SDKHealthCheckResult> runHealthCheck(QString projectDir, QString model) override;

    // The command lines, with their line feed.
    static QByteArray sdkCheckCommand();
    static std::optional<QByteArray> healthCheckCommand(const QString &projectDir, const QString &model);

    static SDKHealthCheckResult parseHealthCheckOutput(const QString &output);
    // The first line of the output that is a JSON object.
    static std::optional<Json> firstJSONObject(const QString &output);

    // Runs the script under node with `input` on its stdin, then end of input, and
    // returns its standard output once it exits. At the limit the child gets
    // SIGTERM and the call ends at once (SIGKILL follows 3 s later if needed).
    static QCoro::Task<std::expected<QString, SDKHealthCheckError>>
    runBridge(QString nodePath, QString scriptPath, QByteArray input, std::chrono::milliseconds limit,
              std::stop_token stop = {});

private:
    Options m_options;
};

} // namespace tessivane
