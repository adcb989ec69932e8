/*
 * Checks whether a voice's companion can be used, looking at the file's kind and size before it
 * reads and parses anything.
 */
#include "Tessivane/voice/PiperVoiceFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace tessivane {

bool isPiperCompanionUsable(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > kPiperCompanionMaxBytes)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return false;
    const QJsonObject voice = document.object();
    // A missing or wrongly typed `audio` turns into an empty object here, so the lookup ends in
    // false.
    return voice.value(QStringLiteral("audio")).toObject().value(QStringLiteral("sample_rate")).isDouble()
           && voice.value(QStringLiteral("phoneme_id_map")).isObject();
}

} // namespace tessivane
