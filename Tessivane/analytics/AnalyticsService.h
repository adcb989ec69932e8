#pragma once

#include "Tessivane/analytics/AnalyticsTracking.h"

#include <QString>
#include <QUrl>

#include <memory>

namespace tessivane {

class AnalyticsClient;
class URLFetching;

// The process-wide analytics: on only with a key and outside a hosted test run;
// while off every call is dropped, so callers never check. Queueing, batching and
// retries are the client's.
class AnalyticsService final : public AnalyticsTracking {
public:
    // Set by the platform's test runner when it hosts the application: analytics stays off.
    static constexpr auto kTestRunnerVariable = "XCTestConfigurationFilePath";

    // Made on first use from the bundle settings (AMPLITUDE_API_KEY, ANALYTICS_URL)
    // and the environment; never released. It flushes when the application quits.
    static AnalyticsService &shared();

    // Whether a service with this key, in this environment, is on. The key is
    // taken as it stands (not trimmed).
    static bool shouldEnable(const QString &apiKey, bool testRunnerPresent);

    // An off service, or one over `client`.
    explicit AnalyticsService(std::unique_ptr<AnalyticsClient> client = nullptr);
    // The service as the application makes it, given its settings.
    static std::unique_ptr<AnalyticsService> make(const QString &apiKey, const QUrl &analyticsBaseUrl,
                                                  std::shared_ptr<URLFetching> fetcher, bool testRunnerPresent);
    ~AnalyticsService() override;

    bool isEnabled() const { return m_client != nullptr; }
    AnalyticsClient *client() const { return m_client.get(); }

    void track(const QString &event, const QVariantMap &properties = {}) override;
    void identify(const QString &userId, const QVariantMap &properties = {}) override;
    void setUserProperties(const QVariantMap &properties) override;
    void reset() override;

private:
    std::unique_ptr<AnalyticsClient> m_client;
};

} // namespace tessivane
