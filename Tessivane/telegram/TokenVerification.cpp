/*
 * Turns a bot token into either the bot's identity or one typed reason for refusal. verifyBotToken
 * trims and screens the token, builds the getMe address, awaits the fetch and hands the raw body
 * to judge. judge reads the envelope first and the bot's fields second, stopping at the first
 * required part that is missing or of the wrong type. Text that came back from the fetch goes
 * through redactSecrets before it enters an error.
 */
#include "Tessivane/telegram/TokenVerification.h"

#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/Redact.h"
#include "Tessivane/base/Settings.h"
#include "Tessivane/telegram/TelegramBotClient.h"

#include <cmath>
#include <limits>

namespace tessivane {

TokenVerificationError TokenVerificationError::invalidToken(QString message)
{
    return TokenVerificationError(Kind::invalidToken, std::move(message));
}

TokenVerificationError TokenVerificationError::networkFailure(QString message)
{
    return TokenVerificationError(Kind::networkFailure, std::move(message));
}

// No message is stored here, so message() is empty and description() supplies the fixed text; the
// same holds for malformedResponse.
TokenVerificationError TokenVerificationError::invalidFormat()
{
    return TokenVerificationError(Kind::invalidFormat);
}

TokenVerificationError TokenVerificationError::malformedResponse()
{
    return TokenVerificationError(Kind::malformedResponse);
}

QString TokenVerificationError::description() const
{
    switch (m_kind) {
    case Kind::invalidToken:
        return m_message;
    case Kind::networkFailure:
        return QStringLiteral("Network error: ") + m_message;
    case Kind::invalidFormat:
        return QStringLiteral("Token format looks invalid.");
    case Kind::malformedResponse:
        return QStringLiteral("Telegram returned an unexpected response.");
    }
    return {};
}

namespace {

using Outcome = std::expected<TokenVerificationResult, TokenVerificationError>;

// A JSON number as a 64-bit integer, any fraction dropped.
std::optional<std::int64_t> idFrom(const Json &value)
{
    // Unsigned is tested first because the JSON library also counts unsigned values as integers,
    // and reading one past 2^63 - 1 as signed would change its value.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return std::int64_t(u);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        // 12.9 arrives here as 12. The upper bound is exclusive because 2^63 itself does not fit
        // in a signed 64-bit integer, and converting a double outside that range is undefined.
        if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return std::int64_t(d);
    }
    return std::nullopt;
}

QString textOrEmpty(const Json &object, const char *key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

Outcome judge(const QByteArray &body)
{
    auto parsed = JsonRead::parse(body);
    if (!parsed)
        return std::unexpected(TokenVerificationError::networkFailure(QStringLiteral("The response is not valid JSON.")));
    const Json &json = *parsed;
    if (!json.is_object())
        return std::unexpected(TokenVerificationError::malformedResponse());

    auto ok = json.find("ok");
    if (ok == json.end() || !ok->is_boolean())
        return std::unexpected(TokenVerificationError::malformedResponse());
    if (!ok->get<bool>()) {
        QString message = textOrEmpty(json, "description");
        // textOrEmpty gives the same empty string for a missing, non-string or truly empty
        // description, so the field is looked up again: only the first two get the stock sentence.
        auto description = json.find("description");
        if (description == json.end() || !description->is_string())
            message = QStringLiteral("Token verification failed.");
        return std::unexpected(TokenVerificationError::invalidToken(redactSecrets(message)));
    }

    auto result = json.find("result");
    if (result == json.end() || !result->is_object())
        return std::unexpected(TokenVerificationError::malformedResponse());
    auto username = result->find("username");
    // The type test must come before get_ref, which throws on a value that is not a string.
    if (username == result->end() || !username->is_string() || username->get_ref<const std::string &>().empty())
        return std::unexpected(TokenVerificationError::malformedResponse());
    auto idValue = result->find("id");
    if (idValue == result->end())
        return std::unexpected(TokenVerificationError::malformedResponse());
    const std::optional<std::int64_t> id = idFrom(*idValue);
    if (!id)
        return std::unexpected(TokenVerificationError::malformedResponse());

    TokenVerificationResult verified;
    verified.username = QString::fromStdString(username->get<std::string>());
    verified.botID = *id;
    QStringList names;
    for (const char *key : {"first_name", "last_name"}) {
        const QString name = textOrEmpty(*result, key).trimmed();
        if (!name.isEmpty())
            names.append(name);
    }
    // "Build" and "Bot" give "Build Bot"; a blank last name leaves "Build" with no trailing space;
    // with both blank or absent the username stands in.
    verified.displayName = names.isEmpty() ? verified.username : names.join(u' ');
    return verified;
}

} // namespace

// The parameters are taken by value so that they live in the coroutine's frame across the await.
// The fetcher must not be null: it is dereferenced once the token and the address pass their
// checks.
QCoro::Task<std::expected<TokenVerificationResult, TokenVerificationError>>
verifyBotToken(QString token, std::shared_ptr<URLFetching> fetcher, std::stop_token stop)
{
    const QString trimmed = token.trimmed();
    if (!TelegramBotClient::hasTokenShape(trimmed))
        co_return std::unexpected(TokenVerificationError::invalidFormat());

    const QUrl url(Settings::telegramApiBaseUrl() + QStringLiteral("/bot") + trimmed + QStringLiteral("/getMe"),
                   QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        co_return std::unexpected(TokenVerificationError::malformedResponse());

    URLRequest request;
    request.url = url;
    request.maxBodyBytes = kJsonAnswerByteLimit;
    request.deadline = std::chrono::seconds(60);
    URLFetchOutcome fetched = co_await fetcher->data(std::move(request), std::move(stop));
    // The request address carries the token, so an error text quoting that address would repeat
    // it; hence the redaction before the text is kept.
    if (!fetched)
        co_return std::unexpected(TokenVerificationError::networkFailure(redactSecrets(fetched.error().description)));
    // The status is not looked at: only the body counts.
    co_return judge(fetched->body);
}

} // namespace tessivane
