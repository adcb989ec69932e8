// The journal of updates not yet handled, as a restart reads it back.
#include "Tessivane/telegram/UpdateJournal.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <set>

using namespace tessivane;

namespace {

// Builds a private message in which sender and chat share the id 5. The update goes through the
// real parser, and a parse failure aborts the run, since a helper that returns a value cannot use
// QVERIFY.
TGUpdate textUpdate(std::int64_t id)
{
    const Json json{{"update_id", id},
                    {"message",
                     {{"message_id", 1},
                      {"from", {{"id", 5}, {"is_bot", false}, {"first_name", "A"}}},
                      {"chat", {{"id", 5}, {"type", "private"}}},
                      {"date", 1},
                      // Quotes and a line break must not split the journal's line.
                      {"text", "hi \"there\"\nline two"}}}};
    auto update = TGUpdate::fromJson(json);
    if (!update)
        qFatal("bad update");
    return *update;
}

// A text from the user.
TGUpdate fromUser(std::int64_t id, std::int64_t userId)
{
    TGUpdate update = textUpdate(id);
    update.message->from->id = userId;
    // The chat no longer matches the sender, so a journal that judged by chat would ask about -100
    // and take the owner's updates for a stranger's.
    update.message->chat.id = -100;
    return update;
}

// Keeps the order in which open() is iterated, so comparing the list checks order as well as
// content.
QList<std::int64_t> openIds(const UpdateJournal &journal)
{
    QList<std::int64_t> ids;
    for (const auto &[id, update] : journal.open())
        ids << id;
    return ids;
}

// Counts line breaks, so an unfinished last line is not included. A file that cannot be opened
// gives -1, which no expected count can match.
int lineCount(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return int(file.readAll().count('\n'));
}

// The open updates as a reader from before notes reads the file: it knows
// "update" and "handled" lines and passes over any other.
std::set<std::int64_t> readWithoutNotes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    std::set<std::int64_t> open;
    for (const QByteArray &text : file.readAll().split('\n')) {
        // With exceptions off, a torn line or the empty piece after the last line break comes back
        // as discarded instead of throwing.
        const Json line = Json::parse(text.toStdString(), nullptr, false);
        if (line.is_discarded() || !line.is_object())
            continue;
        // The lines are replayed in file order, so a "handled" line takes out an update inserted
        // earlier. The integer check comes first because get() throws on other types such as text.
        if (const auto handled = line.find("handled"); handled != line.end() && handled->is_number_integer())
            open.erase(handled->get<std::int64_t>());
        else if (const auto update = line.find("update"); update != line.end() && update->is_object())
            open.insert(update->value("update_id", std::int64_t(0)));
    }
    return open;
}

} // namespace

class TestUpdateJournal : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void openUpdatesAreReadBackWhole();
    void aLineCutShortByACrashIsPassedOver();
    void pastTheBoundTheOldestAreDropped();
    void pastTheBoundStrangersGoFirst_data();
    void pastTheBoundStrangersGoFirst();
    void aJournalThatCannotBeWrittenSaysSoUntilItCanAgain();
    void growingJournalIsCompacted();
    void notesGoWithTheirUpdates_data();
    void notesGoWithTheirUpdates();
    void notesArePassedOverByAnOlderReader();

private:
    // One folder serves the whole run, so each test and data row needs a file name of its own;
    // otherwise a journal would read back another test's updates.
    QTemporaryDir m_dir;
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
};

void TestUpdateJournal::openUpdatesAreReadBackWhole()
{
    const QString file = path("round-trip.jsonl");
    {
        UpdateJournal journal(file);
        // With no file there yet, the journal starts empty and has no highest id.
        QVERIFY(!journal.highestId());
        journal.append({textUpdate(7), textUpdate(8)});
        journal.append({textUpdate(9)});
        QVERIFY(journal.remove(8));
        // The second removal finds nothing open under 8 and reports false.
        QVERIFY(!journal.remove(8));
        QVERIFY(journal.remove(9));
    }
    UpdateJournal again(file);
    QCOMPARE(openIds(again), (QList<std::int64_t>{7}));
    QCOMPARE(again.open().at(7), textUpdate(7));
    // The newest id is known even when it was handled.
    QCOMPARE(again.highestId(), std::optional<std::int64_t>(9));
}

void TestUpdateJournal::aLineCutShortByACrashIsPassedOver()
{
    const QString file = path("torn.jsonl");
    {
        UpdateJournal journal(file);
        journal.append({textUpdate(1), textUpdate(2)});
    }
    QFile raw(file);
    QVERIFY(raw.open(QIODevice::Append));
    // Stops in the middle of a key and without a line break, as an interrupted write would. Update
    // 4, appended below, must not run on from this text, or it would be lost with it.
    raw.write("{\"update\":{\"update_id\":3,\"mess");
    raw.close();
    UpdateJournal again(file);
    QCOMPARE(openIds(again), (QList<std::int64_t>{1, 2}));
    // Appending after the torn line still reads back.
    again.append({textUpdate(4)});
    QVERIFY(again.remove(1));
    // The journal in "again" is still alive here, so its append and removal must already be in the
    // file when those calls return, not only once it is destroyed.
    UpdateJournal third(file);
    QCOMPARE(openIds(third), (QList<std::int64_t>{2, 4}));
}

void TestUpdateJournal::pastTheBoundTheOldestAreDropped()
{
    const QString file = path("bounded.jsonl");
    QList<TGUpdate> many;
    // Two updates more than the bound. For a bound of N the ids run from 1 to N + 2, and dropping
    // 1 and 2 leaves 3 as the oldest.
    for (std::int64_t id = 1; id <= std::int64_t(UpdateJournal::maxOpen) + 2; ++id)
        many << textUpdate(id);
    std::vector<std::int64_t> dropped;
    {
        UpdateJournal journal(file);
        dropped = journal.append(many).dropped;
        QCOMPARE(journal.open().size(), UpdateJournal::maxOpen);
    }
    QCOMPARE(dropped, (std::vector<std::int64_t>{1, 2}));
    UpdateJournal again(file);
    QCOMPARE(again.open().size(), UpdateJournal::maxOpen);
    QCOMPARE(again.open().begin()->first, std::int64_t(3));
}

void TestUpdateJournal::pastTheBoundStrangersGoFirst_data()
{
    QTest::addColumn<std::int64_t>("firstStranger"); // updates from this id on come from strangers
    QTest::addColumn<QList<std::int64_t>>("dropped");
    constexpr auto full = std::int64_t(UpdateJournal::maxOpen);
    // Only update 1 is the owner's, so both places come from the oldest strangers, 2 and 3.
    QTest::newRow("a thousand and one strangers after the owner") << std::int64_t(2) << QList<std::int64_t>{2, 3};
    // The only stranger goes although it is the newest, and the owner's oldest makes up the second
    // place. The list is in id order, so 1 comes first.
    QTest::newRow("one stranger, newest") << full + 2 << QList<std::int64_t>{1, full + 2};
    // The first stranger's id would lie past the last update, so every update is the owner's and
    // plain age decides.
    QTest::newRow("no stranger: the oldest") << full + 3 << QList<std::int64_t>{1, 2};
}

// The owner's update stays when strangers' updates fill the journal.
void TestUpdateJournal::pastTheBoundStrangersGoFirst()
{
    QFETCH(std::int64_t, firstStranger);
    QFETCH(QList<std::int64_t>, dropped);
    constexpr std::int64_t kOwner = 5;
    const QString file = path(QTest::currentDataTag());
    QList<TGUpdate> many;
    // Strangers get a sender id of 9000 plus the update id, such as 9002 for update 2, so no two
    // share a sender and none equals the owner's 5.
    for (std::int64_t id = 1; id <= std::int64_t(UpdateJournal::maxOpen) + 2; ++id)
        many << fromUser(id, id >= firstStranger ? 9000 + id : kOwner);
    std::set<std::int64_t> open;
    {
        UpdateJournal journal(file);
        // Goes in by itself and without the owner check, so the next append has to weigh updates
        // that were already open along with the new ones.
        journal.append({many.first()});
        const auto appended = journal.append(many.mid(1), [](std::int64_t userId) { return userId == kOwner; });
        QCOMPARE(QList<std::int64_t>(appended.dropped.begin(), appended.dropped.end()), dropped);
        QCOMPARE(journal.open().size(), UpdateJournal::maxOpen);
    }
    UpdateJournal again(file);
    QCOMPARE(again.open().size(), UpdateJournal::maxOpen);
    for (const std::int64_t id : dropped)
        QVERIFY(!again.open().contains(id));
}

// The journal's path is taken by a folder (as a full disk or a read-only
// remount, every write fails): append says so, and once the file can be
// written again the next append puts every open update down.
void TestUpdateJournal::aJournalThatCannotBeWrittenSaysSoUntilItCanAgain()
{
    const QString file = path("taken.jsonl");
    // A folder at the journal's path cannot be opened for writing as a file.
    QVERIFY(QDir().mkpath(file));
    UpdateJournal journal(file);
    const auto first = journal.append({textUpdate(1), textUpdate(2)});
    QVERIFY(!first.kept);
    // Updates that could not be written stay open in memory and are listed as unkept.
    QCOMPARE(journal.unkept(), (std::set<std::int64_t>{1, 2}));
    QVERIFY2(journal.lastError().contains(QStringLiteral("taken.jsonl")), qPrintable(journal.lastError()));
    QVERIFY(!journal.append({textUpdate(3)}).kept);
    // Removal succeeds even though nothing can be written, and the update leaves the unkept set,
    // so it is not written later.
    QVERIFY(journal.remove(1));
    QCOMPARE(journal.unkept(), (std::set<std::int64_t>{2, 3}));

    QVERIFY(QDir(file).removeRecursively());
    QVERIFY(journal.append({textUpdate(4)}).kept);
    QVERIFY(journal.unkept().empty());
    QVERIFY(journal.remove(3));
    UpdateJournal again(file);
    // Updates 2 and 3 reached the file only with the append of 4. Since 3 was then removed, 2 and
    // 4 remain.
    QCOMPARE(openIds(again), (QList<std::int64_t>{2, 4}));
}

void TestUpdateJournal::growingJournalIsCompacted()
{
    const QString file = path("compacted.jsonl");
    UpdateJournal journal(file);
    // Without compaction this would come to 1199 lines: 600 updates and 599 removals, as only 300
    // stays open.
    for (std::int64_t id = 1; id <= 600; ++id) {
        journal.append({textUpdate(id)});
        if (id != 300)
            journal.remove(id);
    }
    journal.compactIfGrown();
    QCOMPARE(lineCount(file), 1);
    // Shows that writing goes on in the compacted file: one new line joins the one for 300.
    journal.append({textUpdate(601)});
    QCOMPARE(lineCount(file), 2);
    UpdateJournal again(file);
    QCOMPARE(openIds(again), (QList<std::int64_t>{300, 601}));
}

void TestUpdateJournal::notesGoWithTheirUpdates_data()
{
    QTest::addColumn<bool>("compacted");
    QTest::addColumn<bool>("handled");
    QTest::newRow("written, the last note counts") << false << false;
    QTest::newRow("compacted with its update") << true << false;
    QTest::newRow("gone with its handled update") << false << true;
    QTest::newRow("gone with its handled update, compacted") << true << true;
}

void TestUpdateJournal::notesGoWithTheirUpdates()
{
    QFETCH(bool, compacted);
    QFETCH(bool, handled);
    const QString file = path(QTest::currentDataTag());
    // A journal reads back whatever its file holds, so the row starts without one.
    QFile::remove(file);
    // The two notes differ only in last_message, which shows whether the later one replaced the
    // earlier.
    const Json first{{"session_point", {{"session_id", "s-1"}, {"last_message", "m-1"}}}};
    const Json last{{"session_point", {{"session_id", "s-1"}, {"last_message", "m-2"}}}};
    {
        UpdateJournal journal(file);
        journal.append({textUpdate(1), textUpdate(2)});
        QVERIFY(journal.annotate(1, first));
        QVERIFY(journal.annotate(1, last));
        // Only an open update takes a note.
        QVERIFY(!journal.annotate(7, first));
        QVERIFY(!journal.noteOf(7));
        QCOMPARE(journal.noteOf(1), std::optional<Json>(last));
        if (handled)
            QVERIFY(journal.remove(1));
        if (compacted) {
            QVERIFY(journal.compact());
            // An update and its note, each a line.
            QCOMPARE(lineCount(file), handled ? 1 : 3);
        }
    }
    UpdateJournal again(file);
    QCOMPARE(openIds(again), handled ? QList<std::int64_t>{2} : (QList<std::int64_t>{1, 2}));
    QCOMPARE(again.noteOf(1), handled ? std::nullopt : std::optional<Json>(last));
    QVERIFY(!again.noteOf(2));
}

// Notes are new to the journal: a reader from before them passes over their
// lines and finds the same updates open; ours passes over lines it does not know.
void TestUpdateJournal::notesArePassedOverByAnOlderReader()
{
    const QString file = path("older-reader.jsonl");
    // The null and the empty text must survive the round trip, as the note is compared whole
    // further down.
    const Json note{{"session_point", {{"session_id", nullptr}, {"last_message", ""}}}};
    {
        UpdateJournal journal(file);
        journal.append({textUpdate(1), textUpdate(2), textUpdate(3)});
        // A note's line must not carry an "update" object or an integer "handled", or the older
        // reader would take it for one of its own and report other updates as open.
        journal.annotate(2, note);
        journal.annotate(3, note);
        journal.remove(3);
    }
    QCOMPARE(readWithoutNotes(file), (std::set<std::int64_t>{1, 2}));
    QFile later(file);
    QVERIFY(later.open(QIODevice::Append));
    // A whole line of a kind the journal does not know. It names 2, whose note must still read
    // back unchanged.
    later.write("{\"mark\":2,\"value\":{}}\n");
    later.close();
    UpdateJournal again(file);
    QCOMPARE(openIds(again), (QList<std::int64_t>{1, 2}));
    QCOMPARE(again.noteOf(2), std::optional<Json>(note));
    // The unknown line does not stop later writes: the journal still takes a note, and the older
    // reader finds the same updates open.
    QVERIFY(again.annotate(1, note));
    QCOMPARE(readWithoutNotes(file), (std::set<std::int64_t>{1, 2}));
}

QTEST_GUILESS_MAIN(TestUpdateJournal)
#include "tst_UpdateJournal.moc"
