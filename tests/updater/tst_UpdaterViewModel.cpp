/*
 * Runs UpdaterViewModel against a local fake host that serves one small JSON feed, and checks the
 * result, the message, the release page it opens and the number of requests. A test serves the
 * feed, builds the updater with a current version and a recorder for opened addresses, starts the
 * check and lets the event loop bring the answer. The tests share no state: host, recorder and
 * updater are local to each, and the host is declared before the updater so that it outlives it.
 * The deadline and byte limit tests depend on how the host delivers the feed, not on what it says.
 */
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
    void comparesVersionsAsSemverDoes_data();
    void comparesVersionsAsSemverDoes();
    void feedThatTricklesOrFloodsFails_data();
    void feedThatTricklesOrFloodsFails();
    void noFeedNeverChecks();
    void noSecondCheckWhileOneRuns();
};

// An empty address in the last column means that no release page may be offered.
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
    // The update is still announced; only the page is withheld, because its address is not a web
    // address.
    QTest::newRow("newer with a link that is no web page")
        << 200 << QByteArray(R"({"version": "0.2.0", "url": "file:///usr/bin/xterm"})") << Result::UpdateAvailable
        << "Tessivane 0.2.0 is available. You have 0.1.0." << QUrl();
    QTest::newRow("broken feed") << 200 << QByteArray("{\"version\": ") << Result::Failed
                                 << "The update check failed: the update feed could not be read." << QUrl();
    // Valid JSON this time: the version itself cannot be parsed, which ends with the same message
    // as a broken feed.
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
    // The wait below sees only a signal that arrives after it is called, so the check must report
    // through the event loop and not before checkForUpdates returns.
    QSignalSpy finished(&updater, &UpdaterViewModel::resultChanged);
    updater.checkForUpdates();
    QVERIFY(finished.wait(10000));
    QCOMPARE(updater.result(), result);
    QCOMPARE(updater.message(), message);
    QVERIFY(updater.canCheckForUpdates());

    QCOMPARE(updater.canOpenReleasePage(), !opened.isEmpty());
    // Called in the rows without a page too: it has to answer false and leave the recorder empty.
    QCOMPARE(updater.openReleasePage(), !opened.isEmpty());
    QCOMPARE(desktop.openedURLs, opened.isEmpty() ? QList<QUrl>() : QList<QUrl>{opened});
    QCOMPARE(host.requestedPaths(), QStringList{QStringLiteral("/feed.json")}); // one fetch, nothing downloaded
}

// Missing parts are zero, a pre-release comes before its release and its parts
// compare as numbers or text, build data counts for nothing.
void TestUpdaterViewModel::comparesVersionsAsSemverDoes_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("latest");
    QTest::addColumn<Result>("result");
    QTest::newRow("1.0 is 1.0.0") << "1.0" << "1.0.0" << Result::UpToDate;
    QTest::newRow("1.0.0 is 1.0") << "1.0.0" << "v1.0" << Result::UpToDate;
    QTest::newRow("1 before 1.0.1") << "1" << "1.0.1" << Result::UpdateAvailable;
    QTest::newRow("pre-release of a newer version") << "1.1.0" << "1.2.0-beta.1" << Result::UpdateAvailable;
    QTest::newRow("pre-release before its release") << "1.2.0" << "1.2.0-beta.1" << Result::UpToDate;
    QTest::newRow("release after its pre-release") << "1.2.0-rc.1" << "1.2.0" << Result::UpdateAvailable;
    // Compared as text, 11 would come before 2; as numbers, 11 is newer than 2.
    QTest::newRow("numeric parts as numbers") << "1.2.0-beta.2" << "1.2.0-beta.11" << Result::UpdateAvailable;
    // The first differing part decides: alpha comes before beta, so the feed is older and its
    // further part 9 does not count.
    QTest::newRow("text parts as text") << "1.2.0-beta" << "1.2.0-alpha.9" << Result::UpToDate;
    QTest::newRow("numbers before text") << "1.2.0-1" << "1.2.0-alpha" << Result::UpdateAvailable;
    // Equal up to the end of the shorter one, so the longer one is newer.
    QTest::newRow("more parts after equal ones") << "1.2.0-alpha" << "1.2.0-alpha.1" << Result::UpdateAvailable;
    QTest::newRow("build data ignored") << "1.0.0" << "1.0.0+build.7" << Result::UpToDate;
    // A version that breaks the rules, here and in the next two rows, is a failed check and not an
    // old version; the user is not told that the program is up to date.
    QTest::newRow("empty pre-release") << "1.0.0" << "1.0.1-" << Result::Failed;
    QTest::newRow("leading zero in a numeric part") << "1.0.0" << "1.0.1-01" << Result::Failed;
    QTest::newRow("text in the numbers") << "1.0.0" << "1.x.0" << Result::Failed;
}

void TestUpdaterViewModel::comparesVersionsAsSemverDoes()
{
    QFETCH(QString, current);
    QFETCH(QString, latest);
    QFETCH(Result, result);
    FakeModelHost host;
    QVERIFY(host.listen());
    // The version is pasted into the JSON unescaped, so a new row must not contain quotes or
    // backslashes.
    const QByteArray feed = QByteArray(R"({"version": ")") + latest.toUtf8() + R"(", "url": "https://example.org/r"})";
    host.serve(QStringLiteral("/feed.json"), HostedFile::bytes(feed));
    RecordingDesktop desktop;
    UpdaterViewModel updater(QUrl(host.baseUrl() + QStringLiteral("/feed.json")), current,
                             std::make_shared<NetworkAccessFetcher>(), desktop);
    QSignalSpy finished(&updater, &UpdaterViewModel::resultChanged);
    updater.checkForUpdates();
    QVERIFY(finished.wait(10000));
    QCOMPARE(updater.result(), result);
    // The message drops a leading v from the feed's version and shows the current one as given: 1
    // against 1.0.1 ends in "You have 1." and not in 1.0.0.
    if (result == Result::UpdateAvailable) {
        QString shown = latest;
        if (shown.startsWith(u'v'))
            shown.remove(0, 1);
        QCOMPARE(updater.message(), QStringLiteral("Tessivane %1 is available. You have %2.").arg(shown, current));
    }
}

// The feed is a few bytes: one that trickles is given up at the deadline, one
// that floods at the byte limit, and the menu item is enabled again.
void TestUpdaterViewModel::feedThatTricklesOrFloodsFails_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("chunkSize");
    QTest::addColumn<int>("chunkDelayMs");
    QTest::addColumn<QString>("message");
    const QByteArray feed(R"({"version": "0.2.0", "url": "https://example.org/r"})");
    // One byte every 200 ms: the 52 bytes would need about ten seconds, while the deadline of 800
    // ms lets only a few through.
    QTest::newRow("trickling") << feed << 1 << 200 << "The update check failed: the update feed could not be reached.";
    // Trailing spaces are allowed in JSON, so this feed would be readable if it were taken whole.
    // Only its size, a little over 4 MiB, makes it fail.
    QTest::newRow("flooding") << feed + QByteArray(4 * 1024 * 1024, ' ') << 64 * 1024 << 0
                              << "The update check failed: the update feed could not be read.";
}

void TestUpdaterViewModel::feedThatTricklesOrFloodsFails()
{
    QFETCH(QByteArray, body);
    QFETCH(int, chunkSize);
    QFETCH(int, chunkDelayMs);
    QFETCH(QString, message);
    FakeModelHost host;
    QVERIFY(host.listen());
    // Chunked transfer gives no length in advance, so the size can be judged only while the bytes
    // arrive.
    HostedFile file = HostedFile::bytes(body, HostedFile::Framing::Chunked);
    file.chunkSize = chunkSize;
    file.chunkDelay = std::chrono::milliseconds(chunkDelayMs);
    host.serve(QStringLiteral("/feed.json"), file);
    RecordingDesktop desktop;
    UpdaterViewModel updater(QUrl(host.baseUrl() + QStringLiteral("/feed.json")), QStringLiteral("0.1.0"),
                             std::make_shared<NetworkAccessFetcher>(), desktop);
    // Short enough for the trickling feed to be given up well inside the 5 s wait below.
    updater.setFeedDeadline(std::chrono::milliseconds(800));
    QSignalSpy finished(&updater, &UpdaterViewModel::resultChanged);
    updater.checkForUpdates();
    QVERIFY(finished.wait(5000));
    QCOMPARE(updater.result(), Result::Failed);
    QCOMPARE(updater.message(), message);
    QVERIFY(updater.canCheckForUpdates());
    QVERIFY(!updater.canOpenReleasePage());
}

void TestUpdaterViewModel::noFeedNeverChecks()
{
    RecordingDesktop desktop;
    // An empty feed address turns checking off: canCheckForUpdates is false from the start and
    // checkForUpdates does nothing.
    UpdaterViewModel updater(QUrl(), QStringLiteral("0.1.0"), std::make_shared<NetworkAccessFetcher>(), desktop);
    QVERIFY(!updater.canCheckForUpdates());
    QSignalSpy finished(&updater, &UpdaterViewModel::resultChanged);
    updater.checkForUpdates();
    // Gives a late signal the chance to arrive before the count is taken.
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
    // Holds the answer back before its first byte, until resume is called.
    held.pauseAfter = 0;
    host.serve(QStringLiteral("/feed.json"), held);
    RecordingDesktop desktop;
    UpdaterViewModel updater(QUrl(host.baseUrl() + QStringLiteral("/feed.json")), QStringLiteral("0.1.0"),
                             std::make_shared<NetworkAccessFetcher>(), desktop);
    QSignalSpy canCheck(&updater, &UpdaterViewModel::canCheckForUpdatesChanged);
    updater.checkForUpdates();
    // Checked before the event loop runs: checking is disabled within the call itself, with a
    // single signal.
    QVERIFY(!updater.canCheckForUpdates());
    QCOMPARE(canCheck.count(), 1);
    QSignalSpy paused(&host, &FakeModelHost::transferPaused);
    // Once the host reports the pause, the first request is there and unanswered, so the second
    // call meets a check that is certainly running.
    QVERIFY(paused.wait(10000));
    updater.checkForUpdates(); // refused while the first runs
    host.resume();
    QTRY_VERIFY(updater.canCheckForUpdates());
    QCOMPARE(updater.result(), Result::UpdateAvailable);
    // One request in all shows that the second call was dropped and not queued for later.
    QCOMPARE(host.requestedPaths().size(), 1);
}

QTEST_MAIN(TestUpdaterViewModel)
#include "tst_UpdaterViewModel.moc"
