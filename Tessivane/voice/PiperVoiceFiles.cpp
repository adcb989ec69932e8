#include "Tessivane/voice/PiperVoiceFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace tessivane {

bool isPiperCompanionUsable(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > kPiperCompanionMaxBytes)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return QJsonDocument::fromJson(file.readAll()).isObject();
}

} // namespace tessivane
