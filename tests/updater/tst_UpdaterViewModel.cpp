#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/updater/UpdaterViewModel.h"

#include "support/FakeModelHost.h"
#include "support/RecordingDesktop.h"
#include "support/TestSupport.h"

#include <QSignalSpy>
#include <QTest>

using namespace tessivane;
using tessivane::test::FakeModelHost;
using tessivane::test::HostedFile;
using tessivane::test::RecordingDesktop;

using Result = UpdaterViewModel::Result;

class TestUpdaterViewModel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void checksTheFeed_data();
    void checksTheFeed();
    void noFeedNeverChecks();
    void noSecondCheckWhileOneRuns();
};

void TestUpdaterViewModel::checksTheFeed_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("feed");
    QTest::addColumn<Result>("result");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QUrl>("opened");

    const QUrl page(QStringLiteral("https://example.org/releases/0.2.0"));
    QTest::newRow("newer") << 200 << QByteArray(R"({"version": "0.2.0", "url": "https://example.org/releases/0.2.0"})")
                           << Result::UpdateAvailable << "Tessivane 0.2.0 is available. You have 0.1.0." << page;
    QTest::newRow("newer by number, not by text") << 200 << QByteArray(R"({"version": "v0.10.0", "url": "https://example.org/r"})")
                                                  << Result::UpdateAvailable
                                                  << "Tessivane 0.10.0 is available. You have 0.1.0."
                                                  << QUrl(QStringLiteral("https://example.org/r"));
    QTest::newRow("same") << 200 << QByteArray(R"({"version": "0.1.0", "url": "https://example.org/r"})") << Result::UpToDate
                          << "Tessivane 0.1.0 is up to date." << QUrl();
    QTest::newRow("older") << 200 << QByteArray(R"({"version": "0.0.9"})") << Result::UpToDate
                           << "Tessivane 0.1.0 is up to date." << QUrl();
    QTest::newRow("newer with a link that is no web page")
        << 200 << QByteArray(R"({"version": "0.2.0", "url": "file:///usr/bin/xterm"})") << Result::UpdateAvailable
        << "Tessivane 0.2.0 is available. You have 0.1.0." << QUrl();
    QTest::newRow("broken feed") << 200 << QByteArray("{\"version\": ") << Result::Failed
                                 << "The update check failed: the update feed could not be read." << QUrl();
    QTest::newRow("version that is no version") << 200 << QByteArray(R"({"version": "latest"})") << Result::Failed
                                                << "The update check failed: the update feed could not be read." << QUrl();
    QTest::newRow("feed missing") << 404 << QByteArray("not here") << Result::Failed
                                  << "The update check failed: the update feed answered with status 404." << QUrl();
}

void TestUpdaterViewModel::checksTheFeed()
{
    QFETCH(int, status);
    QFETCH(QByteArray, feed);
    QFETCH(Result, result);
    QFETCH(QString, message);
    QFETCH(QUrl, opened);

    FakeModelHost host;
    QVERIFY(host.listen());
    host.serve(QStringLiteral("/feed.json"), status == 200 ? HostedFile::bytes(feed) : HostedFile::error(status, feed));
    RecordingDesktop desktop;
    UpdaterViewModel updater(QUrl(host.baseUrl() + QStringLiteral("/feed.json")), QStringLiteral("0.1.0"),
                             std::make_shared<NetworkAccessFetcher>(), desktop);
    QVERIFY(updater.canCheckForUpdates());
    QSignalSpy finished(&updater, &UpdaterViewModel::resultChanged);
    updater.checkForUpdates();
    QVERIFY(finished.wait(10000));
    QCOMPARE(updater.result(), result);
    QCOMPARE(updater.message(), message);
    QVERIFY(updater.canCheckForUpdates());

    QCOMPARE(updater.openReleasePage(), !opened.isEmpty());
    QCOMPARE(desktop.openedURLs, opened.isEmpty() ? QList<QUrl>() : QList<QUrl>{opened});
    QCOMPARE(host.requestedPaths(), QStringList{QStringLiteral("/feed.json")}); // one fetch, nothing downloaded
}

void TestUpdaterViewModel::noFeedNeverChecks()
{
    RecordingDesktop desktop;
    UpdaterViewModel updater(QUrl(), QStringLiteral("0.1.0"), std::make_shared<NetworkAccessFetcher>(), desktop);
    QVERIFY(!updater.canCheckForUpdates());
    QSignalSpy finished(&updater, &UpdaterViewModel::resultChanged);
    updater.checkForUpdates();
    QTest::qWait(50);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(updater.result(), Result::None);
    QVERIFY(!updater.openReleasePage());
}

void TestUpdaterViewModel::noSecondCheckWhileOneRuns()
{
    FakeModelHost host;
    QVERIFY(host.listen());
    HostedFile held = HostedFile::bytes(R"({"version": "0.2.0", "url": "https://example.org/r"})");
    held.pauseAfter = 0;
    host.serve(QStringLiteral("/feed.json"), held);
    RecordingDesktop desktop;
    UpdaterViewModel updater(QUrl(host.baseUrl() + QStringLiteral("/feed.json")), QStringLiteral("0.1.0"),
                             std::make_shared<NetworkAccessFetcher>(), desktop);
    QSignalSpy canCheck(&updater, &UpdaterViewModel::canCheckForUpdatesChanged);
    updater.checkForUpdates();
    QVERIFY(!updater.canCheckForUpdates());
    QCOMPARE(canCheck.count(), 1);
    QSignalSpy paused(&host, &FakeModelHost::transferPaused);
    QVERIFY(paused.wait(10000));
    updater.checkForUpdates(); // refused while the first runs
    host.resume();
    QTRY_VERIFY(updater.canCheckForUpdates());
    QCOMPARE(updater.result(), Result::UpdateAvailable);
    QCOMPARE(host.requestedPaths().size(), 1);
}

QTEST_MAIN(TestUpdaterViewModel)
#include "tst_UpdaterViewModel.moc"
