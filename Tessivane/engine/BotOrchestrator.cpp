#include "Tessivane/engine/BotOrchestrator.h"

#include "Tessivane/agent/ClaudeCodeSessionStore.h"
#include "Tessivane/engine/PermissionFlowHandler.h"
#include "Tessivane/base/Graphemes.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/engine/AccessControlling.h"
#include "Tessivane/engine/ActivityIndicator.h"
#include "Tessivane/engine/CallbackAction.h"
#include "Tessivane/engine/InlineKeyboards.h"
#include "Tessivane/engine/PromptBuilder.h"
#include "Tessivane/engine/RateLimiter.h"
#include "Tessivane/engine/MediaIngestionService.h"
#include "Tessivane/engine/TypingIndicator.h"
#include "Tessivane/engine/UndeliveredAnswers.h"
#include "Tessivane/engine/UserAccessControl.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/mcp/SkillScanner.h"
#include "Tessivane/telegram/TelegramFileHandler.h"
#include "Tessivane/telegram/TelegramMessageSender.h"
#include "Tessivane/telegram/TelegramPoller.h"

#include <QTextBoundaryFinder>
#include "Tessivane/voice/VoiceServices.h"
#include "Tessivane/voice/VoiceSynthesizing.h"

#include <QRegularExpression>
#include <algorithm>
#include <QScopeGuard>
#include <QTextStream>

namespace tessivane {

namespace {

const QStringList &commandWords()
{
    static const QStringList words = {QStringLiteral("/start"), QStringLiteral("/new"), QStringLiteral("/newsession"),
                                      QStringLiteral("/model"), QStringLiteral("/stop"), QStringLiteral("/interrupt"),
                                      QStringLiteral("/permissions")};
    return words;
}

// The first piece of `text` split at plain spaces; the text itself when none.
QString firstWord(const QString &text)
{
    const QStringList pieces = text.split(u' ', Qt::SkipEmptyParts);
    return pieces.isEmpty() ? text : pieces.constFirst();
}

// A text whose first word names a bot ("/model@MyBot opus"): the text without
// the name, and the name. Only a command word and a bot name count:
// "/usr/lib/@scope" or "logo@2x.png" is text.
struct AddressedText {
    QString text;
    QString addressee; // empty: no bot named
    QString written;   // the first word as written
};

AddressedText splitAddressee(const QString &text)
{
    if (!text.startsWith(u'/'))
        return {text, {}, {}};
    qsizetype end = 0;
    while (end < text.size() && !text[end].isSpace())
        ++end;
    const QString first = text.left(end);
    static const QRegularExpression addressed(QStringLiteral("^/[A-Za-z0-9_]+@[A-Za-z0-9_]+$"));
    if (!addressed.match(first).hasMatch())
        return {text, {}, {}};
    const qsizetype at = first.indexOf(u'@');
    QString rest = text;
    rest.remove(at, first.size() - at);
    return {rest, first.mid(at + 1), first};
}

QString modeDescription(ToolPermissionStrategy strategy)
{
    return strategy == ToolPermissionStrategy::autoAllow
        ? QStringLiteral("auto-allow (all tools are approved automatically)")
        : QStringLiteral("interactive (you'll be asked to approve each tool use)");
}

// Telegram's stand-in sender of messages an anonymous group admin writes.
constexpr std::int64_t kGroupAnonymousBotId = 1087968824;

bool isChatMode(const BotConfig &config)
{
    return config.mode == u"chat";
}

// Besides the cut to 256 graphemes, the server counts the code points of the
// trimmed text and refuses the whole menu past 256 of them: the text is cut at
// the last grapheme boundary within that many.
QString menuDescription(const QString &description)
{
    const QString graphemes = Graphemes::left(description.trimmed(), 256);
    if (graphemes.toUcs4().size() <= 256)
        return graphemes;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, graphemes);
    qsizetype fitting = 0;
    for (qsizetype next = finder.toNextBoundary(); next != -1; next = finder.toNextBoundary()) {
        if (QStringView(graphemes).left(next).toUcs4().size() > 256)
            break;
        fitting = next;
    }
    return graphemes.left(fitting);
}

} // namespace

BotOrchestrator::BotOrchestrator(BotConfig config, std::shared_ptr<TelegramAPIClient> client, Replacements replacements,
                                 Timings timings)
    : m_config(std::move(config))
    , m_timings(timings)
    , m_telegramClient(std::move(client))
    , m_permissionStrategy(m_config.permissionMode == u"autoAllow" ? ToolPermissionStrategy::autoAllow
                                                                    : ToolPermissionStrategy::interactive)
{
    m_poller = std::make_unique<TelegramPoller>(m_telegramClient, m_config.id);
    // An update counts as handled once it runs as a turn or was answered; until
    // then the poller's journal keeps it for the next start.
    m_poller->holdUntilSettled();
    m_poller->setOnRefusal([this](const TelegramError &error) { onPollRefusal(error); });
    m_poller->setOnDropped([this](std::int64_t updateId) {
        output(QStringLiteral("[Tessivane] Too many messages are waiting to be handled; update %1 will not be "
                              "handed out again after a restart.")
                   .arg(updateId));
    });
    m_poller->setOnNotKept([this](const QString &reason) {
        output(QStringLiteral("[Tessivane] Received messages cannot be written to disk (%1); until they can, they are "
                              "not kept across a crash, and Telegram keeps those not yet handled.")
                   .arg(reason));
    });
    // Past the journal's bound, the updates of senders the allow-list refuses go first.
    m_poller->setAllowedSender([this](std::int64_t userId) {
        const auto *list = dynamic_cast<const UserAccessControl *>(m_accessControl.get());
        return !list || list->allowedUsers().empty() || list->allowedUsers().contains(userId);
    });
    m_messageSender = std::make_shared<TelegramMessageSender>(m_telegramClient);
    m_messageSender->setOnKeptFailure([this](std::int64_t chatId, const TelegramError &error) {
        output(QStringLiteral("[send-error] append chat=%1 kept for the next edit err=%2").arg(chatId).arg(error.description()));
    });
    m_refusalClient = m_telegramClient->forRefusals();
    if (!m_refusalClient)
        m_refusalClient = m_telegramClient;
    // One memory of each chat's cooldown for every sender of the bot: a 429 met
    // by a refusal holds back the other refusals too, and the replies wait it out.
    m_refusalSender = m_messageSender->sharingCooldowns(m_refusalClient);
    m_messageSender->budget().setModel(m_timings.sendBudget);
    m_fileHandler = std::make_unique<TelegramFileHandler>(m_telegramClient);
    m_mediaIngestion = std::make_unique<MediaIngestionService>(std::make_shared<TelegramFileHandler>(m_telegramClient),
                                                               m_config.projectDir);
    m_accessControl = replacements.accessControl ? std::move(replacements.accessControl)
                                                 : std::make_shared<UserAccessControl>(m_config.id);
    m_rateLimiter = replacements.rateLimiter ? std::move(replacements.rateLimiter) : std::make_shared<RateLimiter>();
    m_voiceTranscriber = replacements.voiceTranscriber
                             ? std::move(replacements.voiceTranscriber)
                             : makeVoiceTranscriber(m_config, std::make_shared<NetworkAccessFetcher>());
    m_voiceSynthesizer = std::move(replacements.voiceSynthesizer);
    m_sessionStore = std::make_unique<ClaudeCodeSessionStore>(m_config.id);
    // Its lines never reach the console.
    m_permissionHandler = std::make_unique<PermissionFlowHandler>(m_messageSender, m_timings.permissionTimeout,
                                                                  [](const QString &) {});
    m_typingIndicator = std::make_unique<TypingIndicator>(m_telegramClient, m_timings.typingInterval);
    m_activityIndicator = std::make_unique<ActivityIndicator>(m_telegramClient);
    // Statuses and typing keep out of a chat Telegram closed, as every message does.
    const std::weak_ptr<TelegramMessageSender> sender = m_messageSender;
    const auto coolingLeft = [sender](std::int64_t chatId) {
        const auto held = sender.lock();
        return held ? held->cooldownLeft(chatId) : Clock::duration::zero();
    };
    m_typingIndicator->setCoolingLeft(coolingLeft);
    m_activityIndicator->setBudget(m_messageSender->sharedBudget());
    m_activityIndicator->setCooling(
        [coolingLeft](std::int64_t chatId) { return coolingLeft(chatId) > Clock::duration::zero(); });
    m_runnerFactory = &BotOrchestrator::defaultRunnerFactory;
    m_developerCommands = {
        {QStringLiteral("start"), QStringLiteral("Show welcome message")},
        {QStringLiteral("new"), QStringLiteral("Start a new session")},
        {QStringLiteral("model"), QStringLiteral("Switch Claude model")},
        {QStringLiteral("stop"), QStringLiteral("Stop the current run")},
        {QStringLiteral("permissions"), QStringLiteral("Show permission mode details")},
        {QStringLiteral("interrupt"), QStringLiteral("Interrupt the current run")},
    };
}

BotOrchestrator::~BotOrchestrator()
{
    // A bridge nobody can reach any more must not live on.
    for (const auto &turns : liveChats()) {
        if (turns->run())
            turns->run()->runner->stop();
    }
}

std::shared_ptr<ClaudeCodeRunning> BotOrchestrator::defaultRunnerFactory()
{
    return std::make_shared<ClaudeCodeRunner>();
}

void BotOrchestrator::output(const QString &line) const
{
    if (m_onOutput)
        m_onOutput(line + u'\n');
}

// ---- start, stop, broadcast ------------------------------------------------

QCoro::Task<> BotOrchestrator::start()
{
    auto keep = shared_from_this();
    // A stop that came before the start wins: an engine never runs again. The
    // fleet has already written "Starting bot" for it: the console ends on the stop.
    if (m_isStopped) {
        output(QStringLiteral("[Tessivane] Bot stopped."));
        co_return;
    }
    // Written again after the fleet's own: on a restart this engine runs only once
    // the old one has stopped, so its start comes after the old "Bot stopped.".
    output(QStringLiteral("[Tessivane] Starting bot '%1'...").arg(m_config.name));
    co_await registerCommands();
    if (m_isStopped) {
        // Stopped while the menu was being set: never start polling.
        output(QStringLiteral("[Tessivane] Bot stopped."));
        co_return;
    }
    co_await removeWebhook();
    if (m_isStopped) {
        output(QStringLiteral("[Tessivane] Bot stopped."));
        co_return;
    }
    // Answers the last run finished but Telegram had not taken yet go out
    // first in their chats.
    const auto outputLine = [weak = weak_from_this()](const QString &line) {
        if (const auto self = weak.lock())
            self->output(line);
    };
    m_undelivered = std::make_shared<UndeliveredAnswers>(Paths::undeliveredAnswersFile(m_config.id),
                                                         m_config.token.section(u':', 0, 0), outputLine,
                                                         m_timings.undeliveredGrowthInterval);
    m_undelivered->load();
    queueKeptAnswers();
    Channel<TGUpdate> stream = m_poller->start();
    output(QStringLiteral("[Tessivane] Polling for updates..."));
    auto pollTask = std::make_shared<TaskHandle>();
    m_pollTask = pollTask;
    pollTask->adopt(pollLoop(weak_from_this(), stream, pollTask->token()));
    co_await pollTask->wait();
    // A revoked token ends the poll by itself; the rest of the bot stops with it.
    if (m_poller->tokenRevoked() && !m_isStopped)
        co_await stop();
    output(QStringLiteral("[Tessivane] Bot stopped."));
}

// While a webhook is set Telegram refuses getUpdates, and the bot would hear
// nothing. Updates waiting for the webhook stay and are polled next.
QCoro::Task<> BotOrchestrator::removeWebhook()
{
    auto keep = shared_from_this();
    const auto info = co_await m_telegramClient->getWebhookInfo();
    if (!info || info->url.isEmpty())
        co_return;
    const auto deleted = co_await m_telegramClient->deleteWebhook(false);
    if (deleted)
        output(QStringLiteral("[Tessivane] Removed the webhook set for this bot, so it can poll for updates; "
                              "messages already waiting are kept."));
    else
        output(QStringLiteral("[Tessivane] A webhook is set for this bot and could not be removed (%1); "
                              "no messages will arrive while it is set.")
                   .arg(deleted.error().description()));
}

QCoro::Task<QString> BotOrchestrator::botUsername(bool bounded)
{
    auto keep = shared_from_this();
    if (m_botUsername.isEmpty() && !m_isStopped) {
        if (!m_nameLookup) {
            auto lookup = std::make_shared<TaskHandle>();
            m_nameLookup = lookup;
            auto timer = std::make_shared<TaskHandle>();
            m_nameWaitTimer = timer;
            timer->adopt(nameWaitEnds(weak_from_this(), m_timings.nameWaitLimit, timer->token()));
            lookup->adopt(learnBotUsername(weak_from_this(), m_telegramClient, m_timings.nameRetry, lookup->token()));
        }
        const std::shared_ptr<TaskHandle> lookup = m_nameLookup;
        std::stop_token overdue;
        if (bounded)
            overdue = m_nameOverdue.get_token();
        co_await lookup->wait(overdue);
    }
    // A copy each time: QCoro moves what co_return is given, and the name is
    // asked for again by every later command.
    QString name = m_botUsername;
    co_return name;
}

// A command addressed to the bot cannot be told from one for another bot, nor
// from text, without the bot's name: a failed answer is asked again, never
// taken for "no name".
QCoro::Task<> BotOrchestrator::learnBotUsername(std::weak_ptr<BotOrchestrator> weak,
                                                std::shared_ptr<TelegramAPIClient> client,
                                                std::chrono::nanoseconds retryStep, std::stop_token token)
{
    for (int failures = 0; !token.stop_requested(); ++failures) {
        const auto me = co_await client->getMe(token);
        std::chrono::nanoseconds wait = retryStep * (1 << std::min(failures, 5));
        {
            const auto self = weak.lock();
            if (!self || token.stop_requested())
                co_return;
            if (me && me->username && !me->username->isEmpty()) {
                self->m_botUsername = *me->username;
                if (self->m_nameWaitTimer)
                    self->m_nameWaitTimer->requestStop();
                co_return;
            }
            QString reason = QStringLiteral("Telegram named no username");
            if (!me) {
                reason = me.error().description();
                wait = retryWait(wait, me.error());
            }
            self->output(QStringLiteral("[Tessivane] Could not learn the bot's username (%1); commands addressed to "
                                        "it wait, asking again in %2 s.")
                             .arg(reason)
                             .arg(std::chrono::duration<double>(wait).count(), 0, 'f', 1));
            // Failed often enough: the commands waiting let their chats go on,
            // however little time that took.
            if (failures + 1 == kNameAsksBeforeTelling)
                self->m_nameOverdue.request_stop();
        }
        co_await sleepFor(wait, token);
    }
}

QCoro::Task<> BotOrchestrator::nameWaitEnds(std::weak_ptr<BotOrchestrator> weak, std::chrono::nanoseconds limit,
                                            std::stop_token token)
{
    const bool reached = co_await sleepFor(limit, token);
    const auto self = weak.lock();
    if (reached && self && !token.stop_requested() && self->m_botUsername.isEmpty())
        self->m_nameOverdue.request_stop();
}

void BotOrchestrator::onPollRefusal(const TelegramError &error)
{
    if (error.code() == 401) {
        output(QStringLiteral("[Tessivane] The bot token is no longer valid (Telegram: %1). Stopping the bot; "
                              "enter a new token for it to run again.")
                   .arg(error.apiDescription()));
        return;
    }
    if (error.apiDescription().contains(QStringLiteral("webhook"), Qt::CaseInsensitive)) {
        output(QStringLiteral("[Tessivane] Not receiving messages: a webhook was set for this bot (Telegram: %1). "
                              "Restart the bot to remove it.")
                   .arg(error.apiDescription()));
        return;
    }
    output(QStringLiteral("[Tessivane] Not receiving messages: another program is polling this bot's updates "
                          "(Telegram: %1). Stop it so messages reach this bot.")
               .arg(error.apiDescription()));
}

QCoro::Task<> BotOrchestrator::pollLoop(std::weak_ptr<BotOrchestrator> weak, Channel<TGUpdate> stream,
                                        std::stop_token token)
{
    for (;;) {
        std::optional<TGUpdate> first = co_await stream.receive(token);
        if (!first)
            co_return;
        // Everything the poller has in hand is taken at once: messages of one
        // chat that came together are all numbered before any of them is
        // handled, so none starts a turn that a later one would cut short.
        std::vector<TGUpdate> batch;
        batch.push_back(std::move(*first));
        while (stream.pending() > 0) {
            std::optional<TGUpdate> more = co_await stream.receive(token);
            if (!more)
                break;
            batch.push_back(std::move(*more));
        }
        auto self = weak.lock();
        if (!self || self->m_isStopped)
            co_return;
        std::vector<std::optional<std::uint64_t>> arrivals;
        std::vector<std::shared_ptr<ChatTurns>> holds;
        arrivals.reserve(batch.size());
        holds.reserve(batch.size());
        for (const TGUpdate &update : batch) {
            std::optional<std::uint64_t> arrival;
            std::shared_ptr<ChatTurns> hold;
            if (update.callbackQuery) {
                // A press that stops a turn stops the ones before it, not a
                // prompt sent after it that was quicker to be handled.
                if (update.callbackQuery->message) {
                    hold = self->holdChat(update.callbackQuery->message->chat.id);
                    arrival = self->numberPress(*update.callbackQuery);
                }
            } else if (update.message) {
                hold = self->holdChat(update.message->chat.id);
                arrival = self->numberArrival(update);
            }
            arrivals.push_back(arrival);
            holds.push_back(std::move(hold));
        }
        // Each update runs on its own; nothing waits for it.
        for (std::size_t i = 0; i < batch.size(); ++i)
            handleUpdateTask(self, std::move(batch[i]), arrivals[i], std::move(holds[i]));
    }
}

QCoro::Task<> BotOrchestrator::handleUpdateTask(std::shared_ptr<BotOrchestrator> self, TGUpdate update,
                                                std::optional<std::uint64_t> arrival, std::shared_ptr<ChatTurns> turns)
{
    const std::int64_t updateId = update.updateId;
    co_await self->handleUpdate(std::move(update), arrival);
    // Handled, unless the bot stopped first or the prompt waits to run with a newer one.
    if (!self->m_isStopped && !(turns && turns->holdsOpen(updateId)))
        self->m_poller->settle(updateId);
}

ChatTurns &BotOrchestrator::chat(std::int64_t chatId)
{
    if (const std::shared_ptr<ChatTurns> held = m_chats.find(chatId))
        return *held; // and its holder keeps it
    // A fault: every caller holds the chat. The assertion and the count show it
    // to tests; in a release build the caller gets a record that lasts until it
    // next yields, and nothing of it is kept.
    ++m_strayLookups;
    Q_ASSERT_X(false, "BotOrchestrator::chat", "a chat's record looked up while nothing holds it");
    std::shared_ptr<ChatTurns> stray = holdChat(chatId);
    ChatTurns &turns = *stray;
    QMetaObject::invokeMethod(this, [stray = std::move(stray)] {}, Qt::QueuedConnection);
    return turns;
}

QCoro::Task<> BotOrchestrator::stop()
{
    auto keep = shared_from_this();
    // From here on every new permission question is denied without a prompt,
    // and nothing waiting out a 429 is sent any more.
    m_isStopped = true;
    if (m_nameLookup)
        m_nameLookup->requestStop();
    if (m_nameWaitTimer)
        m_nameWaitTimer->requestStop();
    m_messageSender->stop();
    m_refusalSender->stop();
    if (m_pollTask) {
        m_pollTask->requestStop();
        m_pollTask.reset();
    }
    // No more updates are taken; those not yet handled are fetched again by the
    // next start: the one not yet taken, and those taken that neither became a
    // running turn nor were answered (a prompt waiting for a turn to end, the
    // owner's first message while the welcome goes).
    m_poller->release();
    // The records are gone through while their holders still run.
    const std::vector<std::shared_ptr<ChatTurns>> chats = liveChats();
    // Prompts waiting for a media message to be prepared go too.
    for (const auto &turns : chats)
        turns->wakeWaiters();
    // Open permission questions are answered first, so no turn waits on one.
    m_permissionHandler->cancelAll();
    // Speech being made now is cut short, so no turn waits for it.
    std::optional<QCoro::Task<>> synthesizerStopped;
    if (m_voiceSynthesizer)
        synthesizerStopped = m_voiceSynthesizer->stop();
    for (const auto &turns : chats) {
        if (const auto run = turns->takeRun())
            run->stopOnPurpose(RunEnd::stop);
    }
    // Every turn is told first, so none goes on while another is awaited.
    std::vector<std::shared_ptr<TaskHandle>> tasks;
    for (const auto &turns : chats) {
        if (auto task = turns->takeActiveTask())
            tasks.push_back(std::move(task));
    }
    for (auto &task : tasks)
        task->requestStop();
    for (auto &task : tasks)
        co_await task->wait();
    // A turn that slipped in while we waited.
    for (const auto &turns : liveChats()) {
        if (const auto run = turns->takeRun())
            run->runner->stop();
    }
    // Answers still going out (of the last run too) end between their parts;
    // once they have, the record on disk keeps exactly what Telegram did not take.
    std::vector<std::shared_ptr<TaskHandle>> sending;
    for (const auto &turns : liveChats()) {
        if (turns->unshown.task)
            sending.push_back(turns->unshown.task);
    }
    for (auto &task : sending)
        co_await task->wait();
    // An answer's growth not yet written goes on disk before the bot counts as stopped.
    if (m_undelivered)
        m_undelivered->flush();
    m_typingIndicator->stopAll();
    co_await m_activityIndicator->clearAll();
    m_poller->stop();
    // Its last write done, the bot's files stay as the next start (or a delete) finds them.
    co_await m_poller->ended();
    // Questions asked by a turn while we waited for it.
    m_permissionHandler->cancelAll();
    if (synthesizerStopped)
        co_await std::move(*synthesizerStopped);
    m_knownChatIds.clear();
    m_unauthorizedNotified.clear();
    m_refusals.clear();
    m_refusalsInLine.clear();
    m_rateLimitNotifiedAt.clear();
    for (const auto &turns : liveChats())
        turns->lastEventTime.reset();
    MediaIngestionService::cleanupStaleMedia(m_config.projectDir, 48);
}

QCoro::Task<> BotOrchestrator::broadcast(QString text, std::optional<std::stop_token> untilWake)
{
    auto keep = shared_from_this();
    // Every chat at once: one that Telegram holds back delays none of the others.
    const std::set<std::int64_t> chats = m_knownChatIds;
    std::vector<QCoro::Task<>> sends;
    for (std::int64_t chatId : chats)
        sends.push_back(broadcastTo(chatId, text, untilWake));
    for (QCoro::Task<> &send : sends)
        co_await std::move(send);
}

QCoro::Task<> BotOrchestrator::broadcastTo(std::int64_t chatId, QString text, std::optional<std::stop_token> untilWake)
{
    auto keep = shared_from_this();
    std::stop_token waitEnds;
    if (untilWake) {
        // Said before the computer sleeps or not at all: a chat that may not be
        // written to now would have it only after the wake.
        if (untilWake->stop_requested())
            co_return;
        const Clock::duration left = m_messageSender->cooldownLeft(chatId);
        if (left > Clock::duration::zero()) {
            output(QStringLiteral("[system] broadcast skipped chat=%1: Telegram holds the chat back for %2 s")
                       .arg(chatId)
                       .arg(std::chrono::ceil<std::chrono::seconds>(left).count()));
            co_return;
        }
        waitEnds = *untilWake;
    }
    const auto sent = co_await m_messageSender->sendMessage(chatId, text, std::nullopt, waitEnds);
    if (!sent)
        output(QStringLiteral("[system] broadcast failed chat=%1 err=%2").arg(chatId).arg(sent.error().description()));
}

// ---- sending ----------------------------------------------------------------

QCoro::Task<> BotOrchestrator::sendText(std::int64_t chatId, QString text, std::optional<TGInlineKeyboardMarkup> markup,
                                        QString label, std::stop_token turn)
{
    auto keep = shared_from_this();
    co_await sendParts(chatId, std::move(text), std::move(markup), std::move(label), Delivery::standard,
                       std::move(turn));
}

QCoro::Task<> BotOrchestrator::sendParts(std::int64_t chatId, QString text, std::optional<TGInlineKeyboardMarkup> markup,
                                         QString label, Delivery delivery, std::stop_token turn)
{
    auto keep = shared_from_this();
    // A text longer than one message goes out in parts; the keyboard rides on the last.
    QStringList parts;
    QString rest = text;
    // Telegram counts UTF-16 units; a cut never splits a user-perceived character.
    while (rest.size() > TelegramMessageSender::maxMessageLength) {
        const qsizetype cut = TelegramMessageSender::fittingPrefixLength(rest);
        parts << rest.left(cut);
        rest = rest.mid(cut);
    }
    parts << rest;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        // Built before the co_await: g++ 12 destroys a ?: temporary in its arguments twice.
        std::optional<TGInlineKeyboardMarkup> partMarkup;
        if (i + 1 == parts.size())
            partMarkup = markup;
        co_await sendOnePart(chatId, parts[i], partMarkup, label, m_messageSender, delivery, turn);
    }
}

void BotOrchestrator::queueRefusal(Refusal refusal)
{
    if (m_isStopped)
        return;
    // A presser already waiting for an answer in this chat gets that one. (A
    // message's sender is told once anyway: m_unauthorizedNotified.)
    const bool press = !refusal.queryId.isEmpty();
    if (press && m_refusalsInLine.contains({refusal.userId, refusal.chatId}))
        return;
    // Past the bound the stranger is not told; its update is handled all the same.
    if (m_refusals.size() >= refusalQueueBound) {
        if (!std::exchange(m_refusalsOverflowTold, true))
            output(QStringLiteral("[auth] %1 refusals are waiting to be sent; until they have gone, refused senders "
                                  "are not told.")
                       .arg(m_refusals.size()));
        return;
    }
    if (press)
        m_refusalsInLine.insert({refusal.userId, refusal.chatId});
    m_refusals.push_back(std::move(refusal));
    if (m_refusalLanesBusy < refusalLanes)
        drainRefusals(shared_from_this());
}

QCoro::Task<> BotOrchestrator::drainRefusals(std::shared_ptr<BotOrchestrator> self)
{
    ++self->m_refusalLanesBusy;
    while (!self->m_isStopped && !self->m_refusals.empty()) {
        Refusal next = std::move(self->m_refusals.front());
        self->m_refusals.pop_front();
        if (!next.queryId.isEmpty())
            self->m_refusalsInLine.erase({next.userId, next.chatId});
        if (self->m_refusals.empty())
            self->m_refusalsOverflowTold = false;
        if (next.queryId.isEmpty()) {
            co_await self->sendOnePart(next.chatId, QStringLiteral("You are not authorized to use this bot."),
                                       std::nullopt, QStringLiteral("auth-denied"), self->m_refusalSender,
                                       Delivery::refusal);
            continue;
        }
        const auto answered = co_await self->m_refusalClient->answerCallbackQuery(next.queryId,
                                                                                  QStringLiteral("Not authorized."));
        if (!answered)
            self->output(QStringLiteral("[send-error] answer-callback id=%1 err=%2")
                             .arg(next.queryId, answered.error().description()));
    }
    --self->m_refusalLanesBusy;
}

QCoro::Task<bool> BotOrchestrator::sendOnePart(std::int64_t chatId, QString text,
                                               std::optional<TGInlineKeyboardMarkup> markup, QString label,
                                               std::shared_ptr<TelegramMessageSender> sender, Delivery delivery,
                                               std::stop_token turn)
{
    // The wait before trying again ends with the bot's stop, or the turn's.
    std::stop_source waitEnds;
    const std::stop_callback bySender(sender->stopToken(), [&waitEnds] { waitEnds.request_stop(); });
    const std::stop_callback byTurn(turn, [&waitEnds] { waitEnds.request_stop(); });
    int failures = 0;
    for (int attempt = 1;; ++attempt) {
        // A refusal is a courtesy: it never takes the room the answers to
        // allowed users need, before Telegram would refuse them, not only after.
        if (delivery == Delivery::refusal) {
            const bool mayGo = co_await makeRoomForRefusal(chatId, sender, waitEnds.get_token());
            if (!mayGo)
                co_return false;
        }
        const auto sent = co_await sender->sendMessage(chatId, text, markup, waitEnds.get_token());
        if (sent)
            co_return true;
        if (waitEnds.stop_requested() && sent.error().isCancellation())
            co_return false;
        const bool rateLimited = sent.error().kind() == TelegramError::Kind::rateLimited;
        if (delivery == Delivery::refusal && rateLimited) {
            output(QStringLiteral("[send-error] %1 chat=%2 err=%3; dropped, the chat's answers to allowed users come first")
                       .arg(label)
                       .arg(chatId)
                       .arg(sent.error().description()));
            co_return false;
        }
        output(QStringLiteral("[send-error] %1 chat=%2 attempt=%3 err=%4")
                   .arg(label)
                   .arg(chatId)
                   .arg(attempt)
                   .arg(sent.error().description()));
        // Telegram only asked a turn's reply to wait: that is no failure.
        if (!(delivery == Delivery::partOfTurn && rateLimited) && ++failures == 3)
            co_return false;
        const bool waited = co_await sleepFor(retryWait(m_timings.sendRetryStep * std::max(failures, 1), sent.error()),
                                              waitEnds.get_token());
        if (!waited || m_isStopped)
            co_return false;
    }
}

QCoro::Task<bool> BotOrchestrator::makeRoomForRefusal(std::int64_t chatId, std::shared_ptr<TelegramMessageSender> sender,
                                                      std::stop_token stop)
{
    TelegramSendBudget &budget = sender->budget();
    // The bot's budget is shared by every chat: the refusal waits its turn.
    for (;;) {
        const auto wait = budget.waitForBotRoom();
        if (wait <= Clock::duration::zero())
            break;
        const bool waited = co_await sleepFor(wait, stop);
        if (!waited || m_isStopped)
            co_return false;
    }
    if (sender->cooldownLeft(chatId) > Clock::duration::zero()) {
        output(QStringLiteral("[auth] refusal not sent chat=%1: Telegram asked the bot to wait before writing "
                              "to this chat, and its answers to allowed users come first")
                   .arg(chatId));
        co_return false;
    }
    // A chat's room comes back only with time, while its strangers go on
    // writing: a refusal that finds none is not worth waiting for.
    if (!budget.chatHasRoom(chatId)) {
        output(QStringLiteral("[auth] refusal not sent chat=%1: the messages Telegram lets the bot write to this chat "
                              "for now are kept for its answers to allowed users")
                   .arg(chatId));
        co_return false;
    }
    co_return true;
}

std::chrono::nanoseconds BotOrchestrator::retryWait(std::chrono::nanoseconds step, const TelegramError &error)
{
    if (error.kind() != TelegramError::Kind::rateLimited)
        return step;
    return std::max<std::chrono::nanoseconds>(step, std::chrono::seconds(error.retryAfter()));
}

QCoro::Task<> BotOrchestrator::answerCallback(QString queryId, std::optional<QString> text)
{
    auto keep = shared_from_this();
    const auto answered = co_await m_telegramClient->answerCallbackQuery(queryId, text);
    if (!answered)
        output(QStringLiteral("[send-error] answer-callback id=%1 err=%2").arg(queryId, answered.error().description()));
}

QCoro::Task<> BotOrchestrator::registerCommands()
{
    auto keep = shared_from_this();
    if (isChatMode(m_config)) {
        const QList<TGBotCommand> none;
        const auto set = co_await m_telegramClient->setMyCommands(none);
        if (set)
            output(QStringLiteral("[commands] synced 0 commands for chat mode"));
        else
            output(QStringLiteral("[send-error] command sync failed mode=chat err=%1").arg(set.error().description()));
        co_return;
    }
    QList<TGBotCommand> candidates = m_developerCommands;
    const QList<Skill> skills = co_await SkillScanner().scan(m_config.projectDir);
    for (const Skill &skill : skills)
        candidates.append({skill.commandName, Graphemes::left(skill.description, 256)});

    QList<TGBotCommand> menu;
    for (const TGBotCommand &candidate : candidates) {
        QString command = candidate.command.trimmed();
        command.remove(u'/');
        if (command.isEmpty())
            continue;
        if (std::any_of(menu.begin(), menu.end(), [&](const TGBotCommand &c) { return c.command == command; }))
            continue;
        menu.append({command, menuDescription(candidate.description)});
        if (menu.size() == 100)
            break;
    }
    const auto set = co_await m_telegramClient->setMyCommands(menu);
    if (set)
        output(QStringLiteral("[commands] synced %1 commands").arg(menu.size()));
    else
        output(QStringLiteral("[send-error] command sync failed err=%1").arg(set.error().description()));
}

// ---- update routing -----------------------------------------------------------

QCoro::Task<> BotOrchestrator::handleUpdate(TGUpdate update, std::optional<std::uint64_t> arrival)
{
    if (update.callbackQuery) {
        co_await handleButtonPress(*update.callbackQuery, arrival, update.updateId);
        co_return;
    }
    if (update.message && arrival)
        co_await handleMessage(*update.message, update.updateId, *arrival);
}

QCoro::Task<> BotOrchestrator::handleButtonPress(TGCallbackQuery query, std::optional<std::uint64_t> arrival,
                                                 std::int64_t updateId)
{
    auto keep = shared_from_this();
    // Refused, stale or handled: newer prompts wait for it no longer. A press
    // that was numbered came with its chat's message, whose record it holds.
    const std::shared_ptr<ChatTurns> turns = arrival ? holdChat(query.message->chat.id) : nullptr;
    const auto settled = qScopeGuard([turns, arrival] {
        if (turns)
            turns->placed(*arrival);
    });
    const bool admitted = co_await admitPress(query);
    if (!admitted) {
        // Out of line and handled before Telegram hears of the refusal, which
        // may take long: nobody waits for it, and a restart does not refuse again.
        if (turns)
            turns->placed(*arrival);
        markHandled(updateId);
        queueRefusal(Refusal{query.from.id, query.message ? query.message->chat.id : 0, query.id});
        co_return;
    }
    co_await handleCallbackQuery(std::move(query), arrival, updateId);
}

QCoro::Task<bool> BotOrchestrator::admitPress(const TGCallbackQuery &query)
{
    // No co_await inside && or ||: g++ 12 miscompiles those.
    const std::int64_t userId = query.from.id;
    if (co_await m_accessControl->isEmpty()) {
        const bool claimed = co_await m_accessControl->claimOwnership(userId);
        if (claimed)
            co_return true;
    }
    const bool allowed = co_await m_accessControl->isAllowed(userId);
    if (allowed)
        co_return true;
    output(QStringLiteral("[auth] denied callback user=%1 id=%2").arg(userId).arg(query.id));
    co_return false;
}

std::optional<std::int64_t> BotOrchestrator::updateIdOf(std::int64_t chatId, std::uint64_t arrival)
{
    const auto update = chat(chatId).updateOf(arrival);
    return update ? std::optional(update->updateId) : std::nullopt;
}

std::optional<std::uint64_t> BotOrchestrator::numberArrival(const TGUpdate &update)
{
    const TGMessage &message = *update.message;
    if (!message.from)
        return std::nullopt;
    ChatTurns &turns = chat(message.chat.id);
    const std::uint64_t arrival = turns.takeArrival();
    // A command a stop finds in hand is still applied: the stop leaves it open.
    const bool command = message.text && !isChatMode(m_config)
        && commandWords().contains(firstWord(splitAddressee(*message.text).text));
    turns.takeInHand(arrival, std::make_shared<const TGUpdate>(update), command);
    return arrival;
}

std::uint64_t BotOrchestrator::numberPress(const TGCallbackQuery &query)
{
    ChatTurns &turns = chat(query.message->chat.id);
    const std::uint64_t arrival = turns.takeArrival();
    // A Stop or New Session press is waited for, as a message is, by a newer
    // prompt before it takes older prompts along: those it stops stay stopped.
    const std::optional<CallbackAction> action = query.data ? CallbackAction::decode(*query.data) : std::nullopt;
    const auto *control = action ? action->asControl() : nullptr;
    const auto *session = action ? action->asSession() : nullptr;
    if ((control && control->command == ControlCommand::stop) || (session && session->choice == SessionChoice::newSession))
        turns.takeInHand(arrival, nullptr);
    return arrival;
}

QCoro::Task<> BotOrchestrator::handleMessage(TGMessage message, std::int64_t updateId, std::uint64_t arrival)
{
    auto keep = shared_from_this();
    Q_UNUSED(updateId);
    const std::int64_t chatId = message.chat.id;
    const std::int64_t userId = message.from->id;
    // Numbered on arrival (numberArrival), before anything is awaited (the
    // owner's welcome included), so messages keep the order they came in.
    const auto forget = qScopeGuard([turns = holdChat(chatId), arrival] { turns->forget(arrival); });
    const bool admitted = co_await admitMessage(message, userId, arrival);
    if (!admitted)
        co_return;
    // Only chats whose messages were admitted get the sleep and wake notices.
    m_knownChatIds.insert(chatId);
    if (m_isStopped)
        co_return;
    const bool withinLimit = co_await passRateLimit(chatId, userId, arrival);
    if (!withinLimit || m_isStopped)
        co_return;
    co_await dispatch(std::move(message), userId, arrival);
}

QCoro::Task<bool> BotOrchestrator::admitMessage(const TGMessage &message, std::int64_t userId, std::uint64_t arrival)
{
    const std::int64_t chatId = message.chat.id;
    const QString firstName = message.from->firstName;
    // A message sent on behalf of a chat (an anonymous group admin, a channel)
    // carries a placeholder user shared by every such sender: it never owns the bot.
    const bool onBehalfOfChat = message.senderChat.has_value() || userId == kGroupAnonymousBotId;
    if (onBehalfOfChat) {
        output(QStringLiteral("[auth] denied message sent on behalf of a chat, chat=%1").arg(chatId));
    } else {
        bool claimed = false;
        if (co_await m_accessControl->isEmpty())
            claimed = co_await m_accessControl->claimOwnership(userId);
        if (claimed) {
            output(QStringLiteral("[owner] %1 (id: %2) claimed ownership of this bot").arg(firstName).arg(userId));
            co_await sendText(chatId,
                              QStringLiteral("Welcome, %1! You are now the owner of this bot. Only you can use it.")
                                  .arg(firstName),
                              std::nullopt, QStringLiteral("owner-claimed"));
            co_return true;
        }
        const bool allowed = co_await m_accessControl->isAllowed(userId);
        if (allowed)
            co_return true;
        output(QStringLiteral("[auth] denied message user=%1 chat=%2").arg(userId).arg(chatId));
    }
    // Out of line and handled before the refusal goes out: nobody waits for
    // it, and a restart does not refuse again.
    chat(chatId).placed(arrival);
    markHandled(updateIdOf(chatId, arrival));
    // Each refused sender is told once, in line after the others.
    if (m_unauthorizedNotified.insert(userId))
        queueRefusal(Refusal{userId, chatId, {}});
    co_return false;
}

QCoro::Task<bool> BotOrchestrator::passRateLimit(std::int64_t chatId, std::int64_t userId, std::uint64_t arrival)
{
    if (co_await m_rateLimiter->isAllowed(userId))
        co_return true;
    chat(chatId).placed(arrival);
    markHandled(updateIdOf(chatId, arrival));
    const auto now = Clock::current().now();
    if (auto it = m_rateLimitNotifiedAt.find(userId);
        it != m_rateLimitNotifiedAt.end() && now - it->second < m_timings.rateNoticeInterval)
        co_return false;
    m_rateLimitNotifiedAt[userId] = now;
    co_await sendText(chatId, QStringLiteral("You're sending messages too quickly. Please wait a moment."), std::nullopt,
                      QStringLiteral("rate-limited"));
    co_return false;
}

QCoro::Task<> BotOrchestrator::dispatch(TGMessage message, std::int64_t userId, std::uint64_t arrival)
{
    const std::int64_t chatId = message.chat.id;
    const std::optional<QString> replyContext = PromptBuilder::buildReplyContext(message);
    // Media the chat's stop ended while it was being admitted (the stop came
    // after it but was handled first): the stop's reply was its outcome, so it
    // shows no typing, fetches nothing and says nothing.
    const bool media =
        message.voice || (!message.text && ((message.photo && !message.photo->isEmpty()) || message.document));
    if (media && chat(chatId).stoppedBefore(arrival)) {
        output(QStringLiteral("[media] ended by a stop chat=%1").arg(chatId));
        co_return;
    }
    // A prompt takes its place in the chat's order by arrival, before any
    // download or transcription: a later message is always the newer one.
    if (message.voice) {
        chat(chatId).beginPreparing(arrival);
        co_await handleVoice(chatId, userId, *message.voice, message.messageId, replyContext, arrival);
        co_return;
    }
    if (!message.text) {
        if (message.photo && !message.photo->isEmpty()) {
            chat(chatId).beginPreparing(arrival);
            co_await handlePhoto(chatId, userId, *message.photo, message.caption, message.messageId, replyContext,
                                 arrival);
        } else if (message.document) {
            chat(chatId).beginPreparing(arrival);
            co_await handleDocument(chatId, userId, *message.document, message.caption, message.messageId,
                                    replyContext, arrival);
        }
        co_return;
    }
    QString text = *message.text;
    // The owner was told the text waits for the bot's name, and the chat went on.
    bool toldToWait = false;
    // In groups Telegram clients write "/model@BotName".
    if (const AddressedText addressed = splitAddressee(text); !addressed.addressee.isEmpty()) {
        // Known once Telegram answers; the text waits for it meanwhile.
        QString ours = co_await botUsername(true);
        if (!m_isStopped && ours.isEmpty()) {
            // Telegram keeps failing to tell the name: the chat's later
            // messages go on, and the command still applies once it is known.
            // Each command is told, or a second one would pass without a word.
            chat(chatId).placed(arrival);
            output(QStringLiteral("[msg] a command waits for the bot's username: ")
                   + Graphemes::left(addressed.written, 100));
            co_await sendText(chatId,
                              QStringLiteral("Telegram has not told this bot its name yet, so `%1` could not "
                                             "be applied yet. It will be applied once Telegram answers.")
                                  .arg(addressed.written),
                              std::nullopt, QStringLiteral("name-unknown"));
            toldToWait = true;
            ours = co_await botUsername();
        }
        // The bot stopped (a restart, a delete) while its name was asked
        // for: nothing more is done, nor written; a next start handles it.
        if (m_isStopped || ours.isEmpty())
            co_return;
        if (addressed.addressee.compare(ours, Qt::CaseInsensitive) != 0) {
            output(QStringLiteral("[msg] ignored a command for another bot: ") + Graphemes::left(addressed.written, 100));
            co_return;
        }
        text = addressed.text;
    }
    const QString word = firstWord(text);
    if (text.startsWith(u'/') && !isChatMode(m_config) && commandWords().contains(word)) {
        // A command claims the turn by itself; no prompt waits for it.
        chat(chatId).placed(arrival);
        co_await handleCommand(text, chatId, userId, message.messageId, arrival);
        co_return;
    }
    // A prompt told to wait for the bot's name runs once it is known, as the
    // chat's newest: at its old place it would give way, unsaid, to the
    // prompts that went on meanwhile. One a stop came after stays stopped.
    std::optional<std::uint64_t> renumbered;
    const auto forgetRenumbered = qScopeGuard([turns = holdChat(chatId), &renumbered] {
        if (renumbered)
            turns->forget(*renumbered);
    });
    if (toldToWait && !chat(chatId).stoppedBefore(arrival)) {
        ChatTurns &turns = chat(chatId);
        renumbered = turns.takeArrival();
        turns.takeInHand(*renumbered, turns.updateOf(arrival));
        arrival = *renumbered;
    }
    chat(chatId).claim(arrival);
    output(QStringLiteral("[msg] ") + Graphemes::left(text, 100));
    m_typingIndicator->start(chatId, QStringLiteral("typing"));
    const QString prompt = replyContext ? *replyContext + QStringLiteral("\n\n") + text : text;
    co_await runClaude(chatId, userId, prompt, message.messageId, {}, arrival);
}

// ---- commands and buttons -------------------------------------------------

void BotOrchestrator::stopRunner(std::int64_t chatId, std::uint64_t arrival)
{
    ChatTurns &turns = chat(chatId);
    const ChatTurns::Stopped stopped = turns.stop(arrival);
    markHandled(stopped.handled);
    // A prompt sent after the stop holds the turn (the stop was slower to be
    // admitted, or waited for the bot's name): that turn is not stopped, and
    // its answer, cut off later by a newer prompt, still shows.
    if (!stopped.endsTurn)
        return;
    // The turn it ends shows no more of its answer, unless a newer prompt
    // ended it first; answers finished before it still go.
    if (turns.newestClaim() == arrival)
        m_typingIndicator->stop(chatId);
    // The stopped turn's questions are denied now, and their buttons go stale;
    // a reply being finished sends no more voice notes or files.
    m_permissionHandler->cancelChat(chatId);
    turns.stopFinishing();
    turns.takeAndEndRun(RunEnd::stop);
}

void BotOrchestrator::startFreshSession(std::int64_t chatId, std::uint64_t arrival)
{
    stopRunner(chatId, arrival);
    UnshownAnswers &answers = chat(chatId).unshown;
    answers.freshSince = std::max(answers.freshSince, arrival);
    dropUnshownAnswers(chatId, arrival);
}

QCoro::Task<> BotOrchestrator::handleCommand(QString text, std::int64_t chatId, std::int64_t userId,
                                             std::int64_t messageId, std::uint64_t arrival)
{
    Q_UNUSED(userId);
    Q_UNUSED(messageId);
    auto keep = shared_from_this();
    const std::optional<Reply> reply = applyCommand(firstWord(text), chatId, arrival);
    // Applied: a restart must not apply it or send its reply again.
    markHandled(updateIdOf(chatId, arrival));
    if (reply)
        co_await sendText(chatId, reply->text, reply->keyboard, reply->label);
}

std::optional<BotOrchestrator::Reply> BotOrchestrator::applyCommand(const QString &word, std::int64_t chatId,
                                                                    std::uint64_t arrival)
{
    // A command applied late (it waited for the bot's name) takes effect at
    // its place in the chat's order: a model chosen after it stays, and a turn
    // of a newer prompt is not stopped (ChatTurns::stop).
    const bool keepsModel = chat(chatId).modelChosenAfter(arrival);
    if (word == u"/start") {
        if (!keepsModel)
            m_sessionStore->mutablePreferredModels().erase(chatId);
        m_sessionStore->save();
        QString reply = QStringLiteral("Welcome to %1! Send me a message and I'll respond using Claude.").arg(m_config.name);
        if (!isChatMode(m_config))
            reply += QStringLiteral("\nQuick tips:\n/permissions — control whether tools need your approval\n"
                                    "/model — switch Claude models\n/new — start a fresh session\n"
                                    "/stop — interrupt the current run");
        return Reply{reply, std::nullopt, QStringLiteral("command-start")};
    }
    if (word == u"/new" || word == u"/newsession") {
        m_sessionStore->mutableSessions().erase(chatId);
        if (!keepsModel)
            m_sessionStore->mutablePreferredModels().erase(chatId);
        m_sessionStore->save();
        startFreshSession(chatId, arrival);
        return Reply{QStringLiteral("Session cleared. Send a new message to start fresh."), std::nullopt,
                     QStringLiteral("command-new")};
    }
    if (word == u"/model") {
        const QString current = m_sessionStore->model(chatId).value_or(m_config.model);
        return Reply{QStringLiteral("Select a model:"), modelPickerKeyboard(current), QStringLiteral("command-model")};
    }
    if (word == u"/stop" || word == u"/interrupt") {
        stopRunner(chatId, arrival);
        return Reply{QStringLiteral("Stopped."), std::nullopt, QStringLiteral("command-stop")};
    }
    if (word == u"/permissions")
        return Reply{QStringLiteral("Permission mode: ") + modeDescription(m_permissionStrategy),
                     permissionModeKeyboard(m_permissionStrategy), QStringLiteral("command-permissions")};
    return std::nullopt;
}

QCoro::Task<> BotOrchestrator::handleCallbackQuery(TGCallbackQuery query, std::optional<std::uint64_t> arrival,
                                                   std::int64_t updateId)
{
    auto keep = shared_from_this();
    if (!query.data)
        co_return;
    // Under way at once; nothing below waits for Telegram's answer to apply the press.
    QCoro::Task<> answering = answerCallback(query.id, std::nullopt);
    const std::optional<CallbackAction> action = CallbackAction::decode(*query.data);
    if (!action || !query.message) {
        co_await std::move(answering);
        if (!action)
            output(QStringLiteral("[callback] rejected invalid payload id=%1").arg(query.id));
        co_return;
    }
    const std::int64_t chatId = query.message->chat.id;
    // A model chosen after a command still in hand (/new waiting for the bot's
    // name) is applied after it, or the command would undo it unsaid. Stopped
    // first, the press stays open and comes again after the command at the next start.
    if (action->asModel() && arrival) {
        const bool waited = co_await waitForCommandsBefore(chatId, *arrival);
        if (!waited) {
            co_await std::move(answering);
            co_return;
        }
    }
    const PermissionCallbackOutcome outcome = m_permissionHandler->handleCallback(*action, chatId, query.from.id);
    std::optional<Reply> reply;
    if (outcome.kind == PermissionCallbackOutcome::Kind::notPermissionCallback)
        reply = applyPress(*action, chatId, arrival);
    // Applied: a restart must not apply it or send its reply again.
    if (outcome.kind != PermissionCallbackOutcome::Kind::rejected)
        markHandled(updateId);
    co_await std::move(answering);
    if (outcome.kind == PermissionCallbackOutcome::Kind::resolved)
        co_await removePermissionKeyboard(std::move(query), outcome.allowed);
    else if (reply)
        co_await sendText(chatId, reply->text, reply->keyboard, reply->label);
}

QCoro::Task<> BotOrchestrator::removePermissionKeyboard(TGCallbackQuery query, bool allowed)
{
    auto keep = shared_from_this();
    const std::int64_t chatId = query.message->chat.id;
    const std::int64_t messageId = query.message->messageId;
    const QString text = query.message->text.value_or(QStringLiteral("Tool request")) + QStringLiteral("\n\n")
        + (allowed ? QStringLiteral("Allowed") : QStringLiteral("Denied"));
    // Through the sender: the edit counts in the chat's budget, as every
    // request into the chat does, and waits out the chat's 429.
    auto sender = m_messageSender;
    const auto edited = co_await sender->editPlainText(chatId, messageId, text, TGInlineKeyboardMarkup{});
    if (!edited && !(m_isStopped && edited.error().isCancellation()))
        output(QStringLiteral("[callback] failed to remove permission keyboard chat=%1 msg=%2 err=%3")
                   .arg(chatId)
                   .arg(messageId)
                   .arg(edited.error().description()));
}

std::optional<BotOrchestrator::Reply> BotOrchestrator::applyPress(const CallbackAction &action, std::int64_t chatId,
                                                                  std::optional<std::uint64_t> arrival)
{
    if (const auto *model = action.asModel()) {
        const QString modelId = rawValue(model->model);
        m_sessionStore->setPreferredModel(chatId, modelId);
        if (arrival)
            chat(chatId).modelChosen(*arrival);
        output(QStringLiteral("[callback] model switch chat=%1 model=%2").arg(chatId).arg(modelId));
        return Reply{QStringLiteral("Model switched to ") + modelId, std::nullopt, QStringLiteral("callback-model")};
    }
    if (const auto *session = action.asSession()) {
        if (session->choice != SessionChoice::newSession)
            return Reply{QStringLiteral("Send your next message to continue the current session."), std::nullopt,
                         QStringLiteral("callback-session-resume")};
        m_sessionStore->mutableSessions().erase(chatId);
        m_sessionStore->mutablePreferredModels().erase(chatId);
        m_sessionStore->save();
        const std::uint64_t pressed = arrival ? *arrival : chat(chatId).takeArrival();
        startFreshSession(chatId, pressed);
        if (arrival)
            chat(chatId).placed(*arrival);
        return Reply{QStringLiteral("New session started."), std::nullopt, QStringLiteral("callback-session-new")};
    }
    const auto *control = action.asControl();
    if (!control)
        return std::nullopt;
    switch (control->command) {
    case ControlCommand::stop:
        stopRunner(chatId, arrival ? *arrival : chat(chatId).takeArrival());
        if (arrival)
            chat(chatId).placed(*arrival);
        return Reply{QStringLiteral("Stopped."), std::nullopt, QStringLiteral("callback-stop")};
    case ControlCommand::permissions:
        return Reply{QStringLiteral("Permission mode: ") + modeDescription(m_permissionStrategy),
                     permissionModeKeyboard(m_permissionStrategy), QStringLiteral("callback-permissions")};
    case ControlCommand::permToggle:
        m_permissionStrategy = m_permissionStrategy == ToolPermissionStrategy::interactive
            ? ToolPermissionStrategy::autoAllow
            : ToolPermissionStrategy::interactive;
        for (const auto &turns : liveChats()) {
            if (turns->run())
                turns->run()->runner->setPermissionMode(m_permissionStrategy);
        }
        return Reply{QStringLiteral("Permission mode switched to ") + modeDescription(m_permissionStrategy),
                     permissionModeKeyboard(m_permissionStrategy), QStringLiteral("callback-permission-toggle")};
    }
    return std::nullopt;
}

} // namespace tessivane
