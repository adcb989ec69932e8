/*
 * Answers questions about paths from the real file system through Qt, leaving the executable test
 * to SpeechToolLocator.
 */
#include "Tessivane/voice/FileExistenceChecking.h"

#include "Tessivane/voice/SpeechToolLocator.h"

#include <QDir>
#include <QFileInfo>

namespace tessivane {

bool RealFileChecker::fileExists(const QString &path) const
{
    // A dangling symlink is still an item at the path.
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

bool RealFileChecker::isExecutableFile(const QString &path) const
{
    return SpeechToolLocator::isExecutableFile(path);
}

std::expected<void, QString> RealFileChecker::createDirectory(const QString &path, bool withIntermediateDirectories) const
{
    QDir dir;
    if (withIntermediateDirectories) {
        // mkpath also succeeds when the folder is already there, whereas the branch below fails on
        // an existing item or a missing parent.
        if (dir.mkpath(path))
            return {};
    } else if (!QFileInfo::exists(path) && dir.mkdir(path)) {
        return {};
    }
    return std::unexpected(QStringLiteral("Could not create the folder %1.").arg(path));
}

bool RealFileChecker::isDirectory(const QString &path) const
{
    return QFileInfo(path).isDir();
}

std::optional<std::int64_t> RealFileChecker::fileSize(const QString &path) const
{
    const QFileInfo info(path);
    // A folder or a missing path gives nullopt, so a size of 0 is left to mean a file that is
    // there.
    if (!info.isFile())
        return std::nullopt;
    return info.size();
}

} // namespace tessivane
