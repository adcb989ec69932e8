/*
 * Keeps switched-off server entries in a small JSON file under one "mcpServers" object. Nothing is
 * cached: each query reads the file again, and each change reads it, edits the object and writes
 * the whole file back atomically. Two changes running at once could therefore overwrite each
 * other, so callers have to make them one after another.
 */
#include "Tessivane/mcp/MCPSwitchedOffServers.h"

#include "Tessivane/base/Paths.h"

namespace tessivane {

QString MCPSwitchedOffServers::path()
{
    return Paths::tessivaneDir() + QStringLiteral("/mcp_switched_off.json");
}

Json MCPSwitchedOffServers::read() const
{
    const auto data = readFileIfExists(path());
    if (!data || !*data)
        return Json::object();
    auto parsed = JsonRead::parse(**data);
    if (!parsed || !parsed->is_object())
        return Json::object();
    const auto servers = parsed->find("mcpServers");
    if (servers == parsed->end() || !servers->is_object())
        return Json::object();
    return *servers;
}

std::expected<void, QString> MCPSwitchedOffServers::write(const Json &servers)
{
    Json file = Json::object();
    file["mcpServers"] = servers;
    // Written as parsed: the entries' members keep their order and their values.
    return writeFileAtomically(path(), QByteArray::fromStdString(file.dump(2)) + '\n');
}

QList<std::pair<QString, Json>> MCPSwitchedOffServers::entries() const
{
    QList<std::pair<QString, Json>> kept;
    const Json servers = read();
    for (const auto &[name, entry] : servers.items()) {
        if (entry.is_object())
            kept.append({QString::fromStdString(name), entry});
    }
    return kept;
}

std::optional<Json> MCPSwitchedOffServers::entry(const QString &name) const
{
    const Json servers = read();
    const auto found = servers.find(name.toStdString());
    if (found == servers.end() || !found->is_object())
        return std::nullopt;
    return *found;
}

std::expected<void, QString> MCPSwitchedOffServers::put(const QString &name, const Json &entry)
{
    Json servers = read();
    // Assigning to an existing key would leave it in its old place. Erasing first moves it to the
    // end, so with a and b kept, putting a again gives b, a.
    servers.erase(name.toStdString());
    servers[name.toStdString()] = entry;
    return write(servers);
}

std::expected<void, QString> MCPSwitchedOffServers::remove(const QString &name)
{
    Json servers = read();
    // Nothing was removed, so the file is neither rewritten nor created.
    if (servers.erase(name.toStdString()) == 0)
        return {};
    return write(servers);
}

} // namespace tessivane
