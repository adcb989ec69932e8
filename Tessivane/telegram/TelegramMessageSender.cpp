#include "Tessivane/telegram/TelegramMessageSender.h"

#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/telegram/TelegramHTMLFormatter.h"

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

// Overlapping tags from the formatter make Telegram refuse the HTML; the reply
// then goes out as plain text rather than not at all.
bool isEntityParseError(const TelegramError &error)
{
    return isApiError400With(error, QLatin1StringView("can't parse entities"));
}

QCoro::Task<TelegramResult<TGMessage>> sendFormatted(std::shared_ptr<TelegramAPIClient> client, std::int64_t chatId,
                                                     QString markdown, std::optional<TGInlineKeyboardMarkup> keyboard)
{
    auto sent = co_await client->sendMessage(chatId, TelegramHTMLFormatter::format(markdown), keyboard, htmlParseMode);
    if (!sent && isEntityParseError(sent.error()))
        sent = co_await client->sendMessage(chatId, markdown, keyboard, std::nullopt);
    co_return sent;
}

QCoro::Task<TelegramResult<void>> editFormatted(std::shared_ptr<TelegramAPIClient> client, std::int64_t chatId,
                                                std::int64_t messageId, QString markdown,
                                                std::optional<TGInlineKeyboardMarkup> keyboard)
{
    auto edited = co_await client->editMessageText(chatId, messageId, TelegramHTMLFormatter::format(markdown),
                                                   htmlParseMode, keyboard);
    if (!edited && isEntityParseError(edited.error()))
        edited = co_await client->editMessageText(chatId, messageId, markdown, std::nullopt, keyboard);
    if (!edited && isNotModified(edited.error()))
        co_return TelegramResult<void>{};
    co_return edited;
}

// The deferred edit. It holds the client, not the sender, so it can finish its
// edit after the sender is gone.
QCoro::Task<> runFlush(QPointer<TelegramMessageSender> sender, std::shared_ptr<TelegramAPIClient> client,
                       std::int64_t chatId, std::int64_t messageId, QString text, std::stop_token stop,
                       std::function<void(TelegramMessageSender *, std::int64_t)> markEdited)
{
    // Kept out of the if: g++ 12 mishandles a co_await inside a negated condition.
    const bool reached = co_await sleepFor(TelegramMessageSender::throttleInterval, stop);
    if (!reached || stop.stop_requested())
        co_return;
    // Failures of a deferred edit are ignored: the next edit shows the text.
    co_await editFormatted(client, chatId, messageId, std::move(text), std::nullopt);
    if (sender)
        markEdited(sender.data(), chatId);
}

} // namespace

TelegramMessageSender::TelegramMessageSender(std::shared_ptr<TelegramAPIClient> client, QObject *parent)
    : QObject(parent)
    , m_client(std::move(client))
{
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
                            it->second.pendingFlush && !it->second.pendingFlush->isFinished()};
}

void TelegramMessageSender::cancelFlush(LiveMessage &live)
{
    if (live.pendingFlush) {
        live.pendingFlush->requestStop();
        live.pendingFlush.reset();
    }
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

std::shared_ptr<TaskHandle> TelegramMessageSender::startFlush(std::int64_t chatId, std::int64_t messageId, QString text)
{
    auto handle = std::make_shared<TaskHandle>();
    handle->adopt(runFlush(QPointer<TelegramMessageSender>(this), m_client, chatId, messageId, std::move(text),
                           handle->token(), [](TelegramMessageSender *sender, std::int64_t chat) {
                               auto it = sender->m_live.find(chat);
                               if (it != sender->m_live.end())
                                   it->second.lastEdit = Clock::current().now();
                           }));
    return handle;
}

QCoro::Task<TelegramResult<void>> TelegramMessageSender::streamText(std::int64_t chatId, QString delta)
{
    QPointer<TelegramMessageSender> self(this);
    auto client = m_client;
    auto it = m_live.find(chatId);
    if (it == m_live.end()) {
        if (delta.trimmed().isEmpty())
            co_return TelegramResult<void>{};
        co_return co_await sendChunks(chatId, std::move(delta));
    }

    LiveMessage &live = it->second;
    const std::int64_t messageId = live.messageId;
    QString newText = live.text + delta;

    if (newText.size() <= maxMessageLength) {
        const auto now = Clock::current().now();
        if (now - live.lastEdit < throttleInterval) {
            cancelFlush(live);
            live.pendingFlush = startFlush(chatId, messageId, newText);
            live.text = std::move(newText);
            co_return TelegramResult<void>{};
        }
        cancelFlush(live);
        auto edited = co_await editFormatted(client, chatId, messageId, newText, std::nullopt);
        if (!edited || !self)
            co_return edited;
        // The chat may have been cleared or moved on while the edit was in flight.
        auto again = self->m_live.find(chatId);
        if (again != self->m_live.end() && again->second.messageId == messageId) {
            again->second.text = std::move(newText);
            again->second.lastEdit = now;
        }
        co_return TelegramResult<void>{};
    }

    // Overflow: fill this message to the limit, the rest goes on in new ones.
    cancelFlush(live);
    const qsizetype cut = fittingPrefixLength(newText);
    auto edited = co_await editFormatted(client, chatId, messageId, newText.left(cut), std::nullopt);
    if (!edited || !self)
        co_return edited;
    auto again = self->m_live.find(chatId);
    if (again != self->m_live.end() && again->second.messageId == messageId) {
        cancelFlush(again->second);
        self->m_live.erase(again);
    }
    co_return co_await self->sendChunks(chatId, newText.mid(cut));
}

QCoro::Task<TelegramResult<void>> TelegramMessageSender::sendChunks(std::int64_t chatId, QString remaining)
{
    QPointer<TelegramMessageSender> self(this);
    auto client = m_client;
    while (!remaining.isEmpty()) {
        const qsizetype cut = fittingPrefixLength(remaining);
        QString chunk = remaining.left(cut);
        remaining.remove(0, cut);
        auto sent = co_await sendFormatted(client, chatId, chunk, std::nullopt);
        if (!sent)
            co_return std::unexpected(sent.error());
        if (remaining.isEmpty() && self)
            self->storeLive(chatId, LiveMessage{sent->messageId, std::move(chunk), Clock::current().now(), nullptr});
    }
    co_return TelegramResult<void>{};
}

QCoro::Task<TelegramResult<void>> TelegramMessageSender::finalize(std::int64_t chatId,
                                                                  std::optional<TGInlineKeyboardMarkup> replyMarkup)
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
    const std::int64_t messageId = it->second.messageId;
    auto edited = co_await editFormatted(client, chatId, messageId, it->second.text, std::move(replyMarkup));
    if (!edited || !self)
        co_return edited;
    auto again = self->m_live.find(chatId);
    if (again != self->m_live.end() && again->second.messageId == messageId) {
        cancelFlush(again->second);
        self->m_live.erase(again);
    }
    co_return TelegramResult<void>{};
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
    cancelFlush(it->second);
    it->second.text = std::move(text);
}

void TelegramMessageSender::clear(std::int64_t chatId)
{
    auto it = m_live.find(chatId);
    if (it == m_live.end())
        return;
    cancelFlush(it->second);
    m_live.erase(it);
}

QCoro::Task<TelegramResult<TGMessage>> TelegramMessageSender::sendMessage(std::int64_t chatId, QString text,
                                                                          std::optional<TGInlineKeyboardMarkup> replyMarkup)
{
    co_return co_await sendFormatted(m_client, chatId, std::move(text), std::move(replyMarkup));
}

} // namespace tessivane
