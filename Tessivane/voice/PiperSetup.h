#pragma once

#include "Tessivane/voice/FileDownloading.h"
#include "Tessivane/voice/FileExistenceChecking.h"
#include "Tessivane/voice/PiperVoiceFiles.h"
#include "Tessivane/voice/SpeechSetupFlow.h"

#include <memory>

namespace tessivane {

// Prepares spoken replies: checks that piper and ffmpeg can be found, then
// downloads the voice model and its .onnx.json companion, each only when it is missing.
// Construction computes paths only: it touches no file.
class PiperSetup final : public SpeechSetupFlow {
    Q_OBJECT
public:
    using Phase = SetupPhase;
    using PhaseState = tessivane::PhaseState;

    explicit PiperSetup(QObject *parent = nullptr);
    ~PiperSetup() override;

    // Returns when the run has ended; a second call during a run returns at once.
    QCoro::Task<> run(std::stop_token token = {});
    // For screens: starts a run that goes on by itself.
    Q_INVOKABLE void start();

    // The first speech piper among the known places (SpeechToolLocator::isSpeechPiper).
    QCoro::Task<std::optional<QString>> findPiperBinary(std::stop_token token = {}) const;
    // ffmpeg where synthesis looks for it; it turns piper's WAV into the Opus note.
    std::optional<QString> findFfmpeg() const;
    // Both the voice model and its companion are on disk and whole.
    Q_INVOKABLE bool isVoiceModelDownloaded() const;
    // Spoken replies would work as things stand: piper and ffmpeg are found and
    // both voice files are usable. Otherwise the voice download page has work to do.
    QCoro::Task<bool> isVoiceReady(std::stop_token token = {}) const;
    // The voice model holds at least kModelMinBytes: one cut short is missing.
    bool isModelWhole() const;
    // The companion is one piper can load (isPiperCompanionUsable), as synthesis judges it.
    bool isCompanionWhole() const;

    QString piperHome() const { return m_piperHome; }
    QString modelsDir() const { return m_modelsDir; }
    QString modelFile() const { return m_modelFile; }
    QString modelJsonFile() const { return m_modelJsonFile; }
    QString toolsBinDir() const { return m_toolsBinDir; }
    std::optional<QString> bundleHelpersPath() const { return m_bundleHelpersPath; }

    static QUrl modelUrl();
    static QUrl modelJsonUrl();
    static constexpr std::int64_t kModelSizeHint = 75'000'000;
    static constexpr std::int64_t kModelJsonSizeHint = 5'000;
    // The most each file may hold: a little above the published model, and the
    // JSON limit for its companion. A host sending more is not believed.
    static constexpr std::int64_t kModelMaxBytes = 100'000'000;
    static constexpr std::int64_t kModelJsonMaxBytes = kPiperCompanionMaxBytes;
    // The least a whole voice model holds: its size hint less 5 per cent. A model
    // sent without a length must reach it. The companion's size varies with the
    // voice's speakers, so it is judged by parsing instead.
    static constexpr std::int64_t kModelMinBytes = kModelSizeHint / 100 * 95;
    // The voice model's part of the download phase; the companion's progress is not shown.
    static constexpr double kModelFileShare = 0.95;

private:
    QCoro::Task<> runDownloadPhase();

    QString m_piperHome;
    QString m_modelsDir;
    QString m_modelFile;
    QString m_modelJsonFile;
    QString m_toolsBinDir;
    std::optional<QString> m_bundleHelpersPath;
    std::unique_ptr<FileExistenceChecking> m_fileChecker;
    std::unique_ptr<FileDownloading> m_downloader;
};

} // namespace tessivane
