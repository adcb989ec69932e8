#pragma once

#include "Tessivane/agent/ClaudeSetupState.h"
#include "Tessivane/wizard/WizardStep.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace tessivane {

class AnalyticsTracking;
class ClaudeSetupService;
class URLOpening;
class WizardState;

// The readiness page: owns one setup service for as long as it is shown, starts
// a run with installation allowed on arrival, and shows what the service
// publishes. Continue is there only once the runtime is ready.
class ClaudeSetupStepModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The wizard host creates its pages' view models")

    Q_PROPERTY(QString statusIcon READ statusIcon NOTIFY changed)
    // A palette colour's name: "brand", "success", "error" or "textTertiary".
    Q_PROPERTY(QString statusColor READ statusColor NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    // Each row: {phase, icon, title, badge, color}.
    Q_PROPERTY(QVariantList phases READ phases NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY changed)
    Q_PROPERTY(QString recovery READ recovery NOTIFY changed)
    Q_PROPERTY(QString details READ details NOTIFY changed)
    // Empty when no primary action is offered (ready, or while a run goes on).
    Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY changed)
    Q_PROPERTY(bool continueEnabled READ continueEnabled NOTIFY changed)
    Q_PROPERTY(bool apiKeyLinkShown READ apiKeyLinkShown NOTIFY changed)
    Q_PROPERTY(bool loginHintShown READ loginHintShown NOTIFY changed)
    Q_PROPERTY(QString loginHint READ loginHint NOTIFY changed)
    // The login command to type when no terminal could be opened for it; else empty.
    Q_PROPERTY(QString loginCommand READ loginCommand NOTIFY changed)

public:
    using ServiceFactory = std::function<std::shared_ptr<ClaudeSetupService>()>;

    // An empty factory makes the default service.
    ClaudeSetupStepModel(WizardState *state, std::function<void(WizardStep)> goToStep, AnalyticsTracking *analytics,
                         URLOpening *links, const ServiceFactory &makeService, QObject *parent = nullptr);
    ~ClaudeSetupStepModel() override;

    ClaudeSetupService *service() const { return m_service.get(); }

    QString statusIcon() const;
    QString statusColor() const;
    QString statusText() const;
    bool isRunning() const;
    double progress() const;
    QVariantList phases() const;
    bool failed() const;
    QString failureMessage() const;
    QString recovery() const;
    QString details() const;
    QString primaryLabel() const;
    bool continueEnabled() const;
    bool apiKeyLinkShown() const;
    bool loginHintShown() const;
    QString loginHint() const;
    QString loginCommand() const;

    // The page came on screen: a run that may install what is missing.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void primaryAction();
    Q_INVOKABLE void openAPIKeysPage();
    Q_INVOKABLE void continueToNext();

    // The page went out: a run still in flight ends on its service, unreported.
    void left();

Q_SIGNALS:
    void changed();

private:
    void startRun(bool installIfMissing);
    void stateChanged();

    QPointer<WizardState> m_state;
    std::function<void(WizardStep)> m_goToStep;
    AnalyticsTracking *m_analytics;
    URLOpening *m_links;
    // Shared with the run in flight, which keeps it until its call ends.
    std::shared_ptr<ClaudeSetupService> m_service;
    // The state last reported on: a republished equal value is no change.
    ClaudeSetupState m_lastState;
    bool m_hasTrackedResult = false;
};

} // namespace tessivane
