#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tessivane {

// The bytes as UTF-8 text, or nothing when they are not valid UTF-8 — a sequence
// cut off at the end included (the bytes are read whole, never as a stream).
std::optional<QString> decodeUtf8(const QByteArray &bytes);

} // namespace tessivane
