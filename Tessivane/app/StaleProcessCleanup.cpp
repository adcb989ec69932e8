#include "Tessivane/app/StaleProcessCleanup.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessivane::StaleProcessCleanup {

namespace {

bool isSigned32(const QByteArray &line, qint32 &value)
{
    qsizetype i = 0;
    if (i < line.size() && (line[i] == '+' || line[i] == '-'))
        ++i;
    if (i == line.size())
        return false;
    for (qsizetype j = i; j < line.size(); ++j) {
        if (line[j] < '0' || line[j] > '9')
            return false;
    }
    bool ok = false;
    const qlonglong parsed = line.toLongLong(&ok);
    if (!ok || parsed < std::numeric_limits<qint32>::min() || parsed > std::numeric_limits<qint32>::max())
        return false;
    value = static_cast<qint32>(parsed);
    return true;
}

QList<QByteArray> commandLine(qint32 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> args = file.read(64 * 1024).split('\0');
    while (!args.isEmpty() && args.last().isEmpty())
        args.removeLast();
    return args;
}

QByteArray baseName(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.mid(slash + 1);
}

bool isHelperCommand(const QList<QByteArray> &args)
{
    if (args.isEmpty())
        return false;
    const QByteArray program = baseName(args.first());
    static const QList<QByteArray> tools{"whisper-cli", "piper", "ffmpeg", "npm"};
    if (tools.contains(program))
        return true;
    if (program != "node" && program != "nodejs")
        return false;
    // node runs the bridge as a script, and npm as its own script.
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QByteArray name = baseName(args[i]);
        if (name == "agent-bridge.js" || name == "npm" || name == "npm-cli.js")
            return true;
        if (!args[i].startsWith('-'))
            break;
    }
    return false;
}

// When the process started, in seconds since the epoch: its start in clock ticks
// after boot (field 22 of /proc/<pid>/stat) on the wall clock.
std::optional<double> startTime(qint32 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = file.read(4096);
    // The name in parentheses may hold spaces and parentheses; the fields follow the last ')'.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    constexpr qsizetype kStartTimeField = 22 - 3; // the list starts at field 3
    if (fields.size() <= kStartTimeField)
        return std::nullopt;
    bool ok = false;
    const qulonglong ticks = fields[kStartTimeField].toULongLong(&ok);
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (!ok || ticksPerSecond <= 0)
        return std::nullopt;
    timespec wall {};
    timespec sinceBoot {};
    if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0)
        return std::nullopt;
    const double bootedAt = double(wall.tv_sec - sinceBoot.tv_sec) + double(wall.tv_nsec - sinceBoot.tv_nsec) / 1e9;
    return bootedAt + double(ticks) / double(ticksPerSecond);
}

// The file as it stands: a regular file, not a link, of a sane size. A FIFO would
// block the start, a huge file would be read whole. Its contents and modification time.
std::optional<std::pair<QByteArray, double>> readPidFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxFileSize) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray bytes(static_cast<qsizetype>(info.st_size), Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        filled += got;
    }
    ::close(fd);
    bytes.truncate(filled);
    const double modified = double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
    return std::pair{bytes, modified};
}

int openPidFd(qint32 pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

} // namespace

QList<qint32> parsePids(const QByteArray &text)
{
    QList<qint32> pids;
    for (const QByteArray &line : text.split('\n')) {
        qint32 pid = 0;
        if (!line.isEmpty() && isSigned32(line, pid))
            pids << pid;
    }
    return pids;
}

bool startedBefore(qint32 pid, double moment)
{
    // Coarse file times and whole clock ticks: a little slack the right way round.
    constexpr double kSlackSeconds = 0.05;
    const std::optional<double> started = startTime(pid);
    return started && *started <= moment + kSlackSeconds;
}

bool isOwnHelper(qint32 pid)
{
    if (pid <= 1 || pid == ::getpid())
        return false;
    struct stat info {};
    if (::stat(QStringLiteral("/proc/%1").arg(pid).toLocal8Bit().constData(), &info) != 0)
        return false;
    if (info.st_uid != ::getuid())
        return false;
    return isHelperCommand(commandLine(pid));
}

void run(const QString &path)
{
    const auto read = readPidFile(path);
    if (!read)
        return;
    const auto &[bytes, writtenAt] = *read;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    [[maybe_unused]] const QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return;

    for (const qint32 pid : parsePids(bytes)) {
        // Hold the process by a pidfd while checking it, so a pid reused in between
        // is never the one signalled.
        const int pidFd = openPidFd(pid);
        if (pidFd < 0)
            continue;
        // A helper started after the file was last written took a listed pid anew.
        if (isOwnHelper(pid) && startedBefore(pid, writtenAt))
            ::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0);
        ::close(pidFd);
    }
    QFile::remove(path);
}

} // namespace tessivane::StaleProcessCleanup
