#include "Tessivane/engine/PermissionFlowHandler.h"

#include "Tessivane/base/Clock.h"
#include "Tessivane/base/Graphemes.h"
#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/base/Wakeup.h"
#include "Tessivane/engine/InlineKeyboards.h"
#include "Tessivane/telegram/TelegramAPIClient.h"
#include "Tessivane/telegram/TelegramMessageSender.h"

#include <QLocale>
#include <QPointer>
#include <QRandomGenerator>
#include <QStringList>

namespace tessivane {

namespace {

constexpr char tokenAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::uint64_t tokenAlphabetSize = sizeof(tokenAlphabet) - 1;

__extension__ using Wide = unsigned __int128;

// Characters that draw nothing or move other text (direction overrides, zero-width
// marks, line separators, controls) would let an input look unlike what runs. They
// are written as JSON escapes (backslash, u, four hex digits): the same value in JSON text.
bool drawsMisleadingly(char32_t codePoint)
{
    if (codePoint == U'\n' || codePoint == U'\t')
        return false;
    switch (QChar::category(codePoint)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString withVisibleInvisibles(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        const char32_t codePoint = text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()
            ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1))
            : char32_t(text.at(i).unicode());
        const qsizetype units = codePoint > 0xFFFF ? 2 : 1;
        if (drawsMisleadingly(codePoint)) {
            for (qsizetype k = 0; k < units; ++k)
                out += QStringLiteral("\\u%1").arg(text.at(i + k).unicode(), 4, 16, QLatin1Char('0'));
        } else {
            out += text.mid(i, units);
        }
        i += units;
    }
    return out;
}

// What Telegram's HTML mode needs escaped to show text as it is.
QString escapedForHtml(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&')
            out += QStringLiteral("&amp;");
        else if (c == u'<')
            out += QStringLiteral("&lt;");
        else if (c == u'>')
            out += QStringLiteral("&gt;");
        else
            out += c;
    }
    return out;
}

QCoro::Task<> runTimeout(QPointer<PermissionFlowHandler> handler, std::shared_ptr<TelegramMessageSender> sender,
                         QString token, std::int64_t chatId, std::chrono::nanoseconds timeout, std::stop_token stop)
{
    // Kept out of the if: g++ 12 mishandles a co_await inside a negated condition.
    const bool reached = co_await sleepFor(timeout, stop);
    if (!reached || stop.stop_requested())
        co_return; // answered or cancelled first
    if (handler)
        handler->resolve(token, false);
    // The notice goes out even when the handler is gone; its failure is ignored.
    co_await sender->sendMessage(chatId, PermissionFlowHandler::timeoutNotice());
}

} // namespace

// The one-shot continuation of a suspended request.
struct PermissionFlowHandler::Answer {
    std::optional<bool> value;
    QPointer<Wakeup> wakeup;
    // Ends the prompt's wait for the chat's cooldown once the request is answered.
    std::stop_source promptStop;

    void give(bool allowed)
    {
        if (value)
            return;
        value = allowed;
        promptStop.request_stop();
        if (wakeup)
            wakeup->wake();
    }
};

PermissionFlowHandler::PermissionFlowHandler(std::shared_ptr<TelegramMessageSender> sender,
                                             std::chrono::nanoseconds timeout, Logger logger,
                                             TokenProvider requestTokenProvider, QObject *parent)
    : QObject(parent)
    , m_sender(std::move(sender))
    , m_timeout(timeout)
    , m_logger(std::move(logger))
    , m_tokenProvider(requestTokenProvider ? std::move(requestTokenProvider)
                                           : TokenProvider([] { return randomToken(tokenLength); }))
{
}

PermissionFlowHandler::~PermissionFlowHandler()
{
    cancelAll();
}

void PermissionFlowHandler::log(const QString &line) const
{
    if (m_logger)
        m_logger(line);
}

QString PermissionFlowHandler::promptText(const QString &toolName, const QString &toolInput)
{
    // The input is shown as it will run: escaped into a preformatted block, never
    // read as Markdown (a link would hide its target), and a cut says so.
    const qsizetype shownEnd = Graphemes::offsetAfter(toolInput, promptInputLimit);
    QString text = QStringLiteral("Tool request: ") + escapedForHtml(toolName) + QStringLiteral("\n<pre>")
        + escapedForHtml(withVisibleInvisibles(toolInput.left(shownEnd))) + QStringLiteral("</pre>");
    if (shownEnd < toolInput.size()) {
        const qsizetype omitted = Graphemes::count(toolInput.mid(shownEnd));
        text += QStringLiteral("\n\u2026 (") + QLocale(QLocale::English, QLocale::UnitedStates).toString(qlonglong(omitted))
            + (omitted == 1 ? QStringLiteral(" more character)") : QStringLiteral(" more characters)"));
    }
    return text;
}

QString PermissionFlowHandler::timeoutNotice()
{
    return QStringLiteral("Permission request timed out \u2014 tool use was denied.");
}

std::uint64_t PermissionFlowHandler::uniformIndex(std::uint64_t bound, const std::function<std::uint64_t()> &draw)
{
    Q_ASSERT(bound > 0);
    Wide product = Wide(draw()) * bound;
    auto low = std::uint64_t(product);
    if (low < bound) {
        const std::uint64_t threshold = (0 - bound) % bound; // 2^64 mod bound
        while (low < threshold) {
            product = Wide(draw()) * bound;
            low = std::uint64_t(product);
        }
    }
    return std::uint64_t(product >> 64);
}

QString PermissionFlowHandler::randomToken(int length)
{
    QString token;
    token.reserve(qMax(length, 0));
    const auto draw = [] { return QRandomGenerator::system()->generate64(); };
    for (int i = 0; i < length; ++i)
        token.append(QLatin1Char(tokenAlphabet[uniformIndex(tokenAlphabetSize, draw)]));
    return token;
}

std::shared_ptr<TaskHandle> PermissionFlowHandler::startTimeout(const QString &token, std::int64_t chatId)
{
    auto handle = std::make_shared<TaskHandle>();
    handle->adopt(runTimeout(QPointer<PermissionFlowHandler>(this), m_sender, token, chatId, m_timeout, handle->token()));
    return handle;
}

QCoro::Task<bool> PermissionFlowHandler::requestPermission(std::int64_t chatId, std::int64_t ownerUserId,
                                                           QString requestId, QString toolName, QString toolInput)
{
    const QString token = m_tokenProvider();
    if (m_pending.contains(token) || !CallbackAction::isValidRequestId(token)) {
        // A token no button can carry, or one already waiting, could never be answered.
        log(QStringLiteral("[callback] unusable permission token req=") + requestId);
        co_return false;
    }

    // Registered before the prompt goes out, so a fast press is never stale.
    auto answer = std::make_shared<Answer>();
    Wakeup wakeup;
    answer->wakeup = &wakeup;
    m_pending.emplace(token, PendingPermission{requestId, chatId, ownerUserId, answer, nullptr});

    QPointer<PermissionFlowHandler> self(this);
    auto sender = m_sender;
    // Already Telegram HTML: it must not pass through the Markdown formatter. It
    // waits out the chat's 429 like every other message, and one answered 429
    // is sent again after retry_after rather than the tool denied unasked; the
    // owner is asked within the time limit or not at all: a wait that would end
    // past it is not waited, and the request times out.
    const QString prompt = promptText(toolName, toolInput);
    const auto giveUpAt = Clock::current().now() + m_timeout;
    TelegramResult<TGMessage> sent = std::unexpected(TelegramError::invalidResponse());
    bool timedOut = false;
    for (;;) {
        sent = co_await sender->sendHTML(chatId, prompt, permissionRequestKeyboard(token), answer->promptStop.get_token(),
                                         giveUpAt);
        if (sent || sent.error().kind() != TelegramError::Kind::rateLimited || answer->value)
            break;
        if (Clock::current().now() + std::chrono::seconds(sent.error().retryAfter()) >= giveUpAt) {
            timedOut = true;
            break;
        }
    }

    if (self) {
        auto it = self->m_pending.find(token);
        const bool stillOurs = it != self->m_pending.end() && it->second.answer == answer;
        if (!sent && timedOut) {
            if (stillOurs) {
                self->m_pending.erase(it);
                self->log(QStringLiteral("[callback] permission request timed out waiting for the chat's rate limit chat=")
                          + QString::number(chatId) + QStringLiteral(" req=") + requestId);
                // The owner is told as after any time-out, once the chat may be written to.
                [](std::shared_ptr<TelegramMessageSender> sender, std::int64_t chatId) -> QCoro::Task<> {
                    co_await sender->sendMessage(chatId, PermissionFlowHandler::timeoutNotice());
                }(sender, chatId);
                co_return false;
            }
        } else if (!sent) {
            if (stillOurs) {
                self->m_pending.erase(it);
                self->log(QStringLiteral("[callback] failed to send permission request chat=") + QString::number(chatId)
                          + QStringLiteral(" req=") + requestId + QStringLiteral(" err=") + sent.error().description());
                co_return false;
            }
        } else if (stillOurs) {
            // The time limit counts from when the owner can see the prompt.
            it->second.timeoutTask = self->startTimeout(token, chatId);
        }
    }

    if (!answer->value)
        co_await wakeup;
    co_return answer->value.value_or(false);
}

void PermissionFlowHandler::resolve(const QString &token, bool allowed)
{
    auto it = m_pending.find(token);
    if (it == m_pending.end())
        return;
    PendingPermission entry = std::move(it->second);
    m_pending.erase(it);
    if (entry.timeoutTask)
        entry.timeoutTask->requestStop();
    entry.answer->give(allowed);
}

PermissionCallbackOutcome PermissionFlowHandler::handleCallback(const CallbackAction &action, std::int64_t chatId,
                                                                std::int64_t userId)
{
    const CallbackAction::Permission *decision = action.asPermission();
    if (!decision)
        return PermissionCallbackOutcome::notPermissionCallback();
    const QString &token = decision->requestId;

    const auto it = m_pending.find(token);
    if (it == m_pending.end()) {
        log(QStringLiteral("[callback] stale permission callback token=") + token + QStringLiteral(" actor=")
            + QString::number(userId) + QStringLiteral(" chat=") + QString::number(chatId));
        return PermissionCallbackOutcome::rejected();
    }
    if (chatId != it->second.chatId) {
        log(QStringLiteral("[callback] permission denied chat mismatch token=") + token + QStringLiteral(" expected=")
            + QString::number(it->second.chatId) + QStringLiteral(" got=") + QString::number(chatId));
        return PermissionCallbackOutcome::rejected();
    }
    if (userId != it->second.ownerUserId) {
        log(QStringLiteral("[callback] permission denied actor mismatch token=") + token + QStringLiteral(" expected=")
            + QString::number(it->second.ownerUserId) + QStringLiteral(" got=") + QString::number(userId));
        return PermissionCallbackOutcome::rejected();
    }

    const bool allowed = decision->decision == PermissionDecision::allow;
    const QString requestId = it->second.requestId;
    resolve(token, allowed);
    log(QStringLiteral("[callback] permission resolved token=") + token + QStringLiteral(" req=") + requestId
        + QStringLiteral(" allowed=") + (allowed ? QStringLiteral("true") : QStringLiteral("false")));
    return PermissionCallbackOutcome::resolved(allowed);
}

void PermissionFlowHandler::cancelChat(std::int64_t chatId)
{
    QStringList tokens;
    for (const auto &[token, entry] : m_pending) {
        if (entry.chatId == chatId)
            tokens << token;
    }
    for (const QString &token : tokens)
        resolve(token, false);
}

void PermissionFlowHandler::cancelAll()
{
    auto pending = std::exchange(m_pending, {});
    for (auto &[token, entry] : pending) {
        if (entry.timeoutTask)
            entry.timeoutTask->requestStop();
        entry.answer->give(false);
    }
}

} // namespace tessivane
