/*
 * Picks the resource folder afresh at each call, from the environment or by looking for a folder
 * near the executable, and builds the other paths on it.
 */
#include "Tessivane/base/Resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace tessivane::Resources {

QString directory()
{
    // An explicit folder wins: running from an unusual layout, or a test's own copy.
    const QString explicitDir = qEnvironmentVariable("TESSIVANE_RESOURCES");
    if (!explicitDir.isEmpty())
        return explicitDir;
    const QString exeDir = QCoreApplication::applicationDirPath();
    const QString beside = exeDir + QStringLiteral("/Resources");
    if (QFileInfo(beside).isDir())
        return beside;
    const QString installed = QDir::cleanPath(exeDir + QStringLiteral("/../share/tessivane"));
    if (QFileInfo(installed).isDir())
        return installed;
    // With neither folder present, the one beside the executable is still returned, so the result
    // is not proof that the folder exists.
    return beside;
}

QString path(const QString &relative)
{
    return directory() + u'/' + relative;
}

QString helpersDirectory()
{
    return path(QStringLiteral("Helpers"));
}

} // namespace tessivane::Resources
