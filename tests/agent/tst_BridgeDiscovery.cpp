// Finding node and agent-bridge.js, and the environment the bridge runs in.

#include "Tessivane/agent/ClaudeCodeRunner.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace tessivane;

namespace {

// Creates the file with its parent folders, replacing old content. The QVERIFYs return from this
// helper only: a failure is recorded, but the calling test runs on.
void makeFile(const QString &path, const QByteArray &content, bool executable)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    // setPermissions() replaces the whole set, so the execute bit depends on the flag alone and
    // not on the umask or an earlier file.
    auto permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        permissions |= QFile::ExeOwner;
    QVERIFY(file.setPermissions(permissions));
}

// Sets or unsets an environment variable for the lifetime of the guard.
class ScopedEnv {
public:
    // The initialisers run before the body, so the old value is saved before the new one is
    // applied. An unset variable is kept as nullopt, distinct from one set to an empty value.
    ScopedEnv(const char *name, std::optional<QByteArray> value)
        : m_name(name)
        , m_previous(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt)
    {
        apply(value);
    }
    // Runs on early returns from failed checks and skips as well, so a test can't leave its
    // variables to the next one.
    ~ScopedEnv() { apply(m_previous); }

private:
    void apply(const std::optional<QByteArray> &value)
    {
        if (value)
            qputenv(m_name, *value);
        else
            qunsetenv(m_name);
    }
    // Only the pointer is kept, so the name must outlive the guard; string literals do.
    const char *m_name;
    std::optional<QByteArray> m_previous;
};

} // namespace

// Tests ClaudeCodeRunner's lookups against files made under a temporary home. QTest calls init()
// and cleanup() around each test function and each data row, so no row sees another's files. Fake
// shells and programs are small scripts written by makeFile(), and variables are changed through
// ScopedEnv, which puts them back when the test ends.
class TestBridgeDiscovery : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::ScopedHome> m_home;
    // Valid only between init() and cleanup(). The _data functions run outside that span, so their
    // rows can't hold paths below the home.
    QString home() const { return m_home->path(); }

private Q_SLOTS:
    void init() { m_home = std::make_unique<test::ScopedHome>(); }
    // Frees the old home before the next init(). The assignment there would by itself build the
    // new home first and destroy the old one afterwards.
    void cleanup() { m_home.reset(); }

    void privateRuntimeComesFirst()
    {
        const QString privateNode = home() + QStringLiteral("/.tessivane/tools/node/bin/node");
        makeFile(privateNode, "#!/bin/sh\n", true);
        QCOMPARE(ClaudeCodeRunner::findNode(), privateNode);
    }

    // A folder normally has its execute bit set, so asking for that bit alone would accept it as
    // node.
    void fixedCandidatesSkipWhatIsNotAnExecutable()
    {
        // A folder or a plain file at the private runtime's place is passed over.
        QDir().mkpath(home() + QStringLiteral("/.tessivane/tools/node/bin/node"));
        // Mirrors the expected order, /usr/local/bin before /usr/bin, so the test holds on
        // machines that have both.
        const QString systemNode = QFileInfo(QStringLiteral("/usr/local/bin/node")).isExecutable()
            ? QStringLiteral("/usr/local/bin/node")
            : QStringLiteral("/usr/bin/node");
        if (!QFileInfo(systemNode).isExecutable())
            QSKIP("no node in /usr/local/bin or /usr/bin");
        QCOMPARE(ClaudeCodeRunner::findNode(), systemNode);
    }

    // Versions in withNode get an executable bin/node, those in withoutNode one without the
    // execute bit. An empty expected stands for no result.
    void nvmNewestWithANode_data()
    {
        QTest::addColumn<QStringList>("withNode");
        QTest::addColumn<QStringList>("withoutNode");
        QTest::addColumn<QString>("expected");
        // Compared as text, "v9.11.2" would come out on top; as numbers, 20 beats 18 and 18 beats
        // 9.
        const QStringList all{"v9.11.2", "v18.19.0", "v20.11.0", "v18.2.0"};
        QTest::newRow("all present") << all << QStringList{} << "v20.11.0";
        // With v20.11.0 unusable, 18.19 must win over 18.2 because 19 is greater than 2; as text,
        // "v18.2.0" would sort higher.
        QTest::newRow("newest empty") << QStringList{"v9.11.2", "v18.19.0", "v18.2.0"} << QStringList{"v20.11.0"}
                                      << "v18.19.0";
        // Two unusable versions in a row: the search has to go on past both v20.11.0 and v18.19.0.
        QTest::newRow("18.19 beats 18.2") << QStringList{"v9.11.2", "v18.2.0"} << QStringList{"v20.11.0", "v18.19.0"}
                                          << "v18.2.0";
        QTest::newRow("only the oldest") << QStringList{"v9.11.2"} << QStringList{"v20.11.0", "v18.19.0", "v18.2.0"}
                                         << "v9.11.2";
        QTest::newRow("none") << QStringList{} << all << "";
    }

    void nvmNewestWithANode()
    {
        QFETCH(QStringList, withNode);
        QFETCH(QStringList, withoutNode);
        QFETCH(QString, expected);
        const QString versions = home() + QStringLiteral("/.nvm/versions/node/");
        for (const QString &name : withNode)
            makeFile(versions + name + QStringLiteral("/bin/node"), "#!/bin/sh\n", true);
        for (const QString &name : withoutNode)
            makeFile(versions + name + QStringLiteral("/bin/node"), "not executable", false);
        // By its name this would be the newest version, but a plain file can't contain bin/node.
        // The next entry has a name that is no version at all.
        makeFile(versions + QStringLiteral("v99.0.0"), "a stray file", false);
        makeFile(versions + QStringLiteral(".DS_Store"), "", false);
        const auto found = ClaudeCodeRunner::findNodeInNvm(home());
        if (expected.isEmpty())
            QCOMPARE(found, std::nullopt);
        else
            QCOMPARE(found, versions + expected + QStringLiteral("/bin/node"));
    }

    void nvmFolderMissing()
    {
        QCOMPARE(ClaudeCodeRunner::findNodeInNvm(home()), std::nullopt);
        // The same answer is due when the path exists but can't be listed as a folder.
        makeFile(home() + QStringLiteral("/.nvm/versions/node"), "a file, not a folder", false);
        QCOMPARE(ClaudeCodeRunner::findNodeInNvm(home()), std::nullopt);
    }

    // Each body becomes the end of a fake login shell's script, and found says whether its output
    // must be accepted as the path of node.
    void loginShellLookup_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("found");
        // $TARGET is an executable made by the test.
        QTest::newRow("path alone") << QByteArray(R"(printf '%s\n' "$TARGET")") << true;
        QTest::newRow("path with blanks around") << QByteArray(R"(printf '  %s \n\n' "$TARGET")") << true;
        // The whole trimmed output has to be the path, so "Welcome!" on a line before it spoils
        // the answer; the last line is not picked out.
        QTest::newRow("banner before the path") << QByteArray(R"(echo "Welcome!"; printf '%s\n' "$TARGET")") << false;
        QTest::newRow("not found message") << QByteArray("echo 'node not found'") << false;
        QTest::newRow("nothing") << QByteArray("exit 1") << false;
        // The shell ends the variable's name at the dot, so this prints the target's path plus
        // ".txt", a file the test creates without the execute bit.
        QTest::newRow("path of a non-executable") << QByteArray(R"(printf '%s\n' "$TARGET.txt")") << false;
        // Octal 377 is the byte 0xFF, which never occurs in valid UTF-8.
        QTest::newRow("invalid UTF-8") << QByteArray(R"(printf '\377\n')") << false;
        // cat returns only at end of input, so the lookup would hang if the shell's standard input
        // were left open.
        QTest::newRow("profile reads stdin") << QByteArray(R"(cat >/dev/null; printf '%s\n' "$TARGET")") << true;
        // 300000 bytes are more than a pipe usually buffers (64 KiB on Linux), so the shell would
        // block before printing the path if nobody drained or discarded stderr.
        QTest::newRow("chatty profile on stderr")
            << QByteArray(R"(head -c 300000 /dev/zero | tr '\0' x >&2; printf '%s\n' "$TARGET")") << true;
    }

    void loginShellLookup()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, found);
        const QString target = home() + QStringLiteral("/bin/node");
        makeFile(target, "#!/bin/sh\n", true);
        makeFile(target + QStringLiteral(".txt"), "", false);
        const QString shell = home() + QStringLiteral("/fake-shell");
        const QString calls = home() + QStringLiteral("/calls.txt");
        // printf repeats its format for each argument, so the arguments "-lc" and "which node" are
        // logged as "-lc|which node|". Appending makes a second run of the shell visible too.
        makeFile(shell, "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + calls.toUtf8() + "'\n" + body + "\n", true);
        ScopedEnv shellVar("SHELL", shell.toUtf8());
        ScopedEnv targetVar("TARGET", target.toUtf8());

        const auto result = ClaudeCodeRunner::resolveViaLoginShell(QStringLiteral("node"));
        QCOMPARE(result, found ? std::optional<QString>(target) : std::nullopt);
        QFile log(calls);
        QVERIFY(log.open(QIODevice::ReadOnly));
        // Proves that the shell ran exactly once and got the command as a single argument.
        QCOMPARE(log.readAll(), QByteArray("-lc|which node|"));
    }

    void loginShellThatHangsIsGivenUp()
    {
        const QString shell = home() + QStringLiteral("/slow-shell");
        // Prints nothing and outlasts the lookup's patience; giving up must look the same as not
        // finding anything.
        makeFile(shell, "#!/bin/sh\nsleep 60\n", true);
        ScopedEnv shellVar("SHELL", shell.toUtf8());
        QCOMPARE(ClaudeCodeRunner::resolveViaLoginShell(QStringLiteral("node")), std::nullopt);
    }

    // The name becomes part of a command line for the shell, where the text after ";" would run as
    // a second command.
    void loginShellRefusesOddNames()
    {
        const QString shell = home() + QStringLiteral("/fake-shell");
        const QString calls = home() + QStringLiteral("/calls.txt");
        makeFile(shell, "#!/bin/sh\necho called >> '" + calls.toUtf8() + "'\n", true);
        ScopedEnv shellVar("SHELL", shell.toUtf8());
        QCOMPARE(ClaudeCodeRunner::resolveViaLoginShell(QStringLiteral("node; touch /tmp/x")), std::nullopt);
        QCOMPARE(ClaudeCodeRunner::resolveViaLoginShell(QString()), std::nullopt);
        // A nullopt could also come from a shell that ran and failed; the absent log shows that
        // none was started.
        QVERIFY(!QFile::exists(calls));
    }

    void loginShellDefaultsToZsh()
    {
        // Without SHELL the lookup runs /bin/zsh; where there is none it simply finds nothing.
        ScopedEnv shellVar("SHELL", std::nullopt);
        if (QFileInfo::exists(QStringLiteral("/bin/zsh")))
            QSKIP("zsh is installed; its login profile is not ours to control");
        QCOMPARE(ClaudeCodeRunner::resolveViaLoginShell(QStringLiteral("node")), std::nullopt);
        // A second guard on the same variable: it is destroyed first and unsets SHELL again, then
        // shellVar restores the original value.
        ScopedEnv missing("SHELL", QByteArray("/nonexistent/shell"));
        QCOMPARE(ClaudeCodeRunner::resolveViaLoginShell(QStringLiteral("node")), std::nullopt);
    }

    void whichLookup()
    {
        // Searches this process's PATH, which is also what a child process inherits, so both
        // lookups should agree.
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        if (node.isEmpty())
            QSKIP("node is not installed");
        QCOMPARE(ClaudeCodeRunner::resolveViaWhich(QStringLiteral("node")), node);
        QCOMPARE(ClaudeCodeRunner::resolveViaWhich(QStringLiteral("no-such-command-tessivane")), std::nullopt);
    }

    void bridgeScript()
    {
        QTemporaryDir resources;
        ScopedEnv resourcesVar("TESSIVANE_RESOURCES", resources.path().toUtf8());
        const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/Resources/agent-bridge.js");
        // Whether a bridge script lies beside the test program depends on the build, so the
        // expected fallback is worked out instead of fixed.
        const auto fallback = QFileInfo::exists(beside) ? std::optional(QDir::cleanPath(beside)) : std::nullopt;
        QCOMPARE(ClaudeCodeRunner::findBridgeScript(), fallback);

        // Added after the first lookup, so the second must search again, and the resources folder
        // must win over the fallback. The script needs no execute bit.
        makeFile(resources.path() + QStringLiteral("/agent-bridge.js"), "// bridge\n", false);
        QCOMPARE(ClaudeCodeRunner::findBridgeScript(), resources.path() + QStringLiteral("/agent-bridge.js"));
    }

    void parentDirectory_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("usual") << "/opt/homebrew/bin/node" << "/opt/homebrew/bin";
        // Cutting the text before the last slash would leave an empty string here instead of the
        // root.
        QTest::newRow("root") << "/node" << "/";
        QTest::newRow("trailing slash") << "/usr/bin/node/" << "/usr/bin";
        // QFileInfo::path() would answer "." for a bare name; the expected result is an empty
        // string.
        QTest::newRow("bare name") << "node" << "";
    }
    void parentDirectory()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(ClaudeCodeRunner::parentDirectory(path), expected);
    }

    // An unset PATH gets /usr/bin:/bin after node's folder. An empty one counts as set, so nothing
    // is filled in and only the colon follows.
    void environment_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("path");
        QTest::addColumn<QString>("expectedPath");
        QTest::newRow("no PATH") << std::optional<QByteArray>() << "/opt/homebrew/bin:/usr/bin:/bin";
        QTest::newRow("PATH /usr/bin") << std::optional<QByteArray>("/usr/bin") << "/opt/homebrew/bin:/usr/bin";
        QTest::newRow("empty PATH") << std::optional<QByteArray>("") << "/opt/homebrew/bin:";
    }

    void environment()
    {
        QFETCH(std::optional<QByteArray>, path);
        QFETCH(QString, expectedPath);
        ScopedEnv pathVar("PATH", path);
        ScopedEnv proxy("https_proxy", QByteArray("http://proxy.invalid"));
        // Neither this nor the proxy is in the allowed list below, so both must be held back from
        // the bridge.
        ScopedEnv nodeOptions("NODE_OPTIONS", QByteArray("--inspect"));
        // Set to the opposite of what is expected, 0 against 1 here and 1 against 0 for
        // FORCE_COLOR, to show that the bridge's values override inherited ones.
        ScopedEnv noColor("NO_COLOR", QByteArray("0"));
        ScopedEnv forceColor("FORCE_COLOR", QByteArray("1"));
        ScopedEnv key("ANTHROPIC_API_KEY", QByteArray("sk-x"));
        ScopedEnv term("TERM", QByteArray(""));
        ScopedEnv lcAll("LC_ALL", std::nullopt);

        const QProcessEnvironment env = ClaudeCodeRunner::bridgeEnvironment(QStringLiteral("/opt/homebrew/bin"));
        QCOMPARE(env.value(QStringLiteral("PATH")), expectedPath);
        QCOMPARE(env.value(QStringLiteral("NO_COLOR")), QStringLiteral("1"));
        QCOMPARE(env.value(QStringLiteral("FORCE_COLOR")), QStringLiteral("0"));
        QCOMPARE(env.value(QStringLiteral("ANTHROPIC_API_KEY")), QStringLiteral("sk-x"));
        QCOMPARE(env.value(QStringLiteral("HOME")), home());
        QVERIFY(env.contains(QStringLiteral("TERM"))); // empty values are copied too
        QVERIFY(!env.contains(QStringLiteral("LC_ALL")));
        // A system node finds the SDK the guided install put into the private prefix.
        QCOMPARE(env.value(QStringLiteral("NODE_PATH")), home() + QStringLiteral("/.tessivane/tools/node/lib/node_modules"));
        // An upper bound, not a required set: SSH_AUTH_SOCK may well be absent, but a name outside
        // the list fails the test. A variable newly passed to the bridge has to be added here.
        const QStringList allowed{"PATH", "HOME", "USER", "LANG", "SHELL", "TMPDIR", "LC_ALL", "LC_CTYPE", "TERM",
                                  "SSH_AUTH_SOCK", "ANTHROPIC_API_KEY", "NO_COLOR", "FORCE_COLOR", "NODE_PATH"};
        for (const QString &name : env.keys())
            QVERIFY2(allowed.contains(name), qPrintable(name));
    }
};

// Creates a QCoreApplication, which applicationDirPath() in bridgeScript() needs, without
// requiring a display.
QTEST_GUILESS_MAIN(TestBridgeDiscovery)
#include "tst_BridgeDiscovery.moc"
