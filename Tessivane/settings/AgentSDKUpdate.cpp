#include "Tessivane/settings/AgentSDKUpdate.h"

#include "Tessivane/base/Paths.h"
#include "Tessivane/base/ProcessRunner.h"
#include "Tessivane/base/TaskHandle.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcessEnvironment>

namespace tessivane {

namespace {

Q_LOGGING_CATEGORY(lcSDKUpdate, "tessivane.settings.sdk-update")

void logOutput(const QByteArray &bytes, const char *stream)
{
    for (const QByteArray &line : bytes.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            qCInfo(lcSDKUpdate).noquote() << "npm" << stream << QString::fromUtf8(trimmed);
    }
}

// One update of the private runtime at a time: two npm installs into the same
// prefix would corrupt it. A form made while one runs joins it.
struct RunningUpdate {
    TaskHandle handle;
    std::expected<void, QString> outcome;
};
std::weak_ptr<RunningUpdate> g_running; // main thread only

QCoro::Task<std::expected<void, QString>> runUpdateProcess(std::chrono::milliseconds timeLimit);

QCoro::Task<> runAndKeep(std::shared_ptr<RunningUpdate> update, std::chrono::milliseconds timeLimit)
{
    update->outcome = co_await runUpdateProcess(timeLimit);
}

} // namespace

bool isAgentSDKUpdateRunning()
{
    const std::shared_ptr<RunningUpdate> update = g_running.lock();
    return update && !update->handle.isFinished();
}

QCoro::Task<std::expected<void, QString>> updateAgentSDK(std::chrono::milliseconds timeLimit)
{
    std::shared_ptr<RunningUpdate> update = g_running.lock();
    if (!update || update->handle.isFinished()) {
        update = std::make_shared<RunningUpdate>();
        g_running = update;
        update->handle.adopt(runAndKeep(update, timeLimit));
    } else {
        qCInfo(lcSDKUpdate) << "an agent SDK update is already running; waiting for it";
    }
    co_await update->handle.wait();
    co_return update->outcome;
}

namespace {

QCoro::Task<std::expected<void, QString>> runUpdateProcess(std::chrono::milliseconds timeLimit)
{
    const QString nodeDir = Paths::nodeRuntimeDir();
    const QString privateBin = nodeDir + QStringLiteral("/bin");
    const QString npm = privateBin + QStringLiteral("/npm");
    if (!QFileInfo(npm).isExecutable()) {
        const QString reason = QStringLiteral("the private Node.js runtime has no npm at %1; run the guided install first")
                                   .arg(npm);
        qCWarning(lcSDKUpdate).noquote() << "agent SDK update not run:" << reason;
        co_return std::unexpected(reason);
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString inherited = environment.value(QStringLiteral("PATH"));
    environment.insert(QStringLiteral("PATH"), inherited.isEmpty() ? privateBin : privateBin + u':' + inherited);

    ProcessRequest request;
    request.program = npm;
    // --prefix keeps the install inside the private runtime whatever a user's npmrc says.
    request.arguments = {QStringLiteral("install"), QStringLiteral("-g"), QStringLiteral("--prefix"), nodeDir,
                         QString::fromLatin1(kAgentSDKLatestPackage)};
    request.environment = environment;
    request.workingDirectory = nodeDir;
    request.timeLimit = timeLimit;
    qCInfo(lcSDKUpdate).noquote() << "running" << npm << request.arguments.join(u' ');

    const ProcessResult result = co_await runProcess(std::move(request));
    logOutput(result.standardOutput, "out:");
    logOutput(result.standardError, "err:");

    QString reason;
    switch (result.end) {
    case ProcessResult::End::Exited:
        if (result.exitCode == 0) {
            qCInfo(lcSDKUpdate) << "agent SDK updated";
            co_return {};
        }
        reason = QStringLiteral("npm exited with status %1").arg(result.exitCode);
        break;
    case ProcessResult::End::Crashed:
        reason = QStringLiteral("npm died of signal %1").arg(result.signal);
        break;
    case ProcessResult::End::TimedOut:
        reason = QStringLiteral("npm did not finish within %1 s and was ended").arg(timeLimit.count() / 1000.0);
        break;
    case ProcessResult::End::Stopped:
        reason = QStringLiteral("npm was stopped");
        break;
    case ProcessResult::End::FailedToStart:
        reason = QStringLiteral("npm could not be started: %1").arg(result.errorText);
        break;
    }
    qCWarning(lcSDKUpdate).noquote() << "agent SDK update failed:" << reason;
    co_return std::unexpected(reason);
}

} // namespace

} // namespace tessivane
