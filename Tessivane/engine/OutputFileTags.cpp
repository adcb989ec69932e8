/*
 * Cuts screenshot requests and file tags out of a reply's text, and decides whether a file named
 * in such a tag may be read for upload. A path from parseFileTags is meant to go through
 * validateFilePath, whose result is the link-free location that readFileToSend expects. The
 * reading step does not rely on the earlier answer: it checks the folder again and then judges the
 * opened handle, because the disk can change in between. Refusals travel as FileValidationError
 * values, which userMessage turns into chat text. The one piece of shared state is the list of
 * temporary folders, built on first use.
 */
#include "Tessivane/engine/OutputFileTags.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessivane {

namespace {

QString lexicallyStandardised(const QString &path)
{
    // Lexical only: "." and "x/.." go, links are not followed.
    QString clean = QDir::cleanPath(path);
    // An empty path becomes the root, so an empty project folder ends up as "/", which isContainer
    // refuses, rather than as a prefix that matches everything.
    return clean.isEmpty() ? QStringLiteral("/") : clean;
}

bool liesWithin(const QString &path, QString folder)
{
    // The folder itself counts as inside. The slash added before comparing keeps neighbours out:
    // /work/app2 starts with /work/app but not with /work/app/.
    if (folder.size() > 1 && folder.endsWith(u'/'))
        folder.chop(1);
    // The root needs its own case, since adding a slash to it would give "//", which no cleaned
    // path starts with.
    if (folder == u"/")
        return path.startsWith(u'/');
    return path == folder || path.startsWith(folder + u'/');
}

bool withinTemporary(const QString &path)
{
    const auto &temporary = allowedTemporaryDirectories();
    return std::any_of(temporary.begin(), temporary.end(), [&](const QString &dir) { return liesWithin(path, dir); });
}

// A project folder that is / or the home folder itself would let a reply send
// any of the user's files, so it contains nothing here.
bool isContainer(const QString &project)
{
    if (project == u"/")
        return false;
    // The home folder is compared both as named and with its links resolved, because callers pass
    // the project in either form. The resolved form is empty when the home folder does not exist,
    // and is then ignored.
    const QString home = QDir::homePath();
    const QString resolvedHome = QFileInfo(home).canonicalFilePath();
    return project != QDir::cleanPath(home) && (resolvedHome.isEmpty() || project != resolvedHome);
}

bool withinAllowed(const QString &path, const QString &project)
{
    // The temporary folders stay allowed even when the project folder is refused as a container.
    return (isContainer(project) && liesWithin(path, project)) || withinTemporary(path);
}

// Resolves every symbolic link of a path, also when its last parts do not exist
// yet (those are kept as they stand).
QString resolvedPath(const QString &path)
{
    QString existing = path;
    QString rest;
    // Moves missing trailing parts from existing to rest until something exists. With only
    // /work/app present, /work/app/new/x.txt gives rest "/x.txt", then "/new/x.txt", and existing
    // ends as /work/app. A link whose target is missing counts as missing too, so it is kept by
    // name.
    while (!existing.isEmpty() && existing != u"/" && !QFileInfo::exists(existing)) {
        const qsizetype slash = existing.lastIndexOf(u'/');
        rest = existing.mid(slash) + rest;
        existing = slash > 0 ? existing.left(slash) : QStringLiteral("/");
    }
    QString canonical = QFileInfo(existing).canonicalFilePath();
    if (canonical.isEmpty())
        canonical = existing;
    // rest already begins with a slash, so joining it to the root would double it.
    if (canonical == u"/" && !rest.isEmpty())
        return rest;
    return canonical + rest;
}

} // namespace

ScreenshotTagScan removeScreenshotTags(const QString &text)
{
    ScreenshotTagScan scan{text, 0};
    for (const QString &tag : {QStringLiteral("<screenshot></screenshot>"), QStringLiteral("<screenshot/>")}) {
        qsizetype from = 0;
        for (;;) {
            const qsizetype at = scan.text.indexOf(tag, from);
            if (at < 0)
                break;
            // A removal can join what stood around it into a new fence marker, so
            // the blocks are found afresh each time.
            if (isInsideFencedBlock(fencedCodeBlockRanges(scan.text), at)) {
                // A fenced tag stays in the text, so the search has to move past it or it would
                // find the same one forever.
                from = at + tag.size();
                continue;
            }
            scan.text.remove(at, tag.size());
            ++scan.count;
            // Searching resumes where the tag stood and not before it. In
            // "<screen<screenshot/>shot/>" the removal leaves a new tag starting at 0, but the
            // search goes on from 7, so that one stays as text.
            from = at;
        }
    }
    return scan;
}

FileParseResult parseFileTags(const QString &text)
{
    static const QString openTag = QStringLiteral("<file>");
    static const QString closeTag = QStringLiteral("</file>");
    // One scan is enough here, unlike in removeScreenshotTags, because text is not changed while
    // the tags are being collected.
    const auto fenced = fencedCodeBlockRanges(text);

    std::vector<std::pair<qsizetype, qsizetype>> pairs; // [start, end) of each whole tag pair
    QStringList paths;
    qsizetype from = 0;
    while (from <= text.size()) {
        const qsizetype open = text.indexOf(openTag, from);
        if (open < 0)
            break;
        // Only the opening tag is tested against the fences; its closing tag is the next one
        // found, wherever that stands.
        if (isInsideFencedBlock(fenced, open)) {
            from = open + openTag.size();
            continue;
        }
        const qsizetype close = text.indexOf(closeTag, open + openTag.size());
        // With no closing tag after this point no later opening tag can be matched either, so the
        // scan ends and the rest stays in the text.
        if (close < 0)
            break;
        paths << text.mid(open + openTag.size(), close - open - openTag.size());
        pairs.emplace_back(open, close + closeTag.size());
        from = close + closeTag.size();
    }

    QString remaining = text;
    // Removal runs from the last pair to the first, so the offsets of the pairs still to be
    // removed stay valid.
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
        remaining.remove(it->first, it->second - it->first);

    FileParseResult result;
    result.textContent = collapseBlankLines(remaining).trimmed();
    for (const QString &path : paths) {
        const QString trimmed = path.trimmed();
        // A blank tag has already been cut from the text; it just yields no path.
        if (!trimmed.isEmpty())
            result.filePaths << trimmed;
    }
    return result;
}

FileValidationError FileValidationError::tooLarge(quint64 bytes)
{
    FileValidationError error = ofKind(Kind::tooLarge);
    error.m_bytes = bytes;
    return error;
}

FileValidationError FileValidationError::ofKind(Kind kind)
{
    FileValidationError error;
    error.m_kind = kind;
    return error;
}

FileValidationError FileValidationError::unreadable(QString systemText)
{
    FileValidationError error = ofKind(Kind::unreadable);
    error.m_systemText = std::move(systemText);
    return error;
}

QString FileValidationError::userMessage() const
{
    switch (m_kind) {
    case Kind::tooLarge:
        // Whole decimal megabytes, rounded down: the smallest refused size, 52428801 bytes, is
        // shown as 52MB.
        return QStringLiteral("File is too large (%1MB). Telegram's limit is 50MB.").arg(m_bytes / 1000000);
    case Kind::outsideProjectDir:
        return QStringLiteral("That file is outside the allowed directories. I can send files from the project directory or /tmp/.");
    case Kind::symlinkEscape:
        return QStringLiteral("That path resolves to a location outside the project directory.");
    case Kind::fileNotFound:
        return QStringLiteral("File not found at the specified path.");
    case Kind::isDirectory:
        return QStringLiteral("That path is a directory, not a file.");
    case Kind::unreadable:
        return m_systemText;
    }
    return {};
}

const QStringList &allowedTemporaryDirectories()
{
    // Built once per process, so a temporary folder changed later is not noticed. The first two
    // entries can be equal, which does no harm to the membership tests.
    static const QStringList dirs = [] {
        QStringList list;
        const QString temp = QDir::tempPath();
        list << temp;
        const QString resolved = QFileInfo(temp).canonicalFilePath();
        list << (resolved.isEmpty() ? temp : resolved);
        for (const QString &extra : {QStringLiteral("/tmp"), QStringLiteral("/private/tmp")}) {
            if (!list.contains(extra))
                list << extra;
        }
        return list;
    }();
    return dirs;
}

std::expected<QString, FileValidationError> validateFilePath(const QString &path, const QString &projectDir)
{
    using Kind = FileValidationError::Kind;
    QString project = lexicallyStandardised(projectDir);
    if (project.size() > 1 && project.endsWith(u'/'))
        project.chop(1);
    // A leading tilde is a folder name like any other.
    const QString candidate = lexicallyStandardised(path.startsWith(u'/') ? path : project + u'/' + path);
    // This first check is on the written path alone: with project /work/app, "../other/x" becomes
    // /work/other/x and is refused before the file is looked up.
    if (!withinAllowed(candidate, project))
        return std::unexpected(FileValidationError::ofKind(Kind::outsideProjectDir));

    const QString resolvedCandidate = resolvedPath(candidate);
    const QString resolvedProject = resolvedPath(project);
    // The project folder may itself be a link to the root or the home folder, which shows only
    // after resolving. Then just paths in a temporary folder may go on.
    if (!isContainer(resolvedProject) && !withinTemporary(candidate))
        return std::unexpected(FileValidationError::ofKind(Kind::outsideProjectDir));
    // Both sides are resolved, so a project reached through a link still contains its own files,
    // while a link inside it that leads elsewhere is caught.
    if (!withinAllowed(resolvedCandidate, resolvedProject))
        return std::unexpected(FileValidationError::ofKind(Kind::symlinkEscape));

    const QFileInfo info(resolvedCandidate);
    // Existence is tested after the folder checks, so a path outside gets the same answer whether
    // or not something is there.
    if (!info.exists())
        return std::unexpected(FileValidationError::ofKind(Kind::fileNotFound));
    if (info.isDir())
        return std::unexpected(FileValidationError::ofKind(Kind::isDirectory));
    if (!info.isReadable())
        return std::unexpected(FileValidationError::unreadable(
            QStringLiteral("The file “%1” couldn’t be opened because you don’t have permission to view it.")
                .arg(info.fileName())));
    const qint64 size = info.size();
    // The sign is tested before the cast, as a negative size would turn into a huge unsigned one.
    // A file of exactly the limit passes.
    if (size >= 0 && quint64(size) > kMaxDocumentUploadBytes)
        return std::unexpected(FileValidationError::tooLarge(quint64(size)));
    return resolvedCandidate;
}

namespace {

QString permissionText(const QString &name)
{
    return QStringLiteral("The file “%1” couldn’t be opened because you don’t have permission to view it.")
        .arg(name);
}

// Owns one file descriptor and closes it on destruction; -1 means it holds none. Copying is
// disabled because two owners would close the same number twice.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor(Descriptor &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        // Swapping hands the old descriptor to the other object, which closes it when it is
        // destroyed.
        std::swap(fd, other.fd);
        return *this;
    }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Whether a location lies in an allowed folder as the folders stand now, their
// links resolved: the project's or a temporary one.
bool inAllowedFolder(const QString &location, const QString &projectDir)
{
    QString project = lexicallyStandardised(projectDir);
    if (project.size() > 1 && project.endsWith(u'/'))
        project.chop(1);
    QStringList folders;
    // The folders are resolved anew on each call, since links may have changed after validation. A
    // project that resolves to the root or the home folder adds nothing to the list.
    if (const QString resolved = resolvedPath(project); isContainer(resolved))
        folders << resolved;
    for (const QString &temporary : allowedTemporaryDirectories())
        folders << resolvedPath(lexicallyStandardised(temporary));
    return std::any_of(folders.begin(), folders.end(), [&](QString folder) {
        if (folder.size() > 1 && folder.endsWith(u'/'))
            folder.chop(1);
        // Stricter than liesWithin: the folder itself does not match, and a temporary folder that
        // is the root is ignored.
        return folder != u"/" && location.startsWith(folder + u'/');
    });
}

// Must be given errno as the failed open left it. lastStep tells the file itself from the folders
// above it: ENOTDIR on the way down is reported as an escape, on the file as not found.
FileValidationError openFailure(int error, const QString &name, bool lastStep)
{
    using Kind = FileValidationError::Kind;
    switch (error) {
    case ENOENT:
        return FileValidationError::ofKind(Kind::fileNotFound);
    case ELOOP:
    case ENOTDIR: // a folder on the way became a link or a file
        return FileValidationError::ofKind(lastStep && error == ENOTDIR ? Kind::fileNotFound : Kind::symlinkEscape);
    case EACCES:
    case EPERM:
        return FileValidationError::unreadable(permissionText(name));
    default:
        return FileValidationError::unreadable(QString::fromLocal8Bit(std::strerror(error)));
    }
}

} // namespace

std::expected<QByteArray, FileValidationError> readFileToSend(const QString &location, const QString &projectDir)
{
    using Kind = FileValidationError::Kind;
    const QString name = QFileInfo(location).fileName();
    if (!location.startsWith(u'/') || !inAllowedFolder(location, projectDir))
        return std::unexpected(FileValidationError::ofKind(Kind::outsideProjectDir));
    const QStringList steps = location.split(u'/', Qt::SkipEmptyParts);
    // The folder check compares text only, so /tmp/../etc/x would pass it; a ".." step would then
    // climb out during the walk.
    if (steps.isEmpty() || steps.contains(QStringLiteral(".")) || steps.contains(QStringLiteral("..")))
        return std::unexpected(FileValidationError::ofKind(Kind::symlinkEscape));

    // The location has every link resolved, so it is walked from the root down,
    // through the allowed folder, one step at a time and never through a link: a
    // folder swapped for a link since the check must not lead out. No wait on a
    // FIFO or device either.
    Descriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.fd < 0)
        return std::unexpected(openFailure(errno, name, false));
    // Stops before the last part: for /tmp/a/b.txt it opens tmp and a, and leaves b.txt to the
    // open for reading.
    for (qsizetype i = 0; i + 1 < steps.size(); ++i) {
        Descriptor next(::openat(current.fd, QFile::encodeName(steps[i]).constData(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0)
            return std::unexpected(openFailure(errno, name, false));
        // The parent's descriptor moves into next and is closed at the end of this round, so a
        // deep path does not pile up open handles.
        current = std::move(next);
    }
    const Descriptor file(::openat(current.fd, QFile::encodeName(steps.last()).constData(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0)
        return std::unexpected(openFailure(errno, name, true));
    const int fd = file.fd;

    // Everything from here is checked and read on this one handle.
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return std::unexpected(FileValidationError::unreadable(QString::fromLocal8Bit(std::strerror(errno))));
    // A directory can be opened read-only without an error, so it has to be recognised here. The
    // test after it turns away FIFOs and devices before anything is read.
    if (S_ISDIR(status.st_mode))
        return std::unexpected(FileValidationError::ofKind(Kind::isDirectory));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(
            FileValidationError::unreadable(QStringLiteral("The file “%1” is not a regular file.").arg(name)));
    // A second name may lie anywhere: a hard link in the folder can be any file of the disk.
    if (status.st_nlink > 1)
        return std::unexpected(FileValidationError::ofKind(Kind::outsideProjectDir));
    if (quint64(status.st_size) > kMaxDocumentUploadBytes)
        return std::unexpected(FileValidationError::tooLarge(quint64(status.st_size)));

    QByteArray bytes;
    char chunk[65536];
    for (;;) {
        // A read may return less than asked, so the loop runs until 0 marks the end of the file. A
        // call interrupted by a signal is simply repeated.
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(FileValidationError::unreadable(QString::fromLocal8Bit(std::strerror(errno))));
        }
        if (got == 0)
            break;
        // A file that grew past the limit since fstat is still refused.
        if (quint64(bytes.size()) + quint64(got) > kMaxDocumentUploadBytes)
            return std::unexpected(FileValidationError::tooLarge(quint64(bytes.size()) + quint64(got)));
        bytes.append(chunk, got);
    }
    return bytes;
}

} // namespace tessivane
