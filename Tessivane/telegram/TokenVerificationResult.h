#pragma once

#include <QHashFunctions>
#include <QString>

#include <cstdint>

namespace tessivane {

// Who a verified bot token belongs to.
struct TokenVerificationResult {
    QString username;
    QString displayName;
    std::int64_t botID = 0; // the bot's Telegram user id

    bool operator==(const TokenVerificationResult &) const = default;
};

inline size_t qHash(const TokenVerificationResult &result, size_t seed = 0) noexcept
{
    return qHashMulti(seed, result.username, result.displayName, qint64(result.botID));
}

} // namespace tessivane
