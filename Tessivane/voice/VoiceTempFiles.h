#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace tessivane {

// The temporary files of one transcription or synthesis, in the user's temporary
// folder. Each is created owner-only (a voice note is private) and every file this
// set created is removed when it goes out of scope, whatever the outcome.
class VoiceTempFiles {
public:
    // <temp>/<prefix>-<UUID>: one new upper-case UUID shared by every path of the set.
    explicit VoiceTempFiles(const QString &prefix);
    ~VoiceTempFiles();
    VoiceTempFiles(const VoiceTempFiles &) = delete;
    VoiceTempFiles &operator=(const VoiceTempFiles &) = delete;

    // The path with the given extension, e.g. "ogg".
    QString path(const QString &extension) const;

    // Creates the file (it must not exist yet) with mode 0600 and writes `bytes`.
    // A file cut short by a failed write is removed as well. The error text on failure.
    std::optional<QString> create(const QString &extension, const QByteArray &bytes = {});

private:
    QString m_base;
    QStringList m_created;
};

} // namespace tessivane
