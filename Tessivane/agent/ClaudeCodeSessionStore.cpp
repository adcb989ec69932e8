#include "Tessivane/agent/ClaudeCodeSessionStore.h"

#include "Tessivane/base/Paths.h"

#include <QDir>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tessivane {

namespace {

constexpr auto kExpiry = std::chrono::seconds(604800);

std::expected<WallTime, JsonError> requiredDate(const Json &object, std::string_view key)
{
    auto text = JsonRead::requiredString(object, key);
    if (!text)
        return std::unexpected(text.error());
    auto date = parseIso8601(*text);
    if (!date)
        return std::unexpected(JsonError{QStringLiteral("key \"%1\" is not an ISO-8601 date")
                                             .arg(QString::fromUtf8(key.data(), qsizetype(key.size())))});
    return *date;
}

std::expected<std::vector<ClaudeSession>, JsonError> sessionsFrom(const Json &array)
{
    if (!array.is_array())
        return std::unexpected(JsonError{QStringLiteral("expected an array of sessions")});
    std::vector<ClaudeSession> sessions;
    for (const Json &element : array) {
        auto session = ClaudeSession::fromJson(element);
        if (!session)
            return std::unexpected(session.error());
        sessions.push_back(std::move(*session));
    }
    return sessions;
}

struct Preference {
    std::int64_t chatId;
    QString model;
};

struct PersistedSessionStore {
    std::vector<ClaudeSession> sessions;
    std::vector<Preference> preferredModels;
};

std::expected<PersistedSessionStore, JsonError> decodeCurrent(const Json &root)
{
    if (auto ok = JsonRead::expectObject(root, "store"); !ok)
        return std::unexpected(ok.error());
    auto sessionsIt = root.find("sessions");
    if (sessionsIt == root.end())
        return std::unexpected(JsonError{QStringLiteral("key \"sessions\" is missing")});
    auto sessions = sessionsFrom(*sessionsIt);
    if (!sessions)
        return std::unexpected(sessions.error());
    auto preferencesIt = root.find("preferredModels");
    if (preferencesIt == root.end() || !preferencesIt->is_array())
        return std::unexpected(JsonError{QStringLiteral("key \"preferredModels\" is missing or not an array")});
    PersistedSessionStore store{std::move(*sessions), {}};
    for (const Json &element : *preferencesIt) {
        if (auto ok = JsonRead::expectObject(element, "preference"); !ok)
            return std::unexpected(ok.error());
        auto chatId = JsonRead::requiredInt(element, "chat_id");
        if (!chatId)
            return std::unexpected(chatId.error());
        auto model = JsonRead::requiredString(element, "model");
        if (!model)
            return std::unexpected(model.error());
        store.preferredModels.push_back({*chatId, *model});
    }
    return store;
}

} // namespace

std::expected<ClaudeSession, JsonError> ClaudeSession::fromJson(const Json &json)
{
    if (auto ok = JsonRead::expectObject(json, "session"); !ok)
        return std::unexpected(ok.error());
    ClaudeSession session;
    auto id = JsonRead::requiredString(json, "id");
    if (!id)
        return std::unexpected(id.error());
    auto chatId = JsonRead::requiredInt(json, "chat_id");
    if (!chatId)
        return std::unexpected(chatId.error());
    auto model = JsonRead::requiredString(json, "model");
    if (!model)
        return std::unexpected(model.error());
    auto createdAt = requiredDate(json, "created_at");
    if (!createdAt)
        return std::unexpected(createdAt.error());
    auto lastUsed = requiredDate(json, "last_used");
    if (!lastUsed)
        return std::unexpected(lastUsed.error());
    auto messageCount = JsonRead::requiredInt(json, "message_count");
    if (!messageCount)
        return std::unexpected(messageCount.error());
    session.id = *id;
    session.chatId = *chatId;
    session.model = *model;
    session.createdAt = *createdAt;
    session.lastUsed = *lastUsed;
    session.messageCount = *messageCount;
    return session;
}

Json ClaudeSession::toJson() const
{
    return Json{{"id", id.toStdString()},
                {"chat_id", chatId},
                {"model", model.toStdString()},
                {"created_at", iso8601(createdAt).toStdString()},
                {"last_used", iso8601(lastUsed).toStdString()},
                {"message_count", messageCount}};
}

ClaudeCodeSessionStore::ClaudeCodeSessionStore(const QString &botId, QObject *parent)
    : ClaudeCodeSessionStore(botId, Options{}, parent)
{
}

ClaudeCodeSessionStore::ClaudeCodeSessionStore(const QString &botId, Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    if (!m_options.now)
        m_options.now = [] { return WallClock::now(); };
    const QString base = m_options.baseDirectory ? *m_options.baseDirectory : Paths::tessivaneDir();
    const QString botDir = base + u'/' + botId;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(botDir.toStdString()), error);
    if (error) {
        log(QStringLiteral("failed to create bot directory %1: %2")
                .arg(botDir, QString::fromLocal8Bit(error.message())));
    }
    m_storePath = botDir + QStringLiteral("/sessions.json");
    load();
}

void ClaudeCodeSessionStore::log(const QString &message) const
{
    const QString line = QStringLiteral("[session] ") + message;
    if (m_options.logger) {
        m_options.logger(line);
        return;
    }
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

void ClaudeCodeSessionStore::load()
{
    auto read = readFileIfExists(m_storePath);
    if (!read || !*read)
        return;
    const QByteArray bytes = **read;
    const WallTime cutoff = m_options.now() - kExpiry;

    // Parse into temporaries; the maps change only once a format decoded.
    const Json root = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (!root.is_discarded()) {
        if (auto current = decodeCurrent(root)) {
            std::map<std::int64_t, ClaudeSession> kept;
            for (auto &session : current->sessions) {
                if (session.lastUsed >= cutoff)
                    kept[session.chatId] = session;
            }
            std::map<std::int64_t, QString> preferences;
            for (const auto &preference : current->preferredModels)
                preferences[preference.chatId] = preference.model;
            for (const auto &[chatId, session] : kept)
                preferences.try_emplace(chatId, session.model);
            const bool dropped = kept.size() < current->sessions.size();
            m_sessions = std::move(kept);
            m_preferredModels = std::move(preferences);
            Q_EMIT sessionsChanged();
            Q_EMIT preferredModelsChanged();
            if (dropped)
                save();
            return;
        }
    }

    auto legacy = root.is_discarded() ? std::expected<std::vector<ClaudeSession>, JsonError>(std::unexpected(
                                            JsonError{QStringLiteral("the file is not valid JSON")}))
                                      : sessionsFrom(root);
    if (legacy) {
        std::map<std::int64_t, ClaudeSession> kept;
        std::map<std::int64_t, QString> preferences;
        for (auto &session : *legacy) {
            if (session.lastUsed >= cutoff) {
                preferences[session.chatId] = session.model;
                kept[session.chatId] = std::move(session);
            }
        }
        m_sessions = std::move(kept);
        m_preferredModels = std::move(preferences);
        Q_EMIT sessionsChanged();
        Q_EMIT preferredModelsChanged();
        save();
        return;
    }

    log(QStringLiteral("failed to decode store %1: %2").arg(m_storePath, legacy.error().message));
    m_sessions.clear();
    m_preferredModels.clear();
}

void ClaudeCodeSessionStore::save()
{
    Json sessions = Json::array();
    for (const auto &[chatId, session] : m_sessions)
        sessions.push_back(session.toJson());
    Json preferences = Json::array();
    for (const auto &[chatId, model] : m_preferredModels)
        preferences.push_back(Json{{"chat_id", chatId}, {"model", model.toStdString()}});
    const Json root{{"sessions", std::move(sessions)}, {"preferredModels", std::move(preferences)}};
    if (auto written = writeJsonFile(m_storePath, root, false); !written)
        log(QStringLiteral("failed to save store %1: %2").arg(m_storePath, written.error()));
}

std::optional<QString> ClaudeCodeSessionStore::model(std::int64_t chatId) const
{
    if (auto it = m_preferredModels.find(chatId); it != m_preferredModels.end())
        return it->second;
    if (auto it = m_sessions.find(chatId); it != m_sessions.end())
        return it->second.model;
    return std::nullopt;
}

void ClaudeCodeSessionStore::setPreferredModel(std::int64_t chatId, const QString &model)
{
    m_preferredModels[chatId] = model;
    Q_EMIT preferredModelsChanged();
    if (auto it = m_sessions.find(chatId); it != m_sessions.end()) {
        it->second.model = model;
        Q_EMIT sessionsChanged();
    }
    save();
}

void ClaudeCodeSessionStore::recordSession(std::int64_t chatId, const QString &sessionId, const QString &model)
{
    const WallTime now = m_options.now();
    if (auto it = m_sessions.find(chatId); it != m_sessions.end()) {
        ClaudeSession &session = it->second;
        session.id = sessionId;
        session.lastUsed = now;
        session.model = model;
        session.messageCount += 1;
    } else {
        m_sessions.emplace(chatId, ClaudeSession{sessionId, chatId, model, now, now, 1});
    }
    Q_EMIT sessionsChanged();
    m_preferredModels[chatId] = model;
    Q_EMIT preferredModelsChanged();
    save();
}

void ClaudeCodeSessionStore::clearSession(std::int64_t chatId)
{
    if (m_sessions.erase(chatId) > 0)
        Q_EMIT sessionsChanged();
    if (m_preferredModels.erase(chatId) > 0)
        Q_EMIT preferredModelsChanged();
    save();
}

std::map<std::int64_t, ClaudeSession> &ClaudeCodeSessionStore::mutableSessions()
{
    return m_sessions;
}

std::map<std::int64_t, QString> &ClaudeCodeSessionStore::mutablePreferredModels()
{
    return m_preferredModels;
}

} // namespace tessivane
