/*
 * Keeps the published state of a setup run and moves it forward. A run goes from beginRun, which
 * resets the fields and makes a new stop source, through activatePhase and then completePhase or
 * failPhase, to finishRun, which reports completion only if no phase failed. Progress reaches the
 * overall figure through setSubProgress and the reporter's weights. Waits and downloads take the
 * run's stop token, which cancel(), the caller's token and the destructor can trigger. The flow
 * may be destroyed while a coroutine is suspended, so each coroutine holds a QPointer and checks
 * it before touching members again.
 */
#include "Tessivane/voice/SpeechSetupFlow.h"

#include "Tessivane/voice/NetworkAccessDownloadManager.h"

#include <QFile>
#include <QPointer>
#include <QScopeGuard>

#include <chrono>

namespace tessivane {

namespace {

constexpr std::int64_t kBytesPerMB = 1024 * 1024;

} // namespace

SpeechSetupFlow::SpeechSetupFlow(QObject *parent)
    : QObject(parent)
{
    // Every phase needs its entry from the start: phaseState() and activePhase() read with at(),
    // which throws on a missing key.
    for (Phase phase : allSetupPhases)
        m_phaseStates.emplace(phase, PhaseState::waiting());
}

QString SpeechSetupFlow::ffmpegNotFoundMessage()
{
    return QStringLiteral("ffmpeg not found. Install it with your package manager (sudo apt install ffmpeg).");
}

SpeechSetupFlow::~SpeechSetupFlow()
{
    // A run still suspended wakes up, finds us gone and leaves. Its download ends
    // here and now: on a quit no event loop is left to end it later, and its
    // partial file would stay behind.
    m_callerStop.reset();
    if (m_download)
        m_download->cancel();
    m_runStop.request_stop();
}

std::optional<SetupPhase> SpeechSetupFlow::activePhase() const
{
    for (Phase phase : allSetupPhases) {
        if (m_phaseStates.at(phase).kind() == PhaseState::Kind::active)
            return phase;
    }
    return std::nullopt;
}

QVariantMap SpeechSetupFlow::phaseStatesMap() const
{
    QVariantMap map;
    for (const auto &[phase, state] : m_phaseStates)
        map.insert(rawValue(phase), QVariantMap{{QStringLiteral("state"), state.name()},
                                                {QStringLiteral("message"), state.message()}});
    return map;
}

QString SpeechSetupFlow::activePhaseName() const
{
    const auto phase = activePhase();
    return phase ? rawValue(*phase) : QString();
}

void SpeechSetupFlow::cancel()
{
    // This only asks for the stop. The run stays marked as running until it reaches finishRun.
    if (m_isRunning)
        m_runStop.request_stop();
}

void SpeechSetupFlow::activatePhase(Phase phase, const QString &message)
{
    setPhaseState(phase, PhaseState::active());
    m_phaseActivationTime[phase] = Clock::current().now();
    setCurrentMessage(message);
}

QCoro::Task<> SpeechSetupFlow::completePhase(Phase phase, QString message)
{
    const auto activated = m_phaseActivationTime.find(phase);
    if (activated != m_phaseActivationTime.end()) {
        // A phase activated 0.1 s ago waits another 0.32 s; one active for 0.42 s or longer is
        // completed at once.
        const auto minimum = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(minimumVisiblePhaseSeconds));
        const auto elapsed = Clock::current().now() - activated->second;
        if (elapsed < minimum) {
            QPointer<SpeechSetupFlow> self(this);
            // A stopped wait ends early; the phase is completed all the same.
            co_await sleepFor(minimum - elapsed, runToken());
            if (!self)
                co_return;
        }
    }
    setPhaseState(phase, PhaseState::done());
    setSubProgress(1.0, phase);
    setCurrentMessage(message);
}

void SpeechSetupFlow::failPhase(Phase phase, const QString &message)
{
    // The progress stays where it was. The error flag set next is what keeps finishRun from
    // reporting completion.
    setPhaseState(phase, PhaseState::error(message));
    setHasError(true);
    setErrorMessage(message);
    setCurrentMessage(message);
}

void SpeechSetupFlow::setSubProgress(double value, Phase phase)
{
    m_subProgress.insert(rawValue(phase), value);
    setOverallProgress(m_progressReporter.overall(m_subProgress));
}

void SpeechSetupFlow::handleDownloadProgress(const DownloadProgress &progress, double fileShare)
{
    // The share scales one file's progress to its part of the phase: 30 of 60 bytes at a share of
    // 0.5 give 0.25. A total below 1 cannot be divided by and counts as no progress.
    const double fraction = progress.totalBytes >= 1
        ? double(progress.bytesWritten) / double(progress.totalBytes) * fileShare
        : 0.0;
    setSubProgress(fraction, Phase::download);
    if (progress.totalBytes > 0) {
        // Integer division rounds down, so 1,572,864 bytes are shown as 1 MB.
        setCurrentMessage(QStringLiteral("Downloading... %1 / %2 MB")
                              .arg(progress.bytesWritten / kBytesPerMB)
                              .arg(progress.totalBytes / kBytesPerMB));
    }
}

bool SpeechSetupFlow::beginRun(std::stop_token token)
{
    if (m_isRunning)
        return false;
    m_callerStop.reset();
    // A stop source cannot be reset once stopped, so each run gets a new one. Tokens taken in an
    // earlier run stay tied to the old source.
    m_runStop = std::stop_source();
    if (token.stop_possible()) {
        // The callback owns a copy of the source that shares its stop state, so it needs no
        // pointer to the flow. If the caller's token is already stopped, the callback runs right
        // here and the run starts out stopped.
        m_callerStop.emplace(std::move(token),
                             std::function<void()>([stop = m_runStop]() mutable { stop.request_stop(); }));
    }
    setIsRunning(true);
    setIsComplete(false);
    setHasError(false);
    setErrorMessage(QString());
    setOverallProgress(0);
    m_subProgress.clear();
    m_phaseActivationTime.clear();
    for (Phase phase : allSetupPhases)
        setPhaseState(phase, PhaseState::waiting());
    return true;
}

void SpeechSetupFlow::finishRun(const QString &readyMessage)
{
    // From here on, stopping the caller's token no longer reaches this run.
    m_callerStop.reset();
    if (!m_hasError) {
        setIsComplete(true);
        setCurrentMessage(readyMessage);
    }
    // Announced last, so that a listener finds the outcome already in the other fields.
    setIsRunning(false);
}

void SpeechSetupFlow::removeLeftoverParts(const QStringList &destinations)
{
    for (const QString &destination : destinations) {
        const QString part = NetworkAccessDownloadManager::partPath(destination);
        // Not one this process is writing (another wizard's run).
        if (!NetworkAccessDownloadManager::isWriting(part))
            QFile::remove(part);
    }
}

QCoro::Task<bool> SpeechSetupFlow::awaitDownload(DownloadStream stream, std::optional<double> fileShare)
{
    QPointer<SpeechSetupFlow> self(this);
    const std::stop_token token = runToken();
    // The stream lives in this coroutine's frame, so the pointer must not outlast it. The guard
    // below clears it on every way out, unless the flow itself is gone.
    m_download = &stream;
    const auto forget = qScopeGuard([this, self] {
        if (self)
            m_download = nullptr;
    });
    for (;;) {
        std::optional<DownloadEvent> event = co_await stream.next(token);
        if (!self)
            co_return false;
        // The event has two layers: an empty optional is the end without an error, a filled one
        // holds either a failure or a progress element.
        if (!event)
            co_return true;
        if (!*event) {
            failPhase(Phase::download, QStringLiteral("Download failed: ") + event->error().description());
            co_return false;
        }
        if (fileShare)
            handleDownloadProgress(**event, *fileShare);
    }
}

void SpeechSetupFlow::setOverallProgress(double value)
{
    m_overallProgress = value;
    Q_EMIT overallProgressChanged();
}

void SpeechSetupFlow::setCurrentMessage(const QString &message)
{
    m_currentMessage = message;
    Q_EMIT currentMessageChanged();
}

void SpeechSetupFlow::setPhaseState(Phase phase, PhaseState state)
{
    // PhaseState has no default constructor, so operator[] could not be used here.
    m_phaseStates.insert_or_assign(phase, std::move(state));
    Q_EMIT phaseStatesChanged();
}

void SpeechSetupFlow::setIsComplete(bool value)
{
    m_isComplete = value;
    Q_EMIT isCompleteChanged();
}

void SpeechSetupFlow::setHasError(bool value)
{
    m_hasError = value;
    Q_EMIT hasErrorChanged();
}

void SpeechSetupFlow::setErrorMessage(const QString &message)
{
    m_errorMessage = message;
    Q_EMIT errorMessageChanged();
}

void SpeechSetupFlow::setIsRunning(bool value)
{
    m_isRunning = value;
    Q_EMIT isRunningChanged();
}

} // namespace tessivane
