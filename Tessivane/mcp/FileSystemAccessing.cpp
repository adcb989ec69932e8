#include "Tessivane/mcp/FileSystemAccessing.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace tessivane {

bool RealFileSystem::fileExists(const QString &path) const
{
    return QFileInfo::exists(path);
}

std::expected<QByteArray, QString> RealFileSystem::readData(const QString &path) const
{
    if (QFileInfo(path).isDir())
        return std::unexpected(QStringLiteral("%1 is a folder").arg(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::unexpected(file.errorString());
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::unexpected(file.errorString());
    return data;
}

std::expected<void, QString> RealFileSystem::writeData(const QByteArray &data, const QString &path)
{
    // QSaveFile writes beside the target and renames over it; it follows a
    // symbolic link to its target and carries the old file's permissions over.
    const bool existed = QFileInfo::exists(path);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return std::unexpected(file.errorString());
    if (!existed && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        const QString error = file.errorString();
        file.cancelWriting();
        return std::unexpected(error);
    }
    if (file.write(data) != data.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return std::unexpected(error);
    }
    if (!file.commit())
        return std::unexpected(file.errorString());
    return {};
}

} // namespace tessivane
