#pragma once

#include "Tessivane/mcp/Skill.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <optional>

namespace tessivane {

// Turns the Claude command files of a project and of the user into skills.
// Keeps nothing between scans: every call reads the disk afresh.
class SkillScanner {
public:
    SkillScanner() = default;

    // <projectDir>/.claude/commands, then ~/.claude/commands; one skill per command
    // name (a project skill wins), sorted by originalName ignoring case. Never fails.
    QCoro::Task<QList<Skill>> scan(QString projectDir) const;

    // The skills below `root` in walk order; hidden entries are skipped.
    QList<Skill> scanDirectory(const QString &root, Skill::SkillSource source) const;
    std::optional<Skill> parseSkill(const QString &filePath, Skill::SkillSource source) const;
};

// Lower-case a-z, 0-9 and "_" ("-" becomes "_"), starting with a letter, at most 32; possibly empty.
QString sanitizeCommandName(const QString &name);
// The first prose line (at most 256 characters), or "No description".
QString extractSkillDescription(const QString &text);

} // namespace tessivane
