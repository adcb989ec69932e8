#include "Tessivane/agent/BotStartError.h"

namespace tessivane {

BotStartError BotStartError::projectDirectoryInvalid(QString path)
{
    return BotStartError(Kind::projectDirectoryInvalid, std::move(path));
}

BotStartError BotStartError::projectDirectoryUnavailable(QString path, QString reason)
{
    return BotStartError(Kind::projectDirectoryUnavailable, std::move(path), std::move(reason));
}

BotStartError BotStartError::botNotFound()
{
    return BotStartError(Kind::botNotFound);
}

BotStartError BotStartError::alreadyRunning()
{
    return BotStartError(Kind::alreadyRunning);
}

BotStartError BotStartError::runtimeNotReady()
{
    return BotStartError(Kind::runtimeNotReady);
}

BotStartError BotStartError::invalidToken()
{
    return BotStartError(Kind::invalidToken);
}

BotStartError BotStartError::shuttingDown()
{
    return BotStartError(Kind::shuttingDown);
}

QString BotStartError::description() const
{
    switch (m_kind) {
    case Kind::projectDirectoryInvalid:
        return QStringLiteral("The selected project path is invalid: ") + m_path + u'.';
    case Kind::projectDirectoryUnavailable:
        return QStringLiteral("Cannot access ") + m_path + QStringLiteral(": ") + m_reason;
    case Kind::botNotFound:
        return QStringLiteral("This bot configuration no longer exists.");
    case Kind::alreadyRunning:
        return QStringLiteral("The bot is already running.");
    case Kind::runtimeNotReady:
        return QStringLiteral("Node.js and Claude SDK must be installed. Open Settings and run readiness check.");
    case Kind::invalidToken:
        return QStringLiteral("The bot token is not valid. Paste the token from BotFather again in the bot's settings.");
    case Kind::shuttingDown:
        return QStringLiteral("Tessivane is quitting.");
    }
    return {};
}

size_t qHash(const BotStartError &error, size_t seed) noexcept
{
    QtPrivate::QHashCombine combine;
    seed = combine(seed, int(error.kind()));
    seed = combine(seed, error.path());
    seed = combine(seed, error.reason());
    return seed;
}

} // namespace tessivane
