#include "Tessivane/mcp/SkillScanner.h"

#include "Tessivane/base/Graphemes.h"
#include "Tessivane/base/OffThread.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/base/SafeFile.h"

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
#include <cerrno>
#include <chrono>
#include <climits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::optional<QString> decodeUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

WallTime toWallTime(const struct timespec &time)
{
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(time.tv_sec)
                                                                   + std::chrono::nanoseconds(time.tv_nsec)));
}

// A skill from a command file's name, bytes and status.
std::optional<Skill> skillFrom(const QString &filePath, const QByteArray &bytes, const struct stat &status,
                               Skill::SkillSource source)
{
    const auto text = decodeUtf8(bytes);
    if (!text || text->trimmed().isEmpty())
        return std::nullopt;
    Skill skill;
    // The name up to the last dot, as a path extension is split off.
    const QString fileName = QFileInfo(filePath).fileName();
    const qsizetype dot = fileName.lastIndexOf(u'.');
    skill.originalName = dot > 0 ? fileName.left(dot) : fileName;
    skill.commandName = sanitizeCommandName(skill.originalName);
    if (skill.commandName.isEmpty())
        return std::nullopt;
    skill.description = extractSkillDescription(*text);
    skill.lastModified = toWallTime(status.st_mtim);
    skill.source = source;
    skill.id = rawValue(source) + u':' + skill.commandName;
    skill.content = *text;
    skill.filePath = filePath;
    return skill;
}

bool isMarkdown(const QByteArray &name)
{
    const qsizetype dot = name.lastIndexOf('.');
    return dot >= 0 && name.mid(dot + 1).toLower() == "md";
}

// The bytes of the command file `name` in the open folder `folder`; nullopt for
// one that may not be read.
std::optional<QByteArray> readCommandFile(int folder, const QByteArray &name, struct stat &status,
                                          SafeFile::Links links)
{
    if (links == SafeFile::Links::refuse) {
        auto bytes = SafeFile::readRegularFileAt(folder, name, SafeFile::kMaxCommandFileBytes, &status, links);
        // A second name may lie anywhere: a hard link in the folder can be any file of the disk.
        if (!bytes || status.st_nlink > 1)
            return std::nullopt;
        return std::move(*bytes);
    }
    // The user's links are followed, but only to a file named like a command: a
    // repository cloned into the folder may hold a link to a key or credentials.
    // The name judged is where every link led, and the file read is the one judged.
    const SafeFile::Descriptor target(::openat(folder, name.constData(), O_PATH | O_CLOEXEC));
    if (!target.isValid())
        return std::nullopt;
    const QByteArray opened = "/proc/self/fd/" + QByteArray::number(target.get());
    char real[PATH_MAX];
    const ssize_t length = ::readlink(opened.constData(), real, sizeof real);
    if (length <= 0 || length == ssize_t(sizeof real))
        return std::nullopt;
    const QByteArray realPath(real, length);
    if (!isMarkdown(realPath.mid(realPath.lastIndexOf('/') + 1)))
        return std::nullopt;
    auto bytes = SafeFile::readRegularFileAt(AT_FDCWD, opened, SafeFile::kMaxCommandFileBytes, &status, links);
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

// What a walk over one root has read and left out. Both counts are bounded, so a
// folder of any size costs bounded time and memory.
struct Walk {
    Skill::SkillSource source;
    // Links are the user's own choice in their own folder, never in a project's.
    SafeFile::Links links;
    int read = 0;          // command files read
    qint64 leftOut = 0;    // command files met past the bound, not read
    qint64 bytes = 0;      // bytes of command text read
    bool bytesSpent = false; // files were left out at kMaxCommandBytesPerRoot
    qint64 entries = 0;    // folder entries looked at
    bool cutShort = false; // the walk stopped at kMaxEntriesPerRoot
};

// Walks an open folder depth first. In a project nothing is entered or read
// through a link, and only regular files of a command's size are read, so
// everything read lies in the folder itself. Hidden entries are skipped.
void walk(int folder, const QString &path, Walk &state, QList<Skill> &skills, int depth)
{
    constexpr int kMaxDepth = 64;
    if (depth > kMaxDepth || state.cutShort)
        return;
    const int listing = ::dup(folder);
    if (listing < 0)
        return;
    DIR *dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    const bool follow = state.links == SafeFile::Links::follow;
    QList<QByteArray> folders;
    QList<QByteArray> files;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name.startsWith('.'))
            continue;
        if (++state.entries > SkillScanner::kMaxEntriesPerRoot) {
            state.cutShort = true;
            break;
        }
        struct stat status {};
        if (::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(status.st_mode)) {
            folders.append(name);
        } else if ((S_ISREG(status.st_mode) || (follow && S_ISLNK(status.st_mode))) && isMarkdown(name)) {
            // Past the bound a file is only counted, not kept.
            if (state.read + files.size() < SkillScanner::kMaxCommandFilesPerRoot)
                files.append(name);
            else
                ++state.leftOut;
        }
    }
    ::closedir(dir);

    for (const QByteArray &name : std::as_const(files)) {
        // Past the byte bound a file is only counted, like one past the count
        // bound; a file of the largest size must still fit under it.
        if (state.bytes + SafeFile::kMaxCommandFileBytes > SkillScanner::kMaxCommandBytesPerRoot) {
            state.bytesSpent = true;
            ++state.leftOut;
            continue;
        }
        struct stat status {};
        ++state.read;
        const auto bytes = readCommandFile(folder, name, status, state.links);
        if (!bytes)
            continue;
        state.bytes += bytes->size();
        if (auto skill = skillFrom(path + u'/' + QFile::decodeName(name), *bytes, status, state.source))
            skills.append(std::move(*skill));
    }
    for (const QByteArray &name : std::as_const(folders)) {
        const SafeFile::Descriptor inner(
            ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.isValid())
            walk(inner.get(), path + u'/' + QFile::decodeName(name), state, skills, depth + 1);
    }
}

// The console line for a root whose walk left command files out; nullopt when none.
std::optional<QString> leftOutLine(const QString &root, const Walk &state)
{
    if (state.leftOut == 0 && !state.cutShort)
        return std::nullopt;
    if (state.cutShort)
        return QStringLiteral("[skills] %1: read %2 command files; the rest were left out (the walk stops after %3 "
                              "entries)")
            .arg(root)
            .arg(state.read)
            .arg(SkillScanner::kMaxEntriesPerRoot);
    if (state.bytesSpent)
        return QStringLiteral("[skills] %1: read %2 command files; %3 more were left out (at most %4 MiB of them are "
                              "read)")
            .arg(root)
            .arg(state.read)
            .arg(state.leftOut)
            .arg(SkillScanner::kMaxCommandBytesPerRoot >> 20);
    return QStringLiteral("[skills] %1: read %2 command files; %3 more were left out (at most %4 are read)")
        .arg(root)
        .arg(state.read)
        .arg(state.leftOut)
        .arg(SkillScanner::kMaxCommandFilesPerRoot);
}

// The skills of <base>/.claude/commands. In a project, nothing when a step of it
// is a link; in the user's home, links there are the user's own and followed.
QList<Skill> scanRoot(const QString &base, Skill::SkillSource source, QStringList &notes)
{
    QList<Skill> skills;
    const QString root = QDir(base).filePath(QStringLiteral(".claude/commands"));
    Walk state{source, source == Skill::SkillSource::user ? SafeFile::Links::follow : SafeFile::Links::refuse};
    std::expected<SafeFile::Descriptor, int> folder = std::unexpected(ENOENT);
    if (state.links == SafeFile::Links::follow)
        folder = SafeFile::Descriptor(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    else
        folder = SafeFile::openFolderBelow(base, {QStringLiteral(".claude"), QStringLiteral("commands")}, false);
    if (folder && folder->isValid())
        walk(folder->get(), root, state, skills, 0);
    if (const auto line = leftOutLine(root, state))
        notes.append(*line);
    return skills;
}

// Both roots merged, one skill per command name, sorted; runs off the main thread.
SkillScan scanBoth(const QString &projectDir, const QString &home)
{
    SkillScan scan;
    QList<Skill> combined = scanRoot(projectDir, Skill::SkillSource::project, scan.notes);
    combined.append(scanRoot(home, Skill::SkillSource::user, scan.notes));

    QList<Skill> &result = scan.skills;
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
    return scan;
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
    const QFileInfo info(filePath);
    const auto folder = SafeFile::openFolderBelow(info.absolutePath(), {}, false);
    if (!folder)
        return std::nullopt;
    const SafeFile::Links links = source == Skill::SkillSource::user ? SafeFile::Links::follow : SafeFile::Links::refuse;
    struct stat status {};
    const auto bytes = readCommandFile(folder->get(), QFile::encodeName(info.fileName()), status, links);
    if (!bytes)
        return std::nullopt;
    return skillFrom(filePath, *bytes, status, source);
}

QList<Skill> SkillScanner::scanDirectory(const QString &root, Skill::SkillSource source) const
{
    QList<Skill> skills;
    Walk state{source, source == Skill::SkillSource::user ? SafeFile::Links::follow : SafeFile::Links::refuse};
    const QFileInfo info(QDir::cleanPath(root));
    // In a project the root itself is entered only when it is a real folder, not a link.
    std::expected<SafeFile::Descriptor, int> folder = std::unexpected(ENOENT);
    if (state.links == SafeFile::Links::follow)
        folder = SafeFile::Descriptor(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    else
        folder = SafeFile::openFolderBelow(info.absolutePath(), {info.fileName()}, false);
    if (folder && folder->isValid())
        walk(folder->get(), root, state, skills, 0);
    return skills;
}

QCoro::Task<QList<Skill>> SkillScanner::scan(QString projectDir) const
{
    SkillScan scanned = co_await scanWithNotes(std::move(projectDir));
    co_return std::move(scanned.skills);
}

QCoro::Task<SkillScan> SkillScanner::scanWithNotes(QString projectDir) const
{
    // Home is read here: the walk runs on a thread of its own.
    const QString home = Paths::home();
    // Built apart from the co_await: g++ 12 destroys temporaries of an awaited call twice.
    auto walk = [projectDir, home] { return scanBoth(projectDir, home); };
    QCoro::Task<SkillScan> task = runOffThread(std::move(walk));
    SkillScan scanned = co_await std::move(task);
    co_return scanned;
}

} // namespace tessivane
