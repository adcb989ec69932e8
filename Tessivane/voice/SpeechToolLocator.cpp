/*
 * Finds the outside programs speech needs by building ordered lists of candidate paths and taking
 * the first that fits. The folders come in a fixed order: the helpers, the tools folder, the
 * system's and then the user's. For most tools an executable file of the right name is enough. A
 * piper candidate must also mention --output_file when run with --help, and that answer is
 * remembered with the file's time and size, so that a changed file is asked again.
 */
#include "Tessivane/voice/SpeechToolLocator.h"

#include "Tessivane/base/Paths.h"
#include "Tessivane/base/ProcessRunner.h"
#include "Tessivane/base/Resources.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <mutex>

namespace tessivane::SpeechToolLocator {

namespace {

struct DirectoriesOverride {
    QStringList systemDirectories;
    QString searchPath;
};

// While set, this replaces the system folders and the PATH for the whole process. The helpers
// folder, the tools folder and ~/.local/bin are still searched.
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

constexpr auto kHelpTimeLimit = std::chrono::seconds(5);
constexpr auto kHelpKillGrace = std::chrono::seconds(1);
// piper's usage is about a kilobyte; more is not worth keeping.
constexpr qsizetype kHelpOutputLimit = 64 * 1024;

// The time and size identify the file that gave the answer; the answer counts only while both
// still match.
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
    // Starts with the folders that are searched earlier, so that none comes up twice. With the
    // default system folders, a PATH of "/usr/bin:/opt/x/:/opt/x" adds just "/opt/x".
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
    // Added even when the PATH lacks it, and ahead of the PATH's own entries.
    add(Paths::home() + QStringLiteral("/.local/bin"));
    for (const QString &directory : searchPath().split(u':', Qt::SkipEmptyParts))
        add(directory);
    return directories;
}

void setSystemToolDirectoriesForTesting(std::optional<QStringList> directories, QString searchPath)
{
    // Without directories the override is dropped and the given search path is ignored.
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
    // Folders often carry the execute permission too, so that test alone would let them through.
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
    // Index 2 lies just behind the helpers and tools folders, the two that searchedDirectories()
    // puts first. If their number changes, this index must change with it.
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
    // Each folder is tried for the program itself and for a release folder of that name:
    // /usr/bin/piper, then /usr/bin/piper/piper. Where the first is a folder, isExecutableFile
    // turns it down.
    for (const QString &directory : std::as_const(directories))
        candidates << directory + QStringLiteral("/piper") << directory + QStringLiteral("/piper/piper");
    return candidates;
}

QCoro::Task<std::optional<QString>> findPiper(std::stop_token token)
{
    for (const QString &candidate : piperCandidates()) {
        if (token.stop_requested())
            co_return std::nullopt;
        if (!isExecutableFile(candidate))
            continue;
        // Awaited apart from the test above: g++ 12 miscompiles a co_await inside &&.
        const bool isPiper = co_await isSpeechPiper(candidate, token);
        if (isPiper)
            co_return candidate;
    }
    co_return std::nullopt;
}

QCoro::Task<bool> isSpeechPiper(QString path, std::stop_token token)
{
    static std::mutex mutex;
    static QHash<QString, HelpVerdict> verdicts;

    // Read before piper is run: if the file is replaced meanwhile by one of another time or size,
    // the stored verdict will not match it.
    const QFileInfo info(path);
    const QDateTime modified = info.lastModified();
    const qint64 size = info.size();
    {
        // Held for the lookup alone and released before the await, so other callers are not
        // blocked while a process runs. Two callers may therefore ask the same file at once, and
        // the later insert replaces the earlier.
        const std::lock_guard lock(mutex);
        const auto known = verdicts.constFind(path);
        if (known != verdicts.cend() && known->modified == modified && known->size == size)
            co_return known->speechPiper;
    }

    // Run where it lies, so that a release build finds the libraries beside it.
    ProcessRequest help;
    help.program = path;
    help.arguments = {QStringLiteral("--help")};
    help.timeLimit = kHelpTimeLimit;
    help.gracePeriod = kHelpKillGrace;
    help.outputLimit = kHelpOutputLimit;
    help.endGroupAtExit = true;
    const ProcessResult answer = co_await runProcess(std::move(help), std::move(token));
    if (answer.end != ProcessResult::End::Exited || answer.exitCode != 0)
        co_return false; // no answer: asked again next time
    // piper prints its usage on stderr.
    const bool speechPiper =
        answer.standardError.contains("--output_file") || answer.standardOutput.contains("--output_file");
    const std::lock_guard lock(mutex);
    // A "no" is kept as well, so a different program named piper is not run again until its file
    // changes.
    verdicts.insert(path, HelpVerdict{modified, size, speechPiper});
    co_return speechPiper;
}

} // namespace tessivane::SpeechToolLocator
