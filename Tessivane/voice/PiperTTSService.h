#pragma once

#include "Tessivane/voice/VoiceSynthesizing.h"

#include <QStringList>

#include <chrono>
#include <functional>

namespace tessivane {

// How long each child of one synthesis may run. Only tests shorten them.
struct PiperLimits {
    std::chrono::milliseconds piper{std::chrono::seconds(30)};
    std::chrono::milliseconds conversion{std::chrono::seconds(30)};
    std::chrono::milliseconds killGrace{std::chrono::seconds(2)}; // SIGTERM, then SIGKILL
};

// Speaks a text with the Piper synthesiser (text on stdin, WAV out) and turns the
// WAV into an OGG/Opus voice note with ffmpeg. Calls share nothing but the three
// paths fixed at creation, so any number may run at once.
class PiperTTSService final : public VoiceSynthesizing {
public:
    // An empty `piperBinary`: each synthesis looks piper up (SpeechToolLocator::findPiper,
    // which remembers its answers), so a piper installed later is found too.
    // The voice is the model and its companion, `modelPath` + ".json": piper cannot
    // load one without the other, so without both (a companion that is no JSON
    // object counts as none) nothing is run.
    PiperTTSService(QString piperBinary, QString modelPath, PiperLimits limits = {});

    QCoro::Task<SynthesisResult> synthesize(QString text, std::stop_token token = {}) override;
    QCoro::Task<> stop() override;

    QString piperBinary() const { return m_piperBinary; }
    QString modelPath() const { return m_modelPath; }
    QString ffmpegPath() const { return m_ffmpegPath; }

private:
    QString m_piperBinary;
    QString m_modelPath;
    QString m_ffmpegPath;
    PiperLimits m_limits;
};

} // namespace tessivane
