#include "Tessivane/base/NetworkAccessFetcher.h"

#include "Tessivane/base/Redact.h"
#include "Tessivane/base/Wakeup.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <optional>

namespace tessivane {

namespace {

URLFetchError errorFrom(QNetworkReply *reply, bool cancelled, bool timedOut)
{
    URLFetchError error;
    error.code = reply->error();
    if (cancelled) {
        error.kind = URLFetchError::Kind::Cancelled;
        error.description = QStringLiteral("The request was cancelled.");
    } else if (timedOut) {
        error.kind = URLFetchError::Kind::TimedOut;
        error.description = QStringLiteral("The request timed out.");
    } else {
        error.kind = URLFetchError::Kind::Transport;
        // Qt's texts name the URL, and Bot API URLs hold the token.
        error.description = redactSecrets(reply->errorString());
    }
    return error;
}

// Headers that prove who is asking. Qt replays every header on a redirect, so a
// request with one of them may only be redirected within its own origin.
bool carriesCredentials(const URLRequest &request)
{
    static const QList<QByteArray> names{"authorization", "proxy-authorization", "cookie", "x-api-key", "api-key"};
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [](const auto &header) { return names.contains(header.first.toLower()); });
}

int portOf(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.port(scheme == u"https" ? 443 : scheme == u"http" ? 80 : -1);
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && portOf(a) == portOf(b);
}

URLFetchError tooLarge(qint64 limit)
{
    return URLFetchError{URLFetchError::Kind::TooLarge, QNetworkReply::UnknownContentError,
                         QStringLiteral("The response was larger than %1 bytes.").arg(limit)};
}

URLFetchError pastDeadline()
{
    return URLFetchError{URLFetchError::Kind::TimedOut, QNetworkReply::TimeoutError,
                         QStringLiteral("The request timed out.")};
}

URLFetchError refusedRedirect(const QUrl &target)
{
    const QString shown =
        target.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    return URLFetchError{URLFetchError::Kind::Transport, QNetworkReply::InsecureRedirectError,
                         redactSecrets(QStringLiteral("Redirect to %1 refused: a request with credentials follows "
                                                      "redirects only within the same scheme, host and port.")
                                           .arg(shown))};
}

} // namespace

namespace {
// Qt's limit of parallel connections to one host, per manager.
constexpr int kConnectionsPerManager = 6;
} // namespace

struct NetworkAccessFetcher::Pooled {
    FetchLane lane = FetchLane::general;
    std::unique_ptr<QNetworkAccessManager> manager;
    int inFlight = 0;
    std::chrono::steady_clock::time_point idleSince;
};

// Shared with the exchanges in flight, which tell it when a manager falls idle;
// they may outlive the fetcher.
struct NetworkAccessFetcher::Pool {
    std::chrono::milliseconds idleRelease;
    std::vector<std::shared_ptr<Pooled>> managers;
    QTimer sweep;

    void fellIdle(Pooled &pooled)
    {
        pooled.idleSince = std::chrono::steady_clock::now();
        if (!sweep.isActive())
            sweep.start(int(idleRelease.count()));
    }

    // Releases the managers idle long enough; comes back for the others.
    void release()
    {
        const auto now = std::chrono::steady_clock::now();
        std::optional<std::chrono::milliseconds> next;
        std::vector<std::shared_ptr<Pooled>> gone;
        for (auto it = managers.begin(); it != managers.end();) {
            Pooled &pooled = **it;
            if (pooled.inFlight > 0) {
                ++it;
                continue;
            }
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - pooled.idleSince);
            if (idle >= idleRelease) {
                gone.push_back(std::move(*it));
                it = managers.erase(it);
                continue;
            }
            next = std::min(next.value_or(idleRelease), idleRelease - idle);
            ++it;
        }
        if (next)
            sweep.start(int(next->count()));
    }
};

NetworkAccessFetcher::NetworkAccessFetcher(std::chrono::milliseconds idleRelease)
    : m_pool(std::make_shared<Pool>())
{
    m_pool->idleRelease = idleRelease;
    m_pool->sweep.setSingleShot(true);
    Pool *pool = m_pool.get();
    QObject::connect(&m_pool->sweep, &QTimer::timeout, &m_pool->sweep, [pool] { pool->release(); });
}

std::shared_ptr<NetworkAccessFetcher::Pooled> NetworkAccessFetcher::pickManager(FetchLane lane)
{
    std::shared_ptr<Pooled> refusals;
    for (auto &pooled : m_pool->managers) {
        if (pooled->lane != lane)
            continue;
        if (pooled->inFlight < kConnectionsPerManager)
            return pooled;
        if (lane == FetchLane::refusal)
            refusals = pooled;
    }
    // Refusals share one manager's connections; the rest of them wait in its line.
    if (refusals)
        return refusals;
    auto pooled = std::make_shared<Pooled>();
    pooled->lane = lane;
    pooled->manager = std::make_unique<QNetworkAccessManager>();
    // Redirects are followed as a browser would, but never from https to http.
    pooled->manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    m_pool->managers.push_back(pooled);
    return pooled;
}

NetworkAccessFetcher::~NetworkAccessFetcher() = default;

int NetworkAccessFetcher::managerCount(FetchLane lane) const
{
    return int(std::count_if(m_pool->managers.begin(), m_pool->managers.end(),
                             [lane](const auto &pooled) { return pooled->lane == lane; }));
}

QCoro::Task<URLFetchOutcome> NetworkAccessFetcher::data(QUrl url, std::stop_token token)
{
    URLRequest request;
    request.url = std::move(url);
    co_return co_await data(std::move(request), std::move(token));
}

QCoro::Task<URLFetchOutcome> NetworkAccessFetcher::data(URLRequest request, std::stop_token token)
{
    if (token.stop_requested())
        co_return std::unexpected(URLFetchError{URLFetchError::Kind::Cancelled, QNetworkReply::OperationCanceledError,
                                                QStringLiteral("The request was cancelled.")});

    QNetworkRequest networkRequest(request.url);
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    // A transfer limit of our own: Qt waits forever by default.
    networkRequest.setTransferTimeout(int(request.timeout.count()));
    const bool guarded = carriesCredentials(request);
    if (guarded)
        networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                    QNetworkRequest::UserVerifiedRedirectPolicy);

    // The manager owns its replies and may delete them first (when it goes away).
    struct ReplyOwner {
        QPointer<QNetworkReply> reply;
        ~ReplyOwner()
        {
            if (reply)
                reply->deleteLater();
        }
        QNetworkReply *get() const { return reply.data(); }
        QNetworkReply *operator->() const { return reply.data(); }
    };
    // Held here too: the count must outlive the fetcher if it goes first.
    const std::shared_ptr<Pooled> pooled = pickManager(request.lane);
    ReplyOwner reply{pooled->manager->sendCustomRequest(networkRequest, request.method, request.body)};
    ++pooled->inFlight;
    struct InFlight {
        std::shared_ptr<Pooled> pooled;
        std::weak_ptr<Pool> pool;
        ~InFlight()
        {
            if (--pooled->inFlight > 0)
                return;
            if (const auto owner = pool.lock())
                owner->fellIdle(*pooled);
        }
    } inFlight{pooled, m_pool};

    Wakeup wakeup(token);
    std::optional<QUrl> refused;
    if (guarded) {
        const QUrl origin = request.url;
        QNetworkReply *raw = reply.get();
        QObject::connect(raw, &QNetworkReply::redirected, &wakeup, [raw, origin, &refused](const QUrl &target) {
            const QUrl next = raw->url().resolved(target);
            if (sameOrigin(origin, next)) {
                Q_EMIT raw->redirectAllowed();
                return;
            }
            refused = next;
            raw->abort();
        });
    }
    // A body past the limit is given up as soon as it is announced or arrives;
    // an exchange still running at the deadline is given up whatever it sends.
    bool overLimit = false;
    bool overDeadline = false;
    if (request.maxBodyBytes) {
        const qint64 limit = *request.maxBodyBytes;
        QNetworkReply *raw = reply.get();
        const auto check = [raw, limit, &overLimit] {
            const QVariant announced = raw->header(QNetworkRequest::ContentLengthHeader);
            if (raw->bytesAvailable() > limit || (announced.isValid() && announced.toLongLong() > limit)) {
                overLimit = true;
                raw->abort();
            }
        };
        QObject::connect(raw, &QNetworkReply::metaDataChanged, &wakeup, check);
        QObject::connect(raw, &QIODevice::readyRead, &wakeup, check);
    }
    QTimer deadline;
    if (request.deadline) {
        QNetworkReply *raw = reply.get();
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &wakeup, [raw, &overDeadline] {
            overDeadline = true;
            raw->abort();
        });
        deadline.start(*request.deadline);
    }
    QObject::connect(reply.get(), &QNetworkReply::finished, &wakeup, &Wakeup::wake);
    QObject::connect(reply.get(), &QObject::destroyed, &wakeup, &Wakeup::wake);
    const bool finished = co_await wakeup;
    deadline.stop();

    if (!reply.reply) {
        co_return std::unexpected(URLFetchError{URLFetchError::Kind::Cancelled, QNetworkReply::OperationCanceledError,
                                                QStringLiteral("The request was cancelled.")});
    }
    if (!finished) {
        reply->abort();
        co_return std::unexpected(errorFrom(reply.get(), true, false));
    }
    if (refused)
        co_return std::unexpected(refusedRedirect(*refused));
    if (overLimit)
        co_return std::unexpected(tooLarge(*request.maxBodyBytes));
    if (overDeadline)
        co_return std::unexpected(pastDeadline());
    if (request.maxBodyBytes && reply->bytesAvailable() > *request.maxBodyBytes)
        co_return std::unexpected(tooLarge(*request.maxBodyBytes));

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Codes below 200 are connection, proxy and TLS failures. With one of them a
    // status may have arrived, but the body was cut off: that is no success.
    const bool transportFailed = reply->error() != QNetworkReply::NoError && int(reply->error()) < 200;
    if (!status.isValid() || transportFailed) {
        // No HTTP response: a transport failure (refused, reset, TLS, timeout).
        const bool timedOut = reply->error() == QNetworkReply::OperationCanceledError
            || reply->error() == QNetworkReply::TimeoutError;
        co_return std::unexpected(errorFrom(reply.get(), false, timedOut));
    }

    URLFetchResult result;
    result.response.statusCode = status.toInt();
    result.response.url = reply->url();
    for (const auto &pair : reply->rawHeaderPairs())
        result.response.headers.append(pair);
    result.body = reply->readAll();
    co_return result;
}

} // namespace tessivane
