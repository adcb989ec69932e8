// Starting and stopping bots: the half of BotManager that turns a stored bot
// into a running engine and back.
#include "Tessivane/fleet/BotManager.h"

#include "Tessivane/base/Paths.h"
#include "Tessivane/base/Wakeup.h"
#include "Tessivane/telegram/TelegramBotClient.h"
#include "Tessivane/voice/VoiceServices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <filesystem>

namespace tessivane {

namespace {

// Lets the caller return before the task goes on, as a newly created task would.
QCoro::Task<> nextTurnOfEventLoop()
{
    // The wakeup is also the context object of the queued call, so the lambda runs from the event
    // loop, after the caller has returned, and is dropped if this frame is destroyed first.
    Wakeup wakeup;
    QMetaObject::invokeMethod(&wakeup, [&wakeup] { wakeup.wake(); }, Qt::QueuedConnection);
    co_await wakeup;
}

// The engine runs only once every engine of the bot before it has stopped: two
// engines polling one token would take each other's updates.
QCoro::Task<> runEngine(QPointer<BotManager> manager, QString botId, std::shared_ptr<BotOrchestrator> engine,
                        std::shared_ptr<TaskHandle> previousStop)
{
    // A coroutine runs at once up to its first real suspension, here still inside startBot.
    // Yielding lets startBot return before markStarted or the engine runs.
    co_await nextTurnOfEventLoop();
    if (previousStop)
        co_await previousStop->wait();
    if (manager)
        manager->markStarted(botId, engine);
    // The shared pointer in this frame keeps the engine alive even when the manager's map has let
    // go of it or the manager itself is gone.
    co_await engine->start();
    if (manager)
        manager->forgetEngine(botId, engine);
}

// Ends once the engine has stopped and its run has returned.
QCoro::Task<> stopEngine(QPointer<BotManager> manager, QString botId, std::shared_ptr<BotOrchestrator> engine,
                         std::shared_ptr<TaskHandle> run, const TaskHandle *stop)
{
    // The order matters: waiting for the run first would wait on an engine that nothing has yet
    // told to stop.
    co_await engine->stop();
    if (run)
        co_await run->wait();
    if (manager)
        manager->stopFinished(botId, stop);
}

// Holds its own share of the engine, since callers drop the returned task and the bot may be
// stopped before the message is out.
QCoro::Task<> broadcastWith(std::shared_ptr<BotOrchestrator> engine, QString text,
                            std::optional<std::stop_token> untilWake = std::nullopt)
{
    co_await engine->broadcast(text, untilWake);
}

} // namespace

QString BotManager::sleepNotice()
{
    // The lock-screen shortcut is the Linux desktops' one.
    return QStringLiteral("\u23F8 Bot paused \u2014 your computer is going to sleep. Messages sent now won't be processed "
                          "until it wakes up.\n\n\U0001F4A1 Tip: Use Lock Screen (Super+L) instead of Sleep to keep "
                          "the bot running.");
}

QString BotManager::wakeNotice()
{
    return QStringLiteral("\u2705 Bot is back online \u2014 ready to respond.");
}

// Returns nullopt when the folder can be used. The path must be absolute and longer than the bare
// root: " /srv/bot " passes as "/srv/bot", while "/" and "srv/bot" are refused.
std::optional<BotStartError> BotManager::validateProjectFolder(const QString &configured)
{
    const QString trimmed = configured.trimmed();
    if (trimmed.isEmpty() || !trimmed.startsWith(u'/') || trimmed.size() < 2)
        return BotStartError::projectDirectoryInvalid(configured);
    const QFileInfo info(trimmed);
    if (info.exists()) {
        if (!info.isDir())
            return BotStartError::projectDirectoryInvalid(trimmed);
        if (!info.isWritable())
            return BotStartError::projectDirectoryUnavailable(trimmed, QStringLiteral("Folder is not writable"));
        return std::nullopt;
    }
    std::error_code error;
    // Creates missing parents too. The error_code overload reports a failure here instead of
    // throwing through startBot.
    std::filesystem::create_directories(trimmed.toStdString(), error);
    if (error)
        return BotStartError::projectDirectoryUnavailable(trimmed, QString::fromStdString(error.message()));
    return std::nullopt;
}

void BotManager::setEngineTimings(const EngineTimings &timings)
{
    m_engineTimings = timings;
}

// Null once stopBot has been called, even while the old engine is still winding down.
std::shared_ptr<BotOrchestrator> BotManager::orchestrator(const QString &botId) const
{
    const auto it = m_orchestrators.find(botId);
    return it == m_orchestrators.end() ? nullptr : it->second;
}

// Returns nullopt once the engine is registered and its run scheduled, not once it is polling. The
// first three refusals are only returned; the later ones are also stored and shown in the bot's
// output.
std::optional<BotStartError> BotManager::startBot(const QString &botId)
{
    const auto found = std::find_if(m_bots.begin(), m_bots.end(), [&](const BotConfig &b) { return b.id == botId; });
    if (found == m_bots.end())
        return BotStartError::botNotFound();
    // Set by stopAllBotsAndWait before it collects the stops, so no new engine can appear behind
    // its back.
    if (m_shuttingDown)
        return BotStartError::shuttingDown();
    // A bot counts as running from the moment it is registered, so a second start during startup
    // is refused too. stopBot clears the mark at once, which lets restartBot pass here.
    if (m_runningBots.contains(botId))
        return BotStartError::alreadyRunning();

    // Hands the error back so that a check can record and return it in one statement. The stored
    // error stays until a later start is accepted.
    auto refuse = [this, &botId](const BotStartError &error) {
        m_botStartErrors.insert_or_assign(botId, error);
        Q_EMIT botStartErrorsChanged();
        appendOutputNow(botId, QStringLiteral("[Tessivane] ") + error.description() + u'\n');
        return error;
    };
    if (!m_runtimeAvailableProvider || !m_runtimeAvailableProvider())
        return refuse(BotStartError::runtimeNotReady());
    if (const auto invalid = validateProjectFolder(found->projectDir))
        return refuse(*invalid);

    // The engine works in the folder that was checked, without stray spaces.
    BotConfig config = *found;
    config.projectDir = config.projectDir.trimmed();
    // The last step that can refuse. The engine is recorded only after it, so a refused start
    // leaves no half-registered bot.
    auto client = TelegramBotClient::create(config.token, m_urlSession);
    if (!client)
        return refuse(BotStartError::invalidToken());

    EngineReplacements replacements;
    replacements.voiceTranscriber = makeVoiceTranscriber(config, m_urlSession);
    replacements.voiceSynthesizer = makeVoiceSynthesizer(config);
    auto engine = std::make_shared<BotOrchestrator>(config, *client, std::move(replacements), m_engineTimings);
    engine->setOnOutput(outputSink(botId));
    if (m_engineSetup)
        m_engineSetup(*engine);

    // These records are all updated before the first signal, so a slot that reads them sees one
    // consistent state: starting, running, no error, fresh output.
    m_orchestrators[botId] = engine;
    m_startingBots.insert(botId);
    m_runningBots.insert(botId);
    m_botStartErrors.erase(botId);
    const QString firstLine = QStringLiteral("[Tessivane] Starting bot '%1'...\n").arg(config.name);
    m_botOutputs[botId] = QStringList{firstLine};
    Q_EMIT startingBotsChanged();
    Q_EMIT runningBotsChanged();
    Q_EMIT botStartErrorsChanged();
    Q_EMIT outputCleared(botId);
    Q_EMIT outputAppended(botId, firstLine);
    Q_EMIT botOutputsChanged();

    auto run = std::make_shared<TaskHandle>();
    m_engineRuns.insert(botId, run);
    // Waiting for the latest stop is enough, because stops chain. After stop A, start B, stop B,
    // start C, engine C waits for B's stop, which waits for B's run, which itself waited for A's
    // stop.
    run->adopt(runEngine(QPointer<BotManager>(this), botId, engine, m_stopping.value(botId)));
    return std::nullopt;
}

QCoro::Task<std::optional<BotStartError>> BotManager::restartBot(QString botId)
{
    QPointer<BotManager> self(this);
    stopBot(botId);
    // Published at once, as any start; the new engine polls once the old one has stopped.
    const std::optional<BotStartError> result = startBot(botId);
    // The local shared pointer keeps the handle valid after stopFinished drops it from the map.
    // The wait also happens when the new start was refused.
    if (const std::shared_ptr<TaskHandle> stop = m_stopping.value(botId)) {
        co_await stop->wait();
        if (!self)
            co_return result;
    }
    co_return result;
}

bool BotManager::isStopping(const QString &botId) const
{
    // Can be true while a newer engine of the same bot is already listed as running and waits its
    // turn.
    return m_stopping.contains(botId);
}

void BotManager::markStarted(const QString &botId, const std::shared_ptr<BotOrchestrator> &engine)
{
    // A stop and a new start may have come first: the new engine is starting still.
    const auto it = m_orchestrators.find(botId);
    if (it == m_orchestrators.end() || it->second != engine)
        return;
    if (m_startingBots.remove(botId))
        Q_EMIT startingBotsChanged();
}

void BotManager::stopFinished(const QString &botId, const TaskHandle *stop)
{
    // The pointer serves only as an identity. If a later stop has taken the slot, the earlier one
    // must leave it there, or a new start would not wait for the later stop.
    if (m_stopping.value(botId).get() == stop)
        m_stopping.remove(botId);
}

// Does its work when a run ends by itself. After stopBot the entry is gone or belongs to a newer
// engine, so the check below returns early.
void BotManager::forgetEngine(const QString &botId, const std::shared_ptr<BotOrchestrator> &engine)
{
    // A restart may already have recorded a newer engine under the same id.
    const auto it = m_orchestrators.find(botId);
    if (it == m_orchestrators.end() || it->second != engine)
        return;
    m_orchestrators.erase(it);
    m_engineRuns.remove(botId);
    if (m_runningBots.remove(botId))
        Q_EMIT runningBotsChanged();
}

// Clears the bot's records immediately and leaves the slow part to stopEngine. Does nothing for a
// bot without an engine.
void BotManager::stopBot(const QString &botId)
{
    const auto it = m_orchestrators.find(botId);
    if (it == m_orchestrators.end())
        return;
    std::shared_ptr<BotOrchestrator> engine = it->second;
    m_orchestrators.erase(it);
    std::shared_ptr<TaskHandle> run = m_engineRuns.take(botId);
    m_runningBots.remove(botId);
    Q_EMIT runningBotsChanged();
    if (m_startingBots.remove(botId))
        Q_EMIT startingBotsChanged();
    auto stop = std::make_shared<TaskHandle>();
    // Recorded before the coroutine starts: should it finish without suspending, stopFinished must
    // already find the entry to remove.
    m_stopping.insert(botId, stop);
    stop->adopt(stopEngine(QPointer<BotManager>(this), botId, std::move(engine), std::move(run), stop.get()));
}

void BotManager::stopAllBots()
{
    // The ids are copied first because stopBot erases from the map, which would invalidate a loop
    // running over it.
    QStringList ids;
    for (const auto &[id, engine] : m_orchestrators)
        ids << id;
    for (const QString &id : ids)
        stopBot(id);
    QFile::remove(Paths::runningPidsFile());
}

void BotManager::handleSleep()
{
    // A stop request cannot be taken back, so each sleep needs a fresh source; the one cancelled
    // by the last wake would suppress the new notices.
    m_sleepNotices = std::stop_source();
    for (const auto &[id, engine] : m_orchestrators)
        broadcastWith(engine, sleepNotice(), m_sleepNotices.get_token());
}

void BotManager::handleWake()
{
    // Cancels pending sleep notices before the wake notice goes out, so that "paused" does not
    // follow "back online".
    m_sleepNotices.request_stop();
    for (const auto &[id, engine] : m_orchestrators)
        broadcastWith(engine, wakeNotice());
}

} // namespace tessivane
