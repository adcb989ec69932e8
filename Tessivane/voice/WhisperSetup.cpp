#include "Tessivane/voice/WhisperSetup.h"

#include "Tessivane/voice/ModelHosting.h"
#include "Tessivane/voice/NetworkAccessDownloadManager.h"
#include "Tessivane/voice/SpeechToolLocator.h"

#include "Tessivane/base/Paths.h"
#include "Tessivane/base/Resources.h"

#include <QFileInfo>
#include <QPointer>

namespace tessivane {

WhisperSetup::WhisperSetup(QObject *parent)
    : SpeechSetupFlow(parent)
    , m_whisperHome(Paths::tessivaneDir() + QStringLiteral("/whisper"))
    , m_modelsDir(m_whisperHome + QStringLiteral("/models"))
    , m_toolsBinDir(Paths::toolsBinDir())
    , m_shell(std::make_unique<RealShellExecutor>())
    , m_fileChecker(std::make_unique<RealFileChecker>())
    , m_downloader(std::make_unique<NetworkAccessDownloadManager>())
{
    const QString helpers = Resources::helpersDirectory();
    if (QFileInfo::exists(helpers))
        m_bundleHelpersPath = helpers;
}

WhisperSetup::~WhisperSetup() = default;

QString WhisperSetup::modelFileName(WhisperModelSize size)
{
    return QStringLiteral("ggml-") + rawValue(size) + QStringLiteral(".bin");
}

QUrl WhisperSetup::downloadUrl(WhisperModelSize size)
{
    return ModelHosting::fileUrl(ModelHosting::kWhisperPublisher,
                                 QStringLiteral("/whisper.cpp/resolve/main/") + modelFileName(size));
}

std::int64_t WhisperSetup::sizeHint(WhisperModelSize size)
{
    switch (size) {
    case WhisperModelSize::base: return 148'000'000;
    case WhisperModelSize::small: return 488'000'000;
    case WhisperModelSize::medium: return 1'530'000'000;
    }
    return 0;
}

std::int64_t WhisperSetup::maxBytes(WhisperModelSize size)
{
    switch (size) {
    case WhisperModelSize::base: return 160'000'000;
    case WhisperModelSize::small: return 520'000'000;
    case WhisperModelSize::medium: return 1'620'000'000;
    }
    return 0;
}

std::int64_t WhisperSetup::minBytes(WhisperModelSize size)
{
    return std::int64_t(double(sizeHint(size)) * (1.0 - kSizeTolerance));
}

std::optional<QString> WhisperSetup::findTool(const QString &name) const
{
    // whisper-cli: the same candidates transcription searches, so "ready" here
    // means transcription will find it too.
    const QStringList candidates = name == u"whisper-cli" ? SpeechToolLocator::whisperCliCandidates()
                                                          : SpeechToolLocator::toolCandidates(name);
    for (const QString &candidate : candidates) {
        if (m_fileChecker->isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::optional<QString> WhisperSetup::findModel(WhisperModelSize size) const
{
    // A model cut short by an earlier download would fail every transcription: it is missing.
    const auto whole = [this, size](const QString &path) {
        return m_fileChecker->fileSize(path).value_or(0) >= minBytes(size);
    };
    const QString primary = m_modelsDir + u'/' + modelFileName(size);
    if (whole(primary))
        return primary;
    const QString sourceTree = m_whisperHome + QStringLiteral("/whisper.cpp/models/") + modelFileName(size);
    if (whole(sourceTree))
        return sourceTree;
    return std::nullopt;
}

WhisperStatus WhisperSetup::checkStatus() const
{
    WhisperStatus status;
    status.toolsReady = findTool(QStringLiteral("whisper-cli")) && findTool(QStringLiteral("ffmpeg"));
    for (WhisperModelSize size : allWhisperModelSizes)
        status.models[size] = findModel(size).has_value();
    return status;
}

void WhisperSetup::start(const QString &modelSize)
{
    if (const auto size = fromRawValue<WhisperModelSize>(modelSize))
        run(*size); // runs on by itself; the fields tell the outcome
}

QCoro::Task<> WhisperSetup::run(WhisperModelSize modelSize, std::stop_token token)
{
    if (!beginRun(std::move(token)))
        co_return;
    QPointer<WhisperSetup> self(this);
    (void)m_fileChecker->createDirectory(m_whisperHome, true);
    // A crash mid-download left its partial file; nothing else would remove it.
    QStringList destinations;
    for (WhisperModelSize size : allWhisperModelSizes)
        destinations << m_modelsDir + u'/' + modelFileName(size);
    removeLeftoverParts(destinations);

    co_await runSetupPhase();
    if (!self)
        co_return;
    if (!hasError()) {
        co_await runDownloadPhase(modelSize);
        if (!self)
            co_return;
    }
    finishRun(QStringLiteral("Whisper is ready!"));
}

QCoro::Task<> WhisperSetup::runSetupPhase()
{
    activatePhase(Phase::setup, QStringLiteral("Verifying tools..."));
    if (!findTool(QStringLiteral("whisper-cli"))) {
        failPhase(Phase::setup, QStringLiteral("whisper-cli not found. Clone whisper.cpp into "
                                               "~/.tessivane/whisper/whisper.cpp and build it there with CMake "
                                               "(cmake -B build && cmake --build build --config Release)."));
        co_return;
    }
    if (!findTool(QStringLiteral("ffmpeg"))) {
        failPhase(Phase::setup, ffmpegNotFoundMessage());
        co_return;
    }
    (void)m_fileChecker->createDirectory(m_modelsDir, true);
    co_await completePhase(Phase::setup, QStringLiteral("Tools verified"));
}

QCoro::Task<> WhisperSetup::runDownloadPhase(WhisperModelSize size)
{
    const QString destination = m_modelsDir + u'/' + modelFileName(size);
    if (findModel(size)) {
        activatePhase(Phase::download, QStringLiteral("Verifying model cache..."));
        co_await completePhase(Phase::download, QStringLiteral("Model already downloaded"));
        co_return;
    }
    QString name = rawValue(size);
    name[0] = name[0].toUpper();
    activatePhase(Phase::download, QStringLiteral("Downloading %1 model...").arg(name));
    setSubProgress(0.0, Phase::download);

    QPointer<WhisperSetup> self(this);
    const bool stored = co_await awaitDownload(
        m_downloader->download(downloadUrl(size), destination, sizeHint(size),
                               DownloadSizeBounds{.minBytes = minBytes(size), .maxBytes = maxBytes(size)}),
        1.0);
    if (!self || !stored)
        co_return;
    co_await completePhase(Phase::download, QStringLiteral("Model downloaded"));
}

} // namespace tessivane
