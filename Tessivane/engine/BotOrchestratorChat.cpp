// The turn state of one chat, and the rules it keeps (see the header).
#include "Tessivane/engine/BotOrchestratorChat.h"

#include "Tessivane/agent/ClaudeCodeRunner.h"
#include "Tessivane/base/TaskHandle.h"

#include <algorithm>
#include <iterator>

namespace tessivane {

void AgentRun::stopOnPurpose(RunEnd why)
{
    end(why);
    stoppedOnPurpose = true;
    stopped.request_stop();
    runner->stop();
    if (auto end = inputEnd.lock())
        end->requestStop();
}

// ---- arrival ----

void ChatTurns::takeInHand(std::uint64_t arrival, std::shared_ptr<const TGUpdate> update, bool command)
{
    if (update)
        m_updates[arrival] = std::move(update);
    m_inHand.insert(arrival);
    if (command)
        m_commandsInHand.insert(arrival);
}

void ChatTurns::placed(std::uint64_t arrival)
{
    m_commandsInHand.erase(arrival);
    if (m_inHand.erase(arrival) != 0)
        wakeWaiters();
}

void ChatTurns::forget(std::uint64_t arrival)
{
    m_updates.erase(arrival);
    placed(arrival);
}

std::shared_ptr<const TGUpdate> ChatTurns::updateOf(std::uint64_t arrival) const
{
    const auto it = m_updates.find(arrival);
    return it == m_updates.end() ? nullptr : it->second;
}

bool ChatTurns::othersInHand(std::uint64_t arrival) const
{
    // One sent before the newest stop never runs, so nobody waits for it (a
    // note the stop ended may take long to transcribe); a command still takes
    // effect, before any prompt sent after it.
    return std::any_of(m_inHand.begin(), m_inHand.end(), [this, arrival](std::uint64_t a) {
        return a != arrival && (!stoppedBefore(a) || m_commandsInHand.contains(a));
    });
}

bool ChatTurns::commandInHandBefore(std::uint64_t arrival) const
{
    return !m_commandsInHand.empty() && *m_commandsInHand.begin() < arrival;
}

// ---- claims ----

void ChatTurns::claim(std::uint64_t arrival)
{
    m_claims.insert(arrival);
    // A lasting claim makes every older one moot, however late it was made (an
    // older message may be slower to be admitted).
    m_lastingClaim = std::max(m_lastingClaim, arrival);
    m_claims.erase(m_claims.begin(), m_claims.lower_bound(m_lastingClaim));
}

std::uint64_t ChatTurns::newestClaim() const
{
    return m_claims.empty() ? 0 : *m_claims.rbegin();
}

void ChatTurns::beginPreparing(std::uint64_t arrival)
{
    // A claim that may yet be given back; older claims stay until it is settled.
    if (arrival > m_lastingClaim)
        m_claims.insert(arrival);
    m_preparing.insert(arrival);
    m_preparingStops.try_emplace(arrival);
}

std::stop_token ChatTurns::preparingEnd(std::uint64_t arrival) const
{
    const auto it = m_preparingStops.find(arrival);
    return it == m_preparingStops.end() ? std::stop_token() : it->second.get_token();
}

void ChatTurns::endPreparing(std::uint64_t arrival, bool failed)
{
    m_preparingStops.erase(arrival);
    if (m_preparing.erase(arrival) == 0)
        return;
    if (failed) {
        // The turn goes back to the newest claim still standing, and no newer
        // prompt waits for this one while its notice goes out.
        m_claims.erase(arrival);
        m_inHand.erase(arrival);
        m_commandsInHand.erase(arrival);
    } else {
        claim(arrival);
    }
    wakeWaiters();
}

TurnStanding ChatTurns::standingOf(std::uint64_t ticket) const
{
    if (stoppedBefore(ticket))
        return TurnStanding::givesWay;
    const std::uint64_t newest = newestClaim();
    if (newest == ticket)
        return TurnStanding::holds;
    if (newest < ticket || !m_preparing.contains(newest))
        return TurnStanding::givesWay;
    return TurnStanding::undecided;
}

// ---- waiting prompts ----

bool ChatTurns::enqueue(std::uint64_t ticket, WaitingPrompt prompt)
{
    if (stoppedBefore(ticket))
        return false;
    m_waiting.insert_or_assign(ticket, std::move(prompt));
    return true;
}

void ChatTurns::park(std::uint64_t ticket, bool botStopping)
{
    const auto own = m_waiting.find(ticket);
    // Taken along by the newer turn already, or ended by a stop.
    if (own == m_waiting.end())
        return;
    // The bot's stop leaves the update open for the next start. Given way to a
    // stop, or too late for the newer turn that already runs: it goes.
    if (botStopping || newestIsStop() || stoppedBefore(ticket) || m_startedTicket > ticket)
        m_waiting.erase(own);
}

std::vector<std::pair<std::uint64_t, WaitingPrompt>> ChatTurns::startTurn(std::uint64_t ticket, WaitingPrompt own,
                                                                          std::shared_ptr<AgentRun> run)
{
    m_startedTicket = std::max(m_startedTicket, ticket);
    m_waiting.erase(ticket);
    std::vector<std::pair<std::uint64_t, WaitingPrompt>> taken;
    for (auto it = m_waiting.begin(); it != m_waiting.end() && it->first < ticket;) {
        taken.emplace_back(it->first, std::move(it->second));
        it = m_waiting.erase(it);
    }
    taken.emplace_back(ticket, std::move(own));
    if (taken.size() > 1 && m_takenBackFrom)
        run->sessionPoint = m_takenBackFrom;
    m_takenBackFrom.reset();
    m_unacknowledged = Unacknowledged{ticket, run.get(), taken};
    return taken;
}

std::vector<std::int64_t> ChatTurns::acknowledge(const AgentRun *run)
{
    std::vector<std::int64_t> handled;
    if (!m_unacknowledged || m_unacknowledged->run != run)
        return handled;
    for (const auto &[arrival, prompt] : m_unacknowledged->prompts) {
        if (prompt.updateId)
            handled.push_back(*prompt.updateId);
    }
    m_unacknowledged.reset();
    return handled;
}

std::vector<std::int64_t> ChatTurns::takeBackUnacknowledged()
{
    if (!m_unacknowledged)
        return {};
    // Its run is over already (it ended before its agent began): the turn had
    // its outcome, and its messages are handled as when it ends.
    if (!m_run || m_run.get() != m_unacknowledged->run)
        return acknowledge(m_unacknowledged->run);
    for (auto &[arrival, prompt] : m_unacknowledged->prompts)
        m_waiting.insert_or_assign(arrival, std::move(prompt));
    m_unacknowledged.reset();
    // It never began: it has nothing to sum up, and what its agent says late
    // is not shown (it was stopped; its prompts run with the newer one).
    m_run->takenBack = true;
    // Its prompt may be in the session already: the newer turn starts from
    // where this run did. A run that never opened leaves the session as it is.
    m_takenBackFrom = m_run->sessionPoint;
    return {};
}

std::vector<std::int64_t> ChatTurns::endTurn(std::uint64_t ticket, bool botStopping)
{
    if (!m_unacknowledged || m_unacknowledged->ticket != ticket)
        return {};
    if (botStopping) {
        m_unacknowledged.reset();
        return {};
    }
    return acknowledge(m_unacknowledged->run);
}

void ChatTurns::moveUnacknowledged(const AgentRun *from, const AgentRun *to)
{
    if (m_unacknowledged && m_unacknowledged->run == from)
        m_unacknowledged->run = to;
}

bool ChatTurns::holdsOpen(std::int64_t updateId) const
{
    const auto hasIt = [updateId](const WaitingPrompt &prompt) { return prompt.updateId == updateId; };
    if (std::any_of(m_waiting.begin(), m_waiting.end(), [&](const auto &entry) { return hasIt(entry.second); }))
        return true;
    return m_unacknowledged
        && std::any_of(m_unacknowledged->prompts.begin(), m_unacknowledged->prompts.end(),
                       [&](const auto &entry) { return hasIt(entry.second); });
}

std::vector<std::int64_t> ChatTurns::unacknowledgedUpdates(const AgentRun *run) const
{
    std::vector<std::int64_t> updates;
    if (!m_unacknowledged || m_unacknowledged->run != run)
        return updates;
    for (const auto &[arrival, prompt] : m_unacknowledged->prompts) {
        if (prompt.updateId)
            updates.push_back(*prompt.updateId);
    }
    return updates;
}

std::vector<std::int64_t> ChatTurns::dropWaitingBefore(std::uint64_t arrival)
{
    std::vector<std::int64_t> handled;
    for (auto it = m_waiting.begin(); it != m_waiting.end() && it->first < arrival;) {
        if (it->second.updateId)
            handled.push_back(*it->second.updateId);
        it = m_waiting.erase(it);
    }
    return handled;
}

ChatTurns::Stopped ChatTurns::stop(std::uint64_t arrival)
{
    // A prompt that came before the stop and still waits to start never runs,
    // not even with a newer prompt that has the turn already.
    Stopped stopped{dropWaitingBefore(arrival), false};
    m_newestStop = std::max(m_newestStop, arrival);
    // Nor is a session point kept for them: after /new no session comes back.
    m_takenBackFrom.reset();
    // Nor does one still in hand (being admitted, fetched or transcribed): the
    // stop is its outcome, so a restart never runs it. A command among them is
    // not: it stays open until it is applied, by this start or the next.
    std::set<std::uint64_t> before;
    std::set_difference(m_inHand.begin(), m_inHand.lower_bound(arrival), m_commandsInHand.begin(),
                        m_commandsInHand.end(), std::inserter(before, before.end()));
    before.insert(m_preparing.begin(), m_preparing.lower_bound(arrival));
    for (std::uint64_t earlier : before) {
        if (const auto update = updateOf(earlier))
            stopped.handled.push_back(update->updateId);
    }
    // A note being transcribed ends with it.
    for (auto it = m_preparingStops.begin(); it != m_preparingStops.end() && it->first < arrival; ++it)
        it->second.request_stop();
    wakeWaiters();
    // A prompt sent after the stop took its turn already (the stop was slower
    // to be admitted): that turn is not the one the stop meant to end.
    if (m_lastingClaim > arrival)
        return stopped;
    claim(arrival);
    // So is a turn whose agent has not begun yet, even if the bot stops before
    // it winds down: the stop is its messages' outcome.
    if (m_unacknowledged) {
        const std::vector<std::int64_t> turn = acknowledge(m_unacknowledged->run);
        stopped.handled.insert(stopped.handled.end(), turn.begin(), turn.end());
    }
    stopped.endsTurn = true;
    return stopped;
}

bool ChatTurns::turnIsOver(std::uint64_t ticket, const AgentRun *run) const
{
    return newestClaim() != ticket || run->stoppedOnPurpose || m_run.get() != run;
}

// ---- runs and tasks ----

std::shared_ptr<AgentRun> ChatTurns::setRun(std::shared_ptr<AgentRun> run)
{
    return std::exchange(m_run, std::move(run));
}

void ChatTurns::dropRun(const AgentRun *run)
{
    if (m_run.get() == run)
        m_dropped = std::exchange(m_run, nullptr);
}

void ChatTurns::endRun(RunEnd why)
{
    if (m_run)
        m_run->stopOnPurpose(why);
    else if (const auto dropped = m_dropped.lock())
        dropped->end(why);
}

void ChatTurns::takeAndEndRun(RunEnd why)
{
    endRun(why);
    m_run.reset();
}

void ChatTurns::endActiveTask(const std::shared_ptr<TaskHandle> &task)
{
    if (m_activeTask == task)
        m_activeTask.reset();
}

void ChatTurns::stopFinishing()
{
    if (auto finishing = m_finishing.lock())
        finishing->requestStop();
    m_finishing.reset();
}

void ChatTurns::wakeWaiters()
{
    for (const QPointer<Wakeup> &waiter : std::exchange(m_waiters, {})) {
        if (waiter)
            waiter->wake();
    }
}

ChatRecords::ChatRecords()
    : m_kept(std::make_shared<Kept>())
{
}

std::shared_ptr<ChatTurns> ChatRecords::hold(std::int64_t chatId)
{
    std::weak_ptr<ChatTurns> &entry = m_kept->records[chatId];
    if (auto held = entry.lock())
        return held;
    // Gone with its last hold: the entry goes, and the count of arrivals stays.
    auto gone = [kept = std::weak_ptr<Kept>(m_kept), chatId](ChatTurns *turns) {
        if (const auto records = kept.lock()) {
            records->arrivalsLetGo = std::max(records->arrivalsLetGo, turns->lastArrival());
            if (const auto it = records->records.find(chatId); it != records->records.end() && it->second.expired())
                records->records.erase(it);
        }
        delete turns;
    };
    std::shared_ptr<ChatTurns> made(new ChatTurns(m_kept->arrivalsLetGo), std::move(gone));
    entry = made;
    return made;
}

std::shared_ptr<ChatTurns> ChatRecords::find(std::int64_t chatId) const
{
    const auto it = m_kept->records.find(chatId);
    return it == m_kept->records.end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<ChatTurns>> ChatRecords::live() const
{
    std::vector<std::shared_ptr<ChatTurns>> chats;
    chats.reserve(m_kept->records.size());
    for (const auto &[chatId, entry] : m_kept->records) {
        if (auto held = entry.lock())
            chats.push_back(std::move(held));
    }
    return chats;
}

std::size_t ChatRecords::size() const
{
    return m_kept->records.size();
}

bool RecentSenders::insert(std::int64_t userId)
{
    if (!m_known.insert(userId).second)
        return false;
    m_order.push_back(userId);
    if (m_order.size() > m_capacity) {
        m_known.erase(m_order.front());
        m_order.pop_front();
    }
    return true;
}

void RecentSenders::clear()
{
    m_known.clear();
    m_order.clear();
}

} // namespace tessivane
