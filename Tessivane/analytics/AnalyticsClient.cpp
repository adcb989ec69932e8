#include "Tessivane/analytics/AnalyticsClient.h"

#include "Tessivane/analytics/AnalyticsValues.h"
#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/base/URLFetching.h"

#include <QCoro/QCoroSignal>
#include <QDateTime>
#include <QFile>
#include <QEventLoop>
#include <QTimer>
#include <QLoggingCategory>
#include <QPointer>
#include <QSettings>
#include <QSysInfo>
#include <QUuid>

Q_LOGGING_CATEGORY(lcAnalytics, "tessivane.analytics")

namespace tessivane {

namespace {

QString newDeviceId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// 2xx: taken. 400 and 413 would fail the same way again: dropped. Anything else
// (throttled, server trouble, no answer) is tried again at the next flush.
enum class UploadVerdict { Accepted, Rejected, Retry };

UploadVerdict verdictFor(int status)
{
    if (status >= 200 && status < 300)
        return UploadVerdict::Accepted;
    if (status == 400 || status == 413)
        return UploadVerdict::Rejected;
    return UploadVerdict::Retry;
}

} // namespace

AnalyticsClient::AnalyticsClient(AnalyticsClientConfiguration configuration, std::shared_ptr<URLFetching> fetcher,
                                 QObject *parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_fetcher(std::move(fetcher))
{
    QSettings settings;
    m_deviceId = settings.value(QLatin1StringView(kDeviceIdKey)).toString();
    if (m_deviceId.isEmpty()) {
        m_deviceId = newDeviceId();
        settings.setValue(QLatin1StringView(kDeviceIdKey), m_deviceId);
    }
    loadKeptEvents();
    const bool keptFromBefore = !m_queue.empty();
    m_timer = new TaskHandle(this);
    m_timer->adopt(timerLoop(m_stop.get_token()));
    captureLifecycle();
    // What the last run could not send goes now, not after the first interval.
    if (keptFromBefore && !m_uploading) {
        auto *handle = new TaskHandle(this);
        connect(handle, &TaskHandle::finished, handle, &QObject::deleteLater);
        handle->adopt(upload());
    }
}

AnalyticsClient::~AnalyticsClient()
{
    m_stop.request_stop();
}

qint64 AnalyticsClient::wallNowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

void AnalyticsClient::captureLifecycle()
{
    QSettings settings;
    const QString version = m_configuration.appVersion;
    const QVariant last = settings.value(QLatin1StringView(kLastVersionKey));
    if (!last.isValid())
        track(QStringLiteral("Application Installed"), QVariantMap{{QStringLiteral("version"), version}});
    else if (last.toString() != version)
        track(QStringLiteral("Application Updated"),
              QVariantMap{{QStringLiteral("version"), version}, {QStringLiteral("previous_version"), last.toString()}});
    settings.setValue(QLatin1StringView(kLastVersionKey), version);
}

void AnalyticsClient::touchSession(qint64 nowMs)
{
    const Clock::time_point now = Clock::current().now();
    const bool expired = !m_lastEventAt || now - *m_lastEventAt > m_configuration.minTimeBetweenSessions;
    if (expired) {
        if (m_sessionId >= 0)
            m_queue.push_back(makeEvent(QStringLiteral("session_end"), m_lastEventWallMs));
        // Session ids are start times; two sessions never share one.
        m_sessionId = std::max(nowMs, m_sessionId + 1);
        m_queue.push_back(makeEvent(QStringLiteral("session_start"), nowMs));
    }
    m_lastEventAt = now;
    m_lastEventWallMs = nowMs;
}

nlohmann::ordered_json AnalyticsClient::makeEvent(const QString &type, qint64 timeMs) const
{
    nlohmann::ordered_json event;
    event["event_type"] = type.toStdString();
    if (m_userId)
        event["user_id"] = m_userId->toStdString();
    event["device_id"] = m_deviceId.toStdString();
    event["session_id"] = m_sessionId;
    event["time"] = timeMs;
    event["insert_id"] = newDeviceId().toStdString();
    event["app_version"] = m_configuration.appVersion.toStdString();
    event["platform"] = "Linux";
    event["os_name"] = QSysInfo::productType().toStdString();
    event["os_version"] = QSysInfo::productVersion().toStdString();
    return event;
}

void AnalyticsClient::enqueue(nlohmann::ordered_json event)
{
    m_queue.push_back(std::move(event));
    trimToBound();
    startUploadIfDue();
}

// Over the bound the oldest go. The bound counts only the events no upload is
// carrying: those are gone once it succeeds, and trimmed after if it fails.
void AnalyticsClient::trimToBound()
{
    const auto max = std::size_t(std::max(m_configuration.maxKeptEvents, 0));
    const auto carried = std::size_t(m_inFlight);
    while (m_queue.size() - carried > max)
        m_queue.erase(m_queue.begin() + std::ptrdiff_t(carried));
}

void AnalyticsClient::track(const QString &eventType, const std::optional<QVariantMap> &properties)
{
    const qint64 now = wallNowMs();
    touchSession(now);
    auto event = makeEvent(eventType, now);
    if (properties)
        event["event_properties"] = analyticsProperties(*properties);
    enqueue(std::move(event));
}

void AnalyticsClient::setUserId(const std::optional<QString> &userId)
{
    m_userId = userId;
}

void AnalyticsClient::identify(const nlohmann::ordered_json &set)
{
    const qint64 now = wallNowMs();
    touchSession(now);
    auto event = makeEvent(QStringLiteral("$identify"), now);
    event["user_properties"] = {{"$set", set}};
    enqueue(std::move(event));
}

void AnalyticsClient::reset()
{
    m_userId.reset();
    m_deviceId = newDeviceId();
    QSettings().setValue(QLatin1StringView(kDeviceIdKey), m_deviceId);
}

void AnalyticsClient::startUploadIfDue()
{
    // After a failed upload the queue waits for the next flush, however full.
    if (!m_uploading && !m_waitForInterval && int(m_queue.size()) >= m_configuration.flushQueueSize) {
        auto *handle = new TaskHandle(this);
        connect(handle, &TaskHandle::finished, handle, &QObject::deleteLater);
        handle->adopt(upload());
    }
}

QCoro::Task<> AnalyticsClient::flush()
{
    QPointer<AnalyticsClient> self(this);
    while (m_uploading) {
        // Another upload runs; its end is announced through uploadFinished.
        co_await qCoro(this, &AnalyticsClient::uploadFinished);
        if (!self)
            co_return;
    }
    co_await upload();
}

void AnalyticsClient::flushBlocking(std::chrono::milliseconds limit)
{
    if (m_queue.empty() && !m_uploading) {
        saveKeptEvents();
        return;
    }
    QEventLoop loop;
    bool done = false;
    auto *handle = new TaskHandle(this);
    connect(handle, &TaskHandle::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    connect(handle, &TaskHandle::finished, handle, &QObject::deleteLater);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    handle->adopt(flush());
    if (!done)
        loop.exec();
    saveKeptEvents();
}

QCoro::Task<> AnalyticsClient::upload()
{
    if (m_uploading || m_queue.empty())
        co_return;
    m_uploading = true;
    QPointer<AnalyticsClient> self(this);

    // The batch stays at the front of the queue until the service took it.
    const int count = int(m_queue.size());
    m_inFlight = count;
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i)
        events.push_back(m_queue[size_t(i)]);
    nlohmann::ordered_json body;
    body["api_key"] = m_configuration.apiKey.toStdString();
    body["events"] = std::move(events);

    URLRequest request;
    request.url = m_configuration.endpoint;
    request.method = "POST";
    request.setHeader("Content-Type", "application/json");
    request.setHeader("Accept", "*/*");
    request.body = QByteArray::fromStdString(body.dump());
    request.timeout = std::chrono::seconds(30);
    // The ingest answers with a short status document: nothing endless or slow.
    request.maxBodyBytes = kJsonAnswerByteLimit;
    request.deadline = std::chrono::seconds(60);

    auto fetcher = m_fetcher;
    const URLFetchOutcome outcome = co_await fetcher->data(std::move(request), m_stop.get_token());
    if (!self)
        co_return;
    m_uploading = false;
    m_inFlight = 0;

    UploadVerdict verdict = UploadVerdict::Retry;
    if (outcome) {
        verdict = verdictFor(outcome->response.statusCode);
        if (verdict != UploadVerdict::Accepted)
            qCWarning(lcAnalytics) << "analytics upload answered with status" << outcome->response.statusCode;
    } else {
        qCWarning(lcAnalytics) << "analytics upload failed:" << outcome.error().description;
    }
    if (verdict != UploadVerdict::Retry) {
        // Events queued meanwhile sit behind the batch.
        m_queue.erase(m_queue.begin(), m_queue.begin() + count);
    } else {
        trimToBound();
    }
    m_waitForInterval = verdict == UploadVerdict::Retry;
    Q_EMIT uploadFinished(count, verdict == UploadVerdict::Accepted);
    if (verdict != UploadVerdict::Retry)
        startUploadIfDue();
}

QCoro::Task<> AnalyticsClient::timerLoop(std::stop_token token)
{
    QPointer<AnalyticsClient> self(this);
    while (true) {
        const bool slept = co_await sleepFor(m_configuration.flushInterval, token);
        if (!slept || !self)
            co_return;
        if (!m_queue.empty() && !m_uploading) {
            auto *handle = new TaskHandle(this);
            connect(handle, &TaskHandle::finished, handle, &QObject::deleteLater);
            handle->adopt(upload());
        }
    }
}

// Events an earlier run could not send, in front of this run's. A file that
// does not read is dropped: it holds nothing that must be kept.
void AnalyticsClient::loadKeptEvents()
{
    const QString path = m_configuration.keptEventsFile;
    if (path.isEmpty())
        return;
    const auto bytes = readFileIfExists(path);
    QFile::remove(path);
    if (!bytes || !*bytes)
        return;
    const auto stored = nlohmann::ordered_json::parse(bytes->value().toStdString(), nullptr, false);
    if (!stored.is_array()) {
        qCWarning(lcAnalytics) << "kept analytics events could not be read; dropped";
        return;
    }
    const std::size_t max = std::size_t(std::max(m_configuration.maxKeptEvents, 0));
    const std::size_t skip = stored.size() > max ? stored.size() - max : 0;
    for (std::size_t i = skip; i < stored.size(); ++i) {
        const auto &event = stored[i];
        if (event.is_object() && event.contains("event_type") && event["event_type"].is_string())
            m_queue.push_back(event);
    }
}

// Keeps what could not be sent for the next start (owner-only, bounded), or
// removes an older file when everything was sent.
void AnalyticsClient::saveKeptEvents()
{
    const QString path = m_configuration.keptEventsFile;
    if (path.isEmpty())
        return;
    if (m_queue.empty()) {
        QFile::remove(path);
        return;
    }
    const std::size_t max = std::size_t(std::max(m_configuration.maxKeptEvents, 0));
    const std::size_t skip = m_queue.size() > max ? m_queue.size() - max : 0;
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (std::size_t i = skip; i < m_queue.size(); ++i)
        events.push_back(m_queue[i]);
    if (const auto written = writeFileAtomically(path, QByteArray::fromStdString(events.dump())); !written)
        qCWarning(lcAnalytics) << "kept analytics events could not be written:" << written.error();
}

} // namespace tessivane
