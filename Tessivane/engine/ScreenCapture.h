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

// The screenshot path for a moment: /tmp/tessivane_screenshot_<seconds since 1970>.png.
QString screenshotPath(qint64 unixSeconds);

// Photographs the first screen at twice its logical size, writes it as a PNG to
// /tmp and returns the file's path. Needs a running QGuiApplication.
std::expected<QString, ScreenCaptureError> captureScreenshot();

} // namespace tessivane
