#pragma once

#include "Tessivane/wizard/WizardStep.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace tessivane {

class AnalyticsTracking;
class WizardState;

// The welcome page: fixes the wizard's track and records the start each time it
// appears; Continue leads to the token page.
class WelcomeStepModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The wizard host creates its pages' view models")

public:
    WelcomeStepModel(WizardState *state, std::function<void(WizardStep)> goToStep, AnalyticsTracking *analytics,
                     QObject *parent = nullptr);

    // The page came on screen.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void continueToNext();

private:
    QPointer<WizardState> m_state;
    std::function<void(WizardStep)> m_goToStep;
    AnalyticsTracking *m_analytics;
};

} // namespace tessivane
