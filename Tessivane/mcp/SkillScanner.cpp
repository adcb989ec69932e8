#include "Tessivane/mcp/SkillScanner.h"

#include "Tessivane/base/Graphemes.h"
#include "Tessivane/base/Paths.h"

#include <QCollator>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>
#include <QTimeZone>

#include <algorithm>

namespace tessivane {

namespace {

constexpr qsizetype kMaxCommandLength = 32;
constexpr qsizetype kMaxDescriptionLength = 256;

bool isLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

QString trimSpacesAndTabs(const QString &line)
{
    qsizetype start = 0;
    qsizetype end = line.size();
    while (start < end && (line[start] == u' ' || line[start] == u'\t'))
        ++start;
    while (end > start && (line[end - 1] == u' ' || line[end - 1] == u'\t'))
        --end;
    return line.mid(start, end - start);
}

bool isRuleLine(const QString &line)
{
    if (line.size() < 3)
        return false;
    return std::all_of(line.begin(), line.end(),
                       [](QChar c) { return c == u'-' || c == u'=' || c == u'*' || c == u'_'; });
}

std::optional<QString> readUtf8(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

WallTime toWallTime(const QDateTime &time)
{
    return WallTime(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

} // namespace

QString sanitizeCommandName(const QString &name)
{
    QString result;
    for (QChar c : name.toLower()) {
        if (c == u'-')
            c = u'_';
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_')
            result.append(c);
    }
    qsizetype start = 0;
    while (start < result.size() && (result[start] == u'_' || result[start].isDigit()))
        ++start;
    return result.mid(start).left(kMaxCommandLength);
}

QString extractSkillDescription(const QString &text)
{
    static const QString noDescription = QStringLiteral("No description");
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isLineBreak(text[i]))
            continue;
        const QString line = trimSpacesAndTabs(text.mid(lineStart, i - lineStart));
        lineStart = i + 1;
        if (line.isEmpty() || line.startsWith(u'#') || isRuleLine(line))
            continue;
        const QString candidate = Graphemes::left(line, kMaxDescriptionLength);
        return Graphemes::count(candidate) >= 3 ? candidate : noDescription;
    }
    return noDescription;
}

std::optional<Skill> SkillScanner::parseSkill(const QString &filePath, Skill::SkillSource source) const
{
    const auto text = readUtf8(filePath);
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;

    const QFileInfo info(filePath);
    Skill skill;
    // The name up to the last dot, as a path extension is split off.
    const QString fileName = info.fileName();
    const qsizetype dot = fileName.lastIndexOf(u'.');
    skill.originalName = dot > 0 ? fileName.left(dot) : fileName;
    skill.commandName = sanitizeCommandName(skill.originalName);
    if (skill.commandName.isEmpty())
        return std::nullopt;
    skill.description = extractSkillDescription(*text);
    const QDateTime modified = info.fileTime(QFileDevice::FileModificationTime);
    skill.lastModified = modified.isValid() ? toWallTime(modified) : WallClock::now();
    skill.source = source;
    skill.id = rawValue(source) + u':' + skill.commandName;
    skill.content = *text;
    skill.filePath = filePath;
    return skill;
}

QList<Skill> SkillScanner::scanDirectory(const QString &root, Skill::SkillSource source) const
{
    QList<Skill> skills;
    if (!QFileInfo(root).isDir())
        return skills;
    // Without QDir::Hidden the walk neither lists nor enters hidden entries; symbolic
    // links to folders are not followed, so a link loop cannot trap the walk.
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileInfo().suffix().toLower() != QLatin1String("md"))
            continue;
        if (auto skill = parseSkill(path, source))
            skills.append(std::move(*skill));
    }
    return skills;
}

QCoro::Task<QList<Skill>> SkillScanner::scan(QString projectDir) const
{
    QList<Skill> combined = scanDirectory(QDir(projectDir).filePath(QStringLiteral(".claude/commands")),
                                          Skill::SkillSource::project);
    combined.append(scanDirectory(Paths::claudeUserCommandsDir(), Skill::SkillSource::user));

    QList<Skill> result;
    QHash<QString, qsizetype> positionByCommand;
    for (Skill &skill : combined) {
        const auto kept = positionByCommand.constFind(skill.commandName);
        if (kept == positionByCommand.constEnd()) {
            positionByCommand.insert(skill.commandName, result.size());
            result.append(std::move(skill));
        } else if (skill.source == Skill::SkillSource::project && result[*kept].source == Skill::SkillSource::user) {
            result[*kept] = std::move(skill);
        }
    }

    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(result.begin(), result.end(), [&collator](const Skill &a, const Skill &b) {
        return collator.compare(a.originalName, b.originalName) < 0;
    });
    co_return result;
}

} // namespace tessivane
