#pragma once

#include "Tessivane/voice/FileDownloading.h"
#include "Tessivane/voice/SetupProgress.h"

#include "Tessivane/base/Clock.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <map>
#include <optional>
#include <stop_token>

namespace tessivane {

// What both speech setups share: two phases shown one after the other, a weighted
// overall progress, and the published fields the wizard binds to. Every
// assignment of a published field is announced, also when the value is unchanged.
// A run never throws: its outcome is in these fields.
class SpeechSetupFlow : public QObject {
    Q_OBJECT
    Q_PROPERTY(double overallProgress READ overallProgress NOTIFY overallProgressChanged)
    Q_PROPERTY(QString currentMessage READ currentMessage NOTIFY currentMessageChanged)
    // {"setup": {"state": "done", "message": ""}, "download": {"state": "error", "message": "..."}}
    Q_PROPERTY(QVariantMap phaseStates READ phaseStatesMap NOTIFY phaseStatesChanged)
    Q_PROPERTY(bool isComplete READ isComplete NOTIFY isCompleteChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY hasErrorChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    // The raw value of the active phase; empty when none is active.
    Q_PROPERTY(QString activePhase READ activePhaseName NOTIFY phaseStatesChanged)

public:
    using Phase = SetupPhase;

    // A completed phase stays visibly active at least this long; a failing one does not wait.
    static constexpr double minimumVisiblePhaseSeconds = 0.42;

    // Both setups need ffmpeg (transcription converts the note, speech makes the
    // Opus reply) and say the same when it is missing.
    static QString ffmpegNotFoundMessage();

    ~SpeechSetupFlow() override;

    double overallProgress() const { return m_overallProgress; }
    QString currentMessage() const { return m_currentMessage; }
    const std::map<Phase, PhaseState> &phaseStates() const { return m_phaseStates; }
    PhaseState phaseState(Phase phase) const { return m_phaseStates.at(phase); }
    bool isComplete() const { return m_isComplete; }
    bool hasError() const { return m_hasError; }
    QString errorMessage() const { return m_errorMessage; }
    bool isRunning() const { return m_isRunning; }
    // The first phase, in run order, that is active.
    std::optional<Phase> activePhase() const;

    QVariantMap phaseStatesMap() const;
    QString activePhaseName() const;

    // Stops the run in progress: a minimum-visible wait ends at once and a download
    // in flight is cancelled, which fails the download phase.
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void overallProgressChanged();
    void currentMessageChanged();
    void phaseStatesChanged();
    void isCompleteChanged();
    void hasErrorChanged();
    void errorMessageChanged();
    void isRunningChanged();

protected:
    explicit SpeechSetupFlow(QObject *parent = nullptr);

    void activatePhase(Phase phase, const QString &message);
    QCoro::Task<> completePhase(Phase phase, QString message);
    void failPhase(Phase phase, const QString &message);
    void setSubProgress(double value, Phase phase);
    // One download element: the download phase's progress and its message.
    void handleDownloadProgress(const DownloadProgress &progress, double fileShare);

    // The start of a run: false (and nothing changed) when one is already running;
    // else resets the fields. Stopping `token` stops the run as cancel() does.
    bool beginRun(std::stop_token token);
    // Removes the partial files ("<file>.part") of these destinations that an
    // earlier process left behind when it crashed mid-download.
    static void removeLeftoverParts(const QStringList &destinations);
    // The end of a run: complete with the ready message unless a phase failed.
    void finishRun(const QString &readyMessage);
    std::stop_token runToken() const { return m_runStop.get_token(); }

    // Awaits one download to its end. With a file share its elements move the
    // download phase; without one they are awaited silently. On failure the
    // download phase fails with "Download failed: " and the reason. Returns true
    // when the file was stored. The caller re-checks its own lifetime afterwards.
    QCoro::Task<bool> awaitDownload(DownloadStream stream, std::optional<double> fileShare);

    QHash<QString, double> subProgress() const { return m_subProgress; }
    const ProgressReporter &progressReporter() const { return m_progressReporter; }

private:
    void setOverallProgress(double value);
    void setCurrentMessage(const QString &message);
    void setPhaseState(Phase phase, PhaseState state);
    void setIsComplete(bool value);
    void setHasError(bool value);
    void setErrorMessage(const QString &message);
    void setIsRunning(bool value);

    double m_overallProgress = 0;
    QString m_currentMessage = QStringLiteral("Initializing...");
    std::map<Phase, PhaseState> m_phaseStates;
    bool m_isComplete = false;
    bool m_hasError = false;
    QString m_errorMessage;
    bool m_isRunning = false;

    ProgressReporter m_progressReporter = ProgressReporter::speechSetupWeights();
    QHash<QString, double> m_subProgress;
    // Measured on the continuous clock, so a change of the wall clock cannot stretch a wait.
    std::map<Phase, Clock::time_point> m_phaseActivationTime;

    std::stop_source m_runStop;
    std::optional<std::stop_callback<std::function<void()>>> m_callerStop;
    // The download awaitDownload waits on, if any; ended at once when we go.
    DownloadStream *m_download = nullptr;
};

} // namespace tessivane
