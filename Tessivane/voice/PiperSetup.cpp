/*
 * Takes the voice setup through two phases: first a speech piper and ffmpeg must be found, then
 * whichever voice file is missing or incomplete is fetched. Phases, progress and the outcome are
 * reported through the SpeechSetupFlow base, while file tests and transfers go through the checker
 * and downloader made in the constructor. The object may be destroyed while a coroutine waits, so
 * those that change phases hold a QPointer and stop once it is null. The readiness queries use the
 * same tests as the run, so both judge the files alike.
 */
#include "Tessivane/voice/PiperSetup.h"

#include "Tessivane/voice/ModelHosting.h"
#include "Tessivane/voice/NetworkAccessDownloadManager.h"
#include "Tessivane/voice/PiperVoiceFiles.h"
#include "Tessivane/voice/SpeechToolLocator.h"

#include "Tessivane/base/Paths.h"
#include "Tessivane/base/Resources.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>

namespace tessivane {

namespace {

const QString kModelName = QStringLiteral("en_US-libritts_r-medium.onnx");
// Must stay below kModelName: globals of one source file are initialised in the order of their
// definitions, and this one reads the other.
const QString kModelPath = QStringLiteral("/piper-voices/resolve/v1.0.0/en/en_US/libritts_r/medium/") + kModelName;

} // namespace

// The paths build on one another, from home to models folder to model file to companion. Members
// are initialised in the order the header declares them, so that order has to be kept there.
PiperSetup::PiperSetup(QObject *parent)
    : SpeechSetupFlow(parent)
    , m_piperHome(Paths::piperHome())
    , m_modelsDir(m_piperHome + QStringLiteral("/models"))
    , m_modelFile(m_modelsDir + u'/' + kModelName)
    , m_modelJsonFile(m_modelFile + QStringLiteral(".json"))
    , m_toolsBinDir(Paths::toolsBinDir())
    , m_bundleHelpersPath(Resources::helpersDirectory())
    , m_fileChecker(std::make_unique<RealFileChecker>())
    , m_downloader(std::make_unique<NetworkAccessDownloadManager>())
{
}

PiperSetup::~PiperSetup() = default;

QUrl PiperSetup::modelUrl()
{
    return ModelHosting::fileUrl(ModelHosting::kPiperPublisher, kModelPath);
}

QUrl PiperSetup::modelJsonUrl()
{
    return ModelHosting::fileUrl(ModelHosting::kPiperPublisher, kModelPath + QStringLiteral(".json"));
}

QCoro::Task<std::optional<QString>> PiperSetup::findPiperBinary(std::stop_token token) const
{
    for (const QString &candidate : SpeechToolLocator::piperCandidates()) {
        // Asked before each candidate, so that a stopped search begins no further probe.
        if (token.stop_requested())
            co_return std::nullopt;
        if (!m_fileChecker->isExecutableFile(candidate))
            continue;
        // Awaited apart from the test above: g++ 12 miscompiles a co_await inside &&.
        const bool isPiper = co_await SpeechToolLocator::isSpeechPiper(candidate, token);
        if (isPiper)
            co_return candidate;
    }
    co_return std::nullopt;
}

std::optional<QString> PiperSetup::findFfmpeg() const
{
    for (const QString &candidate : SpeechToolLocator::toolCandidates(QStringLiteral("ffmpeg"))) {
        if (m_fileChecker->isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

bool PiperSetup::isVoiceModelDownloaded() const
{
    return isModelWhole() && isCompanionWhole();
}

QCoro::Task<bool> PiperSetup::isVoiceReady(std::stop_token token) const
{
    const std::optional<QString> piper = co_await findPiperBinary(std::move(token));
    co_return piper && findFfmpeg() && isVoiceModelDownloaded();
}

bool PiperSetup::isModelWhole() const
{
    // A size that cannot be had counts as 0 and so as missing. The floor is 75,000,000 / 100 * 95
    // = 71,250,000 bytes: a file one byte shorter is downloaded again.
    return m_fileChecker->fileSize(m_modelFile).value_or(0) >= kModelMinBytes;
}

bool PiperSetup::isCompanionWhole() const
{
    return isPiperCompanionUsable(m_modelJsonFile);
}

void PiperSetup::start()
{
    run(); // runs on by itself; the fields tell the outcome
}

QCoro::Task<> PiperSetup::run(std::stop_token token)
{
    if (!beginRun(std::move(token)))
        co_return;
    QPointer<PiperSetup> self(this);
    (void)m_fileChecker->createDirectory(m_piperHome, true);
    // A crash mid-download left its partial file; nothing else would remove it.
    removeLeftoverParts({m_modelFile, m_modelJsonFile});

    activatePhase(Phase::setup, QStringLiteral("Verifying piper..."));
    const std::optional<QString> piper = co_await findPiperBinary(runToken());
    if (!self)
        co_return;
    // A stopped search returns nothing, just as a fruitless one does; the token tells them apart,
    // or a cancelled run would be reported as a missing piper.
    if (!piper && runToken().stop_requested()) {
        failPhase(Phase::setup, QStringLiteral("Verifying piper was cancelled."));
    } else if (!piper) {
        failPhase(Phase::setup, QStringLiteral("piper not found \u2014 unpack piper's Linux release "
                                               "(github.com/rhasspy/piper/releases) into ~/.tessivane/tools/bin/"));
    } else if (!findFfmpeg()) {
        // Without it every spoken reply would fall back to text with no word of why.
        failPhase(Phase::setup, ffmpegNotFoundMessage());
    } else {
        co_await completePhase(Phase::setup, QStringLiteral("Piper verified"));
        if (!self)
            co_return;
        co_await runDownloadPhase();
        if (!self)
            co_return;
    }
    // Failed phases and a download phase that returned early come through here as well, not only
    // successful runs.
    finishRun(QStringLiteral("Piper TTS is ready!"));
}

QCoro::Task<> PiperSetup::runDownloadPhase()
{
    // The voice cannot load without its companion, so each file is checked and
    // whichever is missing, or was cut short, is fetched.
    const bool haveModel = isModelWhole();
    const bool haveCompanion = isCompanionWhole();
    if (haveModel && haveCompanion) {
        activatePhase(Phase::download, QStringLiteral("Verifying voice model..."));
        co_await completePhase(Phase::download, QStringLiteral("Voice model already downloaded"));
        co_return;
    }
    activatePhase(Phase::download, QStringLiteral("Downloading voice model..."));
    setSubProgress(0.0, Phase::download);
    (void)m_fileChecker->createDirectory(m_modelsDir, true);

    // The guard in run() does not help in here: this coroutine waits by itself and goes on to
    // members such as m_downloader, so it needs its own.
    QPointer<PiperSetup> self(this);
    if (!haveModel) {
        const bool stored = co_await awaitDownload(
            m_downloader->download(modelUrl(), m_modelFile, kModelSizeHint,
                                   DownloadSizeBounds{.minBytes = kModelMinBytes, .maxBytes = kModelMaxBytes}),
            kModelFileShare);
        if (!self || !stored)
            co_return;
    }
    if (!haveCompanion) {
        const bool stored = co_await awaitDownload(
            m_downloader->download(modelJsonUrl(), m_modelJsonFile, kModelJsonSizeHint,
                                   DownloadSizeBounds{.maxBytes = kModelJsonMaxBytes}),
            std::nullopt);
        if (!self || !stored)
            co_return;
        // This download was given no minimum size, so a body sent without a length can be cut
        // short and still count as stored. Parsing is what finds that out.
        if (!isCompanionWhole()) {
            // Only the companion goes. The model stays on disk, so the next run finds it whole and
            // fetches just this small file.
            QFile::remove(m_modelJsonFile);
            failPhase(Phase::download, QStringLiteral("Download failed: The voice model's settings file (%1) arrived "
                                                      "cut short or holds no voice settings.")
                                           .arg(QFileInfo(m_modelJsonFile).fileName()));
            co_return;
        }
    }
    co_await completePhase(Phase::download, QStringLiteral("Voice model downloaded"));
}

} // namespace tessivane
