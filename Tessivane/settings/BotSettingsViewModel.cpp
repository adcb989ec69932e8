/*
 * Holds one bot's settings as a form shows them, writes changes back through BotManager, and runs
 * the agent SDK's version check and update. A setter checks the raw text, changes its member,
 * signals, then saves; a save while the bot runs raises the restart banner. Version loads are
 * shared by a bot's forms through a static table, while voice checks belong to one form and are
 * numbered so that a late answer is dropped. These jobs are coroutines that can outlast the form,
 * so they look at a QPointer after waiting. The table has no lock: keep everything on one thread.
 */
#include "Tessivane/settings/BotSettingsViewModel.h"

#include "Tessivane/fleet/BotManager.h"
#include "Tessivane/base/Wakeup.h"
#include "Tessivane/agent/ClaudeSetupService.h"
#include "Tessivane/settings/AgentSDKUpdate.h"
#include "Tessivane/voice/PiperSetup.h"

#include <QLoggingCategory>
#include <QVariantMap>

#include <QHash>

#include <algorithm>
#include <utility>

namespace tessivane {

namespace {

Q_LOGGING_CATEGORY(lcBotSettings, "tessivane.settings.bot")

struct ModelLook {
    // The four pointers refer to string literals, so a ModelLook can be returned and copied
    // freely. The text must stay Latin-1, as modelEntries() and modelName() convert it with
    // fromLatin1().
    const char *name;
    const char *symbol;
    const char *costTag;
    const char *tagColor;
};

// The switch has no default, so a compiler that checks enum switches can point out a model added
// without a look here.
ModelLook lookOf(ClaudeModel model)
{
    switch (model) {
    case ClaudeModel::haiku:
        return {"Haiku 4.5", "hare", "Cheap", "#4FAE4E"};
    case ClaudeModel::sonnet:
        return {"Sonnet 4.5", "scalemass", "Affordable", "#F5A623"};
    case ClaudeModel::opus:
        return {"Opus 4.5", "brain.head.profile", "Expensive", "#E53935"};
    case ClaudeModel::sonnet46:
        return {"Sonnet 4.6", "scalemass", "Affordable", "#F5A623"};
    case ClaudeModel::opus46:
        return {"Opus 4.6", "brain.head.profile", "Expensive", "#E53935"};
    }
    // Reached for a value outside the listed models; the empty strings keep the pointers non-null
    // for fromLatin1().
    return {"", "", "", ""};
}

// Keeps the array's order. The "id" is the raw value that setSelectedModel() takes back, and the
// keys are the names the form's delegates read.
template<std::size_t N>
QVariantList modelEntries(const std::array<ClaudeModel, N> &models)
{
    QVariantList entries;
    for (ClaudeModel model : models) {
        const ModelLook look = lookOf(model);
        entries.append(QVariantMap{{QStringLiteral("id"), rawValue(model)},
                                   {QStringLiteral("name"), QString::fromLatin1(look.name)},
                                   {QStringLiteral("symbol"), QString::fromLatin1(look.symbol)},
                                   {QStringLiteral("costTag"), QString::fromLatin1(look.costTag)},
                                   {QStringLiteral("tagColor"), QString::fromLatin1(look.tagColor)}});
    }
    return entries;
}

} // namespace

const QString BotSettingsViewModel::kRestartBannerText = QStringLiteral("Restart bot to apply changes");
const QString BotSettingsViewModel::kSDKUpdateFailedText =
    QStringLiteral("Update failed. Check your internet connection and try again.");
const QString BotSettingsViewModel::kVoiceNotReadyText =
    QStringLiteral("Voice not ready on this computer: replies are sent as text until Piper and its voice are set up.");

BotSettingsViewModel::BotSettingsViewModel(BotManager &manager, QString botId, RestartAction restart,
                                           QObject *parent)
    : BotSettingsViewModel(manager, std::move(botId), std::move(restart), Options(), parent)
{
}

// One version load per bot, shared by every form of that bot that waits for it:
// each showing of the Settings tab makes a form, and visits must not pile up
// checks. Once no form waits, the load is stopped and its bridge ended.
struct BotSettingsViewModel::SDKVersionLoad {
    // Kept here because the load has to find its table entry even after its last form has gone.
    QString botId;
    std::stop_source stop;
    // Guarded pointers, since a form can be destroyed while it waits.
    QList<QPointer<BotSettingsViewModel>> forms;

    // Weak entries, so the table keeps no load alive: the waiting forms and the coroutine's frame
    // own it. An expired entry locks to null and counts as no load.
    static QHash<QString, std::weak_ptr<SDKVersionLoad>> &running()
    {
        static QHash<QString, std::weak_ptr<SDKVersionLoad>> loads;
        return loads;
    }
};

BotSettingsViewModel::~BotSettingsViewModel()
{
    // A QPointer to this form is cleared only later, in QObject's destructor, so code resumed by
    // this stop still sees a non-null form. That is why runVoiceCheck() tests the stop token as
    // well.
    m_voiceCheckStop.request_stop();
    leaveSDKVersionLoad();
}

BotSettingsViewModel::BotSettingsViewModel(BotManager &manager, QString botId, RestartAction restart, Options options,
                                           QObject *parent)
    : QObject(parent)
    , m_manager(&manager)
    , m_botId(std::move(botId))
    , m_restart(std::move(restart))
    , m_options(std::move(options))
{
    // Unknown stored texts are shown as their fallbacks; nothing is written until a change.
    if (const auto bot = currentBot()) {
        m_model = fromRawValue<ClaudeModel>(bot->model).value_or(ClaudeModel::sonnet46);
        // Any text other than "autoAllow" becomes interactive, so an unknown mode falls back to
        // asking the user.
        m_permission = bot->permissionMode == QLatin1String("autoAllow") ? ToolPermissionStrategy::autoAllow
                                                                         : ToolPermissionStrategy::interactive;
        m_whisperMethod = fromRawValue<VoiceMethod>(bot->whisperMethod).value_or(VoiceMethod::none);
        m_whisperModelSize = fromRawValue<WhisperModelSize>(bot->whisperModelSize).value_or(WhisperModelSize::base);
        m_voiceReply = bot->voiceReplyEnabled;
    }
    // Taken before connecting, so the first signal is compared with the state the form started
    // from.
    m_lastRunning = isRunning();
    // The signal concerns all bots, so a change in another bot is filtered out by comparing with
    // the last known state. Passing this as context ends the connection with the form.
    connect(&manager, &BotManager::runningBotsChanged, this, [this] {
        const bool running = isRunning();
        if (running == m_lastRunning)
            return;
        m_lastRunning = running;
        Q_EMIT isRunningChanged();
        // The banner shows when a restart is pending and the bot runs, so a change in running
        // flips it only while one is pending.
        if (m_restartPending)
            Q_EMIT showRestartBannerChanged();
    });
}

// Looks the bot up afresh and returns a copy, which stays valid when the manager's list changes.
// Empty when the manager is gone or no longer holds the bot.
std::optional<BotConfig> BotSettingsViewModel::currentBot() const
{
    if (!m_manager)
        return std::nullopt;
    const auto &bots = m_manager->bots();
    const auto it = std::find_if(bots.begin(), bots.end(), [this](const BotConfig &bot) { return bot.id == m_botId; });
    if (it == bots.end())
        return std::nullopt;
    return *it;
}

bool BotSettingsViewModel::isRunning() const
{
    return m_manager && m_manager->runningBots().contains(m_botId);
}

void BotSettingsViewModel::setSelectedModel(const QString &raw)
{
    const auto model = fromRawValue<ClaudeModel>(raw);
    // Unknown text and the value already chosen both end here, so choosing the same model again
    // neither saves nor raises the banner. The next three setters follow the same pattern.
    if (!model || *model == m_model)
        return;
    m_model = *model;
    Q_EMIT settingsChanged();
    saveChanges();
}

void BotSettingsViewModel::setPermissionMode(const QString &raw)
{
    const auto mode = fromRawValue<ToolPermissionStrategy>(raw);
    if (!mode || *mode == m_permission)
        return;
    m_permission = *mode;
    Q_EMIT settingsChanged();
    saveChanges();
}

void BotSettingsViewModel::setWhisperMethod(const QString &raw)
{
    const auto method = fromRawValue<VoiceMethod>(raw);
    if (!method || *method == m_whisperMethod)
        return;
    m_whisperMethod = *method;
    Q_EMIT settingsChanged();
    saveChanges();
}

void BotSettingsViewModel::setWhisperModelSize(const QString &raw)
{
    const auto size = fromRawValue<WhisperModelSize>(raw);
    if (!size || *size == m_whisperModelSize)
        return;
    m_whisperModelSize = *size;
    Q_EMIT settingsChanged();
    saveChanges();
}

void BotSettingsViewModel::selectWhisperModelSizeAt(int index)
{
    // An index of -1 or one past the end is ignored. whisperModelSizeIndex() reports the
    // enumerator's number, so the array must keep the enumerators' order for an index to come back
    // as the same size.
    if (index >= 0 && index < int(allWhisperModelSizes.size()))
        setWhisperModelSize(rawValue(allWhisperModelSizes[std::size_t(index)]));
}

// The note is notified by voiceReadinessChanged, not settingsChanged. Switching on lets the check
// send that signal when it ends; switching off starts no check, so it is sent here to take the
// note away.
void BotSettingsViewModel::setVoiceReplyEnabled(bool enabled)
{
    if (enabled == m_voiceReply)
        return;
    m_voiceReply = enabled;
    Q_EMIT settingsChanged();
    saveChanges();
    if (enabled)
        checkVoice();
    else
        Q_EMIT voiceReadinessChanged();
}

QString BotSettingsViewModel::voiceReplyNote() const
{
    // An optional without a value does not equal false, so nothing is shown until a first check
    // has ended.
    return m_voiceReply && m_voiceReady == false ? kVoiceNotReadyText : QString();
}

void BotSettingsViewModel::checkVoice()
{
    // Each check looks afresh (a voice set up meanwhile counts); the last one started wins.
    auto voiceReady = m_options.voiceReady;
    if (!voiceReady) {
        voiceReady = [](std::stop_token stop) -> QCoro::Task<bool> {
            // Lives in this coroutine's frame, so it lasts until the awaited check is over.
            const PiperSetup piper;
            co_return co_await piper.isVoiceReady(std::move(stop));
        };
    }
    // The task is dropped on purpose of the design: a QCoro task starts at the call and runs on
    // without its handle. The number marks this check as the newest.
    runVoiceCheck(this, ++m_voiceChecks, std::move(voiceReady), m_voiceCheckStop.get_token());
}

// Static, with everything passed by value into the frame, so it can finish after the form is gone.
QCoro::Task<> BotSettingsViewModel::runVoiceCheck(QPointer<BotSettingsViewModel> self, quint64 check,
                                                  std::function<QCoro::Task<bool>(std::stop_token)> voiceReady,
                                                  std::stop_token stop)
{
    const bool ready = co_await voiceReady(stop);
    // The form is tested first because the number is read through it. With checks 1 and 2 started,
    // m_voiceChecks is 2, so an answer from check 1 is dropped even if it comes last.
    if (!self || stop.stop_requested() || check != self->m_voiceChecks)
        co_return;
    self->m_voiceReady = ready;
    Q_EMIT self->voiceReadinessChanged();
}

void BotSettingsViewModel::saveChanges()
{
    // The bot as the manager holds it now, so a change made elsewhere survives.
    std::optional<BotConfig> bot = currentBot();
    if (!bot) {
        qCWarning(lcBotSettings) << "bot" << m_botId << "is gone; its settings change was not saved";
        return;
    }
    // All five settings are written whichever one changed, so a fallback shown for an unknown
    // stored text is stored with the first change.
    bot->model = rawValue(m_model);
    bot->permissionMode = rawValue(m_permission);
    bot->whisperMethod = rawValue(m_whisperMethod);
    bot->whisperModelSize = rawValue(m_whisperModelSize);
    bot->voiceReplyEnabled = m_voiceReply;
    m_manager->updateBot(std::move(*bot));
    // Asked after the update, and a stopped bot gets no pending restart.
    if (isRunning())
        setRestartPending(true);
}

void BotSettingsViewModel::setRestartPending(bool pending)
{
    // Compares what is visible rather than the flag, so setting the flag while the bot is stopped
    // sends no signal.
    const bool wasShown = showRestartBanner();
    m_restartPending = pending;
    if (showRestartBanner() != wasShown)
        Q_EMIT showRestartBannerChanged();
}

void BotSettingsViewModel::restartNow()
{
    // The banner is gone after the first press; a second press in the same frame does nothing.
    if (!showRestartBanner())
        return;
    // Cleared before the action is called, so a press arriving from within it finds no banner and
    // returns.
    setRestartPending(false);
    if (m_restart)
        m_restart(m_botId);
}

void BotSettingsViewModel::setPreviousGenerationExpanded(bool expanded)
{
    if (expanded == m_previousExpanded)
        return;
    m_previousExpanded = expanded;
    Q_EMIT previousGenerationExpandedChanged();
}

QString BotSettingsViewModel::permissionDescription() const
{
    return m_permission == ToolPermissionStrategy::interactive
               ? QStringLiteral("You'll be asked to approve each tool use before it runs.")
               : QStringLiteral("All tools are approved automatically — faster but less control.");
}

QString BotSettingsViewModel::transcriptionDescription() const
{
    // VoiceMethod::none shares the final text with any value outside the enumerators.
    switch (m_whisperMethod) {
    case VoiceMethod::openai:
        return QStringLiteral("Voice messages are transcribed using OpenAI's Whisper API.");
    case VoiceMethod::local:
        return QStringLiteral("Voice messages are transcribed locally on this computer.");
    case VoiceMethod::none:
        break;
    }
    return QStringLiteral("Voice messages are not transcribed.");
}

QVariantList BotSettingsViewModel::currentGeneration()
{
    return modelEntries(currentGenerationModels);
}

QVariantList BotSettingsViewModel::previousGeneration()
{
    return modelEntries(previousGenerationModels);
}

QString BotSettingsViewModel::modelName(ClaudeModel model)
{
    return QString::fromLatin1(lookOf(model).name);
}

QVariantList BotSettingsViewModel::whisperSizeOptions()
{
    QVariantList options;
    for (WhisperModelSize size : allWhisperModelSizes) {
        const QString raw = rawValue(size);
        // Sizes other than base and small get the last figure, so a new size needs its own case. A
        // raw value "base" gives "Base (142 MB)".
        const char *download = size == WhisperModelSize::base    ? "142 MB"
                               : size == WhisperModelSize::small ? "466 MB"
                                                                 : "1.5 GB";
        options.append(QVariantMap{{QStringLiteral("value"), raw},
                                   {QStringLiteral("text"), raw.left(1).toUpper() + raw.mid(1) + QStringLiteral(" (")
                                                                + QLatin1String(download) + u')'}});
    }
    return options;
}

// ---- the agent SDK card ----

QString BotSettingsViewModel::sdkUpdateStateName() const
{
    switch (m_sdkUpdateState) {
    case SDKUpdateState::idle:
        return QStringLiteral("idle");
    case SDKUpdateState::updating:
        return QStringLiteral("updating");
    case SDKUpdateState::success:
        return QStringLiteral("success");
    case SDKUpdateState::error:
        break;
    }
    return QStringLiteral("error");
}

// The order decides: a failed check hides a version known from before, and a known version comes
// before "Not installed" and "Checking...".
QString BotSettingsViewModel::sdkVersionText() const
{
    // A check that could not run says so, not "Not installed": it does not know.
    if (m_sdkCheckFailure)
        return ClaudeSetupService::sdkCheckFailedMessage(*m_sdkCheckFailure);
    if (m_sdkVersion)
        return u'v' + *m_sdkVersion;
    return m_sdkNotInstalled ? QStringLiteral("Not installed") : QStringLiteral("Checking...");
}

QString BotSettingsViewModel::sdkUpdateLabel() const
{
    switch (m_sdkUpdateState) {
    case SDKUpdateState::idle:
        return QStringLiteral("Update to Latest");
    case SDKUpdateState::updating:
        return QStringLiteral("Updating...");
    case SDKUpdateState::success:
        return QStringLiteral("Updated");
    case SDKUpdateState::error:
        break;
    }
    return QStringLiteral("Retry");
}

QString BotSettingsViewModel::sdkUpdateSymbol() const
{
    switch (m_sdkUpdateState) {
    case SDKUpdateState::updating:
        return {}; // a progress indicator instead
    case SDKUpdateState::success:
        return QStringLiteral("checkmark.circle.fill");
    case SDKUpdateState::idle:
    case SDKUpdateState::error:
        break;
    }
    return QStringLiteral("arrow.clockwise");
}

void BotSettingsViewModel::setSDKUpdateState(SDKUpdateState state)
{
    // Repeating a state sends nothing, so values that depend on it must be stored before the
    // change that announces them.
    if (state == m_sdkUpdateState)
        return;
    m_sdkUpdateState = state;
    Q_EMIT sdkChanged();
}

std::unique_ptr<SDKHealthChecking> BotSettingsViewModel::makeHealthChecker(std::stop_token stop) const
{
    if (m_options.makeHealthChecker)
        return m_options.makeHealthChecker(std::move(stop));
    SDKHealthChecker::Options options;
    options.stop = std::move(stop);
    return std::make_unique<SDKHealthChecker>(std::move(options));
}

// Runs at each showing, so voice readiness is looked at again. When an update is under way,
// runUpdate() joins it, and on success that loads the version itself.
void BotSettingsViewModel::appear()
{
    if (m_voiceReply)
        checkVoice();
    // An update a form before this one started is still running: it shows here.
    if (isAgentSDKUpdateRunning() && m_sdkUpdateState != SDKUpdateState::updating) {
        runUpdate();
        return;
    }
    loadSDKVersion();
}

void BotSettingsViewModel::loadSDKVersion()
{
    if (m_sdkLoad)
        return; // already waiting for one
    // A missing key yields an empty weak pointer, which locks to null just like an expired one.
    if (const auto shared = SDKVersionLoad::running().value(m_botId).lock()) {
        shared->forms.append(this);
        m_sdkLoad = shared;
        return;
    }
    startSDKVersionLoad();
}

// Starts a load without looking for a shared one, and takes over the bot's table entry if there is
// one. The caller must have left its former load first, or it would stay in that load's list.
void BotSettingsViewModel::startSDKVersionLoad()
{
    auto load = std::make_shared<SDKVersionLoad>();
    load->botId = m_botId;
    load->forms.append(this);
    SDKVersionLoad::running().insert(m_botId, load);
    // Set before the coroutine is called, as it runs at once up to its first suspension and
    // delivers only to forms whose m_sdkLoad is this load.
    m_sdkLoad = load;
    // If the bot is gone, the check still runs, with an empty project folder and model.
    const std::optional<BotConfig> bot = currentBot();
    runSDKVersionLoad(load, makeHealthChecker(load->stop.get_token()), bot ? bot->projectDir : QString(),
                      bot ? bot->model : QString());
}

void BotSettingsViewModel::leaveSDKVersionLoad()
{
    // Taken out of the member first; the local pointer keeps the load alive to the end of this
    // method.
    const std::shared_ptr<SDKVersionLoad> load = std::exchange(m_sdkLoad, nullptr);
    if (!load)
        return;
    load->forms.removeAll(this);
    // Also drops forms already destroyed, so that they do not keep the list from becoming empty.
    load->forms.removeAll(nullptr);
    if (load->forms.isEmpty()) {
        load->stop.request_stop();
        // A newer load may hold the entry, as after an update, and must not be removed by an older
        // one leaving.
        if (SDKVersionLoad::running().value(load->botId).lock() == load)
            SDKVersionLoad::running().remove(load->botId);
    }
}

// A free coroutine: what it needs lives in its frame (the checker too), since
// every form may go before it ends.
QCoro::Task<> BotSettingsViewModel::runSDKVersionLoad(std::shared_ptr<SDKVersionLoad> load,
                                                      std::unique_ptr<SDKHealthChecking> checker, QString projectDir,
                                                      QString model)
{
    // Two steps: is the SDK installed, then which version. The second is skipped when the first
    // says no or no form waits any longer.
    SDKCheckOutcome check = co_await checker->checkSDK();
    std::optional<QString> version;
    if (check.isInstalled() && !load->stop.stop_requested()) {
        const SDKHealthCheckResult result = co_await checker->runHealthCheck(projectDir, model);
        version = result.sdkVersion;
        // Installed, but the version check could not run: say why, with Run Check,
        // rather than "Checking..." for good.
        if (!version)
            check = SDKCheckOutcome::couldNotCheck(
                result.error.value_or(QStringLiteral("the bridge did not say which version is installed.")));
    }
    // Removed before the forms are told, so a form that asks again from a signal handler starts a
    // new load instead of joining this finished one.
    if (SDKVersionLoad::running().value(load->botId).lock() == load)
        SDKVersionLoad::running().remove(load->botId);
    if (load->stop.stop_requested())
        co_return;
    // Moved into a local list because the signals sent below can make forms leave or be destroyed
    // while the loop runs.
    const QList<QPointer<BotSettingsViewModel>> forms = std::exchange(load->forms, {});
    for (const QPointer<BotSettingsViewModel> &form : forms) {
        // Tested anew for each form: a handler run for an earlier one may have destroyed it or
        // moved it to another load.
        if (form && form->m_sdkLoad == load) {
            // Reset before the signals, since sdkCheckEnabled() reads it and loadSDKVersion()
            // would return early while it is set.
            form->m_sdkLoad.reset();
            form->takeSDKVersion(check, version);
        }
    }
}

// Stores one of three outcomes: could not run, not installed, or installed with a version. Each
// path ends with sdkVersionLoaded, which runUpdate() waits for, so a new path must send it too.
void BotSettingsViewModel::takeSDKVersion(const SDKCheckOutcome &check, const std::optional<QString> &version)
{
    m_sdkRechecking = false;
    if (check.couldNotRun()) {
        // An earlier version is kept, so sdkVersionKnown() can stay true while the text tells the
        // failure.
        m_sdkCheckFailure = check.reason;
        Q_EMIT sdkChanged();
        Q_EMIT sdkVersionLoaded();
        return;
    }
    m_sdkCheckFailure.reset();
    if (!check.isInstalled()) {
        // Noted only while no version is known; otherwise the text goes on showing that version.
        if (!m_sdkVersion)
            m_sdkNotInstalled = true;
        Q_EMIT sdkChanged();
        Q_EMIT sdkVersionLoaded();
        return;
    }
    m_sdkVersion = version;
    m_sdkNotInstalled = false;
    Q_EMIT sdkChanged();
    Q_EMIT sdkVersionLoaded();
}

void BotSettingsViewModel::checkSDKAgain()
{
    // A load in progress will answer anyway, and an update loads the version once it succeeds.
    if (m_sdkLoad || m_sdkUpdateState == SDKUpdateState::updating)
        return;
    // "Checking..." until the bridge answers; the button stays, disabled.
    m_sdkCheckFailure.reset();
    m_sdkNotInstalled = false;
    // Set before the load starts, because takeSDKVersion() clears it. The signal comes after the
    // load starts, so the button is read as disabled.
    m_sdkRechecking = true;
    loadSDKVersion();
    Q_EMIT sdkChanged();
}

QString BotSettingsViewModel::sdkErrorText() const
{
    if (m_sdkUpdateState != SDKUpdateState::error)
        return {};
    // Without npm the network is not to blame; otherwise the line, then npm's reason.
    if (m_sdkUpdateNpmMissing)
        return QStringLiteral("Update failed: ") + m_sdkUpdateError;
    if (m_sdkUpdateError.isEmpty())
        return kSDKUpdateFailedText;
    return kSDKUpdateFailedText + u'\n' + m_sdkUpdateError;
}

void BotSettingsViewModel::updateSDK()
{
    // After success or error a new run is allowed; while updating, a second press does nothing.
    if (m_sdkUpdateState == SDKUpdateState::updating)
        return;
    runUpdate();
}

QCoro::Task<> BotSettingsViewModel::runUpdate()
{
    // The frame can outlast the form, so members may be touched after a wait only once this
    // pointer has been tested.
    QPointer<BotSettingsViewModel> self(this);
    // Happens before the first wait, so the button is already disabled when updateSDK() returns.
    setSDKUpdateState(SDKUpdateState::updating);
    m_sdkUpdateError.clear();
    m_sdkUpdateNpmMissing = false;
    const std::expected<void, AgentSDKUpdateFailure> outcome =
        co_await updateAgentSDK(m_options.sdkUpdateLimit, m_options.nodePath);
    if (!self)
        co_return;
    if (!outcome) {
        // Reason and npm flag are stored before the state changes, because its signal makes the
        // form read sdkErrorText().
        m_sdkUpdateError = outcome.error().reason;
        m_sdkUpdateNpmMissing = outcome.error().npmMissing;
        setSDKUpdateState(SDKUpdateState::error);
        Q_EMIT sdkUpdateFinished();
        co_return;
    }
    setSDKUpdateState(SDKUpdateState::success);
    // The version after the update: a load of its own, not one begun before it.
    leaveSDKVersionLoad();
    Wakeup loaded;
    // Connected before the load starts, so that a load ending during the call still reaches it.
    connect(this, &BotSettingsViewModel::sdkVersionLoaded, &loaded, &Wakeup::wake);
    // Without this, a form destroyed during the load would leave the coroutine waiting for a
    // signal that cannot come. QPointers are cleared before destroyed is sent, so the test below
    // then fails.
    connect(this, &QObject::destroyed, &loaded, &Wakeup::wake);
    // Not loadSDKVersion(), which could join another form's load begun before the update and
    // report the old version.
    startSDKVersionLoad();
    co_await loaded;
    if (self)
        Q_EMIT sdkUpdateFinished();
}

} // namespace tessivane
