/*
 * Keeps one status message per chat through three pieces of state: ids of messages that arrived,
 * handles of first sends still under way, and counters of clears. An update notes the counters
 * when asked, waits out a pending first send, then edits the stored message or sends a new one.
 * Clearing bumps a counter before anything else, which is how a send or a waiting update learns
 * that it was overtaken. Coroutines that touch members after an await check through a QPointer
 * that the object still exists.
 */
#include "Tessivane/engine/ActivityIndicator.h"

#include "Tessivane/base/TaskHandle.h"

#include <QPointer>
#include <QStringList>

#include <optional>

namespace tessivane {

namespace {

// The request counts for as long as the returned value lives; without a budget nothing is counted.
std::optional<TelegramSendBudget::Request> counting(const std::shared_ptr<TelegramSendBudget> &budget, std::int64_t chatId)
{
    if (!budget)
        return std::nullopt;
    return TelegramSendBudget::begin(budget, chatId);
}

} // namespace

ActivityIndicator::ActivityIndicator(std::shared_ptr<TelegramAPIClient> client, QObject *parent)
    : QObject(parent)
    , m_client(std::move(client))
{
}

ActivityIndicator::~ActivityIndicator() = default;

// Joins the bot-wide and the chat's own clear count, so clearing one chat leaves updates of the
// others valid. A chat never cleared counts as 0.
ActivityIndicator::Stamp ActivityIndicator::stamp(std::int64_t chatId) const
{
    const auto it = m_chatClears.find(chatId);
    return {m_allClears, it == m_chatClears.end() ? 0 : it->second};
}

bool ActivityIndicator::hasActiveMessage(std::int64_t chatId) const
{
    return m_activeMessages.contains(chatId) || m_sending.contains(chatId);
}

QCoro::Task<> ActivityIndicator::update(std::int64_t chatId, QString text)
{
    QPointer<ActivityIndicator> self(this);
    const Stamp asked = stamp(chatId);
    // A status is of the moment: one that could not go now is not worth a wait.
    if (m_cooling && m_cooling(chatId))
        co_return;

    // The chat's first status message is on its way: wait for it, then edit it.
    while (true) {
        const auto sending = m_sending.find(chatId);
        if (sending == m_sending.end())
            break;
        // The shared copy keeps the handle alive, as sendFirst erases the map's entry before it
        // ends. The search then repeats: if that send failed, one waiter starts a new one and the
        // others must wait for it.
        std::shared_ptr<TaskHandle> pending = sending->second;
        co_await pending->wait();
        if (!self || stamp(chatId) != asked)
            co_return; // gone, or cleared after this update was asked for
    }

    if (const auto active = m_activeMessages.find(chatId); active != m_activeMessages.end()) {
        // A refused edit (same text, message deleted by the user) keeps the id.
        auto client = m_client;
        const auto counted = counting(m_budget, chatId);
        co_await client->editMessageText(chatId, active->second, std::move(text));
        co_return;
    }

    auto handle = std::make_shared<TaskHandle>();
    // Entered before sendFirst is started: a QCoro task runs at once, and its erase must find this
    // entry, or a finished send would stay listed as pending.
    m_sending[chatId] = handle;
    handle->adopt(sendFirst(chatId, std::move(text), asked));
    co_await handle->wait();
}

QCoro::Task<> ActivityIndicator::sendFirst(std::int64_t chatId, QString text, Stamp asked)
{
    QPointer<ActivityIndicator> self(this);
    auto client = m_client;
    auto counted = counting(m_budget, chatId);
    auto sent = co_await client->sendMessage(chatId, std::move(text));
    counted.reset();
    if (!self) {
        // Nobody is left to clear it.
        if (sent)
            co_await client->deleteMessage(chatId, sent->messageId);
        co_return;
    }
    // Done for failed and overtaken sends too, or later updates would keep finding a send that is
    // over.
    m_sending.erase(chatId);
    if (!sent)
        co_return; // nothing stored: the next update sends a new message
    // Asked at {0, 0} and cleared meanwhile, the chat's stamp is {0, 1}: the message is deleted
    // and its id never stored. An update asked for after the clear holds {0, 1} itself and sends
    // its own message.
    if (stamp(chatId) != asked) {
        co_await client->deleteMessage(chatId, sent->messageId);
        co_return;
    }
    m_activeMessages[chatId] = sent->messageId;
}

QCoro::Task<> ActivityIndicator::clear(std::int64_t chatId)
{
    // Counted even when no message is stored, since one may be on its way.
    ++m_chatClears[chatId];
    const auto active = m_activeMessages.find(chatId);
    if (active == m_activeMessages.end())
        co_return;
    const std::int64_t messageId = active->second;
    // Forgotten before the await, so an update during the deletion sends a new message instead of
    // editing the one going away.
    m_activeMessages.erase(active);
    auto client = m_client;
    co_await client->deleteMessage(chatId, messageId);
}

QCoro::Task<> ActivityIndicator::clearAll()
{
    QPointer<ActivityIndicator> self(this);
    ++m_allClears;
    auto client = m_client;
    // Messages that arrive while the deletions are awaited are deleted as well.
    while (!m_activeMessages.empty()) {
        // Taking the whole map leaves the member free to change during the awaits. The deletions
        // use only locals, so they finish even if the object goes.
        const auto taken = std::exchange(m_activeMessages, {});
        for (const auto &[chatId, messageId] : taken)
            co_await client->deleteMessage(chatId, messageId);
        if (!self)
            co_return;
    }
}

QString ActivityIndicator::statusText(const QString &toolName)
{
    static const std::unordered_map<QString, QString> known = {
        {QStringLiteral("Read"), QStringLiteral("Reading file...")},
        {QStringLiteral("Write"), QStringLiteral("Writing file...")},
        {QStringLiteral("Edit"), QStringLiteral("Editing file...")},
        {QStringLiteral("Bash"), QStringLiteral("Running command...")},
        {QStringLiteral("Grep"), QStringLiteral("Searching code...")},
        {QStringLiteral("Glob"), QStringLiteral("Finding files...")},
        {QStringLiteral("WebFetch"), QStringLiteral("Fetching web page...")},
        {QStringLiteral("WebSearch"), QStringLiteral("Searching the web...")},
        {QStringLiteral("Task"), QStringLiteral("Running sub-agent...")},
        // The subagent tool's name in newer CLIs.
        {QStringLiteral("Agent"), QStringLiteral("Running sub-agent...")},
        {QStringLiteral("NotebookEdit"), QStringLiteral("Editing notebook...")},
    };
    if (const auto it = known.find(toolName); it != known.end())
        return it->second;
    // For example, "mcp__files__list" splits into "mcp", "files" and "list" and gives "Using
    // files...".
    if (toolName.startsWith(QStringLiteral("mcp__"))) {
        // mcp__<server>__<tool>: name the server.
        const QStringList pieces = toolName.split(QStringLiteral("__"), Qt::KeepEmptyParts);
        if (pieces.size() >= 2)
            return QStringLiteral("Using ") + pieces[1] + QStringLiteral("...");
    }
    return QStringLiteral("Using ") + toolName + QStringLiteral("...");
}

} // namespace tessivane
