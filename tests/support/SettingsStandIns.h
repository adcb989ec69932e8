#pragma once

// Stand-ins for the settings window's tests: a scripted health check and binary
// discovery under a real ClaudeSetupService (as the service's own tests drive
// it), a fake private Node.js in the temporary HOME, and an account.

#include "Tessivane/agent/ClaudeSetupService.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/base/URLFetching.h"
#include "Tessivane/settings/SettingsAccount.h"
#include "Tessivane/settings/SettingsViewModel.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tessivane::test {

// Holds a health check until opened.
class SettingsGate : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void opened();
};

class ScriptedHealthChecker : public SDKHealthChecking {
public:
    bool sdkInstalled = true;
    SDKHealthCheckResult result;
    QStringList healthCheckCalls;
    SettingsGate *gate = nullptr;

    // When set, what checkSDK answers (and no health check follows a failed one).
    std::optional<SDKCheckOutcome> sdkCheck;

    QCoro::Task<bool> isSDKInstalled() override { co_return sdkInstalled; }
    QCoro::Task<SDKCheckOutcome> checkSDK() override
    {
        if (!sdkCheck)
            co_return sdkInstalled ? SDKCheckOutcome::installed() : SDKCheckOutcome::notInstalled();
        SDKCheckOutcome copy = *sdkCheck;
        co_return copy;
    }
    QCoro::Task<SDKHealthCheckResult> runHealthCheck(QString projectDir, QString model) override
    {
        healthCheckCalls << projectDir + u'|' + model;
        if (gate)
            co_await qCoro(gate, &SettingsGate::opened);
        SDKHealthCheckResult copy = result;
        co_return copy;
    }
};

class ScriptedDiscovery : public ClaudeBinaryDiscovery {
public:
    std::optional<QString> claude;
    QStringList opened;
    std::optional<QString> findClaudeBinary() override { return claude; }
    bool openLoginTerminal(const QString &path) override
    {
        opened << path;
        return terminalOpens;
    }
    bool terminalOpens = true;
};

class FakeAccount : public SettingsAccount {
    Q_OBJECT
public:
    QString name = QStringLiteral("User");
    QString address;
    int signOuts = 0;

    QString displayName() const override { return name; }
    QString email() const override { return address; }
    QCoro::Task<> signOut() override
    {
        ++signOuts;
        name = QStringLiteral("User");
        address.clear();
        Q_EMIT accountChanged();
        co_return;
    }
    void set(QString newName, QString newAddress)
    {
        name = std::move(newName);
        address = std::move(newAddress);
        Q_EMIT accountChanged();
    }
};

// The runtime the readiness card and the service look for.
struct FakeRuntime {
    bool bridge = true;
    int nodeLookups = 0;

    static QString node() { return Paths::nodeRuntimeDir() + QStringLiteral("/bin/node"); }
    void installNode() const
    {
        QDir().mkpath(QFileInfo(node()).path());
        QFile file(node());
        if (file.open(QIODevice::WriteOnly)) {
            file.write("#!/bin/sh\necho v22.12.0\n");
            file.close();
        }
        QFile::setPermissions(node(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void removeNode() const { QFile::remove(node()); }

    std::function<std::optional<QString>()> findNode()
    {
        return [this] {
            ++nodeLookups;
            return QFileInfo(node()).isExecutable() ? std::optional<QString>(node()) : std::nullopt;
        };
    }
    std::function<std::optional<QString>()> findBridge()
    {
        return [this] { return bridge ? std::optional<QString>(QStringLiteral("/app/agent-bridge.js")) : std::nullopt; };
    }
};

// Options for a settings window whose service and card use the stand-ins above.
// The pointers land on the made service's collaborators.
struct SettingsStandIns {
    FakeRuntime runtime;
    ScriptedHealthChecker *checker = nullptr;
    ScriptedDiscovery *discovery = nullptr;

    SettingsViewModel::Options options()
    {
        SettingsViewModel::Options options;
        options.makeSetupService = [this] {
            auto healthChecker = std::make_unique<ScriptedHealthChecker>();
            checker = healthChecker.get();
            checker->result.email = QStringLiteral("ada@example.com");
            auto binaryDiscovery = std::make_unique<ScriptedDiscovery>();
            discovery = binaryDiscovery.get();
            ClaudeSetupServiceOptions serviceOptions;
            serviceOptions.findNode = runtime.findNode();
            serviceOptions.findBridgeScript = runtime.findBridge();
            // No guided install reaches a network in these tests.
            serviceOptions.nodeDistUrl = QStringLiteral("http://127.0.0.1:9/dist/");
            return std::make_unique<ClaudeSetupService>(std::move(healthChecker), std::move(binaryDiscovery),
                                                        std::nullopt, std::move(serviceOptions));
        };
        options.readiness.findNode = runtime.findNode();
        options.readiness.findBridgeScript = runtime.findBridge();
        // The stand-in bridge comes with its SDK.
        options.readiness.sdkCheck = [](QString, QString) -> QCoro::Task<SDKCheckOutcome> {
            co_return SDKCheckOutcome::installed();
        };
        return options;
    }
};

} // namespace tessivane::test
