#include "TestSupport.h"

#include <QDir>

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

QString artifactsDir()
{
    QString dir = qEnvironmentVariable("TESSIVANE_TEST_ARTIFACTS");
    if (dir.isEmpty())
        dir = QStringLiteral(TESSIVANE_BINARY_DIR "/artifacts");
    QDir().mkpath(dir);
    return dir;
}

} // namespace tessivane::test
