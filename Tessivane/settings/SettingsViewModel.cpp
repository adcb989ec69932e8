/*
 * Holds the state behind the settings window and passes its actions on to the bot manager. It owns
 * a setup service and builds the readiness card on top of it, so the service must exist first and
 * go last. Bot rows and counts are not cached: they are read from the manager on demand, and the
 * manager's signals are forwarded so that bindings read them again. windowShown() is the entry
 * point for each visit and starts the card's runtime lookup.
 */
#include "Tessivane/settings/SettingsViewModel.h"

#include "Tessivane/agent/ClaudeSetupService.h"
#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/fleet/BotManager.h"

#include <QSysInfo>
#include <QVariantMap>

namespace tessivane {

SettingsViewModel::SettingsViewModel(BotManager &manager, AnalyticsTracking &analytics, SettingsAccount *account,
                                     QObject *parent)
    : SettingsViewModel(manager, analytics, account, Options(), parent)
{
}

SettingsViewModel::SettingsViewModel(BotManager &manager, AnalyticsTracking &analytics, SettingsAccount *account,
                                     Options options, QObject *parent)
    : QObject(parent)
    , m_manager(&manager)
    , m_analytics(analytics)
    , m_account(account)
    , m_setupService(options.makeSetupService ? options.makeSetupService() : ClaudeSetupService::makeDefault())
{
    m_readiness = new ClaudeReadinessModel(*m_setupService, manager, analytics, std::move(options.readiness), this);
    // Running rows carry bot names, so a change to the configured bots can alter them even when
    // the set of running ids stays the same.
    connect(&manager, &BotManager::botsChanged, this, [this] {
        Q_EMIT botsChanged();
        Q_EMIT runningBotsChanged(); // a renamed running bot
    });
    connect(&manager, &BotManager::runningBotsChanged, this, &SettingsViewModel::runningBotsChanged);
}

// Members are destroyed after this body, and QObject deletes its children later still. Left to
// that order, the card, a child of this object, would outlive m_setupService. Deleting it here
// also takes it off the parent's child list, so it is not deleted twice.
SettingsViewModel::~SettingsViewModel()
{
    // The card goes before the service it watches.
    delete m_readiness;
    m_readiness = nullptr;
}

void SettingsViewModel::setCurrentTab(int tab)
{
    // Valid tabs are 0 to 2; -1 or 3 is ignored and the current tab stays. Setting the same tab
    // again emits nothing.
    if (tab < General || tab > Account || tab == m_currentTab)
        return;
    m_currentTab = tab;
    Q_EMIT currentTabChanged();
}

void SettingsViewModel::windowShown()
{
    setCurrentTab(General);
    // Set on the first showing and not reset, so appearedChanged() fires once, while the event and
    // the lookup below happen on each call.
    if (!m_appeared) {
        m_appeared = true;
        Q_EMIT appearedChanged();
    }
    m_analytics.track(QString::fromLatin1(analytics::event::kSettingsViewed),
                      {{QString::fromLatin1(analytics::property::kTab), QStringLiteral("general")}});
    m_readiness->refreshRuntime();
}

QString SettingsViewModel::systemText()
{
    return QSysInfo::currentCpuArchitecture();
}

QString SettingsViewModel::storePath()
{
    return Paths::home() + QStringLiteral("/.tessivane/bots.json");
}

QString SettingsViewModel::secretsText()
{
    return QStringLiteral("Secrets stored in the system keyring");
}

QString SettingsViewModel::botCountText(qsizetype count)
{
    // 0 gives "0 bots configured", 1 gives "1 bot configured", 2 gives "2 bots configured".
    return QString::number(count) + QStringLiteral(" bot") + (count == 1 ? QString() : QStringLiteral("s"))
           + QStringLiteral(" configured");
}

QString SettingsViewModel::botCountText() const
{
    return botCountText(m_manager ? m_manager->bots().size() : 0);
}

QVariantList SettingsViewModel::runningBotRows() const
{
    QVariantList rows;
    if (!m_manager)
        return rows;
    // In store order, so the list does not reshuffle as bots start and stop; a
    // running id without a configured bot has no row.
    for (const BotConfig &bot : m_manager->bots()) {
        if (!m_manager->runningBots().contains(bot.id))
            continue;
        rows.append(QVariantMap{{QStringLiteral("id"), bot.id},
                                {QStringLiteral("name"), bot.name.isEmpty() ? QStringLiteral("Unnamed") : bot.name}});
    }
    return rows;
}

bool SettingsViewModel::showStopAll() const
{
    // Looks at the running ids and not at the rows, so a running id without a configured bot still
    // brings up the button.
    return m_manager && !m_manager->runningBots().isEmpty();
}

void SettingsViewModel::stopBot(const QString &botId)
{
    if (m_manager)
        m_manager->stopBot(botId);
}

void SettingsViewModel::stopAllBots()
{
    if (!m_manager)
        return;
    // The count is taken before stopAllBots(), while the running set still holds the bots about to
    // be stopped.
    m_analytics.track(QString::fromLatin1(analytics::event::kAllBotsStopped),
                      {{QString::fromLatin1(analytics::property::kBotCount), int(m_manager->runningBots().size())}});
    m_manager->stopAllBots();
}

} // namespace tessivane
