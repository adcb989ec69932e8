// Agent turns: the per-chat turn rule, the stream relay and reply finishing.
#include "Tessivane/engine/BotOrchestrator.h"

#include "Tessivane/agent/ClaudeCodeSessionStore.h"
#include "Tessivane/engine/PermissionFlowHandler.h"
#include "Tessivane/base/Graphemes.h"
#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/engine/AccessControlling.h"
#include "Tessivane/engine/ActivityIndicator.h"
#include "Tessivane/engine/InlineKeyboards.h"
#include "Tessivane/engine/OutputFileTags.h"
#include "Tessivane/engine/PromptBuilder.h"
#include "Tessivane/engine/RunSummary.h"
#include "Tessivane/engine/ScreenCapture.h"
#include "Tessivane/engine/TypingIndicator.h"
#include "Tessivane/engine/UndeliveredAnswers.h"
#include "Tessivane/telegram/TelegramMessageSender.h"
#include "Tessivane/telegram/TelegramPoller.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>

namespace tessivane {

struct BotOrchestrator::RelayState {
    std::int64_t chatId = 0;
    std::int64_t userId = 0;
    std::int64_t messageId = 0;
    std::shared_ptr<AgentRun> run;
    QString model;
    std::optional<QString> sessionId;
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
    std::shared_ptr<TaskHandle> watchdogTask;
    // The end of the run's input, and what its follow-up returned.
    std::shared_ptr<TaskHandle> endOfInput;
    std::shared_ptr<std::optional<QString>> followUpResult;
    std::stop_token token; // the turn's: stopped with the bot
    std::optional<std::stop_callback<std::function<void()>>> endWithTurn;
    // What of the answer no request carries: its turn ended before the chat
    // took it. Every piece after it waits behind it.
    QString unsent;
    // The agent's events: what it writes while a piece waits for the chat is
    // taken in from here.
    Channel<ClaudeStreamEvent> stream;
    // The answer on disk while a piece of it waits out the chat's 429.
    std::optional<std::uint64_t> waitRecord;
    // What of the live message had not shown when the record was written:
    // while it stays so, the record only grows, and is written as it does.
    QString waitUnshown;
};

namespace {

// Stopped when the turn ends: the bot's stop, or the run's (a newer prompt,
// /stop). A reply's wait for Telegram's retry_after lasts no longer.
class TurnEnds {
public:
    TurnEnds(const std::stop_token &sender, const std::stop_token &turn, const std::stop_token &run)
        : m_bySender(sender, Stop{&m_ends})
        , m_byTurn(turn, Stop{&m_ends})
        , m_byRun(run, Stop{&m_ends})
    {
    }
    std::stop_token token() const { return m_ends.get_token(); }
    bool reached() const { return m_ends.stop_requested(); }

private:
    struct Stop {
        std::stop_source *ends;
        void operator()() const { ends->request_stop(); }
    };
    std::stop_source m_ends;
    std::stop_callback<Stop> m_bySender;
    std::stop_callback<Stop> m_byTurn;
    std::stop_callback<Stop> m_byRun;
};

// What the chat is told when part of an answer will not show.
QString deliveryErrorNotice()
{
    return QStringLiteral("Part of the response may be missing due to a delivery error.");
}

// A piece's wait that ends at `until`.
std::function<QCoro::Task<bool>(std::stop_token)> untilPassed(Clock::time_point until)
{
    return [until](std::stop_token woken) { return Clock::current().sleepUntil(until, std::move(woken)); };
}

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
    // Only the CLI's own word that the stored session is gone means it cannot be
    // resumed; "Not logged in" or a network failure would fail again without it.
    // The CLI says it first; the same words later in a message are someone
    // else's: a service's error text quoted after "API Error: 400", a path.
    static const QStringList sentences = {
        QStringLiteral("No conversation found with session ID"),
        QStringLiteral("Invalid session ID"),
        QStringLiteral("--resume requires a valid session ID"),
    };
    const QString text = message.trimmed();
    return std::any_of(sentences.begin(), sentences.end(),
                       [&](const QString &sentence) { return text.startsWith(sentence, Qt::CaseInsensitive); });
}

// ---- the turn rule -------------------------------------------------------------

bool BotOrchestrator::hasRunner(std::int64_t chatId) const
{
    const auto turns = m_chats.find(chatId);
    return turns && turns->run();
}

bool BotOrchestrator::hasActiveTurn(std::int64_t chatId) const
{
    const auto turns = m_chats.find(chatId);
    return turns && turns->activeTask();
}

std::uint64_t BotOrchestrator::takeTurnTicket(std::int64_t chatId)
{
    ChatTurns &turns = chat(chatId);
    const std::uint64_t ticket = turns.takeArrival();
    turns.claim(ticket);
    return ticket;
}

QCoro::Task<bool> BotOrchestrator::givesWay(std::int64_t chatId, std::uint64_t ticket)
{
    auto keep = shared_from_this();
    const std::shared_ptr<ChatTurns> turns = holdChat(chatId);
    for (;;) {
        if (m_isStopped)
            co_return true;
        const TurnStanding standing = turns->standingOf(ticket);
        if (standing != TurnStanding::undecided)
            co_return standing == TurnStanding::givesWay;
        Wakeup settled;
        turns->addWaiter(&settled);
        co_await settled;
    }
}

QCoro::Task<bool> BotOrchestrator::waitForMessagesInHand(std::int64_t chatId, std::uint64_t ticket)
{
    auto keep = shared_from_this();
    const std::shared_ptr<ChatTurns> turns = holdChat(chatId);
    bool waited = false;
    while (!m_isStopped && turns->othersInHand(ticket)) {
        waited = true;
        Wakeup settled;
        turns->addWaiter(&settled);
        co_await settled;
    }
    co_return waited;
}

QCoro::Task<bool> BotOrchestrator::waitForCommandsBefore(std::int64_t chatId, std::uint64_t arrival)
{
    auto keep = shared_from_this();
    const std::shared_ptr<ChatTurns> turns = holdChat(chatId);
    while (!m_isStopped && turns->commandInHandBefore(arrival)) {
        Wakeup applied;
        turns->addWaiter(&applied);
        co_await applied;
    }
    co_return !m_isStopped;
}

QCoro::Task<> BotOrchestrator::runClaude(std::int64_t chatId, std::int64_t userId, QString prompt,
                                         std::int64_t messageId, FollowUp followUp,
                                         std::optional<std::uint64_t> arrivalTicket)
{
    auto keep = shared_from_this();
    if (m_isStopped)
        co_return;
    const std::shared_ptr<ChatTurns> turns = holdChat(chatId);
    const std::uint64_t ticket = arrivalTicket ? *arrivalTicket : takeTurnTicket(chatId);
    const std::shared_ptr<const TGUpdate> update = turns->updateOf(ticket);
    const std::optional<std::int64_t> updateId = update ? std::optional(update->updateId) : std::nullopt;
    WaitingPrompt own{std::move(prompt), std::move(followUp), updateId};
    // Waiting from here on: a newer prompt that starts while this one still
    // waits to learn it must give way takes it along.
    if (!turns->enqueue(ticket, own)) {
        // Sent before a stop (a voice note transcribed after it): the stop's
        // reply was its outcome.
        turns->placed(ticket);
        giveWay(chatId, ticket);
        co_return;
    }
    turns->placed(ticket);
    const bool holds = co_await takeTheTurn(chatId, ticket);
    if (!holds) {
        giveWay(chatId, ticket);
        co_return;
    }
    co_await runTurn(chatId, userId, messageId, ticket, std::move(own));
}

void BotOrchestrator::giveWay(std::int64_t chatId, std::uint64_t ticket)
{
    ChatTurns &turns = chat(chatId);
    turns.park(ticket, m_isStopped);
    // A newer prompt keeps the chat's typing for itself; after a stop nothing
    // is on its way any more.
    if (!m_isStopped && turns.newestIsStop())
        m_typingIndicator->stop(chatId);
}

QCoro::Task<bool> BotOrchestrator::takeTheTurn(std::int64_t chatId, std::uint64_t ticket)
{
    // A message that arrived after this one already runs, or waits to.
    if (co_await givesWay(chatId, ticket))
        co_return false;
    interruptRunningTurn(chatId);
    // Wait for the running turn; a turn registered meanwhile is waited for too.
    // Older messages still on their way (the owner's first one while the
    // welcome goes, a voice note being transcribed) are waited for as well:
    // they give way to this prompt and run with it, in the order they came.
    // So are newer ones already in hand: this prompt then runs with them.
    const std::shared_ptr<ChatTurns> turns = holdChat(chatId);
    for (;;) {
        const std::shared_ptr<TaskHandle> running = turns->activeTask();
        if (!running) {
            const bool waited = co_await waitForMessagesInHand(chatId, ticket);
            if (!waited)
                break;
        } else {
            co_await running->wait();
            turns->endActiveTask(running);
        }
        // A newer prompt of this chat runs instead, with this one's text; none after a stop.
        if (co_await givesWay(chatId, ticket))
            co_return false;
    }
    const bool gaveWay = co_await givesWay(chatId, ticket);
    co_return !gaveWay;
}

void BotOrchestrator::interruptRunningTurn(std::int64_t chatId)
{
    ChatTurns &turns = chat(chatId);
    // A turn whose agent has not said anything yet has not begun: its prompts
    // run with this one instead of being cut off.
    markHandled(turns.takeBackUnacknowledged());
    // What the running turn wrote and the chat has not shown yet still goes,
    // before this prompt's answer.
    turns.endRun(RunEnd::newerPrompt);
    // The running turn's open questions are denied, so it ends now; nor does
    // the rest of its reply (voice notes, files) go out any more.
    m_permissionHandler->cancelChat(chatId);
    turns.stopFinishing();
    // A running turn takes its live message along as it ends; this prompt's
    // answer starts a new one.
    if (!turns.activeTask())
        m_messageSender->clear(chatId);
}

QCoro::Task<bool> BotOrchestrator::olderAnswersShown(std::int64_t chatId, std::stop_token turnEnds)
{
    auto keep = shared_from_this();
    const std::shared_ptr<ChatTurns> turns = holdChat(chatId);
    while (turns->unshown.pending()) {
        if (m_isStopped || turnEnds.stop_requested())
            co_return false;
        Wakeup gone(turnEnds);
        turns->addWaiter(&gone);
        co_await gone;
    }
    co_return true;
}

void BotOrchestrator::keepUnshownAnswer(std::int64_t chatId, QString text, std::optional<std::uint64_t> record,
                                         std::uint64_t turn)
{
    ChatTurns &turns = chat(chatId);
    UnshownAnswers &answers = turns.unshown;
    // On disk too until it shows, so that the bot's stop, a quit or a kill
    // leaves it for the next start: exactly what did not show.
    if (record && m_undelivered)
        m_undelivered->keepRest(*record, text);
    else if (m_undelivered)
        record = m_undelivered->keep(chatId, text);
    answers.waiting.push_back({++answers.lastId, std::move(text), record, std::nullopt, false, turn});
    // A chain of prompts while the chat stays closed keeps a bounded backlog:
    // the oldest answers still waiting give way (the one going out now goes on).
    qsizetype total = 0;
    std::size_t count = 0;
    for (const UnshownAnswers::Answer &answer : answers.waiting) {
        if (!answer.notice) {
            total += answer.text.size();
            ++count;
        }
    }
    // The one going out now stays in front; erasing moves every iterator. The
    // line may be empty while it is still being sent (its front was dropped,
    // or the notice of a lost answer goes).
    const qsizetype firstWaiting = answers.sending && answers.waiting.size() > 1 ? 1 : 0;
    while (total > m_timings.unshownAnswersLength || count > m_timings.unshownAnswers) {
        const auto newest = answers.waiting.end() - 1;
        const auto oldest = std::find_if(answers.waiting.begin() + firstWaiting, newest,
                                         [](const UnshownAnswers::Answer &answer) { return !answer.notice; });
        if (oldest == newest)
            break;
        total -= oldest->text.size();
        --count;
        output(QStringLiteral("[send-error] interrupted-answer chat=%1 dropped %2 characters: more answers than "
                              "that wait for the chat")
                   .arg(chatId)
                   .arg(oldest->text.size()));
        // The chat is told once for a run of dropped answers, where the first
        // stood: before anything newer. Its record on disk says the same.
        if (oldest != answers.waiting.begin() + firstWaiting) {
            forgetRecord(oldest->record);
            answers.waiting.erase(oldest);
            continue;
        }
        oldest->text = deliveryErrorNotice();
        oldest->notice = true;
        if (oldest->record && m_undelivered)
            m_undelivered->keepRest(*oldest->record, oldest->text);
    }
    startSendingUnshown(chatId);
}

void BotOrchestrator::startSendingUnshown(std::int64_t chatId)
{
    UnshownAnswers &answers = chat(chatId).unshown;
    if (answers.sending)
        return;
    answers.sending = true;
    auto task = std::make_shared<TaskHandle>();
    answers.task = task;
    task->adopt(sendUnshownAnswers(shared_from_this(), holdChat(chatId), chatId));
}

void BotOrchestrator::queueKeptAnswers()
{
    std::vector<std::int64_t> chats;
    for (const UndeliveredAnswers::Answer &kept : m_undelivered->answers()) {
        if (std::find(chats.begin(), chats.end(), kept.chatId) == chats.end())
            chats.push_back(kept.chatId);
    }
    for (const std::int64_t chatId : chats) {
        // Held by their sending, as long as it lasts.
        const std::shared_ptr<ChatTurns> turns = holdChat(chatId);
        UnshownAnswers &answers = turns->unshown;
        for (const UndeliveredAnswers::Answer &kept : m_undelivered->answers()) {
            if (kept.chatId != chatId)
                continue;
            answers.waiting.push_back({++answers.lastId, kept.text.value_or(UndeliveredAnswers::lostNotice()),
                                       kept.key, UnshownAnswers::LastRun{kept.userId, !kept.text}});
        }
        startSendingUnshown(chatId);
    }
}

QCoro::Task<> BotOrchestrator::sendUnshownAnswers(std::shared_ptr<BotOrchestrator> self,
                                                  std::shared_ptr<ChatTurns> turns, std::int64_t chatId)
{
    UnshownAnswers &answers = turns->unshown;
    while (!self->m_isStopped && !answers.waiting.empty()) {
        const UnshownAnswers::Answer next = answers.waiting.front();
        const std::stop_token dropped = answers.dropped.get_token();
        if (next.lastRun) {
            const bool allowed = co_await self->m_accessControl->isAllowed(next.lastRun->asker);
            if (self->m_isStopped)
                break;
            if (answers.waiting.empty() || answers.waiting.front().id != next.id)
                continue;
            if (!allowed) {
                self->output(QStringLiteral("[undelivered] an answer for chat=%1 is dropped: user %2 may no longer "
                                            "use the bot")
                                 .arg(chatId)
                                 .arg(next.lastRun->asker));
                answers.waiting.pop_front();
                self->forgetRecord(next.record);
                continue;
            }
        }
        // Part by part. Like the reply it belongs to, it waits out every
        // retry_after; a stop ends that. A part Telegram took leaves the record
        // on disk even as the bot stops, so the next start sends only the rest.
        QString rest = next.text;
        bool failed = false;
        // A part of this run's answer failed for good: the chat is told there,
        // once, before the rest. Until Telegram takes the notice the record
        // holds it with the rest, never the part again.
        bool noticeDue = false;
        bool told = false;
        while ((noticeDue || !rest.isEmpty()) && !self->m_isStopped && !dropped.stop_requested()) {
            if (noticeDue) {
                const bool noticed = co_await self->sendOnePart(chatId, deliveryErrorNotice(), std::nullopt,
                                                                QStringLiteral("chunk-delivery-error"),
                                                                self->m_messageSender, Delivery::partOfTurn, dropped);
                if (!noticed && (self->m_isStopped || dropped.stop_requested()))
                    break;
                noticeDue = false;
                if (!rest.isEmpty() && next.record && self->m_undelivered)
                    self->m_undelivered->keepRest(*next.record, rest);
                continue;
            }
            const qsizetype cut = rest.size() > TelegramMessageSender::maxMessageLength
                                      ? TelegramMessageSender::fittingPrefixLength(rest)
                                      : rest.size();
            const QString label = next.lastRun ? QStringLiteral("undelivered-answer") : QStringLiteral("interrupted-answer");
            const bool taken = co_await self->sendOnePart(chatId, rest.left(cut), std::nullopt, label,
                                                          self->m_messageSender, Delivery::partOfTurn, dropped);
            if (!taken && (self->m_isStopped || dropped.stop_requested()))
                break;
            if (!taken && next.lastRun) {
                failed = true;
                break;
            }
            // Taken, or given up on with a console line.
            rest = rest.mid(cut);
            if (!taken && !told)
                noticeDue = told = true;
            QString kept = rest;
            if (noticeDue)
                kept = rest.isEmpty() ? deliveryErrorNotice() : deliveryErrorNotice() + QStringLiteral("\n\n") + rest;
            if (!kept.isEmpty() && next.record && self->m_undelivered)
                self->m_undelivered->keepRest(*next.record, kept);
        }
        // Dropped by a fresh session meanwhile.
        if (answers.waiting.empty() || answers.waiting.front().id != next.id)
            continue;
        if (failed) {
            co_await keptAnswerFailed(self, turns, chatId, next);
            continue;
        }
        // The bot's stop: the record keeps the rest for the next start.
        if (!rest.isEmpty() || noticeDue)
            break;
        answers.waiting.pop_front();
        self->forgetRecord(next.record);
        if (next.lastRun)
            self->output(next.lastRun->note
                             ? QStringLiteral("[undelivered] chat=%1 told that an answer could not be delivered").arg(chatId)
                             : QStringLiteral("[undelivered] an answer held back when the bot stopped was delivered "
                                              "chat=%1")
                                   .arg(chatId));
    }
    answers.sending = false;
    turns->wakeWaiters();
}

QCoro::Task<> BotOrchestrator::keptAnswerFailed(std::shared_ptr<BotOrchestrator> self, std::shared_ptr<ChatTurns> turns,
                                                std::int64_t chatId, UnshownAnswers::Answer answer)
{
    UnshownAnswers &answers = turns->unshown;
    if (self->m_undelivered->failedAtStart(*answer.record) < UndeliveredAnswers::kStartsBeforeGivingUp) {
        self->output(QStringLiteral("[undelivered] an answer could not be delivered chat=%1; it is tried again at the "
                                    "next start")
                         .arg(chatId));
        // It and the chat's later ones of the last run keep their order on disk.
        std::erase_if(answers.waiting, [](const UnshownAnswers::Answer &a) { return a.lastRun.has_value(); });
        co_return;
    }
    answers.waiting.pop_front();
    self->forgetRecord(answer.record);
    bool told = false;
    if (!answer.lastRun->note) {
        const std::stop_token dropped = answers.dropped.get_token();
        told = co_await self->sendOnePart(chatId, UndeliveredAnswers::lostNotice(), std::nullopt,
                                          QStringLiteral("undelivered-answer"), self->m_messageSender,
                                          Delivery::partOfTurn, dropped);
        if (!told && (self->m_isStopped || dropped.stop_requested()))
            co_return;
    }
    self->output(told ? QStringLiteral("[undelivered] an answer could not be delivered after %1 starts chat=%2; the "
                                       "chat was told")
                            .arg(UndeliveredAnswers::kStartsBeforeGivingUp)
                            .arg(chatId)
                      : QStringLiteral("[undelivered] an answer could not be delivered after %1 starts chat=%2, nor "
                                       "the chat told; it is dropped")
                            .arg(UndeliveredAnswers::kStartsBeforeGivingUp)
                            .arg(chatId));
}

void BotOrchestrator::dropUnshownAnswers(std::int64_t chatId, std::uint64_t before)
{
    // Answers of prompts sent after the fresh session (it was applied late,
    // once the bot's name came) belong to it and stay.
    UnshownAnswers &answers = chat(chatId).unshown;
    qsizetype total = 0;
    bool frontDropped = false;
    for (auto it = answers.waiting.begin(); it != answers.waiting.end();) {
        if (it->turn >= before) {
            ++it;
            continue;
        }
        frontDropped = frontDropped || it == answers.waiting.begin();
        total += it->text.size();
        forgetRecord(it->record);
        it = answers.waiting.erase(it);
    }
    // The last run's answers that could not go at this start wait on disk
    // alone, for the next start; they are older still.
    if (m_undelivered)
        total += m_undelivered->forgetLastRun(chatId);
    if (total == 0 && !frontDropped)
        return;
    output(QStringLiteral("[stop] chat=%1: %2 characters of earlier answers that waited for the chat are not sent")
               .arg(chatId)
               .arg(total));
    // The one going out now, if dropped, goes no further.
    if (frontDropped) {
        answers.dropped.request_stop();
        answers.dropped = std::stop_source();
    }
}

QCoro::Task<> BotOrchestrator::runTurn(std::int64_t chatId, std::int64_t userId, std::int64_t messageId,
                                       std::uint64_t ticket, WaitingPrompt own)
{
    auto keep = shared_from_this();
    const std::shared_ptr<ChatTurns> turns = holdChat(chatId);
    // The turn before, winding down, may have ended the chat's typing.
    m_typingIndicator->start(chatId, QStringLiteral("typing"));
    const std::shared_ptr<AgentRun> run = newRun(chatId);
    run->ticket = ticket;
    // The prompts that gave way to this one run with it, in the order they
    // came. Their updates and this one's are handled once the agent begins on
    // them: a kill before then hands them out again.
    const std::vector<std::pair<std::uint64_t, WaitingPrompt>> prompts = turns->startTurn(ticket, std::move(own), run);
    // Run before the last stop of the bot and not begun: from where that run started.
    if (!run->sessionPoint)
        run->sessionPoint = keptSessionPoint(prompts);
    WaitingPrompt folded = foldPrompts(prompts);
    const QString finalPrompt = PromptBuilder::withInstructionBlocks(folded.prompt);
    auto turn = std::make_shared<TaskHandle>();
    turns->setActiveTask(turn);
    turn->adopt(executeTurn(keep, turns, chatId, userId, finalPrompt, run, messageId, std::move(folded.followUp),
                            ticket, turn->token()));
    co_await turn->wait();
    turns->endActiveTask(turn);
    // Ended before the agent began (an error, /stop): answered all the same.
    // The bot's stop leaves them for the next start.
    markHandled(turns->endTurn(ticket, m_isStopped));
}

std::shared_ptr<AgentRun> BotOrchestrator::newRun(std::int64_t chatId)
{
    auto run = std::make_shared<AgentRun>();
    run->runner = m_runnerFactory();
    const std::shared_ptr<AgentRun> old = chat(chatId).setRun(run);
    // Never leave a bridge running that nobody can reach.
    if (old && old->runner != run->runner)
        old->stopOnPurpose(RunEnd::newerPrompt);
    return run;
}

WaitingPrompt
BotOrchestrator::foldPrompts(const std::vector<std::pair<std::uint64_t, WaitingPrompt>> &prompts)
{
    if (prompts.size() == 1)
        return prompts.front().second;
    std::vector<std::pair<QString, FollowUp>> parts;
    QStringList texts;
    bool anyFollowUp = false;
    for (const auto &[arrival, waiting] : prompts) {
        texts << waiting.prompt;
        anyFollowUp = anyFollowUp || bool(waiting.followUp);
        parts.emplace_back(waiting.prompt, waiting.followUp);
    }
    WaitingPrompt folded{texts.join(QStringLiteral("\n\n")), {}, std::nullopt};
    if (anyFollowUp) {
        folded.followUp = [parts](std::shared_ptr<ClaudeCodeRunning> runner, std::stop_token token) {
            return runFollowUps(parts, std::move(runner), std::move(token));
        };
    }
    return folded;
}

void BotOrchestrator::noteSessionPoint(AgentRun &run, const ClaudeStreamEvent &event)
{
    // The bridge reads the resumed session's last message before the CLI adds this turn.
    auto &point = run.sessionPoint;
    if (point && point->sessionId == event.sessionId && point->lastMessage.isEmpty())
        point->lastMessage = event.resumeAt;
}

void BotOrchestrator::keepSessionPoint(std::int64_t chatId, const AgentRun &run)
{
    if (!run.sessionPoint)
        return;
    const AgentRun::SessionPoint &point = *run.sessionPoint;
    const Json note = {{"session_point",
                        {{"session_id", point.sessionId ? Json(point.sessionId->toStdString()) : Json(nullptr)},
                         {"last_message", point.lastMessage.toStdString()}}}};
    for (const std::int64_t updateId : chat(chatId).unacknowledgedUpdates(&run))
        m_poller->annotate(updateId, note);
}

std::optional<AgentRun::SessionPoint>
BotOrchestrator::keptSessionPoint(const std::vector<std::pair<std::uint64_t, WaitingPrompt>> &prompts) const
{
    // The prompts come in arrival order: the oldest's point is where the session
    // stood before any of them.
    for (const auto &[arrival, prompt] : prompts) {
        if (!prompt.updateId)
            continue;
        const std::optional<Json> note = m_poller->noteOf(*prompt.updateId);
        if (!note || !note->is_object() || !note->contains("session_point"))
            continue;
        const Json &point = (*note)["session_point"];
        if (!point.is_object())
            continue;
        AgentRun::SessionPoint kept;
        if (const auto id = point.find("session_id"); id != point.end() && id->is_string() && !id->get<std::string>().empty())
            kept.sessionId = QString::fromStdString(id->get<std::string>());
        if (const auto last = point.find("last_message"); last != point.end() && last->is_string())
            kept.lastMessage = QString::fromStdString(last->get<std::string>());
        return kept;
    }
    return std::nullopt;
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

void BotOrchestrator::markHandled(const std::vector<std::int64_t> &updateIds)
{
    for (std::int64_t updateId : updateIds)
        m_poller->settle(updateId);
}

void BotOrchestrator::markHandled(std::optional<std::int64_t> updateId)
{
    if (updateId)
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

QCoro::Task<> BotOrchestrator::executeTurn(std::shared_ptr<BotOrchestrator> self, std::shared_ptr<ChatTurns> turns,
                                           std::int64_t chatId, std::int64_t userId, QString prompt,
                                           std::shared_ptr<AgentRun> run, std::int64_t messageId, FollowUp followUp,
                                           std::uint64_t ticket, std::stop_token token)
{
    const RunOutcome outcome = co_await self->startClaudeRun(chatId, userId, prompt, run, messageId, followUp, token);
    if (outcome.ranToEnd || token.stop_requested() || self->m_isStopped || turns->turnIsOver(ticket, run.get()))
        co_return;

    // The stored session could not be resumed: once more, without it.
    self->m_sessionStore->mutableSessions().erase(chatId);
    self->m_sessionStore->mutablePreferredModels().erase(chatId);
    self->m_sessionStore->save();
    self->output(QStringLiteral("[session] retrying without resume"));
    self->m_typingIndicator->start(chatId, QStringLiteral("typing"));
    run->runner->stop();
    auto retry = std::make_shared<AgentRun>();
    retry->runner = self->m_runnerFactory();
    retry->ticket = ticket;
    turns->setRun(retry);
    // Until this run's agent begins, a newer prompt still takes the turn's
    // messages along, and they are not handled yet.
    turns->moveUnacknowledged(run.get(), retry.get());
    const QString retryPrompt =
        outcome.followUpResult ? PromptBuilder::withInstructionBlocks(*outcome.followUpResult) : prompt;
    co_await self->startClaudeRun(chatId, userId, retryPrompt, retry, messageId, FollowUp(), token);
}

QCoro::Task<> BotOrchestrator::endConversation(std::shared_ptr<ClaudeCodeRunning> runner, FollowUp followUp,
                                               std::shared_ptr<std::optional<QString>> result, std::stop_token token)
{
    if (followUp)
        *result = co_await followUp(runner, token);
    runner->endConversation();
}

QCoro::Task<> BotOrchestrator::watchdog(std::weak_ptr<BotOrchestrator> weak, std::weak_ptr<ChatTurns> chatTurns,
                                        std::int64_t chatId, Timings timings, std::stop_token token)
{
    while (!token.stop_requested()) {
        co_await sleepFor(timings.watchdogTick, token);
        auto self = weak.lock();
        // Its turn holds the chat's record; with the turn over, so is the watch.
        const auto turns = chatTurns.lock();
        if (!self || !turns || token.stop_requested())
            co_return;
        const auto now = Clock::current().now();
        // While the chat cools down the relay waits for Telegram, not for the
        // agent: the silence counts from when the chat opens again.
        if (self->m_messageSender->cooldownLeft(chatId) > Clock::duration::zero()) {
            if (turns->lastEventTime)
                turns->lastEventTime = now;
            continue;
        }
        const double elapsed = secondsBetween(turns->lastEventTime.value_or(now), now);
        if (elapsed >= std::chrono::duration<double>(timings.watchdogSilence).count())
            co_await self->m_activityIndicator->update(
                chatId, QStringLiteral("Still working... (no output for %1s)").arg(qint64(elapsed)));
    }
}

// ---- the stream relay ------------------------------------------------------------

Channel<ClaudeStreamEvent> BotOrchestrator::openRun(RelayState &state, const QString &prompt, FollowUp followUp)
{
    std::optional<ClaudeSession> session;
    if (auto it = m_sessionStore->sessions().find(state.chatId); it != m_sessionStore->sessions().end())
        session = it->second;
    state.model = session ? session->model : m_sessionStore->model(state.chatId).value_or(m_config.model);
    if (session && !session->id.isEmpty())
        state.sessionId = session->id;
    // It runs the prompts of a taken-back run: from where that one started, so
    // the prompt that run's agent stored is dropped again.
    std::optional<QString> resumeAt;
    if (const auto &point = state.run->sessionPoint) {
        state.sessionId = point->sessionId;
        if (point->sessionId && !point->lastMessage.isEmpty())
            resumeAt = point->lastMessage;
    } else {
        state.run->sessionPoint = AgentRun::SessionPoint{state.sessionId, {}};
    }
    keepSessionPoint(state.chatId, *state.run);
    output(QStringLiteral("[claude] starting — model=%1 sessionId=%2 projectDir=%3")
               .arg(state.model, state.sessionId.value_or(QStringLiteral("none")), m_config.projectDir));
    const std::shared_ptr<ClaudeCodeRunning> &runner = state.run->runner;
    Channel<ClaudeStreamEvent> stream = runner->run(prompt, state.model, m_config.projectDir, state.sessionId,
                                                    m_config.voiceReplyEnabled, m_permissionStrategy, resumeAt);

    // The follow-up (a file still downloading) ends with the turn: with the bot's
    // stop, a newer prompt, /stop or /new.
    state.followUpResult = std::make_shared<std::optional<QString>>();
    state.endOfInput = std::make_shared<TaskHandle>();
    state.run->inputEnd = state.endOfInput;
    state.endWithTurn.emplace(state.token, [end = state.endOfInput] { end->requestStop(); });
    if (state.run->stoppedOnPurpose)
        state.endOfInput->requestStop();
    state.endOfInput->adopt(endConversation(runner, std::move(followUp), state.followUpResult, state.endOfInput->token()));

    state.startedAt = Clock::current().now();
    chat(state.chatId).lastEventTime = state.startedAt;
    state.watchdogTask = std::make_shared<TaskHandle>();
    state.watchdogTask->adopt(
        watchdog(weak_from_this(), holdChat(state.chatId), state.chatId, m_timings, state.watchdogTask->token()));
    return stream;
}

QCoro::Task<BotOrchestrator::RunOutcome> BotOrchestrator::startClaudeRun(std::int64_t chatId, std::int64_t userId,
                                                                         QString prompt, std::shared_ptr<AgentRun> run,
                                                                         std::int64_t messageId, FollowUp followUp,
                                                                         std::stop_token token)
{
    auto keep = shared_from_this();
    RelayState state;
    state.chatId = chatId;
    state.userId = userId;
    state.messageId = messageId;
    if (m_undelivered)
        m_undelivered->setAsker(chatId, userId);
    state.run = run;
    state.token = token;
    Channel<ClaudeStreamEvent> stream = openRun(state, prompt, std::move(followUp));
    state.stream = stream;
    for (;;) {
        std::optional<ClaudeStreamEvent> event = co_await stream.receive(token);
        if (!event)
            co_return co_await closeRun(state, token.stop_requested());
        chat(chatId).lastEventTime = Clock::current().now();
        if (event->kind == ClaudeStreamEvent::Kind::sessionInfo) {
            const QString before = run->sessionPoint ? run->sessionPoint->lastMessage : QString();
            noteSessionPoint(*run, *event);
            if (run->sessionPoint && run->sessionPoint->lastMessage != before)
                keepSessionPoint(chatId, *run);
        }
        // Taken back and stopped before its agent began: its prompts are the
        // newer turn's now, and only that turn answers them.
        if (run->takenBack)
            continue;
        // The agent has begun: a newer prompt interrupts this turn from now on,
        // and its messages are handled.
        if (showsAgentBegun(*event))
            markHandled(chat(chatId).acknowledge(run.get()));
        if (std::optional<RunOutcome> early = co_await relayEvent(state, std::move(*event)))
            co_return *early;
    }
}

QCoro::Task<std::optional<BotOrchestrator::RunOutcome>> BotOrchestrator::relayEvent(RelayState &state,
                                                                                     ClaudeStreamEvent event)
{
    const std::int64_t chatId = state.chatId;
    switch (event.kind) {
    case ClaudeStreamEvent::Kind::text:
        if (!state.deltaReceived)
            co_await textStep(state, event.text, false);
        break;
    case ClaudeStreamEvent::Kind::textDelta:
        co_await m_activityIndicator->clear(chatId);
        co_await textStep(state, event.text, true);
        break;
    case ClaudeStreamEvent::Kind::toolStart:
        state.toolsUsed << event.name;
        co_await m_activityIndicator->update(chatId, ActivityIndicator::statusText(event.name));
        output(QStringLiteral("[tool-start] ") + event.name);
        break;
    case ClaudeStreamEvent::Kind::stderr_:
        output(QStringLiteral("[stderr] ") + event.text);
        break;
    case ClaudeStreamEvent::Kind::toolUseRequest:
        co_await toolUseStep(state, event.request);
        break;
    case ClaudeStreamEvent::Kind::toolResult:
        output(QStringLiteral("[tool result] %1: %2")
                   .arg(Graphemes::left(event.id, 8), Graphemes::left(event.output, 50)));
        break;
    case ClaudeStreamEvent::Kind::sessionInfo:
        // A turn stopped (/stop, /new, the bot's stop) or superseded must not
        // bring back a session cleared meanwhile.
        if (!m_isStopped && !state.token.stop_requested() && !state.run->stoppedOnPurpose)
            m_sessionStore->recordSession(chatId, event.sessionId, state.model);
        break;
    case ClaudeStreamEvent::Kind::tokenUsage:
        state.inputTokens += event.inputTokens;
        state.outputTokens += event.outputTokens;
        output(QStringLiteral("[tokens] in=%1 out=%2").arg(event.inputTokens).arg(event.outputTokens));
        break;
    case ClaudeStreamEvent::Kind::error:
        co_return co_await errorStep(state, event.message, event.refusal);
    case ClaudeStreamEvent::Kind::done:
        m_typingIndicator->stop(chatId);
        co_await m_activityIndicator->clear(chatId);
        // A held-back tag start belongs in the reply, before it is finished.
        co_await deliverHeldBack(state);
        co_await handleDone(state);
        break;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<BotOrchestrator::RunOutcome>> BotOrchestrator::errorStep(RelayState &state, QString message, bool refusal)
{
    const std::int64_t chatId = state.chatId;
    m_typingIndicator->stop(chatId);
    co_await m_activityIndicator->clear(chatId);
    const bool stoppedOnPurpose = state.run->stoppedOnPurpose || state.token.stop_requested();
    if (state.anyTextReceived || !state.sessionId || stoppedOnPurpose || refusal || !isResumeFailure(message)) {
        output(QStringLiteral("[session] claude-error ") + message);
        const TurnEnds turnEnds(m_messageSender->stopToken(), state.token, state.run->stopped.get_token());
        const bool mayGo = co_await olderAnswersShown(chatId, turnEnds.token());
        if (mayGo)
            co_await sendText(chatId, QStringLiteral("Error: ") + message, std::nullopt, QStringLiteral("claude-error"),
                              turnEnds.token());
        co_return std::nullopt;
    }
    output(QStringLiteral("[session] resume failed: ") + message);
    state.watchdogTask->requestStop();
    co_await state.endOfInput->wait();
    // Stopped or superseded while the follow-up ran: nothing to retry.
    const bool stoppedMeanwhile = state.run->stoppedOnPurpose || state.token.stop_requested() || m_isStopped;
    // No reply is relayed any more; a retry starts its own typing.
    chat(chatId).lastEventTime.reset();
    m_typingIndicator->stop(chatId);
    co_return RunOutcome{stoppedMeanwhile, *state.followUpResult};
}

QCoro::Task<BotOrchestrator::RunOutcome> BotOrchestrator::closeRun(RelayState &state, bool cancelled)
{
    const std::int64_t chatId = state.chatId;
    state.watchdogTask->requestStop();
    chat(chatId).lastEventTime.reset();
    if (state.finishTask)
        co_await state.finishTask->wait();
    const TurnEnds turnEnds(m_messageSender->stopToken(), state.token, state.run->stopped.get_token());
    // The bot stops while the answer waits for the chat: what the agent wrote
    // after it, still in the stream, is kept with it.
    if (m_isStopped && !state.unsent.isEmpty())
        takeWaitingText(state, state.unsent, true);
    co_await deliverHeldBack(state);
    m_typingIndicator->stop(chatId);
    co_await m_activityIndicator->clear(chatId);
    if (!state.turnFinished && !cancelled)
        co_await finishLiveMessage(chatId, std::nullopt, QStringLiteral("safety-net-finish"), turnEnds.token());
    co_await state.endOfInput->wait();
    keepWhatDidNotShow(state);
    co_return RunOutcome{true, *state.followUpResult};
}

void BotOrchestrator::keepWhatDidNotShow(RelayState &state)
{
    const std::int64_t chatId = state.chatId;
    // The record of its final edit, if that wait was cut short, or of a piece
    // whose wait was: either holds what did not show.
    std::optional<std::uint64_t> record = std::exchange(state.waitRecord, std::nullopt);
    if (const auto it = m_cutFinishRecords.find(chatId); it != m_cutFinishRecords.end()) {
        if (record)
            forgetRecord(it->second);
        else
            record = it->second;
        m_cutFinishRecords.erase(it);
    }
    const QString rest = m_messageSender->unshown(chatId) + state.unsent;
    // The bot's stop keeps for the next start everything the answer holds that
    // did not show: what waited for the chat (a 429, or older answers still
    // waiting out one), or the final edit that did.
    if (m_isStopped) {
        if (!m_undelivered || rest.trimmed().isEmpty())
            return;
        if (record)
            m_undelivered->keepRest(*record, rest);
        else if (!state.unsent.trimmed().isEmpty())
            m_undelivered->keep(chatId, rest);
        return;
    }
    const RunEnd ended = state.run->endedBy;
    // Ended on its own: its live message was finished, or failed to be, as ever.
    if (ended == RunEnd::none) {
        forgetRecord(record);
        return;
    }
    m_messageSender->clear(chatId);
    // The owner asked to stop, or for a fresh session after it: nothing more of it goes.
    const bool dropped = state.run->ticket < chat(chatId).unshown.freshSince;
    if (ended == RunEnd::stop || dropped || rest.trimmed().isEmpty()) {
        forgetRecord(record);
        return;
    }
    keepUnshownAnswer(chatId, rest, record, state.run->ticket);
}

void BotOrchestrator::forgetRecord(std::optional<std::uint64_t> record)
{
    if (record && m_undelivered)
        m_undelivered->forget(*record);
}

QCoro::Task<> BotOrchestrator::deliverHeldBack(RelayState &state)
{
    if (state.holdback.isEmpty())
        co_return;
    const QString held = std::exchange(state.holdback, QString());
    if (!state.unsent.isEmpty()) {
        state.unsent += held;
        co_return;
    }
    const TurnEnds turnEnds(m_messageSender->stopToken(), state.token, state.run->stopped.get_token());
    const bool mayGo = co_await olderAnswersShown(state.chatId, turnEnds.token());
    if (!mayGo) {
        state.unsent += held;
        co_return;
    }
    const auto streamed = co_await m_messageSender->streamText(state.chatId, held, turnEnds.token());
    if (!streamed && turnEnds.reached())
        state.unsent += held;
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
    if (std::optional<QString> show = takeInText(state, std::move(piece), isDelta))
        co_await deliver(state, *show);
}

std::optional<QString> BotOrchestrator::takeInText(RelayState &state, QString piece, bool isDelta)
{
    state.anyTextReceived = true;
    if (isDelta)
        state.deltaReceived = true;
    if (piece.isEmpty())
        return std::nullopt;
    QString text = piece;
    if (!state.reactionChecked) {
        std::optional<QString> rest = reactionStep(state, piece);
        if (!rest || rest->isEmpty())
            return std::nullopt;
        text = *rest;
    }
    state.fullText += text;
    QString show;
    holdbackStep(state, text, &show);
    if (show.trimmed().isEmpty())
        return std::nullopt;
    return show;
}

void BotOrchestrator::takeWaitingText(RelayState &state, QString &piece, bool all)
{
    using Kind = ClaudeStreamEvent::Kind;
    while (const ClaudeStreamEvent *next = state.stream.front()) {
        const bool isText = next->kind == Kind::text || next->kind == Kind::textDelta;
        if (!isText && !all)
            break;
        const ClaudeStreamEvent event = *state.stream.tryReceive();
        if (!isText)
            continue;
        chat(state.chatId).lastEventTime = Clock::current().now();
        // A whole text after deltas repeats them, as in the relay.
        if (event.kind == Kind::text && state.deltaReceived)
            continue;
        if (std::optional<QString> show = takeInText(state, event.text, event.kind == Kind::textDelta))
            piece += *show;
    }
    if (!state.waitRecord || !m_undelivered)
        return;
    const QString unshown = m_messageSender->unshown(state.chatId);
    const KeptWhileWaiting kept = keptWhileWaiting(state, unshown, piece);
    // Growth alone is written in bounded steps; anything else (a part showed)
    // at once, and so is the end of the answer: a kill after it loses nothing.
    if (unshown == state.waitUnshown)
        m_undelivered->keepGrown(*state.waitRecord, kept.text);
    else
        m_undelivered->keepRest(*state.waitRecord, kept.text);
    if (kept.finished)
        m_undelivered->flush();
    state.waitUnshown = unshown;
}

BotOrchestrator::KeptWhileWaiting BotOrchestrator::keptWhileWaiting(const RelayState &state, const QString &unshown,
                                                                    const QString &piece) const
{
    using Kind = ClaudeStreamEvent::Kind;
    // Past the events bound what follows is not known: the record is a note,
    // as it is past the text bound.
    constexpr std::size_t maxEvents = 10000;
    QString behind;
    bool deltas = state.deltaReceived;
    bool finished = false;
    bool cut = false;
    std::size_t seen = 0;
    state.stream.forEachPending([&](const ClaudeStreamEvent &event) {
        if (seen++ == maxEvents) {
            cut = true;
            return false;
        }
        // A whole text after deltas repeats them, as in the relay.
        if (event.kind == Kind::textDelta || (event.kind == Kind::text && !deltas)) {
            deltas = deltas || event.kind == Kind::textDelta;
            behind += event.text;
        }
        finished = finished || event.kind == Kind::done || event.kind == Kind::error;
        return behind.size() <= UndeliveredAnswers::kMaxAnswerLength;
    });
    if (cut)
        return {std::nullopt, false};
    QString kept = unshown + piece;
    if (behind.isEmpty())
        return {kept, finished};
    behind.prepend(state.holdback);
    for (const QString &tag : outputTags())
        behind.remove(tag);
    return {kept + behind, finished};
}

QCoro::Task<bool> BotOrchestrator::waitWithPiece(RelayState &state, QString &piece, PieceWait wait,
                                                 std::stop_token turnEnds)
{
    // On disk while it waits: the bot's stop, a quit or a kill does not lose it.
    if (!state.waitRecord && m_undelivered) {
        state.waitUnshown = m_messageSender->unshown(state.chatId);
        state.waitRecord = m_undelivered->keep(state.chatId, keptWhileWaiting(state, state.waitUnshown, piece).text);
    }
    for (;;) {
        takeWaitingText(state, piece, false);
        std::stop_source woken;
        const std::stop_callback byTurn(turnEnds, [&woken] { woken.request_stop(); });
        // Each event wakes it: text next in line joins the piece, text behind
        // anything else the record (the relay takes it in turn once the piece went).
        state.stream.watchSends([&woken] { woken.request_stop(); });
        const auto unwatch = qScopeGuard([&state] { state.stream.watchSends({}); });
        const bool mayGo = co_await wait(woken.get_token());
        if (mayGo)
            co_return true;
        if (turnEnds.stop_requested() || m_isStopped)
            co_return false;
    }
}

QCoro::Task<> BotOrchestrator::deliver(RelayState &state, QString text)
{
    const std::int64_t chatId = state.chatId;
    // A piece before it did not go: this one waits behind it.
    if (!state.unsent.isEmpty()) {
        state.unsent += text;
        co_return;
    }
    const TurnEnds turnEnds(m_messageSender->stopToken(), state.token, state.run->stopped.get_token());
    // Nothing of this answer goes before the answers a newer prompt cut off.
    if (chat(chatId).unshown.pending()) {
        PieceWait olderShown = [this, chatId](std::stop_token woken) { return olderAnswersShown(chatId, woken); };
        const bool mayGo = co_await waitWithPiece(state, text, std::move(olderShown), turnEnds.token());
        if (!mayGo) {
            state.unsent += text;
            co_return;
        }
    }
    int failures = 0;
    for (int attempt = 1;; ++attempt) {
        // A piece that starts a message waits out the chat's known 429 here,
        // taking in what the agent writes meanwhile: also behind text no
        // message shows yet, or past the live message's end, which the sender
        // would wait with, off the disk.
        const Clock::duration cooling = m_messageSender->cooldownLeft(chatId);
        const auto live = m_messageSender->liveMessage(chatId);
        const bool startsOne = !live || live->messageId == 0
                               || live->text.size() + text.size() > TelegramMessageSender::maxMessageLength;
        if (cooling > Clock::duration::zero() && startsOne) {
            PieceWait passes = untilPassed(Clock::current().now() + cooling);
            const bool waited = co_await waitWithPiece(state, text, std::move(passes), turnEnds.token());
            if (!waited) {
                state.unsent += text;
                co_return;
            }
        }
        const auto streamed = co_await m_messageSender->streamText(chatId, text, turnEnds.token());
        if (streamed) {
            forgetRecord(std::exchange(state.waitRecord, std::nullopt));
            co_return;
        }
        // The turn ended while the piece waited for the chat: it goes once the
        // chat opens, if a newer prompt ended the turn.
        if (turnEnds.reached() && streamed.error().isCancellation()) {
            state.unsent += text;
            co_return;
        }
        output(QStringLiteral("[send-error] append chat=%1 attempt=%2 err=%3")
                   .arg(chatId)
                   .arg(attempt)
                   .arg(streamed.error().description()));
        // Telegram only asked to wait: the piece waits for as long as the turn
        // lasts. Other failures are tried twice.
        const bool rateLimited = streamed.error().kind() == TelegramError::Kind::rateLimited;
        if (!rateLimited && ++failures == 2)
            break;
        const Clock::duration wait = retryWait(m_timings.deliveryRetry, streamed.error());
        if (rateLimited) {
            PieceWait passes = untilPassed(Clock::current().now() + wait);
            const bool waited = co_await waitWithPiece(state, text, std::move(passes), turnEnds.token());
            if (!waited) {
                state.unsent += text;
                co_return;
            }
        } else {
            co_await sleepFor(wait, m_messageSender->stopToken());
        }
    }
    forgetRecord(std::exchange(state.waitRecord, std::nullopt));
    co_await sendParts(chatId, deliveryErrorNotice(),
                       std::nullopt, QStringLiteral("chunk-delivery-error"), Delivery::partOfTurn, turnEnds.token());
}

QCoro::Task<> BotOrchestrator::toolUseStep(RelayState &state, ToolUseRequest request)
{
    output(QStringLiteral("[tool] ") + request.name);
    if (!state.toolsUsed.contains(request.name))
        state.toolsUsed << request.name;
    // What was said before the tool runs is heard before it runs; then the chat
    // sees typing again while the turn goes on.
    const int spokenBefore = state.spokenVoiceChunks;
    const TurnEnds turnEnds(m_messageSender->stopToken(), state.token, state.run->stopped.get_token());
    // Nothing of this turn goes before the answers a newer prompt cut off.
    bool mayGo = true;
    if (m_voiceSynthesizer || m_permissionStrategy != ToolPermissionStrategy::autoAllow)
        mayGo = co_await olderAnswersShown(state.chatId, turnEnds.token());
    if (mayGo)
        co_await speakCompletedVoiceChunks(state.chatId, state.fullText, state.spokenVoiceChunks, turnEnds.token());
    if (state.spokenVoiceChunks != spokenBefore && !sendingIsOver(state.token)
        && !state.run->stoppedOnPurpose)
        m_typingIndicator->start(state.chatId, QStringLiteral("typing"));
    if (m_permissionStrategy == ToolPermissionStrategy::autoAllow) {
        if (!state.run->runner->sendPermissionResponse(true, std::nullopt))
            output(QStringLiteral("[tool] failed to send allow for %1 — stdin already closed").arg(request.name));
        output(QStringLiteral("[tool allow] ") + request.name);
        co_return;
    }
    // Once the bot or this turn is being stopped nobody is asked: a question now
    // would wait unanswered until its time-out.
    bool allowed = false;
    if (!m_isStopped && !state.run->stoppedOnPurpose && mayGo)
        allowed = co_await m_permissionHandler->requestPermission(state.chatId, state.userId, request.id, request.name,
                                                                  request.input);
    const QString verb = allowed ? QStringLiteral("allow") : QStringLiteral("deny");
    const std::optional<QString> message =
        allowed ? std::nullopt : std::optional<QString>(QStringLiteral("User denied this action"));
    if (!state.run->runner->sendPermissionResponse(allowed, message))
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
    const TurnEnds turnEnds(m_messageSender->stopToken(), state.token, state.run->stopped.get_token());
    for (int i = 0; i < screenshots; ++i) {
        const auto captured = captureScreenshot();
        if (captured) {
            documents << *captured;
            captures << *captured;
            output(QStringLiteral("[screenshot] captured: ") + *captured);
        } else {
            output(QStringLiteral("[screenshot] capture failed: ") + captured.error().description());
            const bool mayGo = co_await olderAnswersShown(chatId, turnEnds.token());
            if (mayGo)
                co_await sendText(chatId, QStringLiteral("Screenshot failed: ") + captured.error().description(), std::nullopt,
                              QStringLiteral("screenshot-error"), turnEnds.token());
        }
    }
    const FileParseResult files = parseFileTags(text);
    documents << files.filePaths;

    chat(chatId).dropRun(state.run.get());

    auto finish = std::make_shared<TaskHandle>();
    chat(chatId).setFinishing(finish);
    // A turn stopped on purpose (/stop, /new, a newer prompt) ends its stream
    // too: what it wrote still shows, but none of its files or voice notes go.
    if (state.run->stoppedOnPurpose)
        finish->requestStop();
    const bool summarize = !state.run->takenBack;
    finish->adopt(removingScreenshotsAfter(finishTurn(weak_from_this(), chatId, files.textContent, documents, keyboard,
                                                     state.spokenVoiceChunks, state.fullText, state.startedAt,
                                                     state.toolsUsed, state.inputTokens, state.outputTokens, summarize,
                                                     !state.unsent.isEmpty(), state.token, finish->token()),
                                          captures));
    state.finishTask = finish;
    state.turnFinished = true;
}

QCoro::Task<> BotOrchestrator::finishTurn(std::weak_ptr<BotOrchestrator> weak, std::int64_t chatId, QString text,
                                          QStringList documents, std::optional<TGInlineKeyboardMarkup> keyboard,
                                          int spokenVoiceChunks, QString fullText, Clock::time_point startedAt,
                                          QStringList toolsUsed, std::int64_t inputTokens, std::int64_t outputTokens,
                                          bool summarize, bool answerHeld, std::stop_token turnToken,
                                          std::stop_token finishToken)
{
    auto self = weak.lock();
    if (!self)
        co_return;
    // Cut short by the turn's stop (the bot's) or by /stop, /new or a newer prompt.
    std::stop_source cutShort;
    const std::stop_callback byTurn(turnToken, [&cutShort] { cutShort.request_stop(); });
    const std::stop_callback byChat(finishToken, [&cutShort] { cutShort.request_stop(); });
    const std::stop_token token = cutShort.get_token();
    // Ended waiting for the answers a newer prompt cut off: what it holds goes
    // after them, and it is not summed up.
    const bool mayGo = co_await self->olderAnswersShown(chatId, token);
    if (!mayGo)
        co_return;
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

    // A turn stopped by /stop, /new or a newer prompt still sums up what it did,
    // once its answer showed; the bot's own stop ends everything it would still send.
    if (!summarize || self->m_isStopped || turnToken.stop_requested())
        co_return;
    if (token.stop_requested() && (answerHeld || !self->m_messageSender->unshown(chatId).trimmed().isEmpty()))
        co_return;
    const double elapsed = secondsBetween(startedAt, Clock::current().now());
    if (elapsed >= 2.0 || !toolsUsed.isEmpty())
        co_await self->sendText(chatId, sessionSummaryLine(inputTokens, outputTokens, toolsUsed, elapsed), std::nullopt,
                                QStringLiteral("session-summary"), token);
}

QCoro::Task<> BotOrchestrator::finishLiveMessage(std::int64_t chatId, std::optional<TGInlineKeyboardMarkup> keyboard,
                                                 QString label, std::stop_token token)
{
    // The wait before trying again ends with the bot's stop or `token`.
    std::stop_source waitEnds;
    const std::stop_callback bySender(m_messageSender->stopToken(), [&waitEnds] { waitEnds.request_stop(); });
    const std::stop_callback byCaller(token, [&waitEnds] { waitEnds.request_stop(); });
    // What Telegram holds back (the chat waits out a 429) is kept on disk until
    // Telegram shows it, so the bot's stop, a quit, a kill, or a wait cut short
    // here does not lose it: the next start sends what is still kept. Only what
    // the message does not show yet: the next start sends it as a message of
    // its own, after the one that shows the rest.
    std::optional<std::uint64_t> kept;
    const auto keepWhileItWaits = [this, chatId, &kept] {
        if (kept || !m_undelivered || m_messageSender->cooldownLeft(chatId) <= Clock::duration::zero())
            return;
        const QString unshown = m_messageSender->unshown(chatId);
        if (!unshown.trimmed().isEmpty())
            kept = m_undelivered->keep(chatId, unshown);
    };
    // Shown, or failed for good like any final edit (logged, the message left
    // as last shown): a later start must not send it out of its place.
    const auto settled = [this, &kept] {
        if (kept && m_undelivered)
            m_undelivered->forget(*kept);
    };
    // Cut short by the turn's end: the turn's close decides what becomes of it
    // (a newer prompt sends it on, a stop drops it, the bot's stop keeps it).
    const auto cut = [this, chatId, &kept] {
        if (kept)
            m_cutFinishRecords[chatId] = *kept;
    };
    // A deferred edit still in flight may meet the 429 the final edit then waits out.
    co_await m_messageSender->settleDeferredEdit(chatId);
    keepWhileItWaits();
    int failures = 0;
    for (int attempt = 1;; ++attempt) {
        const auto finished = co_await m_messageSender->finalize(chatId, keyboard, waitEnds.get_token());
        if (finished) {
            settled();
            co_return;
        }
        if (waitEnds.stop_requested() && finished.error().isCancellation()) {
            cut();
            co_return;
        }
        keepWhileItWaits();
        output(QStringLiteral("[send-error] %1 finish chat=%2 attempt=%3 err=%4")
                   .arg(label)
                   .arg(chatId)
                   .arg(attempt)
                   .arg(finished.error().description()));
        // The reply's last edit and its last parts wait out every retry_after;
        // other failures are tried twice.
        if (finished.error().kind() != TelegramError::Kind::rateLimited && ++failures == 2) {
            settled();
            co_return;
        }
        const bool waited = co_await sleepFor(retryWait(m_timings.finishRetry, finished.error()), waitEnds.get_token());
        if (!waited) {
            cut();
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
                co_await sendText(chatId, message, std::nullopt, QStringLiteral("file-validation"), token);
            } else {
                output(QStringLiteral("[file] send failed chat=%1 path=%2 err=%3").arg(chatId).arg(path, message));
                co_await sendText(chatId, QStringLiteral("Failed to send file: ") + message, std::nullopt,
                                  QStringLiteral("file-send"), token);
            }
            continue;
        }
        const auto read = readFileToSend(*location, m_config.projectDir);
        if (!read && read.error().isValidationFailure()) {
            const QString message = read.error().userMessage();
            output(QStringLiteral("[file] validation failed chat=%1 path=%2 err=%3").arg(chatId).arg(path, message));
            co_await sendText(chatId, message, std::nullopt, QStringLiteral("file-validation"), token);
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
                          QStringLiteral("file-send"), token);
    }
}

} // namespace tessivane
