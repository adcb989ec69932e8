#pragma once

#include "Tessivane/voice/VoiceTranscribing.h"

#include <QUrl>

#include <memory>

namespace tessivane {

class URLFetching;

// Sends the voice note to OpenAI's hosted transcription service (model whisper-1),
// named and typed by its first bytes (Ogg, MP3 or M4A; anything else is refused
// unsent, with the local transcriber's words).
// The address comes from the OPENAI_API_URL setting. The key goes only into the
// Authorization header, never into an error text or a log line.
class OpenAIVoiceTranscriber final : public VoiceTranscribing {
public:
    OpenAIVoiceTranscriber(QString apiKey, std::shared_ptr<URLFetching> urlSession);

    QCoro::Task<TranscriptionResult> transcribe(QByteArray audio, std::stop_token token = {},
                                                std::chrono::seconds duration = {}) const override;

    // <OPENAI_API_URL>/v1/audio/transcriptions; invalid when the setting is no usable address.
    static QUrl endpoint();

private:
    QString m_apiKey;
    std::shared_ptr<URLFetching> m_urlSession;
};

// The transcriber of bots whose voice input is off: every call fails with `disabled`.
class NoOpVoiceTranscriber final : public VoiceTranscribing {
public:
    QCoro::Task<TranscriptionResult> transcribe(QByteArray audio, std::stop_token token = {},
                                                std::chrono::seconds duration = {}) const override;
};

} // namespace tessivane
