#include "Tessivane/mcp/Skill.h"

namespace tessivane {

namespace {

std::expected<QString, JsonError> stringKey(const nlohmann::json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::unexpected(JsonError{QStringLiteral("key \"%1\" is missing").arg(QLatin1String(key))});
    if (!it->is_string())
        return std::unexpected(JsonError{QStringLiteral("key \"%1\" is not a string").arg(QLatin1String(key))});
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

QString rawValue(Skill::SkillSource source)
{
    return source == Skill::SkillSource::project ? QStringLiteral("project") : QStringLiteral("user");
}

std::optional<Skill::SkillSource> skillSourceFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("project"))
        return Skill::SkillSource::project;
    if (raw == QLatin1String("user"))
        return Skill::SkillSource::user;
    return std::nullopt;
}

nlohmann::json Skill::toJson() const
{
    nlohmann::json json = nlohmann::json::object();
    json["id"] = id.toStdString();
    json["originalName"] = originalName.toStdString();
    json["commandName"] = commandName.toStdString();
    json["description"] = description.toStdString();
    json["content"] = content.toStdString();
    json["filePath"] = filePath.toStdString();
    json["source"] = rawValue(source).toStdString();
    json["lastModified"] = secondsSince2001(lastModified);
    return json;
}

std::expected<Skill, JsonError> Skill::fromJson(const nlohmann::json &json)
{
    if (!json.is_object())
        return std::unexpected(JsonError{QStringLiteral("skill is not an object")});
    Skill skill;
    const std::pair<const char *, QString *> strings[] = {
        {"id", &skill.id},           {"originalName", &skill.originalName}, {"commandName", &skill.commandName},
        {"description", &skill.description}, {"content", &skill.content}, {"filePath", &skill.filePath},
    };
    for (const auto &[key, field] : strings) {
        auto value = stringKey(json, key);
        if (!value)
            return std::unexpected(value.error());
        *field = *value;
    }
    const auto sourceText = stringKey(json, "source");
    if (!sourceText)
        return std::unexpected(sourceText.error());
    const auto source = skillSourceFromRawValue(*sourceText);
    if (!source)
        return std::unexpected(JsonError{QStringLiteral("key \"source\" has an unknown value")});
    skill.source = *source;
    const auto modified = json.find("lastModified");
    if (modified == json.end() || modified->is_null())
        return std::unexpected(JsonError{QStringLiteral("key \"lastModified\" is missing")});
    if (!modified->is_number())
        return std::unexpected(JsonError{QStringLiteral("key \"lastModified\" is not a number")});
    skill.lastModified = fromSecondsSince2001(modified->get<double>());
    return skill;
}

size_t qHash(const Skill &skill, size_t seed) noexcept
{
    return qHashMulti(seed, skill.id, skill.originalName, skill.commandName, skill.description, skill.content,
                      skill.filePath, int(skill.source), qint64(skill.lastModified.time_since_epoch().count()));
}

nlohmann::json SkillsManifest::toJson() const
{
    nlohmann::json json = nlohmann::json::object();
    json["generatedAt"] = generatedAt.toStdString();
    json["skills"] = nlohmann::json::array();
    for (const Skill &skill : skills)
        json["skills"].push_back(skill.toJson());
    return json;
}

std::expected<SkillsManifest, JsonError> SkillsManifest::fromJson(const nlohmann::json &json)
{
    if (!json.is_object())
        return std::unexpected(JsonError{QStringLiteral("manifest is not an object")});
    SkillsManifest manifest;
    const auto generatedAt = stringKey(json, "generatedAt");
    if (!generatedAt)
        return std::unexpected(generatedAt.error());
    manifest.generatedAt = *generatedAt;
    const auto skills = json.find("skills");
    if (skills == json.end() || !skills->is_array())
        return std::unexpected(JsonError{QStringLiteral("key \"skills\" is missing or not an array")});
    for (const auto &element : *skills) {
        auto skill = Skill::fromJson(element);
        if (!skill)
            return std::unexpected(skill.error());
        manifest.skills.append(*skill);
    }
    return manifest;
}

} // namespace tessivane
