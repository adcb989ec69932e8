#pragma once

#include "Tessivane/base/NetworkAccessFetcher.h"
#include "support/FakeModelHost.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

namespace tessivane::test {

// A real fetcher that keeps each request it passed on and how each ended. Every
// deadline a caller set is shortened to `shortDeadline`, so a test of a trickling
// server needs no long wait; a request without one keeps running.
class ProbingFetcher final : public URLFetching {
public:
    explicit ProbingFetcher(std::chrono::milliseconds shortDeadline = std::chrono::seconds(5))
        : m_shortDeadline(shortDeadline)
    {
    }

    QCoro::Task<URLFetchOutcome> data(QUrl url, std::stop_token token = {}) override
    {
        URLRequest request;
        request.url = std::move(url);
        co_return co_await data(std::move(request), std::move(token));
    }

    QCoro::Task<URLFetchOutcome> data(URLRequest request, std::stop_token token = {}) override
    {
        requests << request;
        if (request.deadline)
            request.deadline = std::min(*request.deadline, m_shortDeadline);
        URLFetchOutcome outcome = co_await m_inner.data(std::move(request), std::move(token));
        errors << (outcome ? std::nullopt : std::optional<URLFetchError>(outcome.error()));
        co_return outcome;
    }

    QList<URLRequest> requests;
    QList<std::optional<URLFetchError>> errors; // one per finished exchange; nullopt: an answer

private:
    std::chrono::milliseconds m_shortDeadline;
    NetworkAccessFetcher m_inner;
};

// An answer no outside service may be let to send in full.
struct HostileAnswer {
    const char *name;
    HostedFile file;
    URLFetchError::Kind kind; // how the capped exchange must end
};

// Without end (held after a few MiB, so a test without a cap waits instead of
// filling memory), announcing far more than it may, and one byte at a time.
inline QList<HostileAnswer> hostileAnswers()
{
    const std::int64_t endless = std::int64_t(1) << 40;
    HostedFile chunked = HostedFile::generated(endless, HostedFile::Framing::Chunked);
    chunked.pauseAfter = 4 * 1024 * 1024;
    HostedFile announced = HostedFile::generated(300 * 1024 * 1024);
    announced.pauseAfter = 0;
    HostedFile trickle = HostedFile::generated(endless, HostedFile::Framing::Chunked);
    trickle.chunkSize = 1;
    trickle.chunkDelay = std::chrono::milliseconds(20);
    return {{"answer without end", chunked, URLFetchError::Kind::TooLarge},
            {"answer announced past the cap", announced, URLFetchError::Kind::TooLarge},
            {"trickling answer", trickle, URLFetchError::Kind::TimedOut}};
}

// Runs the event loop until `done` holds or `limit` passes; whether it held.
// The limit only keeps a test of a fault from hanging: nothing is timed by it.
template<typename Predicate>
bool runUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const QDeadlineTimer deadline(limit);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    return done();
}

} // namespace tessivane::test
