// The sign-in terminal against the real CLI of the shared install
// (TESSIVANE_AGENT_SDK_DIR): the script the app writes, run in a pseudo-terminal
// as a terminal window runs it, with a fresh HOME and every service address on a
// loopback listener, so the CLI reaches nothing beyond this machine.

#include "Tessivane/agent/ClaudeCLI.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace tessivane;

namespace {

// The CLI binary the SDK installed for this machine, or empty.
QString installedCli()
{
    const QString sdkDir = qEnvironmentVariable("TESSIVANE_AGENT_SDK_DIR");
    if (sdkDir.isEmpty())
        return {};
    const QDir scope(sdkDir + QStringLiteral("/node_modules/@anthropic-ai"));
    for (const QString &package : scope.entryList({QStringLiteral("claude-agent-sdk-linux-*")}, QDir::Dirs)) {
        const QString cli = scope.filePath(package + QStringLiteral("/claude"));
        if (QFileInfo(cli).isExecutable())
            return cli;
    }
    return {};
}

// The live processes whose environment holds HOME=`home`: everything the run started.
QList<qint64> processesWithHome(const QString &home)
{
    const QByteArray needle = QByteArray("\0HOME=", 6) + QFile::encodeName(home) + QByteArray("\0", 1);
    QList<qint64> found;
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 pid = name.toLongLong(&isPid);
        if (!isPid || pid == QCoreApplication::applicationPid())
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        if (line.mid(line.lastIndexOf(')') + 2, 1) == "Z")
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (environ.open(QIODevice::ReadOnly) && (QByteArray(1, '\0') + environ.readAll()).contains(needle))
            found << pid;
    }
    return found;
}

} // namespace

class TestClaudeSignIn : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void loginTerminalReachesTheCLIsSignIn();
};

void TestClaudeSignIn::loginTerminalReachesTheCLIsSignIn()
{
    const QString cli = installedCli();
    if (cli.isEmpty())
        QSKIP("the agent SDK is not installed (CTest installs it for this test)");
    const QString scriptProgram = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (scriptProgram.isEmpty())
        QSKIP("script (util-linux) is not installed");

    QTemporaryDir home;
    QTemporaryDir temp;
    QVERIFY(home.isValid() && temp.isValid());
    // Any connection the CLI opens, to the Messages API or through a proxy, lands here.
    QTcpServer sink;
    QVERIFY(sink.listen(QHostAddress::LocalHost));
    QStringList reached;
    connect(&sink, &QTcpServer::newConnection, &sink, [&] {
        while (QTcpSocket *socket = sink.nextPendingConnection()) {
            reached << QStringLiteral("connection");
            socket->abort();
            socket->deleteLater();
        }
    });
    const QString loopback = QStringLiteral("http://127.0.0.1:%1").arg(sink.serverPort());
    QDir().mkpath(home.filePath(QStringLiteral(".claude")));
    QFile settings(home.filePath(QStringLiteral(".claude/settings.json")));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write(QStringLiteral(R"({"env":{"ANTHROPIC_BASE_URL":"%1","ANTHROPIC_API_KEY":"test-key",)"
                                  R"("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1"}})")
                       .arg(loopback)
                       .toUtf8());
    settings.close();

    QProcessEnvironment environment;
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm-256color"));
    environment.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/bash"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    for (const char *proxy : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY"})
        environment.insert(QString::fromLatin1(proxy), loopback);

    // The stand-in terminal window: the script run by its path in a pseudo-terminal.
    QProcess terminal;
    terminal.setProcessEnvironment(environment);
    QStringList launched;
    DefaultClaudeBinaryDiscovery::Options options;
    options.temporaryDirectory = temp.path();
    options.findTerminal = [] { return std::optional<QString>(QStringLiteral("/usr/bin/xterm")); };
    options.launcher = [&](const QString &, const QStringList &arguments) {
        launched = arguments;
        QString quoted = arguments.constLast();
        quoted.replace(u'\'', QStringLiteral("'\\''"));
        terminal.start(scriptProgram, {QStringLiteral("-qfc"), u'\'' + quoted + u'\'', QStringLiteral("/dev/null")});
        return terminal.waitForStarted();
    };
    DefaultClaudeBinaryDiscovery discovery(options);
    QVERIFY(discovery.openLoginTerminal(cli));
    QCOMPARE(launched.size(), 2);

    // The CLI's sign-in: it opens the browser at its authorization page and
    // offers to take a pasted code. A chat would greet and go on instead.
    QByteArray output;
    const bool signInShown = QTest::qWaitFor(
        [&] {
            output += terminal.readAllStandardOutput();
            return output.contains("Opening browser to sign in") && output.contains("/oauth/authorize")
                   && output.contains("Paste code here");
        },
        120000);
    QVERIFY2(signInShown, output.constData());
    QVERIFY2(!output.contains("Welcome"), output.constData());

    // Stopped there, as a user closing the window would, and nothing left behind.
    terminal.terminate();
    QVERIFY(terminal.waitForFinished(20000));
    for (const qint64 pid : processesWithHome(home.path()))
        ::kill(pid_t(pid), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(processesWithHome(home.path()).isEmpty(), 20000);
    QCOMPARE(reached, QStringList());
}

QTEST_GUILESS_MAIN(TestClaudeSignIn)
#include "tst_ClaudeSignIn.moc"
