/*
 * Holds the dashboard's selection and passes state between the bot manager and the selected bot's
 * console. The selection is stored as an id only and looked up among the manager's bots on each
 * use, so it may name a bot that no longer exists. Manager signals flow through setSelection and
 * the feed methods into the console's view model; the console's signals come back to the action
 * methods, which call the manager and record analytics. The console's view model exists only while
 * a selected bot is found, and setConsoleServices must run before it is created for the services
 * to reach it.
 */
#include "Tessivane/dashboard/DashboardViewModel.h"

#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/dashboard/BotConsoleModel.h"
#include "Tessivane/dashboard/BotListModel.h"
#include "Tessivane/dashboard/ProfileFooterModel.h"
#include "Tessivane/fleet/BotManager.h"
#include "Tessivane/ui/MotionPreference.h"

namespace tessivane {

DashboardViewModel::DashboardViewModel(BotManager *manager, AnalyticsTracking &analytics, AccountProfile *account,
                                       QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_analytics(analytics)
    , m_bots(new BotListModel(manager, this))
    , m_console(new BotConsoleModel(manager, QString(), this))
    , m_footer(new ProfileFooterModel(account, this))
{
    // Connected before the check for a manager, so this relay works without one too.
    connect(&MotionPreference::instance(), &MotionPreference::reduceMotionChanged, this,
            &DashboardViewModel::reduceMotionChanged);
    if (!manager)
        return;
    connect(manager, &BotManager::botsChanged, this, [this] {
        Q_EMIT botsChanged();
        // The selected bot may be gone, or back, or edited.
        setSelection(m_selectedBotId);
        feedConsole();
    });
    // A running change is needed twice: here for the view's own properties, and below for the
    // console's copy of the state.
    for (auto signal : {&BotManager::runningBotsChanged, &BotManager::botStartErrorsChanged})
        connect(manager, signal, this, &DashboardViewModel::selectedStateChanged);
    for (auto signal : {&BotManager::runningBotsChanged, &BotManager::botSkillsChanged, &BotManager::isScanningChanged})
        connect(manager, signal, this, &DashboardViewModel::feedConsoleState);
}

DashboardViewModel::~DashboardViewModel() = default;

void DashboardViewModel::setConsoleServices(ConsoleServices services)
{
    // Read only when setPaneShown creates a console; one already open keeps the services it was
    // given.
    m_consoleServices = std::move(services);
}

// The switch has no default, so the empty result is left for a value outside the listed kinds.
QString DashboardViewModel::startErrorTitle(const BotStartError &error)
{
    switch (error.kind()) {
    case BotStartError::Kind::projectDirectoryInvalid:
        return QStringLiteral("Project folder is invalid");
    case BotStartError::Kind::projectDirectoryUnavailable:
        return QStringLiteral("Project folder is not accessible");
    case BotStartError::Kind::botNotFound:
        return QStringLiteral("Bot not found");
    case BotStartError::Kind::alreadyRunning:
        return QStringLiteral("Bot is already running");
    case BotStartError::Kind::runtimeNotReady:
        return QStringLiteral("Runtime not ready");
    case BotStartError::Kind::invalidToken:
        return QStringLiteral("Bot token is invalid");
    case BotStartError::Kind::shuttingDown:
        return QStringLiteral("Tessivane is quitting");
    }
    return {};
}

int DashboardViewModel::botCount() const
{
    return m_manager ? int(m_manager->bots().size()) : 0;
}

QString DashboardViewModel::configuredText() const
{
    return QStringLiteral("%1 configured").arg(botCount());
}

// Returns a copy, which stays valid when the manager's list changes. An id that is set but not in
// the list gives nothing, the same as no selection.
std::optional<BotConfig> DashboardViewModel::selectedBot() const
{
    if (!m_manager || m_selectedBotId.isEmpty())
        return std::nullopt;
    for (const BotConfig &bot : m_manager->bots()) {
        if (bot.id == m_selectedBotId)
            return bot;
    }
    return std::nullopt;
}

bool DashboardViewModel::selectedIsRunning() const
{
    // The manager is used unchecked after this test, so hasSelectedBot() must be false when there
    // is none.
    return hasSelectedBot() && m_manager->runningBots().contains(m_selectedBotId);
}

std::optional<BotStartError> DashboardViewModel::selectedStartError() const
{
    if (!hasSelectedBot())
        return std::nullopt;
    // The error is copied out, so callers don't depend on the manager's map staying unchanged.
    const auto &errors = m_manager->botStartErrors();
    const auto it = errors.find(m_selectedBotId);
    return it == errors.end() ? std::nullopt : std::optional(it->second);
}

QString DashboardViewModel::startErrorTitle() const
{
    const auto error = selectedStartError();
    return error ? startErrorTitle(*error) : QString();
}

QString DashboardViewModel::startErrorText() const
{
    const auto error = selectedStartError();
    return error ? error->description() : QString();
}

bool DashboardViewModel::startErrorOffersSettings() const
{
    const auto error = selectedStartError();
    // Of all the kinds, only a runtime that isn't ready offers the settings.
    return error && error->kind() == BotStartError::Kind::runtimeNotReady;
}

bool DashboardViewModel::reduceMotion() const
{
    return MotionPreference::instance().reduceMotion();
}

// ---- actions ----

void DashboardViewModel::appear()
{
    m_analytics.track(QStringLiteral("Dashboard Viewed"), {{QStringLiteral("bot_count"), botCount()}});
}

void DashboardViewModel::addBot()
{
    m_analytics.track(QStringLiteral("New Bot Clicked"));
    Q_EMIT addBotRequested();
}

void DashboardViewModel::select(const QString &botId)
{
    setSelection(botId);
    // Recorded even when the bot was already selected.
    m_analytics.track(QStringLiteral("Bot Selected"), {{QStringLiteral("bot_id"), botId}});
}

// Also run with the unchanged id whenever the bots change. If the bot is still there, no selection
// signal and no scan follow; if it is gone, the pane closes but the id stays, so the bot's return
// opens the pane again and scans it.
void DashboardViewModel::setSelection(const QString &botId)
{
    // Must be compared before the assignment overwrites the old id.
    const bool idChanged = botId != m_selectedBotId;
    m_selectedBotId = botId;
    const std::optional<BotConfig> bot = selectedBot();
    const bool paneWasShown = m_paneShown;
    m_console->setBotId(bot ? bot->id : QString());
    // Comes before feedConsole, which needs the console that this call may have just created.
    setPaneShown(bot.has_value());
    feedConsole();
    if (idChanged || paneWasShown != m_paneShown) {
        Q_EMIT selectionChanged();
        Q_EMIT selectedStateChanged();
    }
    if (!bot || !m_manager)
        return;
    // The pane comes into view and scans its bot; a bot shown in place of another
    // is scanned only when its skills were never scanned. The scan starts once the
    // pane is shown, after the action that showed it.
    const bool neverScanned = !m_manager->botSkills().contains(bot->id) && !m_manager->isScanning().contains(bot->id);
    // From no pane to A: A is scanned, even if it was before. From A to B: B is scanned only
    // without results and without a scan under way.
    if (!paneWasShown || (idChanged && neverScanned)) {
        // The configuration is copied into the lambda because the local bot is gone when the
        // queued call runs. With this object as context, the call is dropped if the object is
        // destroyed first.
        QMetaObject::invokeMethod(
            this, [this, config = *bot] { scan(config, ScanEvent::scanned); }, Qt::QueuedConnection);
    }
}

// Switching from one bot to another keeps the same console, since the pane stays shown;
// feedConsole then gives it the new bot.
void DashboardViewModel::setPaneShown(bool shown)
{
    if (shown == m_paneShown)
        return;
    m_paneShown = shown;
    // The old console goes after the view has been told, so the view goes first.
    const QPointer<BotConsoleViewModel> old = m_botConsole;
    m_botConsole = nullptr;
    if (shown) {
        auto *console = new BotConsoleViewModel(&m_analytics, m_consoleServices.pasteboard, m_consoleServices.folders,
                                                this);
        console->setSettingsFormFactory(m_consoleServices.settingsForm);
        console->setLines(m_console);
        // The console carries out none of these itself; each request comes back here and acts on
        // the selected bot.
        connect(console, &BotConsoleViewModel::clearLogRequested, this, &DashboardViewModel::clearLog);
        connect(console, &BotConsoleViewModel::refreshSkillsRequested, this, &DashboardViewModel::refreshSkills);
        connect(console, &BotConsoleViewModel::syncSkillsRequested, this, &DashboardViewModel::syncSkills);
        connect(console, &BotConsoleViewModel::restartBotRequested, this, &DashboardViewModel::restart);
        // Capturing the raw pointer holds because the connection ends with the console, its
        // sender.
        connect(console, &BotConsoleViewModel::consoleLineRequested, this, [this, console](const QString &line) {
            // For the bot the console shows, which is the selected one.
            if (m_manager && !console->botId().isEmpty())
                m_manager->appendOutput(console->botId(), line);
        });
        m_botConsole = console;
    }
    Q_EMIT botConsoleChanged();
    // Deletion waits for the event loop, so the console also outlives any signal of its own that
    // led here.
    if (old)
        old->deleteLater();
}

void DashboardViewModel::feedConsole()
{
    if (!m_botConsole)
        return;
    // The bot goes in first, because feedConsoleState reads its id back from the console.
    if (const std::optional<BotConfig> bot = selectedBot())
        m_botConsole->setBot(*bot);
    feedConsoleState();
}

void DashboardViewModel::feedConsoleState()
{
    if (!m_botConsole || !m_manager)
        return;
    const QString id = m_botConsole->botId();
    m_botConsole->setRunning(m_manager->runningBots().contains(id));
    // value() gives an empty list for a bot that was not scanned, which also clears the skills of
    // the bot shown before.
    m_botConsole->setSkills(m_manager->botSkills().value(id));
    m_botConsole->setScanningSkills(m_manager->isScanning().contains(id));
}

void DashboardViewModel::toggle(const QString &botId)
{
    if (!m_manager)
        return;
    // A running bot is stopped and the call ends; the selection is not touched.
    if (m_manager->runningBots().contains(botId)) {
        m_manager->stopBot(botId);
        m_analytics.track(QStringLiteral("Bot Stopped"), {{QStringLiteral("bot_id"), botId}});
        return;
    }
    // Stays empty in the event when no bot has this id.
    QString model;
    for (const BotConfig &bot : m_manager->bots()) {
        if (bot.id == botId)
            model = bot.model;
    }
    // A result that tests true selects the bot and ends here, so "Bot Started" is recorded only
    // for the other outcome.
    if (m_manager->startBot(botId)) {
        setSelection(botId);
        return;
    }
    m_analytics.track(QStringLiteral("Bot Started"), {{QStringLiteral("bot_id"), botId}, {QStringLiteral("model"), model}});
}

// An empty id means that no deletion is awaiting confirmation, which is how cancelDelete and
// confirmDeletion clear the question.
void DashboardViewModel::requestDelete(const QString &botId)
{
    if (m_confirmDelete == botId)
        return;
    m_confirmDelete = botId;
    Q_EMIT confirmDeleteChanged();
}

void DashboardViewModel::cancelDelete()
{
    requestDelete(QString());
}

void DashboardViewModel::confirmDeletion()
{
    // Copied because the pending id is cleared at the end, while the steps between still need it.
    const QString botId = m_confirmDelete;
    if (!botId.isEmpty()) {
        m_analytics.track(QStringLiteral("Bot Deleted"), {{QStringLiteral("bot_id"), botId}});
        // Deselecting first closes the pane while the bot still exists, so the deletion finds no
        // console showing it.
        if (m_selectedBotId == botId)
            setSelection(QString());
        if (m_manager)
            m_manager->deleteBot(botId);
    }
    requestDelete(QString());
}

void DashboardViewModel::clearLog()
{
    const auto bot = selectedBot();
    if (!bot)
        return;
    // No check for a manager is needed: selectedBot() finds a bot only when there is one.
    m_manager->clearOutput(bot->id);
    m_analytics.track(QStringLiteral("Log Cleared"));
}

void DashboardViewModel::refreshSkills()
{
    // An explicit refresh scans whether or not results exist, and is recorded under its own event
    // name.
    if (const auto bot = selectedBot())
        scan(*bot, ScanEvent::refreshed);
}

void DashboardViewModel::syncSkills()
{
    const auto bot = selectedBot();
    if (!bot)
        return;
    // Without scan results this is an empty list, and the manifest is still written, with a
    // recorded count of 0.
    const QList<Skill> skills = m_manager->botSkills().value(bot->id);
    // A failed write is reported in the bot's own log, and "Skills Synced" is not recorded.
    if (!m_manager->writeSkillsManifest(*bot, skills)) {
        m_manager->appendOutput(bot->id, QStringLiteral("[Tessivane] Could not sync skills: the skills manifest could "
                                                        "not be written to the project folder.\n"));
        return;
    }
    m_analytics.track(QStringLiteral("Skills Synced"), {{QStringLiteral("skill_count"), int(skills.size())}});
}

void DashboardViewModel::restart()
{
    if (const auto bot = selectedBot())
        m_manager->restartBot(bot->id);
}

void DashboardViewModel::dismissStartError()
{
    if (hasSelectedBot())
        m_manager->dismissStartError(m_selectedBotId);
}

void DashboardViewModel::openSettings()
{
    Q_EMIT openSettingsRequested();
}

// ---- skills ----

int DashboardViewModel::skillCount(const BotManager &manager, const QString &botId)
{
    const auto it = manager.botSkills().constFind(botId);
    return it == manager.botSkills().constEnd() ? 0 : int(it->size());
}

void DashboardViewModel::scan(const BotConfig &bot, ScanEvent event)
{
    // The returned task is dropped: a QCoro task starts at once and runs on without its handle.
    scanAndRecord(m_manager, &m_analytics, bot,
                  event == ScanEvent::scanned ? QStringLiteral("Skills Scanned") : QStringLiteral("Skills Refreshed"));
}

// Runs to its end even when the screen has gone; it touches only the manager,
// looked up again after the wait, and the process-wide analytics.
QCoro::Task<> DashboardViewModel::scanAndRecord(QPointer<BotManager> manager, AnalyticsTracking *analytics,
                                                BotConfig bot, QString event)
{
    // The parameters are held by value in the coroutine's frame; references to the caller's bot or
    // event could dangle after the wait.
    if (!manager)
        co_return;
    co_await manager->scanSkills(bot);
    // The manager may have been destroyed during the wait, which sets the QPointer to null.
    if (!manager)
        co_return;
    // Counted after the wait, so the number reflects the manager's skills once the scan has ended.
    analytics->track(event, {{QStringLiteral("skill_count"), skillCount(*manager, bot.id)}});
}

} // namespace tessivane
