#pragma once

#include "Tessivane/base/JsonFile.h"

#include <QList>
#include <QString>

#include <expected>
#include <optional>
#include <utility>

namespace tessivane {

// The servers the user switched off in ~/.claude.json, each with its entry
// exactly as that file held it, so switching one on again restores it. Kept in
// ~/.tessivane/mcp_switched_off.json, owner-only: entries can hold API keys.
class MCPSwitchedOffServers {
public:
    static QString path();

    // In the order they were switched off; empty when the file is missing or unreadable.
    QList<std::pair<QString, Json>> entries() const;
    std::optional<Json> entry(const QString &name) const;

    // Keeps `entry` under `name`, replacing an earlier one.
    std::expected<void, QString> put(const QString &name, const Json &entry);
    // Forgets `name`; a name not kept is no error.
    std::expected<void, QString> remove(const QString &name);

private:
    Json read() const;
    std::expected<void, QString> write(const Json &servers);
};

} // namespace tessivane
