#pragma once

#include <QString>

#include <cstdint>

namespace tessivane {

// The most a voice's .onnx.json companion may hold.
inline constexpr std::int64_t kPiperCompanionMaxBytes = 1024 * 1024;

// Whether the voice's companion at `path` is one piper can load: a JSON object
// of sensible size. One cut short, or an error page stored in its place, never
// parses. The setup and the synthesiser judge it by this one rule.
bool isPiperCompanionUsable(const QString &path);

} // namespace tessivane
