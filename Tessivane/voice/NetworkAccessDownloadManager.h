#pragma once

#include "Tessivane/voice/FileDownloading.h"

namespace tessivane {

// FileDownloading over QNetworkAccessManager. Each download has its own manager
// and transfer object, released when its stream ends. The body goes straight to
// "<destination>.part" in bounded pieces and is renamed over the destination only
// when it is complete: a 2xx answer and, when the server gave a length, all of it.
// A failed or cancelled download leaves no file and keeps an existing destination.
class NetworkAccessDownloadManager final : public FileDownloading {
public:
    NetworkAccessDownloadManager() = default;

    DownloadStream download(QUrl from, QString to, std::optional<std::int64_t> expectedBytes,
                            std::optional<std::int64_t> maxBytes = std::nullopt) override;

    // Longest time without any data before a transfer fails.
    static constexpr int kTransferTimeoutMs = 60000;
};

} // namespace tessivane
