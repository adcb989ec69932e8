/*
 * Chooses a bot's voice backends from its configuration, one function for speech to text and one
 * for text to speech.
 */
#include "Tessivane/voice/VoiceServices.h"

#include "Tessivane/voice/LocalVoiceTranscriber.h"
#include "Tessivane/voice/OpenAIVoiceTranscriber.h"
#include "Tessivane/voice/PiperSetup.h"
#include "Tessivane/voice/PiperTTSService.h"

namespace tessivane {

std::shared_ptr<VoiceTranscribing> makeVoiceTranscriber(const BotConfig &config, std::shared_ptr<URLFetching> urlSession)
{
    if (config.whisperMethod == u"openai")
        return std::make_shared<OpenAIVoiceTranscriber>(config.openaiKey, std::move(urlSession));
    if (config.whisperMethod == u"local")
        return std::make_shared<LocalVoiceTranscriber>(config.whisperModelSize);
    // An unknown method still yields an object, so the caller gets no null here.
    return std::make_shared<NoOpVoiceTranscriber>();
}

std::shared_ptr<VoiceSynthesizing> makeVoiceSynthesizer(const BotConfig &config)
{
    // Null means replies are off, so callers must test the pointer.
    if (!config.voiceReplyEnabled)
        return nullptr;
    const PiperSetup setup;
    return std::make_shared<PiperTTSService>(QString(), setup.modelFile());
}

} // namespace tessivane
