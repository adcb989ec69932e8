#pragma once

#include "Tessivane/base/URLFetching.h"

#include <QPointer>

#include <memory>
#include <vector>

class QNetworkAccessManager;

namespace tessivane {

// URLFetching over QNetworkAccessManager. One instance per thread; it accepts any
// number of concurrent exchanges. A manager opens at most six connections to one
// host and queues the rest, so twenty bots long-polling through one manager would
// starve: exchanges are spread over as many managers as needed.
class NetworkAccessFetcher final : public URLFetching {
public:
    NetworkAccessFetcher();
    ~NetworkAccessFetcher() override;

    QCoro::Task<URLFetchOutcome> data(QUrl url, std::stop_token token = {}) override;
    QCoro::Task<URLFetchOutcome> data(URLRequest request, std::stop_token token = {}) override;

private:
    struct Pooled {
        std::unique_ptr<QNetworkAccessManager> manager;
        int inFlight = 0;
    };
    std::shared_ptr<Pooled> pickManager();

    std::vector<std::shared_ptr<Pooled>> m_pool;
};

} // namespace tessivane
