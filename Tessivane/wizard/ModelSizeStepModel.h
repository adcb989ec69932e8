#pragma once

#include "Tessivane/wizard/WizardStep.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace tessivane {

class AnalyticsTracking;
class WhisperSetup;
class WizardState;

// The model size page: the three local Whisper models with what is on disk, and
// Continue, which passes over the downloads when nothing is missing.
class ModelSizeStepModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The wizard host creates its pages' view models")

    // Each card: {size, number, unit, name, description, speed, downloaded}.
    Q_PROPERTY(QVariantList sizes READ sizes NOTIFY changed)
    Q_PROPERTY(QString selectedSize READ selectedSize NOTIFY changed)

public:
    ModelSizeStepModel(WizardState *state, WhisperSetup *whisperSetup, std::function<void(WizardStep)> goToStep,
                       AnalyticsTracking *analytics, QObject *parent = nullptr);

    QVariantList sizes() const;
    QString selectedSize() const;

    // The page came on screen: the status is read again and the first size on
    // disk is chosen, without an event.
    Q_INVOKABLE void appeared();
    // A click on a card; the selected card again reports again.
    Q_INVOKABLE void select(const QString &size);
    Q_INVOKABLE void continueToNext();

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> checkVoiceAndContinue(QPointer<ModelSizeStepModel> self);
    bool m_checkingVoice = false;
    QPointer<WizardState> m_state;
    QPointer<WhisperSetup> m_whisperSetup;
    std::function<void(WizardStep)> m_goToStep;
    AnalyticsTracking *m_analytics;
};

} // namespace tessivane
