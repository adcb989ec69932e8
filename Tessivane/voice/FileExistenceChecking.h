#pragma once

#include <QString>

#include <cstdint>
#include <expected>
#include <optional>

namespace tessivane {

// The file operations of the speech setups.
class FileExistenceChecking {
public:
    virtual ~FileExistenceChecking() = default;

    // Whether any item (file or folder) exists at the path.
    virtual bool fileExists(const QString &path) const = 0;
    virtual bool isExecutableFile(const QString &path) const = 0;
    // With intermediates, missing folders above are made too and an existing folder is no error.
    virtual std::expected<void, QString> createDirectory(const QString &path, bool withIntermediateDirectories) const = 0;
    virtual bool isDirectory(const QString &path) const = 0;
    // nullopt when there is no file or its size cannot be read.
    virtual std::optional<std::int64_t> fileSize(const QString &path) const = 0;
};

class RealFileChecker final : public FileExistenceChecking {
public:
    bool fileExists(const QString &path) const override;
    bool isExecutableFile(const QString &path) const override;
    std::expected<void, QString> createDirectory(const QString &path, bool withIntermediateDirectories) const override;
    bool isDirectory(const QString &path) const override;
    std::optional<std::int64_t> fileSize(const QString &path) const override;
};

} // namespace tessivane
