#include "Tessivane/voice/LocalVoiceTranscriber.h"

#include "Tessivane/base/Paths.h"
#include "Tessivane/base/ProcessRunner.h"
#include "Tessivane/base/Utf8.h"
#include "Tessivane/voice/SpeechToolLocator.h"
#include "Tessivane/voice/VoiceLog.h"
#include "Tessivane/voice/VoiceNoteFormat.h"
#include "Tessivane/voice/VoiceTempFiles.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <mutex>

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

// The most audio a run is given time for, whatever a crafted note decodes to.
constexpr std::chrono::seconds kLongestNote = std::chrono::hours(4);

// The converted note is 16 kHz mono 16-bit PCM: 32 bytes a millisecond.
std::chrono::milliseconds measuredLength(const QString &wavPath)
{
    return std::chrono::milliseconds(std::max<qint64>(QFileInfo(wavPath).size(), 0) / 32);
}

// whisper-cli answers an argument it does not know with its usage and status 0.
QString unknownArgumentLines(const QString &errorOutput)
{
    QStringList lines;
    for (const QString &line : errorOutput.split(u'\n')) {
        if (line.contains(QStringLiteral("unknown argument"), Qt::CaseInsensitive))
            lines << line.trimmed();
    }
    return lines.join(u'\n');
}

struct HelpAnswer {
    QDateTime modified;
    qint64 size = -1;
    bool knowsNoFlashAttention = false;
};

std::mutex &helpAnswersMutex()
{
    static std::mutex mutex;
    return mutex;
}

QHash<QString, HelpAnswer> &helpAnswers()
{
    static QHash<QString, HelpAnswer> answers;
    return answers;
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

bool LocalVoiceTranscriber::isOnlyNonSpeechMarkers(const QString &output)
{
    static const QRegularExpression markers(QStringLiteral("^\\s*(?:(?:\\[[^\\[\\]]*\\]|\\([^()]*\\))\\s*)*$"));
    return markers.match(output).hasMatch();
}

int LocalVoiceTranscriber::threadCount()
{
    return std::clamp(QThread::idealThreadCount(), 1, 8);
}

QCoro::Task<TranscriptionResult> LocalVoiceTranscriber::transcribe(QByteArray audio, std::stop_token token,
                                                                   std::chrono::seconds) const
{
    const std::optional<VoiceNoteFormat> format = detectVoiceNoteFormat(audio);
    if (!format)
        co_return std::unexpected(TranscriptionError::unsupportedAudioFormat());

    // Both files go when this frame does, on every path out.
    VoiceTempFiles files(QStringLiteral("voice"));
    const QString notePath = files.path(fileExtension(*format));
    const QString wavPath = files.path(QStringLiteral("wav"));
    if (const auto failed = files.create(fileExtension(*format), audio))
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
    // The demuxer is the one the first bytes named: ffmpeg left to guess would
    // also read a disguised playlist, and only local files may be opened in any case.
    conversion.arguments = {QStringLiteral("-y"),   QStringLiteral("-protocol_whitelist"), QStringLiteral("file"),
                            QStringLiteral("-f"),   demuxerName(*format),
                            QStringLiteral("-i"),   notePath,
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

    // The default of four threads leaves a long note with a larger model well over
    // its time; without a language whisper-cli takes every note for English.
    QStringList arguments{QStringLiteral("-m"), model,
                          QStringLiteral("-f"), wavPath,
                          QStringLiteral("--no-timestamps"),
                          QStringLiteral("-t"), QString::number(threadCount()),
                          QStringLiteral("-l"), QStringLiteral("auto")};
    // The time goes by the audio itself: the length a sender's client states is
    // its own word, and a made-up hour would keep a stuck run alive for that long.
    const std::chrono::milliseconds timeLimit =
        m_limits.whisper + std::min<std::chrono::milliseconds>(measuredLength(wavPath), kLongestNote);
    const TranscriptionResult first = co_await runWhisper(*whisper, arguments, timeLimit, token);
    if (first || first.error().kind() != TranscriptionError::Kind::whisperFailed || first.error().exitCode() < 1)
        co_return first;

    // GPU back ends fail on some machines; the CPU path is slower but works.
    const std::optional<QString> &errorOutput = first.error().errorOutput();
    VoiceLog::print(QStringLiteral("[voice] whisper GPU attempt failed (code=%1), retrying without GPU. stderr: %2")
                        .arg(first.error().exitCode())
                        .arg(errorOutput ? *errorOutput : QStringLiteral("none")));
    arguments << QStringLiteral("--no-gpu");
    const bool knowsNoFlash = co_await knowsNoFlashAttention(*whisper, token);
    if (token.stop_requested())
        co_return std::unexpected(cancelled());
    if (knowsNoFlash)
        arguments << QStringLiteral("--no-flash-attn");
    const TranscriptionResult second = co_await runWhisper(*whisper, arguments, timeLimit, token);
    co_return second;
}

QCoro::Task<bool> LocalVoiceTranscriber::knowsNoFlashAttention(QString program, std::stop_token token) const
{
    const QFileInfo info(program);
    const QDateTime modified = info.lastModified();
    const qint64 size = info.size();
    {
        const std::lock_guard lock(helpAnswersMutex());
        const auto known = helpAnswers().constFind(program);
        if (known != helpAnswers().cend() && known->modified == modified && known->size == size)
            co_return known->knowsNoFlashAttention;
    }

    ProcessRequest request;
    request.program = program;
    request.arguments = {QStringLiteral("--help")};
    request.timeLimit = m_limits.help;
    request.gracePeriod = m_limits.killGrace;
    const ProcessResult result = co_await runProcess(std::move(request), token);
    if (result.end == ProcessResult::End::Stopped)
        co_return false; // not remembered: the question was never answered
    // The usage goes to stderr; either stream will do.
    const bool knows =
        result.standardError.contains("--no-flash-attn") || result.standardOutput.contains("--no-flash-attn");
    const std::lock_guard lock(helpAnswersMutex());
    helpAnswers().insert(program, HelpAnswer{modified, size, knows});
    co_return knows;
}

QCoro::Task<TranscriptionResult> LocalVoiceTranscriber::runWhisper(QString program, QStringList arguments,
                                                                   std::chrono::milliseconds timeLimit,
                                                                   std::stop_token token) const
{
    ProcessRequest request;
    request.program = std::move(program);
    request.arguments = std::move(arguments);
    request.timeLimit = timeLimit;
    request.gracePeriod = m_limits.killGrace;
    const ProcessResult result = co_await runProcess(std::move(request), token);

    switch (result.end) {
    case ProcessResult::End::FailedToStart:
        co_return std::unexpected(TranscriptionError::other(result.errorText));
    case ProcessResult::End::Stopped:
        co_return std::unexpected(cancelled());
    case ProcessResult::End::TimedOut:
        co_return std::unexpected(TranscriptionError::whisperFailed(
            -1, QStringLiteral("Timed out after ") + secondsText(timeLimit) + QStringLiteral(" seconds")));
    case ProcessResult::End::Exited:
        if (result.exitCode == 0) {
            // A refused argument ends the run before any audio is read, yet with status 0.
            const QString refused = unknownArgumentLines(QString::fromUtf8(result.standardError));
            if (!refused.isEmpty())
                co_return std::unexpected(TranscriptionError::whisperFailed(0, refused));
            const QString text = decodeUtf8(result.standardOutput).value_or(QString()).trimmed();
            if (isOnlyNonSpeechMarkers(text))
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
