#pragma once

#include "Tessivane/fleet/URLFetching.h"

#include <QPointer>

class QNetworkAccessManager;

namespace tessivane {

// URLFetching over QNetworkAccessManager. One instance per thread; it accepts any
// number of concurrent exchanges.
class NetworkAccessFetcher final : public URLFetching {
public:
    NetworkAccessFetcher();
    ~NetworkAccessFetcher() override;

    QCoro::Task<URLFetchOutcome> data(QUrl url, std::stop_token token = {}) override;
    QCoro::Task<URLFetchOutcome> data(URLRequest request, std::stop_token token = {}) override;

private:
    std::unique_ptr<QNetworkAccessManager> m_manager;
};

} // namespace tessivane
