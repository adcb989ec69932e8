#pragma once

#include <QString>

#include <expected>

namespace tessivane {

class ScreenCaptureError {
public:
    enum class Kind { permissionNotGranted, noDisplay, encodingFailed, writeFailed };

    explicit ScreenCaptureError(Kind kind, QString detail = {})
        : m_kind(kind)
        , m_detail(std::move(detail))
    {
    }

    Kind kind() const { return m_kind; }
    QString description() const;
    bool operator==(const ScreenCaptureError &) const = default;

private:
    Kind m_kind;
    QString m_detail; // the file system's text for writeFailed
};

// The screenshot's file name for a moment: tessivane_screenshot_<seconds since 1970>.png.
QString screenshotFileName(qint64 unixSeconds);

// Photographs the first screen at twice its logical size and writes it as a PNG
// into a new folder of its own under /tmp, which only this user may enter; the
// file is created fresh, owner-only. Returns the file's path. Needs a running
// QGuiApplication.
std::expected<QString, ScreenCaptureError> captureScreenshot();

// Removes a screenshot that captureScreenshot wrote, with its folder.
void removeScreenshot(const QString &path);

} // namespace tessivane
