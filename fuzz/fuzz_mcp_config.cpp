// The three Claude configuration files the MCP scanner reads, served from
// memory: ~/.claude.json, <project>/.mcp.json and Claude Desktop's file, split
// from one input at lines holding only "----". Whatever they hold, the scan
// lists each server once, under sources in scan order, known ones first, with
// the transport its own entry implies; an entry survives its JSON form.

#include "FuzzSupport.h"

#include "Tessivane/base/Paths.h"
#include "Tessivane/mcp/FileSystemAccessing.h"
#include "Tessivane/mcp/MCPScanner.h"

#include <QHash>

using namespace tessivane;

namespace {

class MemoryFileSystem final : public FileSystemAccessing {
public:
    QHash<QString, QByteArray> files;

    bool fileExists(const QString &path) const override { return files.contains(path); }
    std::expected<QByteArray, QString> readData(const QString &path) const override
    {
        if (!files.contains(path))
            return std::unexpected(QStringLiteral("no such file"));
        return files.value(path);
    }
    std::expected<void, QString> writeData(const QByteArray &, const QString &) override
    {
        std::abort(); // a scan only reads
    }
};

const QString kProject = QStringLiteral("/proj");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::privateHome();
    const QList<QByteArray> parts = fuzz::splitParts(fuzz::bytes(data, size), "----", 3);
    const QString paths[] = {Paths::claudeGlobalConfig(), kProject + QStringLiteral("/.mcp.json"),
                             MCPScanner::claudeDesktopConfigPath()};
    auto fileSystem = std::make_shared<MemoryFileSystem>();
    for (qsizetype i = 0; i < parts.size(); ++i)
        fileSystem->files.insert(paths[i], parts[i]);

    const QSet<QString> enabled = {QStringLiteral("github"), QStringLiteral("fuzz")};
    const MCPScanner scanner(fileSystem);
    QStringList refused;
    const QList<DiscoveredMCP> servers = scanner.scan(kProject, enabled, &refused);
    // A file nested past the limit is refused, once, and says so.
    FUZZ_CHECK(refused.size() <= parts.size());
    for (const QString &line : std::as_const(refused))
        FUZZ_CHECK(line.endsWith(QStringLiteral("nested deeper than 256 levels.")));
    FUZZ_CHECK(scanner.scan(std::nullopt, enabled).size() <= servers.size());

    QSet<QString> seen;
    bool unknownSeen = false;
    for (const DiscoveredMCP &server : servers) {
        FUZZ_CHECK(!seen.contains(server.id));
        seen.insert(server.id);
        FUZZ_CHECK(!server.sources.isEmpty());
        for (qsizetype i = 1; i < server.sources.size(); ++i)
            FUZZ_CHECK(int(server.sources[i - 1]) < int(server.sources[i]));
        FUZZ_CHECK(server.isEnabledForBot == enabled.contains(server.id));
        FUZZ_CHECK(server.transport == MCPScanner::transportOf(server.entry));
        FUZZ_CHECK(!(server.isKnown && unknownSeen));
        unknownSeen = unknownSeen || !server.isKnown;
        const bool inCatalog = std::any_of(MCPServerDefinition::catalog().begin(), MCPServerDefinition::catalog().end(),
                                           [&](const MCPServerDefinition &row) { return row.id == server.id; });
        // A catalogue name alone makes no catalogue server: only the row's command does.
        FUZZ_CHECK(!server.isKnown || inCatalog);
        // Only a name of nothing but hyphens humanizes to nothing.
        if (server.displayName.isEmpty())
            FUZZ_CHECK(!server.isKnown && QString(server.id).remove(u'-').isEmpty());
        const auto again = MCPServerEntry::fromJson(server.entry.toJson());
        FUZZ_CHECK(again.has_value() && *again == server.entry);
    }
    return 0;
}
