#include "Tessivane/engine/ScreenCapture.h"

#include "Tessivane/base/Dates.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QFile>
#include <QScreen>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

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

namespace {

QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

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
    // The picture is the user's screen: owner-only from the start, and written to a
    // fresh file renamed into place, so a link planted at the name is replaced, not followed.
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return std::unexpected(ScreenCaptureError(ScreenCaptureError::Kind::writeFailed, systemErrorText(errno)));
    ::fchmod(fd, 0600);
    qsizetype written = 0;
    while (written < png.size()) {
        const ssize_t n = ::write(fd, png.constData() + written, size_t(png.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.constData());
            return std::unexpected(ScreenCaptureError(ScreenCaptureError::Kind::writeFailed, systemErrorText(error)));
        }
        written += n;
    }
    if (::close(fd) != 0 || ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        return std::unexpected(ScreenCaptureError(ScreenCaptureError::Kind::writeFailed, systemErrorText(error)));
    }
    return path;
}

} // namespace tessivane
