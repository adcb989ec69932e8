/*
 * Reads and writes files by descriptor rather than by repeated path lookups, so a check and the
 * use that follows concern the same file. Both read functions open without waiting and hand over
 * to readOpened(), which checks type and size on the open descriptor. Folders are entered one step
 * at a time by openFolderBelow(), whose Descriptor can then serve as the folder for
 * readRegularFileAt() and writeFileAt(). Failures come back as values, and Descriptor closes what
 * it owns on every return.
 */
#include "Tessivane/base/SafeFile.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace tessivane::SafeFile {

namespace {

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

ReadError openFailure(int error, bool refusingLinks)
{
    switch (error) {
    case ENOENT:
        return {ReadError::Kind::missing, systemText(error)};
    // O_NOFOLLOW on a link gives ELOOP, but so does a chain of links that never ends; only the
    // caller's mode tells the two apart.
    case ELOOP:
        return {refusingLinks ? ReadError::Kind::link : ReadError::Kind::unreadable, systemText(error)};
    case EISDIR:
    case ENXIO:  // a socket, or a FIFO opened for writing
        return {ReadError::Kind::notRegular, systemText(error)};
    default:
        return {ReadError::Kind::unreadable, systemText(error)};
    }
}

// Reads at most `limit` bytes from an open regular file; one byte more means too large.
std::expected<QByteArray, ReadError> readOpened(int fd, qint64 limit, struct stat *statusOut)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return std::unexpected(ReadError{ReadError::Kind::unreadable, systemText(errno)});
    if (statusOut)
        *statusOut = status;
    if (!S_ISREG(status.st_mode))
        return std::unexpected(ReadError{ReadError::Kind::notRegular, {}});
    if (status.st_size > limit)
        return std::unexpected(ReadError{ReadError::Kind::tooLarge, {}});
    // The size may change while we read: the limit holds whatever the file does.
    QByteArray bytes;
    // The spare byte lets the end of file show without growing: a file of 10 bytes fills 10 of 11,
    // and the next read returns 0.
    bytes.resize(qsizetype(status.st_size) + 1);
    qsizetype filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (filled > limit)
                return std::unexpected(ReadError{ReadError::Kind::tooLarge, {}});
            // Growth stops at limit + 1, just enough to notice an excess. With a limit of 100 and
            // 11 bytes filled, min(101, 4118) gives 101. As filled is at most limit here, the
            // buffer always grows, so read() is never asked for 0 bytes, which would look like the
            // end of the file.
            bytes.resize(qsizetype(std::min<qint64>(limit + 1, qint64(bytes.size()) * 2 + 4096)));
        }
        const ssize_t n = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(ReadError{ReadError::Kind::unreadable, systemText(errno)});
        if (n == 0)
            break;
        filled += n;
        if (filled > limit)
            return std::unexpected(ReadError{ReadError::Kind::tooLarge, {}});
    }
    bytes.truncate(filled);
    return bytes;
}

} // namespace

QString ReadError::description() const
{
    switch (kind) {
    case Kind::missing: return QStringLiteral("the file does not exist");
    case Kind::link: return QStringLiteral("the file is a symbolic link");
    case Kind::notRegular: return QStringLiteral("not a regular file");
    case Kind::tooLarge: return QStringLiteral("the file is too large");
    case Kind::unreadable: return detail.isEmpty() ? QStringLiteral("the file could not be read") : detail;
    }
    return {};
}

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept
{
    // Without this test, a move to itself would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

Descriptor::~Descriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int Descriptor::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

std::expected<QByteArray, ReadError> readRegularFile(const QString &path, qint64 limit, Links links)
{
    // O_NONBLOCK keeps open() from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
    // from becoming ours; readOpened() then turns both away as not regular.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == Links::refuse)
        flags |= O_NOFOLLOW;
    const Descriptor file(::open(QFile::encodeName(path).constData(), flags));
    if (!file.isValid())
        return std::unexpected(openFailure(errno, links == Links::refuse));
    return readOpened(file.get(), limit, nullptr);
}

std::expected<QByteArray, ReadError> readRegularFileAt(int folder, const QByteArray &name, qint64 limit,
                                                       struct stat *status, Links links)
{
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == Links::refuse)
        flags |= O_NOFOLLOW;
    const Descriptor file(::openat(folder, name.constData(), flags));
    if (!file.isValid())
        return std::unexpected(openFailure(errno, links == Links::refuse));
    return readOpened(file.get(), limit, status);
}

std::expected<Descriptor, int> openFolderBelow(const QString &base, const QStringList &steps, bool create)
{
    Descriptor current(::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.isValid())
        return std::unexpected(errno);
    for (const QString &step : steps) {
        const QByteArray name = QFile::encodeName(step);
        // Each step must be one plain name: O_NOFOLLOW guards only the last component, so "a/b"
        // could pass through a link at "a", and ".." would climb out of the base.
        if (name.isEmpty() || name == "." || name == ".." || name.contains('/'))
            return std::unexpected(EINVAL);
        // EEXIST is no failure here, whatever holds the name: the openat() below accepts it only
        // if it is a real folder.
        if (create && ::mkdirat(current.get(), name.constData(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(errno);
        Descriptor next(::openat(current.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.isValid())
            return std::unexpected(errno);
        // The assignment closes the parent folder, so one descriptor stays open however many steps
        // there are.
        current = std::move(next);
    }
    return current;
}

QString folderErrorText(int error)
{
    if (error == ELOOP || error == ENOTDIR)
        return QStringLiteral("a symbolic link or a file stands where a folder should be");
    return systemText(error);
}

std::expected<void, int> writeAll(int fd, const QByteArray &bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno and would repeat forever, so it ends as EIO.
        if (n <= 0)
            return std::unexpected(n < 0 ? errno : EIO);
        written += n;
    }
    return {};
}

std::expected<void, QString> writeFileAt(int folder, const QString &fileName, const QByteArray &bytes)
{
    const QByteArray target = QFile::encodeName(fileName);

    // Shared by all threads, so two writers in this process never pick the same name; the process
    // id keeps other processes apart. A first write of "a.json" by process 50 uses
    // ".a.json.tmp-50-1".
    static std::atomic<quint64> counter{0};
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = "." + target + ".tmp-" + QByteArray::number(qint64(::getpid())) + "-"
            + QByteArray::number(++counter);
        // O_EXCL insists on a new file, so a leftover of the same name gives EEXIST and the next
        // number is tried, up to 100 times. Any other error ends the loop with errno intact for
        // the message.
        fd = ::openat(folder, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return std::unexpected(systemText(errno));
    const auto written = writeAll(fd, bytes);
    int failure = written ? 0 : written.error();
    // The bytes must reach the disk before the rename, or a power cut could leave the final name
    // on an incomplete file.
    if (!failure && ::fsync(fd) != 0)
        failure = errno;
    // close() runs even after a failure, so the descriptor is not leaked, but the first error is
    // the one kept.
    if (::close(fd) != 0 && !failure)
        failure = errno;
    // A rename replaces a link at the name itself, never writes through it.
    if (!failure && ::renameat(folder, temporary.constData(), folder, target.constData()) != 0)
        failure = errno;
    // Before a successful rename the target is untouched, so removing the temporary file leaves
    // the old content in place.
    if (failure) {
        ::unlinkat(folder, temporary.constData(), 0);
        return std::unexpected(systemText(failure));
    }
    return {};
}

} // namespace tessivane::SafeFile
