#pragma once

#include "Tessivane/base/Desktop.h"

#include <QList>
#include <QStringList>
#include <QUrl>

namespace tessivane::test {

// Records each desktop effect instead of causing it. `succeed` decides what the
// opening calls answer.
class RecordingDesktop final : public URLOpening, public Pasteboard, public FolderRevealing {
public:
    bool openURL(const QUrl &url) override
    {
        openedURLs << url;
        return succeed;
    }
    void copyText(const QString &text) override { copiedTexts << text; }
    bool revealFolder(const QString &path) override
    {
        revealedFolders << path;
        return succeed;
    }

    bool succeed = true;
    QList<QUrl> openedURLs;
    QStringList copiedTexts;
    QStringList revealedFolders;
};

} // namespace tessivane::test
