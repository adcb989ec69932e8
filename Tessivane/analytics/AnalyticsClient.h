#pragma once

#include "Tessivane/base/Clock.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>

namespace tessivane {

class TaskHandle;
class URLFetching;

struct AnalyticsClientConfiguration {
    QString apiKey;
    // The batch endpoint, <ANALYTICS_URL>/2/httpapi.
    QUrl endpoint;
    int flushQueueSize = 30;
    std::chrono::milliseconds flushInterval{30000};
    std::chrono::milliseconds minTimeBetweenSessions{300000};
    // Events kept while uploads fail; the oldest go first beyond this.
    int maxKeptEvents = 300;
    QString appVersion;
    // Where events a failed final flush could not send wait for the next start
    // (owner-only, at most maxKeptEvents); empty: nothing outlives the process.
    QString keptEventsFile;
};

// The product-analytics client: queues events and uploads them in batches to the
// analytics service's HTTP batch API ({"api_key", "events": [...]}, each event with
// its type, properties, user id, device id, session id and time; identify is the
// service's "$identify" event with "$set" user properties). A batch goes when 30
// events wait, every 30 seconds, and on flush(). A failed upload keeps its events
// for the next flush, and until then a full queue uploads nothing by itself.
// A batch the service finds too large (413) goes again in halves; a 400 drops
// only the events it names and the rest go again. Each dropped event is logged.
// Events a failed upload at the end of the process could not send are written to
// the kept-events file and sent at the next start. Sessions end after five minutes without events; the client
// sends its own "session_start"/"session_end" and "Application Installed" /
// "Application Updated" events. The device id is kept in QSettings. The key is
// never logged.
class AnalyticsClient : public QObject {
    Q_OBJECT

public:
    AnalyticsClient(AnalyticsClientConfiguration configuration, std::shared_ptr<URLFetching> fetcher,
                    QObject *parent = nullptr);
    ~AnalyticsClient() override;

    void track(const QString &eventType, const std::optional<QVariantMap> &properties = std::nullopt);
    void setUserId(const std::optional<QString> &userId);
    // One "$identify" event setting each of `set` (kinds kept, in order).
    void identify(const nlohmann::ordered_json &set);
    // No user id, and a fresh device id.
    void reset();

    // Uploads what waits now; resolves when that upload ended (a failure keeps the
    // events queued). An upload already running is waited for first.
    QCoro::Task<> flush();
    // For the end of the process: flushes, waiting at most `limit`; what was not
    // sent is kept in the kept-events file for the next start.
    void flushBlocking(std::chrono::milliseconds limit);

    int queuedCount() const { return int(m_queue.size()); }
    QString deviceId() const { return m_deviceId; }
    std::optional<QString> userId() const { return m_userId; }
    qint64 sessionId() const { return m_sessionId; }

    static constexpr auto kDeviceIdKey = "analytics/deviceId";
    static constexpr auto kLastVersionKey = "analytics/lastVersion";

Q_SIGNALS:
    // After each upload attempt: how many events it carried and whether they were taken.
    void uploadFinished(int events, bool accepted);

private:
    void enqueue(nlohmann::ordered_json event);
    void touchSession(qint64 nowMs);
    nlohmann::ordered_json makeEvent(const QString &type, qint64 timeMs) const;
    void startUploadIfDue();
    QCoro::Task<> upload();
    QCoro::Task<> timerLoop(std::stop_token token);
    void captureLifecycle();
    void loadKeptEvents();
    void saveKeptEvents();
    void trimToBound();
    static qint64 wallNowMs();

    AnalyticsClientConfiguration m_configuration;
    std::shared_ptr<URLFetching> m_fetcher;
    std::deque<nlohmann::ordered_json> m_queue;
    std::optional<QString> m_userId;
    QString m_deviceId;
    qint64 m_sessionId = -1;
    std::optional<Clock::time_point> m_lastEventAt;
    qint64 m_lastEventWallMs = 0;
    bool m_uploading = false;
    // An upload failed: the queue waits for the next flush, whatever its size.
    bool m_waitForInterval = false;
    std::stop_source m_stop;
    int m_inFlight = 0; // events at the queue's front that the running upload carries
    TaskHandle *m_timer = nullptr;
};

} // namespace tessivane
