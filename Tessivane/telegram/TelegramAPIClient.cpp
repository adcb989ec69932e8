/*
 * Builds, describes and compares the failures of Bot API calls. Each factory sets a kind and fills
 * just the fields that kind uses: one number slot holds either an error code or a wait in seconds,
 * and the fetch error is present for the two HTTP kinds alone. The readers rely on that pairing,
 * so a new kind needs a factory and a switch case that agree on its fields.
 */
#include "Tessivane/telegram/TelegramAPIClient.h"

#include "Tessivane/base/Redact.h"

#include <algorithm>

namespace tessivane {

TelegramError TelegramError::apiError(std::int64_t code, QString description)
{
    TelegramError error(Kind::apiError);
    error.m_code = code;
    error.m_text = std::move(description);
    return error;
}

TelegramError TelegramError::rateLimited(std::int64_t retryAfter)
{
    // Waits are kept in nanoseconds after now: a retry_after past some decades
    // would overflow them. Ten years is as good as for ever here.
    constexpr std::int64_t longest = std::int64_t(10) * 366 * 24 * 3600;
    TelegramError error(Kind::rateLimited);
    // A negative wait becomes 0 and a huge one 316,224,000 seconds; 30 stays 30.
    error.m_code = std::clamp<std::int64_t>(retryAfter, 0, longest);
    return error;
}

TelegramError TelegramError::networkError(URLFetchError underlying)
{
    TelegramError error(Kind::networkError);
    // The fetcher already redacts; a substitute fetcher might not.
    underlying.description = redactSecrets(underlying.description);
    error.m_fetchError = std::move(underlying);
    return error;
}

TelegramError TelegramError::invalidResponse()
{
    return TelegramError(Kind::invalidResponse);
}

TelegramError TelegramError::undecodable(JsonError underlying)
{
    TelegramError error(Kind::undecodable);
    error.m_text = redactSecrets(underlying.message);
    return error;
}

TelegramError TelegramError::unserialisable(QString message)
{
    TelegramError error(Kind::unserialisable);
    error.m_text = redactSecrets(message);
    return error;
}

TelegramError TelegramError::downloadFailed(URLFetchError underlying)
{
    TelegramError error(Kind::downloadFailed);
    underlying.description = redactSecrets(underlying.description);
    error.m_fetchError = std::move(underlying);
    return error;
}

bool TelegramError::isCancellation() const
{
    // Both networkError and downloadFailed can be cancellations; a kind without a fetch error
    // answers false.
    return m_fetchError && m_fetchError->kind == URLFetchError::Kind::Cancelled;
}

QString TelegramError::description() const
{
    switch (m_kind) {
    case Kind::apiError:
        return QStringLiteral("Telegram API error ") + QString::number(m_code) + QStringLiteral(": ") + m_text;
    case Kind::rateLimited:
        return QStringLiteral("Rate limited, retry after ") + QString::number(m_code) + QStringLiteral("s");
    case Kind::networkError:
        // The dereference holds because networkError() is the one factory for this kind and fills
        // the fetch error every time.
        return QStringLiteral("Network error: ") + m_fetchError->description;
    case Kind::invalidResponse:
        return QStringLiteral("Invalid response from Telegram API");
    case Kind::undecodable:
    case Kind::unserialisable:
        return m_text;
    case Kind::downloadFailed:
        return m_fetchError->description;
    }
    // Each kind returns inside the switch; this return covers the path the compiler still sees
    // after it.
    return {};
}

bool TelegramError::operator==(const TelegramError &other) const
{
    if (m_kind != other.m_kind || m_code != other.m_code || m_text != other.m_text)
        return false;
    // Once presence agrees, one empty side means both are empty, so the dereferences below have
    // values to read.
    if (m_fetchError.has_value() != other.m_fetchError.has_value())
        return false;
    if (!m_fetchError)
        return true;
    return m_fetchError->kind == other.m_fetchError->kind && m_fetchError->code == other.m_fetchError->code
        && m_fetchError->description == other.m_fetchError->description;
}

} // namespace tessivane
