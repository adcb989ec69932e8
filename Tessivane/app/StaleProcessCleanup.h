#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace tessivane {

// Ends helper processes that an earlier run left behind and listed in
// ~/.tessivane/running_pids.txt (one decimal pid per line).
namespace StaleProcessCleanup {

// A list of a few dozen helpers is far smaller; anything bigger is not ours.
constexpr qint64 kMaxFileSize = 64 * 1024;

// The pids of the lines that are whole signed 32-bit decimals; others are skipped.
QList<qint32> parsePids(const QByteArray &text);

// True only for a live process of this user, other than us and pid 1, that is one
// of our helpers: node running the agent bridge, npm, whisper-cli, piper, ffmpeg.
// A pid is reused freely, so anything else in the file is left alone.
bool isOwnHelper(qint32 pid);

// Whether the process started no later than `moment` (seconds since the epoch).
bool startedBefore(qint32 pid, double moment);

// Reads `path`, kills the listed helpers that started before the file was last
// written and deletes the file. A file that can't be read, isn't a regular file (a
// link, a FIFO), is over kMaxFileSize or isn't UTF-8 stays where it is and nothing
// is signalled.
void run(const QString &path);

} // namespace StaleProcessCleanup
} // namespace tessivane
