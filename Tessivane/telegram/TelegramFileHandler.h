#pragma once

#include "Tessivane/telegram/TelegramAPIClient.h"

#include <memory>

namespace tessivane {

// Fetches the bytes of a file a user sent: getFile for its path, then the
// download. Stores nothing and checks no sizes. Failures of the client are
// passed on unchanged.
class TelegramFileHandler {
public:
    explicit TelegramFileHandler(std::shared_ptr<TelegramAPIClient> client);

    QCoro::Task<TelegramResult<TelegramFileData>> downloadVoice(QString fileId, std::stop_token token = {}) const;
    QCoro::Task<TelegramResult<TelegramFileData>> downloadDocument(QString fileId, std::stop_token token = {}) const;
    // The size of greatest width × height; among equal areas the earliest.
    QCoro::Task<TelegramResult<TelegramFileData>> downloadLargestPhoto(QList<TGPhotoSize> sizes,
                                                                 std::stop_token token = {}) const;

    // Index of the size downloadLargestPhoto picks; nullopt for an empty list.
    static std::optional<qsizetype> largestPhotoIndex(const QList<TGPhotoSize> &sizes);

private:
    static QCoro::Task<TelegramResult<TelegramFileData>> fetch(std::shared_ptr<TelegramAPIClient> client, QString fileId,
                                                         std::stop_token token);

    std::shared_ptr<TelegramAPIClient> m_client;
};

} // namespace tessivane
