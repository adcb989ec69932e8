// Photos and documents end to end: the real BotOrchestrator against the loopback
// Bot API (getFile and the file download) and the fake agent bridge, staging into
// a real project folder.
#include "Tessivane/engine/BotOrchestrator.h"
#include "Tessivane/engine/MediaIngestionService.h"
#include "Tessivane/engine/PromptBuilder.h"

#include "support/EngineHarness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

using namespace tessivane;
using namespace tessivane::test;

namespace {

// The agent answers at once, waits for the note about the file, then ends.
Json waitingScenario()
{
    // The second delta is held back until a user_message line reaches the bridge. The joined text
    // "Receiving your file and read it." therefore appears in the chat only after the note about
    // the file was delivered, and the tests wait for that text as their signal.
    return Json{{"start", Json::array({Json{{"line", {{"type", "text_delta"}, {"text", "Receiving your file"}}}},
                                       Json{{"await", "user_message"}},
                                       Json{{"line", {{"type", "text_delta"}, {"text", " and read it."}}}}})}};
}

// Wraps the sizes in a private message from user 111. The message id is ten times the update id,
// so update 1 carries message 10.
Json photoMessage(std::int64_t updateId, const Json &sizes, const std::optional<QString> &caption)
{
    Json message = {{"message_id", updateId * 10},
                    {"from", {{"id", 111}, {"is_bot", false}, {"first_name", "Ann"}}},
                    {"chat", {{"id", 111}, {"type", "private"}}},
                    {"date", 1767000000},
                    {"photo", sizes}};
    // Without a caption the key is left out altogether, which is not the same as an empty caption.
    if (caption)
        message["caption"] = caption->toStdString();
    return Json{{"update_id", updateId}, {"message", message}};
}

// Reuses the photo message for sender, chat and caption, then swaps the photo key for a document,
// so the two kinds differ in nothing else.
Json documentMessage(std::int64_t updateId, const Json &document, const std::optional<QString> &caption)
{
    Json update = photoMessage(updateId, Json::array(), caption);
    update["message"].erase("photo");
    update["message"]["document"] = document;
    return update;
}

// The unique id is the file id with "u-" in front: "big" becomes "u-big", and it is this one that
// shows up in the staged file's name. With no size given, file_size is missing from the JSON.
Json photoSize(const QString &id, int width, int height, std::optional<qint64> size)
{
    Json json = {{"file_id", id.toStdString()}, {"file_unique_id", ("u-" + id).toStdString()}, {"width", width}, {"height", height}};
    if (size)
        json["file_size"] = *size;
    return json;
}

// getFile answers with downloads/<file_id>; the file itself is set by the test.
void serveFiles(EngineHarness &h)
{
    // The path is derived from the requested id, so a test that stores "downloads/big" gets its
    // file only if the engine asked for the id "big".
    h.server().setHandler(QStringLiteral("getFile"), [](const RecordedRequest &request) {
        const std::string id = request.params.value("file_id", Json("")).get<std::string>();
        return FakeReply::ok(Json{{"file_id", id}, {"file_unique_id", "u-" + id}, {"file_path", "downloads/" + id}});
    });
}

// Picks the user_message lines out of everything the bridge read on its standard input and returns
// just their text, in the order recorded.
QStringList userMessages(const EngineHarness &h)
{
    QStringList messages;
    for (const Json &entry : h.bridgeRecord()) {
        if (entry.value("kind", "") != "stdin")
            continue;
        // With exceptions switched off, a line that is not JSON comes back as discarded and is
        // skipped below instead of throwing.
        const Json line = Json::parse(entry.value("line", ""), nullptr, false);
        if (!line.is_discarded() && line.value("type", "") == "user_message")
            messages << QString::fromStdString(line.value("message", ""));
    }
    return messages;
}

// A file that can't be opened gives an empty array, so comparing it with a non-empty body fails
// the check and needs no separate test for existence.
QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Moves access and modification time back by whole hours: 49 gives a file stamped 176400 seconds
// ago. With AT_SYMLINK_NOFOLLOW a link gets the old date itself and its target keeps its own.
void setAge(const QString &path, qint64 hours)
{
    const timespec when = {time(nullptr) - time_t(hours * 3600), 0};
    const timespec times[2] = {when, when};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Creates the missing parent folders first. The data is flushed when the QFile is destroyed on
// return, which is why setAge() has to come after this call: a later flush would make the file new
// again.
void writeFile(const QString &path, const QByteArray &data)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
}

} // namespace

class TestEngineMedia : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void staged_data();
    void staged();
    void refusedInTheChat_data();
    void refusedInTheChat();
    void failuresReachTheAgent_data();
    void failuresReachTheAgent();
    void stopSweepsOnlyOldStagedFiles();
    void sweepAfterStagingRunsOnceAnHour();
    void aSweepIsBoundedInAPlantedFolder();
    void documentTypesAndNames_data();
    void documentTypesAndNames();
};

// The staged path is made of the chat id as a folder, then the kind, the unique id and the
// extension of the file's name: chat 111, "photo", "u-big" and "photo.jpg" give
// 111/photo-u-big.jpg.
void TestEngineMedia::staged_data()
{
    QTest::addColumn<bool>("isPhoto");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("expectedPath");
    QTest::addColumn<QString>("expectedNote");
    // The caption has spaces around it and the note must carry it trimmed. The 2048 bytes
    // announced for the chosen size read as "2 KB".
    QTest::newRow("photo, largest size, caption")
        << true << QStringLiteral("  what is this?  ") << QStringLiteral(".tessivane/telegram-media/111/photo-u-big.jpg")
        << PromptBuilder::fileTransferNote(QStringLiteral("photo"), QStringLiteral("photo.jpg"), QStringLiteral("2 KB"),
                                           QStringLiteral("what is this?"));
    // The null caption stands for none at all. The document in the test announces no file_size,
    // hence "unknown size" in the note.
    QTest::newRow("document without caption")
        << false << QString() << QStringLiteral(".tessivane/telegram-media/111/document-u-doc1.md")
        << PromptBuilder::fileTransferNote(QStringLiteral("document (text/markdown)"), QStringLiteral("my notes.md"),
                                           QStringLiteral("unknown size"), std::nullopt);
}

void TestEngineMedia::staged()
{
    QFETCH(bool, isPhoto);
    QFETCH(QString, caption);
    QFETCH(QString, expectedPath);
    QFETCH(QString, expectedNote);
    EngineHarness h;
    serveFiles(h);
    h.setScenario(waitingScenario());
    // The photo body is as long as the size announced for "big", 2048 bytes.
    const QByteArray body = isPhoto ? QByteArray(2048, 'p') : QByteArray("# Notes\nremember the milk\n");
    h.server().setFile(isPhoto ? QStringLiteral("downloads/big") : QStringLiteral("downloads/doc1"), body);
    // Tests for null, not for empty: only the row built with QString() sends a message without a
    // caption key.
    const std::optional<QString> sent = caption.isNull() ? std::nullopt : std::optional<QString>(caption);
    RunningEngine bot(h, h.config());
    if (isPhoto) {
        // "big" and "same" tie, both in bytes and in area, since 800 x 600 and 600 x 800 are
        // 480000 pixels each. The expected path names "big", so the earlier one wins a tie. Only
        // downloads/big is served, and any other choice would find no file.
        const Json sizes = Json::array({photoSize(QStringLiteral("small"), 90, 90, 100),
                                        photoSize(QStringLiteral("big"), 800, 600, 2048),
                                        photoSize(QStringLiteral("same"), 600, 800, 2048)});
        h.server().queueUpdate(photoMessage(1, sizes, sent));
    } else {
        h.server().queueUpdate(documentMessage(
            1, Json{{"file_id", "doc1"}, {"file_unique_id", "u-doc1"}, {"file_name", "my notes.md"}, {"mime_type", "text/markdown"}},
            sent));
    }
    QTRY_VERIFY_WITH_TIMEOUT(h.editedTexts().contains(QStringLiteral("Receiving your file and read it.")), 10000);
    QCOMPARE(contentsOf(h.projectDir() + u'/' + expectedPath), body);
    // The turn started on the transfer note, before the file was there.
    QCOMPARE(h.bridgePrompts().size(), 1);
    // Only the end of the prompt is compared, which leaves room for whatever the engine puts
    // before the note.
    QVERIFY(h.bridgePrompts().constFirst().endsWith(expectedNote));
    const QString request = caption.trimmed();
    // The ready note repeats the trimmed caption, so the agent has the request at hand again when
    // the file arrives; without a caption it gets nullopt, not an empty string.
    QCOMPARE(userMessages(h),
             QStringList{PromptBuilder::fileReadyNote(expectedPath, request.isEmpty() ? std::nullopt : std::optional(request))});
    QVERIFY(bot.consoleHas(isPhoto ? QStringLiteral("[media] photo received chat=111 variants=3")
                                   : QStringLiteral("[media] document received chat=111 file=my notes.md")));
    // Nothing but the staged file is left in the folder.
    QCOMPARE(QDir(QFileInfo(h.projectDir() + u'/' + expectedPath).absolutePath())
                 .entryList(QDir::Files | QDir::Hidden | QDir::System).size(),
             1);
}

// Each size is one byte over its limit: 10 x 1024 x 1024 + 1 is 10485761, and 20 x 1024 x 1024 + 1
// is 20971521.
void TestEngineMedia::refusedInTheChat_data()
{
    QTest::addColumn<bool>("isPhoto");
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<QString>("expected");
    QTest::newRow("photo over 10 MB") << true << qint64(10485761)
                                      << QStringLiteral("Photo is too large (max 10 MB). Please send a smaller one.");
    QTest::newRow("document over 20 MB") << false << qint64(20971521) << QStringLiteral("Document is too large (max 20 MB).");
}

// No file is stored on the server here: the announced size alone has to be enough for the refusal.
void TestEngineMedia::refusedInTheChat()
{
    QFETCH(bool, isPhoto);
    QFETCH(qint64, announced);
    QFETCH(QString, expected);
    EngineHarness h;
    serveFiles(h);
    RunningEngine bot(h, h.config());
    if (isPhoto)
        h.server().queueUpdate(photoMessage(1, Json::array({photoSize(QStringLiteral("p"), 4000, 3000, announced)}), std::nullopt));
    else
        h.server().queueUpdate(documentMessage(
            1, Json{{"file_id", "d"}, {"file_unique_id", "u-d"}, {"file_name", "big.txt"}, {"file_size", announced}}, std::nullopt));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(expected), 10000);
    QTRY_VERIFY(!bot.engine->hasActiveTurn(111));
    // Neither the agent was started nor getFile called, so the refusal cost no turn and no
    // download.
    QCOMPARE(h.bridgeLaunches(), 0);
    QVERIFY(h.server().requests(QStringLiteral("getFile")).isEmpty());
}

// Unlike the sizes refused in the chat, these faults come to light after the turn has begun, so
// the reason goes to the agent as a note.
void TestEngineMedia::failuresReachTheAgent_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    QTest::newRow("unsupported type")
        << "zip" << QStringLiteral("Unsupported document type for notes.zip (application/zip). Please send a text/code/pdf document.");
    // The document carries no file_size, so nothing can be refused up front; the limit is met only
    // when 20971521 bytes come down.
    QTest::newRow("bigger than announced")
        << "big" << QStringLiteral("Document is too large. Max allowed size is 20 MB.");
    QTest::newRow("staging folder is a link")
        << "link" << QStringLiteral("I couldn't stage that file for Claude. Please try again.");
}

void TestEngineMedia::failuresReachTheAgent()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    EngineHarness h;
    serveFiles(h);
    h.setScenario(waitingScenario());
    // Target of the planted link. It must stay empty in every row, and in the link row that shows
    // nothing was written through the link.
    QTemporaryDir elsewhere;
    Json document = {{"file_id", "d"}, {"file_unique_id", "u-d"}, {"file_name", "notes.txt"}, {"mime_type", "text/plain"}};
    h.server().setFile(QStringLiteral("downloads/d"), "plain text");
    if (fault == u"zip") {
        // Only name and type change; the server still holds plain text, so the refusal rests on
        // what the message says about the file.
        document["file_name"] = "notes.zip";
        document["mime_type"] = "application/zip";
    } else if (fault == u"big") {
        h.server().setFile(QStringLiteral("downloads/d"), QByteArray(20971521, 'x'));
    } else {
        // Only the parent folder is made, because the staging folder itself has to be free for the
        // link that takes its place.
        QVERIFY(QDir(h.projectDir()).mkpath(QStringLiteral(".tessivane")));
        QVERIFY(QFile::link(elsewhere.path(), h.projectDir() + QStringLiteral("/.tessivane/telegram-media")));
    }
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(documentMessage(1, document, std::nullopt));
    QTRY_VERIFY_WITH_TIMEOUT(h.editedTexts().contains(QStringLiteral("Receiving your file and read it.")), 20000);
    // One note and no other: a failed file must not be followed by a ready note.
    QCOMPARE(userMessages(h), QStringList{PromptBuilder::fileFailedNote(reason)});
    QVERIFY(QDir(elsewhere.path()).isEmpty());
    // The check follows links, so it would also notice a chat folder made inside the link's
    // target.
    QVERIFY(!QFileInfo::exists(h.projectDir() + QStringLiteral("/.tessivane/telegram-media/111")));
}

// Files are set up on both sides of every rule of the sweep: old and recent, visible and hidden,
// inside the staging folder and outside it, real and linked. Only the old, visible, regular files
// inside may go.
void TestEngineMedia::stopSweepsOnlyOldStagedFiles()
{
    EngineHarness h;
    QTemporaryDir outside;
    const QString media = h.projectDir() + QStringLiteral("/.tessivane/telegram-media");
    const QString old = media + QStringLiteral("/111/photo-old.jpg");
    const QString oldInGroup = media + QStringLiteral("/-42/document-old.txt");
    const QString recent = media + QStringLiteral("/111/photo-recent.jpg");
    const QString hidden = media + QStringLiteral("/111/.keep");
    const QString outsideFile = outside.filePath(QStringLiteral("precious.txt"));
    const QString elsewhere = h.projectDir() + QStringLiteral("/old-notes.txt");
    for (const QString &path : {old, oldInGroup, recent, hidden, outsideFile, elsewhere})
        writeFile(path, "x");
    QVERIFY(QFile::link(outsideFile, media + QStringLiteral("/111/link.jpg")));
    // Leads to the folder that holds precious.txt. That file is given an old date too, so a sweep
    // that followed links would delete it and fail the test.
    QVERIFY(QFile::link(outside.path(), media + QStringLiteral("/linked-folder")));
    for (const QString &path : {old, oldInGroup, hidden, outsideFile, elsewhere, media + QStringLiteral("/111/link.jpg")})
        setAge(path, 49);
    // 47 hours against 49 for the others, so the two ages lie one hour on either side of a 48 hour
    // limit.
    setAge(recent, 47);

    RunningEngine bot(h, h.config());
    // The checks follow without any waiting, so the sweep has to be finished by the time stop()
    // returns.
    bot.stop();
    QVERIFY(!QFileInfo::exists(old));
    QVERIFY(!QFileInfo::exists(oldInGroup));
    for (const QString &path : {recent, hidden, outsideFile, elsewhere})
        QVERIFY2(QFileInfo::exists(path), qPrintable(path));
    // Asks about the link itself. QFileInfo::exists() would follow it and report on the target
    // instead.
    QVERIFY(QFileInfo(media + QStringLiteral("/111/link.jpg")).isSymLink());
    // Folders stay, even when emptied.
    QVERIFY(QFileInfo(media + QStringLiteral("/-42")).isDir());
}

void TestEngineMedia::sweepAfterStagingRunsOnceAnHour()
{
    QTemporaryDir project;
    // The time of the last sweep is shared by all services in the process, so one made by an
    // earlier test could make the first sweep here count as not due.
    MediaIngestionService::resetSweepClockForTesting();
    QStringList lines;
    // Staging and sweeping need no Bot API, hence the null pointer. The numbers are the photo
    // limit, the document limit and the age in hours, and the callback collects the log lines.
    const MediaIngestionService first(nullptr, project.path(), 10485760, 20971520, 48, [&](QString l) { lines << l; });
    const MediaIngestionService second(nullptr, project.path());
    const QString stale = project.filePath(QStringLiteral(".tessivane/telegram-media/5/photo-stale.jpg"));

    // The slash in the id becomes an underscore; kept as it is, "a/b" would add a folder level
    // below the chat's own. The three bytes of "one" are the bytes=3 in the log line.
    const auto staged = first.stageFile(5, QStringLiteral("photo"), QStringLiteral("a/b"), QStringLiteral("photo.jpg"), "one");
    QCOMPARE(staged.value_or(QString()), QStringLiteral(".tessivane/telegram-media/5/photo-a_b.jpg"));
    QCOMPARE(lines, QStringList{QStringLiteral("[media] staged type=photo path=.tessivane/telegram-media/5/photo-a_b.jpg bytes=3")});
    writeFile(stale, "old");
    setAge(stale, 49);
    // The first call after the reset is due. Staging a file just before did not use up the hour,
    // otherwise the stale file would still be there.
    QVERIFY(first.cleanupStaleMediaIfDue().has_value());
    QVERIFY(!QFileInfo::exists(stale));

    // Within the hour neither this service nor another bot's sweeps again.
    writeFile(stale, "old");
    setAge(stale, 49);
    // A call that is not due still returns a value: skipping the sweep counts as success, and only
    // the file left on disk shows that nothing was swept.
    QVERIFY(second.cleanupStaleMediaIfDue().has_value());
    QVERIFY(first.cleanupStaleMediaIfDue().has_value());
    QVERIFY(QFileInfo::exists(stale));

    // The same file again replaces the first, through a new file, owner-only.
    QVERIFY(first.stageFile(5, QStringLiteral("photo"), QStringLiteral("a/b"), QStringLiteral("photo.jpg"), "two").has_value());
    const QString path = project.filePath(QStringLiteral(".tessivane/telegram-media/5/photo-a_b.jpg"));
    QCOMPARE(contentsOf(path), QByteArray("two"));
    struct stat status {};
    // lstat does not follow links, so the mode compared is that of the entry itself. The mask
    // keeps the permission bits and drops the file type.
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, mode_t(0600));
    // Leaves the shared clock as a later test needs it, with the next sweep due.
    MediaIngestionService::resetSweepClockForTesting();
}

// A cloned project may hold a staging folder of any size or depth: one sweep
// looks at a bounded number of entries and goes a bounded depth down.
void TestEngineMedia::aSweepIsBoundedInAPlantedFolder()
{
    QTemporaryDir project;
    const QString media = project.filePath(QStringLiteral(".tessivane/telegram-media"));
    // With 50 files more than one sweep may look at, at least 50 must survive. The folder itself
    // may count as an entry too, so the check below asks for 50 or more and not for exactly 50.
    const int planted = int(MediaIngestionService::kMaxSweepEntries) + 50;
    QVERIFY(QDir().mkpath(media + QStringLiteral("/111")));
    for (int i = 0; i < planted; ++i) {
        const QString path = QStringLiteral("%1/111/old-%2.jpg").arg(media).arg(i);
        writeFile(path, "x");
        setAge(path, 49);
    }
    // This static call sweeps at once, whatever the hourly clock says; otherwise the second call
    // further down would remove nothing.
    MediaIngestionService::cleanupStaleMedia(project.path(), 48);
    const qsizetype left = QDir(media + QStringLiteral("/111")).entryList(QDir::Files).size();
    // The upper bound matters as much as the lower: a sweep that gave up on a big folder without
    // deleting anything would also leave at least 50.
    QVERIFY2(left >= 50 && left < planted, qPrintable(QString::number(left)));

    QTemporaryDir nested;
    const QString nestedMedia = nested.filePath(QStringLiteral(".tessivane/telegram-media"));
    // Two folders down, against ten for the deep file. The depth limit lies somewhere between, and
    // the test does not fix where.
    const QString shallow = nestedMedia + QStringLiteral("/a/b/old.jpg");
    const QString deep = nestedMedia + QStringLiteral("/a/b/c/d/e/f/g/h/i/j/old.jpg");
    for (const QString &path : {shallow, deep}) {
        writeFile(path, "x");
        setAge(path, 49);
    }
    MediaIngestionService::cleanupStaleMedia(nested.path(), 48);
    QVERIFY(!QFileInfo::exists(shallow));
    QVERIFY(QFileInfo::exists(deep));
}

// The staged name keeps only the extension of the original name, in its own case; the rest comes
// from the kind and the id. Rows that are refused leave it empty, since the test returns before
// staging.
void TestEngineMedia::documentTypesAndNames_data()
{
    QTest::addColumn<QString>("mime");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("supported");
    QTest::addColumn<QString>("stagedName");
    // The type alone is enough here. "script" has no extension, so the staged name has none
    // either.
    QTest::newRow("text mime, any name") << "text/x-python" << "script" << true << "document-id";
    // Types are matched without regard to case. The spaces and brackets of the name do not reach
    // the disk.
    QTest::newRow("listed mime in capitals") << "Application/PDF" << "my report (final).PDF" << true << "document-id.PDF";
    // The type says nothing useful, so the extension decides, and it too is matched without regard
    // to case.
    QTest::newRow("extension in capitals") << "application/octet-stream" << "README.MD" << true << "document-id.MD";
    QTest::newRow("zip") << "application/zip" << "notes.zip" << false << "";
    QTest::newRow("no name, no mime") << "" << "" << false << "";
    QTest::newRow("unnamed text") << "text/plain" << "" << true << "document-id.txt";
}

void TestEngineMedia::documentTypesAndNames()
{
    QFETCH(QString, mime);
    QFETCH(QString, name);
    QFETCH(bool, supported);
    QFETCH(QString, stagedName);
    // Turns an empty column into nullopt, the way a message without that field would look to the
    // service.
    const auto optional = [](const QString &s) { return s.isEmpty() ? std::nullopt : std::optional<QString>(s); };
    QCOMPARE(MediaIngestionService::isSupportedDocument(optional(mime), optional(name)), supported);
    if (!supported) {
        // The order of arguments is swapped between the two calls: isSupportedDocument() takes the
        // type first, unsupportedDocumentType() the name.
        const auto error = MediaIngestionError::unsupportedDocumentType(optional(name), optional(mime));
        // With neither name nor type the text falls back to "document (unknown)"; the zip row
        // gives "notes.zip (application/zip)". Only the start is compared, as a hint on what to
        // send follows.
        QVERIFY(error.userFacingMessage().startsWith(QStringLiteral("Unsupported document type for %1 (%2).")
                                                         .arg(optional(name).value_or(QStringLiteral("document")),
                                                              optional(mime).value_or(QStringLiteral("unknown")))));
        return;
    }
    QTemporaryDir project;
    const MediaIngestionService service(nullptr, project.path());
    // A group's chat id is negative, and its minus sign is kept in the folder name. A document
    // without a name is staged as document.txt, which is where the last row's .txt comes from.
    const auto staged = service.stageFile(-42, QStringLiteral("document"), QStringLiteral("id"),
                                          optional(name).value_or(QStringLiteral("document.txt")), "x");
    QCOMPARE(staged.value_or(QString()), QStringLiteral(".tessivane/telegram-media/-42/") + stagedName);
}

QTEST_MAIN(TestEngineMedia)
#include "tst_EngineMedia.moc"
