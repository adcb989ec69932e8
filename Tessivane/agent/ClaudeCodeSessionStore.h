#pragma once

#include "Tessivane/base/Dates.h"
#include "Tessivane/base/JsonFile.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>

namespace tessivane {

// One chat's agent session, as sessions.json stores it.
struct ClaudeSession {
    QString id;
    std::int64_t chatId = 0;
    QString model;
    WallTime createdAt;
    WallTime lastUsed;
    std::int64_t messageCount = 0;

    // All six keys required; dates as ISO-8601 text.
    static std::expected<ClaudeSession, JsonError> fromJson(const Json &json);
    Json toJson() const;
};

// Each chat's agent session and preferred model for one bot, kept in
// ~/.tessivane/<botId>/sessions.json and rewritten whole after every change.
// Sessions unused for more than seven days are dropped when the file is loaded.
// Main thread only; no operation reports an error to its caller.
class ClaudeCodeSessionStore : public QObject {
    Q_OBJECT
public:
    using Logger = std::function<void(const QString &line)>;
    using Now = std::function<WallTime()>;

    struct Options {
        std::optional<QString> baseDirectory; // default ~/.tessivane
        Logger logger;                        // default: standard output
        Now now;                              // default: the system clock
    };

    explicit ClaudeCodeSessionStore(const QString &botId, QObject *parent = nullptr);
    ClaudeCodeSessionStore(const QString &botId, Options options, QObject *parent = nullptr);

    const std::map<std::int64_t, ClaudeSession> &sessions() const { return m_sessions; }
    const std::map<std::int64_t, QString> &preferredModels() const { return m_preferredModels; }
    QString storePath() const { return m_storePath; }

    // The chat's preferred model, else its session's model.
    std::optional<QString> model(std::int64_t chatId) const;
    void setPreferredModel(std::int64_t chatId, const QString &model);
    void recordSession(std::int64_t chatId, const QString &sessionId, const QString &model);
    void clearSession(std::int64_t chatId);

    // For callers that change the maps directly, then save.
    std::map<std::int64_t, ClaudeSession> &mutableSessions();
    std::map<std::int64_t, QString> &mutablePreferredModels();
    void save();

Q_SIGNALS:
    void sessionsChanged();
    void preferredModelsChanged();

private:
    void load();
    void log(const QString &message) const;

    Options m_options;
    QString m_storePath;
    std::map<std::int64_t, ClaudeSession> m_sessions;
    std::map<std::int64_t, QString> m_preferredModels;
};

} // namespace tessivane
