#pragma once

#include <QHashFunctions>
#include <QString>

namespace tessivane {

// Why a bot was not started; the dashboard's banner shows description().
class BotStartError {
public:
    enum class Kind {
        projectDirectoryInvalid,
        projectDirectoryUnavailable,
        botNotFound,
        alreadyRunning,
        runtimeNotReady,
        invalidToken, // a stored token of the wrong shape is never put into a URL
        shuttingDown, // the app is quitting: a bridge started now would outlive it
    };

    static BotStartError projectDirectoryInvalid(QString path);
    static BotStartError projectDirectoryUnavailable(QString path, QString reason);
    static BotStartError botNotFound();
    static BotStartError alreadyRunning();
    static BotStartError runtimeNotReady();
    static BotStartError invalidToken();
    static BotStartError shuttingDown();

    Kind kind() const { return m_kind; }
    QString path() const { return m_path; }
    QString reason() const { return m_reason; }

    QString description() const;

    bool operator==(const BotStartError &) const = default;

private:
    explicit BotStartError(Kind kind, QString path = {}, QString reason = {})
        : m_kind(kind)
        , m_path(std::move(path))
        , m_reason(std::move(reason))
    {
    }

    Kind m_kind;
    QString m_path;
    QString m_reason;
};

size_t qHash(const BotStartError &error, size_t seed = 0) noexcept;

} // namespace tessivane
