/*
 * Asks a bridge script about the agent SDK by running it under Node.js as a short-lived child
 * process, and turns the JSON lines it prints into a check outcome or a health result. Both checks
 * take the same path: find node and the script through the locator, build one command line, run
 * the child in runBridgeForExit, then judge the text it left on standard output. The SDK check
 * looks only at the first JSON object, while the health check searches the lines by their type. A
 * failed lookup, start or run comes back as a value carrying a text for the user. The checks share
 * nothing but the options, which are copied before the first suspension.
 */
#include "Tessivane/agent/SDKHealthChecker.h"

#include "Tessivane/base/Clock.h"
#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/ProcessRunner.h"
#include "Tessivane/base/Utf8.h"
#include "Tessivane/base/Wakeup.h"

#include <QProcess>
#include <QTimer>

#include <csignal>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

namespace tessivane {

namespace {

// Bounds how late a stop request or a passed deadline is noticed; the child's exit wakes the loop
// sooner.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// The time a child has between SIGTERM and SIGKILL to end by itself.
constexpr auto kKillGrace = std::chrono::milliseconds(3000);

// A member of another type counts as absent, so {"error": null} and {"error": 5} both give
// nothing, just like a missing key.
std::optional<QString> textMember(const Json &object, std::string_view key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get_ref<const std::string &>());
}

// Each non-empty trimmed line of the output that parses as a JSON object.
QList<Json> jsonObjectLines(const QString &output)
{
    QList<Json> objects;
    const QStringList pieces = output.split(u'\n');
    for (const QString &piece : pieces) {
        const QByteArray bytes = piece.trimmed().toUtf8();
        if (bytes.isEmpty())
            continue;
        // Lines that are not JSON objects are passed over, so plain log text on standard output
        // does not hide the answer.
        auto json = JsonRead::parse(bytes);
        if (!json || !json->is_object())
            continue;
        objects.append(std::move(*json));
    }
    return objects;
}

// Missing parts stay unset instead of failing the whole result, so a reply without an account can
// still deliver the version and the servers.
SDKHealthCheckResult resultFrom(const Json &object)
{
    SDKHealthCheckResult result;
    if (auto account = object.find("account"); account != object.end() && account->is_object()) {
        result.email = textMember(*account, "email");
        result.organization = textMember(*account, "organization");
        result.apiKeySource = textMember(*account, "apiKeySource");
    }
    result.sdkVersion = textMember(object, "sdkVersion");
    if (auto servers = object.find("mcpServers"); servers != object.end() && servers->is_array()) {
        // The server list is taken whole or not at all: [{"name":"a"}, 3] leaves mcpServers empty
        // instead of listing only "a".
        bool allObjects = true;
        for (const Json &server : *servers)
            allObjects = allObjects && server.is_object();
        if (allObjects) {
            for (const Json &server : *servers) {
                result.mcpServers.append({textMember(server, "name").value_or(QStringLiteral("unknown")),
                                          textMember(server, "status").value_or(QStringLiteral("unknown")),
                                          textMember(server, "error")});
            }
        }
    }
    result.error = textMember(object, "error");
    return result;
}

// Wakes when the process finishes or after one poll interval.
QCoro::Task<> pollStep(QProcess *process)
{
    // The wakeup and the timer live in this coroutine's frame, so they outlast the wait, and their
    // connections vanish with them when the step ends.
    Wakeup wakeup;
    QObject::connect(process, &QProcess::finished, &wakeup, &Wakeup::wake);
    QTimer tick;
    tick.setSingleShot(true);
    QObject::connect(&tick, &QTimer::timeout, &wakeup, &Wakeup::wake);
    tick.start(kPollInterval);
    co_await wakeup;
}

// A process that is still starting counts as running too.
bool isRunning(const QProcess *process)
{
    return process->state() != QProcess::NotRunning;
}

} // namespace

SDKHealthCheckResult SDKHealthCheckResult::failure(QString error)
{
    SDKHealthCheckResult result;
    result.error = std::move(error);
    return result;
}

QString SDKHealthCheckError::description() const
{
    // The timeout text leaves out the limit; checkSDK words its own message from the error's limit
    // instead.
    switch (kind) {
    case Kind::timeout:
        return QStringLiteral("Health check timed out");
    case Kind::failedToStart:
        return platformText;
    }
    return QString();
}

SDKHealthChecker::SDKHealthChecker()
    : SDKHealthChecker(Options{})
{
}

SDKHealthChecker::SDKHealthChecker(Options options)
    : m_options(std::move(options))
{
}

QByteArray SDKHealthChecker::sdkCheckCommand()
{
    return QByteArrayLiteral("{\"type\":\"sdk_check\"}\n");
}

std::optional<QByteArray> SDKHealthChecker::healthCheckCommand(const QString &projectDir, const QString &model)
{
    // Empty arguments are left out of the command instead of being sent as empty strings.
    Json command{{"type", "health_check"}};
    if (!projectDir.isEmpty())
        command["projectDir"] = projectDir.toStdString();
    if (!model.isEmpty())
        command["model"] = model.toStdString();
    auto bytes = BridgeMessage::compactJson(command);
    if (!bytes)
        return std::nullopt;
    return *bytes + '\n';
}

// This default rests on isSDKInstalled, whereas SDKHealthChecker does the reverse. A checker whose
// isSDKInstalled calls checkSDK must therefore override checkSDK as well, or the two would call
// each other without end.
QCoro::Task<SDKCheckOutcome> SDKHealthChecking::checkSDK()
{
    const bool installed = co_await isSDKInstalled();
    co_return installed ? SDKCheckOutcome::installed() : SDKCheckOutcome::notInstalled();
}

// A check that could not run also gives false here; callers that must tell it from "not installed"
// need checkSDK.
QCoro::Task<bool> SDKHealthChecker::isSDKInstalled()
{
    const SDKCheckOutcome outcome = co_await checkSDK();
    co_return outcome.isInstalled();
}

QCoro::Task<SDKCheckOutcome> SDKHealthChecker::checkSDK()
{
    // Copies first: nothing of `this` is touched after the first suspension.
    const Options options = m_options;
    // An unset finder function is treated like one that found nothing, since calling an empty
    // std::function would throw.
    const auto node = options.locator.findNode ? options.locator.findNode() : std::nullopt;
    const auto script = options.locator.findBridgeScript ? options.locator.findBridgeScript() : std::nullopt;
    if (!node || !script)
        co_return SDKCheckOutcome::couldNotCheck(QStringLiteral("Node.js or bridge script not found."));
    const auto exit = co_await runBridgeForExit(*node, *script, sdkCheckCommand(), options.sdkCheckLimit, options.stop);
    if (!exit) {
        if (exit.error().kind != SDKHealthCheckError::Kind::timeout)
            co_return SDKCheckOutcome::couldNotCheck(exit.error().description());
        // Whole seconds are shown as integers, others with three significant digits: 15000 ms
        // gives "15", 1500 ms "1.5" and 12345 ms "12.3". Only exactly 1000 ms takes the singular.
        const qint64 ms = exit.error().limit.count();
        const QString limit = ms % 1000 == 0 ? QString::number(ms / 1000) : QString::number(double(ms) / 1000.0, 'g', 3);
        co_return SDKCheckOutcome::couldNotCheck(QStringLiteral("no answer within %1 %2.")
                                                     .arg(limit, ms == 1000 ? QStringLiteral("second")
                                                                            : QStringLiteral("seconds")));
    }
    co_return judgeSdkCheck(*exit);
}

SDKCheckOutcome SDKHealthChecker::judgeSdkCheck(const BridgeExit &exit)
{
    // Only the first object line counts; an answer outweighs how the run ended.
    if (const auto first = firstJSONObject(exit.output)) {
        // Only a real boolean decides. A string such as "true" falls through to the error test
        // below and ends as "could not check".
        if (auto installed = first->find("installed"); installed != first->end() && installed->is_boolean()) {
            if (installed->get<bool>())
                return SDKCheckOutcome::installed();
            return SDKCheckOutcome::notInstalled(textMember(*first, "error").value_or(QString()));
        }
        const auto type = textMember(*first, "type");
        const auto message = textMember(*first, "message");
        if (type && *type == u"error" && message && !message->trimmed().isEmpty())
            return SDKCheckOutcome::couldNotCheck(message->trimmed());
        return SDKCheckOutcome::couldNotCheck(QStringLiteral("the bridge's answer did not say whether it is installed."));
    }
    // Reached only when the output held no JSON object, so from here on the way the run ended is
    // the sole clue.
    if (exit.crashed) {
        // The name is put in brackets only if the platform has one; signal 9 reads like "signal 9
        // (Killed)".
        const char *name = ::strsignal(exit.code);
        return SDKCheckOutcome::couldNotCheck(
            QStringLiteral("Node.js was ended by signal %1%2 before it answered.")
                .arg(exit.code)
                .arg(name ? QStringLiteral(" (") + QString::fromLocal8Bit(name) + u')' : QString()));
    }
    if (exit.code != 0)
        return SDKCheckOutcome::couldNotCheck(
            QStringLiteral("Node.js exited with status %1 before it answered.").arg(exit.code));
    return SDKCheckOutcome::couldNotCheck(QStringLiteral("the bridge ended without an answer."));
}

QCoro::Task<SDKHealthCheckResult> SDKHealthChecker::runHealthCheck(QString projectDir, QString model)
{
    // Copied for the same reason as in checkSDK: the checker may be gone when the run ends. The
    // two arguments are taken by value so that the coroutine owns them.
    const Options options = m_options;
    const auto node = options.locator.findNode ? options.locator.findNode() : std::nullopt;
    const auto script = options.locator.findBridgeScript ? options.locator.findBridgeScript() : std::nullopt;
    if (!node || !script)
        co_return SDKHealthCheckResult::failure(QStringLiteral("Node.js or bridge script not found."));
    const auto command = healthCheckCommand(projectDir, model);
    if (!command)
        co_return SDKHealthCheckResult::failure(QStringLiteral("Failed to build health check command."));
    auto output = co_await runBridge(*node, *script, *command, options.healthCheckLimit, options.stop);
    if (!output)
        co_return SDKHealthCheckResult::failure(output.error().description());
    co_return parseHealthCheckOutput(*output);
}

std::optional<Json> SDKHealthChecker::firstJSONObject(const QString &output)
{
    auto objects = jsonObjectLines(output);
    if (objects.isEmpty())
        return std::nullopt;
    return objects.front();
}

SDKHealthCheckResult SDKHealthChecker::parseHealthCheckOutput(const QString &output)
{
    const auto objects = jsonObjectLines(output);
    // Two passes let a result win over an error wherever they stand: an error line followed by a
    // health_check_result line still yields the result.
    for (const Json &object : objects) {
        auto type = textMember(object, "type");
        if (!object.empty() && type && *type == u"health_check_result")
            return resultFrom(object);
    }
    for (const Json &object : objects) {
        auto type = textMember(object, "type");
        auto message = textMember(object, "message");
        if (type && *type == u"error" && message)
            return SDKHealthCheckResult::failure(*message);
    }
    return SDKHealthCheckResult::failure(QStringLiteral("No health check result received from bridge."));
}

QCoro::Task<std::expected<QString, SDKHealthCheckError>>
SDKHealthChecker::runBridge(QString nodePath, QString scriptPath, QByteArray input, std::chrono::milliseconds limit,
                            std::stop_token stop)
{
    // Passes on the output alone, so a child that crashed or exited with a non-zero status still
    // counts as a success here, and its text is left for the caller to judge.
    const std::expected<BridgeExit, SDKHealthCheckError> exit =
        co_await runBridgeForExit(std::move(nodePath), std::move(scriptPath), std::move(input), limit, std::move(stop));
    if (!exit)
        co_return std::unexpected(exit.error());
    co_return exit->output;
}

QCoro::Task<std::expected<SDKHealthChecker::BridgeExit, SDKHealthCheckError>>
SDKHealthChecker::runBridgeForExit(QString nodePath, QString scriptPath, QByteArray input,
                                   std::chrono::milliseconds limit, std::stop_token stop)
{
    // Unparented and deleted only once it has exited: destroying a running
    // QProcess would block the main thread.
    auto *process = new QProcess();
    process->setProgram(nodePath);
    process->setArguments({scriptPath});
    process->setProcessEnvironment(ClaudeCodeRunner::bridgeEnvironment(ClaudeCodeRunner::parentDirectory(nodePath)));
    // Its own process group, so that what it starts can be ended with it.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    process->start();
    // Waits only while the start is undecided. If it had already failed, both signals would be in
    // the past and the wait would not end.
    if (process->state() == QProcess::Starting) {
        Wakeup started;
        QObject::connect(process, &QProcess::started, &started, &Wakeup::wake);
        QObject::connect(process, &QProcess::errorOccurred, &started, &Wakeup::wake);
        co_await started;
    }
    // Both tests are needed, because a child that started and has already exited is not running
    // either, yet its output must still be judged.
    if (process->state() == QProcess::NotRunning && process->error() == QProcess::FailedToStart) {
        SDKHealthCheckError error{SDKHealthCheckError::Kind::failedToStart, process->errorString(), {}};
        process->deleteLater();
        co_return std::unexpected(error);
    }
    // Kept now because QProcess reports 0 once the child has ended. The signalling code below
    // checks for a positive value, as kill() with 0 would hit this app's own process group.
    const qint64 pid = process->processId();
    // A child that already exited makes this write fail quietly; its output is judged as usual.
    process->write(input);
    // The channel closes only after the pending input is written, so the script reads its command
    // and then sees end of input.
    process->closeWriteChannel();

    // The clock is looked up at each step, never held across a suspension: a
    // clock put in place for a while may be gone before the child is.
    const auto deadline = Clock::current().now() + limit;
    while (isRunning(process) && !stop.stop_requested() && Clock::current().now() < deadline)
        co_await pollStep(process);

    // The process state decides, not the clock: a child that finished during the last step is
    // judged by its output even if the deadline has just passed.
    if (isRunning(process)) {
        if (pid > 0)
            ::kill(pid_t(pid), SIGTERM);
        // Not awaited: the call ends now, the child is reaped when it goes.
        auto *kill = new QTimer(process);
        // With a 15 s limit, SIGTERM goes out at about 15 s and SIGKILL at about 18 s. The
        // negative pid addresses the whole group, with the child alone as fallback if that fails.
        // The timer belongs to the process object and is deleted with it.
        kill->setSingleShot(true);
        QObject::connect(kill, &QTimer::timeout, process, [process, pid] {
            if (isRunning(process) && pid > 0 && ::kill(-pid_t(pid), SIGKILL) != 0)
                ::kill(pid_t(pid), SIGKILL);
        });
        kill->start(kKillGrace);
        // From here this handler owns the cleanup. It is connected without a suspension since the
        // running test, so the exit cannot slip by unnoticed.
        QObject::connect(process, &QProcess::finished, process, [process, pid] {
            endProcessGroup(pid, kKillGrace);
            process->deleteLater();
        });
        // A stop request ends here as well and carries the same timeout kind and the full limit,
        // however early it came.
        co_return std::unexpected(SDKHealthCheckError{SDKHealthCheckError::Kind::timeout, {}, limit});
    }
    // Needed after a normal exit too, since node's end does not by itself end the processes it
    // started in its group.
    endProcessGroup(pid, kKillGrace);

    BridgeExit exit;
    // Output that cannot be decoded becomes an empty text and is then judged as no answer.
    exit.output = decodeUtf8(process->readAllStandardOutput()).value_or(QString());
    exit.crashed = process->exitStatus() == QProcess::CrashExit;
    exit.code = process->exitCode();
    process->deleteLater();
    co_return exit;
}

} // namespace tessivane
