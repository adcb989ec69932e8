/*
 * Converts MCP enums and server entries to and from their JSON form. Enum spellings live only in
 * the rawValue() switches, and parsing searches them through matchRaw(), so both directions agree.
 * MCPServerEntry::fromJson() checks types and reports problems as a JsonError, whereas from_json()
 * for a transport throws, as the JSON library's conversions do.
 */
#include "Tessivane/mcp/MCPTypes.h"

namespace tessivane {

namespace {

template<typename E, std::size_t N>
std::optional<E> matchRaw(const QString &raw, const std::array<E, N> &cases)
{
    // A new enumerator must also join the array passed in; otherwise it can be written but not
    // read back.
    for (E value : cases) {
        if (rawValue(value) == raw)
            return value;
    }
    return std::nullopt;
}

JsonError wrongType(const char *key, const char *expected)
{
    return {QStringLiteral("key \"%1\" is not %2").arg(QLatin1StringView(key), QLatin1StringView(expected))};
}

} // namespace

QString rawValue(MCPTransport value)
{
    switch (value) {
    case MCPTransport::stdio: return QStringLiteral("stdio");
    case MCPTransport::http: return QStringLiteral("http");
    case MCPTransport::sse: return QStringLiteral("sse");
    }
    // Reached only for a value outside the enumerators. With no default label, compilers can warn
    // when a case is missing.
    return {};
}

template<> std::optional<MCPTransport> fromRawValue<MCPTransport>(const QString &raw)
{
    return matchRaw(raw, allMCPTransports);
}

void to_json(Json &json, MCPTransport value)
{
    json = rawValue(value).toStdString();
}

void from_json(const Json &json, MCPTransport &value)
{
    const auto parsed = fromRawValue<MCPTransport>(QString::fromStdString(json.get<std::string>()));
    // An unknown string throws before the assignment, so the caller's value stays unchanged. A
    // JSON value that is not a string already throws in get().
    if (!parsed)
        throw Json::out_of_range::create(401, "not an MCP transport", &json);
    value = *parsed;
}

QString rawValue(MCPCategory value)
{
    switch (value) {
    case MCPCategory::developer: return QStringLiteral("Build & Ship");
    case MCPCategory::browser: return QStringLiteral("Browse & Research");
    case MCPCategory::design: return QStringLiteral("Design Work");
    case MCPCategory::communication: return QStringLiteral("Messages & Community");
    case MCPCategory::productivity: return QStringLiteral("Planning & Operations");
    case MCPCategory::aiAndData: return QStringLiteral("Data & Systems");
    }
    return {};
}

template<> std::optional<MCPCategory> fromRawValue<MCPCategory>(const QString &raw)
{
    return matchRaw(raw, allMCPCategories);
}

// These are the keys fromJson() reads and toJson() writes; a new field has to be added in all
// three places.
const std::array<const char *, 6> &MCPServerEntry::modelledKeys()
{
    static constexpr std::array<const char *, 6> keys{"type", "command", "args", "url", "cwd", "env"};
    return keys;
}

// Stops at the first wrong type and returns no partial entry. Keys other than the six are ignored,
// and type is kept as plain text without checking that it names a known transport.
std::expected<MCPServerEntry, JsonError> MCPServerEntry::fromJson(const Json &json)
{
    if (auto object = JsonRead::expectObject(json, "an MCP server entry"); !object)
        return std::unexpected(object.error());

    MCPServerEntry entry;
    const auto readString = [&](const char *key, std::optional<QString> &out) -> std::expected<void, JsonError> {
        auto value = JsonRead::optionalString(json, key);
        if (!value)
            return std::unexpected(value.error());
        out = std::move(*value);
        return {};
    };
    if (auto r = readString("type", entry.type); !r)
        return std::unexpected(r.error());
    if (auto r = readString("command", entry.command); !r)
        return std::unexpected(r.error());
    if (auto r = readString("url", entry.url); !r)
        return std::unexpected(r.error());
    if (auto r = readString("cwd", entry.cwd); !r)
        return std::unexpected(r.error());

    // Missing and null both leave args unset, while [] gives a set but empty list, which toJson()
    // writes out again as [].
    if (auto it = json.find("args"); it != json.end() && !it->is_null()) {
        if (!it->is_array())
            return std::unexpected(wrongType("args", "an array of strings"));
        QStringList args;
        for (const Json &element : *it) {
            if (!element.is_string())
                return std::unexpected(wrongType("args", "an array of strings"));
            args.append(QString::fromStdString(element.get_ref<const std::string &>()));
        }
        entry.args = std::move(args);
    }

    if (auto it = json.find("env"); it != json.end() && !it->is_null()) {
        if (!it->is_object())
            return std::unexpected(wrongType("env", "an object of strings"));
        // QMap sorts by key, so the file's order is lost: B then A is written back as A then B.
        QMap<QString, QString> env;
        for (const auto &[name, value] : it->items()) {
            if (!value.is_string())
                return std::unexpected(wrongType("env", "an object of strings"));
            env.insert(QString::fromStdString(name), QString::fromStdString(value.get_ref<const std::string &>()));
        }
        entry.env = std::move(env);
    }
    return entry;
}

// Writes only the fields that are set, so a key read as null disappears from the output.
Json MCPServerEntry::toJson() const
{
    Json json = Json::object();
    if (type)
        json["type"] = type->toStdString();
    if (command)
        json["command"] = command->toStdString();
    if (args) {
        Json array = Json::array();
        for (const QString &arg : *args)
            array.push_back(arg.toStdString());
        json["args"] = std::move(array);
    }
    if (url)
        json["url"] = url->toStdString();
    if (cwd)
        json["cwd"] = cwd->toStdString();
    if (env) {
        Json object = Json::object();
        for (auto it = env->cbegin(); it != env->cend(); ++it)
            object[it.key().toStdString()] = it.value().toStdString();
        json["env"] = std::move(object);
    }
    return json;
}

} // namespace tessivane
