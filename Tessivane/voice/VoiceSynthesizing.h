#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <expected>
#include <stop_token>

namespace tessivane {

// Why a text could not be spoken. `other` carries a failure of a process launch
// or of the file system, whose own text is the description.
class VoiceSynthesisError {
public:
    enum class Kind {
        synthesisFailed,
        conversionFailed,
        disabled,
        piperNotFound,
        modelNotFound,
        // The voice's .onnx.json is there, but piper could not load it.
        modelSettingsUnusable,
        timeout,
        other,
    };

    static VoiceSynthesisError synthesisFailed(int exitStatus);
    static VoiceSynthesisError conversionFailed(int exitStatus);
    static VoiceSynthesisError disabled();
    static VoiceSynthesisError piperNotFound();
    static VoiceSynthesisError modelNotFound();
    static VoiceSynthesisError modelSettingsUnusable();
    static VoiceSynthesisError timeout();
    static VoiceSynthesisError other(QString description);

    Kind kind() const { return m_kind; }
    int exitStatus() const { return m_exitStatus; } // synthesisFailed, conversionFailed

    // The user-facing text.
    QString description() const;

    bool operator==(const VoiceSynthesisError &) const = default;

private:
    explicit VoiceSynthesisError(Kind kind)
        : m_kind(kind)
    {
    }

    Kind m_kind;
    int m_exitStatus = 0;
    QString m_text;
};

// The bytes of one OGG/Opus voice note.
struct VoiceNoteAudio {
    QByteArray bytes;
    bool operator==(const VoiceNoteAudio &) const = default;
};

using SynthesisResult = std::expected<VoiceNoteAudio, VoiceSynthesisError>;

// Speaks a text as a voice note. `stop` is awaited when the bot stops.
class VoiceSynthesizing {
public:
    virtual ~VoiceSynthesizing() = default;
    virtual QCoro::Task<SynthesisResult> synthesize(QString text, std::stop_token token = {}) = 0;
    virtual QCoro::Task<> stop() = 0;
};

} // namespace tessivane
