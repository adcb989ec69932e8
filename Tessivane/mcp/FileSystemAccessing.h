#pragma once

#include <QByteArray>
#include <QString>

#include <expected>

namespace tessivane {

// The file operations the MCP scanner and manager need, so a test can stand
// between them and the disk.
class FileSystemAccessing {
public:
    virtual ~FileSystemAccessing() = default;

    // Whether a file or folder exists at the path.
    virtual bool fileExists(const QString &path) const = 0;
    // The whole file; an error text when it cannot be read (a folder, a FIFO or
    // device, more than the user's own configuration may hold, no permission).
    virtual std::expected<QByteArray, QString> readData(const QString &path) const = 0;
    // The same, but a symbolic link at the path is refused and the file holds at
    // most 1 MiB: for files inside a project folder, which anyone may have laid out.
    virtual std::expected<QByteArray, QString> readDataWithoutLinks(const QString &path) const
    {
        return readData(path);
    }
    // Replaces the whole file atomically: a reader sees the old or the new content,
    // never a part. An existing file keeps its permission bits; a new one is
    // readable by its owner only, since Claude's configuration can hold API keys.
    virtual std::expected<void, QString> writeData(const QByteArray &data, const QString &path) = 0;
};

class RealFileSystem final : public FileSystemAccessing {
public:
    bool fileExists(const QString &path) const override;
    std::expected<QByteArray, QString> readData(const QString &path) const override;
    std::expected<QByteArray, QString> readDataWithoutLinks(const QString &path) const override;
    std::expected<void, QString> writeData(const QByteArray &data, const QString &path) override;
};

} // namespace tessivane
