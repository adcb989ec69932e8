#pragma once

#include "Tessivane/voice/FileDownloading.h"

namespace tessivane {

// FileDownloading over QNetworkAccessManager. Each download has its own manager
// and transfer object, released when its stream ends. The body goes straight to
// "<destination>.part" in bounded pieces and is renamed over the destination only
// when it is complete: a 2xx answer, all of the length the server gave, and at
// least the least the file holds (when the caller knows it), with a length or without.
// A failed or cancelled download leaves no file and keeps an existing destination.
class NetworkAccessDownloadManager final : public FileDownloading {
public:
    NetworkAccessDownloadManager() = default;

    DownloadStream download(QUrl from, QString to, std::optional<std::int64_t> expectedBytes,
                            DownloadSizeBounds bounds = {}) override;

    // Where a download keeps its body until it is whole.
    static QString partPath(const QString &destination);
    // Whether a download of this process is writing that partial file now.
    static bool isWriting(const QString &partPath);

    // Longest time without any data before a transfer fails.
    static constexpr int kTransferTimeoutMs = 60000;
};

} // namespace tessivane
