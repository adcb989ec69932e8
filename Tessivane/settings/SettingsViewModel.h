#pragma once

#include "Tessivane/settings/ClaudeReadinessModel.h"
#include "Tessivane/settings/SettingsAccount.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace tessivane {

class AnalyticsTracking;
class BotManager;
class ClaudeSetupService;

// The settings window: its tabs, the readiness card over a setup service of its
// own, the system and data facts, the running bots and the account.
class SettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app makes the settings window's view model")

    Q_PROPERTY(int currentTab READ currentTab WRITE setCurrentTab NOTIFY currentTabChanged)
    Q_PROPERTY(bool appeared READ appeared NOTIFY appearedChanged)
    Q_PROPERTY(tessivane::ClaudeReadinessModel *readiness READ readiness CONSTANT)
    Q_PROPERTY(tessivane::SettingsAccount *account READ account CONSTANT)
    Q_PROPERTY(QString systemText READ systemText CONSTANT)
    Q_PROPERTY(QString storePath READ storePath CONSTANT)
    Q_PROPERTY(QString secretsText READ secretsText CONSTANT)
    Q_PROPERTY(QString botCountText READ botCountText NOTIFY botsChanged)
    // Each entry: id, name ("Unnamed" for an empty one).
    Q_PROPERTY(QVariantList runningBotRows READ runningBotRows NOTIFY runningBotsChanged)
    Q_PROPERTY(bool showStopAll READ showStopAll NOTIFY runningBotsChanged)

public:
    enum Tab { General = 0, Advanced = 1, Account = 2 };
    Q_ENUM(Tab)

    struct Options {
        // Empty: ClaudeSetupService::makeDefault.
        std::function<std::unique_ptr<ClaudeSetupService>()> makeSetupService;
        ClaudeReadinessModel::Options readiness;
    };

    // The account may be null until the app has one; the Account tab then shows the fallbacks.
    SettingsViewModel(BotManager &manager, AnalyticsTracking &analytics, SettingsAccount *account, Options options,
                      QObject *parent = nullptr);
    SettingsViewModel(BotManager &manager, AnalyticsTracking &analytics, SettingsAccount *account,
                      QObject *parent = nullptr);
    ~SettingsViewModel() override;

    int currentTab() const { return m_currentTab; }
    void setCurrentTab(int tab);
    bool appeared() const { return m_appeared; }
    ClaudeReadinessModel *readiness() const { return m_readiness; }
    SettingsAccount *account() const { return m_account; }
    ClaudeSetupService &setupService() const { return *m_setupService; }

    static QString systemText();
    static QString storePath();
    static QString secretsText();
    QString botCountText() const;
    static QString botCountText(qsizetype count);
    QVariantList runningBotRows() const;
    bool showStopAll() const;

    // Each time the window is shown: back to General, the entrance, the event, and
    // the runtime looked for again.
    Q_INVOKABLE void windowShown();
    Q_INVOKABLE void stopBot(const QString &botId);
    Q_INVOKABLE void stopAllBots();

Q_SIGNALS:
    void currentTabChanged();
    void appearedChanged();
    void botsChanged();
    void runningBotsChanged();

private:
    QPointer<BotManager> m_manager;
    AnalyticsTracking &m_analytics;
    QPointer<SettingsAccount> m_account;
    std::unique_ptr<ClaudeSetupService> m_setupService;
    ClaudeReadinessModel *m_readiness = nullptr;
    int m_currentTab = General;
    bool m_appeared = false;
};

} // namespace tessivane
