#include "Tessivane/voice/SpeechToolLocator.h"

#include "Tessivane/base/Paths.h"
#include "Tessivane/base/Resources.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QProcess>

#include <mutex>

namespace tessivane::SpeechToolLocator {

namespace {

struct DirectoriesOverride {
    QStringList systemDirectories;
    QString searchPath;
};

std::optional<DirectoriesOverride> &directoriesOverride()
{
    static std::optional<DirectoriesOverride> directories;
    return directories;
}

QString searchPath()
{
    if (const auto &override = directoriesOverride())
        return override->searchPath;
    return qEnvironmentVariable("PATH");
}

// The folders searched for a tool of the given name, in order.
QStringList searchedDirectories()
{
    QStringList directories{Resources::helpersDirectory(), Paths::toolsBinDir()};
    directories << systemToolDirectories() << userToolDirectories();
    return directories;
}

constexpr int kHelpTimeLimitMs = 5000;

struct HelpVerdict {
    QDateTime modified;
    qint64 size = -1;
    bool speechPiper = false;
};

} // namespace

QStringList systemToolDirectories()
{
    if (const auto &override = directoriesOverride())
        return override->systemDirectories;
    return {QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin")};
}

QStringList userToolDirectories()
{
    QStringList seen{Resources::helpersDirectory(), Paths::toolsBinDir()};
    seen << systemToolDirectories();
    QStringList directories;
    const auto add = [&](const QString &directory) {
        // Relative PATH entries name the working folder of the moment: never searched.
        if (directory.isEmpty() || !QDir::isAbsolutePath(directory))
            return;
        const QString clean = QDir::cleanPath(directory);
        if (seen.contains(clean))
            return;
        seen << clean;
        directories << clean;
    };
    add(Paths::home() + QStringLiteral("/.local/bin"));
    for (const QString &directory : searchPath().split(u':', Qt::SkipEmptyParts))
        add(directory);
    return directories;
}

void setSystemToolDirectoriesForTesting(std::optional<QStringList> directories, QString searchPath)
{
    if (directories)
        directoriesOverride() = DirectoriesOverride{std::move(*directories), std::move(searchPath)};
    else
        directoriesOverride().reset();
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
    QStringList candidates;
    for (const QString &directory : searchedDirectories())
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
                           Paths::piperHome() + QStringLiteral("/venv/bin/piper")};
    QStringList directories = searchedDirectories();
    directories.removeFirst(); // the helpers folder holds piper only in its release layout
    for (const QString &directory : std::as_const(directories))
        candidates << directory + QStringLiteral("/piper") << directory + QStringLiteral("/piper/piper");
    return candidates;
}

std::optional<QString> findPiper()
{
    for (const QString &candidate : piperCandidates()) {
        if (isExecutableFile(candidate) && isSpeechPiper(candidate))
            return candidate;
    }
    return std::nullopt;
}

bool isSpeechPiper(const QString &path)
{
    static std::mutex mutex;
    static QHash<QString, HelpVerdict> verdicts;

    const QFileInfo info(path);
    const QDateTime modified = info.lastModified();
    const qint64 size = info.size();
    {
        const std::lock_guard lock(mutex);
        const auto known = verdicts.constFind(path);
        if (known != verdicts.cend() && known->modified == modified && known->size == size)
            return known->speechPiper;
    }

    // Run where it lies, so that a release build finds the libraries beside it.
    QProcess help;
    help.setProcessChannelMode(QProcess::MergedChannels);
    help.setStandardInputFile(QProcess::nullDevice());
    help.start(path, {QStringLiteral("--help")});
    bool speechPiper = false;
    if (help.waitForStarted(kHelpTimeLimitMs)) {
        if (help.waitForFinished(kHelpTimeLimitMs))
            speechPiper = help.readAll().contains("--output_file");
        else {
            help.kill();
            help.waitForFinished(kHelpTimeLimitMs);
        }
    }

    const std::lock_guard lock(mutex);
    verdicts.insert(path, HelpVerdict{modified, size, speechPiper});
    return speechPiper;
}

} // namespace tessivane::SpeechToolLocator
