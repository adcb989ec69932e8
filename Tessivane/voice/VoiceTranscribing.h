#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>

namespace tessivane {

// Why a voice note could not be turned into text. The named kinds are the
// transcribers' own; `other` carries a failure of the transport, the file system
// or a process launch, whose own text is the description.
class TranscriptionError {
public:
    enum class Kind {
        modelNotFound,
        whisperFailed,
        invalidURL,
        invalidResponse,
        whisperNotFound,
        noSpeechDetected,
        ffmpegNotFound,
        ffmpegConversionFailed,
        disabled,
        unsupportedAudioFormat,
        other,
    };

    static TranscriptionError modelNotFound(QString modelSize);
    static TranscriptionError whisperFailed(int exitCode, std::optional<QString> errorOutput);
    static TranscriptionError invalidURL();
    static TranscriptionError invalidResponse();
    static TranscriptionError whisperNotFound();
    static TranscriptionError noSpeechDetected();
    static TranscriptionError ffmpegNotFound();
    static TranscriptionError ffmpegConversionFailed();
    static TranscriptionError disabled();
    // Neither Ogg, MP3 nor M4A by its first bytes.
    static TranscriptionError unsupportedAudioFormat();
    static TranscriptionError other(QString description);

    Kind kind() const { return m_kind; }
    QString modelSize() const { return m_text; }          // modelNotFound
    int exitCode() const { return m_exitCode; }           // whisperFailed
    const std::optional<QString> &errorOutput() const { return m_errorOutput; } // whisperFailed

    // The user-facing text.
    QString description() const;

    bool operator==(const TranscriptionError &) const = default;

private:
    explicit TranscriptionError(Kind kind)
        : m_kind(kind)
    {
    }

    Kind m_kind;
    QString m_text;
    int m_exitCode = 0;
    std::optional<QString> m_errorOutput;
};

// A transcript. (A struct, so that the awaited std::expected compiles with g++ 12.)
struct VoiceTranscript {
    QString text;
    bool operator==(const VoiceTranscript &) const = default;
};

using TranscriptionResult = std::expected<VoiceTranscript, TranscriptionError>;

// Turns the bytes of a voice note (OGG/Opus as the apps record it, or MP3 or M4A
// when a bot sent it) into text.
// Implementations keep no state between calls; concurrent calls are independent.
// `duration` is the note's length as the sender's client stated it (zero when
// unknown), a hint only: a local transcriber that gives longer notes more time
// measures the audio itself.
class VoiceTranscribing {
public:
    virtual ~VoiceTranscribing() = default;
    virtual QCoro::Task<TranscriptionResult> transcribe(QByteArray audio, std::stop_token token = {},
                                                        std::chrono::seconds duration = {}) const = 0;
};

} // namespace tessivane
