/*
 * Turns the setup service's state and the last runtime lookup into the texts, symbol, colour and
 * button flags of a settings card. The getters compute their answer on each read: the service's
 * state comes first, and the lookup's findings count when it has nothing of its own to show.
 * refreshRuntime(), and each run or sign-in once it has ended, go through lookForRuntime(), which
 * stores what it finds with publishRuntime(); changed() then makes QML read again. Coroutines can
 * outlive the model, so they hold it by QPointer and test it after each wait.
 */
#include "Tessivane/settings/ClaudeReadinessModel.h"

#include "Tessivane/agent/ClaudeCodeRunner.h"
#include "Tessivane/agent/ClaudeSetupService.h"
#include "Tessivane/agent/SDKHealthChecker.h"
#include "Tessivane/analytics/AnalyticsEvents.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/fleet/BotManager.h"

#include <QCoro/QCoroTask>

namespace tessivane {

ClaudeReadinessModel::ClaudeReadinessModel(ClaudeSetupService &service, BotManager &manager,
                                           AnalyticsTracking &analytics, Options options, QObject *parent)
    : QObject(parent)
    , m_service(&service)
    , m_manager(&manager)
    , m_analytics(analytics)
    , m_options(std::move(options))
{
    // Defaults are filled in once here, so later calls need no test for an empty std::function,
    // which would throw when called.
    if (!m_options.findNode)
        m_options.findNode = [] { return ClaudeCodeRunner::findNode(); };
    if (!m_options.findBridgeScript)
        m_options.findBridgeScript = [] { return ClaudeCodeRunner::findBridgeScript(); };
    // The bridge's own answer, as the readiness run asks it: the card cannot call
    // an SDK whole that the bridge would not load, or load cut short.
    if (!m_options.sdkCheck) {
        // The limit is captured by value and not through `this`, because lookForRuntime() runs a
        // copy of this function that may still be waiting when the model is gone.
        m_options.sdkCheck = [limit = m_options.sdkCheckLimit](QString node, QString bridgeScript) {
            return bridgeSdkCheck(std::move(node), std::move(bridgeScript), limit);
        };
    }
    // A new service state ends the superseding, so a second failure shows even if the one before
    // it was hidden. The flag is cleared before changed(), since bindings read shownState() as
    // soon as they are told.
    connect(&service, &ClaudeSetupService::stateChanged, this, [this] {
        m_failureSuperseded = false;
        Q_EMIT changed();
    });
    connect(&service, &ClaudeSetupService::isRunningChanged, this, &ClaudeReadinessModel::changed);
    connect(&service, &ClaudeSetupService::loginCommandChanged, this, &ClaudeReadinessModel::changed);
}

// The checker lives in this coroutine's frame, so its task must be awaited here: handing the task
// straight back would destroy the checker while the check still runs. The strings are taken by
// value so that they last as long as the frame.
QCoro::Task<SDKCheckOutcome> ClaudeReadinessModel::bridgeSdkCheck(QString node, QString bridgeScript,
                                                                  std::chrono::milliseconds limit)
{
    SDKHealthChecker::Options options;
    options.locator = BridgeLocator::fixed(node, bridgeScript);
    options.sdkCheckLimit = limit;
    SDKHealthChecker checker(std::move(options));
    co_return co_await checker.checkSDK();
}

void ClaudeReadinessModel::refreshRuntime()
{
    // A failure that asked for the install may be stale by the time the window
    // is shown again (the runtime set up meanwhile): what is found now is shown
    // instead, until the next run.
    if (m_service && m_service->state().is<ClaudeSetupState::Failed>() && m_service->needsRuntimeInstall()
        && !m_failureSuperseded) {
        // Signalled separately because publishRuntime() stays silent when a lookup finds what was
        // already known: with Node.js missing before and now, nothing else would redraw the card.
        m_failureSuperseded = true;
        Q_EMIT changed();
    }
    lookForRuntime(this);
}

// Returns a reference, so the idle state has to be a static and not a temporary. m_service is not
// tested here; a caller must have returned early if it is null.
const ClaudeSetupState &ClaudeReadinessModel::shownState() const
{
    static const ClaudeSetupState idle;
    return m_failureSuperseded ? idle : m_service->state();
}

// Runs inside its caller up to the co_await, so `self` must be non-null on entry and is first
// tested after that wait.
QCoro::Task<> ClaudeReadinessModel::lookForRuntime(QPointer<ClaudeReadinessModel> self)
{
    // Example: lookup 1 waits for the bridge, the window is shown again and lookup 2 starts. When
    // 1 resumes, its number no longer equals m_lookups (2), so it ends without storing its answer
    // or emitting runtimeRefreshed().
    const quint64 lookup = ++self->m_lookups;
    const std::optional<QString> node = self->m_options.findNode();
    // The bridge script is looked for only once Node.js is there, the SDK once both are.
    const std::optional<QString> bridge = node ? self->m_options.findBridgeScript() : std::nullopt;
    // What is known now is shown now; the SDK as being checked until the bridge
    // answers: its last answer may be stale, and an old "missing" would offer an
    // install of an SDK that is there by now.
    self->publishRuntime(node.has_value(), bridge.has_value(), std::nullopt);
    if (bridge) {
        // A copy: the lookup may outlive the model.
        const auto sdkCheck = self->m_options.sdkCheck;
        const SDKCheckOutcome sdk = co_await sdkCheck(*node, *bridge);
        if (!self || lookup != self->m_lookups)
            co_return;
        self->publishRuntime(true, true, sdk);
    }
    // With no bridge there is nothing to wait for, so this fires before refreshRuntime() returns.
    // Lookups after a run or sign-in pass here too, ahead of actionFinished().
    Q_EMIT self->runtimeRefreshed();
}

void ClaudeReadinessModel::publishRuntime(bool node, bool bridge, std::optional<SDKCheckOutcome> sdk)
{
    // An unset `sdk` differs from a set one, so a known SDK going back to "being checked" signals,
    // and so does the answer that follows.
    if (node == m_nodeFound && bridge == m_bridgeFound && sdk == m_sdk)
        return;
    m_nodeFound = node;
    m_bridgeFound = bridge;
    m_sdk = std::move(sdk);
    Q_EMIT changed();
}

QString ClaudeReadinessModel::symbol() const
{
    if (!m_service)
        return {};
    if (auto symbol = shownState().symbolName())
        return *symbol;
    // Pending and failed are tested before the last line because runtimeDetected() is false in
    // both cases and would show the cross of a missing runtime.
    if (sdkPending())
        return QStringLiteral("clock");
    if (sdkCheckFailed())
        return QStringLiteral("exclamationmark.triangle.fill");
    return runtimeDetected() ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("xmark.circle.fill");
}

QString ClaudeReadinessModel::tone() const
{
    if (!m_service)
        return QStringLiteral("error");
    const ClaudeSetupState &state = shownState();
    if (state.is<ClaudeSetupState::Running>() || state.is<ClaudeSetupState::AwaitingLogin>())
        return QStringLiteral("brand");
    if (state.is<ClaudeSetupState::Ready>())
        return QStringLiteral("success");
    if (state.is<ClaudeSetupState::Failed>())
        return QStringLiteral("warning");
    if (sdkPending())
        return QStringLiteral("brand");
    if (sdkCheckFailed())
        return QStringLiteral("warning");
    return runtimeDetected() ? QStringLiteral("success") : QStringLiteral("error");
}

QString ClaudeReadinessModel::title() const
{
    if (!m_service)
        return {};
    const ClaudeSetupState &state = shownState();
    if (const auto *running = state.as<ClaudeSetupState::Running>())
        return running->message;
    if (state.is<ClaudeSetupState::Ready>())
        return QStringLiteral("Claude ready");
    if (const auto *failed = state.as<ClaudeSetupState::Failed>())
        return failed->message;
    if (state.is<ClaudeSetupState::AwaitingLogin>())
        return QStringLiteral("Waiting for sign-in");
    if (sdkPending())
        return QStringLiteral("Checking Claude SDK...");
    // sdkCheckFailed() is true only when m_sdk holds a value, which is what allows the dereference
    // below.
    if (sdkCheckFailed())
        return ClaudeSetupService::sdkCheckFailedMessage(m_sdk->reason);
    return runtimeDetected() ? QStringLiteral("Runtime ready") : QStringLiteral("Runtime not installed");
}

QString ClaudeReadinessModel::nextStep() const
{
    if (!m_service)
        return {};
    const ClaudeSetupState &state = shownState();
    if (state.is<ClaudeSetupState::Running>())
        return QStringLiteral("Running readiness checks...");
    if (const auto *ready = state.as<ClaudeSetupState::Ready>())
        return ready->message;
    if (const auto *failed = state.as<ClaudeSetupState::Failed>())
        return QStringLiteral("Next step: ") + failed->recovery;
    if (state.is<ClaudeSetupState::AwaitingLogin>()) {
        // The text points to "the command below", which loginCommand() supplies under the same two
        // conditions, so the two must change together.
        if (!m_service->loginCommand().isEmpty())
            return QStringLiteral("No terminal could be opened. Run the command below in a terminal, then run a "
                                  "readiness check.");
        return QStringLiteral("Complete sign-in in the terminal, then run a readiness check.");
    }
    if (sdkPending())
        return QStringLiteral("Node.js detected. Looking for the Claude SDK...");
    if (sdkCheckFailed())
        return QStringLiteral("Next step: Run Check");
    return runtimeDetected() ? QStringLiteral("Node.js and Claude SDK detected. Run a readiness check to verify.")
                             : QStringLiteral("Run guided install to set up Node.js and Claude SDK.");
}

QString ClaudeReadinessModel::details() const
{
    if (!m_service)
        return {};
    if (const auto *failed = shownState().as<ClaudeSetupState::Failed>())
        return failed->details.value_or(QString());
    return {};
}

QString ClaudeReadinessModel::loginCommand() const
{
    // Reading the service's state directly gives the same answer as shownState() here, since
    // superseding hides only failures.
    if (!m_service || !m_service->state().is<ClaudeSetupState::AwaitingLogin>())
        return {};
    return m_service->loginCommand();
}

bool ClaudeReadinessModel::isRunning() const
{
    return m_service && m_service->isRunning();
}

bool ClaudeReadinessModel::showInstall() const
{
    if (!m_service)
        return false;
    // A failure decides by its kind; at rest the button shows for what the guided
    // install sets up, Node.js and the SDK beside the app's bridge (once the bridge
    // has said the SDK is missing: not while it is asked, nor when it could not
    // answer); otherwise the service decides on Node.js alone, here from the kept
    // lookup.
    const ClaudeSetupState &state = shownState();
    if (state.is<ClaudeSetupState::Failed>())
        return m_service->needsRuntimeInstall();
    // A superseded failure lands here too, as idle. With Node.js and the bridge found, an unset
    // m_sdk gives false and a missing SDK gives true; Node.js without the bridge gives false.
    if (state.is<ClaudeSetupState::Idle>())
        return !m_nodeFound || (m_bridgeFound && m_sdk && m_sdk->isNotInstalled());
    return !m_nodeFound;
}

bool ClaudeReadinessModel::showSignIn() const
{
    return m_service && m_service->needsSignIn();
}

std::pair<QString, QString> ClaudeReadinessModel::readinessTarget() const
{
    // The first bot's values are passed on as they stand; the fallback serves only an empty list
    // or a manager that is gone.
    if (m_manager && !m_manager->bots().isEmpty()) {
        const BotConfig &first = m_manager->bots().first();
        return {first.projectDir, first.model};
    }
    return {Paths::home(), QStringLiteral("claude-sonnet-4-5")};
}

void ClaudeReadinessModel::runCheck()
{
    runReadinessCheck(false);
}

void ClaudeReadinessModel::installClaude()
{
    runReadinessCheck(true);
}

void ClaudeReadinessModel::runReadinessCheck(bool installIfMissing)
{
    // Tested before the tracking, so a press during a run is neither counted nor started.
    if (!m_service || isRunning())
        return;
    if (installIfMissing) {
        m_analytics.track(QString::fromLatin1(analytics::event::kClaudeInstallClicked), {});
    } else {
        m_analytics.track(QString::fromLatin1(analytics::event::kClaudeCheckRun),
                          {{QString::fromLatin1(analytics::property::kSource),
                            QString::fromLatin1(analytics::value::kSettings)}});
    }
    const auto [projectDir, model] = readinessTarget();
    // The lambda captures nothing and takes what it needs as parameters: those are copied into the
    // coroutine's frame, while captures would die with the lambda at the end of this statement.
    // The task is not awaited, so the caller gets control back at the first wait.
    [](QPointer<ClaudeReadinessModel> self, QPointer<ClaudeSetupService> service, QString projectDir, QString model,
       bool installIfMissing) -> QCoro::Task<> {
        co_await service->run(projectDir, model, installIfMissing);
        if (!self)
            co_return;
        // The run may have changed what is installed, so the findings are renewed before
        // actionFinished(). If a newer lookup overtakes this one, actionFinished() still follows.
        co_await lookForRuntime(self);
        if (!self)
            co_return;
        Q_EMIT self->actionFinished();
    }(this, m_service, projectDir, model, installIfMissing);
}

// Follows the pattern of runReadinessCheck(): the same guard, parameters instead of captures, and
// a new lookup before actionFinished().
void ClaudeReadinessModel::signIn()
{
    if (!m_service || isRunning())
        return;
    m_analytics.track(QString::fromLatin1(analytics::event::kClaudeLoginClicked), {});
    [](QPointer<ClaudeReadinessModel> self, QPointer<ClaudeSetupService> service) -> QCoro::Task<> {
        co_await service->signIn();
        if (!self)
            co_return;
        co_await lookForRuntime(self);
        if (!self)
            co_return;
        Q_EMIT self->actionFinished();
    }(this, m_service);
}

} // namespace tessivane
