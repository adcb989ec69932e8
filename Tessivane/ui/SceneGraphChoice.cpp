/*
 * Picks between Qt Quick's default scene graph and its software one, before windows exist. A
 * choice in the environment wins; otherwise a missing GPU device or a software OpenGL renderer
 * leads to the software scene graph, whose frames are then paced through an environment variable.
 */
#include "Tessivane/ui/SceneGraphChoice.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QScreen>

#include <algorithm>

namespace tessivane::scenegraph {

bool isSoftwareRenderer(const QString &glRenderer)
{
    const QString renderer = glRenderer.trimmed();
    // A failed probe returns an empty name, so it ends in the software scene graph as well.
    if (renderer.isEmpty())
        return true;
    for (const char *name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
        if (renderer.contains(QLatin1String(name), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QString probeOpenGLRenderer()
{
    QOpenGLContext context;
    if (!context.create())
        return {};
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface))
        return {};
    const auto *renderer = reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
    // Copied while the context is current, since the driver owns the string.
    const QString name = renderer ? QString::fromLatin1(renderer) : QString();
    context.doneCurrent();
    return name;
}

bool hasGpuDevice(const QString &devices)
{
    const QDir dri(devices + QStringLiteral("/dri"));
    // Device nodes are not regular files; QDir lists them only with the System filter.
    if (!dri.entryList({QStringLiteral("renderD*"), QStringLiteral("card*")}, QDir::System | QDir::Files).isEmpty())
        return true;
    return QFileInfo::exists(devices + QStringLiteral("/nvidiactl"));
}

void paceSoftwareFrames(qreal refreshRate)
{
    if (qEnvironmentVariableIsSet(kUpdateIdleVariable))
        return;
    // An unknown rate of 0 becomes 60 Hz, which gives 1000 / 60 = 16 ms. Above 1000 Hz the
    // division would reach 0, so 1 ms is the least.
    const qreal rate = refreshRate >= 1 ? refreshRate : 60;
    qputenv(kUpdateIdleVariable, QByteArray::number(std::max(1, int(1000 / rate))));
}

namespace {

qreal primaryRefreshRate()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->refreshRate() : 0;
}

} // namespace

Choice chooseSceneGraph(const QString &devices)
{
    if (qEnvironmentVariableIsSet(kBackendVariable) || qEnvironmentVariableIsSet(kRhiBackendVariable)) {
        // The user's own choice of the software backend still needs its frames paced.
        if (qgetenv(kBackendVariable) == "software")
            paceSoftwareFrames(primaryRefreshRate());
        return Choice::UserChoice;
    }
    // Mesa told to rasterise in software, or with no GPU to use, needs no asking.
    const bool software = qEnvironmentVariableIntValue("LIBGL_ALWAYS_SOFTWARE") == 1 || !hasGpuDevice(devices)
                          || isSoftwareRenderer(probeOpenGLRenderer());
    if (!software)
        return Choice::Hardware;
    QQuickWindow::setSceneGraphBackend(QStringLiteral("software"));
    paceSoftwareFrames(primaryRefreshRate());
    return Choice::Software;
}

} // namespace tessivane::scenegraph
