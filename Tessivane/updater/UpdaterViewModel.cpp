#include "Tessivane/updater/UpdaterViewModel.h"

#include "Tessivane/base/BundleSettings.h"
#include "Tessivane/base/Desktop.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/base/NumericCompare.h"
#include "Tessivane/base/Settings.h"
#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/base/URLFetching.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

Q_LOGGING_CATEGORY(lcUpdater, "tessivane.updater")

namespace tessivane {

namespace {

constexpr auto kFeedTimeout = std::chrono::seconds(20);

// A version is dotted numbers, optionally after a "v".
bool isVersion(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^v?\\d+(\\.\\d+){0,3}$"));
    return pattern.match(text).hasMatch();
}

QString bare(QString version)
{
    if (version.startsWith(u'v'))
        version.remove(0, 1);
    return version;
}

} // namespace

UpdaterViewModel::UpdaterViewModel(QUrl feed, QString currentVersion, std::shared_ptr<URLFetching> fetcher,
                                   URLOpening &opener, QObject *parent)
    : QObject(parent)
    , m_feed(std::move(feed))
    , m_currentVersion(std::move(currentVersion))
    , m_fetcher(std::move(fetcher))
    , m_opener(opener)
{
}

std::unique_ptr<UpdaterViewModel> UpdaterViewModel::makeDefault(QObject *parent)
{
    return std::make_unique<UpdaterViewModel>(QUrl(Settings::value(Settings::kUpdateFeedUrl)),
                                              BundleSettings::appVersion(), std::make_shared<NetworkAccessFetcher>(),
                                              SystemDesktop::shared(), parent);
}

UpdaterViewModel::~UpdaterViewModel() = default;

void UpdaterViewModel::checkForUpdates()
{
    if (!canCheckForUpdates())
        return;
    m_checking = true;
    Q_EMIT canCheckForUpdatesChanged();
    auto *handle = new TaskHandle(this);
    connect(handle, &TaskHandle::finished, handle, &QObject::deleteLater);
    handle->adopt(check());
}

bool UpdaterViewModel::openReleasePage()
{
    if (m_result != Result::UpdateAvailable || !m_releaseUrl.isValid())
        return false;
    return m_opener.openURL(m_releaseUrl);
}

QCoro::Task<> UpdaterViewModel::check()
{
    QPointer<UpdaterViewModel> self(this);
    auto fetcher = m_fetcher;
    URLRequest request;
    request.url = m_feed;
    request.timeout = kFeedTimeout;
    const URLFetchOutcome outcome = co_await fetcher->data(std::move(request));
    if (!self)
        co_return;
    if (!outcome) {
        qCWarning(lcUpdater) << "update feed unreachable:" << outcome.error().description;
        finish(Result::Failed, QStringLiteral("The update check failed: the update feed could not be reached."));
        co_return;
    }
    const int status = outcome->response.statusCode;
    if (status < 200 || status >= 300) {
        finish(Result::Failed, QStringLiteral("The update check failed: the update feed answered with status %1.").arg(status));
        co_return;
    }
    // Parse into temporaries; a feed that half-reads changes nothing.
    const auto feed = nlohmann::json::parse(outcome->body.toStdString(), nullptr, false);
    QString latest;
    QUrl page;
    if (feed.is_object() && feed.contains("version") && feed["version"].is_string()) {
        latest = QString::fromStdString(feed["version"].get<std::string>()).trimmed();
        if (feed.contains("url") && feed["url"].is_string())
            page = QUrl(QString::fromStdString(feed["url"].get<std::string>()), QUrl::StrictMode);
    }
    if (!isVersion(latest)) {
        finish(Result::Failed, QStringLiteral("The update check failed: the update feed could not be read."));
        co_return;
    }
    if (compareNumeric(bare(latest), bare(m_currentVersion)) <= 0) {
        finish(Result::UpToDate, QStringLiteral("Tessivane %1 is up to date.").arg(bare(m_currentVersion)), bare(latest));
        co_return;
    }
    // The feed names the page; only a web page is ever opened from it.
    if (!page.isValid() || (page.scheme() != QStringLiteral("https") && page.scheme() != QStringLiteral("http")))
        page = QUrl();
    finish(Result::UpdateAvailable,
           QStringLiteral("Tessivane %1 is available. You have %2.").arg(bare(latest), bare(m_currentVersion)),
           bare(latest), page);
}

void UpdaterViewModel::finish(Result result, QString message, QString latest, QUrl url)
{
    m_result = result;
    m_message = std::move(message);
    m_latestVersion = std::move(latest);
    m_releaseUrl = std::move(url);
    m_checking = false;
    Q_EMIT resultChanged();
    Q_EMIT canCheckForUpdatesChanged();
}

} // namespace tessivane
