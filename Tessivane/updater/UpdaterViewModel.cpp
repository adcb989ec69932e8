/*
 * Fetches a JSON feed, compares the version it names with the running one and publishes the
 * outcome as a result, a message and perhaps a page to open. checkForUpdates() marks the check as
 * running and starts the coroutine check(), whose outcomes all pass through finish(), which stores
 * them and ends the running state. openReleasePage() depends on that stored result. Version texts
 * are parsed and ordered by the helpers at the top, and one that cannot be parsed makes the check
 * fail rather than count as old or new.
 */
#include "Tessivane/updater/UpdaterViewModel.h"

#include "Tessivane/base/BundleSettings.h"
#include "Tessivane/base/Desktop.h"
#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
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

// A semantic version, leniently: "v" first and missing minor and patch parts
// are allowed ("1.0" is "1.0.0"), as are up to four numbers.
struct Version {
    // Three or four entries once parsed, most significant first.
    QList<qulonglong> numbers;
    QStringList preRelease; // empty: a release
};

std::optional<Version> parseVersion(QString text)
{
    if (text.startsWith(u'v'))
        text.remove(0, 1);
    static const QRegularExpression pattern(QStringLiteral(
        "^\\d+(?:\\.\\d+){0,3}(?:-([0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*))?(?:\\+[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*)?$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    // The build part goes first, as it may hold dashes itself: in "1.2.0+a-b" the "b" would
    // otherwise be taken for a pre-release. It plays no part in the order.
    const qsizetype build = text.indexOf(u'+');
    if (build >= 0)
        text.truncate(build);
    Version version;
    // Only the first dash separates; later ones belong to the identifiers, so "1.0-rc-1" has the
    // single pre-release part "rc-1".
    const qsizetype dash = text.indexOf(u'-');
    if (dash >= 0) {
        version.preRelease = text.mid(dash + 1).split(u'.');
        text.truncate(dash);
        for (const QString &part : std::as_const(version.preRelease)) {
            // Numeric parts carry no leading zero.
            bool numeric = false;
            part.toULongLong(&numeric);
            if (numeric && part.size() > 1 && part.startsWith(u'0'))
                return std::nullopt;
        }
    }
    // The pattern has let only digits through to here, so a failed conversion means a number too
    // large for 64 bits, and the whole version is refused.
    for (const QString &number : text.split(u'.')) {
        bool ok = false;
        version.numbers << number.toULongLong(&ok);
        if (!ok)
            return std::nullopt;
    }
    while (version.numbers.size() < 3)
        version.numbers << 0;
    return version;
}

int compareIdentifiers(const QString &a, const QString &b)
{
    // Numbers compare by value, so "2" comes before "10", which a text comparison would reverse.
    bool aNumeric = false;
    bool bNumeric = false;
    const qulonglong aValue = a.toULongLong(&aNumeric);
    const qulonglong bValue = b.toULongLong(&bNumeric);
    if (aNumeric && bNumeric)
        return aValue < bValue ? -1 : aValue > bValue ? 1 : 0;
    if (aNumeric != bNumeric)
        return aNumeric ? -1 : 1; // numbers come before text
    const int order = QString::compare(a, b, Qt::CaseSensitive);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int compare(const Version &a, const Version &b)
{
    const qsizetype parts = qMax(a.numbers.size(), b.numbers.size());
    for (qsizetype i = 0; i < parts; ++i) {
        const qulonglong x = a.numbers.value(i, 0);
        const qulonglong y = b.numbers.value(i, 0);
        if (x != y)
            return x < y ? -1 : 1;
    }
    // With equal numbers a release is above its pre-releases: "1.0.0" is newer than "1.0.0-beta".
    if (a.preRelease.isEmpty() || b.preRelease.isEmpty())
        return a.preRelease.isEmpty() == b.preRelease.isEmpty() ? 0 : a.preRelease.isEmpty() ? 1 : -1;
    for (qsizetype i = 0; i < qMin(a.preRelease.size(), b.preRelease.size()); ++i) {
        if (const int order = compareIdentifiers(a.preRelease[i], b.preRelease[i]); order != 0)
            return order;
    }
    // All shared parts are equal here, so the longer list is the newer: "beta" comes before
    // "beta.2".
    return a.preRelease.size() < b.preRelease.size() ? -1 : a.preRelease.size() > b.preRelease.size() ? 1 : 0;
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

std::optional<int> UpdaterViewModel::compareVersions(const QString &a, const QString &b)
{
    const auto x = parseVersion(a);
    const auto y = parseVersion(b);
    if (!x || !y)
        return std::nullopt;
    return compare(*x, *y);
}

void UpdaterViewModel::checkForUpdates()
{
    if (!canCheckForUpdates())
        return;
    // Set before check() starts, because finish() clears it: set afterwards, it could stay true
    // for a check that had already ended.
    m_checking = true;
    Q_EMIT canCheckForUpdatesChanged();
    auto *handle = new TaskHandle(this);
    connect(handle, &TaskHandle::finished, handle, &QObject::deleteLater);
    handle->adopt(check());
}

bool UpdaterViewModel::openReleasePage()
{
    // An update may be known without a usable page, as finish() can receive an empty address; then
    // nothing is opened.
    if (m_result != Result::UpdateAvailable || !m_releaseUrl.isValid())
        return false;
    return m_opener.openURL(m_releaseUrl);
}

QCoro::Task<> UpdaterViewModel::check()
{
    // This object may be destroyed while the fetch is awaited. The guard shows that afterwards,
    // and the local copy of the shared pointer keeps the fetcher alive until then. No member may
    // be touched between the co_await and the test of self.
    QPointer<UpdaterViewModel> self(this);
    auto fetcher = m_fetcher;
    URLRequest request;
    request.url = m_feed;
    request.timeout = kFeedTimeout;
    request.maxBodyBytes = feedByteLimit;
    request.deadline = m_feedDeadline;
    const URLFetchOutcome outcome = co_await fetcher->data(std::move(request));
    if (!self)
        co_return;
    // Told apart from the other fetch errors because the feed did answer: the user reads that it
    // could not be read, not that it could not be reached.
    if (!outcome && outcome.error().kind == URLFetchError::Kind::TooLarge) {
        qCWarning(lcUpdater) << "update feed too large";
        finish(Result::Failed, QStringLiteral("The update check failed: the update feed could not be read."));
        co_return;
    }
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
    auto parsed = JsonRead::parse(outcome->body);
    if (!parsed && parsed.error().tooDeep)
        qCWarning(lcUpdater).noquote() << QStringLiteral("update feed refused: ") + parsed.error().message;
    // A failed parse becomes a null value, which is no object, so latest stays empty and the
    // version comparison below reports the failure.
    const Json feed = parsed ? std::move(*parsed) : Json();
    QString latest;
    QUrl page;
    // The key is looked for before it is read, since operator[] on a const object must not be
    // given a missing key.
    if (feed.is_object() && feed.contains("version") && feed["version"].is_string()) {
        latest = QString::fromStdString(feed["version"].get<std::string>()).trimmed();
        if (feed.contains("url") && feed["url"].is_string())
            page = QUrl(QString::fromStdString(feed["url"].get<std::string>()), QUrl::StrictMode);
    }
    // Also empty when the running version itself cannot be parsed.
    const std::optional<int> order = compareVersions(latest, m_currentVersion);
    if (!order) {
        finish(Result::Failed, QStringLiteral("The update check failed: the update feed could not be read."));
        co_return;
    }
    // A feed older than the running version counts as up to date too: "1.2" against "1.3.0" gives
    // -1.
    if (*order <= 0) {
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
    // Every field is stored before the first signal, so a slot that reads several of them sees one
    // consistent outcome and may start the next check.
    m_result = result;
    m_message = std::move(message);
    m_latestVersion = std::move(latest);
    m_releaseUrl = std::move(url);
    m_checking = false;
    Q_EMIT resultChanged();
    Q_EMIT canCheckForUpdatesChanged();
}

} // namespace tessivane
