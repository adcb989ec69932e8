#pragma once

#include "Tessivane/telegram/TokenVerificationResult.h"
#include "Tessivane/base/URLFetching.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <expected>
#include <memory>
#include <stop_token>

namespace tessivane {

// Why a pasted bot token was refused.
class TokenVerificationError {
public:
    enum class Kind { invalidToken, networkFailure, invalidFormat, malformedResponse };

    static TokenVerificationError invalidToken(QString message);   // Telegram said no
    static TokenVerificationError networkFailure(QString message); // no answer, or not JSON
    static TokenVerificationError invalidFormat();
    static TokenVerificationError malformedResponse();

    Kind kind() const { return m_kind; }
    QString message() const { return m_message; }

    // The user-facing text.
    QString description() const;

    bool operator==(const TokenVerificationError &) const = default;

private:
    explicit TokenVerificationError(Kind kind, QString message = {})
        : m_kind(kind)
        , m_message(std::move(message))
    {
    }

    Kind m_kind;
    QString m_message;
};

// Checks a pasted token: its shape first (nothing is sent for a token of the
// wrong shape), then getMe with the trimmed token. Writes and logs nothing.
QCoro::Task<std::expected<TokenVerificationResult, TokenVerificationError>>
verifyBotToken(QString token, std::shared_ptr<URLFetching> fetcher, std::stop_token stop = {});

} // namespace tessivane
