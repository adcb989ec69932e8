/*
 * Turns the backend's session JSON into an AuthSession and back. fromJson checks the shape,
 * refuses missing or empty tokens and bounds the times. fromAnswer runs it first and then replaces
 * the end with one counted from the local clock, which suits a session just issued. toJson writes
 * the same shape, so a stored session goes back in through fromJson, where its own end is kept
 * unless it lies too far ahead.
 */
#include "Tessivane/account/AuthSession.h"

#include <algorithm>

namespace tessivane {

namespace {

std::expected<AuthUser, JsonError> userFromJson(const Json &object)
{
    if (!object.is_object())
        return std::unexpected(JsonError{QStringLiteral("key \"user\" is not an object")});
    auto id = JsonRead::requiredString(object, "id");
    if (!id)
        return std::unexpected(id.error());
    if (id->isEmpty())
        return std::unexpected(JsonError{QStringLiteral("key \"id\" is empty")});
    auto email = JsonRead::optionalString(object, "email");
    if (!email)
        return std::unexpected(email.error());
    AuthUser user;
    user.id = *id;
    // An empty address is what the backend sends for a user without one.
    if (*email && !(*email)->isEmpty())
        user.email = *email;
    // Anything but an object leaves the empty object AuthUser starts with, so code that looks up a
    // key in it needs no type check first.
    const auto metadata = object.find("user_metadata");
    if (metadata != object.end() && metadata->is_object())
        user.userMetadata = *metadata;
    // The whole object is kept, including fields nothing here reads: toJson writes it back and
    // AuthUser compares by it.
    user.record = object;
    return user;
}

qint64 secondsOf(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Access tokens are refreshed at least daily, and never sooner than a few seconds ahead.
constexpr qint64 kShortestLifetime = 10;
constexpr qint64 kLongestLifetime = 24 * 60 * 60;

} // namespace

bool AuthSession::expiresWithin(std::chrono::seconds margin, std::chrono::system_clock::time_point now) const
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // An expiry already past gives a negative difference and counts as within the margin. With
    // expiresAt 1000 and a margin of 30, the answer is true from second 970 on.
    return expiresAt - seconds <= margin.count();
}

std::expected<AuthSession, JsonError> AuthSession::fromJson(const QByteArray &bytes,
                                                            std::chrono::system_clock::time_point now)
{
    const auto json = JsonRead::parse(bytes);
    if (!json)
        return std::unexpected(json.error());
    if (!json->is_object())
        return std::unexpected(JsonError{QStringLiteral("the session is not an object")});
    AuthSession session;
    // All three must be present and non-empty; the first that is not ends the read.
    for (auto [key, target] : {std::pair{"access_token", &session.accessToken},
                               std::pair{"refresh_token", &session.refreshToken},
                               std::pair{"token_type", &session.tokenType}}) {
        auto value = JsonRead::requiredString(*json, key);
        if (!value)
            return std::unexpected(value.error());
        if (value->isEmpty())
            return std::unexpected(JsonError{QStringLiteral("key \"%1\" is empty").arg(QLatin1StringView(key))});
        *target = *value;
    }
    const auto expiresIn = JsonRead::requiredInt(*json, "expires_in");
    if (!expiresIn)
        return std::unexpected(expiresIn.error());
    const auto expiresAt = JsonRead::optionalInt(*json, "expires_at");
    if (!expiresAt)
        return std::unexpected(expiresAt.error());
    // Bounded before any sum, so no value overflows; a stored end in the past stays
    // (that session is refreshed first).
    const qint64 nowSeconds = secondsOf(now);
    session.expiresIn = std::clamp<qint64>(*expiresIn, 0, kLongestLifetime);
    // At second 1000, expires_in 3600 without an expires_at gives an end of 4600. An expires_at of
    // 200000 is cut to 87400, so a stored end far ahead cannot put off the refresh for more than a
    // day.
    session.expiresAt = std::min<qint64>(expiresAt->value_or(nowSeconds + session.expiresIn), nowSeconds + kLongestLifetime);
    const auto user = json->find("user");
    if (user == json->end())
        return std::unexpected(JsonError{QStringLiteral("key \"user\" is missing")});
    auto parsedUser = userFromJson(*user);
    if (!parsedUser)
        return std::unexpected(parsedUser.error());
    session.user = std::move(*parsedUser);
    return session;
}

std::expected<AuthSession, JsonError> AuthSession::fromAnswer(const QByteArray &bytes,
                                                              std::chrono::system_clock::time_point now)
{
    auto session = fromJson(bytes, now);
    if (!session)
        return session;
    // The lifetime counts from this computer's clock: the backend's own end would
    // be off by as much as the two clocks disagree.
    const qint64 nowSeconds = secondsOf(now);
    // At second 1000 a lifetime of 3 becomes 10 and the end 1010; one of 3600 ends at 4600.
    session->expiresIn = std::clamp<qint64>(session->expiresIn, kShortestLifetime, kLongestLifetime);
    session->expiresAt = nowSeconds + session->expiresIn;
    return session;
}

QByteArray AuthSession::toJson() const
{
    Json json = Json::object();
    json["access_token"] = accessToken.toStdString();
    json["token_type"] = tokenType.toStdString();
    json["expires_in"] = expiresIn;
    json["expires_at"] = expiresAt;
    json["refresh_token"] = refreshToken.toStdString();
    // The record goes out instead of the parsed fields; email and userMetadata are derived from it
    // again on reading.
    json["user"] = user.record;
    return QByteArray::fromStdString(json.dump());
}

} // namespace tessivane
