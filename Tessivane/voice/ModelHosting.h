#pragma once

#include <QString>
#include <QUrl>

namespace tessivane {

// Addresses on the model-hosting site: its base address is the MODEL_HOST_URL
// setting, and each publisher's account is a setting of its own.
namespace ModelHosting {

inline constexpr auto kWhisperPublisher = "WHISPER_MODEL_PUBLISHER";
inline constexpr auto kPiperPublisher = "PIPER_MODEL_PUBLISHER";

QString publisher(const char *key);
// <host>/<publisher>/<pathAfterPublisher>; the path starts with "/".
QUrl fileUrl(const char *publisherKey, const QString &pathAfterPublisher);

} // namespace ModelHosting
} // namespace tessivane
