#pragma once

#include "Tessivane/mcp/Skill.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tessivane {

// The skills of a scan, and a console line for each folder whose command files
// were not all read.
struct SkillScan {
    QList<Skill> skills;
    QStringList notes;
};

// Turns the Claude command files of a project and of the user into skills.
// Keeps nothing between scans: every call reads the disk afresh.
class SkillScanner {
public:
    SkillScanner() = default;

    // At most this many command files are read below each folder, and at most
    // this many folder entries looked at: a folder of any size is read in
    // bounded time and memory.
    static constexpr int kMaxCommandFilesPerRoot = 1000;
    static constexpr qint64 kMaxEntriesPerRoot = 100000;
    // And at most this many bytes of command text: a thousand files of the
    // largest size would hold a quarter of a gigabyte.
    static constexpr qint64 kMaxCommandBytesPerRoot = 16 << 20;

    // <projectDir>/.claude/commands, then ~/.claude/commands; one skill per command
    // name (a project skill wins), sorted by originalName ignoring case. Never fails.
    // Links are followed in the user's own folder only, never in a project's, and
    // there only to a file named like a command ("*.md").
    QCoro::Task<QList<Skill>> scan(QString projectDir) const;
    // The same, with a line for each folder whose command files were not all read.
    QCoro::Task<SkillScan> scanWithNotes(QString projectDir) const;

    // The skills below `root` in walk order; hidden entries are skipped.
    QList<Skill> scanDirectory(const QString &root, Skill::SkillSource source) const;
    std::optional<Skill> parseSkill(const QString &filePath, Skill::SkillSource source) const;
};

// Lower-case a-z, 0-9 and "_" ("-" becomes "_"), starting with a letter, at most 32; possibly empty.
QString sanitizeCommandName(const QString &name);
// The first prose line (at most 256 characters), or "No description".
QString extractSkillDescription(const QString &text);

} // namespace tessivane
