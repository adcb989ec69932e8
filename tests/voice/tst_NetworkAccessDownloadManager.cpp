/*
 * Runs a download manager against a local HTTP host and checks both what its event stream reports
 * and what is left on disk. Each test serves a prepared body, starts a download and drains the
 * stream into a list of progress events plus an optional error. It then compares that with the
 * destination file and with the ".part" file next to it. A fresh host and temporary folder are set
 * up for each data row, while the manager object is shared by all of them. Tests of refused,
 * failed or cancelled downloads first write an old file at the destination, so that its survival
 * can be checked.
 */
#include "Tessivane/voice/NetworkAccessDownloadManager.h"

#include "support/FakeModelHost.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

using Framing = HostedFile::Framing;

// What one drained stream delivered. An unset error means that the stream came to its end by
// itself.
struct Outcome {
    QList<DownloadProgress> progress;
    std::optional<DownloadError> error;
};

// Takes the stream by value, so it lives in the coroutine's frame and callers must move a named
// stream in. An empty optional from next() is the end of the stream. A filled one holds either
// progress or an error, and the error stops the loop, so nothing after it is read.
QCoro::Task<Outcome> consume(DownloadStream stream, std::stop_token token = {})
{
    Outcome outcome;
    while (auto event = co_await stream.next(token)) {
        if (!*event) {
            outcome.error = event->error();
            break;
        }
        outcome.progress << **event;
    }
    co_return outcome;
}

// A file that cannot be opened reads as empty. The callers compare with non-empty content, so a
// missing file fails the comparison as well.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Creates the parent folders first, since the temporary folder starts out without "models". The
// QFile closes on return, so the bytes are on disk before the download starts. QVERIFY returns
// from this helper only, although the failure is still recorded for the running test.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Binding to port 0 lets the system choose a free port. Once the probe is closed nothing of this
// test listens there, so a connection to it is refused.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

// Column types of the data tables have to be known to Qt's meta-type system, because QTest stores
// the cells by meta-type and QFETCH reads them back.
Q_DECLARE_METATYPE(HostedFile)
Q_DECLARE_METATYPE(DownloadError::Kind)
Q_DECLARE_METATYPE(std::optional<DownloadError::Kind>)

class TestNetworkAccessDownloadManager : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void storesFileWithProgress_data();
    void storesFileWithProgress();
    void replacesDestinationAndCreatesFolders();
    void failureLeavesNoFileAndKeepsOldModel_data();
    void failureLeavesNoFileAndKeepsOldModel();
    void consumerEndingTheStreamCancelsTransfer_data();
    void consumerEndingTheStreamCancelsTransfer();
    void downloadsRunIndependently();
    void neverStoresMoreThanTheFileMayHold_data();
    void neverStoresMoreThanTheFileMayHold();
    void storedFileMustReachTheLeast_data();
    void storedFileMustReachTheLeast();

private:
    // Reads m_host, so it is valid only between init() and cleanup().
    QUrl urlFor(const QString &path) const { return QUrl(m_host->baseUrl() + path); }
    QString destination() const { return m_dir->filePath(QStringLiteral("models/ggml-base.bin")); }

    // Recreated for every row, so request indexes and connection counts start again from zero.
    std::unique_ptr<FakeModelHost> m_host;
    std::unique_ptr<QTemporaryDir> m_dir;
    // Lives as long as the test object: whatever one download left behind in it would be met by
    // the next row.
    NetworkAccessDownloadManager m_manager;
};

// Qt Test calls this before every test function and again for each data row. If the QVERIFY fails,
// that row's test body is not run.
void TestNetworkAccessDownloadManager::init()
{
    m_host = std::make_unique<FakeModelHost>();
    QVERIFY(m_host->listen());
    m_dir = std::make_unique<QTemporaryDir>();
}

// Destroying the QTemporaryDir deletes the folder with everything the row stored in it.
void TestNetworkAccessDownloadManager::cleanup()
{
    m_host.reset();
    m_dir.reset();
}

void TestNetworkAccessDownloadManager::storesFileWithProgress_data()
{
    QTest::addColumn<HostedFile>("file");
    QTest::addColumn<std::optional<std::int64_t>>("hint");
    // The totalBytes that every progress event but the last must carry.
    QTest::addColumn<std::int64_t>("expectedTotal");

    // 716813 bytes, an odd size that is no multiple of a round buffer or chunk size.
    // storesFileWithProgress() repeats the same expression for the redirect target, so the two
    // must change together.
    const std::int64_t size = 700 * 1024 + 13;
    QTest::newRow("length announced, no hint") << HostedFile::generated(size) << std::optional<std::int64_t>() << size;
    QTest::newRow("announced length wins over hint")
        << HostedFile::generated(1000) << std::optional<std::int64_t>(5000) << std::int64_t(1000);
    // Without an announced length the hint is reported as the total while the body arrives. Only
    // the last event corrects it, here from 75000000 to 716813.
    QTest::newRow("chunked, hint used") << HostedFile::generated(size, Framing::Chunked)
                                        << std::optional<std::int64_t>(75'000'000) << std::int64_t(75'000'000);
    // With neither a length nor a hint the total is reported as 0.
    QTest::newRow("chunked, no hint") << HostedFile::generated(size, Framing::Chunked) << std::optional<std::int64_t>()
                                      << std::int64_t(0);
    // The hint is no limit: the total stays at 1000 while bytesWritten grows to 716813, and the
    // download still succeeds.
    QTest::newRow("close-delimited outgrows hint")
        << HostedFile::generated(size, Framing::CloseDelimited) << std::optional<std::int64_t>(1000) << std::int64_t(1000);

    // 40 KiB in pieces of 2 KiB makes 20 chunks, so the body arrives spread over time instead of
    // in one burst.
    HostedFile slow = HostedFile::generated(40 * 1024, Framing::Chunked);
    slow.chunkSize = 2048;
    slow.chunkDelay = 2ms;
    QTest::newRow("slow chunked host") << slow << std::optional<std::int64_t>(40 * 1024) << std::int64_t(40 * 1024);

    // The redirect has no content of its own to compare, so the expected total is the size of the
    // target, which the test body serves.
    HostedFile redirected = HostedFile::redirect(QStringLiteral("/cdn/model.bin"));
    QTest::newRow("redirect followed") << redirected << std::optional<std::int64_t>() << size;
}

void TestNetworkAccessDownloadManager::storesFileWithProgress()
{
    QFETCH(HostedFile, file);
    QFETCH(std::optional<std::int64_t>, hint);
    QFETCH(std::int64_t, expectedTotal);

    // For a redirect row the size of the served entry is replaced by that of the file it points
    // to.
    std::int64_t size = file.bodySize();
    if (!file.redirectTo.isEmpty()) {
        size = 700 * 1024 + 13;
        m_host->serve(file.redirectTo, HostedFile::generated(size));
    }
    m_host->serve(QStringLiteral("/model.bin"), file);

    const Outcome outcome = await(consume(m_manager.download(urlFor(QStringLiteral("/model.bin")), destination(), hint)));

    QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->description() : QString()));
    // At least one event while bytes are written, and one more that closes the download.
    QVERIFY(outcome.progress.size() >= 2);
    const DownloadProgress last = outcome.progress.last();
    // The closing event gives the real size as both numbers, whatever the hint said.
    QCOMPARE(last, (DownloadProgress{size, size}));
    std::int64_t previous = 0;
    // Leaves out the closing event. Since previous starts at 0, even the first event must report
    // some bytes, and each later one more than the one before.
    for (qsizetype i = 0; i + 1 < outcome.progress.size(); ++i) {
        QCOMPARE(outcome.progress[i].totalBytes, expectedTotal);
        QVERIFY(outcome.progress[i].bytesWritten > previous);
        previous = outcome.progress[i].bytesWritten;
    }
    // The event before the closing one has already counted every byte. A 1000-byte file thus ends
    // with two events that both say 1000 written.
    QCOMPARE(previous, size);
    QCOMPARE(readFile(destination()), FakeModelHost::generatedContent(size));
    QVERIFY(!QFile::exists(destination() + QStringLiteral(".part")));
    // The stored bytes are the sent bytes: no transparent decompression asked for.
    QVERIFY(m_host->requestHeaders(0).contains("Accept-Encoding: identity"));
}

void TestNetworkAccessDownloadManager::replacesDestinationAndCreatesFolders()
{
    writeFile(destination(), "old model");
    m_host->serve(QStringLiteral("/a.bin"), HostedFile::bytes("new model"));
    const Outcome replaced = await(consume(m_manager.download(urlFor(QStringLiteral("/a.bin")), destination(), {})));
    QVERIFY(!replaced.error);
    QCOMPARE(readFile(destination()), QByteArray("new model"));

    const QString deep = m_dir->filePath(QStringLiteral("x/y/z/voice.onnx.json"));
    // The hint of 5000 is wrong on purpose: "new model" has 9 bytes, and the closing event must
    // say 9 of 9. None of the folders x, y and z exists beforehand.
    const Outcome created = await(consume(m_manager.download(urlFor(QStringLiteral("/a.bin")), deep, 5000)));
    QVERIFY(!created.error);
    QCOMPARE(readFile(deep), QByteArray("new model"));
    QCOMPARE(created.progress.last(), (DownloadProgress{9, 9}));
}

void TestNetworkAccessDownloadManager::failureLeavesNoFileAndKeepsOldModel_data()
{
    QTest::addColumn<HostedFile>("file");
    QTest::addColumn<bool>("serverDown");
    QTest::addColumn<DownloadError::Kind>("kind");
    // The exact description. When empty, the test only asks that there is some description.
    QTest::addColumn<QString>("text");
    // Where else the failure may be named: a body cut short of its announced
    // length reaches the manager as a closed connection or, when Qt has taken the
    // close as the reply's end, as a body short of its length. Either is refused.
    QTest::addColumn<std::optional<DownloadError::Kind>>("orKind");
    // The least the whole file holds, as every caller gives for a body that may
    // come without a length (none when 0).
    QTest::addColumn<qint64>("least");

    QTest::newRow("404 with error page") << HostedFile::error(404, "<html>Not Found</html>") << false
                                         << DownloadError::Kind::HttpStatus
                                         << QStringLiteral("The server answered with HTTP status 404.")
                                         << std::optional<DownloadError::Kind>() << qint64(0);
    QTest::newRow("503 without body") << HostedFile::error(503, {}) << false << DownloadError::Kind::HttpStatus
                                      << QStringLiteral("The server answered with HTTP status 503.")
                                      << std::optional<DownloadError::Kind>() << qint64(0);

    // 600 KiB are announced and the connection ends after 200 KiB. The announced length alone
    // shows the gap, so this row needs no least.
    HostedFile dropped = HostedFile::generated(600 * 1024);
    dropped.dropAfter = 200 * 1024;
    QTest::newRow("connection dropped, length announced")
        << dropped << false << DownloadError::Kind::Transport << QString()
        << std::optional(DownloadError::Kind::Incomplete) << qint64(0);

    HostedFile droppedChunked = HostedFile::generated(600 * 1024, Framing::Chunked);
    droppedChunked.dropAfter = 200 * 1024;
    // Qt now and then takes a chunked body cut between two chunks for a whole one
    // (the close read before the reply's end was checked), so a chunked body is no
    // surer of its end than one without any length: the least catches it.
    QTest::newRow("connection dropped, chunked") << droppedChunked << false << DownloadError::Kind::Transport << QString()
                                                 << std::optional(DownloadError::Kind::Incomplete)
                                                 << qint64(droppedChunked.bodySize());

    QTest::newRow("server down") << HostedFile() << true << DownloadError::Kind::Transport << QString()
                                 << std::optional<DownloadError::Kind>() << qint64(0);
}

void TestNetworkAccessDownloadManager::failureLeavesNoFileAndKeepsOldModel()
{
    QFETCH(HostedFile, file);
    QFETCH(bool, serverDown);
    QFETCH(DownloadError::Kind, kind);
    QFETCH(QString, text);
    QFETCH(std::optional<DownloadError::Kind>, orKind);
    QFETCH(qint64, least);

    writeFile(destination(), "old model");
    m_host->serve(QStringLiteral("/model.bin"), file);
    // closedPort() is called only for the row that needs it; the other rows go to the running
    // host.
    const QUrl url = serverDown ? QUrl(QStringLiteral("http://127.0.0.1:%1/model.bin").arg(closedPort()))
                                : urlFor(QStringLiteral("/model.bin"));

    // The table writes "no least" as 0, which becomes an unset bound here. The chunked row gives
    // 614400.
    const DownloadSizeBounds bounds{.minBytes = least ? std::optional<std::int64_t>(least) : std::nullopt};
    const Outcome outcome = await(consume(m_manager.download(url, destination(), 148'000'000, bounds)));

    QVERIFY(outcome.error);
    // Accepts the second kind by making it the expected one. With any third kind the comparison
    // below still fails and names the first kind.
    if (orKind && outcome.error->kind == *orKind)
        kind = *orKind;
    QCOMPARE(outcome.error->kind, kind);
    QVERIFY(!outcome.error->description().isEmpty());
    if (!text.isEmpty())
        QCOMPARE(outcome.error->description(), text);
    // Strictly less: a failed download must not have reported the whole body as written.
    for (const DownloadProgress &progress : outcome.progress)
        QVERIFY(progress.bytesWritten < file.bodySize());
    QCOMPARE(readFile(destination()), QByteArray("old model"));
    QVERIFY(!QFile::exists(destination() + QStringLiteral(".part")));
}

void TestNetworkAccessDownloadManager::consumerEndingTheStreamCancelsTransfer_data()
{
    // Matched by text in the test body, where "drop" is the final else branch, so any unknown word
    // would also drop the stream.
    QTest::addColumn<QString>("how");
    QTest::newRow("stop token") << QStringLiteral("token");
    QTest::newRow("cancel()") << QStringLiteral("cancel");
    QTest::newRow("stream dropped") << QStringLiteral("drop");
}

void TestNetworkAccessDownloadManager::consumerEndingTheStreamCancelsTransfer()
{
    QFETCH(QString, how);

    // The host stops sending after 256 KiB of 2 MiB, so the transfer cannot finish by itself and
    // only the consumer can end it.
    HostedFile held = HostedFile::generated(2 * 1024 * 1024);
    held.pauseAfter = 256 * 1024;
    m_host->serve(QStringLiteral("/model.bin"), held);
    writeFile(destination(), "old model");

    // Held in an optional so that the "drop" row can destroy the stream with reset().
    std::optional<DownloadStream> stream = m_manager.download(urlFor(QStringLiteral("/model.bin")), destination(), {});
    // Wait until part of the body has been written to disk.
    std::int64_t written = 0;
    while (written < 256 * 1024) {
        auto event = await(stream->next());
        QVERIFY(event && *event);
        written = (*event)->bytesWritten;
    }
    QVERIFY(QFile::exists(destination() + QStringLiteral(".part")));
    QCOMPARE(m_host->openConnections(), 1);

    std::optional<DownloadEvent> after;
    if (how == u"token") {
        // The stop is requested before next() is called, so the call starts with a token that is
        // already stopped.
        std::stop_source stop;
        stop.request_stop();
        after = await(stream->next(stop.get_token()));
    } else if (how == u"cancel") {
        stream->cancel();
        after = await(stream->next());
    } else {
        stream.reset();
    }
    if (after) {
        QVERIFY(!*after);
        QCOMPARE(after->error().kind, DownloadError::Kind::Cancelled);
        QCOMPARE(after->error().description(), QStringLiteral("The download was cancelled."));
        // The cancellation is reported once as an error; after that the stream is at its end.
        QVERIFY(!await(stream->next()));
    }

    // The host learns of the closed connection only through the event loop, so this keeps the loop
    // running until the count drops to 0. The file checks follow once the connection is gone.
    QTRY_COMPARE(m_host->openConnections(), 0);
    QVERIFY(!QFile::exists(destination() + QStringLiteral(".part")));
    QCOMPARE(readFile(destination()), QByteArray("old model"));
}

// Both streams are created before either is read, and the failing one is drained first. Its 404
// must neither stop the slow transfer, 16 chunks of 4 KiB, nor leave a file at its own
// destination.
void TestNetworkAccessDownloadManager::downloadsRunIndependently()
{
    HostedFile slow = HostedFile::generated(64 * 1024, Framing::Chunked);
    slow.chunkSize = 4096;
    slow.chunkDelay = 1ms;
    m_host->serve(QStringLiteral("/slow.bin"), slow);
    m_host->serve(QStringLiteral("/missing-companion.json"), HostedFile::error(404, "gone"));

    const QString second = m_dir->filePath(QStringLiteral("models/other.json"));
    DownloadStream first = m_manager.download(urlFor(QStringLiteral("/slow.bin")), destination(), {});
    DownloadStream failing = m_manager.download(urlFor(QStringLiteral("/missing-companion.json")), second, {});

    const Outcome failed = await(consume(std::move(failing)));
    const Outcome stored = await(consume(std::move(first)));
    QVERIFY(failed.error);
    QVERIFY(!stored.error);
    QCOMPARE(readFile(destination()), FakeModelHost::generatedContent(64 * 1024));
    QVERIFY(!QFile::exists(second));
}

void TestNetworkAccessDownloadManager::neverStoresMoreThanTheFileMayHold_data()
{
    QTest::addColumn<HostedFile>("file");
    QTest::addColumn<bool>("refused");
    const std::int64_t endless = std::int64_t(1) << 40;

    // A host that announces far more than the model: refused before a byte is stored.
    HostedFile announced = HostedFile::generated(326 * 1024 * 1024);
    // The host holds back the body from the first byte, so the refusal can come only from the
    // announced length.
    announced.pauseAfter = 0;
    QTest::newRow("announced past the limit") << announced << true;
    // No length, and no end: held after 8 MiB, so only a cap ends it.
    HostedFile chunked = HostedFile::generated(endless, Framing::Chunked);
    chunked.pauseAfter = 8 * 1024 * 1024;
    QTest::newRow("chunked without end") << chunked << true;
    HostedFile closeDelimited = HostedFile::generated(endless, Framing::CloseDelimited);
    closeDelimited.pauseAfter = 8 * 1024 * 1024;
    QTest::newRow("close-delimited without end") << closeDelimited << true;
    // More body than announced: the transfer ends at the announced length.
    HostedFile longer = HostedFile::generated(3 * 1024 * 1024);
    // 512000 announced bytes lie below the limit of 1048576, although the 3 MiB body lies above
    // it. The download must succeed with just the first 512000 bytes.
    longer.announcedSize = 500 * 1024;
    QTest::newRow("body longer than announced") << longer << false;
}

void TestNetworkAccessDownloadManager::neverStoresMoreThanTheFileMayHold()
{
    QFETCH(HostedFile, file);
    QFETCH(bool, refused);
    // The expected error text below spells this limit out as 1048576, so a change here needs one
    // there. The hint of 900 KiB stays under it and gives no reason to refuse.
    const std::int64_t limit = 1024 * 1024;
    writeFile(destination(), "old model");
    m_host->serve(QStringLiteral("/model.bin"), file);

    const Outcome outcome =
        await(consume(m_manager.download(urlFor(QStringLiteral("/model.bin")), destination(), 900 * 1024,
                                         DownloadSizeBounds{.maxBytes = limit})));

    // Holds for refused rows too: no event may report more bytes than the limit, even if the host
    // has sent more.
    for (const DownloadProgress &progress : outcome.progress)
        QVERIFY(progress.bytesWritten <= limit);
    QVERIFY(!QFile::exists(destination() + QStringLiteral(".part")));
    if (!refused) {
        QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->description() : QString()));
        // Reads announcedSize without a check, so each row that is not refused has to set it.
        QCOMPARE(readFile(destination()), FakeModelHost::generatedContent(*file.announcedSize));
        return;
    }
    QVERIFY(outcome.error);
    QCOMPARE(outcome.error->kind, DownloadError::Kind::TooLarge);
    QCOMPARE(outcome.error->description(),
             QStringLiteral("The server sent more than the 1048576 bytes this file may have."));
    QCOMPARE(readFile(destination()), QByteArray("old model"));
}

void TestNetworkAccessDownloadManager::storedFileMustReachTheLeast_data()
{
    QTest::addColumn<HostedFile>("file");
    QTest::addColumn<QString>("refused"); // empty: stored
    QTest::addColumn<DownloadError::Kind>("kind");

    // Incomplete goes with bodies that came without a length, TooSmall with announced ones. For
    // rows that are stored the kind is not looked at.
    const auto incomplete = DownloadError::Kind::Incomplete;
    const auto tooSmall = DownloadError::Kind::TooSmall;
    // The least is 600 KiB of a 640 KiB file (the hint).
    QTest::newRow("chunked, whole") << HostedFile::generated(640 * 1024, Framing::Chunked) << QString() << incomplete;
    // The bound is inclusive: 614400 bytes are enough, even though the hint promised 655360.
    QTest::newRow("chunked, just the least")
        << HostedFile::generated(600 * 1024, Framing::Chunked) << QString() << incomplete;
    // 327680 bytes miss the least of 614400, but the message counts against the hint of 655360.
    QTest::newRow("chunked, ended at half")
        << HostedFile::generated(320 * 1024, Framing::Chunked)
        << QStringLiteral("The download ended after 327680 of 655360 bytes.") << incomplete;
    QTest::newRow("connection closed at half")
        << HostedFile::generated(320 * 1024, Framing::CloseDelimited)
        << QStringLiteral("The download ended after 327680 of 655360 bytes.") << incomplete;
    // 614399 bytes, one below the smallest size that is accepted.
    QTest::newRow("close-delimited, one byte short")
        << HostedFile::generated(600 * 1024 - 1, Framing::CloseDelimited)
        << QStringLiteral("The download ended after 614399 of 655360 bytes.") << incomplete;
    // A length the server announces does not make a file whole.
    QTest::newRow("announced, just the least") << HostedFile::generated(600 * 1024) << QString() << tooSmall;
    // All 1000 announced bytes arrive, so nothing was cut short; the least alone refuses the file.
    // This message names the least, not the hint.
    QTest::newRow("announced and met, below the least")
        << HostedFile::generated(1000)
        << QStringLiteral("The server offered 1000 bytes, less than the 614400 bytes a whole model has at the least.") << tooSmall;
    // The status is a success and the length is right, so only the size gives the page away. The
    // 54 bytes include the final newline.
    QTest::newRow("a 200 with an HTML page and its length")
        << HostedFile::bytes("<html><body>Please sign in to continue.</body></html>\n")
        << QStringLiteral("The server offered 54 bytes, less than the 614400 bytes a whole model has at the least.") << tooSmall;
}

void TestNetworkAccessDownloadManager::storedFileMustReachTheLeast()
{
    QFETCH(HostedFile, file);
    QFETCH(QString, refused);
    QFETCH(DownloadError::Kind, kind);
    file.chunkSize = 16 * 1024;
    writeFile(destination(), "old model");
    m_host->serve(QStringLiteral("/model.bin"), file);

    const Outcome outcome = await(consume(m_manager.download(urlFor(QStringLiteral("/model.bin")), destination(),
                                                             640 * 1024, DownloadSizeBounds{.minBytes = 600 * 1024})));

    QVERIFY(!QFile::exists(destination() + QStringLiteral(".part")));
    if (refused.isEmpty()) {
        QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->description() : QString()));
        QCOMPARE(readFile(destination()), FakeModelHost::generatedContent(file.bodySize()));
        return;
    }
    QVERIFY(outcome.error);
    QCOMPARE(outcome.error->kind, kind);
    QCOMPARE(outcome.error->description(), refused);
    QCOMPARE(readFile(destination()), QByteArray("old model"));
}

// Runs with a QCoreApplication, which gives the event loop that the sockets need without a
// display. The moc include after it is required because the Q_OBJECT class is declared in a source
// file.
QTEST_GUILESS_MAIN(TestNetworkAccessDownloadManager)
#include "tst_NetworkAccessDownloadManager.moc"
