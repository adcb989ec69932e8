#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>

namespace tessivane {

class URLFetching;
class URLOpening;

// The "Check for Updates..." hookup on Linux: a notify-only checker. It fetches a
// small JSON feed ({"version": "1.2.0", "url": "https://..."}), compares the
// version with ours and says "up to date" or names the newer version with a link
// the user can open in the browser. It never downloads or runs anything. Without
// a feed address no check is ever possible; while one runs, no second starts.
class UpdaterViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application owns the updater")
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged FINAL)
    Q_PROPERTY(Result result READ result NOTIFY resultChanged FINAL)
    Q_PROPERTY(QString message READ message NOTIFY resultChanged FINAL)
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY resultChanged FINAL)
    Q_PROPERTY(QUrl releaseUrl READ releaseUrl NOTIFY resultChanged FINAL)
    // A newer version whose page may be opened: the feed named a web page.
    Q_PROPERTY(bool canOpenReleasePage READ canOpenReleasePage NOTIFY resultChanged FINAL)

public:
    enum class Result { None, UpToDate, UpdateAvailable, Failed };
    Q_ENUM(Result)

    // The feed is small: a longer body, or a fetch still running at the
    // deadline, is a failed check.
    static constexpr qint64 feedByteLimit = 64 * 1024;
    static constexpr std::chrono::milliseconds defaultFeedDeadline{30000};

    // `feed` empty: checks are never possible.
    UpdaterViewModel(QUrl feed, QString currentVersion, std::shared_ptr<URLFetching> fetcher, URLOpening &opener,
                     QObject *parent = nullptr);
    // As the application makes it: the feed from UPDATE_FEED_URL, our version, the network and the desktop.
    static std::unique_ptr<UpdaterViewModel> makeDefault(QObject *parent = nullptr);
    ~UpdaterViewModel() override;

    bool canCheckForUpdates() const { return !m_feed.isEmpty() && !m_checking; }
    Result result() const { return m_result; }
    QString message() const { return m_message; }
    QString latestVersion() const { return m_latestVersion; }
    QUrl releaseUrl() const { return m_releaseUrl; }
    bool canOpenReleasePage() const { return m_result == Result::UpdateAvailable && m_releaseUrl.isValid(); }
    void setFeedDeadline(std::chrono::milliseconds deadline) { m_feedDeadline = deadline; }

    // Orders two versions as semantic versioning does: missing parts are 0
    // ("1.0" is "1.0.0"), a pre-release comes before its release and its dot
    // parts compare as numbers or text, build data is ignored. nullopt when
    // either is no version.
    static std::optional<int> compareVersions(const QString &a, const QString &b);

    // Starts a check when one may run; the answer arrives through resultChanged.
    Q_INVOKABLE void checkForUpdates();
    // Opens the newer version's page in the browser; false when there is none.
    Q_INVOKABLE bool openReleasePage();

Q_SIGNALS:
    void canCheckForUpdatesChanged();
    void resultChanged();

private:
    QCoro::Task<> check();
    void finish(Result result, QString message, QString latest = {}, QUrl url = {});

    QUrl m_feed;
    QString m_currentVersion;
    std::shared_ptr<URLFetching> m_fetcher;
    URLOpening &m_opener;
    bool m_checking = false;
    Result m_result = Result::None;
    QString m_message;
    QString m_latestVersion;
    QUrl m_releaseUrl;
    std::chrono::milliseconds m_feedDeadline = defaultFeedDeadline;
};

} // namespace tessivane
