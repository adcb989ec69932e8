/*
 * Hands each diagnostic line to an installed sink or, when there is none, writes it to standard
 * output, with one mutex guarding the sink.
 */
#include "Tessivane/voice/VoiceLog.h"

#include <QMutex>

#include <cstdio>

namespace tessivane::VoiceLog {

namespace {

QMutex &sinkLock()
{
    static QMutex lock;
    return lock;
}

std::function<void(const QString &)> &sink()
{
    static std::function<void(const QString &)> function;
    return function;
}

} // namespace

void print(const QString &line)
{
    {
        // The sink runs with this non-recursive lock held, so it must not call print itself.
        QMutexLocker locker(&sinkLock());
        if (sink()) {
            sink()(line);
            return;
        }
    }
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void setSinkForTesting(std::function<void(const QString &)> function)
{
    QMutexLocker locker(&sinkLock());
    sink() = std::move(function);
}

} // namespace tessivane::VoiceLog
