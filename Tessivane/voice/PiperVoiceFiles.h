#pragma once

#include <QString>

#include <cstdint>

namespace tessivane {

// The most a voice's .onnx.json companion may hold.
inline constexpr std::int64_t kPiperCompanionMaxBytes = 1024 * 1024;

// Whether the voice's companion at `path` is one piper can load: a JSON object
// of sensible size carrying what piper reads from it, `audio.sample_rate` (a
// number) and `phoneme_id_map` (an object). One cut short, an error page, or a
// host's JSON error stored in its place is none. The setup and the synthesiser
// judge it by this one rule.
bool isPiperCompanionUsable(const QString &path);

} // namespace tessivane
