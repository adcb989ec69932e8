#pragma once

#include "Tessivane/bot/BotConfig.h"
#include "Tessivane/telegram/TokenVerificationResult.h"
#include "Tessivane/wizard/WizardState.h"
#include "Tessivane/wizard/WizardStep.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tessivane {

class AnalyticsTracking;
class ClaudeSetupService;
class PiperSetup;
class WhisperSetup;
class Pasteboard;
class URLFetching;
class URLOpening;

// What the pages' work needs: the Bot API fetcher (a fresh one when absent) and
// the desktop seams (absent ones do nothing).
struct WizardServices {
    std::shared_ptr<URLFetching> fetcher;
    URLOpening *links = nullptr;
    Pasteboard *pasteboard = nullptr;
    // Makes the readiness page's setup service; empty: the default one.
    std::function<std::shared_ptr<ClaudeSetupService>()> makeClaudeSetup;
};

// The logic of the wizard's host: it owns the run's state, moves between the
// visible steps behind a short lock shared by both directions, reports every
// step change and hands the finished configuration to its caller.
class WizardHost : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The screen router creates the wizard host")

    Q_PROPERTY(tessivane::WizardState *state READ state CONSTANT)
    Q_PROPERTY(bool backAllowed READ backAllowed NOTIFY backAllowedChanged)
    // The view model of the page shown, made afresh each time a page is shown.
    Q_PROPERTY(QObject *pageModel READ pageModel NOTIFY pageModelChanged)
    // Whether this run can be left without a new bot (a Cancel control, Escape).
    Q_PROPERTY(bool cancelAllowed READ cancelAllowed NOTIFY cancelAllowedChanged)

public:
    using CompletionHandler = std::function<void(const BotConfig &, const std::optional<TokenVerificationResult> &)>;

    // A click on Continue and one on Back within this time are one gesture.
    static constexpr std::chrono::milliseconds navigationLock{400};
    // How long the model of a page that went out outlives it: its leaving transition.
    static constexpr std::chrono::milliseconds pageLeavingTime{1000};

    using Services = WizardServices;

    explicit WizardHost(AnalyticsTracking &analytics, Services services = {}, QObject *parent = nullptr);
    ~WizardHost() override;

    WizardState *state() const { return m_state; }
    WhisperSetup *whisperSetup() const { return m_whisperSetup; }
    PiperSetup *piperSetup() const { return m_piperSetup; }
    AnalyticsTracking &analytics() const { return m_analytics; }

    void setOnComplete(CompletionHandler handler) { m_onComplete = std::move(handler); }
    // Given when there is somewhere to go back to (bots exist); none: no cancel.
    void setOnCancel(std::function<void()> handler);
    bool cancelAllowed() const { return bool(m_onCancel); }

    // Everywhere but the first step and the steps whose work must not be left.
    bool backAllowed() const;
    QObject *pageModel() const { return m_pageModel; }

    // The go-to-step and go-back routines. A request while the lock is held is
    // dropped; a target that is not visible changes nothing but still takes the lock.
    void goToStep(WizardStep target);
    Q_INVOKABLE void goToStep(const QString &target);
    // One step back, past the download pages: they have no choice to make, and
    // shown again they would run and push forward once more.
    Q_INVOKABLE void goBackStep();
    // Leaves the wizard with nothing added, when allowed. Once per run; its downloads
    // stop and it moves no more.
    Q_INVOKABLE void cancel();

    // Builds the configuration and calls the completion handler with it and the
    // stored token verification, once per run: later calls do nothing.
    Q_INVOKABLE void finish();

Q_SIGNALS:
    void backAllowedChanged();
    void pageModelChanged();
    void cancelAllowedChanged();

private:
    void navigate(const std::function<void()> &move);
    void stepChanged();
    void makePageModel();

    AnalyticsTracking &m_analytics;
    Services m_services;
    QObject *m_pageModel = nullptr;
    WizardState *m_state;
    // The run's speech setups: their progress outlives the pages that show it.
    WhisperSetup *m_whisperSetup;
    PiperSetup *m_piperSetup;
    WizardStep m_previousStep;
    bool m_backAllowed = false;
    bool m_finished = false;
    bool m_cancelled = false;
    CompletionHandler m_onComplete;
    std::function<void()> m_onCancel;
    // Counts the page models made: a page moves the wizard only while it is the one shown.
    quint64 m_pageSerial = 0;
    // The readiness page's service, kept while its run goes on: the page shown
    // again adopts the run rather than starting a second one.
    std::shared_ptr<ClaudeSetupService> m_readinessService;
    // The project and model the page was showing when that service was made.
    QString m_readinessChoice;
};

} // namespace tessivane
