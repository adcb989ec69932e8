/*
 * Queues analytics events in memory, sends them over HTTP in JSON batches and carries leftovers to
 * the next run in a file. track() and identify() settle the session first, then stamp an event and
 * hand it to enqueue(), which trims the queue and may start upload(). The timer, flush() and the
 * constructor start upload() too, and m_uploading keeps two from running together. A batch stays
 * at the front of m_queue while it is sent, and m_inFlight says how many events that is. A
 * coroutine may resume after the client is gone, so it checks a QPointer before touching members.
 */
#include "Tessivane/analytics/AnalyticsClient.h"

#include "Tessivane/analytics/AnalyticsValues.h"
#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/OffThread.h"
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

#include <QSet>

#include <algorithm>
#include <unordered_set>
#include <vector>

Q_LOGGING_CATEGORY(lcAnalytics, "tessivane.analytics")

namespace tessivane {

namespace {

// Gives makeEvent() its insert_id as well, so the result is simply a random UUID, 36 characters
// without the braces.
QString newDeviceId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Why each event a 400 answer names was refused, by index, each reason once: the
// index lists of "events_with_invalid_fields", "events_with_missing_fields" (and
// any other "events_with_…" map), "silenced_events", and the events of
// "silenced_devices". Linear in the answer, however often it names an event.
struct RefusedEvents {
    std::vector<std::pair<std::size_t, QString>> reasons;  // by index, ascending
    std::optional<QString> unreadable;                     // why the answer was not read
};

// Works on its arguments alone, so upload() can run it on another thread. An answer that does not
// parse or is no object yields no reasons, which upload() takes as the whole batch refused.
// `deviceIds` holds one entry per sent event, in order, and its size bounds the indices accepted.
RefusedEvents refusedEvents(const QByteArray &answer, const std::vector<std::string> &deviceIds)
{
    RefusedEvents result;
    const auto body = JsonRead::parse(answer);
    if (!body) {
        if (body.error().tooDeep)
            result.unreadable = body.error().message;
        return result;
    }
    if (!body->is_object())
        return result;
    const std::size_t count = deviceIds.size();
    std::vector<QStringList> named(count);
    std::vector<QSet<QString>> seen(count);
    // Indices come from the service, so negative, fractional and out-of-range ones are ignored
    // here. Callers may then use the resulting positions on the batch without checking them again.
    const auto name = [&](const Json &index, const QString &why) {
        if (!index.is_number_unsigned())
            return;
        const auto at = index.get<std::size_t>();
        if (at < count && !seen[at].contains(why)) {
            seen[at].insert(why);
            named[at].append(why);
        }
    };
    for (const auto &[key, value] : body->items()) {
        // The prefix is 12 characters long, which is where substr(12) starts reading the kind.
        if (key.starts_with("events_with_") && value.is_object()) {
            // "events_with_invalid_fields" → "invalid field"
            QString kind = QString::fromStdString(key.substr(12));
            kind.replace(u'_', u' ');
            if (kind.endsWith(u's'))
                kind.chop(1);
            for (const auto &[field, indices] : value.items()) {
                if (!indices.is_array())
                    continue;
                // With the kind "invalid field" and the field "time" the reason reads: invalid
                // field "time".
                const QString why = kind + QStringLiteral(" \"") + QString::fromStdString(field) + u'"';
                for (const auto &index : indices)
                    name(index, why);
            }
        } else if (key == "silenced_events" && value.is_array()) {
            const QString why = QStringLiteral("silenced");
            for (const auto &index : value)
                name(index, why);
        } else if (key == "silenced_devices" && value.is_array()) {
            std::unordered_set<std::string> silenced;
            for (const auto &id : value) {
                if (id.is_string())
                    silenced.insert(id.get<std::string>());
            }
            const QString why = QStringLiteral("device silenced");
            for (std::size_t i = 0; i < count; ++i) {
                // An empty id stands for an event without a usable device_id. It must not match,
                // even if the service lists an empty string.
                if (!deviceIds[i].empty() && silenced.contains(deviceIds[i]))
                    name(Json(i), why);
            }
        }
    }
    // Walking by index makes the reasons ascending, which upload() needs to erase them from the
    // back.
    for (std::size_t i = 0; i < count; ++i) {
        if (!named[i].isEmpty())
            result.reasons.emplace_back(i, named[i].join(QStringLiteral(", ")));
    }
    return result;
}

// Used for log lines; a missing or non-string type gives an empty string instead of throwing.
QString eventType(const nlohmann::ordered_json &event)
{
    const auto type = event.find("event_type");
    return type != event.end() && type->is_string() ? QString::fromStdString(type->get<std::string>()) : QString();
}

} // namespace

// The order matters: kept events are loaded before captureLifecycle() can queue new ones, so they
// stay in front and go first.
AnalyticsClient::AnalyticsClient(AnalyticsClientConfiguration configuration, std::shared_ptr<URLFetching> fetcher,
                                 QObject *parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_fetcher(std::move(fetcher))
{
    // A default QSettings takes its location from QCoreApplication's organization and application
    // names, so those must be set before a client is built.
    QSettings settings;
    m_deviceId = settings.value(QLatin1StringView(kDeviceIdKey)).toString();
    if (m_deviceId.isEmpty()) {
        m_deviceId = newDeviceId();
        settings.setValue(QLatin1StringView(kDeviceIdKey), m_deviceId);
    }
    loadKeptEvents();
    // Noted before captureLifecycle() runs, because its events alone are no reason for an
    // immediate upload. That call may also start an upload itself when the kept events already
    // fill the queue, hence the m_uploading check below.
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
    // The timer's sleep and a running fetch hold tokens of this source, so this asks both to end.
    m_stop.request_stop();
}

qint64 AnalyticsClient::wallNowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Compares the stored version with the running one: none stored means installed, a different one
// means updated (a downgrade too), the same one sends nothing. It runs in the constructor, before
// setUserId() can be called, so its events carry no user id.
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

// Must run before makeEvent() for the new event, since it decides the session id that event is
// stamped with. It pushes straight to the queue; the caller's enqueue() does the trimming and the
// upload check afterwards.
void AnalyticsClient::touchSession(qint64 nowMs)
{
    const Clock::time_point now = Clock::current().now();
    // Idle time is measured with Clock, not the wall time. A gap of exactly minTimeBetweenSessions
    // still belongs to the old session.
    const bool expired = !m_lastEventAt || now - *m_lastEventAt > m_configuration.minTimeBetweenSessions;
    if (expired) {
        // The end event is built while m_sessionId still names the old session, and is dated to
        // that session's last event. A negative id means no session has begun in this run.
        if (m_sessionId >= 0)
            m_queue.push_back(makeEvent(QStringLiteral("session_end"), m_lastEventWallMs));
        // Session ids are start times; two sessions never share one.
        m_sessionId = std::max(nowMs, m_sessionId + 1);
        m_queue.push_back(makeEvent(QStringLiteral("session_start"), nowMs));
    }
    m_lastEventAt = now;
    m_lastEventWallMs = nowMs;
}

// Stamps the user, device and session ids held at this moment, so events already queued keep
// theirs when setUserId() or reset() changes them. Without a user id the key is left out rather
// than sent as null.
nlohmann::ordered_json AnalyticsClient::makeEvent(const QString &type, qint64 timeMs) const
{
    nlohmann::ordered_json event;
    event["event_type"] = type.toStdString();
    if (m_userId)
        event["user_id"] = m_userId->toStdString();
    event["device_id"] = m_deviceId.toStdString();
    event["session_id"] = m_sessionId;
    event["time"] = timeMs;
    // Made once, when the event is built, so an event sent again after a failure carries the same
    // id.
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
    // A negative setting counts as 0; converted directly it would become a huge unsigned bound.
    const auto max = std::size_t(std::max(m_configuration.maxKeptEvents, 0));
    const auto carried = std::size_t(m_inFlight);
    std::size_t dropped = 0;
    // The subtraction cannot wrap because carried events stay in the queue until their answer is
    // handled. With 30 carried, a bound of 300 and 331 queued, one event goes, at index 30, the
    // oldest not being sent.
    while (m_queue.size() - carried > max) {
        m_queue.erase(m_queue.begin() + std::ptrdiff_t(carried));
        ++dropped;
    }
    if (dropped > 0)
        qCWarning(lcAnalytics).noquote() << QStringLiteral("analytics dropped the %1 oldest unsent event(s): at most %2 are kept")
                                                .arg(dropped)
                                                .arg(max);
}

void AnalyticsClient::track(const QString &eventType, const std::optional<QVariantMap> &properties)
{
    // One time serves both the session and the event, so a session_start opened here has the same
    // time as the event that caused it.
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
    // The nested braces build an object with the single key "$set", not an array.
    event["user_properties"] = {{"$set", set}};
    enqueue(std::move(event));
}

// The session goes on: its id and idle time are untouched. The new device id is stored at once, so
// the next run uses it too.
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
        // Connected before adopt(), since an upload can end without ever suspending. The handle
        // then deletes itself.
        connect(handle, &TaskHandle::finished, handle, &QObject::deleteLater);
        handle->adopt(upload());
    }
}

// Ignores m_waitForInterval, so it tries again even right after a failed upload.
QCoro::Task<> AnalyticsClient::flush()
{
    QPointer<AnalyticsClient> self(this);
    // A loop, not a single wait: uploadFinished is also emitted between the batches of one upload,
    // and another upload may have begun by the time this resumes.
    while (m_uploading) {
        // Another upload runs; its end is announced through uploadFinished.
        co_await qCoro(this, &AnalyticsClient::uploadFinished);
        if (!self)
            co_return;
    }
    co_await upload();
}

// Runs a nested event loop, so other events are handled while it waits. If the limit passes first,
// the carried events are still in the queue and get saved as well, so they may be sent again at
// the next start.
void AnalyticsClient::flushBlocking(std::chrono::milliseconds limit)
{
    if (m_queue.empty() && !m_uploading) {
        // With nothing queued this removes a kept-events file left over from before.
        saveKeptEvents();
        return;
    }
    QEventLoop loop;
    bool done = false;
    auto *handle = new TaskHandle(this);
    // The lambda refers to locals of this function. With `loop` as context the connection dies
    // with it, so a flush ending after the limit does not reach them.
    connect(handle, &TaskHandle::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    connect(handle, &TaskHandle::finished, handle, &QObject::deleteLater);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    handle->adopt(flush());
    // The flush may already have ended inside adopt(); its quit() came before exec() and would not
    // stop the loop.
    if (!done)
        loop.exec();
    saveKeptEvents();
}

QCoro::Task<> AnalyticsClient::upload()
{
    if (m_uploading || m_queue.empty())
        co_return;
    // Set before the first suspension, so a second call returns at once while this one waits.
    m_uploading = true;
    QPointer<AnalyticsClient> self(this);

    // The events waiting now go, in batches that stay at the front of the queue
    // until the service answered for them. 2xx: taken. 413: too large, sent again
    // in halves. 400: the events it names are dropped, the rest sent again.
    // Anything else (throttled, server trouble, no answer) waits for the next flush.
    int left = int(m_queue.size());
    int batchLimit = left;
    int count = 0;
    bool accepted = false;
    bool retry = false;
    // The loop ends because each pass removes events from `left`, halves batchLimit or sets retry.
    while (true) {
        count = std::min(left, batchLimit);
        m_inFlight = count;
        nlohmann::ordered_json events = nlohmann::ordered_json::array();
        for (int i = 0; i < count; ++i)
            events.push_back(m_queue[size_t(i)]);
        nlohmann::ordered_json body;
        body["api_key"] = m_configuration.apiKey.toStdString();
        body["events"] = events;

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

        // The local copy keeps the fetcher alive during the wait even if the client is destroyed.
        auto fetcher = m_fetcher;
        const URLFetchOutcome outcome = co_await fetcher->data(std::move(request), m_stop.get_token());
        if (!self)
            co_return;
        m_inFlight = 0;

        const int status = outcome ? outcome->response.statusCode : 0;
        accepted = status >= 200 && status < 300;
        if (!outcome) {
            qCWarning(lcAnalytics) << "analytics upload failed:" << outcome.error().description;
            retry = true;
        } else if (accepted) {
            // The batch is still the first `count` events: new ones join at the back and
            // trimToBound() skips carried ones.
            m_queue.erase(m_queue.begin(), m_queue.begin() + count);
            left -= count;
        } else if (status == 413 && count > 1) {
            qCWarning(lcAnalytics).noquote()
                << QStringLiteral("analytics batch of %1 events is too large for the service; sent again in halves").arg(count);
            // The limit holds for the rest of this upload. With 30 events, refusals at 30 and 15
            // lead to batches of 7, 7, 7, 7 and 2. As count is above 1, the half is at least 1.
            batchLimit = count / 2;
        } else if (status == 413) {
            qCWarning(lcAnalytics).noquote()
                << QStringLiteral("analytics event \"%1\" dropped: too large for the service").arg(eventType(events[0]));
            m_queue.pop_front();
            --left;
        } else if (status == 400) {
            // Read away from the window: the answer is the service's to shape.
            std::vector<std::string> deviceIds;
            deviceIds.reserve(events.size());
            for (const auto &event : events) {
                const auto device = event.find("device_id");
                deviceIds.push_back(device != event.end() && device->is_string() ? device->get<std::string>()
                                                                                 : std::string());
            }
            // Owns its copies of the body and ids, so the worker needs neither the client nor this
            // coroutine.
            auto read = [body = outcome->body, deviceIds = std::move(deviceIds)] {
                return refusedEvents(body, deviceIds);
            };
            // The batch stays carried meanwhile: events tracked now must not trim it.
            m_inFlight = count;
            QCoro::Task<RefusedEvents> reading = runOffThread(std::move(read));
            const RefusedEvents refusal = co_await std::move(reading);
            if (!self)
                co_return;
            m_inFlight = 0;
            const auto &refused = refusal.reasons;
            if (refusal.unreadable)
                qCWarning(lcAnalytics).noquote()
                    << QStringLiteral("analytics could not read the service's 400 answer: ") + *refusal.unreadable;
            if (refused.empty()) {
                // Nothing named: the batch as a whole would be refused again.
                qCWarning(lcAnalytics).noquote()
                    << QStringLiteral("analytics dropped %1 event(s): the service refused the batch (400) without naming any")
                           .arg(count);
                m_queue.erase(m_queue.begin(), m_queue.begin() + count);
                left -= count;
            } else {
                // Back to front, so an erased event does not shift those still to go: with 2 and 5
                // refused, erasing 5 leaves 2 in place.
                for (auto it = refused.rbegin(); it != refused.rend(); ++it) {
                    qCWarning(lcAnalytics).noquote() << QStringLiteral("analytics event \"%1\" dropped: the service refused it (%2)")
                                                            .arg(eventType(events[it->first]), it->second);
                    m_queue.erase(m_queue.begin() + std::ptrdiff_t(it->first));
                }
                left -= int(refused.size());
            }
        } else {
            qCWarning(lcAnalytics) << "analytics upload answered with status" << status;
            retry = true;
        }
        // The last attempt is announced after the loop instead, once m_uploading is false, so that
        // a flush() waiting on the signal can go on.
        if (retry || left <= 0)
            break;
        Q_EMIT uploadFinished(count, accepted);
    }
    m_uploading = false;
    // The events of the failed batch are no longer carried and count toward the bound again.
    if (retry)
        trimToBound();
    m_waitForInterval = retry;
    Q_EMIT uploadFinished(count, accepted);
    // Events that came in meanwhile could not start an upload, so a queue that filled up is
    // checked again.
    if (!retry)
        startUploadIfDue();
}

// Uploads whatever is waiting after each interval, also after a failure, which is how the
// m_waitForInterval pause ends by itself. The upload gets its own handle, so the loop does not
// wait for it.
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
    // Removed before parsing, so a bad file is not met again at the next start. From here the
    // events exist in memory alone until saveKeptEvents() runs.
    QFile::remove(path);
    if (!bytes || !*bytes)
        return;
    // Exceptions are turned off: broken JSON gives a discarded value, which fails the array check.
    const auto stored = nlohmann::ordered_json::parse(bytes->value().toStdString(), nullptr, false);
    if (!stored.is_array()) {
        qCWarning(lcAnalytics) << "kept analytics events could not be read; dropped";
        return;
    }
    const std::size_t max = std::size_t(std::max(m_configuration.maxKeptEvents, 0));
    // With 320 stored and a bound of 300, the first 20 are skipped.
    const std::size_t skip = stored.size() > max ? stored.size() - max : 0;
    std::size_t unreadable = 0;
    for (std::size_t i = skip; i < stored.size(); ++i) {
        const auto &event = stored[i];
        // Pushed directly, not through enqueue(), so loading starts no upload or session and the
        // events keep their original ids and times.
        if (event.is_object() && event.contains("event_type") && event["event_type"].is_string())
            m_queue.push_back(event);
        else
            ++unreadable;
    }
    if (skip > 0)
        qCWarning(lcAnalytics).noquote()
            << QStringLiteral("analytics dropped the %1 oldest kept event(s): at most %2 are kept").arg(skip).arg(max);
    if (unreadable > 0)
        qCWarning(lcAnalytics).noquote() << QStringLiteral("analytics dropped %1 kept event(s) that could not be read").arg(unreadable);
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
    // Unlike trimToBound(), this counts carried events too, so the file itself stays within the
    // bound. A bound of 0 writes an empty array.
    const std::size_t skip = m_queue.size() > max ? m_queue.size() - max : 0;
    if (skip > 0)
        qCWarning(lcAnalytics).noquote()
            << QStringLiteral("analytics dropped the %1 oldest unsent event(s): at most %2 are kept").arg(skip).arg(max);
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (std::size_t i = skip; i < m_queue.size(); ++i)
        events.push_back(m_queue[i]);
    if (const auto written = writeFileAtomically(path, QByteArray::fromStdString(events.dump())); !written)
        qCWarning(lcAnalytics) << "kept analytics events could not be written:" << written.error();
}

} // namespace tessivane
