// Installs into the private runtime: one at a time across processes too (the
// folder's lock, which npm holds while it runs), and staged, so an install that
// is stopped leaves the runtime as it was. The other process is a real one
// (tessivane_runtime_install_child); npm is a stand-in that honours --prefix.

#include "Tessivane/agent/RuntimeInstaller.h"
#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/app/AppDelegate.h"
#include "Tessivane/base/Paths.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDBusConnection>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <sys/types.h>

using namespace tessivane;
using namespace std::chrono_literals;

namespace {

const QString kChild = QStringLiteral(TESSIVANE_BINARY_DIR "/tessivane_runtime_install_child");
const QString kPackage = QStringLiteral("@anthropic-ai/claude-agent-sdk@latest");

// The stand-in npm: installs a package folder and a command into the --prefix it
// is given, notes "<tag> start" and "<tag> end" in $NPM_LOG and its pid in
// $NPM_LOG.<tag>.pid, and ends only once the file $NPM_RELEASE.<tag> exists.
const QByteArray kFakeNpm = R"(#!/bin/sh
prefix=$4
echo $$ > "$NPM_LOG.$NPM_TAG.pid"
echo "$NPM_TAG start" >> "$NPM_LOG"
pkg="$prefix/lib/node_modules/@anthropic-ai/claude-agent-sdk"
mkdir -p "$pkg" "$prefix/bin"
printf '%s\n' "$NPM_TAG" > "$pkg/version.txt"
ln -s ../lib/node_modules/@anthropic-ai/claude-agent-sdk/version.txt "$prefix/bin/sdk-version"
while [ ! -e "$NPM_RELEASE.$NPM_TAG" ]; do sleep 0.05; done
echo "$NPM_TAG end" >> "$NPM_LOG"
)";

// Every message logged in this process, for the installer's note that it waits.
QStringList g_log;
QtMessageHandler g_previousHandler = nullptr;
void captureLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    g_log << message;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// Whether any thread of the process runs yet. A killed process's first thread
// shows as a zombie while the others are still ending, and only the last one
// to end lets go of its files, the lock among them.
bool isAlive(qint64 pid)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks + u'/' + task + QStringLiteral("/stat"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = status.readAll();
        const QByteArray state = line.mid(line.lastIndexOf(')') + 2, 1);
        if (state != "Z" && state != "X")
            return true;
    }
    return false;
}

// The live children of `parent`.
QList<qint64> childrenOf(qint64 parent)
{
    QList<qint64> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == parent && isAlive(entry.toLongLong()))
            found << entry.toLongLong();
    }
    return found;
}

bool noteWaiting(const QStringList &messages)
{
    return std::any_of(messages.begin(), messages.end(),
                       [](const QString &m) { return m.contains(QStringLiteral("waiting for it")); });
}

} // namespace

class TestRuntimeInstaller : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScopedHome> m_home;
    QString m_npm;

    QString log() const { return Paths::home() + QStringLiteral("/npm.log"); }
    QStringList logLines() const
    {
        QStringList lines;
        for (const QByteArray &line : test::wholeLines(log()))
            lines << QString::fromUtf8(line);
        return lines;
    }
    void release(const char *tag) const
    {
        QFile file(Paths::home() + QStringLiteral("/release.") + QLatin1String(tag));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    qint64 npmPid(const char *tag) const
    {
        const QList<QByteArray> lines = test::wholeLines(log() + u'.' + QLatin1String(tag) + QStringLiteral(".pid"));
        return lines.isEmpty() ? 0 : lines.constFirst().toLongLong();
    }
    QProcessEnvironment environment(const char *tag) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("NPM_TAG"), QLatin1String(tag));
        environment.insert(QStringLiteral("NPM_LOG"), log());
        environment.insert(QStringLiteral("NPM_RELEASE"), Paths::home() + QStringLiteral("/release"));
        environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                           QStringLiteral("tessivane.agent.runtime-installer.info=true"));
        return environment;
    }
    // The other copy of the app, installing with tag "theirs".
    void startOther(QProcess &other) const
    {
        other.setProcessEnvironment(environment("theirs"));
        other.setProcessChannelMode(QProcess::MergedChannels);
        other.start(kChild, {m_npm, kPackage});
        QVERIFY(other.waitForStarted());
    }
    QString installedVersion() const
    {
        QFile file(Paths::nodeRuntimeDir() + QStringLiteral("/bin/sdk-version"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll().trimmed()) : QString();
    }
    QStringList stagingLeft() const
    {
        return QDir(Paths::toolsDir()).entryList({QStringLiteral("npm-staging-*")}, QDir::Dirs | QDir::Hidden);
    }

private Q_SLOTS:
    void initTestCase() { g_previousHandler = qInstallMessageHandler(captureLog); }
    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }
    void init()
    {
        g_log.clear();
        m_home = std::make_unique<test::ScopedHome>();
        m_npm = Paths::home() + QStringLiteral("/npm");
        QFile npm(m_npm);
        QVERIFY(npm.open(QIODevice::WriteOnly));
        npm.write(kFakeNpm);
        npm.close();
        QFile::setPermissions(m_npm, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void cleanup()
    {
        for (const char *tag : {"ours", "theirs"}) {
            if (const qint64 pid = npmPid(tag); pid > 0 && isAlive(pid))
                ::kill(pid_t(pid), SIGKILL);
        }
        m_home.reset();
    }

    void oneInstallAtATimeAcrossProcesses_data();
    void oneInstallAtATimeAcrossProcesses();
    void npmEndsWithItsKilledApp();
    void startLeavesAnInstallUnderWayAlone();
    void quitStopsTheInstallAndKeepsTheRuntime();
};

void TestRuntimeInstaller::oneInstallAtATimeAcrossProcesses_data()
{
    QTest::addColumn<bool>("oursFirst");
    QTest::newRow("the other process waits for ours") << true;
    QTest::newRow("ours waits for the other process's") << false;
}

void TestRuntimeInstaller::oneInstallAtATimeAcrossProcesses()
{
    QFETCH(bool, oursFirst);
    const char *first = oursFirst ? "ours" : "theirs";
    const char *second = oursFirst ? "theirs" : "ours";
    release(second); // only the first one's npm is held up by the test

    QProcess other;
    std::optional<QCoro::Task<ProcessResult>> ours;
    QByteArray otherOutput;
    const auto readOther = [&] { otherOutput += other.readAll(); return otherOutput; };
    if (oursFirst) {
        ours.emplace(RuntimeInstaller::installPackage(m_npm, kPackage, environment("ours"), 2min));
        QTRY_COMPARE(logLines(), QStringList{"ours start"});
        startOther(other);
        QTRY_VERIFY2_WITH_TIMEOUT(readOther().contains("waiting for it"), otherOutput.constData(), 60000);
    } else {
        startOther(other);
        QTRY_COMPARE_WITH_TIMEOUT(logLines(), QStringList{"theirs start"}, 60000);
        ours.emplace(RuntimeInstaller::installPackage(m_npm, kPackage, environment("ours"), 2min));
        QTRY_VERIFY(noteWaiting(g_log));
    }
    // The second one waits: its npm has not started.
    QCOMPARE(logLines(), QStringList{QLatin1String(first) + QStringLiteral(" start")});

    release(first);
    const ProcessResult result = test::await(std::move(*ours));
    QVERIFY2(result.succeeded(), qPrintable(result.errorText + QString::fromUtf8(result.standardError)));
    QTRY_VERIFY2_WITH_TIMEOUT(readOther().contains("done 0 0"), otherOutput.constData(), 60000);
    QVERIFY(other.state() == QProcess::NotRunning || other.waitForFinished());
    QCOMPARE(logLines(), (QStringList{QLatin1String(first) + QStringLiteral(" start"),
                                      QLatin1String(first) + QStringLiteral(" end"),
                                      QLatin1String(second) + QStringLiteral(" start"),
                                      QLatin1String(second) + QStringLiteral(" end")}));
    // Each install reached the runtime whole, the later one last.
    QCOMPARE(installedVersion(), QLatin1String(second));
    QCOMPARE(stagingLeft(), QStringList());
}

// The app that started npm is killed mid-install, here while the real npm waits
// on a registry that never answers: npm ends with it, so it holds neither the
// lock nor its staging, and the next start of the app sweeps the staging away.
void TestRuntimeInstaller::npmEndsWithItsKilledApp()
{
    const QString npm = QStandardPaths::findExecutable(QStringLiteral("npm"));
    QVERIFY2(!npm.isEmpty(), "npm is installed with the app's dependencies");
    QTcpServer registry;
    QList<QTcpSocket *> asked; // held open, never answered; the server owns them
    connect(&registry, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = registry.nextPendingConnection())
            asked << socket;
    });
    QVERIFY(registry.listen(QHostAddress::LocalHost));

    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("npm_config_registry"),
                       QStringLiteral("http://127.0.0.1:%1/").arg(registry.serverPort()));
    environment.insert(QStringLiteral("npm_config_cache"), Paths::home() + QStringLiteral("/npm-cache"));
    environment.insert(QStringLiteral("npm_config_update_notifier"), QStringLiteral("false"));
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(kChild, {npm, kPackage});
    QVERIFY(app.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(!asked.isEmpty(), 60000);
    QCOMPARE(stagingLeft().size(), 1);
    const QList<qint64> installs = childrenOf(app.processId()); // npm
    QCOMPARE(installs.size(), 1);

    ::kill(pid_t(app.processId()), SIGKILL);
    QVERIFY(app.waitForFinished());
    QVERIFY2(QTest::qWaitFor([&] { return !isAlive(installs.constFirst()); }, 1000), "npm outlived its app");
    QCOMPARE(stagingLeft().size(), 1);

    // The next start.
    MockAnalyticsTracking analytics;
    AppDelegate(analytics).launch(QDBusConnection(QStringLiteral("no bus")));
    QCOMPARE(stagingLeft(), QStringList());
    QVERIFY(RuntimeFolderLock::tryAcquire());
}

// A staging folder in use by another copy's install is left alone at start.
void TestRuntimeInstaller::startLeavesAnInstallUnderWayAlone()
{
    QProcess other;
    startOther(other);
    QTRY_COMPARE_WITH_TIMEOUT(logLines(), QStringList{"theirs start"}, 60000);
    MockAnalyticsTracking analytics;
    AppDelegate(analytics).launch(QDBusConnection(QStringLiteral("no bus")));
    QCOMPARE(stagingLeft().size(), 1);
    release("theirs");
    QTRY_COMPARE_WITH_TIMEOUT(other.state(), QProcess::NotRunning, 60000);
    QVERIFY2(other.readAll().contains("done 0 0"), "their install did not end well");
    QCOMPARE(installedVersion(), QStringLiteral("theirs"));
}

// The quit of the app that runs npm: npm's process group is ended, its staging
// goes, the runtime keeps what it had, and the lock is free for the next start.
void TestRuntimeInstaller::quitStopsTheInstallAndKeepsTheRuntime()
{
    const QString installed = Paths::nodeRuntimeDir() + QStringLiteral("/lib/node_modules/@anthropic-ai/claude-agent-sdk");
    QVERIFY(QDir().mkpath(installed));
    QVERIFY(QDir().mkpath(Paths::nodeRuntimeDir() + QStringLiteral("/bin")));
    QFile version(installed + QStringLiteral("/version.txt"));
    QVERIFY(version.open(QIODevice::WriteOnly));
    version.write("old\n");
    version.close();
    QVERIFY(QFile::link(QStringLiteral("../lib/node_modules/@anthropic-ai/claude-agent-sdk/version.txt"),
                        Paths::nodeRuntimeDir() + QStringLiteral("/bin/sdk-version")));

    QProcess other;
    startOther(other);
    QTRY_COMPARE_WITH_TIMEOUT(logLines(), QStringList{"theirs start"}, 60000);
    const qint64 npm = npmPid("theirs");
    QVERIFY(npm > 0);
    QCOMPARE(stagingLeft().size(), 1);
    other.write("quit\n");
    QByteArray output;
    QTRY_VERIFY2_WITH_TIMEOUT((output += other.readAll()).contains("done"), output.constData(), 60000);
    QVERIFY2(output.contains(QStringLiteral("done %1").arg(int(ProcessResult::End::Stopped)).toUtf8()),
             output.constData());
    QVERIFY(other.state() == QProcess::NotRunning || other.waitForFinished());
    QCOMPARE(other.exitCode(), 0);

    QVERIFY(!isAlive(npm));
    QCOMPARE(installedVersion(), QStringLiteral("old"));
    QCOMPARE(stagingLeft(), QStringList());
    auto lock = test::await(RuntimeFolderLock::acquire({}, 0ms));
    QVERIFY2(lock.has_value(), qPrintable(lock.error()));
}

QTEST_GUILESS_MAIN(TestRuntimeInstaller)
#include "tst_RuntimeInstaller.moc"
