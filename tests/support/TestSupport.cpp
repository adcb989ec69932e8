#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>

namespace tessivane::test {

ScopedHome::ScopedHome()
    : m_previous(qgetenv("HOME"))
    , m_hadPrevious(qEnvironmentVariableIsSet("HOME"))
{
    qputenv("HOME", m_dir.path().toUtf8());
}

ScopedHome::~ScopedHome()
{
    if (m_hadPrevious)
        qputenv("HOME", m_previous);
    else
        qunsetenv("HOME");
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

} // namespace tessivane::test
