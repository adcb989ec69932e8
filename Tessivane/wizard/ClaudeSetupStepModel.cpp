#include "Tessivane/wizard/ClaudeSetupStepModel.h"

#include "Tessivane/agent/ClaudeSetupService.h"
#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/base/Desktop.h"
#include "Tessivane/base/Settings.h"
#include "Tessivane/base/URLFetching.h"
#include "Tessivane/wizard/WizardState.h"

#include <QUrl>
#include <QVariantMap>

namespace tessivane {

namespace {

using Kind = ClaudeSetupErrorKind;

// The host of the developer console whose key page the link opens.
QString consoleBase()
{
    QString base = Settings::value("ANTHROPIC_CONSOLE_URL");
    if (base.isEmpty())
        base = QStringLiteral("https://console.anthropic.com");
    while (base.endsWith(u'/'))
        base.chop(1);
    return base;
}

QCoro::Task<> runService(std::shared_ptr<ClaudeSetupService> service, QString projectDir, QString model,
                         bool installIfMissing)
{
    co_await service->run(std::move(projectDir), std::move(model), installIfMissing);
}

QCoro::Task<> signInService(std::shared_ptr<ClaudeSetupService> service)
{
    co_await service->signIn();
}

} // namespace

ClaudeSetupStepModel::ClaudeSetupStepModel(WizardState *state, std::function<void(WizardStep)> goToStep,
                                           AnalyticsTracking *analytics, URLOpening *links,
                                           const ServiceFactory &makeService, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_goToStep(std::move(goToStep))
    , m_analytics(analytics)
    , m_links(links)
    , m_service(makeService ? makeService() : std::shared_ptr<ClaudeSetupService>(ClaudeSetupService::makeDefault()))
{
    for (auto signal : {&ClaudeSetupService::phaseStatusChanged, &ClaudeSetupService::progressChanged,
                        &ClaudeSetupService::isRunningChanged, &ClaudeSetupService::loginCommandChanged})
        connect(m_service.get(), signal, this, &ClaudeSetupStepModel::changed);
    connect(m_service.get(), &ClaudeSetupService::stateChanged, this, &ClaudeSetupStepModel::stateChanged);
}

ClaudeSetupStepModel::~ClaudeSetupStepModel()
{
    left();
}

void ClaudeSetupStepModel::left()
{
    // A run still in flight keeps the service; its results are no longer ours.
    if (m_service)
        m_service->disconnect(this);
}

QString ClaudeSetupStepModel::statusIcon() const
{
    return m_service->state().symbolName().value_or(QStringLiteral("clock"));
}

QString ClaudeSetupStepModel::statusColor() const
{
    const ClaudeSetupState &state = m_service->state();
    if (state.is<ClaudeSetupState::Ready>())
        return QStringLiteral("success");
    if (state.is<ClaudeSetupState::Failed>())
        return QStringLiteral("error");
    if (state.is<ClaudeSetupState::Idle>())
        return QStringLiteral("textTertiary");
    return QStringLiteral("brand");
}

QString ClaudeSetupStepModel::statusText() const
{
    const ClaudeSetupState &state = m_service->state();
    if (const auto *running = state.as<ClaudeSetupState::Running>())
        return running->message;
    if (const auto *ready = state.as<ClaudeSetupState::Ready>())
        return ready->message;
    if (const auto *failure = state.as<ClaudeSetupState::Failed>())
        return failure->message;
    if (state.is<ClaudeSetupState::AwaitingLogin>())
        return QStringLiteral("Waiting for you to sign in...");
    return QStringLiteral("Ready to check Claude setup");
}

bool ClaudeSetupStepModel::isRunning() const { return m_service->isRunning(); }
double ClaudeSetupStepModel::progress() const { return m_service->progress(); }

QVariantList ClaudeSetupStepModel::phases() const
{
    QVariantList rows;
    for (ClaudeSetupPhase phase : allClaudeSetupPhases) {
        QString icon;
        QString title;
        switch (phase) {
        case ClaudeSetupPhase::detectRuntime: icon = QStringLiteral("magnifyingglass"); title = QStringLiteral("Detect Runtime"); break;
        case ClaudeSetupPhase::install: icon = QStringLiteral("arrow.down.circle"); title = QStringLiteral("Install Runtime"); break;
        case ClaudeSetupPhase::verifyLogin: icon = QStringLiteral("person.badge.key.fill"); title = QStringLiteral("Verify Login"); break;
        case ClaudeSetupPhase::healthCheck: icon = QStringLiteral("checkmark.shield.fill"); title = QStringLiteral("Health Check"); break;
        }
        QString badge;
        QString color;
        switch (m_service->phaseStatus().value(phase, ClaudeSetupService::PhaseStatus::waiting)) {
        case ClaudeSetupService::PhaseStatus::waiting: badge = QStringLiteral("Waiting"); color = QStringLiteral("textTertiary"); break;
        case ClaudeSetupService::PhaseStatus::active: badge = QStringLiteral("Running"); color = QStringLiteral("brand"); break;
        case ClaudeSetupService::PhaseStatus::done: badge = QStringLiteral("Done"); color = QStringLiteral("success"); break;
        case ClaudeSetupService::PhaseStatus::failed: badge = QStringLiteral("Failed"); color = QStringLiteral("error"); break;
        }
        rows.append(QVariantMap{{QStringLiteral("phase"), rawValue(phase)},
                                {QStringLiteral("icon"), icon},
                                {QStringLiteral("title"), title},
                                {QStringLiteral("badge"), badge},
                                {QStringLiteral("color"), color}});
    }
    return rows;
}

bool ClaudeSetupStepModel::failed() const { return m_service->state().is<ClaudeSetupState::Failed>(); }

QString ClaudeSetupStepModel::failureMessage() const
{
    const auto *failure = m_service->state().as<ClaudeSetupState::Failed>();
    return failure ? failure->message : QString();
}

QString ClaudeSetupStepModel::recovery() const
{
    const auto *failure = m_service->state().as<ClaudeSetupState::Failed>();
    return failure ? failure->recovery : QString();
}

QString ClaudeSetupStepModel::details() const
{
    const auto *failure = m_service->state().as<ClaudeSetupState::Failed>();
    return failure && failure->details ? *failure->details : QString();
}

QString ClaudeSetupStepModel::primaryLabel() const
{
    const ClaudeSetupState &state = m_service->state();
    // While a run goes on the button shows disabled (isRunning), its label kept.
    if (state.is<ClaudeSetupState::Ready>())
        return {};
    if (state.is<ClaudeSetupState::AwaitingLogin>())
        return QStringLiteral("Proceed");
    if (const auto *failure = state.as<ClaudeSetupState::Failed>()) {
        switch (failure->kind) {
        case Kind::notInstalled:
        case Kind::nodeNotInstalled:
        case Kind::sdkNotInstalled:
        case Kind::installationFailed:
            return QStringLiteral("Install runtime for me");
        case Kind::loginRequired:
            return QStringLiteral("Sign in to Claude");
        default:
            break;
        }
    }
    return QStringLiteral("Run quick check");
}

bool ClaudeSetupStepModel::continueEnabled() const { return m_service->state().is<ClaudeSetupState::Ready>(); }

bool ClaudeSetupStepModel::apiKeyLinkShown() const
{
    const ClaudeSetupState &state = m_service->state();
    const auto *failure = state.as<ClaudeSetupState::Failed>();
    return state.is<ClaudeSetupState::AwaitingLogin>() || (failure && failure->kind == Kind::loginRequired);
}

bool ClaudeSetupStepModel::loginHintShown() const
{
    return m_service->state().is<ClaudeSetupState::AwaitingLogin>();
}

QString ClaudeSetupStepModel::loginCommand() const
{
    return m_service->state().is<ClaudeSetupState::AwaitingLogin>() ? m_service->loginCommand() : QString();
}

QString ClaudeSetupStepModel::loginHint() const
{
    if (!loginCommand().isEmpty())
        return QStringLiteral("No terminal could be opened. Run this command in a terminal, then tap Proceed:");
    return QStringLiteral("Complete your login in the terminal, then tap Proceed.");
}

void ClaudeSetupStepModel::appeared()
{
    startRun(true);
}

void ClaudeSetupStepModel::startRun(bool installIfMissing)
{
    if (!m_state)
        return;
    runService(m_service, m_state->projectDir(), m_state->selectedModelName(), installIfMissing);
}

void ClaudeSetupStepModel::primaryAction()
{
    if (isRunning())
        return; // the button is disabled while a run goes on
    const ClaudeSetupState &state = m_service->state();
    if (state.is<ClaudeSetupState::Ready>())
        return;
    if (const auto *failure = state.as<ClaudeSetupState::Failed>()) {
        switch (failure->kind) {
        case Kind::notInstalled:
        case Kind::nodeNotInstalled:
        case Kind::sdkNotInstalled:
        case Kind::installationFailed:
            startRun(true);
            return;
        case Kind::loginRequired:
            signInService(m_service);
            return;
        default:
            break;
        }
    }
    startRun(false);
}

void ClaudeSetupStepModel::openAPIKeysPage()
{
    const QUrl url(consoleBase() + QStringLiteral("/settings/keys"), QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty() && m_links)
        m_links->openURL(url);
}

void ClaudeSetupStepModel::continueToNext()
{
    if (continueEnabled() && m_goToStep)
        m_goToStep(WizardStep::completion);
}

void ClaudeSetupStepModel::stateChanged()
{
    const ClaudeSetupState &state = m_service->state();
    if (state == m_lastState)
        return;
    m_lastState = state;
    const QString event = QString::fromLatin1(analytics::event::kClaudeCheckCompleted);
    const QString result = QString::fromLatin1(analytics::property::kResult);
    if (state.is<ClaudeSetupState::Ready>()) {
        if (!m_hasTrackedResult) {
            m_hasTrackedResult = true;
            if (m_analytics)
                m_analytics->track(event, {{result, QStringLiteral("ready")}});
        }
    } else if (const auto *failure = state.as<ClaudeSetupState::Failed>()) {
        m_hasTrackedResult = false;
        if (m_analytics)
            m_analytics->track(event, {{result, QStringLiteral("failed")},
                                       {QString::fromLatin1(analytics::property::kErrorKind), rawValue(failure->kind)}});
    } else {
        m_hasTrackedResult = false;
    }
    Q_EMIT changed();
}

} // namespace tessivane
