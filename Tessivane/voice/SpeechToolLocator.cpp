#include "Tessivane/voice/SpeechToolLocator.h"

#include "Tessivane/base/Paths.h"
#include "Tessivane/base/Resources.h"

#include <QFileInfo>

namespace tessivane::SpeechToolLocator {

namespace {

std::optional<QStringList> &systemDirectoriesOverride()
{
    static std::optional<QStringList> directories;
    return directories;
}

} // namespace

QStringList systemToolDirectories()
{
    if (const auto &override = systemDirectoriesOverride())
        return *override;
    return {QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin")};
}

void setSystemToolDirectoriesForTesting(std::optional<QStringList> directories)
{
    systemDirectoriesOverride() = std::move(directories);
}

bool isExecutableFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

std::optional<QString> firstExecutable(const QStringList &candidates)
{
    for (const QString &candidate : candidates) {
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

QStringList toolCandidates(const QString &name)
{
    QStringList candidates{Resources::helpersDirectory() + u'/' + name, Paths::toolsBinDir() + u'/' + name};
    for (const QString &directory : systemToolDirectories())
        candidates << directory + u'/' + name;
    return candidates;
}

std::optional<QString> findTool(const QString &name)
{
    return firstExecutable(toolCandidates(name));
}

QStringList whisperCliCandidates()
{
    QStringList candidates = toolCandidates(QStringLiteral("whisper-cli"));
    candidates.insert(2, Paths::tessivaneDir() + QStringLiteral("/whisper/whisper.cpp/build/bin/whisper-cli"));
    return candidates;
}

std::optional<QString> findWhisperCli()
{
    return firstExecutable(whisperCliCandidates());
}

std::optional<QString> findFfmpeg()
{
    return findTool(QStringLiteral("ffmpeg"));
}

QStringList piperCandidates()
{
    QStringList candidates{Resources::helpersDirectory() + QStringLiteral("/piper/piper"),
                           Paths::piperHome() + QStringLiteral("/venv/bin/piper"),
                           Paths::toolsBinDir() + QStringLiteral("/piper")};
    for (const QString &directory : systemToolDirectories())
        candidates << directory + QStringLiteral("/piper");
    return candidates;
}

std::optional<QString> findPiper()
{
    return firstExecutable(piperCandidates());
}

} // namespace tessivane::SpeechToolLocator
