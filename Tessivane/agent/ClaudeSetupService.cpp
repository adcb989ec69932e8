/*
 * Brings Node.js, the bridge script, the agent SDK and the Claude login to a working state, one
 * phase after another. run() takes these in a fixed order and stops at the first failure; signIn()
 * is a separate path that ends at a login terminal or a command to type. Steps report through
 * setters that store a value and then emit its signal, so observers follow the state, phase map
 * and progress. Installs go through the shared RuntimeInstaller, which lets several services wait
 * on one job. The service may be destroyed during a co_await, hence the QPointer checks before
 * members are used again.
 */
#include "Tessivane/agent/ClaudeSetupService.h"

#include "Tessivane/agent/RuntimeInstaller.h"

#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/base/Resources.h"
#include "Tessivane/base/Settings.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/base/URLFetching.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>

namespace tessivane {

namespace {

// Serves both as the npm package name and as the key looked up under "dependencies" in
// package.json.
constexpr auto kSDKPackage = "@anthropic-ai/claude-agent-sdk";
// Installed without a version, so npm picks its default release, unlike the SDK, which takes its
// version from package.json.
constexpr auto kCLIPackage = "@anthropic-ai/claude-code";
// A release's checksum list is a few kilobytes.
constexpr qint64 kSumsByteLimit = 1024 * 1024;

// The processor name as Node.js spells it in its archive names, chosen at compile time. Only x64
// and arm64 have an entry in pinnedNodeArchiveSha256(); on the others downloadNode() refuses
// unless the options supply a checksum.
QString nodeArch()
{
#if defined(__aarch64__)
    return QStringLiteral("arm64");
#elif defined(__x86_64__)
    return QStringLiteral("x64");
#elif defined(__arm__)
    return QStringLiteral("armv7l");
#elif defined(__powerpc64__)
    return QStringLiteral("ppc64le");
#elif defined(__s390x__)
    return QStringLiteral("s390x");
#else
#error "No Node.js build for this processor"
#endif
}

// stderr wins whenever it holds any text, and stdout is then dropped; stdout is used only when
// stderr is empty.
QString outputOf(const CommandResult &result)
{
    return result.stderrText.isEmpty() ? result.stdoutText : result.stderrText;
}

// The exit code on the first line and the command's output below it, so a command that failed
// silently still leaves "exit 2" to show.
QString exitDetails(const CommandResult &result)
{
    return QStringLiteral("exit ") + QString::number(result.exitCode) + u'\n' + outputOf(result);
}

// An expired deadline gives 1 ms instead of 0, so a step started late still gets a positive limit
// and runs into its own timeout.
std::chrono::milliseconds remaining(const QDeadlineTimer &deadline)
{
    return std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
}

// The checksum listed for `file` in a SHASUMS256.txt ("<hex>  <name>" lines).
std::optional<QByteArray> listedChecksum(const QByteArray &sums, const QString &file)
{
    for (const QByteArray &line : sums.split('\n')) {
        // simplified() trims the line and folds the double space into one, so "AB12  name" splits
        // into exactly two fields. Blank lines and lines with more fields are skipped.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() == 2 && QString::fromUtf8(fields[1]) == file)
            return fields[0].toLower();
    }
    return std::nullopt;
}

} // namespace

ClaudeSetupService::ClaudeSetupService(std::unique_ptr<SDKHealthChecking> healthChecker,
                                       std::unique_ptr<ClaudeBinaryDiscovery> binaryDiscovery,
                                       std::optional<CLIInstallOverride> cliInstallOverride, Options options,
                                       QObject *parent)
    : QObject(parent)
    , m_healthChecker(std::move(healthChecker))
    , m_binaryDiscovery(std::move(binaryDiscovery))
    , m_cliInstallOverride(std::move(cliInstallOverride))
    , m_options(std::move(options))
{
    // From here on the fetcher is never null, so fetch() uses it without a check.
    if (!m_options.fetcher)
        m_options.fetcher = std::make_unique<NetworkAccessFetcher>();
    // Gives every phase an entry from the start. The signal it emits reaches nobody, as nothing
    // can be connected during construction.
    resetPhases();
}

ClaudeSetupService::~ClaudeSetupService() = default;

std::unique_ptr<ClaudeSetupService> ClaudeSetupService::makeDefault(QObject *parent)
{
    return std::make_unique<ClaudeSetupService>(std::make_unique<SDKHealthChecker>(),
                                                std::make_unique<DefaultClaudeBinaryDiscovery>(), std::nullopt,
                                                Options{}, parent);
}

// Keyed by the full archive name, version included. Changing kNodeVersion without new entries here
// makes each lookup fail, and downloadNode() then stops before its first request.
std::optional<QByteArray> ClaudeSetupService::pinnedNodeArchiveSha256(const QString &archiveName)
{
    // From the SHASUMS256.txt of the release named by kNodeVersion.
    static const QHash<QString, QByteArray> pinned{
        {QStringLiteral("node-v22.12.0-linux-x64.tar.xz"),
         QByteArrayLiteral("22982235e1b71fa8850f82edd09cdae7e3f32df1764a9ec298c72d25ef2c164f")},
        {QStringLiteral("node-v22.12.0-linux-arm64.tar.xz"),
         QByteArrayLiteral("8cfd5a8b9afae5a2e0bd86b0148ca31d2589c0ea669c2d0b11c132e35d90ed68")},
    };
    const auto found = pinned.constFind(archiveName);
    if (found == pinned.constEnd())
        return std::nullopt;
    return *found;
}

// One string is the end of the download URL, the name searched for in SHASUMS256.txt, the key of
// the pinned checksums and the file name in the staging folder, so it has to match Node's own
// naming exactly.
QString ClaudeSetupService::nodeArchiveName()
{
    return QStringLiteral("node-") + QLatin1String(kNodeVersion) + QStringLiteral("-linux-") + nodeArch()
           + QStringLiteral(".tar.xz");
}

QString ClaudeSetupService::pinnedSDKVersion()
{
    // Each failure below returns an empty string, which makes installSDK() ask npm for the bare
    // package name instead of a fixed version.
    QFile file(Resources::path(QStringLiteral("package.json")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const auto json = JsonRead::parse(file.readAll());
    if (!json || !json->is_object())
        return {};
    const auto deps = json->find("dependencies");
    if (deps == json->end() || !deps->is_object())
        return {};
    const auto version = deps->find(kSDKPackage);
    if (version == deps->end() || !version->is_string())
        return {};
    return QString::fromStdString(version->get<std::string>());
}

void ClaudeSetupService::setState(ClaudeSetupState state)
{
    // A command to type only makes sense while a login is awaited, so every other state clears it.
    // This happens before m_state changes, so a loginCommandChanged listener still sees the old
    // state here.
    if (!state.is<ClaudeSetupState::AwaitingLogin>())
        setLoginCommand(QString());
    m_state = std::move(state);
    Q_EMIT stateChanged();
}

void ClaudeSetupService::setPhase(ClaudeSetupPhase phase, PhaseStatus status)
{
    m_phaseStatus[phase] = status;
    Q_EMIT phaseStatusChanged();
}

void ClaudeSetupService::setProgress(double progress)
{
    m_progress = progress;
    Q_EMIT progressChanged();
}

void ClaudeSetupService::setRunning(bool running)
{
    m_isRunning = running;
    Q_EMIT isRunningChanged();
}

void ClaudeSetupService::setLoginCommand(QString command)
{
    // Unlike the other setters this one stays silent when nothing changes, since setState() calls
    // it on nearly every transition.
    if (command == m_loginCommand)
        return;
    m_loginCommand = std::move(command);
    Q_EMIT loginCommandChanged();
}

void ClaudeSetupService::openLogin(const QString &claudePath)
{
    const bool opened = m_binaryDiscovery->openLoginTerminal(claudePath);
    // The state comes first and the command second: entering awaitingLogin leaves an older command
    // in place, and the next line then replaces or clears it.
    setState(ClaudeSetupState::awaitingLogin());
    setLoginCommand(opened ? QString() : claudeLoginCommand(claudePath));
}

void ClaudeSetupService::resetPhases()
{
    // Filled in a local map and assigned whole, so observers get one signal and never see a
    // half-reset map.
    PhaseMap phases;
    for (ClaudeSetupPhase phase : allClaudeSetupPhases)
        phases.insert(phase, PhaseStatus::waiting);
    m_phaseStatus = phases;
    Q_EMIT phaseStatusChanged();
}

// The phase turns active before the state changes, so a stateChanged listener already finds the
// matching phase status.
void ClaudeSetupService::beginPhase(ClaudeSetupPhase phase, QString message)
{
    setPhase(phase, PhaseStatus::active);
    setState(ClaudeSetupState::running(phase, std::move(message)));
}

void ClaudeSetupService::completePhase(ClaudeSetupPhase phase, double progress)
{
    setPhase(phase, PhaseStatus::done);
    setProgress(progress);
}

// Leaves the progress and isRunning as they are; run() has to call setRunning(false) itself after
// a failure.
void ClaudeSetupService::failPhase(ClaudeSetupPhase phase, ClaudeSetupErrorKind kind, QString message,
                                   QString recovery, std::optional<QString> details)
{
    setPhase(phase, PhaseStatus::failed);
    setState(ClaudeSetupState::failed(kind, std::move(message), std::move(recovery), std::move(details)));
}

std::optional<QString> ClaudeSetupService::findNode() const
{
    return m_options.findNode ? m_options.findNode() : ClaudeCodeRunner::findNode();
}

std::optional<QString> ClaudeSetupService::findBridgeScript() const
{
    return m_options.findBridgeScript ? m_options.findBridgeScript() : ClaudeCodeRunner::findBridgeScript();
}

QString ClaudeSetupService::sdkCheckFailedMessage(const QString &reason)
{
    return QStringLiteral("Could not check the Claude SDK: ") + reason;
}

bool ClaudeSetupService::needsRuntimeInstall() const
{
    // After a failure its kind alone decides, without looking for Node.js again: a failed login
    // check gives false, a missing SDK gives true even though Node.js is there.
    if (const auto *failed = m_state.as<ClaudeSetupState::Failed>()) {
        switch (failed->kind) {
        case ClaudeSetupErrorKind::notInstalled:
        case ClaudeSetupErrorKind::nodeNotInstalled:
        case ClaudeSetupErrorKind::sdkNotInstalled:
        case ClaudeSetupErrorKind::installationFailed:
            return true;
        default:
            return false;
        }
    }
    // In all states but a failure, the question is simply whether Node.js can be found now.
    return !findNode().has_value();
}

bool ClaudeSetupService::needsSignIn() const
{
    const auto *failed = m_state.as<ClaudeSetupState::Failed>();
    return failed && failed->kind == ClaudeSetupErrorKind::loginRequired;
}

// Returns true only for an absolute path to a writable folder, creating the folder and its parents
// when they do not exist. A refusal is recorded on the healthCheck phase, although run() calls
// this before any phase begins.
bool ClaudeSetupService::validateProjectDirectory(const QString &path)
{
    const auto fail = [&](QString message, QString recovery, std::optional<QString> details) {
        failPhase(ClaudeSetupPhase::healthCheck, ClaudeSetupErrorKind::projectDirectoryInvalid, std::move(message),
                  std::move(recovery), std::move(details));
        return false;
    };
    if (path.isEmpty() || !path.startsWith(u'/'))
        return fail(QStringLiteral("Pick a valid project folder first."), QStringLiteral("Go back and choose folder"),
                    std::nullopt);
    const QFileInfo info(path);
    if (info.exists() && !info.isDir())
        return fail(QStringLiteral("The selected path is not a folder."), QStringLiteral("Choose another folder"),
                    path);
    if (!info.exists()) {
        if (!QDir().mkpath(path)) {
            // mkpath keeps errno from the step that failed.
            const int error = errno;
            QString reason = error ? QString::fromLocal8Bit(strerror(error))
                                   : QStringLiteral("The folder could not be created.");
            return fail(QStringLiteral("Cannot create project folder."), QStringLiteral("Choose another folder"),
                        reason);
        }
    }
    // Needed for old and newly created folders alike, as the tests above say nothing about write
    // permission.
    if (::access(QFile::encodeName(path).constData(), W_OK) != 0)
        return fail(QStringLiteral("Folder is not writable."), QStringLiteral("Choose another folder"), path);
    return true;
}

// Takes its strings by value because the coroutine outlives the call's arguments. With nothing
// installed the progress goes 0, 0.1, 0.15, 0.15, 0.2, 0.25, 0.5, 1; with everything present it
// goes 0, 0.25, 0.5, 1.
QCoro::Task<> ClaudeSetupService::run(QString projectPath, QString model, bool installIfMissing)
{
    // No co_await lies between this test and setRunning(true), so two calls on the main thread
    // cannot both pass. A second call returns without touching the state, and each later exit must
    // reset the flag unless the service is gone.
    if (m_isRunning)
        co_return;
    QPointer<ClaudeSetupService> self(this);
    setRunning(true);
    resetPhases();
    setProgress(0);

    const QString path = projectPath.trimmed();
    if (!validateProjectDirectory(path)) {
        setRunning(false);
        co_return;
    }

    beginPhase(ClaudeSetupPhase::detectRuntime, QStringLiteral("Checking runtime..."));
    const bool hasNode = findNode().has_value();
    const bool hasBridge = findBridgeScript().has_value();

    if (!hasNode) {
        if (!installIfMissing) {
            failPhase(ClaudeSetupPhase::detectRuntime, ClaudeSetupErrorKind::nodeNotInstalled,
                      QStringLiteral("Node.js is not installed."), QStringLiteral("Install runtime for me"));
            setRunning(false);
            co_return;
        }
        // The detection itself succeeded in finding that Node.js is absent, so its phase is closed
        // before the install phase opens.
        completePhase(ClaudeSetupPhase::detectRuntime, 0.1);
        const bool installed = co_await installNode();
        if (!self)
            co_return;
        if (!installed) {
            // installNode() has already published the failure; only the running flag is left to
            // reset.
            setRunning(false);
            co_return;
        }
    }

    if (!hasBridge) {
        failPhase(ClaudeSetupPhase::detectRuntime, ClaudeSetupErrorKind::notInstalled,
                  QStringLiteral("Bridge script not found in app bundle."), QStringLiteral("Reinstall the app"));
        setRunning(false);
        co_return;
    }

    const SDKCheckOutcome sdk = co_await m_healthChecker->checkSDK();
    if (!self)
        co_return;
    if (sdk.isInstalled()) {
        completePhase(ClaudeSetupPhase::detectRuntime, 0.25);
    } else if (sdk.couldNotRun()) {
        // Says nothing about the SDK: installing it again would not help a slow or
        // crashing check, and would download it for nothing.
        failPhase(ClaudeSetupPhase::detectRuntime, ClaudeSetupErrorKind::healthCheckFailed,
                  sdkCheckFailedMessage(sdk.reason), QStringLiteral("Run quick check"));
        setRunning(false);
        co_return;
    } else if (!installIfMissing) {
        failPhase(ClaudeSetupPhase::detectRuntime, ClaudeSetupErrorKind::sdkNotInstalled,
                  QStringLiteral("Claude Agent SDK is not installed."), QStringLiteral("Install runtime for me"),
                  QStringLiteral("Run: npm install -g @anthropic-ai/claude-agent-sdk"));
        setRunning(false);
        co_return;
    } else {
        completePhase(ClaudeSetupPhase::detectRuntime, 0.15);
        const bool installed = co_await installSDK();
        if (!self)
            co_return;
        if (!installed) {
            setRunning(false);
            co_return;
        }
        // Repeats the done status on purpose of progress: both SDK branches leave this block at
        // 0.25.
        completePhase(ClaudeSetupPhase::detectRuntime, 0.25);
    }

    beginPhase(ClaudeSetupPhase::verifyLogin, QStringLiteral("Checking Claude login & health..."));
    SDKHealthCheckResult result = co_await m_healthChecker->runHealthCheck(path, model);
    if (!self)
        co_return;
    // Published whatever the outcome, so observers can read the raw result of a failed check too.
    m_lastHealthResult = result;
    Q_EMIT lastHealthResultChanged();

    const auto loginRequired = [this](std::optional<QString> details) {
        failPhase(ClaudeSetupPhase::verifyLogin, ClaudeSetupErrorKind::loginRequired,
                  QStringLiteral("Claude needs sign-in before continuing."), QStringLiteral("Sign in to Claude"),
                  std::move(details));
    };
    if (result.error) {
        // The error is plain text, so its kind is guessed from words in it: "Unauthorized"
        // contains "auth" and leads to the sign-in offer, while "Connection refused" is reported
        // as a failed check.
        const QString lowered = result.error->toLower();
        if (lowered.contains(QLatin1String("login")) || lowered.contains(QLatin1String("sign in"))
            || lowered.contains(QLatin1String("auth")))
            loginRequired(*result.error);
        else
            failPhase(ClaudeSetupPhase::verifyLogin, ClaudeSetupErrorKind::loginCheckFailed,
                      QStringLiteral("Health check failed."), QStringLiteral("Run quick check"), *result.error);
    } else if (!result.email && !result.apiKeySource) {
        // The check ran without an error but named neither an account nor a key source, which
        // counts as not signed in.
        loginRequired(std::nullopt);
    } else {
        completePhase(ClaudeSetupPhase::verifyLogin, 0.5);
        // runHealthCheck() did the work of this phase as well, so it opens and closes at once.
        beginPhase(ClaudeSetupPhase::healthCheck, QStringLiteral("Finalizing health check..."));
        completePhase(ClaudeSetupPhase::healthCheck, 1.0);
        // An API-key account has no email; name the key as the account instead.
        const QString account = result.email ? *result.email : QStringLiteral("API key");
        setState(ClaudeSetupState::ready(QStringLiteral("Claude is ready. (") + account + u')'));
    }
    setRunning(false);
}

// Returns true when Node.js is usable afterwards. On false the failure is already published,
// unless the service was destroyed meanwhile.
QCoro::Task<bool> ClaudeSetupService::installNode()
{
    if (findNode()) {
        completePhase(ClaudeSetupPhase::install, 0.15);
        co_return true;
    }
    QPointer<ClaudeSetupService> self(this);
    beginPhase(ClaudeSetupPhase::install, QStringLiteral("Downloading Node.js..."));
    // A download already under way (another page or window) is joined, not repeated.
    std::function<QCoro::Task<std::optional<QString>>()> job = [self]() -> QCoro::Task<std::optional<QString>> {
        if (!self)
            co_return QStringLiteral("The setup was closed.");
        // The job may start some time after it was handed over, so Node.js is looked for again. An
        // empty result means success, a string is the failure's text.
        if (self->findNode())
            co_return std::nullopt;
        // No other process installs into the runtime while it is replaced.
        const std::expected<RuntimeFolderLock, QString> lock =
            co_await RuntimeFolderLock::acquire(RuntimeInstaller::shared().stopToken());
        if (!lock)
            co_return lock.error();
        if (!self)
            co_return QStringLiteral("The setup was closed.");
        // Another process may have finished its install while this one waited for the lock.
        if (self->findNode())
            co_return std::nullopt;
        // The lock is a local of this coroutine, so it is held until the download has returned.
        co_return co_await self->downloadNode();
    };
    const std::optional<QString> failure =
        co_await RuntimeInstaller::shared().run(RuntimeInstaller::nodeDownloadKey(), std::move(job));
    if (!self)
        co_return false;
    // The text may come from a download another service started, since a joined job gives its
    // result to everyone waiting.
    if (failure) {
        failPhase(ClaudeSetupPhase::install, ClaudeSetupErrorKind::installationFailed,
                  QStringLiteral("Could not download Node.js."), QStringLiteral("Retry"), *failure);
        co_return false;
    }
    completePhase(ClaudeSetupPhase::install, 0.15);
    co_return true;
}

QCoro::Task<std::optional<QString>> ClaudeSetupService::downloadNode()
{
    QPointer<ClaudeSetupService> self(this);
    // Others may be waiting on this download: a setup closed midway is no runtime.
    const QString closed = QStringLiteral("The setup was closed.");
    // One deadline covers both downloads, unpacking and the trial run. With the default 300 s, an
    // archive that takes 200 s leaves at most 100 s for all the rest.
    const QDeadlineTimer deadline(m_options.downloadLimit);
    const QString timedOut = CommandError{CommandError::Timeout{}}.description();
    QString base = m_options.nodeDistUrl.isEmpty() ? Settings::value(Settings::kNodeDistUrl) : m_options.nodeDistUrl;
    // Keeps the joined URL to a single slash: a base ending in "dist//" still gives
    // "dist/v22.12.0/".
    while (base.endsWith(u'/'))
        base.chop(1);
    const QString folderUrl = base + u'/' + QLatin1String(kNodeVersion) + u'/';
    const QString archiveName = nodeArchiveName();
    // The runtime of every bridge is only ever one whose checksum ships with the app.
    const std::optional<QByteArray> pinned =
        m_options.pinnedArchiveSha256 ? m_options.pinnedArchiveSha256 : pinnedNodeArchiveSha256(archiveName);
    // Tested before the first request, so a machine without a known checksum downloads nothing.
    if (!pinned)
        co_return QString::fromLatin1("Node.js cannot be installed automatically on this system: no checksum is known "
                                      "for ")
            + archiveName + u'.';

    const QString archiveUrl = folderUrl + archiveName;
    const Fetched archiveFetch = co_await fetch(archiveUrl, remaining(deadline), m_options.archiveByteLimit);
    if (!self)
        co_return closed;
    if (archiveFetch.error)
        co_return archiveFetch.error;
    // Points into archiveFetch, which lives in the coroutine's frame to the end, and so spares a
    // copy of a large buffer.
    const QByteArray *archive = &archiveFetch.body;
    const QString sumsUrl = folderUrl + QStringLiteral("SHASUMS256.txt");
    const Fetched sumsFetch = co_await fetch(sumsUrl, remaining(deadline), kSumsByteLimit);
    if (!self)
        co_return closed;
    if (sumsFetch.error)
        co_return sumsFetch.error;
    const QByteArray &sums = sumsFetch.body;

    // A damaged or swapped archive is never unpacked.
    const QByteArray actual = QCryptographicHash::hash(*archive, QCryptographicHash::Sha256).toHex();
    const auto listed = listedChecksum(sums, archiveName);
    if (!listed)
        co_return QString::fromLatin1("No checksum listed for ") + archiveName;
    // Both checksums must match. The listed one comes from the same server as the archive, so only
    // the pinned one notices when both were changed together. toHex() gives lower case, hence
    // toLower() on a checksum that may come from the options.
    if (*listed != actual || pinned->toLower() != actual)
        co_return QString::fromLatin1("Checksum mismatch for ") + archiveName;

    // Unpack beside the final place and move it in only once node runs, so a bad
    // download never replaces a working runtime.
    const QString toolsDir = Paths::toolsDir();
    QDir().mkpath(toolsDir);
    // Deleted with its contents on every return below, so no exit needs its own cleanup. It sits
    // in the tools folder because a directory can only be renamed within one filesystem.
    QTemporaryDir staging(toolsDir + QStringLiteral("/node-staging-XXXXXX"));
    if (!staging.isValid())
        co_return QString::fromLatin1("Cannot create ") + toolsDir + QString::fromLatin1(": ") + staging.errorString();
    const QString archivePath = staging.filePath(archiveName);
    const QString unpacked = staging.filePath(QStringLiteral("node"));
    {
        // The inner scope closes the file before tar opens it. Comparing the written size and
        // flushing makes a full disk show up here and not as a broken archive.
        QFile file(archivePath);
        if (!file.open(QIODevice::WriteOnly) || file.write(*archive) != archive->size() || !file.flush())
            co_return QString::fromLatin1("Cannot write ") + archivePath + QString::fromLatin1(": ") + file.errorString();
    }
    // tar does not create the folder given to -C.
    QDir().mkpath(unpacked);
    const QString tar = QStringLiteral("tar");
    // Dropping the first path component removes the archive's top folder, so node lands in
    // "node/bin/node" under staging.
    const QStringList tarArguments{QStringLiteral("-xJf"), archivePath, QStringLiteral("-C"), unpacked,
                                   QStringLiteral("--strip-components=1")};
    const std::expected<CommandResult, CommandError> untar =
        co_await runCommand(tar, tarArguments, remaining(deadline));
    if (!self)
        co_return closed;
    if (!untar)
        co_return untar.error().description();
    if (untar->exitCode != 0)
        co_return exitDetails(*untar);
    QFile::remove(archivePath);

    const QString stagedNode = unpacked + QStringLiteral("/bin/node");
    const QStringList versionArguments{QStringLiteral("--version")};
    // Running the binary shows that it starts on this machine, before the installed runtime is
    // touched.
    const std::expected<CommandResult, CommandError> version =
        co_await runCommand(stagedNode, versionArguments, remaining(deadline));
    if (!self)
        co_return closed;
    if (!version)
        co_return version.error().description();
    if (version->exitCode != 0)
        co_return exitDetails(*version);
    if (deadline.hasExpired())
        co_return timedOut;

    // No co_await follows, so the swap runs through on the main thread without the service being
    // destroyed halfway.
    const QString nodeDir = Paths::nodeRuntimeDir();
    QString previous;
    if (QFileInfo::exists(nodeDir)) {
        // The old runtime moves into staging, so it is deleted with it once the new one is in
        // place.
        previous = staging.filePath(QStringLiteral("previous"));
        if (!QDir().rename(nodeDir, previous))
            co_return QString::fromLatin1("Cannot replace ") + nodeDir;
    }
    if (!QDir().rename(unpacked, nodeDir)) {
        // Without this the old runtime would be deleted along with staging and the user left with
        // none.
        if (!previous.isEmpty())
            QDir().rename(previous, nodeDir);
        co_return QString::fromLatin1("Cannot move Node.js into ") + nodeDir;
    }
    // Success means that the lookup used everywhere else now finds Node.js, not just that the move
    // worked.
    if (!findNode())
        co_return exitDetails(*version);
    co_return std::nullopt;
}

// Fills either the body or the error. After its co_await it uses only locals, so it needs no check
// for a destroyed service; its callers make that check.
QCoro::Task<ClaudeSetupService::Fetched> ClaudeSetupService::fetch(QString url, std::chrono::milliseconds limit,
                                                                   qint64 maxBytes)
{
    URLRequest request;
    request.url = QUrl(url);
    // The shorter limit wins: with 300 s left the request may stay silent for 60 s, with 20 s left
    // for only 20 s.
    request.timeout = std::min(limit, m_options.stallLimit);
    request.maxBodyBytes = maxBytes;
    // The request's own timeout only notices silence; a trickling download must
    // still end at the limit.
    std::stop_source stop;
    // Declared after the stop source and so destroyed before it, which keeps the lambda's
    // reference valid for as long as the timer can fire.
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &timer, [&stop] { stop.request_stop(); });
    timer.start(limit);
    URLFetchOutcome outcome = co_await m_options.fetcher->data(std::move(request), stop.get_token());
    if (!outcome) {
        // A stop by the timer and the request's own timeout are told to the user in the same
        // words.
        if (stop.stop_requested() || outcome.error().kind == URLFetchError::Kind::TimedOut)
            co_return Fetched{{}, CommandError{CommandError::Timeout{}}.description()};
        co_return Fetched{{}, outcome.error().description};
    }
    // A body that arrives together with the expiry still counts as timed out.
    if (stop.stop_requested())
        co_return Fetched{{}, CommandError{CommandError::Timeout{}}.description()};
    // Otherwise an error page would be taken for the archive and reported as a checksum mismatch.
    if (outcome->response.statusCode != 200)
        co_return Fetched{{}, QStringLiteral("HTTP ") + QString::number(outcome->response.statusCode)
                                  + QStringLiteral(" for ") + url};
    co_return Fetched{std::move(outcome->body), std::nullopt};
}

QCoro::Task<std::expected<CommandResult, CommandError>> ClaudeSetupService::runNpm(QString package)
{
    // npm installs into the private runtime's prefix (a system-wide -g needs root
    // here), with the runtime's own npm or, for a system Node.js, the one beside it.
    const QString node = findNode().value_or(QString());
    QString npm = RuntimeInstaller::findNpm(node);
    if (npm.isEmpty())
        npm = QStringLiteral("npm"); // reported as a launch failure
    const QProcessEnvironment environment = RuntimeInstaller::npmEnvironment(node);
    const std::chrono::milliseconds limit = m_options.installLimit;
    // One install into the prefix at a time, app-wide (and across processes, by
    // the folder's lock); the same install already running is joined.
    std::function<QCoro::Task<std::expected<CommandResult, CommandError>>()> job =
        [npm, package, limit, environment]() -> QCoro::Task<std::expected<CommandResult, CommandError>> {
        // The job works on copies and never on this service, because others may have joined it and
        // still wait after this service is gone.
        const ProcessResult result = co_await RuntimeInstaller::installPackage(npm, package, environment, limit);
        co_return commandOutcome(result);
    };
    // A lambda's captures live in the lambda object and not in its coroutine's frame, so the job
    // is moved into the installer, which has to keep it until the task ends.
    co_return co_await RuntimeInstaller::shared().run(RuntimeInstaller::npmKey(package), std::move(job));
}

QCoro::Task<bool> ClaudeSetupService::installSDK()
{
    QPointer<ClaudeSetupService> self(this);
    beginPhase(ClaudeSetupPhase::install, QStringLiteral("Installing Claude Agent SDK..."));
    const QString version = pinnedSDKVersion();
    // A known version is appended in npm's form, name@version, so the SDK matches the one the
    // bridge's package.json asks for.
    const QString package = version.isEmpty() ? QString::fromLatin1(kSDKPackage)
                                              : QString::fromLatin1(kSDKPackage) + u'@' + version;
    const std::expected<CommandResult, CommandError> result = co_await runNpm(package);
    if (!self)
        co_return false;
    const auto fail = [this](QString details) {
        failPhase(ClaudeSetupPhase::install, ClaudeSetupErrorKind::installationFailed,
                  QStringLiteral("SDK installation failed."), QStringLiteral("Install runtime for me"),
                  std::move(details));
        return false;
    };
    if (!result)
        co_return fail(result.error().description());
    // npm's exit code alone is not trusted: the SDK must also be found by the same check that
    // run() uses.
    if (result->exitCode == 0) {
        const SDKCheckOutcome sdk = co_await m_healthChecker->checkSDK();
        if (!self)
            co_return false;
        if (sdk.isInstalled()) {
            completePhase(ClaudeSetupPhase::install, 0.2);
            co_return true;
        }
        if (sdk.couldNotRun()) {
            // npm did its part; only the check after it could not say so.
            completePhase(ClaudeSetupPhase::install, 0.2);
            failPhase(ClaudeSetupPhase::detectRuntime, ClaudeSetupErrorKind::healthCheckFailed,
                      sdkCheckFailedMessage(sdk.reason), QStringLiteral("Run quick check"),
                      QStringLiteral("npm finished installing the SDK; the check after it could not run."));
            co_return false;
        }
    }
    // Reached when npm failed and also when it exited with 0 but the SDK is still not found;
    // either way its output is the best detail there is.
    co_return fail(outputOf(*result));
}

QCoro::Task<bool> ClaudeSetupService::installCLI()
{
    // The override replaces the whole step, including the search for the binary at the end.
    if (m_cliInstallOverride)
        co_return co_await (*m_cliInstallOverride)();
    QPointer<ClaudeSetupService> self(this);
    const std::expected<CommandResult, CommandError> result = co_await runNpm(QString::fromLatin1(kCLIPackage));
    // The test of self comes first, as the line after it uses a member.
    if (!self || !result || result->exitCode != 0)
        co_return false;
    co_return m_binaryDiscovery->findClaudeBinary().has_value();
}

// Never confirms the login itself: it ends once the terminal is open or the command is published,
// and run() has to be called again to check the account.
QCoro::Task<> ClaudeSetupService::signIn()
{
    if (const auto found = m_binaryDiscovery->findClaudeBinary()) {
        openLogin(*found);
        co_return;
    }
    QPointer<ClaudeSetupService> self(this);
    setState(ClaudeSetupState::running(ClaudeSetupPhase::verifyLogin, QStringLiteral("Installing Claude CLI...")));
    const bool installed = co_await installCLI();
    if (!self)
        co_return;
    if (installed) {
        // Looked up again because the path is needed, and because an override may report success
        // with no binary to be found. In that case the failure below applies.
        if (const auto found = m_binaryDiscovery->findClaudeBinary()) {
            openLogin(*found);
            co_return;
        }
    }
    // Uses the loginRequired kind, so needsSignIn() stays true and the sign-in can be tried again.
    setState(ClaudeSetupState::failed(ClaudeSetupErrorKind::loginRequired,
                                      QStringLiteral("Could not install Claude CLI for sign-in."),
                                      QStringLiteral("Sign in to Claude"),
                                      QStringLiteral("You can also set ANTHROPIC_API_KEY in your shell profile as an "
                                                     "alternative.")));
}

} // namespace tessivane
