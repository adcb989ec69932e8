#pragma once

#include "Tessivane/base/Dates.h"
#include "Tessivane/base/JsonFile.h"

#include <QHashFunctions>
#include <QList>
#include <QMetaType>
#include <QString>

#include <expected>
#include <optional>

namespace tessivane {

// One Claude command file of a project or of the user.
struct Skill {
    enum class SkillSource { project, user };

    QString id;           // "<source>:<commandName>"
    QString originalName; // file name without its extension
    QString commandName;  // a-z, 0-9 and "_", starting with a letter, at most 32
    QString description;
    QString content;      // the whole file, untrimmed
    QString filePath;
    SkillSource source = SkillSource::project;
    WallTime lastModified;

    bool operator==(const Skill &) const = default;

    // Every key is always present; the manifest needs them in sorted order, so
    // this is a plain (key-sorted) nlohmann::json object.
    nlohmann::json toJson() const;
    // Every key is required.
    static std::expected<Skill, JsonError> fromJson(const nlohmann::json &json);
};

QString rawValue(Skill::SkillSource source);
std::optional<Skill::SkillSource> skillSourceFromRawValue(const QString &raw);

size_t qHash(const Skill &skill, size_t seed = 0) noexcept;

// The skills manifest <projectDir>/.tessivane/skills.json.
struct SkillsManifest {
    QString generatedAt; // ISO-8601, already formatted by the writer
    QList<Skill> skills;

    bool operator==(const SkillsManifest &) const = default;

    nlohmann::json toJson() const;
    static std::expected<SkillsManifest, JsonError> fromJson(const nlohmann::json &json);
};

} // namespace tessivane

Q_DECLARE_METATYPE(tessivane::Skill)
