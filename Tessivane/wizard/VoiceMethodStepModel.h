#pragma once

#include "Tessivane/wizard/WizardStep.h"

#include <QObject>
#include <QPointer>

#include <QCoro/QCoroTask>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace tessivane {

class AnalyticsTracking;
class WhisperSetup;
class WizardState;

// The voice method page: the hosted or the local transcription, the OpenAI key
// for the hosted one, spoken replies on or off, and where Continue leads.
class VoiceMethodStepModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The wizard host creates its pages' view models")

    Q_PROPERTY(tessivane::WizardState *state READ state CONSTANT)
    // Each card: {method, icon, accent ("brand" or "success"), name, tagline, detail}.
    Q_PROPERTY(QVariantList cards READ cards CONSTANT)
    Q_PROPERTY(QString selectedMethod READ selectedMethod NOTIFY changed)
    Q_PROPERTY(bool keyFieldShown READ keyFieldShown NOTIFY changed)
    Q_PROPERTY(bool continueEnabled READ continueEnabled NOTIFY changed)

public:
    VoiceMethodStepModel(WizardState *state, WhisperSetup *whisperSetup, std::function<void(WizardStep)> goToStep,
                         AnalyticsTracking *analytics, QObject *parent = nullptr);

    WizardState *state() const { return m_state; }
    QVariantList cards() const;
    QString selectedMethod() const;
    bool keyFieldShown() const;
    bool continueEnabled() const;

    // A click on a card; the selected card again reports again.
    Q_INVOKABLE void choose(const QString &method);
    // The switch was flipped (not the value shown on arrival).
    Q_INVOKABLE void setVoiceReplyEnabled(bool enabled);
    Q_INVOKABLE void continueToNext();
    Q_INVOKABLE void skip();

Q_SIGNALS:
    void changed();

private:
    static QCoro::Task<> checkPiperAndContinue(QPointer<VoiceMethodStepModel> self);
    bool m_checkingPiper = false;
    QPointer<WizardState> m_state;
    QPointer<WhisperSetup> m_whisperSetup;
    std::function<void(WizardStep)> m_goToStep;
    AnalyticsTracking *m_analytics;
};

} // namespace tessivane
