// Finding the Claude CLI, the self-deleting login script run by a stand-in
// terminal, and the one-shot command runner against real child processes.

#include "Tessivane/agent/ClaudeCLI.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

using namespace tessivane;
using namespace std::chrono_literals;

namespace {

// Creates the parent folders first and replaces an existing file, so callers can name a deep path
// in an empty home. A failed open marks the running test as failed but returns only from this
// helper.
void writeExecutable(const QString &path, const QByteArray &text, bool executable = true)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    // The mode is set outright after the write, so the umask has no say in it: 0700 for an
    // executable, 0600 for a plain file. The missing execute bit is the only difference between
    // the two kinds.
    QFile::setPermissions(path, executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                           : QFile::ReadOwner | QFile::WriteOwner);
}

// Options whose login shell lookup finds nothing, so that a claude installed on the machine
// running the tests cannot be returned through the shell.
DefaultClaudeBinaryDiscovery::Options noLoginShell()
{
    DefaultClaudeBinaryDiscovery::Options options;
    options.resolveViaLoginShell = [](const QString &) { return std::optional<QString>(); };
    return options;
}

// Returns the permission bits including setuid, setgid and sticky, or -1 when stat fails. No real
// mode is negative, so a missing file cannot match an expected mode by accident.
int fileMode(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

} // namespace

// Qt Test runs each private slot as a test and pairs a slot with the one of the same name plus
// _data, which supplies its rows. Both names of a pair must therefore change together.
class TestClaudeCLI : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void findsFirstExecutableCandidate_data();
    void findsFirstExecutableCandidate();
    void loginShellIsTheLastResort();
    void loginScriptRunsOnceAndDeletesItself_data();
    void loginScriptRunsOnceAndDeletesItself();
    void unwritableTemporaryFolderOpensPlainTerminal();
    void terminalFromEnvironment();
    void runCommandResults();
    void runCommandLargeOutput();
    void runCommandFailures();
    void runCommandTimeoutEndsProcessGroup();
};

// Each row lists files to create under a fresh home, with and without the execute bit, and the one
// path the search must return. The order inside a list carries no meaning, since all files exist
// before the search starts.
void TestClaudeCLI::findsFirstExecutableCandidate_data()
{
    QTest::addColumn<QStringList>("executables"); // relative to home
    QTest::addColumn<QStringList>("plainFiles");
    QTest::addColumn<QString>("expected");        // relative to home; empty: nothing

    const QString nvm = QStringLiteral(".nvm/versions/node/");
    QTest::newRow("nothing") << QStringList{} << QStringList{} << QString();
    // The expected file is listed second here, so a result that merely followed the order of
    // creation would fail.
    QTest::newRow("private runtime before local")
        << QStringList{".local/bin/claude", ".tessivane/tools/node/bin/claude"} << QStringList{}
        << ".tessivane/tools/node/bin/claude";
    QTest::newRow("fixed order") << QStringList{".local/share/claude/bin/claude", ".npm-global/bin/claude",
                                                ".claude/bin/claude"}
                                 << QStringList{} << ".claude/bin/claude";
    QTest::newRow("local before nvm") << QStringList{nvm + "v22.12.0/bin/claude", ".local/bin/claude"}
                                      << QStringList{} << ".local/bin/claude";
    // Compared as text, "9.0.0" sorts after "22.12.0" and would win. Compared by number, 22 is
    // greater than 20 and 9, so the expected path is the one under 22.12.0.
    QTest::newRow("newest nvm version by number")
        << QStringList{nvm + "9.0.0/bin/claude", nvm + "20.1.0/bin/claude", nvm + "22.12.0/bin/claude"}
        << QStringList{} << nvm + "22.12.0/bin/claude";
    // Two better placed candidates exist without the execute bit: the one in .local/bin and the
    // one under the newest nvm version. The search has to pass over both and settle for 20.1.0.
    QTest::newRow("not executable is skipped") << QStringList{nvm + "20.1.0/bin/claude"}
                                               << QStringList{".local/bin/claude", nvm + "22.12.0/bin/claude"}
                                               << nvm + "20.1.0/bin/claude";
    // Both lists are empty because the folder itself is made in the test body, which recognizes
    // this row by its name.
    QTest::newRow("folder named claude is skipped") << QStringList{} << QStringList{} << QString();
}

void TestClaudeCLI::findsFirstExecutableCandidate()
{
    QFETCH(QStringList, executables);
    QFETCH(QStringList, plainFiles);
    QFETCH(QString, expected);
    test::ScopedHome home;
    // Puts a folder where the search expects a file. A folder normally has its execute bits set,
    // so a check of that bit alone would accept it.
    QDir(home.path()).mkpath(QStringLiteral(".local/bin/claude/inner"));
    // Every other row removes the folder again, or writeExecutable could not create a file at that
    // path. The text must stay equal to the row name in the data function.
    if (QByteArray(QTest::currentDataTag()) != "folder named claude is skipped")
        QDir(home.path() + QStringLiteral("/.local/bin/claude")).removeRecursively();
    for (const QString &relative : executables)
        writeExecutable(home.path() + u'/' + relative, "#!/bin/sh\n");
    for (const QString &relative : plainFiles)
        writeExecutable(home.path() + u'/' + relative, "#!/bin/sh\n", false);

    DefaultClaudeBinaryDiscovery discovery(noLoginShell());
    const auto found = discovery.findClaudeBinary();
    if (expected.isEmpty())
        QCOMPARE(found, std::nullopt);
    else
        QCOMPARE(found, std::optional<QString>(home.path() + u'/' + expected));
}

// Nothing is placed in the usual folders of the fresh home, so the answer has to come from the
// injected shell lookup, which also records the names it was asked for.
void TestClaudeCLI::loginShellIsTheLastResort()
{
    test::ScopedHome home;
    const QString elsewhere = home.path() + QStringLiteral("/elsewhere/claude");
    writeExecutable(elsewhere, "#!/bin/sh\n");
    const QString notExecutable = home.path() + QStringLiteral("/elsewhere/plain");
    writeExecutable(notExecutable, "#!/bin/sh\n", false);

    QStringList asked;
    DefaultClaudeBinaryDiscovery::Options options;
    QString answer = elsewhere;
    // Captures by reference, so assigning to answer later changes what the same discovery object
    // is told on its next search.
    options.resolveViaLoginShell = [&](const QString &name) {
        asked << name;
        return std::optional<QString>(answer);
    };
    DefaultClaudeBinaryDiscovery discovery(options);
    QCOMPARE(discovery.findClaudeBinary(), std::optional<QString>(elsewhere));
    QCOMPARE(asked, QStringList{QStringLiteral("claude")});
    // The shell's answer is checked too: this file exists but lacks the execute bit, so the search
    // ends with nothing.
    answer = notExecutable;
    QCOMPARE(discovery.findClaudeBinary(), std::nullopt);
}

// The folder name becomes part of the CLI path written into the bash script, so each row tests the
// quoting of different characters. In the last row, bad quoting would let bash run the touch
// commands and leave files behind.
void TestClaudeCLI::loginScriptRunsOnceAndDeletesItself_data()
{
    QTest::addColumn<QString>("folderName");
    QTest::newRow("plain") << QStringLiteral("bin");
    QTest::newRow("space") << QStringLiteral("my tools");
    QTest::newRow("double quote") << QStringLiteral("say \"hi\"");
    QTest::newRow("single quote and substitution") << QStringLiteral("it's $(touch pwned) `touch pwned2`");
}

void TestClaudeCLI::loginScriptRunsOnceAndDeletesItself()
{
    QFETCH(QString, folderName);
    QTemporaryDir work;
    QTemporaryDir temp;
    const QString claude = work.path() + u'/' + folderName + QStringLiteral("/claude");
    // The fake CLI records its arguments and working folder.
    writeExecutable(claude, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$CLAUDE_ARGS_FILE\"\n");
    const QString argsFile = work.path() + QStringLiteral("/args.txt");
    // The fake CLI finds its output file through the environment, which the process started below
    // inherits from this one.
    qputenv("CLAUDE_ARGS_FILE", QFile::encodeName(argsFile));

    QString launchedProgram;
    QStringList launchedArguments;
    QByteArray scriptBytes;
    int scriptMode = -1;
    int folderMode = -1;
    DefaultClaudeBinaryDiscovery::Options options;
    options.temporaryDirectory = temp.path();
    options.findTerminal = [] { return std::optional<QString>(QStringLiteral("/usr/bin/xterm")); };
    // Stands in for starting a terminal. It runs the script to its end before returning, so once
    // openLoginTerminal returns, the effects of the script can be checked without waiting.
    options.launcher = [&](const QString &program, const QStringList &arguments) {
        launchedProgram = program;
        launchedArguments = arguments;
        // Guards the index below. Returning false makes openLoginTerminal report failure, which
        // fails the test there.
        if (arguments.size() != 2)
            return false;
        // Contents and modes have to be read before the script runs, because afterwards both the
        // script and its folder are gone.
        QFile script(arguments[1]);
        if (script.open(QIODevice::ReadOnly))
            scriptBytes = script.readAll();
        scriptMode = fileMode(arguments[1]);
        folderMode = fileMode(QFileInfo(arguments[1]).path());
        // The stand-in terminal runs the script as a terminal would: by its path.
        QProcess shell;
        // A relative touch from a badly quoted path would create its file in this folder, which is
        // where the checks for pwned and pwned2 look.
        shell.setWorkingDirectory(work.path());
        shell.start(arguments[1], {});
        // A script that does not start, runs longer than ten seconds or exits with another code
        // than 0 counts as a failed launch.
        return shell.waitForFinished(10000) && shell.exitCode() == 0;
    };
    DefaultClaudeBinaryDiscovery discovery(options);
    QVERIFY(discovery.openLoginTerminal(claude));

    QCOMPARE(launchedProgram, QStringLiteral("/usr/bin/xterm"));
    QCOMPARE(launchedArguments.size(), 2);
    QCOMPARE(launchedArguments[0], QStringLiteral("-e"));
    const QString script = launchedArguments[1];
    QCOMPARE(QFileInfo(script).fileName(), QStringLiteral("tessivane-login.command"));
    const QString folder = QFileInfo(script).path();
    // The script sits in a folder of its own directly under the temporary directory, so the script
    // can delete that folder along with itself.
    QCOMPARE(QFileInfo(folder).path(), temp.path());
    // The script must be executable, as it is started by its path. The 0700 folder around it keeps
    // other users from reaching it despite the wider 0755.
    QCOMPARE(scriptMode, 0755);
    QCOMPARE(folderMode, 0700);
    // loginScript is given the same three paths again and must return the same bytes, so its text
    // may depend on nothing that changes between calls.
    QCOMPARE(scriptBytes, DefaultClaudeBinaryDiscovery::loginScript(claude, script, folder).toUtf8());
    QVERIFY(scriptBytes.startsWith("#!/bin/bash\n"));
    QVERIFY(scriptBytes.endsWith("\n"));

    QFile args(argsFile);
    QVERIFY(args.open(QIODevice::ReadOnly));
    // The fake prints each argument on its own line, so this shows two separate arguments, auth
    // and login, and not one string "auth login".
    QCOMPARE(args.readAll(), QByteArray("auth\nlogin\n"));
    QVERIFY(!QFileInfo::exists(script));
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY(!QFileInfo::exists(work.path() + QStringLiteral("/pwned")));
    QVERIFY(!QFileInfo::exists(work.path() + QStringLiteral("/pwned2")));
    qunsetenv("CLAUDE_ARGS_FILE");
}

// Covers the ways in which no login can be started. openLoginTerminal returns false for each, even
// where a terminal window did open.
void TestClaudeCLI::unwritableTemporaryFolderOpensPlainTerminal()
{
    QStringList launches;
    DefaultClaudeBinaryDiscovery::Options options;
    options.temporaryDirectory = QStringLiteral("/nonexistent/tessivane-test");
    options.findTerminal = [] { return std::optional<QString>(QStringLiteral("/usr/bin/xterm")); };
    options.launcher = [&](const QString &program, const QStringList &arguments) {
        // Joins the program and its arguments with a bar. "/usr/bin/xterm|" with nothing after the
        // bar therefore means that the terminal was started without arguments.
        launches << program + u'|' + arguments.join(u' ');
        return true;
    };
    // A bare terminal is no login: the command still has to be shown.
    QVERIFY(!DefaultClaudeBinaryDiscovery(options).openLoginTerminal(QStringLiteral("/usr/bin/claude")));
    QCOMPARE(launches, QStringList{QStringLiteral("/usr/bin/xterm|")});

    // No terminal at all, or one that would not start: the caller is told.
    options.temporaryDirectory = QString();
    // The recording launcher is still in place for this call, so an attempt to start something
    // without a terminal would add an entry to launches.
    options.findTerminal = [] { return std::optional<QString>(); };
    QVERIFY(!DefaultClaudeBinaryDiscovery(options).openLoginTerminal(QStringLiteral("/usr/bin/claude")));
    options.findTerminal = [] { return std::optional<QString>(QStringLiteral("/usr/bin/xterm")); };
    options.launcher = [](const QString &, const QStringList &) { return false; };
    QVERIFY(!DefaultClaudeBinaryDiscovery(options).openLoginTerminal(QStringLiteral("/usr/bin/claude")));
    // Still the single entry from the first case: without a terminal the launcher was not called,
    // and the last launcher does not record.
    QCOMPARE(launches.size(), 1);
}

void TestClaudeCLI::terminalFromEnvironment()
{
    QTemporaryDir dir;
    const QString terminal = dir.path() + QStringLiteral("/my-term");
    writeExecutable(terminal, "#!/bin/sh\n");
    // Kept so that the user's setting can be put back. A null value means the variable was not
    // set, and it is then removed again instead of being set to an empty one.
    const QByteArray previous = qgetenv("TERMINAL");
    qputenv("TERMINAL", QFile::encodeName(terminal));
    QCOMPARE(DefaultClaudeBinaryDiscovery::findTerminalProgram(), std::optional<QString>(terminal));
    if (previous.isNull())
        qunsetenv("TERMINAL");
    else
        qputenv("TERMINAL", previous);

    // The separator depends on the terminal: gnome-terminal takes the command after "--", while
    // x-terminal-emulator gets "-e".
    QCOMPARE(DefaultClaudeBinaryDiscovery::terminalArguments(QStringLiteral("/usr/bin/gnome-terminal"),
                                                             QStringLiteral("/t/s")),
             (QStringList{QStringLiteral("--"), QStringLiteral("/t/s")}));
    QCOMPARE(DefaultClaudeBinaryDiscovery::terminalArguments(QStringLiteral("/usr/bin/x-terminal-emulator"),
                                                             QStringLiteral("/t/s")),
             (QStringList{QStringLiteral("-e"), QStringLiteral("/t/s")}));
}

// A command that ran is a result whatever its exit code, so code 7 still gives a value, with the
// two output streams kept apart.
void TestClaudeCLI::runCommandResults()
{
    const auto result = test::await(runCommand(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("printf 'out'; printf 'err' >&2; exit 7")}, 10s));
    QVERIFY(result.has_value());
    QCOMPARE(result->stdoutText, QStringLiteral("out"));
    QCOMPARE(result->stderrText, QStringLiteral("err"));
    QCOMPARE(result->exitCode, 7);

    // Octal 377 and 376 are the bytes 0xFF and 0xFE, which never occur in UTF-8. The stream that
    // holds them becomes an empty text, while the other stream and the exit code are unaffected.
    const auto invalid = test::await(runCommand(
        QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf 'fine'; printf '\\377\\376' >&2")},
        10s));
    QVERIFY(invalid.has_value());
    QCOMPARE(invalid->stdoutText, QStringLiteral("fine"));
    QCOMPARE(invalid->stderrText, QString());
    QCOMPARE(invalid->exitCode, 0);
}

void TestClaudeCLI::runCommandLargeOutput()
{
    // More than any pipe holds: the runner must drain while the child writes.
    const auto result = test::await(runCommand(
        QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("head -c 4000000 /dev/zero | tr '\\0' a")},
        60s));
    QVERIFY(result.has_value());
    // head supplies 4,000,000 zero bytes and tr turns each into one letter a, so the size in
    // characters equals the size in bytes and shows that nothing was lost.
    QCOMPARE(result->stdoutText.size(), 4000000);
    QCOMPARE(result->exitCode, 0);
}

// A program that cannot be started gives an error and not a result, and that error must be
// distinguishable from a timeout by both its flag and its text.
void TestClaudeCLI::runCommandFailures()
{
    const auto missing = test::await(runCommand(QStringLiteral("/nonexistent/tool"), {}, 10s));
    QVERIFY(!missing.has_value());
    QVERIFY(!missing.error().isTimeout());
    QVERIFY(!missing.error().description().isEmpty());
    QVERIFY(missing.error().description() != QStringLiteral("Command timed out"));
}

// The shell writes the process id of sleep to a file and then waits, so it is still alive when the
// 500 ms run out. Ending the shell alone would leave sleep running for a minute.
void TestClaudeCLI::runCommandTimeoutEndsProcessGroup()
{
    QTemporaryDir dir;
    const QString pidFile = dir.path() + QStringLiteral("/grandchild.pid");
    // A child that leaves a grandchild running, like npm or tar under a shell.
    const auto result = test::await(runCommand(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("sleep 60 & echo $! > '%1'; wait").arg(pidFile)}, 500ms));
    QVERIFY(!result.has_value());
    QVERIFY(result.error().isTimeout());
    QCOMPARE(result.error().description(), QStringLiteral("Command timed out"));

    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t grandchild = pid_t(file.readAll().trimmed().toInt());
    // An unreadable number converts to 0, and kill with 0 would address this test's own process
    // group, so the id must be positive before it is used.
    QVERIFY(grandchild > 0);
    // Signal 0 only asks whether the process exists. The check is repeated for up to ten seconds
    // because a killed orphan still answers until its new parent has collected it.
    QTRY_VERIFY_WITH_TIMEOUT(::kill(grandchild, 0) != 0, 10000);
}

// Creates a QCoreApplication, so the tests get an event loop without needing a display.
QTEST_GUILESS_MAIN(TestClaudeCLI)
#include "tst_ClaudeCLI.moc"
