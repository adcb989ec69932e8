// Agent turns: the per-chat turn rule, the stream relay and reply finishing.
#include "Tessivane/engine/BotOrchestrator.h"

#include "Tessivane/agent/ClaudeCodeSessionStore.h"
#include "Tessivane/engine/PermissionFlowHandler.h"
#include "Tessivane/base/Graphemes.h"
#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/engine/ActivityIndicator.h"
#include "Tessivane/engine/InlineKeyboards.h"
#include "Tessivane/engine/OutputFileTags.h"
#include "Tessivane/engine/PromptBuilder.h"
#include "Tessivane/engine/RunSummary.h"
#include "Tessivane/engine/ScreenCapture.h"
#include "Tessivane/engine/TypingIndicator.h"
#include "Tessivane/telegram/TelegramMessageSender.h"
#include "Tessivane/telegram/TelegramPoller.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace tessivane {

struct BotOrchestrator::RelayState {
    std::int64_t chatId = 0;
    std::int64_t userId = 0;
    std::int64_t messageId = 0;
    std::shared_ptr<ClaudeCodeRunning> runner;
    QString model;
    QString fullText;
    QString holdback;
    std::optional<QString> pendingReactionPrefix;
    bool reactionChecked = false;
    bool deltaReceived = false;
    bool anyTextReceived = false;
    bool turnFinished = false;
    QStringList toolsUsed;
    std::int64_t inputTokens = 0;
    std::int64_t outputTokens = 0;
    int spokenVoiceChunks = 0;
    Clock::time_point startedAt;
    std::shared_ptr<TaskHandle> finishTask;
    std::stop_token token; // the turn's: stopped with the bot
};

namespace {

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// A screenshot is the user's screen: it goes once finishing is over, however that ends.
QCoro::Task<> removingScreenshotsAfter(QCoro::Task<> finishing, QStringList screenshots)
{
    struct Removal {
        QStringList paths;
        ~Removal()
        {
            for (const QString &path : std::as_const(paths))
                removeScreenshot(path);
        }
    } removal{std::move(screenshots)};
    co_await std::move(finishing);
}

} // namespace

const QStringList &BotOrchestrator::outputTags()
{
    static const QStringList tags = {
        QStringLiteral("<screenshot></screenshot>"), QStringLiteral("<screenshot/>"), QStringLiteral("<screenshot>"),
        QStringLiteral("</screenshot>"),             QStringLiteral("<voice>"),       QStringLiteral("</voice>"),
        QStringLiteral("<file>"),                    QStringLiteral("</file>"),
    };
    return tags;
}

bool BotOrchestrator::isPartialOutputTag(const QString &text)
{
    const auto &tags = outputTags();
    return std::any_of(tags.begin(), tags.end(),
                       [&](const QString &tag) { return tag.startsWith(text) && text.size() < tag.size(); });
}

bool BotOrchestrator::isResumeFailure(const QString &message)
{
    // Only an error about the stored session means it cannot be resumed; "Not
    // logged in" or a network failure would fail again without it.
    const QString lower = message.toLower();
    return lower.contains(QStringLiteral("session")) || lower.contains(QStringLiteral("resume"));
}

// ---- the turn rule -------------------------------------------------------------

std::uint64_t BotOrchestrator::newestClaim(std::int64_t chatId) const
{
    const auto it = m_claims.find(chatId);
    return it == m_claims.end() || it->second.empty() ? 0 : *it->second.rbegin();
}

void BotOrchestrator::claimTurn(std::int64_t chatId, std::uint64_t arrival)
{
    std::set<std::uint64_t> &claims = m_claims[chatId];
    claims.insert(arrival);
    // A claim that is never given back makes every older one moot, however
    // late it was made (an older message may be slower to be admitted).
    std::uint64_t &lasting = m_lastingClaims[chatId];
    lasting = std::max(lasting, arrival);
    claims.erase(claims.begin(), claims.lower_bound(lasting));
}

std::uint64_t BotOrchestrator::takeTurnTicket(std::int64_t chatId)
{
    const std::uint64_t ticket = takeArrival(chatId);
    claimTurn(chatId, ticket);
    return ticket;
}

void BotOrchestrator::beginPreparing(std::int64_t chatId, std::uint64_t ticket)
{
    // A claim that may yet be given back; older claims stay until it is settled.
    if (ticket > m_lastingClaims[chatId])
        m_claims[chatId].insert(ticket);
    m_preparing[chatId].insert(ticket);
}

void BotOrchestrator::endPreparing(std::int64_t chatId, std::uint64_t ticket, bool failed)
{
    auto chat = m_preparing.find(chatId);
    if (chat == m_preparing.end() || chat->second.erase(ticket) == 0)
        return;
    if (chat->second.empty())
        m_preparing.erase(chat);
    if (failed) {
        // The turn goes back to the newest claim still standing.
        if (auto claims = m_claims.find(chatId); claims != m_claims.end())
            claims->second.erase(ticket);
        // Nor does a newer prompt wait for it while its notice goes out.
        placed(chatId, ticket);
    } else {
        claimTurn(chatId, ticket);
    }
    for (const QPointer<Wakeup> &waiter : std::exchange(m_preparationWaiters, {})) {
        if (waiter)
            waiter->wake();
    }
}

QCoro::Task<bool> BotOrchestrator::givesWay(std::int64_t chatId, std::uint64_t ticket)
{
    auto keep = shared_from_this();
    for (;;) {
        if (m_isStopped)
            co_return true;
        const std::uint64_t newest = newestClaim(chatId);
        if (newest == ticket)
            co_return false;
        const auto chat = m_preparing.find(chatId);
        if (newest < ticket || chat == m_preparing.end() || !chat->second.contains(newest))
            co_return true;
        Wakeup settled;
        m_preparationWaiters.push_back(&settled);
        co_await settled;
    }
}

void BotOrchestrator::placed(std::int64_t chatId, std::uint64_t arrival)
{
    const auto chat = m_unplaced.find(chatId);
    if (chat == m_unplaced.end() || chat->second.erase(arrival) == 0)
        return;
    if (chat->second.empty())
        m_unplaced.erase(chat);
    for (const QPointer<Wakeup> &waiter : std::exchange(m_preparationWaiters, {})) {
        if (waiter)
            waiter->wake();
    }
}

QCoro::Task<bool> BotOrchestrator::waitForMessagesInHand(std::int64_t chatId, std::uint64_t ticket)
{
    auto keep = shared_from_this();
    bool waited = false;
    for (;;) {
        if (m_isStopped)
            co_return waited;
        const auto chat = m_unplaced.find(chatId);
        const bool othersInHand = chat != m_unplaced.end()
            && std::any_of(chat->second.begin(), chat->second.end(), [ticket](std::uint64_t a) { return a != ticket; });
        if (!othersInHand)
            co_return waited;
        waited = true;
        Wakeup settled;
        m_preparationWaiters.push_back(&settled);
        co_await settled;
    }
}

QCoro::Task<> BotOrchestrator::runClaude(std::int64_t chatId, std::int64_t userId, QString prompt,
                                         std::int64_t messageId, FollowUp followUp,
                                         std::optional<std::uint64_t> arrivalTicket)
{
    auto keep = shared_from_this();
    if (m_isStopped)
        co_return;
    const std::uint64_t ticket = arrivalTicket ? *arrivalTicket : takeTurnTicket(chatId);
    const std::shared_ptr<const TGUpdate> update = updateOf(chatId, ticket);
    const std::optional<std::int64_t> updateId = update ? std::optional(update->updateId) : std::nullopt;
    // Waiting from here on: a newer prompt that starts while this one still
    // waits to learn it must give way takes it along.
    m_parked[chatId].insert_or_assign(ticket, WaitingPrompt{prompt, followUp, updateId});
    placed(chatId, ticket);
    // A message that arrived after this one already runs, or waits to.
    if (co_await givesWay(chatId, ticket)) {
        park(chatId, ticket);
        gaveWay(chatId);
        co_return;
    }

    // A turn whose agent has not said anything yet has not begun: its prompts
    // run with this one instead of being cut off.
    takeBackUnacknowledged(chatId);
    if (auto it = m_runners.find(chatId); it != m_runners.end())
        stopOnPurpose(it->second);
    // The running turn's open questions are denied, so it ends now; nor does
    // the rest of its reply (voice notes, files) go out any more.
    m_permissionHandler->cancelChat(chatId);
    stopFinishing(chatId);
    m_messageSender->clear(chatId);
    // Wait for the running turn; a turn registered meanwhile is waited for too.
    // Older messages still on their way (the owner's first one while the
    // welcome goes, a voice note being transcribed) are waited for as well:
    // they give way to this prompt and run with it, in the order they came.
    // So are newer ones already in hand: this prompt then runs with them.
    for (;;) {
        auto it = m_activeChatTasks.find(chatId);
        if (it == m_activeChatTasks.end()) {
            const bool waited = co_await waitForMessagesInHand(chatId, ticket);
            if (!waited)
                break;
            if (co_await givesWay(chatId, ticket)) {
                park(chatId, ticket);
                gaveWay(chatId);
                co_return;
            }
            continue;
        }
        const std::shared_ptr<TaskHandle> running = it->second;
        co_await running->wait();
        if (auto again = m_activeChatTasks.find(chatId); again != m_activeChatTasks.end() && again->second == running)
            m_activeChatTasks.erase(again);
        if (co_await givesWay(chatId, ticket)) {
            // A newer prompt of this chat runs instead, with this one's text; none after a stop.
            park(chatId, ticket);
            gaveWay(chatId);
            co_return;
        }
    }
    if (co_await givesWay(chatId, ticket)) {
        park(chatId, ticket);
        gaveWay(chatId);
        co_return;
    }

    // The turn starts: the prompts that gave way to this one run with it, in
    // the order they came. Their updates and this one's are handled once the
    // agent begins on them: a kill before then hands them out again.
    std::uint64_t &started = m_startedTickets[chatId];
    started = std::max(started, ticket);
    std::vector<std::pair<std::uint64_t, WaitingPrompt>> taken;
    if (auto parked = m_parked.find(chatId); parked != m_parked.end()) {
        auto &waiting = parked->second;
        waiting.erase(ticket);
        for (auto it = waiting.begin(); it != waiting.end() && it->first < ticket;) {
            // Its own handling may end before this turn's agent begins: it
            // must not count that as handled.
            if (it->second.updateId)
                m_parkedUpdates.insert(*it->second.updateId);
            taken.emplace_back(it->first, std::move(it->second));
            it = waiting.erase(it);
        }
        if (waiting.empty())
            m_parked.erase(parked);
    }
    taken.emplace_back(ticket, WaitingPrompt{prompt, followUp, updateId});
    if (taken.size() > 1) {
        std::vector<std::pair<QString, FollowUp>> parts;
        QStringList texts;
        bool anyFollowUp = false;
        for (const auto &[arrival, waiting] : taken) {
            texts << waiting.prompt;
            anyFollowUp = anyFollowUp || bool(waiting.followUp);
            parts.emplace_back(waiting.prompt, waiting.followUp);
        }
        prompt = texts.join(QStringLiteral("\n\n"));
        followUp = {};
        if (anyFollowUp) {
            followUp = [parts](std::shared_ptr<ClaudeCodeRunning> runner, std::stop_token token) {
                return runFollowUps(parts, std::move(runner), std::move(token));
            };
        }
    }

    // The turn before, winding down, may have ended the chat's typing.
    m_typingIndicator->start(chatId, QStringLiteral("typing"));
    auto runner = m_runnerFactory();
    // A new runner may reuse the address of one stopped long ago.
    m_stoppedOnPurpose.erase(runner.get());
    if (auto old = m_runners.find(chatId); old != m_runners.end() && old->second != runner) {
        // Never leave a bridge running that nobody can reach.
        stopOnPurpose(old->second);
    }
    m_runners[chatId] = runner;
    m_unacknowledged[chatId] = UnacknowledgedTurn{ticket, runner.get(), std::move(taken)};
    const QString finalPrompt = PromptBuilder::withInstructionBlocks(prompt);
    auto turn = std::make_shared<TaskHandle>();
    m_activeChatTasks[chatId] = turn;
    turn->adopt(executeTurn(keep, chatId, userId, finalPrompt, runner, messageId, std::move(followUp), ticket,
                            turn->token()));
    co_await turn->wait();
    if (auto it = m_activeChatTasks.find(chatId); it != m_activeChatTasks.end() && it->second == turn)
        m_activeChatTasks.erase(it);
    // Ended before the agent began (an error, /stop): answered all the same.
    // The bot's stop leaves them for the next start.
    if (const auto it = m_unacknowledged.find(chatId); it != m_unacknowledged.end() && it->second.ticket == ticket) {
        if (m_isStopped)
            m_unacknowledged.erase(it);
        else
            acknowledge(chatId, it->second.runner);
    }
    m_takenBack.erase(runner.get());
}

void BotOrchestrator::acknowledge(std::int64_t chatId, const ClaudeCodeRunning *runner)
{
    const auto it = m_unacknowledged.find(chatId);
    if (it == m_unacknowledged.end() || it->second.runner != runner)
        return;
    for (const auto &[arrival, prompt] : it->second.prompts)
        markHandled(prompt.updateId);
    m_unacknowledged.erase(it);
}

bool BotOrchestrator::showsAgentBegun(const ClaudeStreamEvent &event)
{
    // Start-up lines (the session's name, stderr, notes) come before the model
    // has the prompt; anything of the model's reply or its tools comes after.
    switch (event.kind) {
    case ClaudeStreamEvent::Kind::text:
    case ClaudeStreamEvent::Kind::textDelta:
    case ClaudeStreamEvent::Kind::toolStart:
    case ClaudeStreamEvent::Kind::toolUseRequest:
    case ClaudeStreamEvent::Kind::toolResult:
    case ClaudeStreamEvent::Kind::tokenUsage:
        return true;
    case ClaudeStreamEvent::Kind::stderr_:
    case ClaudeStreamEvent::Kind::sessionInfo:
    case ClaudeStreamEvent::Kind::error:
    case ClaudeStreamEvent::Kind::done:
        return false;
    }
    return false;
}

void BotOrchestrator::takeBackUnacknowledged(std::int64_t chatId)
{
    const auto it = m_unacknowledged.find(chatId);
    if (it == m_unacknowledged.end())
        return;
    // Its run is over already (it ended before its agent began): the turn had
    // its outcome, and its messages are handled as when it ends.
    const auto runner = m_runners.find(chatId);
    if (runner == m_runners.end() || runner->second.get() != it->second.runner) {
        acknowledge(chatId, it->second.runner);
        return;
    }
    UnacknowledgedTurn turn = std::move(it->second);
    m_unacknowledged.erase(it);
    auto &waiting = m_parked[chatId];
    for (auto &[arrival, prompt] : turn.prompts) {
        // Still open: the turn that carries it marks it handled.
        if (prompt.updateId)
            m_parkedUpdates.insert(*prompt.updateId);
        waiting.insert_or_assign(arrival, std::move(prompt));
    }
    // It never began: it has nothing to sum up, and what its agent says late
    // is not shown (it was stopped; its prompts run with the newer one).
    m_takenBack.insert(turn.runner);
}

void BotOrchestrator::park(std::int64_t chatId, std::uint64_t ticket)
{
    const auto chat = m_parked.find(chatId);
    if (chat == m_parked.end())
        return;
    const auto own = chat->second.find(ticket);
    // Taken along by the newer turn already, or ended by a stop.
    if (own == chat->second.end())
        return;
    // The bot's stop: the update stays open and the next start handles it.
    // Given way to a stop, or too late for the newer turn that already runs: it goes.
    const auto stopClaim = m_stopClaims.find(chatId);
    const bool toStop = stopClaim != m_stopClaims.end() && newestClaim(chatId) == stopClaim->second;
    const auto started = m_startedTickets.find(chatId);
    if (m_isStopped || toStop || (started != m_startedTickets.end() && started->second > ticket)) {
        chat->second.erase(own);
        if (chat->second.empty())
            m_parked.erase(chat);
        return;
    }
    if (own->second.updateId)
        m_parkedUpdates.insert(*own->second.updateId);
}

std::shared_ptr<const TGUpdate> BotOrchestrator::updateOf(std::int64_t chatId, std::uint64_t ticket) const
{
    const auto it = m_ticketUpdates.find({chatId, ticket});
    if (it == m_ticketUpdates.end())
        return nullptr;
    return it->second;
}

void BotOrchestrator::markHandled(std::optional<std::int64_t> updateId)
{
    if (!updateId)
        return;
    m_parkedUpdates.erase(*updateId);
    m_poller->settle(*updateId);
}

QCoro::Task<std::optional<QString>> BotOrchestrator::runFollowUps(std::vector<std::pair<QString, FollowUp>> parts,
                                                                  std::shared_ptr<ClaudeCodeRunning> runner,
                                                                  std::stop_token token)
{
    // Each file is staged in turn; a retry's prompt has the stand-alone prompt of
    // each staged file in place of its note.
    QStringList prompts;
    for (auto &[text, work] : parts) {
        std::optional<QString> alone;
        if (work)
            alone = co_await work(runner, token);
        if (token.stop_requested())
            co_return std::nullopt;
        prompts << alone.value_or(text);
    }
    co_return prompts.join(QStringLiteral("\n\n"));
}

void BotOrchestrator::gaveWay(std::int64_t chatId)
{
    // A newer prompt keeps the chat's typing for itself; after a stop nothing
    // is on its way any more.
    if (!m_isStopped && newestClaim(chatId) == m_stopClaims[chatId])
        m_typingIndicator->stop(chatId);
}

void BotOrchestrator::stopFinishing(std::int64_t chatId)
{
    if (auto it = m_finishing.find(chatId); it != m_finishing.end()) {
        if (auto finishing = it->second.lock())
            finishing->requestStop();
        m_finishing.erase(it);
    }
}

bool BotOrchestrator::turnIsOver(std::int64_t chatId, std::uint64_t ticket,
                                 const std::shared_ptr<ClaudeCodeRunning> &runner)
{
    if (m_isStopped || newestClaim(chatId) != ticket || m_stoppedOnPurpose.contains(runner.get()))
        return true;
    const auto it = m_runners.find(chatId);
    return it == m_runners.end() || it->second != runner;
}

QCoro::Task<> BotOrchestrator::executeTurn(std::shared_ptr<BotOrchestrator> self, std::int64_t chatId,
                                           std::int64_t userId, QString prompt,
                                           std::shared_ptr<ClaudeCodeRunning> runner, std::int64_t messageId,
                                           FollowUp followUp, std::uint64_t ticket, std::stop_token token)
{
    const RunOutcome outcome = co_await self->startClaudeRun(chatId, userId, prompt, runner, messageId, followUp, token);
    if (outcome.ranToEnd || token.stop_requested() || self->turnIsOver(chatId, ticket, runner))
        co_return;

    // The stored session could not be resumed: once more, without it.
    self->m_sessionStore->mutableSessions().erase(chatId);
    self->m_sessionStore->mutablePreferredModels().erase(chatId);
    self->m_sessionStore->save();
    self->output(QStringLiteral("[session] retrying without resume"));
    self->m_typingIndicator->start(chatId, QStringLiteral("typing"));
    runner->stop();
    auto retryRunner = self->m_runnerFactory();
    self->m_stoppedOnPurpose.erase(retryRunner.get());
    self->m_runners[chatId] = retryRunner;
    // Until this run's agent begins, a newer prompt still takes the turn's
    // messages along, and they are not handled yet.
    auto &unacknowledged = self->m_unacknowledged;
    if (auto it = unacknowledged.find(chatId); it != unacknowledged.end() && it->second.runner == runner.get())
        it->second.runner = retryRunner.get();
    const QString retryPrompt =
        outcome.followUpResult ? PromptBuilder::withInstructionBlocks(*outcome.followUpResult) : prompt;
    const FollowUp noFollowUp;
    co_await self->startClaudeRun(chatId, userId, retryPrompt, retryRunner, messageId, noFollowUp, token);
    self->m_takenBack.erase(retryRunner.get());
}

QCoro::Task<> BotOrchestrator::endConversation(std::shared_ptr<ClaudeCodeRunning> runner, FollowUp followUp,
                                               std::shared_ptr<std::optional<QString>> result, std::stop_token token)
{
    if (followUp)
        *result = co_await followUp(runner, token);
    runner->endConversation();
}

QCoro::Task<> BotOrchestrator::watchdog(std::weak_ptr<BotOrchestrator> weak, std::int64_t chatId, Timings timings,
                                        std::stop_token token)
{
    while (!token.stop_requested()) {
        co_await sleepFor(timings.watchdogTick, token);
        auto self = weak.lock();
        if (!self || token.stop_requested())
            co_return;
        const auto now = Clock::current().now();
        const auto it = self->m_watchdogEventTimes.find(chatId);
        const double elapsed = secondsBetween(it == self->m_watchdogEventTimes.end() ? now : it->second, now);
        if (elapsed >= std::chrono::duration<double>(timings.watchdogSilence).count())
            co_await self->m_activityIndicator->update(
                chatId, QStringLiteral("Still working... (no output for %1s)").arg(qint64(elapsed)));
    }
}

// ---- the stream relay ------------------------------------------------------------

QCoro::Task<BotOrchestrator::RunOutcome> BotOrchestrator::startClaudeRun(std::int64_t chatId, std::int64_t userId,
                                                                         QString prompt,
                                                                         std::shared_ptr<ClaudeCodeRunning> runner,
                                                                         std::int64_t messageId, FollowUp followUp,
                                                                         std::stop_token token)
{
    auto keep = shared_from_this();
    RelayState state;
    state.chatId = chatId;
    state.userId = userId;
    state.messageId = messageId;
    state.runner = runner;
    state.token = token;

    std::optional<ClaudeSession> session;
    if (auto it = m_sessionStore->sessions().find(chatId); it != m_sessionStore->sessions().end())
        session = it->second;
    state.model = session ? session->model : m_sessionStore->model(chatId).value_or(m_config.model);
    std::optional<QString> sessionId;
    if (session && !session->id.isEmpty())
        sessionId = session->id;
    output(QStringLiteral("[claude] starting — model=%1 sessionId=%2 projectDir=%3")
               .arg(state.model, sessionId.value_or(QStringLiteral("none")), m_config.projectDir));

    const bool voiceReplies = m_config.voiceReplyEnabled;
    Channel<ClaudeStreamEvent> stream =
        runner->run(prompt, state.model, m_config.projectDir, sessionId, voiceReplies, m_permissionStrategy);

    auto followUpResult = std::make_shared<std::optional<QString>>();
    // The follow-up (a file still downloading) ends with the turn: with the bot's
    // stop, a newer prompt, /stop or /new.
    auto endOfInput = std::make_shared<TaskHandle>();
    m_inputEnds[runner.get()] = endOfInput;
    struct InputEndRegistration {
        BotOrchestrator *self;
        const ClaudeCodeRunning *runner;
        std::shared_ptr<TaskHandle> inputEnd;
        ~InputEndRegistration()
        {
            if (auto it = self->m_inputEnds.find(runner); it != self->m_inputEnds.end() && it->second.lock() == inputEnd)
                self->m_inputEnds.erase(it);
        }
    } registration{this, runner.get(), endOfInput};
    const std::stop_callback endWithTurn(token, [endOfInput] { endOfInput->requestStop(); });
    if (m_stoppedOnPurpose.contains(runner.get()))
        endOfInput->requestStop();
    endOfInput->adopt(endConversation(runner, std::move(followUp), followUpResult, endOfInput->token()));

    state.startedAt = Clock::current().now();
    m_watchdogEventTimes[chatId] = state.startedAt;
    auto watchdogTask = std::make_shared<TaskHandle>();
    watchdogTask->adopt(watchdog(weak_from_this(), chatId, m_timings, watchdogTask->token()));

    bool cancelled = false;
    for (;;) {
        std::optional<ClaudeStreamEvent> event = co_await stream.receive(token);
        if (!event) {
            cancelled = token.stop_requested();
            break;
        }
        m_watchdogEventTimes[chatId] = Clock::current().now();
        // Taken back and stopped before its agent began: its prompts are the
        // newer turn's now, and only that turn answers them.
        if (m_takenBack.contains(runner.get()))
            continue;
        // The agent has begun: a newer prompt interrupts this turn from now on,
        // and its messages are handled.
        if (showsAgentBegun(*event))
            acknowledge(chatId, runner.get());
        switch (event->kind) {
        case ClaudeStreamEvent::Kind::text:
            if (!state.deltaReceived)
                co_await textStep(state, event->text, false);
            break;
        case ClaudeStreamEvent::Kind::textDelta:
            co_await m_activityIndicator->clear(chatId);
            co_await textStep(state, event->text, true);
            break;
        case ClaudeStreamEvent::Kind::toolStart:
            state.toolsUsed << event->name;
            co_await m_activityIndicator->update(chatId, ActivityIndicator::statusText(event->name));
            output(QStringLiteral("[tool-start] ") + event->name);
            break;
        case ClaudeStreamEvent::Kind::stderr_:
            output(QStringLiteral("[stderr] ") + event->text);
            break;
        case ClaudeStreamEvent::Kind::toolUseRequest:
            co_await toolUseStep(state, event->request);
            break;
        case ClaudeStreamEvent::Kind::toolResult:
            output(QStringLiteral("[tool result] %1: %2")
                       .arg(Graphemes::left(event->id, 8), Graphemes::left(event->output, 50)));
            break;
        case ClaudeStreamEvent::Kind::sessionInfo:
            // A turn stopped (/stop, /new, the bot's stop) or superseded must not
            // bring back a session cleared meanwhile.
            if (!m_isStopped && !token.stop_requested() && !m_stoppedOnPurpose.contains(runner.get()))
                m_sessionStore->recordSession(chatId, event->sessionId, state.model);
            break;
        case ClaudeStreamEvent::Kind::tokenUsage:
            state.inputTokens += event->inputTokens;
            state.outputTokens += event->outputTokens;
            output(QStringLiteral("[tokens] in=%1 out=%2").arg(event->inputTokens).arg(event->outputTokens));
            break;
        case ClaudeStreamEvent::Kind::error: {
            m_typingIndicator->stop(chatId);
            co_await m_activityIndicator->clear(chatId);
            const bool stoppedOnPurpose = m_stoppedOnPurpose.contains(runner.get()) || token.stop_requested();
            if (!state.anyTextReceived && sessionId && !stoppedOnPurpose && isResumeFailure(event->message)) {
                output(QStringLiteral("[session] resume failed: ") + event->message);
                watchdogTask->requestStop();
                co_await endOfInput->wait();
                // Stopped or superseded while the follow-up ran: nothing to retry.
                const bool stoppedMeanwhile =
                    m_stoppedOnPurpose.contains(runner.get()) || token.stop_requested() || m_isStopped;
                m_stoppedOnPurpose.erase(runner.get());
                // No reply is relayed any more; a retry starts its own typing.
                m_watchdogEventTimes.erase(chatId);
                m_typingIndicator->stop(chatId);
                co_return RunOutcome{stoppedMeanwhile, *followUpResult};
            }
            output(QStringLiteral("[session] claude-error ") + event->message);
            co_await sendText(chatId, QStringLiteral("Error: ") + event->message, std::nullopt,
                              QStringLiteral("claude-error"));
            break;
        }
        case ClaudeStreamEvent::Kind::done:
            m_typingIndicator->stop(chatId);
            co_await m_activityIndicator->clear(chatId);
            // A held-back tag start belongs in the reply, before it is finished.
            if (!state.holdback.isEmpty()) {
                const QString held = std::exchange(state.holdback, QString());
                co_await m_messageSender->streamText(chatId, held);
            }
            co_await handleDone(state);
            break;
        }
    }

    watchdogTask->requestStop();
    m_watchdogEventTimes.erase(chatId);
    if (state.finishTask)
        co_await state.finishTask->wait();
    if (!state.holdback.isEmpty()) {
        const QString held = std::exchange(state.holdback, QString());
        co_await m_messageSender->streamText(chatId, held);
    }
    m_typingIndicator->stop(chatId);
    co_await m_activityIndicator->clear(chatId);
    if (!state.turnFinished && !cancelled)
        co_await finishLiveMessage(chatId, std::nullopt, QStringLiteral("safety-net-finish"), token);
    co_await endOfInput->wait();
    m_stoppedOnPurpose.erase(runner.get());
    co_return RunOutcome{true, *followUpResult};
}

std::optional<QString> BotOrchestrator::reactionStep(RelayState &state, const QString &piece)
{
    static const QRegularExpression marker(QStringLiteral("^<<REACT:(.+?)>>\\n?"));
    static const QString opener = QStringLiteral("<<REACT:");
    const QString joined = state.pendingReactionPrefix.value_or(QString()) + piece;
    state.pendingReactionPrefix.reset();
    const auto match = marker.match(joined);
    if (match.hasMatch()) {
        // Telegram lists its reaction emoji without variation selectors and
        // refuses "\u2764\uFE0F" where it takes "\u2764".
        QString emoji = match.captured(1);
        emoji.remove(QChar(0xFE0F));
        // Not awaited, and a refused reaction is not worth a line.
        [](std::shared_ptr<TelegramAPIClient> client, std::int64_t chatId, std::int64_t messageId,
           QString emoji) -> QCoro::Task<> {
            co_await client->setMessageReaction(chatId, messageId, emoji);
        }(m_telegramClient, state.chatId, state.messageId, emoji);
        state.reactionChecked = true;
        return joined.mid(match.capturedEnd());
    }
    if (joined.startsWith(opener) && !joined.contains(QStringLiteral(">>")) && Graphemes::count(joined) <= 49) {
        state.pendingReactionPrefix = joined;
        return std::nullopt;
    }
    state.reactionChecked = true;
    return joined;
}

void BotOrchestrator::holdbackStep(RelayState &state, const QString &piece, QString *show)
{
    QString work = state.holdback + piece;
    for (const QString &tag : outputTags())
        work.remove(tag);
    const qsizetype lastOpen = work.lastIndexOf(u'<');
    if (lastOpen >= 0 && isPartialOutputTag(work.mid(lastOpen))) {
        *show = work.left(lastOpen);
        state.holdback = work.mid(lastOpen);
    } else {
        *show = work;
        state.holdback.clear();
    }
}

QCoro::Task<> BotOrchestrator::textStep(RelayState &state, QString piece, bool isDelta)
{
    state.anyTextReceived = true;
    if (isDelta)
        state.deltaReceived = true;
    if (piece.isEmpty())
        co_return;
    QString text = piece;
    if (!state.reactionChecked) {
        std::optional<QString> rest = reactionStep(state, piece);
        if (!rest || rest->isEmpty())
            co_return;
        text = *rest;
    }
    state.fullText += text;
    QString show;
    holdbackStep(state, text, &show);
    if (!show.trimmed().isEmpty())
        co_await deliver(state.chatId, show);
}

QCoro::Task<> BotOrchestrator::deliver(std::int64_t chatId, QString text)
{
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const auto streamed = co_await m_messageSender->streamText(chatId, text);
        if (streamed)
            co_return;
        output(QStringLiteral("[send-error] append chat=%1 attempt=%2 err=%3")
                   .arg(chatId)
                   .arg(attempt)
                   .arg(streamed.error().description()));
        if (attempt == 1)
            co_await sleepFor(retryWait(m_timings.deliveryRetry, streamed.error()), m_messageSender->stopToken());
    }
    co_await sendText(chatId, QStringLiteral("Part of the response may be missing due to a delivery error."),
                      std::nullopt, QStringLiteral("chunk-delivery-error"));
}

QCoro::Task<> BotOrchestrator::toolUseStep(RelayState &state, ToolUseRequest request)
{
    output(QStringLiteral("[tool] ") + request.name);
    if (!state.toolsUsed.contains(request.name))
        state.toolsUsed << request.name;
    // What was said before the tool runs is heard before it runs; then the chat
    // sees typing again while the turn goes on.
    const int spokenBefore = state.spokenVoiceChunks;
    co_await speakCompletedVoiceChunks(state.chatId, state.fullText, state.spokenVoiceChunks, state.token);
    if (state.spokenVoiceChunks != spokenBefore && !sendingIsOver(state.token)
        && !m_stoppedOnPurpose.contains(state.runner.get()))
        m_typingIndicator->start(state.chatId, QStringLiteral("typing"));
    if (m_permissionStrategy == ToolPermissionStrategy::autoAllow) {
        if (!state.runner->sendPermissionResponse(true, std::nullopt))
            output(QStringLiteral("[tool] failed to send allow for %1 — stdin already closed").arg(request.name));
        output(QStringLiteral("[tool allow] ") + request.name);
        co_return;
    }
    // Once the bot or this turn is being stopped nobody is asked: a question now
    // would wait unanswered until its time-out.
    bool allowed = false;
    if (!m_isStopped && !m_stoppedOnPurpose.contains(state.runner.get()))
        allowed = co_await m_permissionHandler->requestPermission(state.chatId, state.userId, request.id, request.name,
                                                                  request.input);
    const QString verb = allowed ? QStringLiteral("allow") : QStringLiteral("deny");
    const std::optional<QString> message =
        allowed ? std::nullopt : std::optional<QString>(QStringLiteral("User denied this action"));
    if (!state.runner->sendPermissionResponse(allowed, message))
        output(QStringLiteral("[tool] failed to send %1 for %2 — stdin already closed").arg(verb, request.name));
    output(QStringLiteral("[tool %1] %2").arg(verb, request.name));
}

// ---- reply finishing ---------------------------------------------------------------

QCoro::Task<> BotOrchestrator::handleDone(RelayState &state)
{
    const std::int64_t chatId = state.chatId;
    std::optional<TGInlineKeyboardMarkup> keyboard;
    if (m_config.mode != u"chat")
        keyboard = sessionControlsKeyboard(state.model);

    // Screenshot requests outside fenced code.
    const ScreenshotTagScan requests = removeScreenshotTags(state.fullText);
    const int screenshots = requests.count;
    const QString text = collapseBlankLines(requests.text).trimmed();

    QStringList documents;
    QStringList captures;
    for (int i = 0; i < screenshots; ++i) {
        const auto captured = captureScreenshot();
        if (captured) {
            documents << *captured;
            captures << *captured;
            output(QStringLiteral("[screenshot] captured: ") + *captured);
        } else {
            output(QStringLiteral("[screenshot] capture failed: ") + captured.error().description());
            co_await sendText(chatId, QStringLiteral("Screenshot failed: ") + captured.error().description(), std::nullopt,
                              QStringLiteral("screenshot-error"));
        }
    }
    const FileParseResult files = parseFileTags(text);
    documents << files.filePaths;

    if (auto it = m_runners.find(chatId); it != m_runners.end() && it->second == state.runner)
        m_runners.erase(it);

    auto finish = std::make_shared<TaskHandle>();
    m_finishing[chatId] = finish;
    // A turn stopped on purpose (/stop, /new, a newer prompt) ends its stream
    // too: what it wrote still shows, but none of its files or voice notes go.
    if (m_stoppedOnPurpose.contains(state.runner.get()))
        finish->requestStop();
    const bool summarize = !m_takenBack.contains(state.runner.get());
    finish->adopt(removingScreenshotsAfter(finishTurn(weak_from_this(), chatId, files.textContent, documents, keyboard,
                                                     state.spokenVoiceChunks, state.fullText, state.startedAt,
                                                     state.toolsUsed, state.inputTokens, state.outputTokens, summarize,
                                                     state.token, finish->token()),
                                          captures));
    state.finishTask = finish;
    state.turnFinished = true;
}

QCoro::Task<> BotOrchestrator::finishTurn(std::weak_ptr<BotOrchestrator> weak, std::int64_t chatId, QString text,
                                          QStringList documents, std::optional<TGInlineKeyboardMarkup> keyboard,
                                          int spokenVoiceChunks, QString fullText, Clock::time_point startedAt,
                                          QStringList toolsUsed, std::int64_t inputTokens, std::int64_t outputTokens,
                                          bool summarize, std::stop_token turnToken, std::stop_token finishToken)
{
    auto self = weak.lock();
    if (!self)
        co_return;
    // Cut short by the turn's stop (the bot's) or by /stop, /new or a newer prompt.
    std::stop_source cutShort;
    const std::stop_callback byTurn(turnToken, [&cutShort] { cutShort.request_stop(); });
    const std::stop_callback byChat(finishToken, [&cutShort] { cutShort.request_stop(); });
    const std::stop_token token = cutShort.get_token();
    const bool speaks = self->m_voiceSynthesizer != nullptr;
    if (documents.isEmpty()) {
        if (speaks)
            co_await self->finishVoiceReply(chatId, fullText, spokenVoiceChunks, keyboard, token);
        else
            co_await self->finishLiveMessage(chatId, keyboard, QStringLiteral("claude-done"), token);
    } else if (text.trimmed().isEmpty()) {
        const auto deleted = co_await self->m_messageSender->deleteLiveMessage(chatId);
        if (!deleted)
            self->output(QStringLiteral("[file] failed to delete live message chat=%1 err=%2")
                             .arg(chatId)
                             .arg(deleted.error().description()));
        co_await self->sendDocuments(chatId, documents, keyboard, token);
    } else {
        self->m_messageSender->replaceText(chatId, text);
        const std::optional<TGInlineKeyboardMarkup> none;
        if (speaks)
            co_await self->finishVoiceReply(chatId, text, spokenVoiceChunks, none, token);
        else
            co_await self->finishLiveMessage(chatId, none, QStringLiteral("claude-done-files"), token);
        co_await self->sendDocuments(chatId, documents, keyboard, token);
    }

    // A turn stopped by /stop, /new or a newer prompt still sums up what it did;
    // the bot's own stop ends everything it would still send.
    if (!summarize || self->m_isStopped || turnToken.stop_requested())
        co_return;
    const double elapsed = secondsBetween(startedAt, Clock::current().now());
    if (elapsed >= 2.0 || !toolsUsed.isEmpty())
        co_await self->sendText(chatId, sessionSummaryLine(inputTokens, outputTokens, toolsUsed, elapsed), std::nullopt,
                                QStringLiteral("session-summary"));
}

QCoro::Task<> BotOrchestrator::finishLiveMessage(std::int64_t chatId, std::optional<TGInlineKeyboardMarkup> keyboard,
                                                 QString label, std::stop_token token)
{
    // The wait before trying again ends with the bot's stop or `token`.
    std::stop_source waitEnds;
    const std::stop_callback bySender(m_messageSender->stopToken(), [&waitEnds] { waitEnds.request_stop(); });
    const std::stop_callback byCaller(token, [&waitEnds] { waitEnds.request_stop(); });
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const auto finished = co_await m_messageSender->finalize(chatId, keyboard);
        if (finished)
            co_return;
        output(QStringLiteral("[send-error] %1 finish chat=%2 attempt=%3 err=%4")
                   .arg(label)
                   .arg(chatId)
                   .arg(attempt)
                   .arg(finished.error().description()));
        if (attempt == 1) {
            const bool waited = co_await sleepFor(retryWait(m_timings.finishRetry, finished.error()), waitEnds.get_token());
            if (!waited)
                co_return;
        }
    }
}

QCoro::Task<> BotOrchestrator::sendDocuments(std::int64_t chatId, QStringList paths,
                                             std::optional<TGInlineKeyboardMarkup> keyboard, std::stop_token token)
{
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (sendingIsOver(token))
            co_return;
        const QString &path = paths[i];
        const auto location = validateFilePath(path, m_config.projectDir);
        if (!location) {
            const QString message = location.error().userMessage();
            if (location.error().isValidationFailure()) {
                output(QStringLiteral("[file] validation failed chat=%1 path=%2 err=%3").arg(chatId).arg(path, message));
                co_await sendText(chatId, message, std::nullopt, QStringLiteral("file-validation"));
            } else {
                output(QStringLiteral("[file] send failed chat=%1 path=%2 err=%3").arg(chatId).arg(path, message));
                co_await sendText(chatId, QStringLiteral("Failed to send file: ") + message, std::nullopt,
                                  QStringLiteral("file-send"));
            }
            continue;
        }
        const auto read = readFileToSend(*location, m_config.projectDir);
        if (!read && read.error().isValidationFailure()) {
            const QString message = read.error().userMessage();
            output(QStringLiteral("[file] validation failed chat=%1 path=%2 err=%3").arg(chatId).arg(path, message));
            co_await sendText(chatId, message, std::nullopt, QStringLiteral("file-validation"));
            continue;
        }
        QString failure;
        QByteArray bytes;
        if (!read)
            failure = read.error().userMessage();
        else
            bytes = *read;
        const QString fileName = QFileInfo(*location).fileName();
        if (failure.isEmpty()) {
            std::optional<TGInlineKeyboardMarkup> documentKeyboard;
            if (i + 1 == paths.size())
                documentKeyboard = keyboard;
            const auto sent = co_await m_messageSender->sendDocument(chatId, bytes, fileName, documentKeyboard, token);
            if (sent) {
                output(QStringLiteral("[file] sent document chat=%1 file=%2 size=%3").arg(chatId).arg(fileName).arg(bytes.size()));
                continue;
            }
            // Stopped while it waited out the chat's rate limit: nothing more goes.
            if (sendingIsOver(token))
                co_return;
            failure = sent.error().description();
        }
        output(QStringLiteral("[file] send failed chat=%1 path=%2 err=%3").arg(chatId).arg(path, failure));
        co_await sendText(chatId, QStringLiteral("Failed to send file: ") + failure, std::nullopt,
                          QStringLiteral("file-send"));
    }
}

} // namespace tessivane
