#include "Tessivane/wizard/WizardHost.h"

#include "Tessivane/agent/ClaudeSetupService.h"
#include "Tessivane/base/Clock.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/base/URLFetching.h"
#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/voice/PiperSetup.h"
#include "Tessivane/voice/WhisperSetup.h"
#include "Tessivane/wizard/ClaudeSetupStepModel.h"
#include "Tessivane/wizard/CompletionStepModel.h"
#include "Tessivane/wizard/DownloadStepModel.h"
#include "Tessivane/wizard/ModelSizeStepModel.h"
#include "Tessivane/wizard/ModelStepModel.h"
#include "Tessivane/wizard/VoiceMethodStepModel.h"
#include "Tessivane/wizard/ProfileStepModel.h"
#include "Tessivane/wizard/ProjectStepModel.h"
#include "Tessivane/wizard/TokenStepModel.h"
#include "Tessivane/wizard/WelcomeStepModel.h"
#include "Tessivane/wizard/WizardState.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QTimer>

namespace tessivane {

namespace {

bool allowsBack(WizardStep step)
{
    switch (step) {
    case WizardStep::welcome:
    case WizardStep::voiceDownload:
    case WizardStep::piperDownload:
    case WizardStep::completion:
        return false;
    default:
        return true;
    }
}

} // namespace

WizardHost::WizardHost(AnalyticsTracking &analytics, Services services, QObject *parent)
    : QObject(parent)
    , m_analytics(analytics)
    , m_services(std::move(services))
    , m_state(new WizardState(this))
    , m_whisperSetup(new WhisperSetup(this))
    , m_piperSetup(new PiperSetup(this))
    , m_previousStep(m_state->currentStep())
    , m_backAllowed(allowsBack(m_state->currentStep()))
{
    if (!m_services.fetcher)
        m_services.fetcher = std::make_shared<NetworkAccessFetcher>();
    connect(m_state, &WizardState::currentStepChanged, this, &WizardHost::stepChanged);
    makePageModel();
}

WizardHost::~WizardHost() = default;

bool WizardHost::backAllowed() const
{
    return m_backAllowed;
}

void WizardHost::goToStep(WizardStep target)
{
    navigate([this, target] {
        if (m_state->steps().contains(target))
            m_state->setCurrentStep(target);
    });
}

void WizardHost::goToStep(const QString &target)
{
    // An unknown name is a step that is not visible: no move, but the lock.
    const std::optional<WizardStep> step = fromRawValue<WizardStep>(target);
    navigate([this, step] {
        if (step && m_state->steps().contains(*step))
            m_state->setCurrentStep(*step);
    });
}

void WizardHost::goBackStep()
{
    navigate([this] {
        const QList<WizardStep> visible = m_state->steps();
        qsizetype position = visible.indexOf(m_state->currentStep());
        if (position < 1)
            return;
        --position;
        while (position > 0
               && (visible[position] == WizardStep::voiceDownload || visible[position] == WizardStep::piperDownload))
            --position;
        m_state->setCurrentStep(visible[position]);
    });
}

void WizardHost::setOnCancel(std::function<void()> handler)
{
    const bool was = cancelAllowed();
    m_onCancel = std::move(handler);
    if (was != cancelAllowed())
        Q_EMIT cancelAllowedChanged();
}

void WizardHost::cancel()
{
    if (!m_onCancel || m_finished)
        return;
    m_finished = true;
    m_cancelled = true;
    // The wizard left does no more work: a download stops, and no late answer moves it.
    m_whisperSetup->cancel();
    m_piperSetup->cancel();
    // The handler may replace this wizard: call a copy.
    const std::function<void()> handler = m_onCancel;
    handler();
}

void WizardHost::navigate(const std::function<void()> &move)
{
    if (m_state->transitioning() || m_cancelled)
        return; // no queueing
    m_state->setTransitioning(true);
    move();
    [](QPointer<WizardState> state) -> QCoro::Task<> {
        co_await sleepFor(navigationLock);
        if (state)
            state->setTransitioning(false);
    }(m_state);
}

void WizardHost::stepChanged()
{
    const WizardStep previous = m_previousStep;
    const WizardStep current = m_state->currentStep();
    m_previousStep = current;

    const QList<WizardStep> steps = m_state->steps();
    const qsizetype oldIndex = steps.indexOf(previous);
    const qsizetype newIndex = steps.indexOf(current);
    if (oldIndex >= 0 && newIndex >= 0 && oldIndex < newIndex) {
        m_analytics.track(QString::fromLatin1(analytics::event::kWizardStepCompleted),
                          {{QString::fromLatin1(analytics::property::kStepName), rawValue(previous)},
                           {QString::fromLatin1(analytics::property::kStepIndex), int(oldIndex)}});
    }
    m_analytics.track(QString::fromLatin1(analytics::event::kWizardStepViewed),
                      {{QString::fromLatin1(analytics::property::kStepName), rawValue(current)},
                       {QString::fromLatin1(analytics::property::kStepIndex), newIndex >= 0 ? int(newIndex) : -1}});

    makePageModel();

    const bool allowed = allowsBack(current);
    if (allowed != m_backAllowed) {
        m_backAllowed = allowed;
        Q_EMIT backAllowedChanged();
    }
}

void WizardHost::makePageModel()
{
    QObject *previous = m_pageModel;
    // A page moves the wizard only while its step is shown: its model outlives it
    // through the leaving transition, and its work (a check, a download) may end
    // after the user went elsewhere.
    // Bound to the page model made here, not to its step: the same step shown again
    // is a new page, and the old one's late answer must not move it.
    const quint64 serial = ++m_pageSerial;
    const auto go = [self = QPointer<WizardHost>(this), serial](WizardStep step) {
        if (self && self->m_pageSerial == serial)
            self->goToStep(step);
    };
    switch (m_state->currentStep()) {
    case WizardStep::welcome:
        m_pageModel = new WelcomeStepModel(m_state, go, &m_analytics, this);
        break;
    case WizardStep::token:
        m_pageModel = new TokenStepModel(
            m_state, go, {m_services.fetcher, &m_analytics, m_services.links, m_services.pasteboard}, this);
        break;
    case WizardStep::project:
        m_pageModel = new ProjectStepModel(m_state, go, &m_analytics, this);
        break;
    case WizardStep::profile:
        m_pageModel = new ProfileStepModel(m_state, go, this);
        break;
    case WizardStep::model:
        m_pageModel = new ModelStepModel(m_state, go, &m_analytics, this);
        break;
    case WizardStep::voiceMethod:
        m_pageModel = new VoiceMethodStepModel(m_state, m_whisperSetup, go, &m_analytics, this);
        break;
    case WizardStep::modelSize:
        m_pageModel = new ModelSizeStepModel(m_state, m_whisperSetup, go, &m_analytics, this);
        break;
    case WizardStep::voiceDownload:
        m_pageModel = new DownloadStepModel(m_state, m_whisperSetup, nullptr, go, &m_analytics, this);
        break;
    case WizardStep::piperDownload:
        m_pageModel = new DownloadStepModel(m_state, nullptr, m_piperSetup, go, &m_analytics, this);
        break;
    case WizardStep::claudeSetup:
        m_pageModel = new ClaudeSetupStepModel(
            m_state, go, &m_analytics, m_services.links,
            [this]() -> std::shared_ptr<ClaudeSetupService> {
                // A run for another project or model would report on the old choice;
                // an install it is doing is joined by the new run all the same.
                const QString choice = m_state->projectDir() + u'\n' + m_state->selectedModelName();
                if (!m_readinessService || !m_readinessService->isRunning() || m_readinessChoice != choice) {
                    m_readinessService = m_services.makeClaudeSetup
                                             ? m_services.makeClaudeSetup()
                                             : std::shared_ptr<ClaudeSetupService>(ClaudeSetupService::makeDefault());
                    m_readinessChoice = choice;
                }
                return m_readinessService;
            },
            this);
        break;
    case WizardStep::completion:
        m_pageModel = new CompletionStepModel(
            m_state,
            [self = QPointer<WizardHost>(this)] {
                if (self)
                    self->finish();
            },
            &m_analytics, this);
        break;
    default:
        m_pageModel = nullptr;
        break;
    }
    Q_EMIT pageModelChanged();
    // The page that goes out still draws its leaving transition over its model.
    if (previous) {
        if (auto *readiness = qobject_cast<ClaudeSetupStepModel *>(previous))
            readiness->left();
        QTimer::singleShot(pageLeavingTime, previous, &QObject::deleteLater);
    }
}

void WizardHost::finish()
{
    // The router replaces the wizard after the first press: a second one, however
    // quick, must not add the bot again.
    if (m_finished)
        return;
    m_finished = true;
    const BotConfig config = m_state->buildConfig();
    const std::optional<TokenVerificationResult> verification = m_state->tokenVerification();
    if (m_onComplete)
        m_onComplete(config, verification);
}

} // namespace tessivane
