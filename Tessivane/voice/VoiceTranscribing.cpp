/*
 * Builds the errors of voice transcription and words them for the user. Factories set the kind
 * and, for three of them, extra details; the accessors hand these back, while description() turns
 * them into one sentence. The kind decides which details mean anything, so callers should check it
 * before reading them.
 */
#include "Tessivane/voice/VoiceTranscribing.h"

namespace tessivane {

TranscriptionError TranscriptionError::modelNotFound(QString modelSize)
{
    TranscriptionError error(Kind::modelNotFound);
    // The model size shares m_text with the description of other(), so this field can be read only
    // together with the kind.
    error.m_text = std::move(modelSize);
    return error;
}

TranscriptionError TranscriptionError::whisperFailed(int exitCode, std::optional<QString> errorOutput)
{
    TranscriptionError error(Kind::whisperFailed);
    error.m_exitCode = exitCode;
    // Kept optional, so that output that was not captured stays distinct from output that was
    // empty, also when two errors are compared.
    error.m_errorOutput = std::move(errorOutput);
    return error;
}

TranscriptionError TranscriptionError::invalidURL() { return TranscriptionError(Kind::invalidURL); }
TranscriptionError TranscriptionError::invalidResponse() { return TranscriptionError(Kind::invalidResponse); }
TranscriptionError TranscriptionError::whisperNotFound() { return TranscriptionError(Kind::whisperNotFound); }
TranscriptionError TranscriptionError::noSpeechDetected() { return TranscriptionError(Kind::noSpeechDetected); }
TranscriptionError TranscriptionError::ffmpegNotFound() { return TranscriptionError(Kind::ffmpegNotFound); }
TranscriptionError TranscriptionError::ffmpegConversionFailed() { return TranscriptionError(Kind::ffmpegConversionFailed); }
TranscriptionError TranscriptionError::disabled() { return TranscriptionError(Kind::disabled); }
TranscriptionError TranscriptionError::unsupportedAudioFormat() { return TranscriptionError(Kind::unsupportedAudioFormat); }

TranscriptionError TranscriptionError::other(QString description)
{
    TranscriptionError error(Kind::other);
    error.m_text = std::move(description);
    return error;
}

QString TranscriptionError::description() const
{
    switch (m_kind) {
    case Kind::modelNotFound:
        return QStringLiteral("Whisper model '") + m_text + QStringLiteral("' not downloaded");
    case Kind::whisperFailed: {
        QString text = QStringLiteral("Whisper exited with code ") + QString::number(m_exitCode);
        // Missing and empty output read the same: code 1 with "bad file" gives "Whisper exited
        // with code 1: bad file", and without output the text ends after the 1.
        if (m_errorOutput && !m_errorOutput->isEmpty())
            text += QStringLiteral(": ") + *m_errorOutput;
        return text;
    }
    case Kind::invalidURL:
        return QStringLiteral("Invalid transcription API URL");
    case Kind::invalidResponse:
        return QStringLiteral("Invalid response from transcription API");
    case Kind::whisperNotFound:
        return QStringLiteral("Local whisper binary not found");
    case Kind::noSpeechDetected:
        return QStringLiteral("No speech detected in audio");
    case Kind::ffmpegNotFound:
        return QStringLiteral("ffmpeg not found \u2014 required for voice conversion");
    case Kind::ffmpegConversionFailed:
        return QStringLiteral("Failed to convert audio to WAV");
    case Kind::disabled:
        return QStringLiteral("Voice transcription is disabled");
    case Kind::unsupportedAudioFormat:
        return QStringLiteral("Unsupported audio format: voice messages must be OGG, MP3 or M4A");
    case Kind::other:
        // The text given to other() is shown unchanged, so it must already be fit for the user.
        return m_text;
    }
    // The switch has no default, so a new kind without a case would end up here, with an empty
    // text unless its factory sets one.
    return m_text;
}

} // namespace tessivane
