#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>

namespace tessivane::test {

// Copies the real bridge of the checkout into the folder `resources`, as it is
// installed: agent-bridge.js, its package.json and every part in agent-bridge/
// (the whole folder, so a new part needs no change here). False when a copy failed.
inline bool copyRealBridge(const QString &resources)
{
    const QDir source(QStringLiteral(TESSIVANE_SOURCE_DIR "/Resources"));
    QStringList files{QStringLiteral("agent-bridge.js"), QStringLiteral("package.json")};
    QDirIterator parts(source.filePath(QStringLiteral("agent-bridge")), QDir::Files, QDirIterator::Subdirectories);
    while (parts.hasNext())
        files << source.relativeFilePath(parts.next());
    for (const QString &file : files) {
        const QString target = resources + u'/' + file;
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(source.filePath(file), target))
            return false;
    }
    return true;
}

} // namespace tessivane::test
