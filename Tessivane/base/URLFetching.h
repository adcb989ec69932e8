#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <utility>

namespace tessivane {

// The most any service's JSON answer may hold; a larger one is hostile and is
// given up before it fills memory.
inline constexpr qint64 kJsonAnswerByteLimit = 1024 * 1024;

// The connections an exchange keeps to. Long polls and the answers to senders
// a bot refuses each keep to managers of their own, so a flood of strangers
// never holds up a poll or the bot's own traffic.
enum class FetchLane {
    general,
    longPoll,
    // A bounded set of connections; past it, refusals wait in line.
    refusal,
};

// A complete request: method, headers, body and time limit.
struct URLRequest {
    QUrl url;
    QByteArray method = "GET";
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    std::chrono::milliseconds timeout{60000};
    // The transfer limit above ends only a stalled exchange; these end one that
    // trickles or runs long: a body past maxBodyBytes fails as TooLarge, an
    // exchange not done by the deadline (from its start) as TimedOut.
    std::optional<qint64> maxBodyBytes;
    std::optional<std::chrono::milliseconds> deadline;
    FetchLane lane = FetchLane::general;

    void setHeader(const QByteArray &name, const QByteArray &value);
};

struct URLResponse {
    int statusCode = 0;
    QUrl url;
    QList<std::pair<QByteArray, QByteArray>> headers;

    // Case-insensitive header lookup; empty when absent.
    QByteArray header(const QByteArray &name) const;
};

struct URLFetchResult {
    QByteArray body;
    URLResponse response;
};

// A transport failure: no HTTP response at all. The description never holds a
// Bot API token.
struct URLFetchError {
    enum class Kind { Transport, Cancelled, TimedOut, TooLarge };
    Kind kind = Kind::Transport;
    QNetworkReply::NetworkError code = QNetworkReply::UnknownNetworkError;
    QString description;
};

using URLFetchOutcome = std::expected<URLFetchResult, URLFetchError>;

// The HTTP seam. Any status is a success of the operation: judging it is the
// caller's business. Stopping the token cancels the exchange.
class URLFetching {
public:
    virtual ~URLFetching() = default;

    // A GET with default settings.
    virtual QCoro::Task<URLFetchOutcome> data(QUrl url, std::stop_token token = {}) = 0;
    virtual QCoro::Task<URLFetchOutcome> data(URLRequest request, std::stop_token token = {}) = 0;
};

} // namespace tessivane
