#pragma once

#include "Tessivane/base/JsonFile.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <array>
#include <expected>
#include <optional>
#include <variant>

namespace tessivane {

// Raw-value parsing shared with the other enumerations of the code base:
// an exact, case-sensitive match, nullopt for any other text.
template<typename E>
std::optional<E> fromRawValue(const QString &raw);

// How an MCP server is reached.
enum class MCPTransport { stdio, http, sse };
inline constexpr std::array<MCPTransport, 3> allMCPTransports{MCPTransport::stdio, MCPTransport::http,
                                                              MCPTransport::sse};
QString rawValue(MCPTransport value);
template<> std::optional<MCPTransport> fromRawValue<MCPTransport>(const QString &raw);

void to_json(Json &json, MCPTransport value);
// Throws nlohmann's type_error / out_of_range for a non-string or an unknown text.
void from_json(const Json &json, MCPTransport &value);

// Which configuration file a catalogue server is meant for.
enum class MCPConfigScope { global, project };

// The groups of the abilities panel; the raw value is the group's title.
enum class MCPCategory { developer, browser, design, communication, productivity, aiAndData };
inline constexpr std::array<MCPCategory, 6> allMCPCategories{MCPCategory::developer,     MCPCategory::browser,
                                                             MCPCategory::design,        MCPCategory::communication,
                                                             MCPCategory::productivity,  MCPCategory::aiAndData};
QString rawValue(MCPCategory value);
template<> std::optional<MCPCategory> fromRawValue<MCPCategory>(const QString &raw);

// The onboarding wizard's record of one catalogue server.
enum class MCPStatus { available, needsSetup, ready, enabled };

enum class MCPQualityTier { gold, silver };

enum class MCPAudienceTier { everyone, builder, advanced };

// How a catalogue server is authenticated.
struct MCPApiKeyAuth {
    QString envName;      // variable that carries the key
    QString placeholder;  // example of the key's form
    QString hint;         // one-line instruction for getting a key
    QString getTokenURL;  // page where the key is made
    bool operator==(const MCPApiKeyAuth &) const = default;
};
struct MCPNoAuth {
    bool operator==(const MCPNoAuth &) const = default;
};
struct MCPOAuth {
    bool operator==(const MCPOAuth &) const = default;
};
using MCPAuthType = std::variant<MCPApiKeyAuth, MCPNoAuth, MCPOAuth>;

// One server exactly as Claude's configuration files store it under "mcpServers".
// Every field is optional; an absent field differs from an empty one.
struct MCPServerEntry {
    std::optional<QString> type;
    std::optional<QString> command;
    std::optional<QStringList> args;
    std::optional<QString> url;
    std::optional<QString> cwd;
    std::optional<QMap<QString, QString>> env;

    bool operator==(const MCPServerEntry &) const = default;

    // Every key is optional and null counts as absent; other keys are ignored.
    // A modelled key holding a value of the wrong type fails the whole entry.
    static std::expected<MCPServerEntry, JsonError> fromJson(const Json &json);
    // Present fields only; absent ones are left out, never written as null.
    Json toJson() const;

    // The member names this type models, in field order.
    static const std::array<const char *, 6> &modelledKeys();
};

} // namespace tessivane
