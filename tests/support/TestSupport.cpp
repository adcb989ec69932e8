/*
 * Swaps process-wide state for tests and reruns single test functions of the running executable in
 * a child process. The two run functions copy the system environment, add a marker variable and
 * hand over to runChild. The matching checks look for that marker, so a test asks first which side
 * it is on and starts a child only from the parent. The rest finds processes by working folder and
 * reads files that are still being written.
 */
#include "TestSupport.h"

#include <QDir>
#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

namespace tessivane::test {

ScopedHome::ScopedHome()
    : m_previous(qgetenv("HOME"))
    , m_hadPrevious(qEnvironmentVariableIsSet("HOME"))
{
    qputenv("HOME", m_dir.path().toUtf8());
}

ScopedHome::~ScopedHome()
{
    // An unset HOME and an empty one are different states, so the flag and not the saved text
    // decides.
    if (m_hadPrevious)
        qputenv("HOME", m_previous);
    else
        qunsetenv("HOME");
}

bool inChildWithoutSecretService()
{
    return qEnvironmentVariableIsSet("TESSIVANE_TEST_NO_SECRET_SERVICE");
}

namespace {

bool runChild(const QString &testFunction, const QProcessEnvironment &env)
{
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {testFunction});
    // A child that runs past two minutes, crashes or exits with a nonzero code counts as failed.
    return child.waitForFinished(120000) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

} // namespace

bool runInChildWithoutSecretService(const char *testFunction)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TESSIVANE_TEST_NO_SECRET_SERVICE"), QStringLiteral("1"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/tessivane-bus"));
    return runChild(QString::fromLatin1(testFunction), env);
}

bool inOwnProcess()
{
    return qEnvironmentVariableIsSet("TESSIVANE_TEST_OWN_PROCESS");
}

bool runInOwnProcess(const QString &testFunction)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TESSIVANE_TEST_OWN_PROCESS"), QStringLiteral("1"));
    return runChild(testFunction, env);
}

QList<qint64> processesIn(const QString &dir)
{
    QList<qint64> pids;
    const QString target = QFileInfo(dir).canonicalFilePath();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (ok && QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).symLinkTarget() == target)
            pids << pid;
    }
    return pids;
}

QString artifactsDir()
{
    QString dir = qEnvironmentVariable("TESSIVANE_TEST_ARTIFACTS");
    if (dir.isEmpty())
        dir = QStringLiteral(TESSIVANE_BINARY_DIR "/artifacts");
    QDir().mkpath(dir);
    return dir;
}

QList<QByteArray> wholeLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray text = file.readAll();
    // Without a line feed lastIndexOf gives -1 and the text becomes empty. "a\nb" is cut to "a\n",
    // which splits into "a" and an empty piece.
    text.truncate(text.lastIndexOf('\n') + 1);
    QList<QByteArray> lines = text.split('\n');
    lines.removeLast(); // after the last line feed: nothing, or a line not yet whole
    return lines;
}

} // namespace tessivane::test
