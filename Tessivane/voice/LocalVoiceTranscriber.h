#pragma once

#include "Tessivane/voice/VoiceTranscribing.h"

#include <QStringList>

#include <chrono>

namespace tessivane {

// How long the children of one transcription may run. Only tests shorten them.
struct LocalTranscriberLimits {
    std::chrono::milliseconds conversion{std::chrono::seconds(60)};
    // Each whisper-cli run gets this plus one second per second of audio, as
    // measured in the converted note.
    std::chrono::milliseconds whisper{std::chrono::seconds(60)};
    std::chrono::milliseconds help{std::chrono::seconds(10)}; // whisper-cli --help
    std::chrono::milliseconds killGrace{std::chrono::seconds(2)}; // SIGTERM, then SIGKILL
};

// Transcribes on this computer: the note (Ogg, MP3 or M4A, told apart by its
// first bytes; anything else is refused) is converted with ffmpeg to 16 kHz mono
// WAV and read by whisper.cpp's whisper-cli with a downloaded ggml model, on up to
// eight cores, the language detected from the speech (the models are
// multilingual). A run that fails on the GPU is repeated once on the CPU.
class LocalVoiceTranscriber final : public VoiceTranscribing {
public:
    explicit LocalVoiceTranscriber(QString modelSize, LocalTranscriberLimits limits = {});

    QCoro::Task<TranscriptionResult> transcribe(QByteArray audio, std::stop_token token = {},
                                                std::chrono::seconds duration = {}) const override;

    QString modelSize() const { return m_modelSize; }

    // ~/.tessivane/whisper/models/ggml-<size>.bin, else the whisper.cpp tree's
    // models folder; empty when neither exists.
    static QString findModel(const QString &modelSize);

    // The last five non-empty lines of a tool's error output.
    static QString errorTail(const QString &errorOutput);

    // Output made only of bracketed markers such as [BLANK_AUDIO] or (music), which
    // whisper.cpp prints for stretches without speech, and white space.
    static bool isOnlyNonSpeechMarkers(const QString &output);

    // The value given to -t: the machine's cores, at most eight.
    static int threadCount();

private:
    QCoro::Task<TranscriptionResult> runWhisper(QString program, QStringList arguments,
                                                std::chrono::milliseconds timeLimit, std::stop_token token) const;
    // Whether this whisper-cli's --help lists --no-flash-attn (builds before 1.8 do
    // not know it). Asked once per file while it is unchanged.
    QCoro::Task<bool> knowsNoFlashAttention(QString program, std::stop_token token) const;

    QString m_modelSize;
    LocalTranscriberLimits m_limits;
};

} // namespace tessivane
