#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>
#include <stop_token>

namespace tessivane {

// Where the speech tools are looked for. The first candidate that names an
// executable file wins. Transcription, synthesis and both speech setups use these
// lists, so a setup never reports a tool as ready that the runtime cannot find.
// Neither whisper.cpp nor the speech piper is packaged by Debian, so after our own
// and the system folders the lookup goes on where Linux users put such tools:
// ~/.local/bin and the folders of PATH.
namespace SpeechToolLocator {

// The system folders searched after our own: /opt/homebrew/bin, /usr/local/bin, /usr/bin.
QStringList systemToolDirectories();

// ~/.local/bin, then the folders of PATH, each once and none of those above again.
QStringList userToolDirectories();

// <helpers>/<name>, ~/.tessivane/tools/bin/<name>, the system folders, then the user's.
QStringList toolCandidates(const QString &name);
std::optional<QString> findTool(const QString &name);

// As toolCandidates("whisper-cli"), with the build folder of a whisper.cpp source
// tree kept at ~/.tessivane/whisper/whisper.cpp after our own tools folder.
QStringList whisperCliCandidates();
std::optional<QString> findWhisperCli();

std::optional<QString> findFfmpeg();

// <helpers>/piper/piper, ~/.tessivane/piper/venv/bin/piper, then for our tools
// folder, the system folders and the user's: <folder>/piper, and <folder>/piper/piper,
// where piper's release archive unpacks (the program beside its libraries and
// espeak-ng-data, run in place).
QStringList piperCandidates();
// The first candidate that is the speech piper (see isSpeechPiper).
QCoro::Task<std::optional<QString>> findPiper(std::stop_token token = {});

// Debian's `piper` is a gaming-mouse configurator. The speech synthesiser names
// --output_file in the --help it answers with status 0; anything else is not it.
// The question runs as a child of its own (a few seconds at most, its output
// capped, whatever it leaves behind ended) while the event loop goes on. A clean
// answer is remembered while the file is unchanged; a run that crashed, failed,
// timed out or was stopped is not, so the next lookup asks again.
QCoro::Task<bool> isSpeechPiper(QString path, std::stop_token token = {});

bool isExecutableFile(const QString &path);
std::optional<QString> firstExecutable(const QStringList &candidates);

// Tests replace the system folders and PATH so that tools installed on the machine
// do not leak into a temporary HOME. An empty optional restores the real ones.
void setSystemToolDirectoriesForTesting(std::optional<QStringList> directories, QString searchPath = {});

} // namespace SpeechToolLocator
} // namespace tessivane
