/*
 * Turns the bundle settings into one process-wide analytics sender, or into an off one that holds
 * no client. make() decides which through shouldEnable(), and shared() runs it once and ties the
 * client's last flush to the application's quit. The operations test m_client before they hand
 * anything on, which is how an off service drops a call.
 */
#include "Tessivane/analytics/AnalyticsService.h"

#include "Tessivane/analytics/AnalyticsClient.h"
#include "Tessivane/analytics/AnalyticsValues.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/base/Settings.h"

#include <QCoreApplication>

namespace tessivane {

bool AnalyticsService::shouldEnable(const QString &apiKey, bool testRunnerPresent)
{
    return !apiKey.isEmpty() && !testRunnerPresent;
}

AnalyticsService::AnalyticsService(std::unique_ptr<AnalyticsClient> client)
    : m_client(std::move(client))
{
}

AnalyticsService::~AnalyticsService() = default;

std::unique_ptr<AnalyticsService> AnalyticsService::make(const QString &apiKey, const QUrl &analyticsBaseUrl,
                                                         std::shared_ptr<URLFetching> fetcher, bool testRunnerPresent)
{
    if (!shouldEnable(apiKey, testRunnerPresent))
        return std::make_unique<AnalyticsService>();
    AnalyticsClientConfiguration configuration;
    configuration.apiKey = apiKey;
    QString base = analyticsBaseUrl.toString();
    // The path brings its own leading slash, so the ones at the end of the base are cut: "base//"
    // loses both and the endpoint becomes "base/2/httpapi".
    while (base.endsWith(u'/'))
        base.chop(1);
    configuration.endpoint = QUrl(base + QStringLiteral("/2/httpapi"));
    configuration.appVersion = Settings::value(Settings::kAppVersion);
    configuration.keptEventsFile = Paths::analyticsQueueFile();
    return std::make_unique<AnalyticsService>(
        std::make_unique<AnalyticsClient>(std::move(configuration), std::move(fetcher)));
}

AnalyticsService &AnalyticsService::shared()
{
    // A magic static: made once even when first used from two threads. Every
    // sender calls from the main thread, where the client then lives.
    static AnalyticsService *const service = [] {
        const QString key = Settings::value(Settings::kAmplitudeApiKey);
        auto made = make(key, QUrl(Settings::value(Settings::kAnalyticsUrl)), std::make_shared<NetworkAccessFetcher>(),
                         qEnvironmentVariableIsSet(kTestRunnerVariable));
        // An off service has no client to flush, and without an application object there is no
        // quit signal to connect to. With the client as context, the connection goes when the
        // client does.
        if (AnalyticsClient *client = made->client(); client && QCoreApplication::instance()) {
            QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, client,
                             [client] { client->flushBlocking(std::chrono::seconds(3)); });
        }
        // Giving up ownership means no destructor runs during static teardown, when the
        // application object may already be gone.
        return made.release();
    }();
    return *service;
}

void AnalyticsService::track(const QString &event, const QVariantMap &properties)
{
    if (!m_client)
        return;
    // An empty map goes on as no properties at all, not as an empty object.
    m_client->track(event, properties.isEmpty() ? std::nullopt : std::optional<QVariantMap>(properties));
}

void AnalyticsService::identify(const QString &userId, const QVariantMap &properties)
{
    if (!m_client)
        return;
    // The id goes first, so the client already has it when the properties follow; with an empty
    // map the id is all that is set.
    m_client->setUserId(userId);
    if (!properties.isEmpty())
        m_client->identify(analyticsProperties(properties));
}

void AnalyticsService::setUserProperties(const QVariantMap &properties)
{
    if (!m_client || properties.isEmpty())
        return;
    m_client->identify(analyticsProperties(properties));
}

void AnalyticsService::reset()
{
    if (m_client)
        m_client->reset();
}

} // namespace tessivane
