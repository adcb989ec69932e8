/*
 * Creates private temporary files under one shared base name and deletes them with the object. The
 * constructor fixes the base, create() records each file it opens, and the destructor unlinks what
 * was recorded.
 */
#include "Tessivane/voice/VoiceTempFiles.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tessivane {

VoiceTempFiles::VoiceTempFiles(const QString &prefix)
{
    // Qt gives an empty path when TMPDIR names a missing folder; never fall back to /.
    const QString directory = QDir::tempPath();
    // Without a folder the base stays empty, which create() takes as its cue to refuse.
    if (!directory.isEmpty())
        m_base = directory + u'/' + prefix + u'-' + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

VoiceTempFiles::~VoiceTempFiles()
{
    for (const QString &file : std::as_const(m_created))
        ::unlink(QFile::encodeName(file).constData());
}

QString VoiceTempFiles::path(const QString &extension) const
{
    return m_base + u'.' + extension;
}

std::optional<QString> VoiceTempFiles::create(const QString &extension, const QByteArray &bytes)
{
    if (m_base.isEmpty())
        return QStringLiteral("The temporary folder does not exist");
    const QString file = path(extension);
    const QByteArray native = QFile::encodeName(file);
    // O_EXCL fails if the name is taken, even by a symbolic link, so a file of someone else's is
    // neither overwritten nor recorded for deletion.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("Could not create %1: %2").arg(file, QString::fromLocal8Bit(std::strerror(errno)));
    // From here the file is ours, so it goes when the set does, even if the write fails.
    m_created << file;

    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, std::size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // close() may change errno, so the write's error is saved first.
            const int error = errno;
            ::close(fd);
            return QStringLiteral("Could not write %1: %2").arg(file, QString::fromLocal8Bit(std::strerror(error)));
        }
        // A write may take only part of the data; the loop goes on with the rest.
        data += written;
        left -= written;
    }
    // close() can report a delayed write error.
    if (::close(fd) != 0 && errno != EINTR)
        return QStringLiteral("Could not write %1: %2").arg(file, QString::fromLocal8Bit(std::strerror(errno)));
    return std::nullopt;
}

} // namespace tessivane
