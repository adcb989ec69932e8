#include "Tessivane/engine/ScreenCapture.h"

#include "Tessivane/base/Dates.h"
#include "Tessivane/base/SafeFile.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QFile>
#include <QFileInfo>
#include <QScreen>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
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

// Each capture's folder: made by mkdtemp, so new, unguessable and 0700.
constexpr char folderTemplate[] = "/tmp/tessivane_screenshot_XXXXXX";
constexpr char folderPrefix[] = "/tmp/tessivane_screenshot_";

} // namespace

QString screenshotFileName(qint64 unixSeconds)
{
    return QStringLiteral("tessivane_screenshot_%1.png").arg(unixSeconds);
}

void removeScreenshot(const QString &path)
{
    const QByteArray file = QFile::encodeName(path);
    const QByteArray folder = QFile::encodeName(QFileInfo(path).path());
    // Only what a capture made: a file in a folder of the capture's own pattern.
    if (!folder.startsWith(folderPrefix) || folder.size() != qsizetype(sizeof folderTemplate - 1))
        return;
    ::unlink(file.constData());
    ::rmdir(folder.constData());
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

    // The picture is the user's screen. A folder of its own that nobody else may
    // enter, and a file created there afresh: nothing planted in /tmp can stand in
    // the way or be written through, and two captures never share a name.
    QByteArray folder(folderTemplate);
    if (!::mkdtemp(folder.data()))
        return std::unexpected(ScreenCaptureError(ScreenCaptureError::Kind::writeFailed, systemErrorText(errno)));
    const QString path = QFile::decodeName(folder) + u'/' + screenshotFileName(unixSeconds(WallClock::now()));
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        ::rmdir(folder.constData());
        return std::unexpected(ScreenCaptureError(ScreenCaptureError::Kind::writeFailed, systemErrorText(error)));
    }
    const auto written = SafeFile::writeAll(fd, png);
    int failure = written ? 0 : written.error();
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0) {
        removeScreenshot(path);
        return std::unexpected(ScreenCaptureError(ScreenCaptureError::Kind::writeFailed, systemErrorText(failure)));
    }
    return path;
}

} // namespace tessivane
