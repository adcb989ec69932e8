#include "Tessivane/voice/PiperTTSService.h"

#include "Tessivane/base/ProcessRunner.h"
#include "Tessivane/voice/PiperVoiceFiles.h"
#include "Tessivane/voice/SpeechToolLocator.h"
#include "Tessivane/voice/VoiceTags.h"
#include "Tessivane/voice/VoiceTempFiles.h"

#include <QFile>
#include <QFileInfo>

namespace tessivane {

namespace {

// Zero exit is success; any death by signal (the time limit's among them) is a
// time-out; another status is the step's own failure.
std::optional<VoiceSynthesisError> judge(const ProcessResult &result,
                                         VoiceSynthesisError (*failure)(int exitStatus))
{
    switch (result.end) {
    case ProcessResult::End::Exited:
        if (result.exitCode == 0)
            return std::nullopt;
        return failure(result.exitCode);
    case ProcessResult::End::Crashed:
    case ProcessResult::End::TimedOut:
        return VoiceSynthesisError::timeout();
    case ProcessResult::End::FailedToStart:
        return VoiceSynthesisError::other(result.errorText);
    case ProcessResult::End::Stopped:
        return VoiceSynthesisError::other(QStringLiteral("Voice synthesis cancelled"));
    }
    return VoiceSynthesisError::other(result.errorText);
}

} // namespace

PiperTTSService::PiperTTSService(QString piperBinary, QString modelPath, PiperLimits limits)
    : m_piperBinary(std::move(piperBinary))
    , m_modelPath(std::move(modelPath))
    , m_ffmpegPath(SpeechToolLocator::findFfmpeg().value_or(QStringLiteral("/usr/bin/ffmpeg")))
    , m_limits(limits)
{
}

QCoro::Task<SynthesisResult> PiperTTSService::synthesize(QString text, std::stop_token token)
{
    QString piperBinary = m_piperBinary;
    if (!piperBinary.isEmpty() && !SpeechToolLocator::isExecutableFile(piperBinary))
        co_return std::unexpected(VoiceSynthesisError::piperNotFound());
    // Before piper is looked for, as looking runs it. A companion that is there
    // but not one piper can load would fail every reply after piper's own wait.
    const QString companion = m_modelPath + QStringLiteral(".json");
    if (!QFileInfo(m_modelPath).isFile() || !QFileInfo::exists(companion))
        co_return std::unexpected(VoiceSynthesisError::modelNotFound());
    if (!isPiperCompanionUsable(companion))
        co_return std::unexpected(VoiceSynthesisError::modelSettingsUnusable());
    if (piperBinary.isEmpty()) {
        piperBinary = (co_await SpeechToolLocator::findPiper(token)).value_or(QString());
        if (token.stop_requested())
            co_return std::unexpected(VoiceSynthesisError::other(QStringLiteral("Voice synthesis cancelled")));
    }
    if (!SpeechToolLocator::isExecutableFile(piperBinary))
        co_return std::unexpected(VoiceSynthesisError::piperNotFound());
    // Markdown's markers and addresses are for the eye; the caller keeps the text as written.
    text = speakableText(text);
    if (text.isEmpty())
        co_return std::unexpected(VoiceSynthesisError::other(QStringLiteral("Nothing to speak")));

    // The text goes to Piper's stdin from memory, so only the audio touches the disk;
    // both files are owner-only and go when this frame does.
    VoiceTempFiles files(QStringLiteral("tts-voice"));
    const QString wavPath = files.path(QStringLiteral("wav"));
    const QString oggPath = files.path(QStringLiteral("ogg"));
    if (const auto failed = files.create(QStringLiteral("wav")))
        co_return std::unexpected(VoiceSynthesisError::other(*failed));
    if (const auto failed = files.create(QStringLiteral("ogg")))
        co_return std::unexpected(VoiceSynthesisError::other(*failed));

    ProcessRequest piper;
    piper.program = piperBinary;
    piper.arguments = {QStringLiteral("--model"), m_modelPath, QStringLiteral("--output_file"), wavPath};
    piper.standardInput = text.toUtf8();
    piper.timeLimit = m_limits.piper;
    piper.gracePeriod = m_limits.killGrace;
    const ProcessResult spoken = co_await runProcess(std::move(piper), token);
    if (const auto failed = judge(spoken, &VoiceSynthesisError::synthesisFailed))
        co_return std::unexpected(*failed);

    ProcessRequest ffmpeg;
    ffmpeg.program = m_ffmpegPath;
    ffmpeg.arguments = {QStringLiteral("-y"),     QStringLiteral("-i"),   wavPath,
                        QStringLiteral("-c:a"),   QStringLiteral("libopus"), QStringLiteral("-b:a"),
                        QStringLiteral("48k"),    QStringLiteral("-application"), QStringLiteral("voip"),
                        oggPath};
    ffmpeg.timeLimit = m_limits.conversion;
    ffmpeg.gracePeriod = m_limits.killGrace;
    const ProcessResult converted = co_await runProcess(std::move(ffmpeg), token);
    if (const auto failed = judge(converted, &VoiceSynthesisError::conversionFailed))
        co_return std::unexpected(*failed);

    QFile ogg(oggPath);
    if (!ogg.open(QIODevice::ReadOnly))
        co_return std::unexpected(VoiceSynthesisError::other(ogg.errorString()));
    co_return VoiceNoteAudio{ogg.readAll()};
}

QCoro::Task<> PiperTTSService::stop()
{
    co_return;
}

} // namespace tessivane
