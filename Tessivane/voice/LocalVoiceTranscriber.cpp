#include "Tessivane/voice/LocalVoiceTranscriber.h"

#include "Tessivane/base/Paths.h"
#include "Tessivane/base/ProcessRunner.h"
#include "Tessivane/base/Utf8.h"
#include "Tessivane/voice/SpeechToolLocator.h"
#include "Tessivane/voice/VoiceLog.h"
#include "Tessivane/voice/VoiceTempFiles.h"

#include <QFileInfo>

namespace tessivane {

namespace {

QString secondsText(std::chrono::milliseconds limit)
{
    return QString::number(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

TranscriptionError cancelled()
{
    return TranscriptionError::other(QStringLiteral("Transcription cancelled"));
}

} // namespace

LocalVoiceTranscriber::LocalVoiceTranscriber(QString modelSize, LocalTranscriberLimits limits)
    : m_modelSize(std::move(modelSize))
    , m_limits(limits)
{
}

QString LocalVoiceTranscriber::findModel(const QString &modelSize)
{
    const QString name = QStringLiteral("ggml-") + modelSize + QStringLiteral(".bin");
    for (const QString &candidate : {Paths::whisperModelsDir() + u'/' + name,
                                     Paths::tessivaneDir() + QStringLiteral("/whisper/whisper.cpp/models/") + name}) {
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    return {};
}

QString LocalVoiceTranscriber::errorTail(const QString &errorOutput)
{
    QStringList lines = errorOutput.trimmed().split(u'\n', Qt::SkipEmptyParts);
    if (lines.size() > 5)
        lines = lines.mid(lines.size() - 5);
    return lines.join(u'\n');
}

QCoro::Task<TranscriptionResult> LocalVoiceTranscriber::transcribe(QByteArray audio, std::stop_token token) const
{
    // Both files go when this frame does, on every path out.
    VoiceTempFiles files(QStringLiteral("voice"));
    const QString oggPath = files.path(QStringLiteral("ogg"));
    const QString wavPath = files.path(QStringLiteral("wav"));
    if (const auto failed = files.create(QStringLiteral("ogg"), audio))
        co_return std::unexpected(TranscriptionError::other(*failed));
    audio = QByteArray(); // the note lives on in the file only

    const std::optional<QString> ffmpeg = SpeechToolLocator::findFfmpeg();
    if (!ffmpeg)
        co_return std::unexpected(TranscriptionError::ffmpegNotFound());

    // Made owner-only before ffmpeg writes into it.
    if (const auto failed = files.create(QStringLiteral("wav")))
        co_return std::unexpected(TranscriptionError::other(*failed));
    ProcessRequest conversion;
    conversion.program = *ffmpeg;
    // A note is Ogg by Telegram's word: a forced format keeps ffmpeg from reading
    // a disguised playlist, and only local files may be opened in any case.
    conversion.arguments = {QStringLiteral("-y"),   QStringLiteral("-protocol_whitelist"), QStringLiteral("file"),
                            QStringLiteral("-f"),   QStringLiteral("ogg"),
                            QStringLiteral("-i"),   oggPath,
                            QStringLiteral("-ar"),  QStringLiteral("16000"),  QStringLiteral("-ac"),
                            QStringLiteral("1"),    QStringLiteral("-sample_fmt"), QStringLiteral("s16"),
                            wavPath};
    conversion.timeLimit = m_limits.conversion;
    conversion.gracePeriod = m_limits.killGrace;
    const ProcessResult converted = co_await runProcess(std::move(conversion), token);
    switch (converted.end) {
    case ProcessResult::End::FailedToStart:
        co_return std::unexpected(TranscriptionError::other(converted.errorText));
    case ProcessResult::End::Stopped:
        co_return std::unexpected(cancelled());
    case ProcessResult::End::Exited:
        if (converted.exitCode == 0)
            break;
        [[fallthrough]];
    case ProcessResult::End::Crashed:
    case ProcessResult::End::TimedOut:
        co_return std::unexpected(TranscriptionError::ffmpegConversionFailed());
    }

    const std::optional<QString> whisper = SpeechToolLocator::findWhisperCli();
    if (!whisper)
        co_return std::unexpected(TranscriptionError::whisperNotFound());
    const QString model = findModel(m_modelSize);
    if (model.isEmpty())
        co_return std::unexpected(TranscriptionError::modelNotFound(m_modelSize));

    QStringList arguments{QStringLiteral("-m"), model, QStringLiteral("-f"), wavPath, QStringLiteral("--no-timestamps")};
    const TranscriptionResult first = co_await runWhisper(*whisper, arguments, token);
    if (first || first.error().kind() != TranscriptionError::Kind::whisperFailed || first.error().exitCode() < 1)
        co_return first;

    // GPU back ends fail on some machines; the CPU path is slower but works.
    const std::optional<QString> &errorOutput = first.error().errorOutput();
    VoiceLog::print(QStringLiteral("[voice] whisper GPU attempt failed (code=%1), retrying without GPU. stderr: %2")
                        .arg(first.error().exitCode())
                        .arg(errorOutput ? *errorOutput : QStringLiteral("none")));
    arguments << QStringLiteral("--no-gpu") << QStringLiteral("--no-flash-attn");
    const TranscriptionResult second = co_await runWhisper(*whisper, arguments, token);
    co_return second;
}

QCoro::Task<TranscriptionResult> LocalVoiceTranscriber::runWhisper(QString program, QStringList arguments,
                                                                   std::stop_token token) const
{
    ProcessRequest request;
    request.program = std::move(program);
    request.arguments = std::move(arguments);
    request.timeLimit = m_limits.whisper;
    request.gracePeriod = m_limits.killGrace;
    const ProcessResult result = co_await runProcess(std::move(request), token);

    switch (result.end) {
    case ProcessResult::End::FailedToStart:
        co_return std::unexpected(TranscriptionError::other(result.errorText));
    case ProcessResult::End::Stopped:
        co_return std::unexpected(cancelled());
    case ProcessResult::End::TimedOut:
        co_return std::unexpected(TranscriptionError::whisperFailed(
            -1, QStringLiteral("Timed out after ") + secondsText(m_limits.whisper) + QStringLiteral(" seconds")));
    case ProcessResult::End::Exited:
        if (result.exitCode == 0) {
            const QString text = decodeUtf8(result.standardOutput).value_or(QString()).trimmed();
            if (text.isEmpty())
                co_return std::unexpected(TranscriptionError::noSpeechDetected());
            co_return VoiceTranscript{text};
        }
        break;
    case ProcessResult::End::Crashed:
        break;
    }

    // A death by signal counts as a failure with the signal's number as its status.
    const int status = result.end == ProcessResult::End::Crashed ? result.signal : result.exitCode;
    const std::optional<QString> errorText = decodeUtf8(result.standardError);
    std::optional<QString> tail;
    if (errorText)
        tail = errorTail(*errorText);
    co_return std::unexpected(TranscriptionError::whisperFailed(status, tail));
}

} // namespace tessivane
