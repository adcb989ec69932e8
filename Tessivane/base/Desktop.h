#pragma once

#include <QString>
#include <QUrl>

namespace tessivane {

// The desktop effects the screens call, each behind a small interface so tests
// record what would have happened (tests/support/RecordingDesktop.h).

// Opens a link in the default browser (or the handler of its scheme).
class URLOpening {
public:
    virtual ~URLOpening() = default;
    // False when the desktop could not open it.
    virtual bool openURL(const QUrl &url) = 0;
};

// The clipboard, as plain text.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    virtual void copyText(const QString &text) = 0;
};

// Shows a folder in the file manager.
class FolderRevealing {
public:
    virtual ~FolderRevealing() = default;
    // False when the folder does not exist or no file manager took it.
    virtual bool revealFolder(const QString &path) = 0;
};

// The real desktop: QDesktopServices and the application's clipboard.
class SystemDesktop final : public URLOpening, public Pasteboard, public FolderRevealing {
public:
    static SystemDesktop &shared();

    bool openURL(const QUrl &url) override;
    void copyText(const QString &text) override;
    bool revealFolder(const QString &path) override;
};

} // namespace tessivane
