// Files named in a reply, end to end: the real BotOrchestrator against the loopback
// Bot API and the fake agent bridge, with real files, links and FIFOs on disk.
#include "Tessivane/engine/BotOrchestrator.h"

#include "support/EngineHarness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace tessivane;
using namespace tessivane::test;

namespace {

// Builds a one-step scenario: on the start line the agent sends a single text delta with the path
// inside a file tag. A relative path such as "report.txt" goes in as it stands, so resolving it
// against the project is left to the engine.
Json replyNaming(const QString &path)
{
    const QString text = QStringLiteral("Here it is\n<file>%1</file>").arg(path);
    return Json{{"start", Json::array({Json{{"line", {{"type", "text_delta"}, {"text", text.toStdString()}}}}})}};
}

// Asks the server afresh on each call, which lets the QTRY macros poll it while uploads are still
// coming in.
QList<RecordedRequest> documents(EngineHarness &h)
{
    return h.server().requests(QStringLiteral("sendDocument"));
}

// Both refusals are compared whole with the texts sent to the chat, so a change of wording in the
// engine has to be made here too.
const QString kOutside = QStringLiteral("That file is outside the allowed directories. I can send files from the project directory or /tmp/.");
const QString kEscape = QStringLiteral("That path resolves to a location outside the project directory.");

} // namespace

class TestEngineFileReplies : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sendsAProjectFileAsADocument();
    void screenshotThenFilesInOrder();
    void refusedPaths_data();
    void refusedPaths();
};

void TestEngineFileReplies::sendsAProjectFileAsADocument()
{
    EngineHarness h;
    QFile file(h.projectDir() + QStringLiteral("/report.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("report body");
    // QFile buffers its writes; closing puts the 11 bytes on disk before the bot is asked to send
    // them. The same 11 is the size expected in the console line below.
    file.close();
    h.setScenario(replyNaming(QStringLiteral("report.txt")));
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("send it")));
    QTRY_COMPARE_WITH_TIMEOUT(documents(h).size(), 1, 10000);
    // Copies the parts out of the temporary list that documents() returns; iterators into that
    // temporary would dangle on the next line.
    const auto parts = documents(h).constFirst().parts;
    const auto part = std::find_if(parts.begin(), parts.end(), [](const MultipartPart &p) { return p.name == u"document"; });
    QVERIFY(part != parts.end());
    QCOMPARE(part->fileName.value_or(QString()), QStringLiteral("report.txt"));
    QCOMPARE(part->data, QByteArray("report body"));
    // The server sees the upload before the turn is over, so the console is read only once the
    // turn has ended.
    QTRY_VERIFY(!bot.engine->hasActiveTurn(111));
    QVERIFY(bot.consoleHas(QStringLiteral("[file] sent document chat=111 file=report.txt size=11")));
}

void TestEngineFileReplies::screenshotThenFilesInOrder()
{
    EngineHarness h;
    // Each file holds its own name, and is flushed and closed when the QFile leaves scope at the
    // end of each pass.
    for (const char *name : {"a.txt", "b.txt"}) {
        QFile file(h.projectDir() + u'/' + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(name);
    }
    // The screenshot tag stands last in the text although its document is expected first, so plain
    // reply order would fail the check on names[0].
    const QString text = QStringLiteral("Both files and the screen:\n<file>a.txt</file>\n<file>b.txt</file>\n"
                                        "<screenshot></screenshot>");
    h.setScenario(Json{{"start", Json::array({Json{{"line", {{"type", "text_delta"}, {"text", text.toStdString()}}}}})}});
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("show me")));
    // Three uploads: one screenshot and two files.
    QTRY_COMPARE_WITH_TIMEOUT(documents(h).size(), 3, 10000);
    QStringList names;
    for (const auto &request : documents(h)) {
        for (const auto &part : request.parts) {
            if (part.name == u"document")
                names << part.fileName.value_or(QString());
        }
    }
    // Screenshots come first, then the files in reply order.
    QCOMPARE(names.size(), 3);
    // The middle of the screenshot's name differs from run to run, so only its fixed start and end
    // are compared.
    QVERIFY2(names[0].startsWith(QStringLiteral("tessivane_screenshot_")) && names[0].endsWith(QStringLiteral(".png")),
             qPrintable(names[0]));
    QCOMPARE(names.mid(1), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
    // Developer mode: the session keyboard rides on the last document only.
    QVERIFY(!documents(h)[0].part(QStringLiteral("reply_markup")));
    QVERIFY(documents(h)[2].part(QStringLiteral("reply_markup")));
    const QString capturedLine = QStringLiteral("[screenshot] captured: ");
    QVERIFY(bot.consoleHas(capturedLine + QStringLiteral("/tmp/tessivane_screenshot_")));
    QTRY_VERIFY(!bot.engine->hasActiveTurn(111));
    // Sent, the picture of the screen leaves the disk.
    const auto line = std::find_if(bot.console.begin(), bot.console.end(),
                                   [&](const QString &l) { return l.startsWith(capturedLine); });
    // What follows the prefix on the console line is the full path of the picture; its last part
    // must equal the name that was uploaded.
    const QString captured = line->mid(capturedLine.size());
    QCOMPARE(QFileInfo(captured).fileName(), names[0]);
    // Polled, because the file may still be there for a moment after the turn has ended.
    QTRY_VERIFY(!QFileInfo::exists(captured));
}

// The kind tells refusedPaths() which obstacle to build, and the expected text is the whole
// message the chat must get.
void TestEngineFileReplies::refusedPaths_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");
    QTest::newRow("outside everything") << "passwd" << kOutside;
    // The %1 is filled in by the test with "pipe", so the message must show the bare name and not
    // the full path.
    QTest::newRow("fifo in /tmp") << "fifo" << QStringLiteral("Failed to send file: The file “%1” is not a regular file.");
    QTest::newRow("link out of the project") << "link" << kEscape;
    QTest::newRow("directory") << "directory" << QStringLiteral("That path is a directory, not a file.");
    QTest::newRow("missing") << "missing" << QStringLiteral("File not found at the specified path.");
}

void TestEngineFileReplies::refusedPaths()
{
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    EngineHarness h;
    // Lies under /tmp, which is an allowed place, so the pipe is refused for what it is and not
    // for where it is.
    QTemporaryDir scratch(QStringLiteral("/tmp/tessivane-fifo-XXXXXX"));
    QString path;
    if (kind == u"passwd") {
        path = QStringLiteral("/etc/passwd");
    } else if (kind == u"fifo") {
        path = scratch.path() + QStringLiteral("/pipe");
        // A blocking open of a FIFO for reading waits for a writer, and none ever comes here; a
        // refusal within the timeout shows the engine did not get stuck on it.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        expected = expected.arg(QStringLiteral("pipe"));
    } else if (kind == u"link") {
        // The name "users" lies inside the project and only its target does not. Checking the path
        // as written would let it through; it has to be resolved first.
        QVERIFY(QFile::link(QStringLiteral("/etc/passwd"), h.projectDir() + QStringLiteral("/users")));
        path = QStringLiteral("users");
    } else if (kind == u"directory") {
        QVERIFY(QDir(h.projectDir()).mkdir(QStringLiteral("src")));
        path = QStringLiteral("src");
    } else {
        path = QStringLiteral("nope.txt");
    }
    h.setScenario(replyNaming(path));
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("send it")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(expected), 10000);
    QTRY_VERIFY(!bot.engine->hasActiveTurn(111));
    // Checked after the turn has ended, when an upload that followed the refusal would already be
    // recorded.
    QVERIFY(documents(h).isEmpty());
}

QTEST_MAIN(TestEngineFileReplies)
#include "tst_EngineFileReplies.moc"
