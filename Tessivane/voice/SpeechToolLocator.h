#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tessivane {

// Where the speech tools are looked for. The first candidate that names an
// executable file wins. Transcription, synthesis and both speech setups use these
// lists, so a setup never reports a tool as ready that the runtime cannot find.
namespace SpeechToolLocator {

// The system folders searched after our own: /opt/homebrew/bin, /usr/local/bin, /usr/bin.
QStringList systemToolDirectories();

// <helpers>/<name>, ~/.tessivane/tools/bin/<name>, then the system folders.
QStringList toolCandidates(const QString &name);
std::optional<QString> findTool(const QString &name);

// As toolCandidates("whisper-cli"), with the build folder of a whisper.cpp source
// tree kept at ~/.tessivane/whisper/whisper.cpp after our own tools folder.
QStringList whisperCliCandidates();
std::optional<QString> findWhisperCli();

std::optional<QString> findFfmpeg();

// <helpers>/piper/piper, ~/.tessivane/piper/venv/bin/piper,
// ~/.tessivane/tools/bin/piper, then the system folders.
QStringList piperCandidates();
std::optional<QString> findPiper();

bool isExecutableFile(const QString &path);
std::optional<QString> firstExecutable(const QStringList &candidates);

// Tests replace the system folders so that tools installed on the machine do not
// leak into a temporary HOME. An empty optional restores the real ones.
void setSystemToolDirectoriesForTesting(std::optional<QStringList> directories);

} // namespace SpeechToolLocator
} // namespace tessivane
