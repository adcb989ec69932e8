#pragma once

#include "Tessivane/voice/VoiceTranscribing.h"

#include <QStringList>

#include <chrono>

namespace tessivane {

// How long the children of one transcription may run. Only tests shorten them.
struct LocalTranscriberLimits {
    std::chrono::milliseconds conversion{std::chrono::seconds(60)};
    std::chrono::milliseconds whisper{std::chrono::seconds(60)};
    std::chrono::milliseconds killGrace{std::chrono::seconds(2)}; // SIGTERM, then SIGKILL
};

// Transcribes on this computer: the note is converted with ffmpeg to 16 kHz mono
// WAV and read by whisper.cpp's whisper-cli with a downloaded ggml model. A run
// that fails on the GPU is repeated once on the CPU.
class LocalVoiceTranscriber final : public VoiceTranscribing {
public:
    explicit LocalVoiceTranscriber(QString modelSize, LocalTranscriberLimits limits = {});

    QCoro::Task<TranscriptionResult> transcribe(QByteArray audio, std::stop_token token = {}) const override;

    QString modelSize() const { return m_modelSize; }

    // ~/.tessivane/whisper/models/ggml-<size>.bin, else the whisper.cpp tree's
    // models folder; empty when neither exists.
    static QString findModel(const QString &modelSize);

    // The last five non-empty lines of a tool's error output.
    static QString errorTail(const QString &errorOutput);

private:
    QCoro::Task<TranscriptionResult> runWhisper(QString program, QStringList arguments, std::stop_token token) const;

    QString m_modelSize;
    LocalTranscriberLimits m_limits;
};

} // namespace tessivane
