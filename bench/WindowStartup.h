#pragma once

// Start-up of a Qt Quick window, measured from the launch time the caller puts in
// TESSIVANE_BENCH_LAUNCH_NS (CLOCK_REALTIME, as `date +%s%N` gives it) to the
// window's first frame on screen; prints "first_frame_ms=… rss_kib=…" and quits.

#include <QFile>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>
#include <ctime>

namespace tessivane::bench {

inline long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

inline void reportFirstFrame(QQuickWindow *window)
{
    const qint64 launch = qEnvironmentVariable("TESSIVANE_BENCH_LAUNCH_NS").toLongLong();
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [launch] {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            const qint64 nowNs = qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
            std::printf("first_frame_ms=%.1f rss_kib=%ld\n", launch > 0 ? double(nowNs - launch) / 1e6 : -1.0,
                        residentKiB());
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        },
        Qt::SingleShotConnection);
}

} // namespace tessivane::bench
