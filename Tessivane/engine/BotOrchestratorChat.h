#pragma once

#include "Tessivane/base/Clock.h"
#include "Tessivane/base/Wakeup.h"
#include "Tessivane/telegram/TelegramTypes.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <unordered_set>
#include <vector>

namespace tessivane {

class ClaudeCodeRunning;
class TaskHandle;

// Work done while a turn runs (staging a received file); its result is the
// prompt to use if the turn has to start again. The token stops it when the
// turn is stopped or superseded.
using TurnFollowUp = std::function<QCoro::Task<std::optional<QString>>(std::shared_ptr<ClaudeCodeRunning> runner,
                                                                       std::stop_token token)>;

// What ended a run on purpose.
enum class RunEnd {
    none,
    newerPrompt, // what it wrote and the chat has not shown still goes
    stop,        // /stop, /new, the buttons, the bot's stop: nothing more of it goes
};

// One run of the agent bridge for a chat, and what the engine knows of it.
struct AgentRun {
    std::shared_ptr<ClaudeCodeRunning> runner;
    // Stopped on purpose (a newer prompt, /stop, /new, the bot's stop): its
    // early errors are never taken for a failed resume, nobody is asked about
    // its tools, and none of its files or voice notes go out.
    bool stoppedOnPurpose = false;
    // Taken back before its agent began: its prompts run with a newer turn, and
    // nothing it says late is shown or summed up.
    bool takenBack = false;
    // The end of its input (a file still being staged), stopped with it.
    std::weak_ptr<TaskHandle> inputEnd;
    // Where the chat's session stood when it opened: the session it resumed
    // (none: a new one) and, once the bridge says, that session's last message
    // then. A run that takes over a taken-back run's prompts starts from there,
    // so the session never holds them twice.
    struct SessionPoint {
        std::optional<QString> sessionId;
        QString lastMessage;
    };
    std::optional<SessionPoint> sessionPoint;
    // Stopped with stopOnPurpose: its reply's waits for Telegram end.
    std::stop_source stopped;
    // The place in the chat's order of the newest prompt it answers.
    std::uint64_t ticket = 0;
    // The first ending counts: a stop for a newer prompt that comes while this
    // run still closes does not make its cut-off answer a stopped one.
    RunEnd endedBy = RunEnd::none;

    void end(RunEnd why)
    {
        if (endedBy == RunEnd::none)
            endedBy = why;
    }
    // Stops the bridge and the work still feeding its input.
    void stopOnPurpose(RunEnd why);
};

// A prompt of the chat that waits to run, alone or with a newer one.
struct WaitingPrompt {
    QString prompt;
    TurnFollowUp followUp;
    std::optional<std::int64_t> updateId;
};

// Where a prompt stands in its chat's order.
enum class TurnStanding {
    holds,    // it is the newest claim: it runs
    givesWay, // a newer message runs instead (or a stop ended it)
    undecided // a newer media message still being prepared may give the turn back
};

// Answers of turns a newer prompt ended before the chat showed all they wrote,
// and those the last run finished but Telegram had not taken when the bot
// stopped (first, at the start). They go out in the order they came, each
// once, as soon as the chat takes them, and before anything of a newer turn;
// a fresh session drops them.
struct UnshownAnswers {
    // One kept from the last run: it goes only while its asker may still use
    // the bot, and one that cannot go waits, with the chat's later ones from
    // the last run, for the next start (UndeliveredAnswers counts the starts).
    struct LastRun {
        std::int64_t asker = 0;
        bool note = false; // the notice that answers could not be kept
    };
    struct Answer {
        std::uint64_t id = 0;
        QString text;
        // Its entry in the record kept on disk until it shows.
        std::optional<std::uint64_t> record;
        std::optional<LastRun> lastRun = std::nullopt;
        // In place of answers dropped past the bound: the chat is told that
        // part of the response may be missing.
        bool notice = false;
        // The place in the chat's order of the newest prompt it answers (0:
        // the last run's): a fresh session drops only answers older than it.
        std::uint64_t turn = 0;
    };
    std::deque<Answer> waiting;
    std::uint64_t lastId = 0;
    // They are on their way: the front one goes out now.
    bool sending = false;
    // The sending, which the bot's stop waits for: what Telegram took by then
    // is no longer kept on disk.
    std::shared_ptr<TaskHandle> task;
    // Stopped when a fresh session drops them; then made anew.
    std::stop_source dropped;
    // The arrival of the newest fresh session: answers of turns before it are
    // dropped, also those of turns still closing then.
    std::uint64_t freshSince = 0;

    bool pending() const { return sending || !waiting.empty(); }
};

// The turn state of one chat. Every message and button press of the chat is
// numbered as it arrives ("arrival"); a prompt claims the chat's turn with its
// number, and only the newest claim runs. The record keeps these rules itself:
//
// 1. Arrivals count up from 1; every number below lies at or under `lastArrival`.
// 2. The claims standing are the newest lasting claim (never given back: a text,
//    a stop, a prepared media message) and the claims of media messages newer
//    than it that are still being prepared (they may yet give the turn back).
//    The newest claim standing holds the turn.
// 3. No prompt older than the newest stop ever runs: it is not kept waiting,
//    not taken along, and its update is handled (the stop's reply is its
//    outcome). Prompts a newer turn already runs with stay with that turn.
// 4. A prompt waits from when it asks for the turn until it runs alone, runs
//    taken along by a newer turn, or is dropped. A waiting prompt and every
//    prompt of the unacknowledged turn keep their update open (holdsOpen);
//    a dropped one is handled, unless the bot is stopping.
// 5. The unacknowledged turn is the chat's running turn whose agent has not
//    begun on its prompts; acknowledging it (or the stop that ends it) marks its
//    updates handled, taking it back returns its prompts to `waiting`.
// 6. Messages in hand are those numbered but not yet in line (being admitted,
//    rate-checked, downloaded or transcribed); a newer prompt waits for them,
//    unless they came before the newest stop. A stop handles the updates of
//    the prompts and media before it (the stop's reply is their outcome) and
//    ends the preparing of the media among them. A command in hand is not the
//    stop's to settle: it stays open until it is applied (or, if the bot stops
//    first, until the next start applies it), and newer prompts wait for it
//    across a stop too; so does a newer model choice, which the command
//    (/new, /start) would otherwise undo.
// 7. The record lives exactly as long as something holds it (the engine hands
//    out shared holds): each message or press of the chat from its arrival
//    until its handling ends, the chat's turn while it runs, and the sending of
//    its unshown answers (those of the last run from the start). What it keeps
//    belongs to them; only the count of arrivals outlives it, and a later
//    record numbers after it.
// A prompt that must wait for the order to settle waits on the chat's waiters;
// placed(), endPreparing() and stop() wake them.
class ChatTurns {
public:
    // Numbers its arrivals after `arrivalsBefore` (those of a record let go).
    explicit ChatTurns(std::uint64_t arrivalsBefore = 0)
        : m_lastArrival(arrivalsBefore)
    {
    }

    // ---- arrival ----
    std::uint64_t takeArrival() { return ++m_lastArrival; }
    std::uint64_t lastArrival() const { return m_lastArrival; }
    // A message (with its update) or a Stop/New Session press now in hand;
    // `command` when the message is one of the engine's commands.
    void takeInHand(std::uint64_t arrival, std::shared_ptr<const TGUpdate> update, bool command = false);
    // It took its place in line, or never will (refused, a command, failed media).
    void placed(std::uint64_t arrival);
    // Its handling ended: its update is no longer looked up.
    void forget(std::uint64_t arrival);
    std::shared_ptr<const TGUpdate> updateOf(std::uint64_t arrival) const;
    bool othersInHand(std::uint64_t arrival) const;
    // A command that came before `arrival` is not applied yet.
    bool commandInHandBefore(std::uint64_t arrival) const;
    // The press of `arrival` chose the chat's model. A command that came before
    // it but is applied after it (it waited for the bot's name) leaves that model.
    void modelChosen(std::uint64_t arrival) { m_modelChosen = std::max(m_modelChosen, arrival); }
    bool modelChosenAfter(std::uint64_t arrival) const { return m_modelChosen > arrival; }

    // ---- claims ----
    void claim(std::uint64_t arrival);
    std::uint64_t newestClaim() const;
    // A media message claims on arrival but may give the claim back if it fails;
    // one that a stop ended already is never begun.
    void beginPreparing(std::uint64_t arrival);
    // Stopped by a stop that came after the media message: its preparing ends.
    std::stop_token preparingEnd(std::uint64_t arrival) const;
    void endPreparing(std::uint64_t arrival, bool failed);
    TurnStanding standingOf(std::uint64_t ticket) const;
    // The newest claim is a stop: nothing is on its way any more.
    bool newestIsStop() const { return m_newestStop != 0 && newestClaim() == m_newestStop; }
    // The prompt is older than the chat's newest stop: it never runs.
    bool stoppedBefore(std::uint64_t ticket) const { return ticket < m_newestStop; }

    // ---- waiting prompts ----
    // The prompt asks for the turn; false (and nothing kept) when a stop came after it.
    bool enqueue(std::uint64_t ticket, WaitingPrompt prompt);
    // The prompt gave way: kept for the newer prompt that runs, or dropped (a
    // stop, the bot's stop, a turn that already started without it).
    void park(std::uint64_t ticket, bool botStopping);
    // The prompt's turn starts on `run`: the older waiting prompts run with it,
    // in the order they came, and the turn is unacknowledged until its agent begins.
    std::vector<std::pair<std::uint64_t, WaitingPrompt>> startTurn(std::uint64_t ticket, WaitingPrompt own,
                                                                   std::shared_ptr<AgentRun> run);
    // The agent of `run` began (or its turn ended): the updates now handled.
    std::vector<std::int64_t> acknowledge(const AgentRun *run);
    // A newer prompt wants the turn: an unacknowledged turn still running goes
    // back to waiting (its run is taken back); one whose run is over is answered.
    // Returns the updates now handled.
    std::vector<std::int64_t> takeBackUnacknowledged();
    // The turn of `ticket` ended: answered, unless the bot is stopping.
    std::vector<std::int64_t> endTurn(std::uint64_t ticket, bool botStopping);
    // A retry on a new run carries the turn's prompts on.
    void moveUnacknowledged(const AgentRun *from, const AgentRun *to);
    bool holdsOpen(std::int64_t updateId) const;
    // The open updates of the unacknowledged turn while `run` runs it.
    std::vector<std::int64_t> unacknowledgedUpdates(const AgentRun *run) const;

    // A stop (/stop, /new, the buttons) with its arrival: the prompts older than
    // it are dropped; `endsTurn` is false when a prompt sent after it holds the
    // turn already (the stop was slower to be admitted).
    struct Stopped {
        std::vector<std::int64_t> handled;
        bool endsTurn = false;
    };
    Stopped stop(std::uint64_t arrival);

    // A stop, or a newer prompt, or the chat's run taken away: the turn holding
    // `ticket` on `run` must not go on.
    bool turnIsOver(std::uint64_t ticket, const AgentRun *run) const;

    // ---- runs and tasks ----
    const std::shared_ptr<AgentRun> &run() const { return m_run; }
    // Returns the run it replaces, if any.
    std::shared_ptr<AgentRun> setRun(std::shared_ptr<AgentRun> run);
    std::shared_ptr<AgentRun> takeRun() { return std::exchange(m_run, nullptr); }
    // Only while `run` is still the chat's. Its turn may go on closing (its
    // final edit, the end of its input), and what ends the turn meanwhile ends it.
    void dropRun(const AgentRun *run);
    // A newer prompt or a stop ends the chat's run (stopping it), or else the
    // run dropped last, whose turn may still be closing.
    void endRun(RunEnd why);
    // The same, and the chat's run is no longer the chat's.
    void takeAndEndRun(RunEnd why);
    const std::shared_ptr<TaskHandle> &activeTask() const { return m_activeTask; }
    void setActiveTask(std::shared_ptr<TaskHandle> task) { m_activeTask = std::move(task); }
    std::shared_ptr<TaskHandle> takeActiveTask() { return std::exchange(m_activeTask, nullptr); }
    // Only while `task` is still the chat's turn.
    void endActiveTask(const std::shared_ptr<TaskHandle> &task);
    // The finishing of the chat's last reply, stopped by a stop or a newer prompt.
    void setFinishing(const std::shared_ptr<TaskHandle> &finishing) { m_finishing = finishing; }
    void stopFinishing();
    // The time of the running turn's last stream event; the watchdog reads it.
    std::optional<Clock::time_point> lastEventTime;
    UnshownAnswers unshown;

    // ---- waiting for the order to settle ----
    void addWaiter(Wakeup *waiter) { m_waiters.push_back(waiter); }
    void wakeWaiters();

private:
    std::vector<std::int64_t> dropWaitingBefore(std::uint64_t arrival);

    std::uint64_t m_lastArrival = 0;
    // Claims standing (rule 2), and the newest lasting one.
    std::set<std::uint64_t> m_claims;
    std::uint64_t m_lastingClaim = 0;
    // The newest stop's arrival; 0 when none.
    std::uint64_t m_newestStop = 0;
    // The newest turn that started.
    std::uint64_t m_startedTicket = 0;
    std::set<std::uint64_t> m_preparing;
    std::map<std::uint64_t, std::stop_source> m_preparingStops;
    std::set<std::uint64_t> m_inHand;
    // Those of m_inHand that are commands (rule 6).
    std::set<std::uint64_t> m_commandsInHand;
    std::map<std::uint64_t, std::shared_ptr<const TGUpdate>> m_updates;
    // The newest press that chose a model; 0 when none.
    std::uint64_t m_modelChosen = 0;
    std::map<std::uint64_t, WaitingPrompt> m_waiting;
    struct Unacknowledged {
        std::uint64_t ticket = 0;
        const AgentRun *run = nullptr; // a retry without the session has its own
        std::vector<std::pair<std::uint64_t, WaitingPrompt>> prompts;
    };
    std::optional<Unacknowledged> m_unacknowledged;
    // Where the taken-back run started; the turn that takes its prompts starts there too.
    std::optional<AgentRun::SessionPoint> m_takenBackFrom;
    std::shared_ptr<AgentRun> m_run;
    std::weak_ptr<AgentRun> m_dropped;
    std::shared_ptr<TaskHandle> m_activeTask;
    std::weak_ptr<TaskHandle> m_finishing;
    std::vector<QPointer<Wakeup>> m_waiters;
};

// The records of a bot's chats. A record is made when a chat's message or
// press arrives and nothing holds the chat's record, and goes when its last
// hold goes; a record made later numbers its arrivals after every record gone.
class ChatRecords {
public:
    ChatRecords();
    // A hold on the chat's record, made when there is none.
    std::shared_ptr<ChatTurns> hold(std::int64_t chatId);
    // The chat's record while something holds it; null otherwise.
    std::shared_ptr<ChatTurns> find(std::int64_t chatId) const;
    // Every record alive now, held while the caller goes through them.
    std::vector<std::shared_ptr<ChatTurns>> live() const;
    std::size_t size() const;

private:
    struct Kept {
        std::map<std::int64_t, std::weak_ptr<ChatTurns>> records;
        std::uint64_t arrivalsLetGo = 0;
    };
    std::shared_ptr<Kept> m_kept;
};

// The senders told something lately (a refusal), at most `capacity` of them:
// a flood of strangers leaves a bounded record, and one pushed out by newer
// ones is told once more.
class RecentSenders {
public:
    explicit RecentSenders(std::size_t capacity)
        : m_capacity(capacity)
    {
    }
    // False when the sender is among those told already.
    bool insert(std::int64_t userId);
    void clear();
    std::size_t size() const { return m_order.size(); }

private:
    std::size_t m_capacity;
    std::unordered_set<std::int64_t> m_known;
    std::deque<std::int64_t> m_order;
};

} // namespace tessivane
