#pragma once

// A real BotManager over the engine harness (loopback Bot API, fake bridge), for
// the dashboard's tests: engines that start, stay running and write lines.

#include "Tessivane/dashboard/AccountProfile.h"
#include "Tessivane/base/JsonFile.h"
#include "Tessivane/fleet/BotManager.h"

#include "support/EngineHarness.h"

#include <QTest>

#include <memory>

namespace tessivane::test {

struct DashboardFleet {
    EngineHarness harness;
    bool runtimeReady = true;
    std::unique_ptr<BotManager> manager;

    DashboardFleet() { load(); }

    ~DashboardFleet()
    {
        manager->stopAllBots();
        QTRY_VERIFY_WITH_TIMEOUT(manager->runningBots().isEmpty(), 10000);
        // Every engine has stopped before the loopback Bot API goes.
        QTRY_VERIFY_WITH_TIMEOUT(std::none_of(stopped.begin(), stopped.end(),
                                              [this](const QString &id) { return manager->isStopping(id); }),
                                 10000);
    }

    // Every bot ever added, deleted ones included.
    QStringList stopped;

    // A bot of this harness under another id and name.
    BotConfig add(const QString &id, const QString &name, const QString &model = QStringLiteral("claude-sonnet-4-6"))
    {
        BotConfig config = harness.config(QStringLiteral("chat"));
        config.id = id;
        config.name = name;
        config.model = model;
        await(manager->addBot(config));
        stopped << id;
        return config;
    }

    // Many bots at once, as a store written by an earlier version left them
    // (secrets in the file): the load moves the secrets to the keychain once,
    // where adding one by one writes every bot's secrets at each add.
    // Only on a fleet with no bots yet.
    void addMany(const QList<std::pair<QString, QString>> &idsAndNames)
    {
        QVERIFY(manager->bots().isEmpty());
        Json store = Json::array();
        for (const auto &[id, name] : idsAndNames) {
            BotConfig config = harness.config(QStringLiteral("chat"));
            config.id = id;
            config.name = name;
            config.model = QStringLiteral("claude-sonnet-4-6");
            Json element = config.toJson();
            element["token"] = config.token.toStdString();
            store.push_back(std::move(element));
            stopped << id;
        }
        QVERIFY(writeJsonFile(manager->storePath(), store, false).has_value());
        load();
        QCOMPARE(manager->bots().size(), idsAndNames.size());
    }

    QStringList console(const QString &id) const { return manager->botOutputs().value(id); }

private:
    // A manager over the store as it is on disk.
    void load()
    {
        manager = std::make_unique<BotManager>([this] { return runtimeReady; }, std::make_shared<NetworkAccessFetcher>());
        const BridgeLocator locator = harness.bridgeLocator();
        manager->setEngineSetup([locator](BotOrchestrator &engine) {
            engine.setRunnerFactory([locator] { return std::make_shared<ClaudeCodeRunner>(locator); });
        });
        await(manager->loadBots());
    }
};

// The account as the footer sees it; counts sign-outs and what the popover showed then.
class FakeAccountProfile : public AccountProfile {
public:
    QString name = QStringLiteral("User");
    QString address;
    int signOuts = 0;
    std::function<void()> onSignOut;

    QString displayName() const override { return name; }
    QString email() const override { return address; }
    void signOut() override
    {
        ++signOuts;
        if (onSignOut)
            onSignOut();
    }
    void set(const QString &newName, const QString &newAddress)
    {
        name = newName;
        address = newAddress;
        Q_EMIT changed();
    }
};

} // namespace tessivane::test
