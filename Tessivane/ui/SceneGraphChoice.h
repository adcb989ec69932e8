#pragma once

#include <QString>

namespace tessivane {

// Which scene graph the windows use. Without a GPU, the OpenGL that Qt Quick would
// get is a software rasteriser that redraws the whole window for any moving pixel;
// Qt Quick's software scene graph repaints only what changed, so it is chosen then.
namespace scenegraph {

inline constexpr const char *kBackendVariable = "QT_QUICK_BACKEND";
inline constexpr const char *kRhiBackendVariable = "QSG_RHI_BACKEND";
inline constexpr const char *kUpdateIdleVariable = "QT_QPA_UPDATE_IDLE_TIME";

// True for an OpenGL renderer string of a software rasteriser ("llvmpipe (LLVM
// 15.0.6, 256 bits)", "softpipe", "Software Rasterizer", swrast), or none at all.
bool isSoftwareRenderer(const QString &glRenderer);

// The OpenGL renderer string of a context made on the platform's default surface
// format; empty when no OpenGL context can be made. Needs a QGuiApplication.
QString probeOpenGLRenderer();

// Whether `devices` (a /dev) holds a GPU: a DRM node or NVIDIA's device. Without
// one, Mesa can only rasterise in software.
bool hasGpuDevice(const QString &devices = QStringLiteral("/dev"));

enum class Choice {
    UserChoice, // QT_QUICK_BACKEND or QSG_RHI_BACKEND is set: left to Qt
    Software,   // the software scene graph
    Hardware,   // Qt Quick's default, on the GPU
};

// Sets the scene graph for every window made from here on; call once, before the
// first Qt Quick window, with a QGuiApplication. Returns what it chose. Only a
// machine with a GPU device is asked for its OpenGL renderer: making a context loads
// the driver, and llvmpipe alone would stay resident for tens of megabytes.
// Paces the software scene graph to the primary screen as well.
Choice chooseSceneGraph(const QString &devices = QStringLiteral("/dev"));

// A window that draws without vsync (the software scene graph's) is asked to draw
// again 5 ms after it asks: a log or a progress that changes all the time would be
// drawn 200 times a second, each time on the CPU. Spaces the drawing a refresh of a
// screen of `refreshRate` Hz apart (60 when unknown), unless the user set the
// spacing; call before the first window draws.
void paceSoftwareFrames(qreal refreshRate);

} // namespace scenegraph
} // namespace tessivane
