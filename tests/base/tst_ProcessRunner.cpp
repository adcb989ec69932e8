/*
 * Runs real child processes through runProcess() and checks the ProcessResult that comes back: how
 * the run ended, its exit code or signal, and both output streams. Most cases hand a small script
 * to /bin/sh, and the script itself stages the situation, such as a crash, a background process
 * left behind or a child deaf to SIGTERM. Where a process beyond the direct child matters, the
 * script writes its pid to a file in a temporary folder, and the test probes that pid once the run
 * has ended. The time limits are fractions of a second, while the scripts they cut would run for
 * minutes or without end.
 */
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/base/ProcessRunner.h"

#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>

using namespace tessivane;
using namespace std::chrono_literals;

namespace {

ProcessRequest shell(const QString &script)
{
    // The shell is the program under test here, on purpose.
    ProcessRequest request;
    request.program = QStringLiteral("/bin/sh");
    request.arguments = {QStringLiteral("-c"), script};
    return request;
}

// Signal 0 delivers nothing; it only asks whether the pid can be signalled. A process that has
// ended but is not yet reaped still counts as alive, so a caller expecting a death must retry. The
// pid must be above 0, since 0 would address the test's own process group.
bool pidAlive(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0;
}

} // namespace

class TestProcessRunner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void exitStatusAndOutput_data();
    void exitStatusAndOutput();
    void argumentsAreNotInterpreted();
    void stdinEnvironmentAndWorkingFolder();
    void missingProgramFailsToStart();
    void timeLimitEndsTheWholeGroup();
    void stubbornChildIsKilledAfterGrace();
    void stopTokenEndsTheRun();
    void outputBeyondTheLimitIsDropped();
    void groupEndsWithTheChildWhenAsked_data();
    void groupEndsWithTheChildWhenAsked();
};

void TestProcessRunner::exitStatusAndOutput_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("end");
    // Holds the exit code, or the signal number in a row that ends in Crashed.
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("success") << "echo hello; echo oops >&2" << int(ProcessResult::End::Exited) << 0
                             << QByteArray("hello\n") << QByteArray("oops\n");
    QTest::newRow("failure code") << "printf x; exit 3" << int(ProcessResult::End::Exited) << 3 << QByteArray("x")
                                  << QByteArray();
    // $$ is the shell's own pid, so the shell itself dies by the signal. Had a child of the shell
    // died instead, the shell would have reported it as an ordinary exit code above 128.
    QTest::newRow("killed by signal") << "kill -SEGV $$" << int(ProcessResult::End::Crashed) << SIGSEGV
                                      << QByteArray() << QByteArray();
    // Far more than a pipe holds, so the child can only finish if its output is read while it
    // runs.
    QTest::newRow("large output") << "head -c 3000000 /dev/zero" << int(ProcessResult::End::Exited) << 0
                                  << QByteArray(3000000, '\0') << QByteArray();
}

void TestProcessRunner::exitStatusAndOutput()
{
    QFETCH(QString, script);
    QFETCH(int, end);
    QFETCH(int, code);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    const ProcessResult result = test::await(runProcess(shell(script)));
    QCOMPARE(int(result.end), end);
    if (result.end == ProcessResult::End::Crashed)
        QCOMPARE(result.signal, code);
    else
        QCOMPARE(result.exitCode, code);
    QCOMPARE(result.standardOutput, out);
    QCOMPARE(result.standardError, err);
}

void TestProcessRunner::argumentsAreNotInterpreted()
{
    ProcessRequest request;
    request.program = QStringLiteral("/bin/echo");
    request.arguments = {QStringLiteral("$(touch /tmp/never); `id`"), QStringLiteral("a b")};
    const ProcessResult result = test::await(runProcess(request));
    // echo joins its arguments with one space. A shell in between would have put the output of the
    // commands in place of $(...) and the backticks.
    QCOMPARE(result.standardOutput, QByteArray("$(touch /tmp/never); `id` a b\n"));
}

void TestProcessRunner::stdinEnvironmentAndWorkingFolder()
{
    QTemporaryDir dir;
    // cat returns only at the end of its input, so the later lines appear only if standard input
    // is closed after the given bytes.
    ProcessRequest request = shell(QStringLiteral("cat; echo \"[$GREETING]\"; pwd"));
    request.standardInput = "from stdin\n";
    QProcessEnvironment env;
    env.insert(QStringLiteral("GREETING"), QStringLiteral("hi there"));
    // The new environment starts without a PATH, and the shell looks cat up through it.
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    request.environment = env;
    request.workingDirectory = dir.path();
    const ProcessResult result = test::await(runProcess(request));
    QVERIFY(result.succeeded());
    QCOMPARE(result.standardOutput, "from stdin\n[hi there]\n" + dir.path().toUtf8() + "\n");
}

void TestProcessRunner::missingProgramFailsToStart()
{
    ProcessRequest request;
    request.program = QStringLiteral("/nonexistent/tool");
    const ProcessResult result = test::await(runProcess(request));
    QCOMPARE(result.end, ProcessResult::End::FailedToStart);
    QVERIFY(!result.errorText.isEmpty());
    QVERIFY(!result.succeeded());
}

void TestProcessRunner::timeLimitEndsTheWholeGroup()
{
    // A grandchild must not outlive a timed-out run.
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("grandchild.pid"));
    // $! is the pid of the background sleep. It is written before the wait, so it is in the file
    // well before the limit strikes, and the wait keeps the shell itself running until then.
    ProcessRequest request = shell(QStringLiteral("sleep 300 & echo $! > '%1'; wait").arg(pidFile));
    request.timeLimit = 300ms;
    const ProcessResult result = test::await(runProcess(request));
    QCOMPARE(result.end, ProcessResult::End::TimedOut);
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const qint64 grandchild = file.readAll().trimmed().toLongLong();
    QVERIFY(grandchild > 0);
    // Once the shell is gone, the sleep is reaped by some other process, so its pid can linger for
    // a moment after the kill.
    QTRY_VERIFY(!pidAlive(grandchild));
}

void TestProcessRunner::stubbornChildIsKilledAfterGrace()
{
    // An ignored TERM stays ignored in the sleeps the shell starts, so only SIGKILL, which cannot
    // be ignored, ends the loop: about 300 ms after the limit at 200 ms. The result must still say
    // TimedOut, although the child died by a signal.
    ProcessRequest request = shell(QStringLiteral("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
    request.timeLimit = 200ms;
    request.gracePeriod = 300ms;
    const ProcessResult result = test::await(runProcess(request));
    QCOMPARE(result.end, ProcessResult::End::TimedOut);
    QCOMPARE(result.standardOutput, QByteArray("ready\n"));
}

void TestProcessRunner::stopTokenEndsTheRun()
{
    std::stop_source source;
    // Fires from the event loop while the run is awaited, so the stop meets a child that is
    // already under way.
    QTimer::singleShot(100, [&] { source.request_stop(); });
    const ProcessResult result = test::await(runProcess(shell(QStringLiteral("sleep 300")), source.get_token()));
    QCOMPARE(result.end, ProcessResult::End::Stopped);

    // Stopped before it starts: nothing runs.
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("ran"));
    // A stop cannot be taken back, so the token from the same source is already stopped when the
    // run is asked for.
    const ProcessResult never = test::await(runProcess(shell(QStringLiteral("touch '%1'").arg(marker)), source.get_token()));
    QCOMPARE(never.end, ProcessResult::End::Stopped);
    QVERIFY(!QFile::exists(marker));
}

void TestProcessRunner::outputBeyondTheLimitIsDropped()
{
    // Each stream keeps its first bytes; the child is still read to its end.
    ProcessRequest request = shell(QStringLiteral("head -c 3000000 /dev/zero; printf 'abcdefgh' >&2; exit 4"));
    // The limit keeps 65536 of the 3000000 bytes. If reading stopped there, head would block on a
    // full pipe and the shell would never reach exit 4.
    request.outputLimit = 65536;
    const ProcessResult result = test::await(runProcess(request));
    QCOMPARE(result.end, ProcessResult::End::Exited);
    QCOMPARE(result.exitCode, 4);
    QCOMPARE(result.standardOutput, QByteArray(65536, '\0'));
    QCOMPARE(result.standardError, QByteArray("abcdefgh"));

    request = shell(QStringLiteral("printf 'abcdefgh' >&2"));
    request.outputLimit = 3;
    QCOMPARE(test::await(runProcess(request)).standardError, QByteArray("abc"));
}

void TestProcessRunner::groupEndsWithTheChildWhenAsked_data()
{
    QTest::addColumn<bool>("endGroup");
    QTest::newRow("asked") << true;
    QTest::newRow("not asked: a helper may outlive it") << false;
}

void TestProcessRunner::groupEndsWithTheChildWhenAsked()
{
    QFETCH(bool, endGroup);
    // A wrapper that leaves a helper behind, holding its output open.
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("helper.pid"));
    // Without a wait the shell exits right after its echo, while the sleep still holds the
    // inherited output pipe. The run must therefore end with the child and not with the end of the
    // pipe, which could be 300 seconds away.
    ProcessRequest request = shell(QStringLiteral("sleep 300 & echo $! > '%1'; echo done").arg(pidFile));
    request.endGroupAtExit = endGroup;
    request.gracePeriod = 300ms;
    const ProcessResult result = test::await(runProcess(request));
    QVERIFY(result.succeeded());
    QCOMPARE(result.standardOutput, QByteArray("done\n"));
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const qint64 helper = file.readAll().trimmed().toLongLong();
    QVERIFY(helper > 0);
    if (endGroup) {
        QTRY_VERIFY(!pidAlive(helper));
    } else {
        // Gives a signal sent by mistake time to take effect before the check. The helper is then
        // killed here, as it would otherwise sleep on after the test.
        QTest::qWait(200);
        QVERIFY(pidAlive(helper));
        ::kill(pid_t(helper), SIGKILL);
    }
}

QTEST_GUILESS_MAIN(TestProcessRunner)
#include "tst_ProcessRunner.moc"
