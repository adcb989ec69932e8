#pragma once

#include "Tessivane/wizard/WizardStep.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace tessivane {

class AnalyticsTracking;
class PiperSetup;
class SpeechSetupFlow;
class WhisperSetup;
class WizardState;

// The download page of the Whisper model and of the voice: starts the host's
// setup flow on arrival, shows its progress, and moves on by itself once it has
// succeeded. The flow belongs to the host and keeps running when the page goes.
class DownloadStepModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The wizard host creates its pages' view models")

    Q_PROPERTY(bool whisper READ whisper CONSTANT)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    // The progress in whole percent, cut toward zero: 0.999 is 99.
    Q_PROPERTY(int percent READ percent NOTIFY changed)
    Q_PROPERTY(QString currentMessage READ currentMessage NOTIFY changed)
    Q_PROPERTY(bool isComplete READ isComplete NOTIFY changed)
    // An error shows only while the flow has not completed: completion wins.
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    // Each row: {phase, icon, title, state ("waiting", "active", "done", "error"), subtitle}.
    Q_PROPERTY(QVariantList phases READ phases NOTIFY changed)
    // The way back offered beside Retry once the flow has failed; empty: none.
    Q_PROPERTY(QString backLabel READ backLabel NOTIFY changed)

public:
    // One of the two flows is given.
    DownloadStepModel(WizardState *state, WhisperSetup *whisperSetup, PiperSetup *piperSetup,
                      std::function<void(WizardStep)> goToStep, AnalyticsTracking *analytics,
                      QObject *parent = nullptr);

    // How long a completed download shows "All Set" before the wizard moves on.
    static constexpr std::chrono::milliseconds advanceDelay{1200};

    // A progress of 0 to 1 in whole percent, cut toward zero.
    static int floorPercent(double progress);

    bool whisper() const { return !m_whisperSetup.isNull(); }
    QString title() const;
    QString subtitle() const;
    double progress() const;
    int percent() const;
    QString currentMessage() const;
    bool isComplete() const;
    bool hasError() const;
    QString errorMessage() const;
    QVariantList phases() const;
    QString backLabel() const;
    // The page to go back to from a failure: the voice method page when the run
    // has one, else the last page before the downloads. Every answer is kept.
    std::optional<WizardStep> backTarget() const;

    // The page came on screen: report and start a run.
    Q_INVOKABLE void appeared();
    // Runs the flow again; on success the wizard moves on at once, unreported.
    Q_INVOKABLE void retry();
    // After a failure: back to the page with the choice (backTarget).
    Q_INVOKABLE void goBack();

Q_SIGNALS:
    void changed();

private:
    SpeechSetupFlow *flow() const;
    QString modelSizeName() const;

    QPointer<WizardState> m_state;
    QPointer<WhisperSetup> m_whisperSetup;
    QPointer<PiperSetup> m_piperSetup;
    std::function<void(WizardStep)> m_goToStep;
    AnalyticsTracking *m_analytics;
};

} // namespace tessivane
