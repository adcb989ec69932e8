#include "Tessivane/engine/ScreenCapture.h"

#include "Tessivane/base/Dates.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QSaveFile>
#include <QScreen>

namespace tessivane {

QString ScreenCaptureError::description() const
{
    switch (m_kind) {
    case Kind::permissionNotGranted:
        return QStringLiteral("Screen recording permission not granted. Allow screen capture for Tessivane in your desktop's privacy settings.");
    case Kind::noDisplay:
        return QStringLiteral("No display found to capture.");
    case Kind::encodingFailed:
        return QStringLiteral("Failed to encode screenshot as PNG.");
    case Kind::writeFailed:
        return m_detail;
    }
    return {};
}

QString screenshotPath(qint64 unixSeconds)
{
    return QStringLiteral("/tmp/tessivane_screenshot_%1.png").arg(unixSeconds);
}

std::expected<QString, ScreenCaptureError> captureScreenshot()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return std::unexpected(ScreenCaptureError(ScreenCaptureError::Kind::noDisplay));
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return std::unexpected(ScreenCaptureError(ScreenCaptureError::Kind::noDisplay));

    // The first screen the system lists, whichever holds the primary panel.
    QScreen *screen = screens.constFirst();
    const QPixmap grab = screen->grabWindow(0);
    // A display server that refuses grabs (Wayland without a portal) gives nothing.
    if (grab.isNull())
        return std::unexpected(ScreenCaptureError(ScreenCaptureError::Kind::permissionNotGranted));

    const QSize target = screen->geometry().size() * 2;
    const QImage image = grab.toImage().scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG") || png.isEmpty())
        return std::unexpected(ScreenCaptureError(ScreenCaptureError::Kind::encodingFailed));

    const QString path = screenshotPath(unixSeconds(WallClock::now()));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit())
        return std::unexpected(ScreenCaptureError(ScreenCaptureError::Kind::writeFailed, file.errorString()));
    return path;
}

} // namespace tessivane
