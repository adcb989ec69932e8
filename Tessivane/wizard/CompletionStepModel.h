#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace tessivane {

class AnalyticsTracking;
class WizardState;

// The completion page: the new bot reported on arrival, three pills by mode, and
// the button that finishes the wizard.
class CompletionStepModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The wizard host creates its pages' view models")

    // Each pill: {icon, text, color}.
    Q_PROPERTY(QVariantList pills READ pills CONSTANT)

public:
    CompletionStepModel(WizardState *state, std::function<void()> onFinish, AnalyticsTracking *analytics,
                        QObject *parent = nullptr);

    QVariantList pills() const;

    // The page came on screen.
    Q_INVOKABLE void appeared();
    // The button: hands over to the host, which finishes once per run.
    Q_INVOKABLE void finish();

private:
    QPointer<WizardState> m_state;
    std::function<void()> m_onFinish;
    AnalyticsTracking *m_analytics;
};

} // namespace tessivane
