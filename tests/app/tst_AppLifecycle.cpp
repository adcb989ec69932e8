#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/app/AppDelegate.h"
#include "Tessivane/app/SingleInstance.h"
#include "Tessivane/app/SleepWatcher.h"
#include "Tessivane/app/StaleProcessCleanup.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/fleet/BotManager.h"

#include "support/TestSupport.h"

#include <QCoro/QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tessivane;

namespace {

// Run as a separate process because signals, kills and exit codes cannot be tried on the test
// itself. The tests follow it by what it prints, such as "primary", "secondary" or "terminated".
const QString kInstanceChild = QStringLiteral(TESSIVANE_BINARY_DIR "/tessivane_instance_child");

// Waits until the child has printed `text`; what it printed is kept in `seen`.
bool waitForOutput(QProcess &process, const QByteArray &text, QByteArray *seen = nullptr)
{
    // Reading drains the process, so a call judges only what arrived since the last read. Text
    // that comes in together with the match is lost to later calls unless `seen` takes it.
    QByteArray output;
    const bool found = QTest::qWaitFor([&] {
        output += process.readAllStandardOutput();
        return output.contains(text);
    }, 60000);
    // Filled on a timeout too, so a caller can still look at what did arrive.
    if (seen)
        *seen = output;
    return found;
}

// True while the process exists and has not ended. A missing /proc entry means it ended and was
// reaped; state Z means it ended and its parent has not collected it yet.
bool isAlive(qint64 pid)
{
    // A zombie child still has its /proc entry; its state is what tells.
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = status.readAll();
    // The program name stands in parentheses and may hold spaces or a ')' itself, so the last ')'
    // is the one to count from. In "4242 (sleep) Z 1" it is at index 11, and the state letter is
    // at 13.
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) != "Z";
}

// A long-running child whose command line looks like `program args…`: a symlink
// named as the program to `target`.
std::unique_ptr<QProcess> startAs(const QString &folder, const QString &program, const QString &target,
                                  const QStringList &args, std::function<void()> modifier = {})
{
    // Starting through the link puts the helper's name into the command line while the code that
    // runs is the target's. The link stays in `folder`, which must outlive the start.
    const QString link = folder + u'/' + program;
    QFile::link(target, link);
    auto process = std::make_unique<QProcess>();
    // The modifier runs in the child between fork and exec, so it can change the child's user
    // without touching the test process.
    if (modifier)
        process->setChildProcessModifier(modifier);
    process->start(link, args);
    // The process id is only valid once the child has started, and callers read it right away.
    process->waitForStarted();
    return process;
}

// Stands in for logind on the test's private bus: hands out delay inhibitors as
// pipes whose far end tells when the app let go of them.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // Only the read ends are still ours here; the write ends were passed on to whoever asked for
    // an inhibitor.
    ~FakeLogind() override
    {
        for (int fd : m_readEnds)
            ::close(fd);
    }
    // One entry per Inhibit call, in the order what, who, why, mode.
    QList<QStringList> calls;

    // Whether the inhibitor handed out `index`-th is still held by someone.
    bool isHeld(int index) const
    {
        // With no wait, poll finds nothing on a pipe whose write end is still open, which counts
        // as held. Once the last write end closes, poll reports the hang-up and read returns 0,
        // the end of the file. Calling read without the poll would block for as long as the
        // inhibitor is held.
        pollfd entry{m_readEnds.at(index), POLLIN, 0};
        if (::poll(&entry, 1, 0) <= 0)
            return true;
        char byte;
        return ::read(m_readEnds.at(index), &byte, 1) != 0;
    }

public Q_SLOTS:
    // Exported as a D-Bus method under the interface named in the class info, so its name and
    // argument order have to match what logind's callers send.
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why,
                                    const QString &mode)
    {
        // Recorded before the pipe is made, so a call counts even when no descriptor can be handed
        // out.
        calls << QStringList{what, who, why, mode};
        int ends[2];
        // Close-on-exec keeps children started meanwhile from inheriting an end; a stray copy of
        // the write end would make the inhibitor look held after the app let go.
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return {};
        m_readEnds << ends[0];
        // The wrapper duplicates the descriptor, so ours is closed straight after. If it stayed
        // open, this process would hold a write end itself and isHeld could never turn false.
        QDBusUnixFileDescriptor handed(ends[1]);
        ::close(ends[1]);
        return handed;
    }

private:
    // In the order the inhibitors were handed out, which is the index isHeld takes. Owned here
    // until the destructor closes them.
    QList<int> m_readEnds;
};

// Lets a test decide when a waiting coroutine goes on. The signal is not remembered, so open()
// must come after the coroutine has begun to wait.
class Gate : public QObject {
    Q_OBJECT
public:
    void open() { Q_EMIT opened(); }
Q_SIGNALS:
    void opened();
};

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills the
// table for the test of the same name, which then runs once per row.
class TestAppLifecycle : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pidLines_data();
    void pidLines();
    void staleHelpersAreKilledAndNothingElse();
    void unreadableFileStaysAndNothingIsSignalled();
    void processOfAnotherUserIsLeftAlone();
    void pidFileOfTheWrongKindIsLeftAlone_data();
    void pidFileOfTheWrongKindIsLeftAlone();
    void helperStartedAfterTheFileWasWrittenIsLeftAlone();
    void fallbackRuntimeFolderMustBeOurs_data();
    void fallbackRuntimeFolderMustBeOurs();

    void secondCopyHandsOverAndQuits_data();
    void secondCopyHandsOverAndQuits();
    void copiesStartedTogetherAgreeOnOne();
    void crashedCopyLeavesNoStaleClaim();
    void overlongMessageIsDropped();
    void connectionOpenAtCloseTakesNothing_data();
    void connectionOpenAtCloseTakesNothing();
    void sigtermQuitsThroughTheEventLoop();
    void secondSignalEndsTheQuitAtOnce_data();
    void secondSignalEndsTheQuitAtOnce();

    void sleepIsHeldBackUntilTheNoticesAreOut();
    void wakeTakesANewInhibitor();
    void noBusMeansNoNoticesAndNoError();
    void delegateRecordsLifecycleEvents();
};

void TestAppLifecycle::pidLines_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QList<qint32>>("pids");
    // The empty line, the one with a leading space and the word are skipped without ending the
    // parse, and the last line counts even without a newline: 123 and 789 remain.
    QTest::newRow("the example") << QByteArray("123\n\n 456\nabc\n789") << QList<qint32>{123, 789};
    // Parsing keeps zero and negative numbers, so refusing to signal them is left to the clean-up
    // that uses the list.
    QTest::newRow("signs") << QByteArray("+12\n-1\n0\n") << QList<qint32>{12, -1, 0};
    // Only the newline ends a line, so the first one reads "12\r", which is no number.
    QTest::newRow("carriage return") << QByteArray("12\r\n34\n") << QList<qint32>{34};
    // The first is the largest signed 32-bit value. The other two lie one past either end and are
    // dropped; wrapped around, 2147483648 would have come out as -2147483648.
    QTest::newRow("past 32 bits") << QByteArray("2147483647\n2147483648\n-2147483649\n")
                                  << QList<qint32>{2147483647};
    QTest::newRow("sign alone") << QByteArray("+\n-\n") << QList<qint32>{};
    QTest::newRow("trailing space") << QByteArray("12 \n") << QList<qint32>{};
    QTest::newRow("empty") << QByteArray() << QList<qint32>{};
}

void TestAppLifecycle::pidLines()
{
    QFETCH(QByteArray, text);
    QFETCH(QList<qint32>, pids);
    QCOMPARE(StaleProcessCleanup::parsePids(text), pids);
}

// Lists real helpers among lines that must not be acted on, and checks both sides: the listed
// helpers go, the bystanders and the test itself live on.
void TestAppLifecycle::staleHelpersAreKilledAndNothingElse()
{
    test::ScopedHome home;
    QTemporaryDir bin;
    const QString sleepPath = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    const QString nodePath = QStandardPaths::findExecutable(QStringLiteral("node"));
    QVERIFY(!nodePath.isEmpty());

    // Two of the helpers are recognised by program name alone; the node one below only counts
    // because of the script it runs.
    auto piper = startAs(bin.path(), QStringLiteral("piper"), sleepPath, {QStringLiteral("60")});
    auto ffmpeg = startAs(bin.path(), QStringLiteral("ffmpeg"), sleepPath, {QStringLiteral("60")});
    const QString bridge = bin.path() + QStringLiteral("/agent-bridge.js");
    QFile script(bridge);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("setInterval(() => {}, 1000);\n");
    script.close();
    QProcess node;
    node.start(nodePath, {bridge});
    QVERIFY(node.waitForStarted());
    QProcess otherNode; // node, but not running our bridge
    otherNode.start(nodePath, {QStringLiteral("-e"), QStringLiteral("setInterval(() => {}, 1000)")});
    QVERIFY(otherNode.waitForStarted());
    QProcess plain; // ours, but no helper
    plain.start(sleepPath, {QStringLiteral("60")});
    QVERIFY(plain.waitForStarted());

    QDir().mkpath(Paths::tessivaneDir());
    QFile file(Paths::runningPidsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QList<qint64> helpers{piper->processId(), ffmpeg->processId(), node.processId()};
    // Beside the children, the list holds values that would be disastrous to signal: -1 reaches
    // every process allowed, 0 the caller's own process group, 1 is init, and %2 is this test. The
    // space before %1 is deliberate and makes piper's line invalid.
    file.write(QStringLiteral("-1\n0\n %1\nabc\n%2\n1\n%3\n%4\n%5\n%6\n")
                   .arg(piper->processId())
                   .arg(QCoreApplication::applicationPid())
                   .arg(plain.processId())
                   .arg(otherNode.processId())
                   .arg(ffmpeg->processId())
                   .arg(node.processId())
                   .toUtf8());
    // Written after the children started, so they are older than the file. A helper younger than
    // the list is spared, as a later test shows.
    file.close();

    StaleProcessCleanup::run(Paths::runningPidsFile());

    // " 456"-style lines are not pids: piper is listed only that way.
    QTRY_VERIFY(!isAlive(ffmpeg->processId()));
    // The kill takes effect a moment later, so the deaths are waited for. The survivors are looked
    // at only afterwards, when a wrong signal would have had time to land too.
    QTRY_VERIFY(!isAlive(node.processId()));
    QVERIFY(isAlive(piper->processId()));
    QVERIFY(isAlive(plain.processId()));
    QVERIFY(isAlive(otherNode.processId()));
    QVERIFY(!QFile::exists(Paths::runningPidsFile()));

    // Killing a child that is already gone does nothing; waiting for it still collects it.
    for (QProcess *process : {piper.get(), ffmpeg.get(), &node, &otherNode, &plain}) {
        process->kill();
        process->waitForFinished();
    }
}

void TestAppLifecycle::unreadableFileStaysAndNothingIsSignalled()
{
    test::ScopedHome home;
    QTemporaryDir bin;
    auto ffmpeg = startAs(bin.path(), QStringLiteral("ffmpeg"), QStandardPaths::findExecutable(QStringLiteral("sleep")),
                          {QStringLiteral("60")});
    QDir().mkpath(Paths::tessivaneDir());
    QFile file(Paths::runningPidsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The first line is a valid helper pid, but the bytes after it are not UTF-8. The file is
    // refused as a whole, not used up to the bad line.
    file.write(QByteArray::number(ffmpeg->processId()) + "\n\xff\xfe\n");
    file.close();

    StaleProcessCleanup::run(Paths::runningPidsFile());
    // Nothing is expected to happen, so there is nothing to wait for; the pause gives a mistaken
    // signal time to show.
    QTest::qWait(100);
    QVERIFY(isAlive(ffmpeg->processId()));
    QVERIFY(QFile::exists(Paths::runningPidsFile()));
    ffmpeg->kill();
    ffmpeg->waitForFinished();

    // An empty file is still removed.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.close();
    StaleProcessCleanup::run(Paths::runningPidsFile());
    QVERIFY(!QFile::exists(Paths::runningPidsFile()));
}

void TestAppLifecycle::processOfAnotherUserIsLeftAlone()
{
    // Only root may switch a child to another user, and root is also the one whose kill would
    // succeed, so the process survives only if the clean-up spares it.
    if (::geteuid() != 0)
        QSKIP("needs root to start a process as another user");
    test::ScopedHome home;
    QTemporaryDir bin;
    // A temporary folder is open to its owner alone. The other user needs to pass through it to
    // run the program behind the link.
    QFile::setPermissions(bin.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadOther | QFileDevice::ExeOther);
    auto foreign = startAs(bin.path(), QStringLiteral("piper"), QStandardPaths::findExecutable(QStringLiteral("sleep")),
                           {QStringLiteral("60")}, [] {
                               // The group goes first, because after giving up root the child may
                               // no longer change it. If either call fails the child exits instead
                               // of running on as root.
                               if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                                   ::_exit(99);
                           });
    // Makes sure the switch and the start worked; a child that had died at once would prove
    // nothing below.
    QVERIFY(isAlive(foreign->processId()));
    QDir().mkpath(Paths::tessivaneDir());
    QFile file(Paths::runningPidsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::number(foreign->processId()) + "\n");
    file.close();

    StaleProcessCleanup::run(Paths::runningPidsFile());
    QTest::qWait(100);
    QVERIFY(isAlive(foreign->processId()));
    foreign->kill();
    foreign->waitForFinished();
}

void TestAppLifecycle::pidFileOfTheWrongKindIsLeftAlone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a FIFO no one writes to") << QStringLiteral("fifo");
    QTest::newRow("a link to a list") << QStringLiteral("link");
    QTest::newRow("a huge file") << QStringLiteral("huge");
}

// In the link and huge cases the helper's real pid is there to be found, so its survival shows
// that the content was not acted on. The FIFO case is about not hanging.
void TestAppLifecycle::pidFileOfTheWrongKindIsLeftAlone()
{
    QFETCH(QString, kind);
    test::ScopedHome home;
    QTemporaryDir bin;
    auto ffmpeg = startAs(bin.path(), QStringLiteral("ffmpeg"), QStandardPaths::findExecutable(QStringLiteral("sleep")),
                          {QStringLiteral("60")});
    QDir().mkpath(Paths::tessivaneDir());
    const QString path = Paths::runningPidsFile();
    const QByteArray list = QByteArray::number(ffmpeg->processId()) + "\n";
    if (kind == u"fifo") {
        // Opening a FIFO for reading normally blocks until someone opens it for writing, which no
        // one does here.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == u"link") {
        QFile target(bin.filePath(QStringLiteral("list.txt")));
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.write(list);
        target.close();
        QVERIFY(QFile::link(target.fileName(), path));
    } else {
        // The helper's line first, then far more than any list of ours (sparse on disk).
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(list);
        // Growing the file fills it with zero bytes. The valid first line remains, so reading just
        // the beginning would be enough to kill the helper.
        QVERIFY(file.resize(64 * 1024 * 1024));
        file.close();
    }

    // The start-up never waits on it: the clean-up runs on a thread of its own here,
    // and a writer that would free a blocked open comes only after the verdict.
    std::atomic<bool> done = false;
    std::thread cleanup([&] {
        StaleProcessCleanup::run(path);
        done = true;
    });
    const bool returned = QTest::qWaitFor([&] { return done.load(); }, 60000);
    if (!returned) {
        // If the clean-up is stuck opening the FIFO, a writer frees it. Without a reader, the
        // non-blocking open fails at once instead of hanging the test as well.
        const int writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    }
    // Joined before the verdict: a failed check returns from the function, and destroying a thread
    // that is still joinable ends the whole program.
    cleanup.join();
    QVERIFY2(returned, "the clean-up blocked on the file");
    QTest::qWait(100);
    QVERIFY(isAlive(ffmpeg->processId()));
    // exists() follows a link to its target, so the link itself is asked for first.
    QVERIFY(QFileInfo(path).isSymLink() || QFileInfo::exists(path));
    ffmpeg->kill();
    ffmpeg->waitForFinished();
}

void TestAppLifecycle::helperStartedAfterTheFileWasWrittenIsLeftAlone()
{
    // The pid was listed by a run long ago; the helper holding it now is a new one.
    test::ScopedHome home;
    QTemporaryDir bin;
    const QString sleepPath = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    auto piper = startAs(bin.path(), QStringLiteral("piper"), sleepPath, {QStringLiteral("60")});
    auto ffmpeg = startAs(bin.path(), QStringLiteral("ffmpeg"), sleepPath, {QStringLiteral("60")});
    QDir().mkpath(Paths::tessivaneDir());
    QFile file(Paths::runningPidsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::number(piper->processId()) + "\n");
    file.close();
    // The time is set on an open handle after the content was written and closed, since a later
    // write would move it back to now.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    file.close();

    // Both helpers started seconds ago. The first is compared with an hour ago; the second with
    // one second ahead, because the clock is cut to whole seconds: a start at 100.7 checked at
    // 100.9 would otherwise be compared with 100.
    QVERIFY(!StaleProcessCleanup::startedBefore(qint32(piper->processId()), double(QDateTime::currentSecsSinceEpoch() - 3600)));
    QVERIFY(StaleProcessCleanup::startedBefore(qint32(ffmpeg->processId()), double(QDateTime::currentSecsSinceEpoch() + 1)));
    StaleProcessCleanup::run(Paths::runningPidsFile());
    QTest::qWait(100);
    QVERIFY(isAlive(piper->processId()));
    // The list is removed even though its one entry was spared.
    QVERIFY(!QFile::exists(Paths::runningPidsFile()));

    // Listed after it started: that one goes.
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Writing again sets the file's time to now, later than ffmpeg's start, so this entry is
    // believed.
    file.write(QByteArray::number(ffmpeg->processId()) + "\n");
    file.close();
    StaleProcessCleanup::run(Paths::runningPidsFile());
    QTRY_VERIFY(!isAlive(ffmpeg->processId()));

    piper->kill();
    piper->waitForFinished();
    ffmpeg->waitForFinished();
}

void TestAppLifecycle::fallbackRuntimeFolderMustBeOurs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("another user's folder") << QStringLiteral("foreign");
    QTest::newRow("ours, open to everyone") << QStringLiteral("open");
    QTest::newRow("a link to a private folder") << QStringLiteral("link");
}

void TestAppLifecycle::fallbackRuntimeFolderMustBeOurs()
{
    // No runtime folder from the session: the fallback under the temp folder is
    // used only when it is a real folder of ours that no one else may enter.
    QFETCH(QString, kind);
    if (kind == u"foreign" && ::geteuid() != 0)
        QSKIP("needs root to make a folder of another user");
    QTemporaryDir temp;
    // Kept so that later tests see the environment as it was. The variables apply to the whole
    // process and have to be set before defaultSocketPath() reads them.
    const QByteArray previousTemp = qgetenv("TMPDIR");
    const QByteArray previousRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    qunsetenv("XDG_RUNTIME_DIR");
    const QString fallback = temp.path() + QStringLiteral("/tessivane-%1").arg(::getuid());
    const QByteArray fallbackName = QFile::encodeName(fallback);
    if (kind == u"link") {
        QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("elsewhere"))));
        ::chmod(QFile::encodeName(temp.filePath(QStringLiteral("elsewhere"))).constData(), 0700);
        QVERIFY(QFile::link(temp.filePath(QStringLiteral("elsewhere")), fallback));
    } else {
        QCOMPARE(::mkdir(fallbackName.constData(), 0700), 0);
        // The mode given to mkdir is cut down by the umask, so the folder is opened to everyone in
        // a second step.
        QCOMPARE(::chmod(fallbackName.constData(), 0777), 0);
        if (kind == u"foreign")
            QCOMPARE(::chown(fallbackName.constData(), 65534, 65534), 0);
    }
    const QString socketPath = SingleInstance::defaultSocketPath();
    QVERIFY(socketPath.startsWith(fallback));
    {
        SingleInstance first(socketPath);
        // A refused folder does not stop the app: the claim still answers Primary, only without a
        // socket that other copies could find.
        QCOMPARE(first.claim(), SingleInstance::Role::Primary);
        // It runs alone: nothing of ours was put where another may reach it.
        QVERIFY(!QFileInfo::exists(fallback + QStringLiteral("/tessivane")));
        QVERIFY(!QFileInfo::exists(temp.filePath(QStringLiteral("elsewhere/tessivane"))));
    }
    // A null value means the variable was not set before, so it is unset again and not left behind
    // empty.
    if (previousTemp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", previousTemp);
    if (!previousRuntime.isNull())
        qputenv("XDG_RUNTIME_DIR", previousRuntime);

    // A fallback that is not there yet is made ours and used.
    QTemporaryDir fresh;
    qputenv("TMPDIR", QFile::encodeName(fresh.path()));
    qunsetenv("XDG_RUNTIME_DIR");
    // Asked for again because the path follows the temporary folder, which has just changed.
    const QString freshPath = SingleInstance::defaultSocketPath();
    {
        SingleInstance first(freshPath);
        QCOMPARE(first.claim(), SingleInstance::Role::Primary);
        QVERIFY(QFileInfo::exists(freshPath));
        // The first one is still alive and listening, so this claim from the same process has to
        // yield. Both end with the block, before the folder under them is removed.
        SingleInstance second(freshPath);
        QCOMPARE(second.claim(), SingleInstance::Role::Secondary);
    }
    if (previousTemp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", previousTemp);
    if (!previousRuntime.isNull())
        qputenv("XDG_RUNTIME_DIR", previousRuntime);
}

void TestAppLifecycle::secondCopyHandsOverAndQuits_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("delivered");
    // The second column is the line the first copy prints; an empty one means that it prints
    // nothing. The escape %20 has to arrive as it was given.
    QTest::newRow("activation") << QStringList{} << QStringLiteral("activate");
    QTest::newRow("sign-in callback") << QStringList{QStringLiteral("tessivane://auth-callback?code=a%20b&x=1")}
                                      << QStringLiteral("url tessivane://auth-callback?code=a%20b&x=1");
    // A URL parser would put the host in lower case, so this row fails if the link is rebuilt from
    // its parts on the way.
    QTest::newRow("other host kept as given")
        << QStringList{QStringLiteral("tessivane://Auth-Callback?code=1")}
        << QStringLiteral("url tessivane://Auth-Callback?code=1");
    QTest::newRow("not our scheme") << QStringList{QStringLiteral("https://example.com/")} << QString();
    QTest::newRow("unicode") << QStringList{QStringLiteral("tessivane://x/\u00e9")}
                             << QStringLiteral("url tessivane://x/\u00e9");
}

void TestAppLifecycle::secondCopyHandsOverAndQuits()
{
    QFETCH(QStringList, args);
    QFETCH(QString, delivered);
    QTemporaryDir runtime;
    const QString socketPath = runtime.path() + QStringLiteral("/tessivane/instance");

    QProcess first;
    first.start(kInstanceChild, {socketPath});
    QVERIFY(first.waitForStarted());
    // Without this wait the second copy could claim the socket first and the roles would be
    // swapped.
    QVERIFY(waitForOutput(first, "primary"));

    QProcess second;
    second.start(kInstanceChild, QStringList{socketPath} + args);
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardOutput().trimmed(), QByteArray("secondary"));

    QByteArray output;
    if (delivered.isEmpty()) {
        // No message is due, so a fixed wait stands in for an arrival.
        QTest::qWait(300);
        output = first.readAllStandardOutput();
        QCOMPARE(output, QByteArray());
    } else {
        QVERIFY(waitForOutput(first, "\n", &output));
        QCOMPARE(QString::fromUtf8(output.trimmed()), delivered);
    }
    QVERIFY(first.state() == QProcess::Running);
    first.terminate();
    QVERIFY(first.waitForFinished());
}

// The copies are started without waiting for one another, so their claims truly compete.
void TestAppLifecycle::copiesStartedTogetherAgreeOnOne()
{
    QTemporaryDir runtime;
    const QString socketPath = runtime.path() + QStringLiteral("/tessivane/instance");
    std::vector<std::unique_ptr<QProcess>> copies;
    for (int i = 0; i < 4; ++i) {
        copies.push_back(std::make_unique<QProcess>());
        copies.back()->start(kInstanceChild, {socketPath});
    }
    int primaries = 0;
    for (auto &copy : copies) {
        QByteArray output;
        QVERIFY(waitForOutput(*copy, "\n", &output));
        if (output.contains("primary"))
            ++primaries;
        else
            QCOMPARE(output.trimmed(), QByteArray("secondary"));
    }
    QCOMPARE(primaries, 1);
    // Ended only after every copy has answered. A primary that left earlier would free the claim,
    // and a later copy could rightly become a second one.
    for (auto &copy : copies) {
        copy->terminate();
        copy->waitForFinished();
    }
}

void TestAppLifecycle::crashedCopyLeavesNoStaleClaim()
{
    QTemporaryDir runtime;
    const QString socketPath = runtime.path() + QStringLiteral("/tessivane/instance");
    QProcess first;
    first.start(kInstanceChild, {socketPath});
    QVERIFY(waitForOutput(first, "primary"));
    // kill() gives the child no chance to tidy up, so its socket file is left lying there. The
    // next check confirms that, as the claim after it would otherwise prove nothing.
    first.kill();
    QVERIFY(first.waitForFinished());
    QVERIFY(QFile::exists(socketPath));

    QProcess next;
    next.start(kInstanceChild, {socketPath});
    QVERIFY(waitForOutput(next, "primary"));
    next.terminate();
    QVERIFY(next.waitForFinished());
}

void TestAppLifecycle::overlongMessageIsDropped()
{
    QTemporaryDir runtime;
    const QString socketPath = runtime.path() + QStringLiteral("/tessivane/instance");
    SingleInstance instance(socketPath);
    QCOMPARE(instance.claim(), SingleInstance::Role::Primary);
    QSignalSpy links(&instance, &SingleInstance::urlReceived);

    QLocalSocket client;
    client.connectToServer(socketPath);
    QVERIFY(client.waitForConnected());
    // The filler alone is as long as the limit; the 31 characters before it carry the message past
    // it whatever the limit is.
    client.write("tessivane://auth-callback?code=" + QByteArray(SingleInstance::kMaxMessage, 'a') + "\n");
    // The server hangs up on the sender. Only after that does the absence of a link mean that it
    // was dropped and not merely still on its way.
    QTRY_VERIFY(client.state() != QLocalSocket::ConnectedState);
    QCOMPARE(links.size(), 0);

    // The folder and the socket are the user's alone.
    QCOMPARE(QFileInfo(QFileInfo(socketPath).path()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());

    // A short one after it still arrives.
    QLocalSocket second;
    second.connectToServer(socketPath);
    QVERIFY(second.waitForConnected());
    second.write("tessivane://auth-callback?code=1\n");
    QTRY_COMPARE(links.size(), 1);
    QCOMPARE(links.first().first().toString(), QStringLiteral("tessivane://auth-callback?code=1"));
}

void TestAppLifecycle::connectionOpenAtCloseTakesNothing_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("link") << QByteArray("tessivane://auth-callback?code=late\n");
    QTest::newRow("activation") << QByteArray("activate\n");
}

void TestAppLifecycle::connectionOpenAtCloseTakesNothing()
{
    QFETCH(QByteArray, message);
    QTemporaryDir runtime;
    const QString socketPath = runtime.path() + QStringLiteral("/tessivane/instance");
    SingleInstance instance(socketPath);
    QCOMPARE(instance.claim(), SingleInstance::Role::Primary);
    QSignalSpy links(&instance, &SingleInstance::urlReceived);
    QSignalSpy activations(&instance, &SingleInstance::activationRequested);

    // A copy connected just before the quit began, and sends its message after.
    QLocalSocket client;
    client.connectToServer(socketPath);
    QVERIFY(client.waitForConnected());
    QTRY_VERIFY(!instance.findChildren<QLocalSocket *>().isEmpty()); // taken by the server
    // The connection is already accepted at this point, so closing has to silence it as well as
    // stop new ones.
    instance.close();
    client.write(message);
    client.flush();
    QTRY_VERIFY(client.state() != QLocalSocket::ConnectedState);
    QTest::qWait(100);
    QCOMPARE(links.size(), 0);
    QCOMPARE(activations.size(), 0);
}

void TestAppLifecycle::sigtermQuitsThroughTheEventLoop()
{
    QTemporaryDir runtime;
    QProcess copy;
    copy.start(kInstanceChild, {runtime.path() + QStringLiteral("/tessivane/instance")});
    QVERIFY(waitForOutput(copy, "primary"));
    for (int signal : {SIGTERM}) {
        ::kill(pid_t(copy.processId()), signal);
        QVERIFY(copy.waitForFinished());
        // A signal left to its default action would show as a crash. A normal exit means that the
        // program caught it and left through its own code.
        QCOMPARE(copy.exitStatus(), QProcess::NormalExit);
        QCOMPARE(copy.readAllStandardOutput().trimmed(), QByteArray("terminated"));
    }
    // The same socket path is claimed anew, so the copy that quit must not stand in the way of the
    // next one.
    copy.start(kInstanceChild, {runtime.path() + QStringLiteral("/tessivane/instance")});
    QVERIFY(waitForOutput(copy, "primary"));
    ::kill(pid_t(copy.processId()), SIGINT);
    QVERIFY(copy.waitForFinished());
    QCOMPARE(copy.exitStatus(), QProcess::NormalExit);
    QCOMPARE(copy.readAllStandardOutput().trimmed(), QByteArray("terminated"));
}

void TestAppLifecycle::secondSignalEndsTheQuitAtOnce_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::newRow("Ctrl+C twice") << int(SIGINT) << int(SIGINT);
    QTest::newRow("SIGTERM twice") << int(SIGTERM) << int(SIGTERM);
    QTest::newRow("SIGTERM, then Ctrl+C") << int(SIGTERM) << int(SIGINT);
}

void TestAppLifecycle::secondSignalEndsTheQuitAtOnce()
{
    // A quit that would wait a minute on its bots; the second signal cuts it short.
    QFETCH(int, first);
    QFETCH(int, second);
    QTemporaryDir runtime;
    QProcess copy;
    copy.start(kInstanceChild, {QStringLiteral("--slow-quit"), runtime.path() + QStringLiteral("/tessivane/instance")});
    QVERIFY(waitForOutput(copy, "primary"));
    ::kill(pid_t(copy.processId()), first);
    // Printed once the quit has begun, so the second signal is sure to land inside it. Sent
    // earlier, it could arrive before the first was handled.
    QVERIFY(waitForOutput(copy, "terminated"));
    QVERIFY(copy.state() == QProcess::Running);
    ::kill(pid_t(copy.processId()), second);
    QVERIFY2(copy.waitForFinished(60000), "the second signal did not end the quit");
    QCOMPARE(copy.exitStatus(), QProcess::NormalExit);
    // Follows the shell's convention and counts the second signal, not the first: SIGTERM then
    // Ctrl+C gives 128 + 2 = 130, SIGTERM twice 128 + 15 = 143.
    QCOMPARE(copy.exitCode(), 128 + second);
    QVERIFY(!copy.readAllStandardOutput().contains("stopped"));
}

namespace {

struct FakeLogindOnBus {
    // A connection of its own, apart from the shared session bus one the watcher uses, so calls
    // and signals really travel over the bus although both ends live in this process.
    FakeLogindOnBus()
        : bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-logind")))
    {
        // The object is exported before the name is taken, so whoever sees the name can already
        // call it.
        bus.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind, QDBusConnection::ExportAllSlots);
        // False when there is no bus or the name is already owned; tests that depend on it check
        // it first.
        registered = bus.registerService(QStringLiteral("org.freedesktop.login1"));
    }
    ~FakeLogindOnBus()
    {
        bus.unregisterService(QStringLiteral("org.freedesktop.login1"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
    }
    // Sends what logind announces around a sleep: true just before it, false after waking.
    void prepareForSleep(bool sleeping)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << sleeping;
        bus.send(signal);
    }
    FakeLogind logind;
    QDBusConnection bus;
    bool registered = false;
};

} // namespace

void TestAppLifecycle::sleepIsHeldBackUntilTheNoticesAreOut()
{
    FakeLogindOnBus fake;
    QVERIFY(fake.registered);
    Gate noticesOut;
    bool sleepStarted = false;
    SleepWatcher watcher(
        QDBusConnection::sessionBus(),
        [&]() -> QCoro::Task<> {
            sleepStarted = true;
            // Stands for notices still being sent: the coroutine stays suspended here until the
            // test opens the gate.
            co_await qCoro(&noticesOut, &Gate::opened);
        },
        [] {});
    QVERIFY(watcher.isWatching());
    QTRY_VERIFY(watcher.holdsInhibitor());
    QCOMPARE(fake.logind.calls.size(), 1);
    const QStringList call = fake.logind.calls.first();
    QCOMPARE(call.at(0), QStringLiteral("sleep"));
    QCOMPARE(call.at(1), QStringLiteral("Tessivane"));
    // A delay inhibitor only postpones the sleep for a limited time, where a block would forbid
    // it. The reason text, at index 2, is left unchecked.
    QCOMPARE(call.at(3), QStringLiteral("delay"));
    QVERIFY(fake.logind.isHeld(0));

    fake.prepareForSleep(true);
    QTRY_VERIFY(sleepStarted);
    // Time enough for a watcher that lets go too early to be caught while the notices are still
    // pending.
    QTest::qWait(100);
    QVERIFY(fake.logind.isHeld(0));

    noticesOut.open();
    // Seen from the far end of the pipe, which shows that no copy of the descriptor is left open
    // anywhere.
    QTRY_VERIFY(!fake.logind.isHeld(0));
    QVERIFY(!watcher.holdsInhibitor());
}

void TestAppLifecycle::wakeTakesANewInhibitor()
{
    FakeLogindOnBus fake;
    int wakes = 0;
    SleepWatcher watcher(
        QDBusConnection::sessionBus(), []() -> QCoro::Task<> { co_return; }, [&] { ++wakes; });
    QTRY_VERIFY(watcher.holdsInhibitor());
    // The notices end at once here, so the inhibitor is released without anything else to wait
    // for. That release is awaited before the wake is sent.
    fake.prepareForSleep(true);
    QTRY_VERIFY(!fake.logind.isHeld(0));
    fake.prepareForSleep(false);
    QTRY_COMPARE(wakes, 1);
    QTRY_VERIFY(watcher.holdsInhibitor());
    // One inhibitor serves one sleep. The second call is a fresh one, at index 1, and is held for
    // the next sleep.
    QCOMPARE(fake.logind.calls.size(), 2);
    QVERIFY(fake.logind.isHeld(1));
}

void TestAppLifecycle::noBusMeansNoNoticesAndNoError()
{
    // A connection name that was never opened gives a disconnected bus, as on a system without
    // D-Bus.
    SleepWatcher watcher(
        QDBusConnection(QStringLiteral("no such bus")), []() -> QCoro::Task<> { co_return; }, [] {});
    QVERIFY(!watcher.isWatching());
    QVERIFY(!watcher.holdsInhibitor());
}

void TestAppLifecycle::delegateRecordsLifecycleEvents()
{
    test::ScopedHome home;
    FakeLogindOnBus fake;
    MockAnalyticsTracking analytics;
    // Declared before the delegate and so destroyed after it, which keeps the manager valid for as
    // long as the delegate exists.
    BotManager manager([] { return true; }, std::make_shared<NetworkAccessFetcher>(), nullptr);
    AppDelegate delegate(analytics);
    delegate.launch(QDBusConnection::sessionBus());
    // The request for an inhibitor shows that the delegate has reached the bus, so the signals
    // below have a listener.
    QTRY_COMPARE(fake.logind.calls.size(), 1);

    // Before the window's content appears only the events are recorded.
    fake.prepareForSleep(true);
    QTRY_COMPARE(analytics.eventNames(), QStringList({QStringLiteral("App Launched"), QStringLiteral("App Sleep")}));
    delegate.setBotManager(&manager);
    fake.prepareForSleep(false);
    // With the manager now set, a wake still adds exactly one event to the two before it.
    QTRY_COMPARE(analytics.eventNames().size(), 3);
    QCOMPARE(analytics.eventNames().last(), QStringLiteral("App Wake"));

    // Termination is a coroutine; it is run to its end here before the last event is read.
    test::await(delegate.terminate());
    QCOMPARE(analytics.eventNames().last(), QStringLiteral("App Terminated"));
}

// Supplies main() and the application object that timers, child processes and D-Bus depend on. The
// generated moc code is included after it because the Q_OBJECT classes are declared in this source
// file, not in a header.
QTEST_MAIN(TestAppLifecycle)
#include "tst_AppLifecycle.moc"
