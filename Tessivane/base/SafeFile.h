#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <expected>

#include <sys/stat.h>

namespace tessivane {

// Reading and writing files that someone else may have laid out: a project folder
// from a cloned repository, or configuration another program writes. No call waits
// on a FIFO or device, reads without end, or is led elsewhere by a link where
// links are refused.
namespace SafeFile {

inline constexpr qint64 kMaxConfigBytes = 1 << 20;        // a JSON configuration file
// ~/.claude.json also keeps Claude's per-project history and grows past a few
// MiB with use; its own owner wrote it, so it only needs a bound, not a tight one.
inline constexpr qint64 kMaxUserConfigBytes = 64 << 20;
inline constexpr qint64 kMaxCommandFileBytes = 256 << 10;  // one Claude command file

struct ReadError {
    enum class Kind {
        missing,     // nothing at the path
        link,        // a symbolic link where none is allowed
        notRegular,  // a folder, FIFO, socket or device
        tooLarge,    // more than the limit
        unreadable,  // any other failure (permission, I/O)
    };
    Kind kind;
    QString detail;  // the system's text, where there is one

    QString description() const;
};

enum class Links { refuse, follow };

// An open file descriptor, closed when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(Descriptor &&other) noexcept : m_fd(other.release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor();

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    int release();

private:
    int m_fd = -1;
};

// The whole file at `path` when it is a regular file of at most `limit` bytes.
// Opened without waiting; with Links::refuse a link as the last component is not
// followed, with Links::follow its target is checked instead.
std::expected<QByteArray, ReadError> readRegularFile(const QString &path, qint64 limit, Links links);

// The same for `name` in the folder `folder` (an open descriptor); a link there is
// followed only with Links::follow. `status` receives the file's status when given.
std::expected<QByteArray, ReadError> readRegularFileAt(int folder, const QByteArray &name, qint64 limit,
                                                       struct stat *status = nullptr, Links links = Links::refuse);

// Opens the folder `base` (a link there is the user's own choice and is followed),
// then each of `steps` below it without following a link; with `create`, missing
// folders are made (owner-only). errno on failure: ELOOP or ENOTDIR for a link.
std::expected<Descriptor, int> openFolderBelow(const QString &base, const QStringList &steps, bool create);

// Replaces `fileName` in the open folder `folder` with `bytes` atomically (a fresh
// hidden file renamed over the name, so a link there is replaced, never written
// through). The file is owner-only.
std::expected<void, QString> writeFileAt(int folder, const QString &fileName, const QByteArray &bytes);

// Writes all of `bytes` to the open file `fd`, again where a write is cut short or
// interrupted. The errno on failure (EIO for a write that wrote nothing).
std::expected<void, int> writeAll(int fd, const QByteArray &bytes);

// The system's text for an errno from openFolderBelow; a link on the way is named as such.
QString folderErrorText(int error);

} // namespace SafeFile

} // namespace tessivane
