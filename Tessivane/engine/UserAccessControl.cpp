#include "Tessivane/engine/UserAccessControl.h"

#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/Paths.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tessivane {

namespace {

void writeToStandardOutput(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

std::expected<std::set<std::int64_t>, QString> decodeIds(const QByteArray &bytes)
{
    auto json = JsonRead::parse(bytes);
    if (!json)
        return std::unexpected(json.error().message);
    if (!json->is_array())
        return std::unexpected(QStringLiteral("the content is not an array"));
    std::set<std::int64_t> ids;
    for (const Json &element : *json) {
        auto id = JsonRead::asInt(element, "a user id");
        if (!id)
            return std::unexpected(id.error().message);
        ids.insert(*id);
    }
    return ids;
}

} // namespace

UserAccessControl::UserAccessControl(const QString &botId, LineSink log)
    : m_storePath(Paths::allowedUsersFile(botId))
    , m_log(log ? std::move(log) : LineSink(writeToStandardOutput))
{
    load();
}

void UserAccessControl::load()
{
    auto bytes = readFileIfExists(m_storePath);
    if (!bytes) {
        m_locked = true;
        m_log(QStringLiteral("[acl] failed to read allowed_users path=") + m_storePath + QStringLiteral(" err=")
              + bytes.error());
        return;
    }
    if (!bytes->has_value())
        return; // no owner yet
    auto ids = decodeIds(**bytes);
    if (!ids) {
        m_locked = true;
        m_log(QStringLiteral("[acl] failed to decode allowed_users path=") + m_storePath + QStringLiteral(" err=")
              + ids.error());
        return;
    }
    m_allowedUsers = std::move(*ids);
}

QCoro::Task<bool> UserAccessControl::isEmpty()
{
    co_return !m_locked && m_allowedUsers.empty();
}

QCoro::Task<bool> UserAccessControl::isAllowed(std::int64_t userId)
{
    co_return !m_locked && m_allowedUsers.contains(userId);
}

QCoro::Task<bool> UserAccessControl::claimOwnership(std::int64_t userId)
{
    if (m_locked || !m_allowedUsers.empty())
        co_return false;
    m_allowedUsers.insert(userId);
    // A failed write does not undo the claim: the owner stands while this object lives.
    persist();
    co_return true;
}

void UserAccessControl::persist()
{
    const QString folder = QFileInfo(m_storePath).absolutePath();
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(folder).toStdString()), error);
    if (error) {
        m_log(QStringLiteral("[acl] failed to create directory path=") + folder + QStringLiteral(" err=")
              + QString::fromLocal8Bit(error.message()));
        return;
    }
    Json ids = Json::array();
    for (std::int64_t id : m_allowedUsers)
        ids.push_back(id);
    const QByteArray bytes = QByteArray::fromStdString(ids.dump());
    if (auto written = writeFileAtomically(m_storePath, bytes, false); !written)
        m_log(QStringLiteral("[acl] failed to persist allowed_users path=") + m_storePath + QStringLiteral(" err=")
              + written.error());
}

} // namespace tessivane
