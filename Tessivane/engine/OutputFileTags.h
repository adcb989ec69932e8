#pragma once

#include "Tessivane/base/ReplyText.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <expected>
#include <utility>
#include <vector>

namespace tessivane {

struct FileParseResult {
    QString textContent;   // the reply without its <file> tags, blank-line runs shortened, trimmed
    QStringList filePaths; // the tags' paths in order, trimmed, empty ones dropped
    bool operator==(const FileParseResult &) const = default;
};

// Takes the <file>path</file> tags out of a reply. Never fails: fenced or
// unmatched tags stay in the text.
FileParseResult parseFileTags(const QString &text);

struct ScreenshotTagScan {
    QString text;    // the reply without its screenshot requests, otherwise untouched
    int count = 0;   // screenshots asked for
    bool operator==(const ScreenshotTagScan &) const = default;
};

// Takes out every <screenshot></screenshot> and then every <screenshot/> that does
// not start inside a fenced code block of the text as it stands at that moment.
ScreenshotTagScan removeScreenshotTags(const QString &text);

class FileValidationError {
public:
    enum class Kind { tooLarge, outsideProjectDir, symlinkEscape, fileNotFound, isDirectory, unreadable };

    static FileValidationError tooLarge(quint64 bytes);
    static FileValidationError ofKind(Kind kind);
    // A failure of the file system itself, with its own text.
    static FileValidationError unreadable(QString systemText);

    Kind kind() const { return m_kind; }
    quint64 bytes() const { return m_bytes; }
    // The text sent to the chat (a file-system failure carries the system's text).
    QString userMessage() const;
    bool isValidationFailure() const { return m_kind != Kind::unreadable; }

    bool operator==(const FileValidationError &) const = default;

private:
    Kind m_kind = Kind::fileNotFound;
    quint64 m_bytes = 0;
    QString m_systemText;
};

inline constexpr quint64 kMaxDocumentUploadBytes = 52428800; // Telegram's 50 MB

// Folders outside the project from which files may be sent: the temporary folder
// as given, with its links resolved, /tmp and /private/tmp.
const QStringList &allowedTemporaryDirectories();

// Checks a path named by a <file> tag against the project folder and returns the
// file's absolute path with every symbolic link resolved.
std::expected<QString, FileValidationError> validateFilePath(const QString &path, const QString &projectDir);

// Reads a validated location (absolute, links resolved) for upload. The file is
// opened by walking its path down through the allowed folder it lies in without
// following any link, and without blocking; that one handle is checked (a regular
// file with no second name, within the size limit) and read.
std::expected<QByteArray, FileValidationError> readFileToSend(const QString &location, const QString &projectDir);

} // namespace tessivane
