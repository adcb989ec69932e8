/*
 * Turns a file id into bytes: the voice, document and photo calls differ only in where the id
 * comes from, and each hands back the task of one shared coroutine, so a running download holds no
 * reference to the handler.
 */
#include "Tessivane/telegram/TelegramFileHandler.h"

#include <limits>

namespace tessivane {

TelegramFileHandler::TelegramFileHandler(std::shared_ptr<TelegramAPIClient> client)
    : m_client(std::move(client))
{
}

QCoro::Task<TelegramResult<TelegramFileData>> TelegramFileHandler::downloadVoice(QString fileId, std::stop_token token) const
{
    return fetch(m_client, std::move(fileId), std::move(token));
}

QCoro::Task<TelegramResult<TelegramFileData>> TelegramFileHandler::downloadDocument(QString fileId,
                                                                              std::stop_token token) const
{
    return fetch(m_client, std::move(fileId), std::move(token));
}

QCoro::Task<TelegramResult<TelegramFileData>> TelegramFileHandler::downloadLargestPhoto(QList<TGPhotoSize> sizes,
                                                                                  std::stop_token token) const
{
    const std::optional<qsizetype> index = largestPhotoIndex(sizes);
    // This method is no coroutine, so the failure needs a task of its own. The lambda captures
    // nothing, because its closure is gone once the return statement ends.
    if (!index)
        return []() -> QCoro::Task<TelegramResult<TelegramFileData>> {
            co_return std::unexpected(TelegramError::invalidResponse());
        }();
    return fetch(m_client, sizes.at(*index).fileId, std::move(token));
}

std::optional<qsizetype> TelegramFileHandler::largestPhotoIndex(const QList<TGPhotoSize> &sizes)
{
    if (sizes.isEmpty())
        return std::nullopt;
    // Sizes come from outside: a product past 64 bits saturates instead of
    // overflowing.
    auto area = [](const TGPhotoSize &size) {
        std::int64_t product = 0;
        // On overflow the product holds a wrapped value, so the signs alone decide; neither factor
        // can be zero here.
        if (__builtin_mul_overflow(size.width, size.height, &product))
            return (size.width < 0) != (size.height < 0) ? std::numeric_limits<std::int64_t>::min()
                                                         : std::numeric_limits<std::int64_t>::max();
        return product;
    };
    qsizetype best = 0;
    for (qsizetype i = 1; i < sizes.size(); ++i) {
        // Strictly greater keeps the earlier of equals: areas 100, 400, 400 give index 1.
        if (area(sizes.at(i)) > area(sizes.at(best)))
            best = i;
    }
    return best;
}

// Static with the client by value: the coroutine frame shares ownership, so the client lives
// through both awaits even if the handler is destroyed meanwhile.
QCoro::Task<TelegramResult<TelegramFileData>> TelegramFileHandler::fetch(std::shared_ptr<TelegramAPIClient> client,
                                                                   QString fileId, std::stop_token token)
{
    // The token is copied here because the download below needs it again.
    TelegramResult<TGFile> file = co_await client->getFile(std::move(fileId), token);
    if (!file)
        co_return std::unexpected(file.error());
    // An empty path is not refused here; the download judges it.
    if (!file->filePath)
        co_return std::unexpected(TelegramError::invalidResponse());
    TelegramResult<TelegramFileData> bytes = co_await client->downloadFile(*file->filePath, std::move(token), file->fileSize);
    co_return bytes;
}

} // namespace tessivane
