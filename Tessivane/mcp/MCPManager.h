#pragma once

#include "Tessivane/base/JsonFile.h"
#include "Tessivane/mcp/FileSystemAccessing.h"
#include "Tessivane/mcp/MCPTypes.h"

#include <QObject>
#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace tessivane {

// Why ~/.claude.json was not changed. The file is left exactly as it was.
struct MCPManagerError {
    enum class Kind {
        unreadable,        // it exists but could not be read
        notAnObject,       // it is not valid JSON or its top level is not an object
        changedMeanwhile,  // another program kept rewriting it while we updated it
        encodingFailed,    // the new text could not be serialised
        writeFailed,       // the new text could not be written
        backupFailed,      // the one-time backup of the file could not be written first
        notAServer,        // the entry to store is not a JSON object
    };
    Kind kind;
    QString detail;  // the platform's text, where there is one

    QString description() const;
};

// Adds and removes MCP servers in Claude's global configuration, keeping every
// other setting of the file. Every call reads the file afresh.
class MCPManager final : public QObject {
    Q_OBJECT
public:
    explicit MCPManager(std::shared_ptr<FileSystemAccessing> fileSystem = nullptr, QObject *parent = nullptr);

    // The top-level object of ~/.claude.json; an empty object when the file is
    // missing, unreadable or not a JSON object.
    Json readGlobalConfig() const;

    // Stores `entry` under `name` in "mcpServers". Members of an existing entry
    // that MCPServerEntry does not model (such as "headers") are kept.
    std::expected<void, MCPManagerError> addServer(const QString &name, const MCPServerEntry &entry);
    // Takes `name` out of "mcpServers"; a name that is not there is no error.
    std::expected<void, MCPManagerError> removeServer(const QString &name);

    // Stores `entry`, a whole server object as another file holds it, under `name`
    // exactly as given: every member, the ones MCPServerEntry does not model too.
    std::expected<void, MCPManagerError> addServerEntry(const QString &name, const Json &entry);
    // The entry stored under `name` in "mcpServers" now, as it stands in the file.
    std::optional<Json> serverEntry(const QString &name) const;
    // Takes `name` out of "mcpServers" and yields the entry the file held for it
    // (nullopt when there was none).
    std::expected<std::optional<Json>, MCPManagerError> takeServer(const QString &name);

    // Where the file is copied, once, before this app first changes it (0600).
    static QString backupPath();

    // Pretty-printed, every object's members sorted by name, "/" written as "\/".
    static std::expected<QByteArray, MCPManagerError> serialize(const Json &config);

private:
    std::expected<void, MCPManagerError> update(const std::function<void(Json &servers)> &change);

    std::shared_ptr<FileSystemAccessing> m_fileSystem;
};

} // namespace tessivane
