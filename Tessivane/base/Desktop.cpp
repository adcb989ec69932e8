/*
 * Hands links, copied text and folders to the desktop through Qt, from one shared object.
 */
#include "Tessivane/base/Desktop.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>

namespace tessivane {

SystemDesktop &SystemDesktop::shared()
{
    static SystemDesktop desktop;
    return desktop;
}

bool SystemDesktop::openURL(const QUrl &url)
{
    return url.isValid() && QDesktopServices::openUrl(url);
}

void SystemDesktop::copyText(const QString &text)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text, QClipboard::Clipboard);
}

bool SystemDesktop::revealFolder(const QString &path)
{
    const QFileInfo folder(path);
    // A plain file stops here, since openUrl() would open it in its own application instead of
    // showing a folder.
    if (!folder.isDir())
        return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder.absoluteFilePath()));
}

} // namespace tessivane
