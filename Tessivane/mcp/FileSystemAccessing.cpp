#include "Tessivane/mcp/FileSystemAccessing.h"

#include "Tessivane/base/SafeFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace tessivane {

bool RealFileSystem::fileExists(const QString &path) const
{
    return QFileInfo::exists(path);
}

namespace {

std::expected<QByteArray, QString> readConfig(const QString &path, qint64 limit, SafeFile::Links links)
{
    // Opened without waiting and read only as a regular file of bounded size: a
    // FIFO or /dev/zero in its place must neither hang nor exhaust the app.
    auto data = SafeFile::readRegularFile(path, limit, links);
    if (!data)
        return std::unexpected(data.error().description());
    return std::move(*data);
}

} // namespace

std::expected<QByteArray, QString> RealFileSystem::readData(const QString &path) const
{
    return readConfig(path, SafeFile::kMaxUserConfigBytes, SafeFile::Links::follow);
}

std::expected<QByteArray, QString> RealFileSystem::readDataWithoutLinks(const QString &path) const
{
    return readConfig(path, SafeFile::kMaxConfigBytes, SafeFile::Links::refuse);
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
