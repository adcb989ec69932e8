#pragma once

#include "Tessivane/bot/BotConfig.h"
#include "Tessivane/base/URLFetching.h"

#include <memory>

namespace tessivane {

class VoiceSynthesizing;
class VoiceTranscribing;

// The transcriber of a bot, by its voice method: "openai" sends the audio to the
// hosted service over `urlSession`, "local" runs whisper on this computer, any
// other method refuses every note.
std::shared_ptr<VoiceTranscribing> makeVoiceTranscriber(const BotConfig &config,
                                                        std::shared_ptr<URLFetching> urlSession);

// Piper for a bot with voice replies on, with the voice model's path; null when
// voice replies are off. Nothing runs here (a bot starts on the window's thread):
// piper itself is looked for when a reply is spoken.
std::shared_ptr<VoiceSynthesizing> makeVoiceSynthesizer(const BotConfig &config);

} // namespace tessivane
