#include "Tessivane/app/StaleProcessCleanup.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <csignal>
#include <limits>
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
    QFile file(path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    file.close();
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
        if (isOwnHelper(pid))
            ::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0);
        ::close(pidFd);
    }
    QFile::remove(path);
}

} // namespace tessivane::StaleProcessCleanup
