#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>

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

public:
    enum class Result { None, UpToDate, UpdateAvailable, Failed };
    Q_ENUM(Result)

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
};

} // namespace tessivane
