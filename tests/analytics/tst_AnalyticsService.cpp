/*
 * Drives the analytics service and its client over real loopback HTTP and checks the JSON that a
 * fake ingest server records. Before each test, init() clears the settings, installs a hand-moved
 * clock and starts a fresh ingest, so a service has to be made after it. Tracked events wait in
 * the client's queue and leave on a full batch, on the clock's interval or on a flush. They go
 * from the queue once the ingest takes them or refuses them for good, and stay after a failed
 * upload. On first use the client adds an install and a session event, which the expected counts
 * include.
 */
#include "Tessivane/analytics/AnalyticsClient.h"
#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsService.h"
#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/base/NetworkAccessFetcher.h"

#include "support/FakeIngest.h"
#include "support/ProbingFetcher.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QFile>
#include <QTcpServer>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace tessivane;
using namespace std::chrono_literals;
using tessivane::test::FakeIngest;

namespace {

// Appears as api_key in the request bodies and is searched for in the captured warnings, so it has
// to be text that no ordinary message would contain.
constexpr auto kKey = "test-analytics-key-7f3a";

// Returns by value and throws on a body that is not JSON. A range-for directly over
// bodyOf(...)["events"] would walk a destroyed temporary, so callers keep the body in a local or
// copy the array first.
nlohmann::json bodyOf(const FakeIngest::Request &request)
{
    return nlohmann::json::parse(request.body.toStdString());
}

// The events of a batch that the screens sent (not the client's own).
std::vector<nlohmann::json> appEvents(const nlohmann::json &body)
{
    std::vector<nlohmann::json> events;
    // The body is const here, and nlohmann's const operator[] requires the key to exist: a body
    // without "events" is a precondition violation, not an empty result.
    for (const auto &event : body["events"]) {
        const auto type = event["event_type"].get<std::string>();
        // "$identify" is not in this list, so identify events count as app events in the tests
        // that use this helper.
        if (type != "session_start" && type != "session_end" && type != "Application Installed"
            && type != "Application Updated")
            events.push_back(event);
    }
    return events;
}

// Global because a Qt message handler is a plain function pointer and cannot carry a capture. It
// keeps growing across tests, so those that read it clear it first.
QStringList capturedWarnings;
// The message type is ignored, so debug output is collected along with warnings, and nothing
// reaches the console while this handler is installed.
void captureMessages(QtMsgType, const QMessageLogContext &, const QString &message)
{
    capturedWarnings << message;
}

} // namespace

Q_DECLARE_METATYPE(tessivane::test::HostedFile)
Q_DECLARE_METATYPE(tessivane::URLFetchError::Kind)

class TestAnalyticsService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls init() before each test function and before each row of a table, so rows do
    // not see one another's settings or requests.
    void init();
    void offSwitch_data();
    void offSwitch();
    void sendsBatchesOfThirtyToTheBatchApi();
    void flushesOnTheIntervalOfTheClock();
    void emptyPropertiesSendNoPropertiesObject();
    void identifyWithAndWithoutProperties();
    void userPropertiesLeaveTheUserId();
    void resetGivesAFreshAnonymousIdentity();
    void failedUploadKeepsTheBatchForTheNextFlush();
    void hostileIngestAnswerIsCutOff_data();
    void hostileIngestAnswerIsCutOff();
    void keptEventsAreBounded();
    void failingIngestIsTriedAgainOnlyOnTheInterval();
    void refusedBatches_data();
    void refusedBatches();
    void refusalAnswerReadOnce_data();
    void refusalAnswerReadOnce();
    void eventsTrackedDuringAnUploadAreNotTrimmed();
    void eventsUnsentAtQuitAreSentAtTheNextStart();
    void newSessionAfterFiveQuietMinutes();
    void quittingFlushesWhatWaits();
    void mockRecordsValuesAsText();

private:
    std::unique_ptr<AnalyticsService> makeService(const QString &baseUrl, int maxKept = 300);
    std::unique_ptr<AnalyticsClient> makeClient(const QString &baseUrl, int maxKept, int queueSize = 30,
                                                const QString &keptFile = {});
    // Declared before m_override on purpose of lifetime: members are destroyed in reverse order,
    // so the override is gone before the clock it was made from.
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<ScopedClockOverride> m_override;
    std::unique_ptr<FakeIngest> m_ingest;
};

void TestAnalyticsService::init()
{
    // Drops the stored device id and the note that the install was reported. Without this, the
    // counts that include "Application Installed" would depend on which test ran before.
    QSettings().clear();
    // Has to come before the clock is replaced, since the next line destroys the old clock. It
    // also ends the old override before the new one is built; a plain assignment would run the old
    // destructor after the new constructor.
    m_override.reset();
    m_clock = std::make_unique<ManualClock>();
    m_override = std::make_unique<ScopedClockOverride>(*m_clock);
    m_ingest = std::make_unique<FakeIngest>();
    // If listening fails here, Qt Test reports it and does not go on to run the test function for
    // this row.
    QVERIFY(m_ingest->listen());
}

std::unique_ptr<AnalyticsService> TestAnalyticsService::makeService(const QString &baseUrl, int maxKept)
{
    AnalyticsClientConfiguration configuration;
    configuration.apiKey = QString::fromLatin1(kKey);
    // The base URL is expected without a trailing slash, and the ingest records the path
    // "/2/httpapi" as given here.
    configuration.endpoint = QUrl(baseUrl + QStringLiteral("/2/httpapi"));
    configuration.appVersion = QStringLiteral("0.1.0");
    // flushQueueSize is not set in this helper, so services made here use the client's default,
    // which the batch tests observe as 30.
    configuration.maxKeptEvents = maxKept;
    return std::make_unique<AnalyticsService>(
        std::make_unique<AnalyticsClient>(configuration, std::make_shared<NetworkAccessFetcher>()));
}

// Gives a client without the service around it and opens two more settings. A queueSize far above
// the number of events, such as 1000, keeps size-triggered uploads out of the way, so that an
// explicit flush() decides when a batch leaves.
std::unique_ptr<AnalyticsClient> TestAnalyticsService::makeClient(const QString &baseUrl, int maxKept, int queueSize,
                                                                 const QString &keptFile)
{
    AnalyticsClientConfiguration configuration;
    configuration.apiKey = QString::fromLatin1(kKey);
    configuration.endpoint = QUrl(baseUrl + QStringLiteral("/2/httpapi"));
    configuration.appVersion = QStringLiteral("0.1.0");
    configuration.maxKeptEvents = maxKept;
    configuration.flushQueueSize = queueSize;
    configuration.keptEventsFile = keptFile;
    return std::make_unique<AnalyticsClient>(configuration, std::make_shared<NetworkAccessFetcher>());
}

void TestAnalyticsService::offSwitch_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("testRunner");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("no key") << QString() << false << false;
    QTest::newRow("empty key") << "" << false << false;
    // A test runner switches analytics off even when a key is present, so both conditions have to
    // hold for the service to be enabled.
    QTest::newRow("key under the test runner") << kKey << true << false;
    // Emptiness alone is checked and the key is not trimmed, so a single space counts as a key.
    QTest::newRow("blank key is used as it stands") << " " << false << true;
    QTest::newRow("key") << kKey << false << true;
}

void TestAnalyticsService::offSwitch()
{
    QFETCH(QString, key);
    QFETCH(bool, testRunner);
    QFETCH(bool, enabled);
    // The rule is checked twice, as the bare decision and as the service that make() builds from
    // the same inputs, so the two cannot drift apart.
    QCOMPARE(AnalyticsService::shouldEnable(key, testRunner), enabled);
    auto service = AnalyticsService::make(key, QUrl(m_ingest->baseUrl()), std::make_shared<NetworkAccessFetcher>(), testRunner);
    QCOMPARE(service->isEnabled(), enabled);
    // A disabled service has a null client, so code that reaches through client() must check
    // isEnabled() or the pointer first.
    QCOMPARE(service->client() != nullptr, enabled);
    if (!enabled) {
        // Every call is dropped, quietly.
        service->track(QString::fromLatin1(analytics::event::kLogCleared));
        service->identify(QStringLiteral("user"), {{QStringLiteral("bots_count"), 2}});
        service->setUserProperties({{QStringLiteral("bots_count"), 3}});
        service->reset();
        // Runs the event loop for a moment. Requests are asynchronous, so checking the list at
        // once would miss one that had been started.
        QTest::qWait(50);
        QVERIFY(m_ingest->requests.isEmpty());
    } else {
        QCOMPARE(service->client()->queuedCount(), 2); // its own install and session start
    }
}

void TestAnalyticsService::sendsBatchesOfThirtyToTheBatchApi()
{
    auto service = makeService(m_ingest->baseUrl());
    // The client's own first two events count towards the batch.
    for (int i = 0; i < 27; ++i)
        service->track(QString::fromLatin1(analytics::event::kLogCopied));
    // Two own events and 27 tracked ones make 29, one short of a batch. The wait gives an upload
    // started too early the time to arrive.
    QTest::qWait(100);
    QVERIFY(m_ingest->requests.isEmpty());
    service->track(QString::fromLatin1(analytics::event::kBotSelected), {{QStringLiteral("bot_id"), QStringLiteral("b1")}});
    // The upload needs the event loop to travel, so the check is repeated until the request is
    // there.
    QTRY_COMPARE(m_ingest->requests.size(), 1);

    const auto &request = m_ingest->requests.constFirst();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QStringLiteral("/2/httpapi"));
    const auto body = bodyOf(request);
    QCOMPARE(body["api_key"].get<std::string>(), std::string(kKey));
    QCOMPARE(body["events"].size(), size_t(30));
    const auto events = appEvents(body);
    // 30 events less the client's own two leave 28: the 27 copies and the final selection.
    QCOMPARE(events.size(), size_t(28));
    // The id is read from the settings rather than from the client, which also proves that it was
    // stored before or during the upload.
    const std::string deviceId = QSettings().value(AnalyticsClient::kDeviceIdKey).toString().toStdString();
    QVERIFY(!deviceId.empty());
    for (const auto &event : body["events"]) {
        QCOMPARE(event["device_id"].get<std::string>(), deviceId);
        QVERIFY(event["session_id"].get<qint64>() > 0);
        // Both numbers are read as 64-bit, since milliseconds since the epoch do not fit in 32
        // bits. The time is held against the system clock, with a minute of tolerance for a slow
        // run.
        QVERIFY(std::abs(event["time"].get<qint64>() - QDateTime::currentMSecsSinceEpoch()) < 60000);
        QVERIFY(!event.contains("user_id"));
    }
    // Array order is tracking order, so the event that filled the batch comes last.
    QCOMPARE(events.back()["event_type"].get<std::string>(), std::string("Bot Selected"));
    QCOMPARE(events.back()["event_properties"]["bot_id"].get<std::string>(), std::string("b1"));
    // The ingest records a request before the client has handled the answer, so the count can
    // still be 30 for a moment after the request shows up.
    QTRY_COMPARE(service->client()->queuedCount(), 0);

    // 29 more wait for the thirtieth.
    for (int i = 0; i < 29; ++i)
        service->track(QString::fromLatin1(analytics::event::kLogCopied));
    QTest::qWait(100);
    QCOMPARE(m_ingest->requests.size(), 1);
    service->track(QString::fromLatin1(analytics::event::kLogCopied));
    QTRY_COMPARE(m_ingest->requests.size(), 2);
    // The install and session events are not repeated, so this second batch consists of 30 tracked
    // events.
    QCOMPARE(bodyOf(m_ingest->requests.at(1))["events"].size(), size_t(30));
}

void TestAnalyticsService::flushesOnTheIntervalOfTheClock()
{
    auto service = makeService(m_ingest->baseUrl());
    service->track(QString::fromLatin1(analytics::event::kAppLaunched));
    // One millisecond short of the interval. The real wait that follows does not move the manual
    // clock, so an upload here would mean that the limit is wrong.
    m_clock->advance(29999ms);
    QTest::qWait(100);
    QVERIFY(m_ingest->requests.isEmpty());
    // 29,999 + 1 = 30,000 ms, the exact value at which the flush is due.
    m_clock->advance(1ms);
    QTRY_COMPARE(m_ingest->requests.size(), 1);
    QCOMPARE(appEvents(bodyOf(m_ingest->requests.constFirst())).size(), size_t(1));
    // The queue has to be empty before the clock moves on, otherwise the next interval would have
    // something to send.
    QTRY_COMPARE(service->client()->queuedCount(), 0);
    // Nothing waiting, nothing sent.
    m_clock->advance(30000ms);
    // A whole interval has passed with an empty queue, and the request count must stay at 1.
    QTest::qWait(100);
    QCOMPARE(m_ingest->requests.size(), 1);
}

void TestAnalyticsService::emptyPropertiesSendNoPropertiesObject()
{
    auto service = makeService(m_ingest->baseUrl());
    service->track(QString::fromLatin1(analytics::event::kLogCleared), {});
    service->track(QStringLiteral("Kinds"), {{QStringLiteral("text"), QStringLiteral("a")},
                                              {QStringLiteral("flag"), true},
                                              {QStringLiteral("count"), 3},
                                              {QStringLiteral("ratio"), 0.5},
                                              {QStringLiteral("when"), QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC)},
                                              {QStringLiteral("list"), QVariantList{1, QStringLiteral("b")}}});
    // Two own and two tracked events are far below 30, so nothing has left before this flush.
    // Awaiting it runs the event loop until the answer has been handled.
    test::await(service->client()->flush());
    QCOMPARE(m_ingest->requests.size(), 1);
    const auto events = appEvents(bodyOf(m_ingest->requests.constFirst()));
    QCOMPARE(events.size(), size_t(2));
    // The key is left out altogether for an empty map; an empty object would fail this check.
    QVERIFY(!events[0].contains("event_properties"));
    const auto &properties = events[1]["event_properties"];
    QVERIFY(properties["text"].is_string());
    QVERIFY(properties["flag"].is_boolean());
    QCOMPARE(properties["count"].get<int>(), 3);
    // get<int>() would also accept 3.0, so the stored JSON type is checked separately.
    QVERIFY(properties["count"].is_number_integer());
    QVERIFY(properties["ratio"].is_number_float());
    // Dates are sent as UTC text with milliseconds, even when these are zero.
    QCOMPARE(properties["when"].get<std::string>(), std::string("2026-01-02T03:04:05.000Z"));
    // A list does not become a JSON array: it is flattened to one string, in which the quotes
    // around b are gone.
    QCOMPARE(properties["list"].get<std::string>(), std::string("[1, b]"));
}

void TestAnalyticsService::identifyWithAndWithoutProperties()
{
    auto service = makeService(m_ingest->baseUrl());
    // With no properties this queues no event and merely sets the user id for what is tracked
    // next.
    service->identify(QStringLiteral("user-1"), {});
    service->track(QString::fromLatin1(analytics::event::kDashboardViewed), {{QStringLiteral("bot_count"), 1}});
    service->identify(QStringLiteral("user-2"), {{QStringLiteral("bots_count"), 3}, {QStringLiteral("app_version"), QStringLiteral("0.1.0")}});
    test::await(service->client()->flush());
    const auto events = appEvents(bodyOf(m_ingest->requests.constFirst()));
    // No identify event for the empty one; the user id rides on what follows.
    QCOMPARE(events.size(), size_t(2));
    QCOMPARE(events[0]["event_type"].get<std::string>(), std::string("Dashboard Viewed"));
    // By the time of the upload the user is already user-2, yet this event says user-1: the id is
    // fixed when an event is tracked, not when it is sent.
    QCOMPARE(events[0]["user_id"].get<std::string>(), std::string("user-1"));
    QCOMPARE(events[1]["event_type"].get<std::string>(), std::string("$identify"));
    QCOMPARE(events[1]["user_id"].get<std::string>(), std::string("user-2"));
    // Properties sit under "$set" in user_properties, not in event_properties, and numbers keep
    // their type.
    const auto &set = events[1]["user_properties"]["$set"];
    QCOMPARE(set["bots_count"].get<int>(), 3);
    QCOMPARE(set["app_version"].get<std::string>(), std::string("0.1.0"));
}

void TestAnalyticsService::userPropertiesLeaveTheUserId()
{
    auto service = makeService(m_ingest->baseUrl());
    service->identify(QStringLiteral("user-1"), {});
    // An empty map queues nothing, which is why a single "$identify" is expected although
    // setUserProperties is called twice.
    service->setUserProperties({});
    service->setUserProperties({{QStringLiteral("bots_count"), 4}});
    test::await(service->client()->flush());
    const auto events = appEvents(bodyOf(m_ingest->requests.constFirst()));
    QCOMPARE(events.size(), size_t(1));
    QCOMPARE(events[0]["event_type"].get<std::string>(), std::string("$identify"));
    // setUserProperties takes no user id, so the one from the earlier identify call must still be
    // attached.
    QCOMPARE(events[0]["user_id"].get<std::string>(), std::string("user-1"));
    QCOMPARE(events[0]["user_properties"]["$set"]["bots_count"].get<int>(), 4);
}

void TestAnalyticsService::resetGivesAFreshAnonymousIdentity()
{
    QString firstDevice;
    {
        auto service = makeService(m_ingest->baseUrl());
        firstDevice = service->client()->deviceId();
    }
    // The device id is kept across launches.
    auto service = makeService(m_ingest->baseUrl());
    // The first service was destroyed at the end of its block, so the second can know the id from
    // the settings alone.
    QCOMPARE(service->client()->deviceId(), firstDevice);
    service->identify(QStringLiteral("user-1"), {});
    // Must come before track(): the event has to carry the new device id and no user id, and both
    // are fixed at the moment of tracking.
    service->reset();
    service->track(QString::fromLatin1(analytics::event::kAuthScreenViewed));
    test::await(service->client()->flush());
    const auto events = appEvents(bodyOf(m_ingest->requests.constFirst()));
    QCOMPARE(events.size(), size_t(1));
    QVERIFY(!events[0].contains("user_id"));
    QVERIFY(events[0]["device_id"].get<std::string>() != firstDevice.toStdString());
    // The new id has to be written back, or the next launch would return to the old device and
    // undo the reset.
    QCOMPARE(QSettings().value(AnalyticsClient::kDeviceIdKey).toString(), service->client()->deviceId());
}

void TestAnalyticsService::failedUploadKeepsTheBatchForTheNextFlush()
{
    auto service = makeService(m_ingest->baseUrl());
    capturedWarnings.clear();
    const auto previous = qInstallMessageHandler(captureMessages);
    // Applies to one request. The second upload gets the ingest's ordinary answer and is taken.
    m_ingest->queueStatus(503);
    service->track(QString::fromLatin1(analytics::event::kAppSleep));
    service->track(QString::fromLatin1(analytics::event::kAppWake));
    test::await(service->client()->flush());
    QCOMPARE(m_ingest->requests.size(), 1);
    // Two own events and two tracked ones: the 503 removes none of them.
    QCOMPARE(service->client()->queuedCount(), 4);
    // The next flush, here on the interval, sends the same events again, and more.
    service->track(QString::fromLatin1(analytics::event::kAppTerminated));
    m_clock->advance(30s);
    QTRY_COMPARE(m_ingest->requests.size(), 2);
    QTRY_COMPARE(service->client()->queuedCount(), 0);
    qInstallMessageHandler(previous);

    const auto first = bodyOf(m_ingest->requests.at(0))["events"];
    const auto second = bodyOf(m_ingest->requests.at(1))["events"];
    // The four kept events and the one tracked since then travel together.
    QCOMPARE(second.size(), size_t(5));
    // An unchanged insert_id, in unchanged order, lets a receiver recognise the repeated events as
    // the same ones. New ids on a retry would make them look like additional events.
    for (size_t i = 0; i < first.size(); ++i)
        QVERIFY(second[i]["insert_id"] == first[i]["insert_id"]);
    // Without this check the loop below would pass on an empty list and prove nothing about the
    // key.
    QVERIFY(!capturedWarnings.isEmpty());
    for (const QString &warning : std::as_const(capturedWarnings))
        QVERIFY2(!warning.contains(QLatin1StringView(kKey)), qPrintable(warning));
}

void TestAnalyticsService::hostileIngestAnswerIsCutOff_data()
{
    QTest::addColumn<test::HostedFile>("answer");
    QTest::addColumn<URLFetchError::Kind>("kind");
    for (const test::HostileAnswer &hostile : test::hostileAnswers())
        QTest::newRow(hostile.name) << hostile.file << hostile.kind;
}

void TestAnalyticsService::hostileIngestAnswerIsCutOff()
{
    QFETCH(test::HostedFile, answer);
    QFETCH(URLFetchError::Kind, kind);
    // Takes the place of the usual ingest, because this host can serve a prepared bad answer at
    // the batch path.
    test::FakeModelHost ingest;
    QVERIFY(ingest.listen());
    ingest.serve(QStringLiteral("/2/httpapi"), answer);
    // Records how each fetch ended, so the test can tell a cut-off from another failure; the queue
    // count looks the same in both cases.
    auto fetcher = std::make_shared<test::ProbingFetcher>();
    AnalyticsClientConfiguration configuration;
    configuration.apiKey = QString::fromLatin1(kKey);
    configuration.endpoint = QUrl(ingest.baseUrl() + QStringLiteral("/2/httpapi"));
    configuration.appVersion = QStringLiteral("0.1.0");
    AnalyticsClient client(configuration, fetcher);
    const auto previous = qInstallMessageHandler(captureMessages);
    client.track(QString::fromLatin1(analytics::event::kAppSleep));
    const int queued = client.queuedCount();
    // The task is kept rather than awaited at once, so the wait below can end with a plain failure
    // if the fetch never finishes.
    QCoro::Task<> flushing = client.flush();
    const bool ended = test::runUntil([&] { return !fetcher->errors.isEmpty(); });
    // Restored ahead of the checks, because a failing QVERIFY returns from the function and would
    // leave the capturing handler in place for later tests.
    qInstallMessageHandler(previous);
    QVERIFY(ended);
    // The fetcher reports its error before the client has dealt with it. Finishing the task
    // settles the queue count and also makes sure that no upload still refers to the local client
    // when it is destroyed.
    test::await(std::move(flushing));
    // An entry can be empty, so it is tested before the kind is read through it.
    QVERIFY(fetcher->errors.first());
    QCOMPARE(fetcher->errors.first()->kind, kind);
    // The batch waits for the next flush, as after any failed upload.
    QCOMPARE(client.queuedCount(), queued);
}

void TestAnalyticsService::keptEventsAreBounded()
{
    // Nothing listens there: every upload fails.
    m_ingest.reset();
    auto service = makeService(QStringLiteral("http://127.0.0.1:9"), 100);
    for (int i = 0; i < 250; ++i)
        service->track(QString::fromLatin1(analytics::event::kLogCopied), {{QStringLiteral("n"), i}});
    // An upload carrying at most the bound may be on its way, and at most the
    // bound waits behind it.
    QVERIFY(service->client()->queuedCount() <= 200);
    test::await(service->client()->flush());
    QVERIFY(service->client()->queuedCount() <= 100);
    // The lower limit shows that the queue is trimmed and not thrown away when it passes the
    // bound.
    QVERIFY(service->client()->queuedCount() >= 90);
}

// After a failed upload a full queue waits for the next flush interval: each
// event tracked meanwhile does not send the whole kept queue again.
void TestAnalyticsService::failingIngestIsTriedAgainOnlyOnTheInterval()
{
    auto service = makeService(m_ingest->baseUrl());
    QSignalSpy finished(service->client(), &AnalyticsClient::uploadFinished);
    m_ingest->queueStatus(503);
    // 28 events and the client's own two fill the batch of 30, so the upload starts without a
    // flush and meets the queued 503.
    for (int i = 0; i < 28; ++i)
        service->track(QString::fromLatin1(analytics::event::kLogCopied));
    // The upload cannot finish while the loop above holds the event loop, so the signal comes
    // during this wait and is not missed.
    QVERIFY(finished.wait(5000));
    QCOMPARE(m_ingest->requests.size(), 1);
    for (int i = 0; i < 10; ++i) {
        service->track(QString::fromLatin1(analytics::event::kLogCopied));
        // Lets a wrongly started upload reach the ingest between two events. The manual clock
        // stands still, so the interval is not due.
        QTest::qWait(20);
    }
    QCOMPARE(m_ingest->requests.size(), 1);
    // The 30 refused events came back and the ten new ones joined them.
    QCOMPARE(service->client()->queuedCount(), 40);
    m_clock->advance(30s);
    QTRY_COMPARE(m_ingest->requests.size(), 2);
    // One request carries 40 events, so 30 is the count that triggers an upload and not a limit on
    // its size.
    QCOMPARE(bodyOf(m_ingest->requests.at(1))["events"].size(), size_t(40));
    QTRY_COMPARE(service->client()->queuedCount(), 0);
    // Taken: batches of thirty go at once again.
    for (int i = 0; i < 30; ++i)
        service->track(QString::fromLatin1(analytics::event::kLogCopied));
    QTRY_COMPARE(m_ingest->requests.size(), 3);
}

// The service's refusals: 413, the batch goes again in halves (a single event too
// large is dropped); 400, the events it names are dropped and the rest go again
// at once (a 400 naming none drops the batch). Every dropped event gets a console
// line that says why.
void TestAnalyticsService::refusedBatches_data()
{
    QTest::addColumn<int>("tracked");
    // Answers in the order of the requests. Requests past the end of the list are taken, and the
    // checks treat them as 200.
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QByteArray>("answer"); // the body of the first refusal
    QTest::addColumn<QList<int>>("batchSizes");
    // The two own events hold indexes 0 and 1, so index n in an answer means "Event n-2": index 3
    // is "Event 1".
    QTest::addColumn<QStringList>("dropped"); // event types, each with its line

    // With the client's own two first events ("Application Installed", "session_start").
    QTest::newRow("413: halves") << 8 << QList<int>{413} << QByteArray() << QList<int>{10, 5, 5} << QStringList{};
    // 12 is refused and halved to 6, which is refused and halved to 3. The other six events also
    // go as 3 and 3, without first trying a batch of 6 that the service has just found too large.
    QTest::newRow("413 twice: quarters")
        << 10 << QList<int>{413, 413} << QByteArray() << QList<int>{12, 6, 3, 3, 3, 3} << QStringList{};
    // The pair is split, and the first single event is refused again. That is session_start, which
    // comes ahead of the install event; it cannot be halved, so it is dropped and the other one is
    // still sent.
    QTest::newRow("413 of a single event drops it")
        << 0 << QList<int>{413, 413} << QByteArray() << QList<int>{2, 1, 1} << QStringList{QStringLiteral("session_start")};
    // Index 2 is "Event 0" and index 4 is "Event 2"; 99 lies outside the batch of 6 and is
    // ignored. Two are dropped and 4 go again.
    QTest::newRow("400 naming two events")
        << 4 << QList<int>{400}
        << QByteArray(R"({"code":400,"error":"Request missing required field","events_with_invalid_fields":{"time":[2]},)"
                      R"("events_with_missing_fields":{"event_type":[]},"silenced_events":[4, 99]})")
        << QList<int>{6, 4} << QStringList{QStringLiteral("Event 0"), QStringLiteral("Event 2")};
    // Only an index inside the batch counts, and each once.
    QTest::newRow("400 naming indexes out of range, negative, repeated, not whole")
        << 4 << QList<int>{400}
        << QByteArray(R"({"code":400,"events_with_invalid_fields":{"time":[-1,3,3,1.5,"2",6]},)"
                      R"("silenced_events":[3,18446744073709551615]})")
        << QList<int>{6, 5} << QStringList{QStringLiteral("Event 1")};
    // The batch of 3 is not sent again. The dropped column stays empty because this case gives one
    // line with a count and no line per event.
    QTest::newRow("400 naming no event") << 1 << QList<int>{400} << QByteArray(R"({"code":400,"missing_field":"api_key"})")
                                         << QList<int>{3}
                                         << QStringList{};
}

void TestAnalyticsService::refusedBatches()
{
    QFETCH(int, tracked);
    QFETCH(QList<int>, statuses);
    QFETCH(QByteArray, answer);
    QFETCH(QList<int>, batchSizes);
    QFETCH(QStringList, dropped);

    // A queue size of 1000 and a bound of 300 are above every row's count, so neither an early
    // upload nor trimming can disturb the batch sizes.
    auto client = makeClient(m_ingest->baseUrl(), 300, 1000);
    for (int i = 0; i < tracked; ++i)
        client->track(QStringLiteral("Event %1").arg(i));
    for (int i = 0; i < statuses.size(); ++i)
        m_ingest->queueAnswer(statuses[i], i == 0 ? answer : QByteArray());
    capturedWarnings.clear();
    const auto previous = qInstallMessageHandler(captureMessages);
    // One flush covers the whole exchange: the halves and the remainder are sent before the task
    // ends, with no second flush and no clock step.
    test::await(client->flush());
    qInstallMessageHandler(previous);

    QList<int> sizes;
    for (const auto &request : std::as_const(m_ingest->requests))
        sizes << int(bodyOf(request)["events"].size());
    QCOMPARE(sizes, batchSizes);
    QCOMPARE(client->queuedCount(), 0);
    // What was taken: every event of the first batch once, but the dropped ones.
    QStringList sent;
    QStringList first;
    const auto firstBody = bodyOf(m_ingest->requests.constFirst());
    for (const auto &event : firstBody["events"])
        first << QString::fromStdString(event["insert_id"].get<std::string>());
    // Starts at 1 because the first request is refused in each row, so none of its events counts
    // as taken.
    for (int i = 1; i < m_ingest->requests.size(); ++i) {
        // value(i, 200) supplies the default answer past the end of the list. Refused requests are
        // skipped, since their events either come again later or are dropped.
        if (statuses.value(i, 200) != 200)
            continue;
        const auto body = bodyOf(m_ingest->requests.at(i));
        for (const auto &event : body["events"])
            sent << QString::fromStdString(event["insert_id"].get<std::string>());
    }
    const bool namedNone = statuses.constFirst() == 400 && dropped.isEmpty();
    // Accounts for each event of the first batch. For the 400 naming two events that is 4 sent + 2
    // dropped = 6; when none is named it is 0 + 0 + 3 = 3.
    QCOMPARE(sent.size() + dropped.size() + (namedNone ? first.size() : 0), first.size());
    // A set as large as the list means that no event was taken twice, which an error in splitting
    // the batch could cause without changing the totals.
    QCOMPARE(QSet<QString>(sent.begin(), sent.end()).size(), sent.size());
    for (const QString &id : std::as_const(sent))
        QVERIFY(first.contains(id));
    for (const QString &type : std::as_const(dropped)) {
        // The quotes are part of the search, so "Event 1" cannot be satisfied by a line about
        // "Event 10".
        const auto line = std::find_if(capturedWarnings.cbegin(), capturedWarnings.cend(), [&](const QString &warning) {
            return warning.contains(u'"' + type + u'"') && warning.contains(QLatin1StringView("dropped"));
        });
        QVERIFY2(line != capturedWarnings.cend(), qPrintable(capturedWarnings.join(u'\n')));
    }
    // Here the single line has to give the size of the whole batch, "dropped 3 event(s)" for the
    // row above.
    if (namedNone)
        QVERIFY2(capturedWarnings.join(u'\n').contains(QStringLiteral("dropped %1 event(s)").arg(first.size())),
                 qPrintable(capturedWarnings.join(u'\n')));
}

// A 400 that names one event many times gives one line with each reason once;
// one nested past the depth limit is not read, and says so.
void TestAnalyticsService::refusalAnswerReadOnce_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("line");

    // Index 2 is "Event 0", behind the client's own two events. The first "2" and 2,000 repeats
    // make 2,001 entries.
    QByteArray repeated = "2";
    for (int i = 0; i < 2000; ++i)
        repeated += ",2";
    // The same long list is used for two reasons, and the expected line still names the event once
    // with one mention of each reason.
    QTest::newRow("one event named 2,001 times per reason")
        << QByteArray(R"({"code":400,"events_with_invalid_fields":{"time":[)" + repeated + R"(]},"silenced_events":[)"
                      + repeated + "]}")
        << QStringLiteral(R"(analytics event "Event 0" dropped: the service refused it (invalid field "time", silenced))");
    // Far beyond the 256 levels named in the expected line. A reader that recursed once per
    // bracket could exhaust the stack here instead of reporting an error.
    const int depth = 400000;
    QTest::newRow("nested 400,000 deep")
        << QByteArray(R"({"events_with_invalid_fields":{"time":)") + QByteArray(depth, '[') + QByteArray(depth, ']') + "}}"
        << QStringLiteral("analytics could not read the service's 400 answer: the data is nested deeper than 256 levels");
}

void TestAnalyticsService::refusalAnswerReadOnce()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, line);
    auto client = makeClient(m_ingest->baseUrl(), 300, 1000);
    client->track(QStringLiteral("Event 0"));
    m_ingest->queueAnswer(400, answer);
    capturedWarnings.clear();
    const auto previous = qInstallMessageHandler(captureMessages);
    test::await(client->flush());
    qInstallMessageHandler(previous);
    // QStringList::contains compares whole entries, so the message must match in full; a longer
    // line with the reasons repeated would not count.
    QVERIFY2(capturedWarnings.contains(line), qPrintable(capturedWarnings.join(u'\n')));
    // In both rows nothing stays queued. An answer that could not be read does not bring the batch
    // back for another attempt.
    QCOMPARE(client->queuedCount(), 0);
}

// The bound counts the events an upload is not carrying: those tracked while a
// full kept queue is on its way stay, and are sent once it was taken.
void TestAnalyticsService::eventsTrackedDuringAnUploadAreNotTrimmed()
{
    // Both rounds share the settings and the ingest, so the second client no longer reports the
    // install. Filling up to a count of 40 works in either case, where a fixed number of track()
    // calls would not.
    for (const bool accepted : {true, false}) {
        auto client = makeClient(m_ingest->baseUrl(), 40, 1000);
        while (client->queuedCount() < 40)
            client->track(QStringLiteral("Old"));
        QCOMPARE(client->queuedCount(), 40);
        if (!accepted)
            m_ingest->queueStatus(503);
        // Starts the upload with the 40 old events. The answer needs the event loop, so the five
        // events below are certain to be tracked while it is still open.
        auto flushing = client->flush(); // on its way; the next events come meanwhile
        for (int i = 0; i < 5; ++i)
            client->track(QStringLiteral("New"));
        test::await(std::move(flushing));
        // Taken: the five wait for the next flush. Refused: the bound holds, the oldest went.
        QCOMPARE(client->queuedCount(), accepted ? 5 : 40);
        // Empties the record so that constFirst() below is the next upload and not the one just
        // finished.
        m_ingest->requests.clear();
        test::await(client->flush());
        const auto events = bodyOf(m_ingest->requests.constFirst())["events"];
        // After a refusal 40 old and 5 new events make 45, and the five oldest are trimmed to get
        // back to 40.
        QCOMPARE(events.size(), size_t(accepted ? 5 : 40));
        // The new events survive in both rounds: trimming takes from the front, so the latest one
        // is still at the end.
        QCOMPARE(events.back()["event_type"].get<std::string>(), std::string("New"));
        m_ingest->requests.clear();
    }
}

// Events the final flush could not send are kept (owner-only, bounded) and go
// with the first upload of the next start, which is not held back.
void TestAnalyticsService::eventsUnsentAtQuitAreSentAtTheNextStart()
{
    test::ScopedHome home;
    const QString kept = home.path() + QStringLiteral("/.tessivane/analytics_queue.json");
    std::string keptInsertId;
    {
        // A bound of 5 with an address where nothing listens: uploads fail, and the final flush
        // has more events than it may keep.
        auto client = makeClient(QStringLiteral("http://127.0.0.1:9"), 5, 30, kept);
        for (int i = 0; i < 20; ++i)
            client->track(QStringLiteral("Early"));
        client->track(QStringLiteral("Last"));
        client->flushBlocking(3s);
        // Of more than 20 events the bound leaves 5, and the same 5 are expected in the file
        // below.
        QCOMPARE(client->queuedCount(), 5);
    }
    QFile file(kept);
    QVERIFY(file.exists());
    // On Unix, Qt also reports the current user's rights through the User flags, so these are
    // masked out. What remains must be owner read and write exactly; a group or other bit fails
    // the check.
    QCOMPARE(file.permissions() & ~(QFile::ReadUser | QFile::WriteUser),
             QFile::ReadOwner | QFile::WriteOwner);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const auto stored = nlohmann::json::parse(file.readAll().toStdString());
    file.close();
    QCOMPARE(stored.size(), size_t(5));
    // The newest event is the last entry, so the file keeps the order of the queue and gives up
    // the oldest events.
    QCOMPARE(stored.back()["event_type"].get<std::string>(), std::string("Last"));
    keptInsertId = stored.back()["insert_id"].get<std::string>();

    auto client = makeClient(m_ingest->baseUrl(), 5, 30, kept);
    // No flush() is called, the clock is not moved and the queue is below 30, so this request
    // comes from the start itself.
    QTRY_COMPARE(m_ingest->requests.size(), 1);
    const auto events = bodyOf(m_ingest->requests.constFirst())["events"];
    bool found = false;
    // The insert_id has to come through the file unchanged, so the event sent now is recognisably
    // the one tracked before the quit.
    for (const auto &event : events)
        found = found || event["insert_id"].get<std::string>() == keptInsertId;
    QVERIFY(found);
    QTRY_COMPARE(client->queuedCount(), 0);
    // The file goes once its events are taken. If it stayed, the following start would send them
    // again.
    QVERIFY(!QFile::exists(kept));

    // A file that does not read is dropped; nothing of it is sent.
    client.reset();
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The array is never closed, so the text fails to parse as a whole; its first entry must not
    // be salvaged.
    file.write("[{\"event_type\": 1}, 7");
    file.close();
    m_ingest->requests.clear();
    client = makeClient(m_ingest->baseUrl(), 5, 30, kept);
    // The install was reported earlier and a session starts with the first tracked event, so a new
    // client has nothing of its own in the queue. A count of 0 therefore shows that nothing came
    // from the file.
    QCOMPARE(client->queuedCount(), 0);
    QVERIFY(!QFile::exists(kept));
}

void TestAnalyticsService::newSessionAfterFiveQuietMinutes()
{
    auto service = makeService(m_ingest->baseUrl());
    service->track(QStringLiteral("One"));
    // 299 s is still inside the five minutes, so "Two" stays in the session of "One".
    m_clock->advance(299s);
    service->track(QStringLiteral("Two"));
    // 300,001 ms is just past the limit, counted from "Two" and not from the start of the session.
    m_clock->advance(300001ms);
    service->track(QStringLiteral("Three"));
    test::await(service->client()->flush());
    QStringList types;
    QList<qint64> sessions;
    const auto body = bodyOf(m_ingest->requests.constFirst());
    for (const auto &event : body["events"]) {
        types << QString::fromStdString(event["event_type"].get<std::string>());
        sessions << event["session_id"].get<qint64>();
    }
    QCOMPARE(types, (QStringList{"session_start", "Application Installed", "One", "Two", "session_end", "session_start", "Three"}));
    // Index 3 is "Two" and index 4 the session_end. The end event is queued when "Three" arrives
    // but still carries the id of the session it closes.
    QCOMPARE(sessions[3], sessions[0]);
    QCOMPARE(sessions[4], sessions[0]);
    // The new id must be larger and not merely different, so sessions sort by age.
    QVERIFY(sessions[5] > sessions[0]);
    QCOMPARE(sessions[6], sessions[5]);
}

void TestAnalyticsService::quittingFlushesWhatWaits()
{
    auto service = makeService(m_ingest->baseUrl());
    service->track(QString::fromLatin1(analytics::event::kAppTerminated));
    // What the application runs when it is about to quit: the upload ends before it returns.
    service->client()->flushBlocking(5s);
    // Compared once, without retrying, because flushBlocking() must not return before the request
    // has been answered.
    QCOMPARE(m_ingest->requests.size(), 1);
    QCOMPARE(appEvents(bodyOf(m_ingest->requests.constFirst())).size(), size_t(1));
    QCOMPARE(service->client()->queuedCount(), 0);

    // An ingest that never answers holds the quit no longer than the limit: the
    // upload (whose own time limit is 30 s) is still unanswered when it returns.
    QTcpServer silent;
    // The system accepts the connection, but nothing here reads from it or answers. Unlike a
    // closed port, that gives no quick error and leaves the time limit to end the wait.
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    auto stuck = makeService(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
    QSignalSpy uploads(stuck->client(), &AnalyticsClient::uploadFinished);
    stuck->track(QString::fromLatin1(analytics::event::kAppTerminated));
    stuck->client()->flushBlocking(300ms);
    // No finished signal means that the upload was still open when the call returned, so the limit
    // ended the wait and not an answer. Events on their way still count as queued, as the next
    // check shows.
    QCOMPARE(uploads.size(), 0);
    QCOMPARE(stuck->client()->queuedCount(), 2); // a new session and the event; installed was told before
}

void TestAnalyticsService::mockRecordsValuesAsText()
{
    MockAnalyticsTracking mock;
    mock.track(QString::fromLatin1(analytics::event::kTokenVerified), {{QStringLiteral("success"), true}});
    mock.identify(QStringLiteral("u1"), {{QStringLiteral("bots_count"), 2}});
    mock.setUserProperties({{QStringLiteral("os_version"), QStringLiteral("12")}});
    mock.reset();
    QCOMPARE(mock.eventNames(), QStringList{"Token Verified"});
    // The mock stores values as strings, so true is compared as "true" and the number 2 below as
    // "2".
    QCOMPARE(mock.events().constFirst().properties.value(QStringLiteral("success")), QStringLiteral("true"));
    // reset() has already been called, yet the user id and properties are still there: the mock
    // counts resets and leaves its record alone.
    QCOMPARE(mock.identifiedUserId(), std::optional<QString>(QStringLiteral("u1")));
    QCOMPARE(mock.userProperties().value(QStringLiteral("bots_count")), QStringLiteral("2"));
    // setUserProperties adds to what identify recorded, since bots_count is still present beside
    // os_version.
    QCOMPARE(mock.userProperties().value(QStringLiteral("os_version")), QStringLiteral("12"));
    QCOMPARE(mock.resetCount(), 1);
}

// Creates the application object whose event loop carries the network replies, QTRY checks and
// awaited tasks. The moc include is needed because the Q_OBJECT class lives in this .cpp.
QTEST_MAIN(TestAnalyticsService)
#include "tst_AnalyticsService.moc"
