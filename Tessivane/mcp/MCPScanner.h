#pragma once

#include "Tessivane/mcp/FileSystemAccessing.h"
#include "Tessivane/mcp/MCPServerDefinition.h"
#include "Tessivane/mcp/MCPTypes.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace tessivane {

// The four Claude configuration sources, in the order a scan reads them.
enum class MCPConfigSource { globalClaude, projectClaude, projectMCPFile, claudeDesktop };
inline constexpr std::array<MCPConfigSource, 4> allMCPConfigSources{
    MCPConfigSource::globalClaude, MCPConfigSource::projectClaude, MCPConfigSource::projectMCPFile,
    MCPConfigSource::claudeDesktop};
// The label the source is shown under: "Global", "Project", ".mcp.json", "Claude Desktop".
QString rawValue(MCPConfigSource value);
template<> std::optional<MCPConfigSource> fromRawValue<MCPConfigSource>(const QString &raw);

// One configured server as the abilities panel shows it.
struct DiscoveredMCP {
    QString id;  // the "mcpServers" member name, compared case-sensitively
    MCPServerEntry entry;  // from the earliest source holding a valid entry
    Json rawEntry;         // that entry's whole object, members the type does not model included
    QList<MCPConfigSource> sources;  // every source holding a valid entry, in source order
    QString displayName;
    std::optional<QString> tagline;
    std::optional<QString> description;
    std::optional<QString> icon;
    std::optional<std::uint64_t> brandColor;  // 0xRRGGBB
    std::optional<QString> readmeURL;
    std::optional<MCPCategory> category;
    MCPTransport transport = MCPTransport::stdio;
    bool isKnown = false;
    bool isEnabledForBot = false;

    // The raw entries compare as values: member order carries no meaning.
    bool operator==(const DiscoveredMCP &other) const;
};

// Lists the MCP servers Claude is configured with, as seen from one project
// folder. It only reads files and keeps nothing between scans.
class MCPScanner final : public QObject {
    Q_OBJECT
public:
    explicit MCPScanner(std::shared_ptr<FileSystemAccessing> fileSystem = nullptr, QObject *parent = nullptr);

    // Never fails: a missing, unreadable or malformed file or member only makes
    // the result shorter. Known servers first, then by display name. A file
    // refused for nesting too deep adds a line saying so to `refused`.
    QList<DiscoveredMCP> scan(const std::optional<QString> &projectDir, const QSet<QString> &enabledIDs,
                              QStringList *refused = nullptr) const;

    // ~/.config/Claude/claude_desktop_config.json ($XDG_CONFIG_HOME when set).
    static QString claudeDesktopConfigPath();
    // "my-db" gives "My Db": every hyphen-separated piece gets a capital first character.
    static QString humanizeServerName(const QString &name);
    // "npx -y server" for a command, the URL for a network server, else "MCP server";
    // secrets in it are masked (maskSecrets).
    static QString describeEntry(const MCPServerEntry &entry);
    // The arguments with the values of key, token, secret, password and auth
    // options ("--api-key X", "--token=X", "--pat X", "API_KEY=X", "Authorization:
    // X"), URL credentials, keys in a URL's path or query, and keys of a known
    // form ("sk-ant-…", "ghp_…") replaced by "••••". The one rule for every place
    // that shows a server's entry.
    static QStringList maskSecrets(const QStringList &arguments);
    static QString maskURLSecrets(const QString &url);
    // Whether the entry is the catalogue row's: its command with the row's
    // arguments first and the server's own after them (or its address), env
    // holding only the row's own variables, and no other member but "type". A
    // look-alike keeps its own name and a plain look.
    static bool matchesCatalogRow(const Json &rawEntry, const MCPServerEntry &entry, const MCPServerDefinition &row);
    // One server as a scan would show it, from its name and whole entry; nullopt
    // when the entry is not a valid server entry.
    static std::optional<DiscoveredMCP> describeServer(const QString &name, const Json &rawEntry,
                                                       const QList<MCPConfigSource> &sources, bool enabled);
    // Known servers first, then by display name ignoring case, then by id.
    static void sortForDisplay(QList<DiscoveredMCP> &servers);
    // The transport an entry's own fields imply.
    static MCPTransport transportOf(const MCPServerEntry &entry);

private:
    // A link is followed only in the user's own files, never in a project's.
    Json readJSON(const QString &path, bool followLinks, QStringList *refused) const;

    std::shared_ptr<FileSystemAccessing> m_fileSystem;
};

} // namespace tessivane
