#include "Tessivane/telegram/TelegramMessageSender.h"

#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/telegram/TelegramHTMLFormatter.h"
#include "Tessivane/telegram/TelegramSendBudget.h"

#include <QPointer>
#include <QTextBoundaryFinder>

namespace tessivane {

namespace {

const QString htmlParseMode = QStringLiteral("HTML");

bool isApiError400With(const TelegramError &error, QLatin1StringView words)
{
    return error.kind() == TelegramError::Kind::apiError && error.code() == 400
        && error.apiDescription().contains(words, Qt::CaseInsensitive);
}

// Telegram refuses an edit that repeats the shown text; the text is shown, so
// that is success.
bool isNotModified(const TelegramError &error)
{
    return isApiError400With(error, QLatin1StringView("message is not modified"));
}

// The user deleted the live message.
bool isMessageGone(const TelegramError &error)
{
    return isApiError400With(error, QLatin1StringView("message to edit not found"));
}

// Overlapping tags from the formatter make Telegram refuse the HTML; the reply
// then goes out as plain text rather than not at all.
bool isEntityParseError(const TelegramError &error)
{
    return isApiError400With(error, QLatin1StringView("can't parse entities"));
}

// Telegram refuses a text that shows nothing once parsed ("message text is
// empty"): blank, or only markup such as the empty quote of a lone ">". Every
// "<" of the text is escaped by the formatter, so what lies outside its tags is
// what the user would see.
bool showsNothing(const QString &markdown)
{
    if (markdown.trimmed().isEmpty())
        return true;
    const QString html = TelegramHTMLFormatter::format(markdown);
    bool inTag = false;
    for (const QChar c : html) {
        if (inTag) {
            inTag = c != u'>';
        } else if (c == u'<') {
            inTag = true;
        } else if (!c.isSpace()) {
            return false;
        }
    }
    return true;
}

// What of `text` the message does not show yet, given what it showed last.
QString unshownPart(const QString &text, const QString &shown)
{
    return text.startsWith(shown) ? text.mid(shown.size()) : text;
}

TelegramError cancelled()
{
    return TelegramError::networkError(URLFetchError{URLFetchError::Kind::Cancelled,
                                                     QNetworkReply::OperationCanceledError,
                                                     QStringLiteral("The request was cancelled.")});
}

} // namespace

// After a 429, nothing goes to that chat before its retry_after has passed.
// Once the sender is stopped no request waits for that any more. Only chats
// still cooling down are kept: every refused stranger would stay otherwise.
struct TelegramMessageSender::Cooldowns {
    std::map<std::int64_t, Clock::time_point> notBefore;
    std::stop_source halt;
    // Every send and edit of the bot, whichever sender made it.
    std::shared_ptr<TelegramSendBudget> budget = std::make_shared<TelegramSendBudget>();

    TelegramSendBudget::Request count(std::int64_t chatId) { return TelegramSendBudget::begin(budget, chatId); }

    void note(std::int64_t chatId, const TelegramError &error)
    {
        if (error.kind() != TelegramError::Kind::rateLimited)
            return;
        const auto now = Clock::current().now();
        // Chats never sent to again go once their wait is over.
        std::erase_if(notBefore, [now](const auto &entry) { return entry.second <= now; });
        const auto until = now + std::chrono::seconds(qMax<std::int64_t>(error.retryAfter(), 1));
        auto [it, inserted] = notBefore.try_emplace(chatId, until);
        if (!inserted && it->second < until)
            it->second = until;
    }

    Clock::duration remaining(std::int64_t chatId)
    {
        const auto it = notBefore.find(chatId);
        if (it == notBefore.end())
            return Clock::duration::zero();
        const Clock::duration left = it->second - Clock::current().now();
        if (left > Clock::duration::zero())
            return left;
        notBefore.erase(it);
        return Clock::duration::zero();
    }
};

namespace {

using CooldownsPtr = std::shared_ptr<TelegramMessageSender::Cooldowns>;

// True when the chat may be sent to; false when stopped while waiting, by the
// caller or by the sender's stop, or when the chat's cooldown ends after `notAfter`.
QCoro::Task<bool> waitForChat(CooldownsPtr cooldowns, std::int64_t chatId, std::stop_token stop,
                              std::optional<Clock::time_point> notAfter = std::nullopt)
{
    for (;;) {
        const auto wait = cooldowns->remaining(chatId);
        if (wait <= Clock::duration::zero())
            co_return !stop.stop_requested();
        if (cooldowns->halt.stop_requested())
            co_return false;
        if (notAfter && Clock::current().now() + wait > *notAfter)
            co_return false;
        std::stop_source either;
        std::stop_callback byCaller(stop, [&either] { either.request_stop(); });
        std::stop_callback bySender(cooldowns->halt.get_token(), [&either] { either.request_stop(); });
        const bool reached = co_await sleepFor(wait, either.get_token());
        if (!reached)
            co_return false;
    }
}

// One request into the chat: it counts in the bot's budget from when it goes
// until its answer came.
template<typename Request>
auto counted(CooldownsPtr cooldowns, std::int64_t chatId, Request request) -> decltype(request())
{
    const auto counting = cooldowns->count(chatId);
    co_return co_await request();
}

// A reply's request: `waitEnds` ends only a wait out of the chat's 429; with
// nothing to wait for the request goes, as a reply's last words must.
QCoro::Task<bool> waitOutChat(CooldownsPtr cooldowns, std::int64_t chatId, std::stop_token waitEnds)
{
    if (cooldowns->remaining(chatId) <= Clock::duration::zero())
        co_return true;
    co_return co_await waitForChat(cooldowns, chatId, waitEnds);
}

QCoro::Task<TelegramResult<TGMessage>> sendFormatted(std::shared_ptr<TelegramAPIClient> client, CooldownsPtr cooldowns,
                                                     std::int64_t chatId, QString markdown,
                                                     std::optional<TGInlineKeyboardMarkup> keyboard,
                                                     std::stop_token waitEnds)
{
    const bool mayGo = co_await waitOutChat(cooldowns, chatId, waitEnds);
    if (!mayGo)
        co_return std::unexpected(cancelled());
    auto sent = co_await counted(cooldowns, chatId, [&] {
        return client->sendMessage(chatId, TelegramHTMLFormatter::format(markdown), keyboard, htmlParseMode);
    });
    if (!sent && isEntityParseError(sent.error()))
        sent = co_await counted(cooldowns, chatId,
                                [&] { return client->sendMessage(chatId, markdown, keyboard, std::nullopt); });
    if (!sent)
        cooldowns->note(chatId, sent.error());
    co_return sent;
}

QCoro::Task<TelegramResult<void>> editFormatted(std::shared_ptr<TelegramAPIClient> client, CooldownsPtr cooldowns,
                                                std::int64_t chatId, std::int64_t messageId, QString markdown,
                                                std::optional<TGInlineKeyboardMarkup> keyboard, std::stop_token stop = {},
                                                std::stop_token waitEnds = {})
{
    // `stop` ends the edit before it goes (a deferred edit overtaken); `waitEnds` only its wait.
    bool mayGo = false;
    if (waitEnds.stop_possible())
        mayGo = co_await waitOutChat(cooldowns, chatId, waitEnds);
    else
        mayGo = co_await waitForChat(cooldowns, chatId, stop);
    if (!mayGo)
        co_return std::unexpected(cancelled());
    auto edited = co_await counted(cooldowns, chatId, [&] {
        return client->editMessageText(chatId, messageId, TelegramHTMLFormatter::format(markdown), htmlParseMode,
                                       keyboard);
    });
    if (!edited && isEntityParseError(edited.error()))
        edited = co_await counted(cooldowns, chatId, [&] {
            return client->editMessageText(chatId, messageId, markdown, std::nullopt, keyboard);
        });
    if (!edited && isNotModified(edited.error()))
        co_return TelegramResult<void>{};
    if (!edited)
        cooldowns->note(chatId, edited.error());
    co_return edited;
}

// What one message shows of a text that may run past the limit.
QString shownPart(const QString &text)
{
    return text.left(TelegramMessageSender::fittingPrefixLength(text));
}

} // namespace

// A deferred edit waiting to be made. Each delta that arrives while it waits moves
// its time on and gives it the newer text, rather than starting another one.
struct TelegramMessageSender::PendingEdit {
    Clock::time_point due;
    QString text;
    bool started = false; // past its wait: a later delta needs a deferred edit of its own
};

namespace {

// The deferred edit. It holds the client, not the sender, so it can finish its
// edit after the sender is gone.
enum class FlushOutcome { shown, gone, failed };

QCoro::Task<> runFlush(QPointer<TelegramMessageSender> sender, std::shared_ptr<TelegramAPIClient> client,
                       CooldownsPtr cooldowns, std::int64_t chatId, std::int64_t messageId,
                       std::shared_ptr<TelegramMessageSender::PendingEdit> edit, std::stop_token stop,
                       std::function<void(TelegramMessageSender *, std::int64_t, FlushOutcome, const QString &)> markEdited)
{
    for (;;) {
        const auto wait = edit->due - Clock::current().now();
        if (wait <= Clock::duration::zero())
            break;
        // Kept out of the if: g++ 12 mishandles a co_await inside a negated condition.
        const bool reached = co_await sleepFor(wait, stop);
        if (!reached || stop.stop_requested() || cooldowns->halt.stop_requested())
            co_return;
    }
    if (stop.stop_requested() || cooldowns->halt.stop_requested())
        co_return;
    edit->started = true;
    // Other failures of a deferred edit are left: the text stays stored and
    // the next edit shows it.
    const QString shown = shownPart(edit->text);
    const auto edited = co_await editFormatted(client, cooldowns, chatId, messageId, shown, std::nullopt, stop);
    if (stop.stop_requested())
        co_return;
    if (sender)
        markEdited(sender.data(), chatId,
                   edited ? FlushOutcome::shown : isMessageGone(edited.error()) ? FlushOutcome::gone : FlushOutcome::failed,
                   shown);
}

} // namespace

TelegramMessageSender::TelegramMessageSender(std::shared_ptr<TelegramAPIClient> client, QObject *parent)
    : QObject(parent)
    , m_client(std::move(client))
    , m_cooldowns(std::make_shared<Cooldowns>())
{
}

TelegramMessageSender::TelegramMessageSender(std::shared_ptr<TelegramAPIClient> client,
                                             std::shared_ptr<Cooldowns> cooldowns)
    : m_client(std::move(client))
    , m_cooldowns(std::move(cooldowns))
{
}

std::shared_ptr<TelegramMessageSender>
TelegramMessageSender::sharingCooldowns(std::shared_ptr<TelegramAPIClient> client) const
{
    return std::shared_ptr<TelegramMessageSender>(new TelegramMessageSender(std::move(client), m_cooldowns));
}

TelegramMessageSender::~TelegramMessageSender() = default;

qsizetype TelegramMessageSender::fittingPrefixLength(const QString &text)
{
    if (text.size() <= maxMessageLength)
        return text.size();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype fitting = 0;
    for (qsizetype next = finder.toNextBoundary(); next != -1 && next <= maxMessageLength;
         next = finder.toNextBoundary())
        fitting = next;
    if (fitting > 0)
        return fitting;
    // One cluster longer than a whole message: cut it, but never inside a surrogate pair.
    return text.at(maxMessageLength - 1).isHighSurrogate() ? maxMessageLength - 1 : maxMessageLength;
}

std::optional<TelegramMessageSender::LiveMessageState> TelegramMessageSender::liveMessage(std::int64_t chatId) const
{
    const auto it = m_live.find(chatId);
    if (it == m_live.end())
        return std::nullopt;
    return LiveMessageState{it->second.messageId, it->second.text,
                            it->second.pendingFlush && !it->second.pendingFlush->isFinished(), it->second.shown};
}

qsizetype TelegramMessageSender::cooldownsKept() const
{
    return qsizetype(m_cooldowns->notBefore.size());
}

Clock::duration TelegramMessageSender::cooldownLeft(std::int64_t chatId) const
{
    return m_cooldowns->remaining(chatId);
}

void TelegramMessageSender::cancelFlush(LiveMessage &live)
{
    if (live.pendingFlush) {
        live.pendingFlush->requestStop();
        live.pendingFlush.reset();
    }
    live.pendingEdit.reset();
}

void TelegramMessageSender::storeLive(std::int64_t chatId, LiveMessage live)
{
    auto it = m_live.find(chatId);
    if (it != m_live.end()) {
        cancelFlush(it->second);
        it->second = std::move(live);
    } else {
        m_live.emplace(chatId, std::move(live));
    }
}

std::shared_ptr<TaskHandle> TelegramMessageSender::startFlush(std::int64_t chatId, std::int64_t messageId,
                                                             std::shared_ptr<PendingEdit> edit)
{
    auto handle = std::make_shared<TaskHandle>();
    handle->adopt(runFlush(QPointer<TelegramMessageSender>(this), m_client, m_cooldowns, chatId, messageId,
                           std::move(edit), handle->token(),
                           [messageId](TelegramMessageSender *sender, std::int64_t chat, FlushOutcome outcome,
                                       const QString &shown) {
                               auto it = sender->m_live.find(chat);
                               if (it == sender->m_live.end() || it->second.messageId != messageId)
                                   return;
                               LiveMessage &live = it->second;
                               if (outcome == FlushOutcome::gone) {
                                   // The user deleted it: what it did not show yet waits
                                   // for a new message.
                                   const QString waiting = unshownPart(live.text, live.shown);
                                   if (waiting.trimmed().isEmpty())
                                       sender->m_live.erase(it);
                                   else
                                       live = LiveMessage{0, waiting, {}, nullptr, {}, {}, {}};
                               } else if (outcome == FlushOutcome::shown) {
                                   live.lastEdit = Clock::current().now();
                                   live.shown = shown;
                               }
                           }));
    return handle;
}

QCoro::Task<TelegramResult<void>> TelegramMessageSender::streamText(std::int64_t chatId, QString delta,
                                                                    std::stop_token waitEnds)
{
    QPointer<TelegramMessageSender> self(this);
    auto client = m_client;
    auto cooldowns = m_cooldowns;
    auto it = m_live.find(chatId);
    if (it == m_live.end() || it->second.messageId == 0) {
        // No message shows the chat's text yet: what waits and the delta start one.
        QString waiting;
        if (it != m_live.end()) {
            waiting = std::move(it->second.text);
            m_live.erase(it);
        }
        co_return co_await startMessage(chatId, std::move(waiting), std::move(delta), waitEnds);
    }

    LiveMessage &live = it->second;
    const std::int64_t messageId = live.messageId;
    QString newText = live.text + delta;

    if (newText.size() > maxMessageLength)
        co_return co_await overflow(chatId, std::move(newText), std::move(delta), waitEnds);

    const auto now = Clock::current().now();
    const Clock::duration cooldown = cooldowns->remaining(chatId);
    if (now - live.lastEdit < throttleInterval || cooldown > Clock::duration::zero()) {
        const auto due = now + qMax<Clock::duration>(throttleInterval, cooldown);
        if (live.pendingFlush && !live.pendingFlush->isFinished() && live.pendingEdit && !live.pendingEdit->started) {
            // The waiting edit shows this text instead, later: as a new one would.
            live.pendingEdit->due = due;
            live.pendingEdit->text = newText;
        } else {
            cancelFlush(live);
            live.pendingEdit = std::make_shared<PendingEdit>(PendingEdit{due, newText});
            live.pendingFlush = startFlush(chatId, messageId, live.pendingEdit);
        }
        live.text = std::move(newText);
        co_return TelegramResult<void>{};
    }
    cancelFlush(live);
    auto edited = co_await editFormatted(client, cooldowns, chatId, messageId, newText, std::nullopt, {}, waitEnds);
    if (!self)
        co_return edited;
    // The chat may have been cleared or moved on while the edit was in flight.
    auto again = self->m_live.find(chatId);
    const bool same = again != self->m_live.end() && again->second.messageId == messageId;
    if (!edited && isMessageGone(edited.error())) {
        // The user deleted it: the reply goes on in a new live message, which
        // starts with what the deleted one did not show yet.
        QString waiting;
        if (same) {
            waiting = unshownPart(again->second.text, again->second.shown);
            self->m_live.erase(again);
        }
        co_return co_await self->startMessage(chatId, std::move(waiting), std::move(delta), waitEnds);
    }
    if (same) {
        // A failed edit keeps the text: the next edit carries it.
        again->second.text = std::move(newText);
        if (edited) {
            again->second.lastEdit = now;
            again->second.shown = again->second.text;
        }
    }
    if (!edited)
        self->reportKept(chatId, edited.error());
    co_return TelegramResult<void>{};
}

// Starts the chat's live message with `waiting` (text no message shows yet)
// and `delta`. When no message could be started, `waiting` stays waiting and
// the error says the delta was not kept.
QCoro::Task<TelegramResult<void>> TelegramMessageSender::startMessage(std::int64_t chatId, QString waiting, QString delta,
                                                                      std::stop_token waitEnds)
{
    QPointer<TelegramMessageSender> self(this);
    QString text = waiting + delta;
    if (text.trimmed().isEmpty())
        co_return TelegramResult<void>{};
    auto started = co_await sendChunks(chatId, std::nullopt, std::move(text), waitEnds);
    if (!started && self && !self->m_live.contains(chatId) && !waiting.trimmed().isEmpty())
        self->m_live.emplace(chatId, LiveMessage{0, std::move(waiting), {}, nullptr, {}, {}, {}});
    co_return started;
}

// Fills the live message to the limit; the rest goes on in new ones. Until the
// rest has a message of its own it stays in the live message's text.
QCoro::Task<TelegramResult<void>> TelegramMessageSender::overflow(std::int64_t chatId, QString newText, QString delta,
                                                                  std::stop_token waitEnds)
{
    QPointer<TelegramMessageSender> self(this);
    auto client = m_client;
    auto it = m_live.find(chatId);
    if (it == m_live.end() || it->second.messageId == 0)
        co_return TelegramResult<void>{};
    cancelFlush(it->second);
    const std::int64_t messageId = it->second.messageId;
    const qsizetype cut = fittingPrefixLength(newText);
    auto edited = co_await editFormatted(client, m_cooldowns, chatId, messageId, newText.left(cut), std::nullopt, {},
                                         waitEnds);
    if (!self)
        co_return edited;
    auto again = self->m_live.find(chatId);
    const bool same = again != self->m_live.end() && again->second.messageId == messageId;
    if (!edited) {
        if (isMessageGone(edited.error())) {
            QString waiting;
            if (same) {
                waiting = unshownPart(again->second.text, again->second.shown);
                self->m_live.erase(again);
            }
            co_return co_await self->startMessage(chatId, std::move(waiting), std::move(delta), waitEnds);
        }
        if (same)
            again->second.text = std::move(newText);
        self->reportKept(chatId, edited.error());
        co_return TelegramResult<void>{};
    }
    if (same) {
        again->second.lastEdit = Clock::current().now();
        again->second.shown = newText.left(cut);
    }
    // Named first: g++ 12 destroys a temporary argument of a co_await twice.
    std::optional<Shown> shown = Shown{messageId, newText.left(cut)};
    QString rest = newText.mid(cut);
    co_return co_await self->sendChunks(chatId, std::move(shown), std::move(rest), waitEnds);
}

QCoro::Task<TelegramResult<void>> TelegramMessageSender::sendChunks(std::int64_t chatId, std::optional<Shown> last,
                                                                    QString remaining, std::stop_token waitEnds)
{
    QPointer<TelegramMessageSender> self(this);
    auto client = m_client;
    auto cooldowns = m_cooldowns;
    std::optional<TelegramError> failure;
    while (!remaining.isEmpty()) {
        const qsizetype cut = fittingPrefixLength(remaining);
        QString chunk = remaining.left(cut);
        // Telegram refuses a text that shows nothing. Such a tail waits in the
        // live message's text for what comes next; such a chunk before more
        // text would lead the next message, where it shows nothing either.
        if (showsNothing(chunk)) {
            if (cut == remaining.size())
                break;
            remaining.remove(0, cut);
            continue;
        }
        auto sent = co_await sendFormatted(client, cooldowns, chatId, chunk, std::nullopt, waitEnds);
        if (!sent) {
            failure = sent.error();
            break;
        }
        remaining.remove(0, cut);
        last = Shown{sent->messageId, std::move(chunk)};
    }
    if (!self)
        co_return failure ? TelegramResult<void>(std::unexpected(*failure)) : TelegramResult<void>{};
    if (!last) {
        // Nothing shown and nothing to keep the text in: it is lost unless sent again.
        if (failure)
            co_return std::unexpected(*failure);
        // All of it shows nothing yet: it waits for what follows.
        if (!remaining.trimmed().isEmpty())
            self->storeLive(chatId, LiveMessage{0, std::move(remaining), {}, nullptr, {}, {}, {}});
        co_return TelegramResult<void>{};
    }
    // What was not sent stays in the live message's text for the next edit.
    self->storeLive(chatId,
                    LiveMessage{last->messageId, last->text + remaining, Clock::current().now(), nullptr, last->text, {}, {}});
    if (failure)
        self->reportKept(chatId, *failure);
    co_return TelegramResult<void>{};
}

void TelegramMessageSender::reportKept(std::int64_t chatId, const TelegramError &error) const
{
    if (m_onKeptFailure)
        m_onKeptFailure(chatId, error);
}

QCoro::Task<TelegramResult<void>> TelegramMessageSender::finalize(std::int64_t chatId,
                                                                  std::optional<TGInlineKeyboardMarkup> replyMarkup,
                                                                  std::stop_token waitEnds)
{
    QPointer<TelegramMessageSender> self(this);
    auto client = m_client;
    auto it = m_live.find(chatId);
    if (it == m_live.end())
        co_return TelegramResult<void>{};
    if (auto flush = std::exchange(it->second.pendingFlush, nullptr)) {
        // No deferred edit may land after the final one.
        flush->requestStop();
        co_await flush->wait();
        if (!self)
            co_return TelegramResult<void>{};
        it = self->m_live.find(chatId);
        if (it == self->m_live.end())
            co_return TelegramResult<void>{};
    }
    for (int round = 0; round < 2; ++round) {
        if (it->second.messageId == 0) {
            // Text no message shows yet (its message was deleted): a new one
            // shows it. Text that shows nothing is done with.
            QString waiting = std::move(it->second.text);
            self->m_live.erase(it);
            if (showsNothing(waiting))
                co_return TelegramResult<void>{};
            QString noDelta;
            auto started = co_await self->startMessage(chatId, std::move(waiting), std::move(noDelta), waitEnds);
            if (!started || !self)
                co_return started;
            it = self->m_live.find(chatId);
            if (it == self->m_live.end() || it->second.messageId == 0)
                co_return TelegramResult<void>{};
            if (!replyMarkup) {
                // Shown as it stands; with no keyboard to add there is no final edit.
                if (QString text = it->second.text; text.size() <= maxMessageLength) {
                    self->m_live.erase(it);
                    co_return TelegramResult<void>{};
                }
            }
        }
        // Text kept past the limit goes out in its own messages first.
        if (QString text = it->second.text;
            text.size() > maxMessageLength && !showsNothing(text.mid(fittingPrefixLength(text)))) {
            QString noDelta;
            auto pushed = co_await overflow(chatId, std::move(text), std::move(noDelta), waitEnds);
            if (!pushed || !self)
                co_return pushed;
            it = self->m_live.find(chatId);
            if (it == self->m_live.end())
                co_return TelegramResult<void>{};
            if (it->second.messageId == 0)
                continue; // deleted meanwhile
            if (it->second.text.size() > maxMessageLength
                && !showsNothing(it->second.text.mid(fittingPrefixLength(it->second.text)))) {
                // Held back by the chat's rate limit, the rest only has to wait.
                if (const auto left = self->m_cooldowns->remaining(chatId); left > Clock::duration::zero())
                    co_return std::unexpected(
                        TelegramError::rateLimited(std::chrono::ceil<std::chrono::seconds>(left).count()));
                co_return std::unexpected(TelegramError::apiError(0, QStringLiteral("Part of the reply could not be sent")));
            }
        }
        const std::int64_t messageId = it->second.messageId;
        auto edited = co_await editFormatted(client, m_cooldowns, chatId, messageId, shownPart(it->second.text),
                                             replyMarkup, {}, waitEnds);
        if (!self)
            co_return edited;
        auto again = self->m_live.find(chatId);
        const bool same = again != self->m_live.end() && again->second.messageId == messageId;
        if (!edited && isMessageGone(edited.error()) && same) {
            // Deleted by the user: what it did not show yet goes in a new message.
            cancelFlush(again->second);
            const QString waiting = unshownPart(again->second.text, again->second.shown);
            again->second = LiveMessage{0, waiting, {}, nullptr, {}, {}, {}};
            it = again;
            continue;
        }
        if (!edited && !isMessageGone(edited.error()))
            co_return edited;
        // Shown: the message is done with.
        if (same) {
            cancelFlush(again->second);
            self->m_live.erase(again);
        }
        co_return TelegramResult<void>{};
    }
    // Deleted twice while finishing: what is left is not chased further.
    self->clear(chatId);
    co_return TelegramResult<void>{};
}

QCoro::Task<> TelegramMessageSender::settleDeferredEdit(std::int64_t chatId)
{
    auto it = m_live.find(chatId);
    if (it == m_live.end())
        co_return;
    if (auto flush = std::exchange(it->second.pendingFlush, nullptr)) {
        flush->requestStop();
        co_await flush->wait();
    }
}

QCoro::Task<TelegramResult<bool>> TelegramMessageSender::deleteLiveMessage(std::int64_t chatId)
{
    QPointer<TelegramMessageSender> self(this);
    auto client = m_client;
    auto it = m_live.find(chatId);
    if (it == m_live.end())
        co_return false;
    cancelFlush(it->second);
    const std::int64_t messageId = it->second.messageId;
    if (messageId == 0) {
        // Nothing in the chat shows it.
        m_live.erase(it);
        co_return false;
    }
    auto deleted = co_await client->deleteMessage(chatId, messageId);
    if (!deleted)
        co_return std::unexpected(deleted.error());
    if (self) {
        auto again = self->m_live.find(chatId);
        if (again != self->m_live.end() && again->second.messageId == messageId) {
            cancelFlush(again->second);
            self->m_live.erase(again);
        }
    }
    co_return true;
}

void TelegramMessageSender::replaceText(std::int64_t chatId, QString text)
{
    auto it = m_live.find(chatId);
    if (it == m_live.end())
        return;
    LiveMessage &live = it->second;
    cancelFlush(live);
    // The message shows the text as it came, not the new one: what it did not
    // show of that is what is still to be shown.
    if (live.messageId != 0 && !live.unshownBeforeReplace)
        live.unshownBeforeReplace = unshownPart(live.text, live.shown);
    live.text = std::move(text);
}

void TelegramMessageSender::clear(std::int64_t chatId)
{
    auto it = m_live.find(chatId);
    if (it == m_live.end())
        return;
    cancelFlush(it->second);
    m_live.erase(it);
}

QString TelegramMessageSender::unshown(std::int64_t chatId) const
{
    const auto it = m_live.find(chatId);
    if (it == m_live.end())
        return {};
    const LiveMessage &live = it->second;
    if (live.messageId == 0)
        return live.text;
    if (live.unshownBeforeReplace)
        return *live.unshownBeforeReplace;
    return unshownPart(live.text, live.shown);
}

QCoro::Task<TelegramResult<TGMessage>> TelegramMessageSender::sendMessage(std::int64_t chatId, QString text,
                                                                          std::optional<TGInlineKeyboardMarkup> replyMarkup,
                                                                          std::stop_token waitEnds)
{
    co_return co_await sendFormatted(m_client, m_cooldowns, chatId, std::move(text), std::move(replyMarkup), waitEnds);
}

QCoro::Task<TelegramResult<TGMessage>> TelegramMessageSender::sendHTML(std::int64_t chatId, QString html,
                                                                       std::optional<TGInlineKeyboardMarkup> replyMarkup,
                                                                       std::stop_token stop,
                                                                       std::optional<Clock::time_point> notAfter)
{
    auto client = m_client;
    auto cooldowns = m_cooldowns;
    const bool mayGo = co_await waitForChat(cooldowns, chatId, stop, notAfter);
    if (!mayGo) {
        const auto left = cooldowns->remaining(chatId);
        if (notAfter && !stop.stop_requested() && !cooldowns->halt.stop_requested() && left > Clock::duration::zero())
            co_return std::unexpected(TelegramError::rateLimited(
                std::chrono::ceil<std::chrono::seconds>(left).count()));
        co_return std::unexpected(cancelled());
    }
    auto sent =
        co_await counted(cooldowns, chatId, [&] { return client->sendMessage(chatId, html, replyMarkup, htmlParseMode); });
    if (!sent)
        cooldowns->note(chatId, sent.error());
    co_return sent;
}

QCoro::Task<TelegramResult<void>> TelegramMessageSender::editPlainText(std::int64_t chatId, std::int64_t messageId,
                                                                       QString text,
                                                                       std::optional<TGInlineKeyboardMarkup> replyMarkup,
                                                                       std::stop_token stop)
{
    auto client = m_client;
    auto cooldowns = m_cooldowns;
    const bool mayGo = co_await waitForChat(cooldowns, chatId, stop);
    if (!mayGo)
        co_return std::unexpected(cancelled());
    auto edited = co_await counted(cooldowns, chatId, [&] {
        return client->editMessageText(chatId, messageId, std::move(text), std::nullopt, std::move(replyMarkup));
    });
    if (!edited)
        cooldowns->note(chatId, edited.error());
    co_return edited;
}

QCoro::Task<TelegramResult<TGMessage>> TelegramMessageSender::sendVoice(std::int64_t chatId, QByteArray oggOpus,
                                                                        std::optional<TGInlineKeyboardMarkup> replyMarkup,
                                                                        std::stop_token stop)
{
    auto client = m_client;
    auto cooldowns = m_cooldowns;
    const bool mayGo = co_await waitForChat(cooldowns, chatId, stop);
    if (!mayGo)
        co_return std::unexpected(cancelled());
    auto sent = co_await counted(cooldowns, chatId, [&] {
        return client->sendVoice(chatId, std::move(oggOpus), std::nullopt, std::move(replyMarkup));
    });
    if (!sent)
        cooldowns->note(chatId, sent.error());
    co_return sent;
}

QCoro::Task<TelegramResult<TGMessage>> TelegramMessageSender::sendDocument(std::int64_t chatId, QByteArray data,
                                                                           QString fileName,
                                                                           std::optional<TGInlineKeyboardMarkup> replyMarkup,
                                                                           std::stop_token stop)
{
    auto client = m_client;
    auto cooldowns = m_cooldowns;
    const bool mayGo = co_await waitForChat(cooldowns, chatId, stop);
    if (!mayGo)
        co_return std::unexpected(cancelled());
    auto sent = co_await counted(cooldowns, chatId, [&] {
        return client->sendDocument(chatId, std::move(data), std::move(fileName), std::move(replyMarkup));
    });
    if (!sent)
        cooldowns->note(chatId, sent.error());
    co_return sent;
}

void TelegramMessageSender::stop()
{
    m_cooldowns->halt.request_stop();
}

TelegramSendBudget &TelegramMessageSender::budget() const
{
    return *m_cooldowns->budget;
}

std::shared_ptr<TelegramSendBudget> TelegramMessageSender::sharedBudget() const
{
    return m_cooldowns->budget;
}

std::stop_token TelegramMessageSender::stopToken() const
{
    return m_cooldowns->halt.get_token();
}

} // namespace tessivane
