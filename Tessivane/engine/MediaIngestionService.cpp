/*
 * Stores photos and documents sent through Telegram inside the project folder and builds a prompt
 * that points Claude at the stored file. An ingest call checks the announced metadata, downloads,
 * checks the real size, stages the bytes and then assembles the prompt with a project-relative
 * path. Staging also triggers a sweep of old files, at most once an hour for the whole process,
 * timed by a clock shared behind a mutex. Folders below the project are opened step by step
 * through descriptors, so both staging and sweeping refuse symbolic links there.
 */
#include "Tessivane/engine/MediaIngestionService.h"

#include "Tessivane/base/SafeFile.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessivane {

namespace {

// Compared with the lowercased MIME type, so entries must be lowercase. Types under "text/" are
// not listed because isSupportedDocument accepts them by prefix.
const QStringList kSupportedMimeTypes = {QStringLiteral("application/json"), QStringLiteral("application/pdf"),
                                         QStringLiteral("application/xml"), QStringLiteral("application/x-yaml"),
                                         QStringLiteral("application/yaml")};

// Lowercase and without the dot, the form isSupportedDocument looks up.
const QStringList kSupportedExtensions = {
    QStringLiteral("txt"),   QStringLiteral("md"),   QStringLiteral("markdown"), QStringLiteral("json"),
    QStringLiteral("yaml"),  QStringLiteral("yml"),  QStringLiteral("xml"),      QStringLiteral("csv"),
    QStringLiteral("tsv"),   QStringLiteral("swift"), QStringLiteral("m"),       QStringLiteral("mm"),
    QStringLiteral("h"),     QStringLiteral("hpp"),  QStringLiteral("c"),        QStringLiteral("cc"),
    QStringLiteral("cpp"),   QStringLiteral("js"),   QStringLiteral("jsx"),      QStringLiteral("ts"),
    QStringLiteral("tsx"),   QStringLiteral("py"),   QStringLiteral("rb"),       QStringLiteral("go"),
    QStringLiteral("rs"),    QStringLiteral("java"), QStringLiteral("kt"),       QStringLiteral("sh"),
    QStringLiteral("zsh"),   QStringLiteral("bash"), QStringLiteral("ps1"),      QStringLiteral("sql"),
    QStringLiteral("html"),  QStringLiteral("css"),  QStringLiteral("scss"),     QStringLiteral("pdf")};

// Guards g_lastSweepSeconds. Both are process-wide, so a sweep started by one service object also
// holds back the others, whatever their project folder.
std::mutex g_sweepLock;
std::optional<qint64> g_lastSweepSeconds; // none: the distant past

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Owns one descriptor and closes it at scope end; a negative value means nothing to close. Copying
// is deleted because two owners would close the same number twice, the second time perhaps hitting
// a descriptor opened since.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Gives the text after the last dot, case unchanged: "a.tar.gz" gives "gz". A leading dot does not
// count, so ".bashrc" has no extension, and neither has "name." with nothing after the dot.
QString extensionOf(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0 || dot + 1 >= name.size())
        return {};
    return name.mid(dot + 1);
}

QString sanitized(const QString &text, const QString &extra, const QString &empty)
{
    QString out;
    for (const char32_t scalar : text.toUcs4()) {
        const QChar::Category category = QChar::category(scalar);
        // Relies on the order of QChar::Category, where marks and numbers form one unbroken run
        // and letters another.
        const bool alphanumeric = (category >= QChar::Mark_NonSpacing && category <= QChar::Number_Other)
                                  || (category >= QChar::Letter_Uppercase && category <= QChar::Letter_Other);
        if (alphanumeric || (scalar < 0x80 && extra.contains(QChar(scalar))))
            out += QString::fromUcs4(&scalar, 1);
        else
            out += u'_';
    }
    return out.isEmpty() ? empty : out;
}

// Folds a missing caption and one of nothing but whitespace into the same nullopt, so callers need
// a single fallback.
std::optional<QString> trimmedCaption(const std::optional<QString> &caption)
{
    if (!caption)
        return std::nullopt;
    const QString trimmed = caption->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// Opens (and creates) a folder below `parent` without ever following a link.
std::expected<int, int> openOwnFolder(int parent, const QByteArray &name, bool create)
{
    // An existing entry is no error at this point; the open below decides whether it is a real
    // folder. Mode 0700 keeps a newly made folder to its owner.
    if (create && ::mkdirat(parent, name.constData(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(errno);
    // O_NOFOLLOW covers the last path component, which is enough because callers pass a single
    // name relative to an already open parent.
    const int fd = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno);
    return fd;
}

// Deletes old regular files under a folder, links and hidden entries left alone.
// The folder lies in a project anyone may have laid out: the walk looks at most
// at `budget` entries and goes at most kMaxSweepDepth folders down.
std::expected<void, MediaIngestionError> sweepFolder(int folder, qint64 cutoff, bool strict,
                                                     const std::function<void(QString)> &logger, const QString &path,
                                                     qint64 &budget, int depth)
{
    // The starting folder has depth 0, so folders at depth 8 are still read and those at depth 9
    // are not.
    constexpr int kMaxSweepDepth = 8;
    if (depth > kMaxSweepDepth || budget <= 0)
        return {};
    // The directory stream takes over the descriptor it is given and closedir closes it. A
    // duplicate is handed over so that the caller's descriptor stays open for fstatat, openat and
    // unlinkat.
    const int listing = ::dup(folder);
    if (listing < 0)
        return strict ? std::unexpected(MediaIngestionError::storageFailure(systemText(errno)))
                      : std::expected<void, MediaIngestionError>();
    DIR *dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return strict ? std::unexpected(MediaIngestionError::storageFailure(systemText(errno)))
                      : std::expected<void, MediaIngestionError>();
    }
    std::expected<void, MediaIngestionError> result;
    while (dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        // This also skips "." and "..", without which the walk would descend into itself and its
        // parent.
        if (name.startsWith('.'))
            continue;
        // The budget is passed by reference and so shared by the whole tree. With 2 left, two more
        // entries are handled and the third ends the loop; the enclosing folders then stop at
        // their next counted entry too.
        if (--budget < 0)
            break;
        struct stat status {};
        // With AT_SYMLINK_NOFOLLOW a link is reported as a link, so it matches neither the folder
        // nor the regular-file branch below and stays where it is.
        if (::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // Strict mode ends the walk with an error here; otherwise the entry is passed over and
            // the walk goes on.
            if (strict) {
                result = std::unexpected(MediaIngestionError::storageFailure(systemText(errno)));
                break;
            }
            continue;
        }
        const QString entryPath = path + u'/' + QFile::decodeName(name);
        if (S_ISDIR(status.st_mode)) {
            // A folder that cannot be opened is skipped even in strict mode. That includes one
            // replaced by a link after the status was read, which the open refuses.
            const auto child = openOwnFolder(folder, name, false);
            if (!child)
                continue;
            // sweepFolder leaves the descriptor it receives open, so the guard has to close it.
            Fd guard(*child);
            result = sweepFolder(*child, cutoff, strict, logger, entryPath, budget, depth + 1);
            // Stopping at once keeps a child's error from being overwritten by the result of a
            // later sibling.
            if (!result)
                break;
        } else if (S_ISREG(status.st_mode) && qint64(status.st_mtime) < cutoff) {
            // A failed delete never ends the walk; it is at most logged. Folders are not removed,
            // even when they end up empty.
            if (::unlinkat(folder, name.constData(), 0) != 0 && strict && logger)
                logger(QStringLiteral("[media] cleanup failed path=%1 err=%2").arg(entryPath, systemText(errno)));
        }
    }
    ::closedir(dir);
    return result;
}

// A project or media folder that cannot be opened counts as nothing to clean and returns success,
// in strict mode as well.
std::expected<void, MediaIngestionError> sweep(const QString &projectDir, qint64 maxAgeHours, bool strict,
                                               const std::function<void(QString)> &logger)
{
    // O_NOFOLLOW is absent for the project folder, so the configured path may itself be a link;
    // the refusal of links starts one level below it.
    Fd project(::open(QFile::encodeName(projectDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (project.fd < 0)
        return {};
    const auto tessivane = openOwnFolder(project.fd, QByteArrayLiteral(".tessivane"), false);
    if (!tessivane)
        return {};
    Fd tessivaneGuard(*tessivane);
    const auto media = openOwnFolder(*tessivane, QByteArrayLiteral("telegram-media"), false);
    if (!media)
        return {};
    Fd mediaGuard(*media);
    // Files last modified before this second are stale. With maxAgeHours at 24 the cutoff lies
    // 86400 seconds back, and a file exactly that old is kept.
    const qint64 cutoff = QDateTime::currentSecsSinceEpoch() - maxAgeHours * 3600;
    qint64 budget = MediaIngestionService::kMaxSweepEntries;
    return sweepFolder(*media, cutoff, strict, logger, projectDir + QStringLiteral("/.tessivane/telegram-media"),
                       budget, 0);
}

} // namespace

// The factories set the kind together with the fields that description and userFacingMessage read
// for it. A new kind needs its case in both switches.
MediaIngestionError MediaIngestionError::missingMetadata(QString reason)
{
    MediaIngestionError e;
    e.m_kind = Kind::missingMetadata;
    e.m_reason = std::move(reason);
    return e;
}

MediaIngestionError MediaIngestionError::unsupportedDocumentType(std::optional<QString> fileName,
                                                                 std::optional<QString> mimeType)
{
    MediaIngestionError e;
    e.m_kind = Kind::unsupportedDocumentType;
    e.m_fileName = std::move(fileName);
    e.m_mimeType = std::move(mimeType);
    return e;
}

MediaIngestionError MediaIngestionError::oversized(QString kind, qint64 maxBytes, qint64 actualBytes)
{
    MediaIngestionError e;
    e.m_kind = Kind::oversized;
    e.m_mediaKind = std::move(kind);
    e.m_maxBytes = maxBytes;
    e.m_actualBytes = actualBytes;
    return e;
}

MediaIngestionError MediaIngestionError::storageFailure(QString reason)
{
    MediaIngestionError e;
    e.m_kind = Kind::storageFailure;
    e.m_reason = std::move(reason);
    return e;
}

// Carries the technical detail, such as system error text and exact byte counts; userFacingMessage
// leaves these out.
QString MediaIngestionError::description() const
{
    switch (m_kind) {
    case Kind::missingMetadata:
        return QStringLiteral("Missing media metadata: ") + m_reason;
    case Kind::unsupportedDocumentType:
        // Both values go into one arg call, which substitutes in a single pass, so a "%2" inside a
        // file name is not taken for a placeholder.
        return QStringLiteral("Unsupported document type name=%1 mime=%2")
            .arg(m_fileName.value_or(QStringLiteral("unknown")), m_mimeType.value_or(QStringLiteral("unknown")));
    case Kind::oversized:
        return QStringLiteral("%1 is too large (%2 bytes, max %3 bytes)").arg(m_mediaKind).arg(m_actualBytes).arg(m_maxBytes);
    case Kind::storageFailure:
        return QStringLiteral("Failed to store media: ") + m_reason;
    }
    return {};
}

QString MediaIngestionError::userFacingMessage() const
{
    switch (m_kind) {
    case Kind::missingMetadata:
        return QStringLiteral("I couldn't read that file metadata. Please resend it.");
    case Kind::unsupportedDocumentType:
        return QStringLiteral("Unsupported document type for %1 (%2). Please send a text/code/pdf document.")
            .arg(m_fileName.value_or(QStringLiteral("document")), m_mimeType.value_or(QStringLiteral("unknown")));
    case Kind::oversized: {
        QString kind = m_mediaKind;
        // The media kind is stored in lowercase, so "photo" becomes "Photo" to open the sentence.
        // The check is needed because an empty string has no first character to change.
        if (!kind.isEmpty())
            kind[0] = kind[0].toUpper();
        // Whole mebibytes by integer division: a limit of 20971520 bytes is shown as 20 MB.
        return QStringLiteral("%1 is too large. Max allowed size is %2 MB.").arg(kind).arg(m_maxBytes / 1048576);
    }
    case Kind::storageFailure:
        return QStringLiteral("I couldn't stage that file for Claude. Please try again.");
    }
    return {};
}

// The logger may be empty, since it is tested before use.
MediaIngestionService::MediaIngestionService(std::shared_ptr<TelegramFileHandler> fileHandler, QString projectDir,
                                             qint64 maxPhotoBytes, qint64 maxDocumentBytes, qint64 cleanupMaxAgeHours,
                                             std::function<void(QString)> logger)
    : m_fileHandler(std::move(fileHandler))
    , m_projectDir(std::move(projectDir))
    , m_maxPhotoBytes(maxPhotoBytes)
    , m_maxDocumentBytes(maxDocumentBytes)
    , m_cleanupMaxAgeHours(cleanupMaxAgeHours)
    , m_logger(std::move(logger))
{
}

// Either test is enough on its own. "application/octet-stream" with "main.rs" passes by extension,
// and a "text/" type passes with no file name at all. Only the declared metadata is consulted, not
// the contents.
bool MediaIngestionService::isSupportedDocument(const std::optional<QString> &mimeType,
                                                const std::optional<QString> &fileName)
{
    if (mimeType) {
        if (mimeType->startsWith(QStringLiteral("text/")))
            return true;
        if (kSupportedMimeTypes.contains(mimeType->toLower()))
            return true;
    }
    if (fileName) {
        const QString extension = extensionOf(*fileName).toLower();
        if (!extension.isEmpty() && kSupportedExtensions.contains(extension))
            return true;
    }
    return false;
}

QString MediaIngestionService::sanitizeFileName(const QString &name)
{
    return sanitized(name, QStringLiteral("._-"), QStringLiteral("file"));
}

// Unlike the file name rule this one drops dots, so an identifier cannot add an extension of its
// own to the staged name.
QString MediaIngestionService::sanitizeIdentifier(const QString &identifier)
{
    return sanitized(identifier, QStringLiteral("_-"), QStringLiteral("unknown"));
}

// Clears the shared clock, so the next cleanupStaleMediaIfDue call sweeps whatever the time.
void MediaIngestionService::resetSweepClockForTesting()
{
    std::lock_guard lock(g_sweepLock);
    g_lastSweepSeconds.reset();
}

std::expected<QString, MediaIngestionError> MediaIngestionService::stageFile(std::int64_t chatId, const QString &mediaType,
                                                                             const QString &fileUniqueId,
                                                                             const QString &fileName,
                                                                             const QByteArray &bytes) const
{
    const QString chatFolder = QString::number(chatId);
    Fd project(::open(QFile::encodeName(m_projectDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (project.fd < 0)
        return std::unexpected(MediaIngestionError::storageFailure(systemText(errno)));
    // Each folder is created and entered without following a link, so a planted
    // link cannot move the staging elsewhere.
    int parent = project.fd;
    // Fd can be neither copied nor moved, so emplace builds each one in place. The array keeps the
    // descriptors open until the function returns, because parent is just a borrowed number that
    // the file write below still uses.
    std::optional<Fd> levels[3];
    const QByteArray names[3] = {QByteArrayLiteral(".tessivane"), QByteArrayLiteral("telegram-media"),
                                 QFile::encodeName(chatFolder)};
    for (int i = 0; i < 3; ++i) {
        const auto opened = openOwnFolder(parent, names[i], true);
        if (!opened)
            return std::unexpected(MediaIngestionError::storageFailure(systemText(opened.error())));
        levels[i].emplace(*opened);
        parent = *opened;
    }

    // The sender's file name contributes nothing but its extension: type "document", id "AbC" and
    // "notes.md" give "document-AbC.md". Staging the same id, type and extension again in one chat
    // reuses that name and replaces the file.
    QString name = mediaType + u'-' + sanitizeIdentifier(fileUniqueId);
    // Sanitizing comes first so that a slash cannot survive in the extension: "a.b/c" becomes
    // "a.b_c" and yields "b_c". The name thus stays a single path component.
    const QString extension = extensionOf(sanitizeFileName(fileName));
    if (!extension.isEmpty())
        name += u'.' + extension;
    // Written whole to a hidden fresh file, then renamed over the name.
    const auto written = SafeFile::writeFileAt(parent, name, bytes);
    if (!written)
        return std::unexpected(MediaIngestionError::storageFailure(written.error()));

    // The path is relative to the project folder, and this form goes into both the prompt and
    // localPath.
    const QString relative = QStringLiteral(".tessivane/telegram-media/%1/%2").arg(chatFolder, name);
    if (m_logger)
        m_logger(QStringLiteral("[media] staged type=%1 path=%2 bytes=%3").arg(mediaType, relative).arg(bytes.size()));
    return relative;
}

// Claims the hour under the lock but walks the folders after releasing it, so other threads are
// not held up by the disk and find the sweep already taken.
std::expected<void, MediaIngestionError> MediaIngestionService::cleanupStaleMediaIfDue() const
{
    {
        std::lock_guard lock(g_sweepLock);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // After a sweep at second 1000, a call at 4599 returns at once and one at 4600 sweeps
        // again.
        if (g_lastSweepSeconds && now - *g_lastSweepSeconds < 3600)
            return {};
        // Set before the sweep runs, so a failed sweep also waits an hour before the next try.
        g_lastSweepSeconds = now;
    }
    return sweep(m_projectDir, m_cleanupMaxAgeHours, true, m_logger);
}

// Runs at once, neither reading nor setting the hourly clock. Being non-strict and without a
// logger, it drops failures silently.
void MediaIngestionService::cleanupStaleMedia(const QString &projectDir, qint64 maxAgeHours)
{
    (void)sweep(projectDir, maxAgeHours, false, {});
}

std::expected<QString, MediaIngestionFailure>
MediaIngestionService::stageDownloaded(std::int64_t chatId, const QString &mediaType, const QString &fileUniqueId,
                                       const QString &fileName, const QByteArray &bytes, qint64 maxBytes) const
{
    // The limit is checked again on the received bytes, since the announced size may be missing or
    // differ. A file of exactly maxBytes is accepted, and an oversized one is refused before
    // anything is written.
    if (bytes.size() > maxBytes)
        return std::unexpected(MediaIngestionFailure{MediaIngestionError::oversized(mediaType, maxBytes, bytes.size()), {}});
    const auto staged = stageFile(chatId, mediaType, fileUniqueId, fileName, bytes);
    if (!staged)
        return std::unexpected(MediaIngestionFailure{staged.error(), {}});
    // The file is staged: a failed sweep is only worth a log line.
    if (const auto swept = cleanupStaleMediaIfDue(); !swept && m_logger)
        m_logger(QStringLiteral("[media] cleanup failed err=%1").arg(swept.error().description()));
    return *staged;
}

// The arguments are taken by value because the coroutine still uses them after it resumes, when
// references from the caller could have ended.
QCoro::Task<std::expected<IngestedMedia, MediaIngestionFailure>>
MediaIngestionService::ingestPhoto(std::int64_t chatId, QList<TGPhotoSize> sizes, std::optional<QString> caption,
                                   std::stop_token token) const
{
    using Result = std::expected<IngestedMedia, MediaIngestionFailure>;
    const MediaIngestionService self = *this; // the service outlives nothing it was copied from
    // An empty list yields no index and ends here, before sizes.at is reached.
    const auto index = TelegramFileHandler::largestPhotoIndex(sizes);
    if (!index)
        co_return Result(std::unexpected(MediaIngestionFailure{MediaIngestionError::missingMetadata(QStringLiteral("photo size list is empty")), {}}));
    const TGPhotoSize chosen = sizes.at(*index);
    // When the size is announced, a photo over the limit is turned away without a download;
    // without one, stageDownloaded makes the decision.
    if (chosen.fileSize && *chosen.fileSize > self.m_maxPhotoBytes)
        co_return Result(std::unexpected(MediaIngestionFailure{MediaIngestionError::oversized(QStringLiteral("photo"), self.m_maxPhotoBytes, *chosen.fileSize), {}}));
    const auto downloaded = co_await self.m_fileHandler->downloadLargestPhoto(sizes, token);
    // A failed download has no MediaIngestionError, so the failure carries the handler's text
    // instead; checks and staging fill the error and leave the text empty.
    if (!downloaded)
        co_return Result(std::unexpected(MediaIngestionFailure{std::nullopt, downloaded.error().description()}));
    // The fixed name serves just to give the staged file its "jpg" extension.
    const auto staged = self.stageDownloaded(chatId, QStringLiteral("photo"), chosen.fileUniqueId, QStringLiteral("photo.jpg"),
                                             downloaded->bytes, self.m_maxPhotoBytes);
    if (!staged)
        co_return Result(std::unexpected(staged.error()));

    const auto request = trimmedCaption(caption);
    IngestedMedia media;
    // The caption appears twice, as "(none)" or a default request when it is absent. One arg call
    // fills the placeholders together, so a "%3" typed in a caption stays as written.
    media.prompt = QStringLiteral("Telegram media context:\n- type: photo\n- path: %1\n- caption: %2\n"
                                  "Instruction: inspect the file directly from disk and answer the user using the file contents.\n"
                                  "User request: %3")
                       .arg(*staged, request.value_or(QStringLiteral("(none)")),
                            request.value_or(QStringLiteral("Please analyze the photo and help me based on what you see.")));
    media.localPath = *staged;
    media.mediaType = QStringLiteral("photo");
    co_return media;
}

QCoro::Task<std::expected<IngestedMedia, MediaIngestionFailure>>
MediaIngestionService::ingestDocument(std::int64_t chatId, TGDocument document, std::optional<QString> caption,
                                      std::stop_token token) const
{
    using Result = std::expected<IngestedMedia, MediaIngestionFailure>;
    // The copy lives in the coroutine frame, so the limits, the handler and the logger remain
    // usable after co_await even if the original service has been destroyed.
    const MediaIngestionService self = *this;
    if (document.fileSize && *document.fileSize > self.m_maxDocumentBytes)
        co_return Result(std::unexpected(MediaIngestionFailure{MediaIngestionError::oversized(QStringLiteral("document"), self.m_maxDocumentBytes, *document.fileSize), {}}));
    // Size and type are both settled before the download, so an unsupported document costs no
    // transfer.
    if (!isSupportedDocument(document.mimeType, document.fileName))
        co_return Result(std::unexpected(MediaIngestionFailure{MediaIngestionError::unsupportedDocumentType(document.fileName, document.mimeType), {}}));
    const auto downloaded = co_await self.m_fileHandler->downloadDocument(document.fileId, token);
    if (!downloaded)
        co_return Result(std::unexpected(MediaIngestionFailure{std::nullopt, downloaded.error().description()}));
    // A nameless document, accepted by its MIME type, is staged with the extension "txt"; the
    // prompt still reports its name as "unknown".
    const QString fileName = document.fileName.value_or(QStringLiteral("document.txt"));
    const auto staged = self.stageDownloaded(chatId, QStringLiteral("document"), document.fileUniqueId, fileName,
                                             downloaded->bytes, self.m_maxDocumentBytes);
    if (!staged)
        co_return Result(std::unexpected(staged.error()));

    const auto request = trimmedCaption(caption);
    IngestedMedia media;
    // The path line holds the staged name while file_name keeps the name the sender gave, so the
    // two usually differ. An absent MIME type is shown as "unknown".
    media.prompt = QStringLiteral("Telegram media context:\n- type: document\n- path: %1\n- file_name: %2\n- mime_type: %3\n"
                                  "- caption: %4\n"
                                  "Instruction: inspect the document directly from disk and answer using its actual contents.\n"
                                  "User request: %5")
                       .arg(*staged, document.fileName.value_or(QStringLiteral("unknown")),
                            document.mimeType.value_or(QStringLiteral("unknown")), request.value_or(QStringLiteral("(none)")),
                            request.value_or(QStringLiteral("Please analyze this document and summarize key information.")));
    media.localPath = *staged;
    media.mediaType = QStringLiteral("document");
    co_return media;
}

} // namespace tessivane
