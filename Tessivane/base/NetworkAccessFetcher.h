#pragma once

#include "Tessivane/base/URLFetching.h"

#include <QPointer>

#include <chrono>
#include <memory>
#include <vector>

class QNetworkAccessManager;

namespace tessivane {

// URLFetching over QNetworkAccessManager. One instance per thread; it accepts any
// number of concurrent exchanges. A manager opens at most six connections to one
// host and queues the rest, so twenty bots long-polling through one manager would
// starve: exchanges are spread over as many managers as needed, each lane
// (FetchLane) on managers of its own. The refusal lane has one manager: its
// exchanges share six connections and wait in line past them. A manager (and
// its thread) with no exchange for `idleRelease` is released.
class NetworkAccessFetcher final : public URLFetching {
public:
    explicit NetworkAccessFetcher(std::chrono::milliseconds idleRelease = std::chrono::seconds(60));
    ~NetworkAccessFetcher() override;

    QCoro::Task<URLFetchOutcome> data(QUrl url, std::stop_token token = {}) override;
    QCoro::Task<URLFetchOutcome> data(URLRequest request, std::stop_token token = {}) override;

    // The managers kept now for `lane`.
    int managerCount(FetchLane lane) const;

private:
    struct Pooled;
    struct Pool;
    std::shared_ptr<Pooled> pickManager(FetchLane lane);

    std::shared_ptr<Pool> m_pool;
};

} // namespace tessivane
