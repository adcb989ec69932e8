// CPU share of the starfield background in a 1080x720 window at its 30 frames a
// second, and the frames it draws when motion is reduced. Run it on a real X
// display (bench.sh uses Xvfb with Mesa's software OpenGL, as the screen tests do).
//
//   bench_Starfield [seconds]   prints "fps=… cpu_percent=… reduced_frames_after_first=…"

#include "Tessivane/ui/EmojiStarfieldBackground.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <time.h>

using namespace tessivane;

namespace {

void wait(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Shown {
    std::unique_ptr<QQuickWindow> window = std::make_unique<QQuickWindow>();
    EmojiStarfieldBackground *field = new EmojiStarfieldBackground;
};

Shown show(bool reduceMotion)
{
    Shown shown;
    shown.window->resize(1080, 720);
    shown.window->setColor(QColor(0xf0f2f5));
    shown.field->setReduceMotion(reduceMotion);
    shown.field->setParentItem(shown.window->contentItem());
    shown.field->setSize(QSizeF(1080, 720));
    shown.window->show();
    return shown;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;

    double fps = 0, cpuPercent = 0;
    {
        Shown moving = show(false);
        wait(1000); // glyph images built, the first frames out of the way
        const quint64 frames = moving.field->framesPainted();
        const double cpu = processCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        wait(seconds * 1000);
        const double elapsed = double(wall.nsecsElapsed()) / 1e9;
        fps = double(moving.field->framesPainted() - frames) / elapsed;
        cpuPercent = 100.0 * (processCpuSeconds() - cpu) / elapsed;
    }

    quint64 reducedAfterFirst = 0;
    {
        Shown still = show(true);
        wait(500);
        const quint64 first = still.field->framesPainted();
        wait(std::min(seconds, 5) * 1000);
        reducedAfterFirst = still.field->framesPainted() - first;
        if (first == 0)
            std::fprintf(stderr, "the still picture was never drawn\n");
    }

    std::printf("fps=%.1f cpu_percent=%.1f reduced_frames_after_first=%llu\n", fps, cpuPercent,
                static_cast<unsigned long long>(reducedAfterFirst));
    return 0;
}
