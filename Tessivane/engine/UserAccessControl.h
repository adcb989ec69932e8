#pragma once

#include "Tessivane/engine/AccessControlling.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <set>

namespace tessivane {

// The allow-list of one bot, kept in ~/.tessivane/<botId>/allowed_users.json as a
// compact JSON array of user ids, e.g. [123456789]. The file is read once, when
// the object is built; the list only grows, from empty to the owner, through a
// claim. Every operation completes without suspending.
//
// Only a missing file means "no owner yet". A file that exists but cannot be read
// or decoded is logged and locks the bot: nobody is admitted, nobody can claim
// it, and it is never overwritten, so a damaged list never hands the bot to
// whoever writes next.
class UserAccessControl final : public AccessControlling {
public:
    // Receives the "[acl] " lines; the default writes them to standard output.
    using LineSink = std::function<void(const QString &line)>;

    explicit UserAccessControl(const QString &botId, LineSink log = {});

    QString storePath() const { return m_storePath; }
    const std::set<std::int64_t> &allowedUsers() const { return m_allowedUsers; }
    // True when the file existed but could not be read or decoded.
    bool isLocked() const { return m_locked; }

    QCoro::Task<bool> isEmpty() override;
    QCoro::Task<bool> isAllowed(std::int64_t userId) override;
    QCoro::Task<bool> claimOwnership(std::int64_t userId) override;

private:
    void load();
    void persist();

    QString m_storePath;
    std::set<std::int64_t> m_allowedUsers;
    bool m_locked = false;
    LineSink m_log;
};

} // namespace tessivane
