#pragma once

#include "Tessivane/mcp/MCPTypes.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace tessivane {

// One row of the built-in catalogue of MCP servers the app knows by name.
struct MCPServerDefinition {
    QString id;  // the "mcpServers" key the server is configured under
    QString name;
    QString tagline;
    QString description;
    QString abilityName;
    QString abilityTagline;
    QString abilityDescription;
    QString mcpNote;
    MCPAudienceTier audienceTier = MCPAudienceTier::builder;
    int priorityRank = 999;
    MCPQualityTier qualityTier = MCPQualityTier::silver;
    bool isCloudRedundant = false;
    QString icon;               // symbol name; the dashboard maps it to an icon
    std::uint32_t brandColor = 0;  // 0xRRGGBB
    MCPCategory category = MCPCategory::developer;
    MCPTransport transport = MCPTransport::stdio;
    MCPAuthType authType = MCPNoAuth{};
    MCPConfigScope configScope = MCPConfigScope::global;
    std::optional<QString> command;
    std::optional<QStringList> args;
    std::optional<QString> url;
    QMap<QString, QString> defaultEnv;
    QStringList useCases;
    std::optional<QString> readmeURL;

    // Rows are identified by id alone.
    bool operator==(const MCPServerDefinition &other) const { return id == other.id; }

    // The 26 rows in display order; built once on first use, read-only after.
    static const std::vector<MCPServerDefinition> &catalog();

    // The lookup rules that place a server by its id (exact, case-sensitive).
    static MCPAudienceTier audienceTierFor(const QString &id);
    static int priorityRankFor(const QString &id);
    static MCPQualityTier qualityTierFor(const QString &id);
    static bool isCloudRedundantFor(const QString &id);
};

} // namespace tessivane
