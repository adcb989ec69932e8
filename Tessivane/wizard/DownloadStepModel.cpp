#include "Tessivane/wizard/DownloadStepModel.h"

#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/base/Clock.h"
#include "Tessivane/voice/PiperSetup.h"
#include "Tessivane/voice/WhisperSetup.h"
#include "Tessivane/wizard/WizardState.h"

#include <QVariantMap>

#include <cmath>

namespace tessivane {

namespace {

QString key(const char *text)
{
    return QString::fromLatin1(text);
}

// What a run needs after its page may be gone: shared objects, held weakly.
struct Run {
    QPointer<WizardState> state;
    QPointer<WhisperSetup> whisperSetup;
    QPointer<PiperSetup> piperSetup;
    std::function<void(WizardStep)> goToStep;
    AnalyticsTracking *analytics = nullptr;

    SpeechSetupFlow *flow() const
    {
        return whisperSetup ? static_cast<SpeechSetupFlow *>(whisperSetup.data()) : piperSetup.data();
    }
    QString type() const { return whisperSetup ? QStringLiteral("whisper") : QStringLiteral("piper"); }

    QCoro::Task<> runFlow() const
    {
        if (whisperSetup && state)
            co_await whisperSetup->run(state->modelSize());
        else if (piperSetup)
            co_await piperSetup->run();
    }
    void moveOn() const
    {
        if (!goToStep || !state)
            return;
        goToStep(whisperSetup && state->voiceReplyEnabled() ? WizardStep::piperDownload : WizardStep::claudeSetup);
    }
};

QCoro::Task<> download(Run run)
{
    const Clock::time_point start = Clock::current().now();
    co_await run.runFlow();
    SpeechSetupFlow *flow = run.flow();
    if (!flow)
        co_return;
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::current().now() - start);
    if (flow->isComplete()) {
        if (run.analytics)
            run.analytics->track(key(analytics::event::kDownloadCompleted),
                                 {{key(analytics::property::kDownloadType), run.type()},
                                  {key(analytics::property::kDurationMs), qint64(duration.count())}});
        co_await sleepFor(DownloadStepModel::advanceDelay);
        run.moveOn();
    } else if (flow->hasError()) {
        if (run.analytics)
            run.analytics->track(key(analytics::event::kDownloadFailed),
                                 {{key(analytics::property::kDownloadType), run.type()},
                                  {key(analytics::property::kErrorMessage), flow->errorMessage()}});
    }
    // Neither: another run was in progress, and that one moves on.
}

QCoro::Task<> retryDownload(Run run)
{
    co_await run.runFlow();
    if (SpeechSetupFlow *flow = run.flow(); flow && flow->isComplete())
        run.moveOn();
}

} // namespace

DownloadStepModel::DownloadStepModel(WizardState *state, WhisperSetup *whisperSetup, PiperSetup *piperSetup,
                                     std::function<void(WizardStep)> goToStep, AnalyticsTracking *analytics,
                                     QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_whisperSetup(whisperSetup)
    , m_piperSetup(whisperSetup ? nullptr : piperSetup)
    , m_goToStep(std::move(goToStep))
    , m_analytics(analytics)
{
    if (SpeechSetupFlow *shown = flow()) {
        for (auto signal : {&SpeechSetupFlow::overallProgressChanged, &SpeechSetupFlow::currentMessageChanged,
                            &SpeechSetupFlow::phaseStatesChanged, &SpeechSetupFlow::isCompleteChanged,
                            &SpeechSetupFlow::hasErrorChanged, &SpeechSetupFlow::errorMessageChanged})
            connect(shown, signal, this, &DownloadStepModel::changed);
    }
    connect(state, &WizardState::modelSizeChanged, this, &DownloadStepModel::changed);
}

SpeechSetupFlow *DownloadStepModel::flow() const
{
    return m_whisperSetup ? static_cast<SpeechSetupFlow *>(m_whisperSetup.data()) : m_piperSetup.data();
}

QString DownloadStepModel::modelSizeName() const
{
    QString name = m_state ? rawValue(m_state->modelSize()) : QString();
    if (!name.isEmpty())
        name[0] = name[0].toUpper();
    return name;
}

QString DownloadStepModel::title() const
{
    const SpeechSetupFlow *shown = flow();
    if (!shown)
        return {};
    if (shown->isComplete())
        return QStringLiteral("All Set");
    if (shown->hasError())
        return QStringLiteral("Setup Paused");
    const std::optional<SetupPhase> active = shown->activePhase();
    if (!active)
        return whisper() ? QStringLiteral("Preparing Whisper") : QStringLiteral("Preparing Voice Engine");
    return *active == SetupPhase::setup ? QStringLiteral("Verifying Tools") : QStringLiteral("Downloading Model");
}

QString DownloadStepModel::subtitle() const
{
    const SpeechSetupFlow *shown = flow();
    if (!shown)
        return {};
    if (shown->isComplete())
        return whisper() ? QStringLiteral("Whisper is installed and ready")
                         : QStringLiteral("Piper TTS is installed and ready");
    if (shown->hasError())
        return QStringLiteral("An error occurred during setup");
    const std::optional<SetupPhase> active = shown->activePhase();
    if (!active)
        return QStringLiteral("This may take a moment");
    if (*active == SetupPhase::setup)
        return whisper() ? QStringLiteral("Checking whisper-cli and ffmpeg") : QStringLiteral("Checking piper binary");
    return whisper() ? QStringLiteral("Fetching the ") + modelSizeName() + QStringLiteral(" model weights")
                     : QStringLiteral("Fetching the voice model weights");
}

double DownloadStepModel::progress() const
{
    const SpeechSetupFlow *shown = flow();
    return shown ? shown->overallProgress() : 0.0;
}

int DownloadStepModel::floorPercent(double progress)
{
    const double value = progress * 100.0;
    return std::isfinite(value) ? int(std::trunc(std::clamp(value, 0.0, 100.0))) : 0;
}

int DownloadStepModel::percent() const
{
    return floorPercent(progress());
}

QString DownloadStepModel::currentMessage() const
{
    const SpeechSetupFlow *shown = flow();
    return shown ? shown->currentMessage() : QString();
}

bool DownloadStepModel::isComplete() const
{
    const SpeechSetupFlow *shown = flow();
    return shown && shown->isComplete();
}

bool DownloadStepModel::hasError() const
{
    const SpeechSetupFlow *shown = flow();
    return shown && shown->hasError() && !shown->isComplete();
}

QString DownloadStepModel::errorMessage() const
{
    const SpeechSetupFlow *shown = flow();
    return shown ? shown->errorMessage() : QString();
}

QVariantList DownloadStepModel::phases() const
{
    const SpeechSetupFlow *shown = flow();
    QVariantList rows;
    for (SetupPhase phase : allSetupPhases) {
        const auto found = shown ? shown->phaseStates().find(phase) : std::map<SetupPhase, PhaseState>::const_iterator();
        const PhaseState state = shown && found != shown->phaseStates().end() ? found->second : PhaseState::waiting();
        QString title;
        QString icon;
        if (phase == SetupPhase::setup) {
            title = QStringLiteral("Verify Tools");
            icon = whisper() ? QStringLiteral("checkmark.shield") : QStringLiteral("wrench.fill");
        } else {
            title = whisper() ? QStringLiteral("Download ") + modelSizeName() + QStringLiteral(" Model")
                              : QStringLiteral("Download voice model");
            icon = whisper() ? QStringLiteral("arrow.down.circle") : QStringLiteral("speaker.wave.3.fill");
        }
        QString subtitle;
        switch (state.kind()) {
        case PhaseState::Kind::waiting: subtitle = QStringLiteral("Waiting..."); break;
        case PhaseState::Kind::active: subtitle = QStringLiteral("In progress..."); break;
        case PhaseState::Kind::done: subtitle = QStringLiteral("Complete"); break;
        case PhaseState::Kind::error: subtitle = state.message(); break;
        }
        rows.append(QVariantMap{{QStringLiteral("phase"), rawValue(phase)},
                                {QStringLiteral("icon"), icon},
                                {QStringLiteral("title"), title},
                                {QStringLiteral("state"), state.name()},
                                {QStringLiteral("subtitle"), subtitle}});
    }
    return rows;
}

void DownloadStepModel::appeared()
{
    if (!flow() || !m_state)
        return;
    if (m_analytics) {
        QVariantMap properties{{key(analytics::property::kDownloadType), whisper() ? QStringLiteral("whisper")
                                                                                    : QStringLiteral("piper")}};
        if (whisper())
            properties.insert(key(analytics::property::kModelSize), rawValue(m_state->modelSize()));
        m_analytics->track(key(analytics::event::kDownloadStarted), properties);
    }
    download(Run{m_state, m_whisperSetup, m_piperSetup, m_goToStep, m_analytics});
}

std::optional<WizardStep> DownloadStepModel::backTarget() const
{
    if (!m_state)
        return std::nullopt;
    const QList<WizardStep> steps = m_state->steps();
    const WizardStep own = whisper() ? WizardStep::voiceDownload : WizardStep::piperDownload;
    qsizetype position = steps.indexOf(own);
    if (position < 0)
        return std::nullopt;
    const qsizetype voiceMethod = steps.indexOf(WizardStep::voiceMethod);
    if (voiceMethod >= 0 && voiceMethod < position)
        return WizardStep::voiceMethod;
    while (--position >= 0) {
        const WizardStep step = steps[position];
        if (step != WizardStep::voiceDownload && step != WizardStep::piperDownload && step != WizardStep::welcome)
            return step;
    }
    return std::nullopt;
}

QString DownloadStepModel::backLabel() const
{
    if (!hasError())
        return {};
    const std::optional<WizardStep> target = backTarget();
    if (!target)
        return {};
    return *target == WizardStep::voiceMethod ? QStringLiteral("Back to voice options") : QStringLiteral("Go back");
}

void DownloadStepModel::goBack()
{
    // Only from a failure: a run in progress moves on by itself.
    if (!hasError() || !m_goToStep)
        return;
    if (const std::optional<WizardStep> target = backTarget())
        m_goToStep(*target);
}

void DownloadStepModel::retry()
{
    if (flow())
        retryDownload(Run{m_state, m_whisperSetup, m_piperSetup, m_goToStep, m_analytics});
}

} // namespace tessivane
