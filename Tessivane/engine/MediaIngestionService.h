#pragma once

#include "Tessivane/telegram/TelegramFileHandler.h"
#include "Tessivane/telegram/TelegramTypes.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tessivane {

class MediaIngestionError {
public:
    enum class Kind { missingMetadata, unsupportedDocumentType, oversized, storageFailure };

    static MediaIngestionError missingMetadata(QString reason);
    static MediaIngestionError unsupportedDocumentType(std::optional<QString> fileName, std::optional<QString> mimeType);
    static MediaIngestionError oversized(QString kind, qint64 maxBytes, qint64 actualBytes);
    static MediaIngestionError storageFailure(QString reason);

    Kind kind() const { return m_kind; }
    QString description() const;        // diagnostic text
    QString userFacingMessage() const;  // the chat text

    bool operator==(const MediaIngestionError &) const = default;

private:
    Kind m_kind = Kind::missingMetadata;
    QString m_reason;
    std::optional<QString> m_fileName;
    std::optional<QString> m_mimeType;
    QString m_mediaKind;
    qint64 m_maxBytes = 0;
    qint64 m_actualBytes = 0;
};

// A failed ingestion: one of our own errors, or a download error passed on as it came.
struct MediaIngestionFailure {
    std::optional<MediaIngestionError> mediaError;
    QString otherDescription;

    // What the agent is told: the chat text of our own errors, else the error's description.
    QString noteReason() const { return mediaError ? mediaError->userFacingMessage() : otherDescription; }
};

struct IngestedMedia {
    QString prompt;
    QString localPath; // relative to the project folder
    QString mediaType; // "photo" or "document"
};

// Downloads a photo or document a user sent, stages it in the project folder for
// the agent and describes it. Copied into each follow-up; the only shared state is
// the process-wide time of the last sweep.
class MediaIngestionService {
public:
    MediaIngestionService(std::shared_ptr<TelegramFileHandler> fileHandler, QString projectDir,
                          qint64 maxPhotoBytes = 10485760, qint64 maxDocumentBytes = 20971520,
                          qint64 cleanupMaxAgeHours = 48, std::function<void(QString)> logger = {});

    QCoro::Task<std::expected<IngestedMedia, MediaIngestionFailure>> ingestPhoto(std::int64_t chatId,
                                                                                QList<TGPhotoSize> sizes,
                                                                                std::optional<QString> caption,
                                                                                std::stop_token token = {}) const;
    QCoro::Task<std::expected<IngestedMedia, MediaIngestionFailure>> ingestDocument(std::int64_t chatId, TGDocument document,
                                                                                   std::optional<QString> caption,
                                                                                std::stop_token token = {}) const;

    // Writes the bytes into the chat's staging folder and returns their path
    // relative to the project folder.
    std::expected<QString, MediaIngestionError> stageFile(std::int64_t chatId, const QString &mediaType,
                                                          const QString &fileUniqueId, const QString &fileName,
                                                          const QByteArray &bytes) const;

    // At most once an hour across the process: deletes staged files older than the
    // age limit. Fails only when the staging folders cannot be read.
    std::expected<void, MediaIngestionError> cleanupStaleMediaIfDue() const;

    // Deletes the staged files of a project older than `maxAgeHours`; never fails.
    static void cleanupStaleMedia(const QString &projectDir, qint64 maxAgeHours);
    // A sweep looks at most at this many entries of the staging folder: it lies in
    // a project, where anything may have been planted.
    static constexpr qint64 kMaxSweepEntries = 10000;

    static bool isSupportedDocument(const std::optional<QString> &mimeType, const std::optional<QString> &fileName);
    static QString sanitizeFileName(const QString &name);
    static QString sanitizeIdentifier(const QString &identifier);
    // Lets tests start the hourly throttle afresh.
    static void resetSweepClockForTesting();

    qint64 maxPhotoBytes() const { return m_maxPhotoBytes; }
    qint64 maxDocumentBytes() const { return m_maxDocumentBytes; }

private:
    // What both kinds do once the bytes are in: refuse them over `maxBytes`,
    // stage them, then sweep old files if due.
    std::expected<QString, MediaIngestionFailure> stageDownloaded(std::int64_t chatId, const QString &mediaType,
                                                                  const QString &fileUniqueId, const QString &fileName,
                                                                  const QByteArray &bytes, qint64 maxBytes) const;

    std::shared_ptr<TelegramFileHandler> m_fileHandler;
    QString m_projectDir;
    qint64 m_maxPhotoBytes;
    qint64 m_maxDocumentBytes;
    qint64 m_cleanupMaxAgeHours;
    std::function<void(QString)> m_logger;
};

} // namespace tessivane
