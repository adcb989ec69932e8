// The readiness run and the sign-in against a loopback Node.js distribution
// server, a fixture runtime archive with fake node and npm, and scripted checks.

#include "Tessivane/agent/ClaudeSetupService.h"
#include "Tessivane/agent/RuntimeInstaller.h"

#include "Tessivane/base/ManualClock.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "support/FakeModelHost.h"
#include "support/NpmArguments.h"
#include "support/TestSupport.h"

#include <QCoro/QCoroSignal>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace tessivane;
using namespace std::chrono_literals;
using tessivane::test::stagedArguments;
using Phase = ClaudeSetupPhase;
using Status = ClaudeSetupService::PhaseStatus;
using Kind = ClaudeSetupErrorKind;

namespace {

// Creates missing parent folders, replaces any earlier file and sets the owner's execute bit. The
// file is closed first, so its text is flushed before anything starts it; Linux also refuses to
// execute a file that is still open for writing. A failed QVERIFY leaves this helper, not the
// calling test.
void writeExecutable(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Worked out on each call and not kept in a constant, because the path lies under the test's HOME,
// which changes from fixture to fixture. Call it while a ScopedHome is in place.
QString privateNode()
{
    return Paths::nodeRuntimeDir() + QStringLiteral("/bin/node");
}

// The fake npm records its arguments, then acts as FAKE_NPM_MODE says:
// "ok" installs (leaves a marker, and a claude in the --prefix for the CLI package), "fail" exits 1
// with output only on stdout, "noop" exits 0 without installing, "hang" never ends.
const QByteArray kFakeNpm = R"(#!/bin/sh
printf '%s\n' "$@" >> "$HOME/npm-args.txt"
case "$FAKE_NPM_MODE" in
  fail) echo "npm ERR! network down"; exit 1 ;;
  noop) exit 0 ;;
  hang) sleep 60 ;;
esac
for last; do :; done
mkdir -p "$4/bin"
case "$last" in
  @anthropic-ai/claude-agent-sdk*) touch "$HOME/sdk-installed" ;;
  @anthropic-ai/claude-code*) printf '#!/bin/sh\n' > "$4/bin/claude"; chmod 755 "$4/bin/claude" ;;
esac
exit 0
)";

// A runtime archive as the distribution server ships it: one top folder.
QByteArray buildNodeArchive(bool nodeWorks)
{
    // The folder vanishes when this function returns, so the finished archive is read into memory
    // before that.
    QTemporaryDir dir;
    // The top folder ends in "linux", while nodeArchiveName() goes on with the processor after it.
    // Unpacking therefore cannot rely on the folder being named after the archive.
    const QString top = dir.filePath(QStringLiteral("node-v22.12.0-linux"));
    // The broken variant writes to stderr and exits 3, which downloadFailures expects to see again
    // as "exit 3" followed by "broken".
    writeExecutable(top + QStringLiteral("/bin/node"),
                    nodeWorks ? "#!/bin/sh\necho v22.12.0\n" : "#!/bin/sh\necho broken >&2\nexit 3\n");
    // The fake npm travels inside the archive, so a run that downloads the runtime goes on to
    // install the SDK with it.
    writeExecutable(top + QStringLiteral("/bin/npm"), kFakeNpm);
    QProcess tar;
    tar.setWorkingDirectory(dir.path());
    // Packs by relative name from the working directory, so the archive holds one top folder and
    // no temporary path. This needs a tar with xz support on the machine.
    tar.start(QStringLiteral("tar"), {QStringLiteral("-cJf"), QStringLiteral("node.tar.xz"),
                                      QStringLiteral("node-v22.12.0-linux")});
    // The exit code is not looked at. If tar made no file, the open below fails and the archive
    // comes back empty, which some tests check before they serve it.
    tar.waitForFinished();
    QFile file(dir.filePath(QStringLiteral("node.tar.xz")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The same bytes on every call, so a fixture can pin them before serving them.
QByteArray makeNodeArchive(bool nodeWorks = true)
{
    // Tar stores modification times, so a second build could have other bytes and another digest
    // than the one already pinned. The cache lasts for the whole process and holds one entry for
    // each kind of node.
    static QHash<bool, QByteArray> built;
    if (!built.contains(nodeWorks))
        built.insert(nodeWorks, buildNodeArchive(nodeWorks));
    return built.value(nodeWorks);
}

// Gives 64 lowercase hex digits, the form in which the service's own pins are written.
QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A checksum list in the server's layout: digest, two spaces, file name. Another archive comes
// first, so a reader that took the first digest instead of looking for the right name would fail.
QByteArray sumsFor(const QByteArray &archive)
{
    return "0000000000000000000000000000000000000000000000000000000000000000  node-v22.12.0-other.tar.xz\n"
           + QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex() + "  "
           + ClaudeSetupService::nodeArchiveName().toUtf8() + "\n";
}

// Holds a health check until opened.
class Gate : public QObject {
    Q_OBJECT
Q_SIGNALS:
    // An emission that comes before the health check waits for it is lost, and the check would
    // then wait on. Tests therefore emit this once the check is known to have started.
    void opened();
};

// Scripted answers for the service's two questions. By default the SDK counts as missing until the
// fake npm has left its marker, which lets a single run see "missing" before the install and
// "installed" after it.
class FakeHealthChecker : public SDKHealthChecking {
public:
    // Installed when set, else when the fake npm left its marker.
    std::optional<bool> sdkInstalled;
    SDKHealthCheckResult result;
    // One "folder|model" entry for each call, as the service passed them, so trimming of the
    // folder shows here.
    QStringList healthCheckCalls;
    Gate *gate = nullptr; // when set, the health check waits for it to open

    QCoro::Task<bool> isSDKInstalled() override
    {
        co_return sdkInstalled.value_or(QFileInfo::exists(Paths::home() + QStringLiteral("/sdk-installed")));
    }
    QCoro::Task<SDKHealthCheckResult> runHealthCheck(QString projectDir, QString model) override
    {
        // Noted before the wait on the gate, so a test can tell from the list that the check has
        // begun while it is still held.
        healthCheckCalls << projectDir + u'|' + model;
        if (gate)
            co_await qCoro(gate, &Gate::opened);
        SDKHealthCheckResult copy = result; // the member stays for the test to compare
        co_return copy;
    }
};

class FakeDiscovery : public ClaudeBinaryDiscovery {
public:
    // Lets a test script "not found, then found": with nothing followed by /opt/claude, the first
    // call finds no binary and the calls after it find /opt/claude.
    QList<std::optional<QString>> answers; // one per call; the last repeats
    QStringList opened;
    int calls = 0;

    std::optional<QString> findClaudeBinary() override
    {
        ++calls;
        if (answers.isEmpty())
            return std::nullopt;
        return answers.size() > 1 ? answers.takeFirst() : answers.first();
    }
    // The path is recorded even when terminalOpens is false, so the attempt stays visible when
    // opening fails.
    bool openLoginTerminal(const QString &path) override
    {
        opened << path;
        return terminalOpens;
    }
    bool terminalOpens = true;
};

// Renders the four phases in one line, such as "detectRuntime=done install=waiting
// verifyLogin=done healthCheck=done", so a test compares them in one go. The names are picked by
// the status's integer value, so their order here must follow the enum's order.
QString statusText(const ClaudeSetupService &service)
{
    QStringList parts;
    for (Phase phase : allClaudeSetupPhases) {
        static const char *names[] = {"waiting", "active", "done", "failed"};
        parts << rawValue(phase) + u'=' + QLatin1String(names[int(service.phaseStatus().value(phase))]);
    }
    return parts.join(u' ');
}

// Flattens a state to one line for comparison. A failure reads "failed kind message / recovery /
// details".
QString stateText(const ClaudeSetupState &state)
{
    if (const auto *running = state.as<ClaudeSetupState::Running>())
        return QStringLiteral("running ") + rawValue(running->phase) + u' ' + running->message;
    if (const auto *ready = state.as<ClaudeSetupState::Ready>())
        return QStringLiteral("ready ") + ready->message;
    if (const auto *failed = state.as<ClaudeSetupState::Failed>())
        return QStringLiteral("failed ") + rawValue(failed->kind) + u' ' + failed->message + QStringLiteral(" / ")
               + failed->recovery + QStringLiteral(" / ") + failed->details.value_or(QStringLiteral("<none>"));
    if (state.is<ClaudeSetupState::AwaitingLogin>())
        return QStringLiteral("awaitingLogin");
    return QStringLiteral("idle");
}

// Records every published change in order.
struct Recorder {
    // Successive values as they were announced, including a repeat when the signal fires without a
    // change.
    QList<double> progress;
    QStringList states;
    QStringList phases;
    QList<bool> running;

    // Attach it before the run whose changes are wanted. The service is the context object, so the
    // connections end with it, but the lambdas hold the recorder's address: it must not be copied,
    // moved or destroyed while the service can still emit.
    explicit Recorder(ClaudeSetupService &service)
    {
        QObject::connect(&service, &ClaudeSetupService::progressChanged, &service,
                         [this, &service] { progress << service.progress(); });
        QObject::connect(&service, &ClaudeSetupService::stateChanged, &service,
                         [this, &service] { states << stateText(service.state()); });
        QObject::connect(&service, &ClaudeSetupService::phaseStatusChanged, &service,
                         [this, &service] { phases << statusText(service); });
        QObject::connect(&service, &ClaudeSetupService::isRunningChanged, &service,
                         [this, &service] { running << service.isRunning(); });
    }
};

// A machine in miniature: its own home, a loopback server and a service wired to fakes. The member
// order matters. The home is made first and goes last, and the service is declared after home and
// host, so it is destroyed while both still exist.
struct Fixture {
    test::ScopedHome home;
    test::FakeModelHost host;
    // Points into an object the service owns, as does discovery, so neither may be used once the
    // service has been reset.
    FakeHealthChecker *checker = nullptr;
    FakeDiscovery *discovery = nullptr;
    std::unique_ptr<ClaudeSetupService> service;
    // Read each time the service looks for the bridge, so a test may change it after construction.
    bool bridgePresent = true;
    QString project;

    // Unless `pinFixtureArchive` is false or the options pin something else, the
    // fixture's own runtime archive stands in for the pinned release.
    // `realChecker`, when given, checks instead of the scripted FakeHealthChecker
    // (`checker` is then null).
    explicit Fixture(ClaudeSetupServiceOptions options = {},
                     std::optional<ClaudeSetupService::CLIInstallOverride> cliOverride = std::nullopt,
                     bool pinFixtureArchive = true, std::unique_ptr<SDKHealthChecking> realChecker = nullptr)
    {
        // Must come before baseUrl() is used below, since the address to serve from is settled by
        // listening.
        host.listen();
        // The code pins the digest of the real release, which the small fixture archive cannot
        // match. The cached bytes guarantee that the digest pinned here belongs to what the test
        // serves later.
        if (pinFixtureArchive && !options.pinnedArchiveSha256)
            options.pinnedArchiveSha256 = sha256Hex(makeNodeArchive());
        project = home.path() + QStringLiteral("/project");
        QDir().mkpath(project);
        // The raw pointer is taken before ownership moves into the service; afterwards the
        // unique_ptr here is empty.
        auto healthChecker = std::make_unique<FakeHealthChecker>();
        checker = healthChecker.get();
        // With an email and no error the health check counts as signed in, so runs end in "ready"
        // unless a test changes the result.
        checker->result.email = QStringLiteral("ada@example.com");
        auto binaryDiscovery = std::make_unique<FakeDiscovery>();
        discovery = binaryDiscovery.get();
        options.fetcher = std::make_unique<NetworkAccessFetcher>();
        // Looks at the private runtime and nowhere else, so a Node.js installed on the machine
        // running the tests cannot turn a "missing" case into a found one.
        options.findNode = [] {
            return QFileInfo(privateNode()).isExecutable() ? std::optional<QString>(privateNode()) : std::nullopt;
        };
        // Captures the fixture itself, which therefore has to stay where it was built.
        options.findBridgeScript = [this] {
            return bridgePresent ? std::optional<QString>(QStringLiteral("/app/agent-bridge.js")) : std::nullopt;
        };
        // Keeps the downloads on the loopback server unless a test brings its own address.
        if (options.nodeDistUrl.isEmpty())
            options.nodeDistUrl = host.baseUrl() + QStringLiteral("/dist/");
        if (realChecker) {
            // The unused fake is destroyed when the constructor returns, so the pointer is cleared
            // to keep it from dangling.
            checker = nullptr;
            service = std::make_unique<ClaudeSetupService>(std::move(realChecker), std::move(binaryDiscovery),
                                                           std::move(cliOverride), std::move(options));
            return;
        }
        service = std::make_unique<ClaudeSetupService>(std::move(healthChecker), std::move(binaryDiscovery),
                                                       std::move(cliOverride), std::move(options));
    }

    // A second service on the same machine (another page or window), with its own fakes.
    std::unique_ptr<ClaudeSetupService> another()
    {
        // Shares the home and the host with the fixture's service, and so the same runtime folder.
        // It pins no fixture digest: if this service downloaded the archive itself, it would fail
        // like the "unpinned" row of downloadFailures. It can get Node.js through the other
        // service's download, though.
        ClaudeSetupServiceOptions options;
        options.fetcher = std::make_unique<NetworkAccessFetcher>();
        options.findNode = [] {
            return QFileInfo(privateNode()).isExecutable() ? std::optional<QString>(privateNode()) : std::nullopt;
        };
        options.findBridgeScript = [] { return std::optional<QString>(QStringLiteral("/app/agent-bridge.js")); };
        options.nodeDistUrl = host.baseUrl() + QStringLiteral("/dist/");
        auto healthChecker = std::make_unique<FakeHealthChecker>();
        healthChecker->result.email = QStringLiteral("ada@example.com");
        return std::make_unique<ClaudeSetupService>(std::move(healthChecker), std::make_unique<FakeDiscovery>(),
                                                    std::nullopt, std::move(options));
    }

    // Installs node without npm. Tests that reach an npm install put the fake one beside it
    // themselves.
    void installNodeLocally() { writeExecutable(privateNode(), "#!/bin/sh\necho v22.12.0\n"); }
    // Serves both files a download asks for. A test that wants one of them to misbehave serves
    // that path again afterwards with a different file.
    void serveRuntime(const QByteArray &archive, const QByteArray &sums)
    {
        host.serve(QStringLiteral("/dist/v22.12.0/") + ClaudeSetupService::nodeArchiveName(),
                   test::HostedFile::bytes(archive));
        host.serve(QStringLiteral("/dist/v22.12.0/SHASUMS256.txt"), test::HostedFile::bytes(sums));
    }
    // Empty when npm did not run. The prefix npm was given is a temporary folder whose name
    // varies, so it is reported as "<staging>".
    QStringList npmArguments() const { return stagedArguments(home.path() + QStringLiteral("/npm-args.txt")); }
};

// The real SDK check over the private runtime's node, which the tests replace
// with wrappers; the bridge script is never reached by them.
std::unique_ptr<SDKHealthChecking> realChecker(std::chrono::milliseconds limit)
{
    SDKHealthChecker::Options options;
    // Looked up when checking: the test's HOME is set up after the checker is made.
    options.locator.findNode = [] { return std::optional<QString>(privateNode()); };
    options.locator.findBridgeScript = [] {
        return std::optional<QString>(QStringLiteral(TESSIVANE_SOURCE_DIR "/Resources/agent-bridge.js"));
    };
    // The limit on the check itself. Tests choose it short to make a hanging node time out, or
    // long to rule a timeout out.
    options.sdkCheckLimit = limit;
    return std::make_unique<SDKHealthChecker>(std::move(options));
}

// The private runtime's node as a slow or broken machine has it: it notes each
// start in ~/node-runs.txt, then starts far past any limit ("hang") or dies of
// SIGSEGV ("crash"). "answers until npm ran" says the SDK is missing until the
// fake npm left its marker, and from then on hangs.
QByteArray nodeWrapper(const QString &kind)
{
    // The line is written before the script misbehaves, so the number of lines counts how often
    // node was started.
    QByteArray script = "#!/bin/sh\necho run >> \"$HOME/node-runs.txt\"\n";
    // With exec the sleep takes the shell's place, so ending the process ends the sleep too,
    // instead of leaving a child behind that holds the output open.
    if (kind == u"hang")
        return script + "exec sleep 600\n";
    // The script sends the signal to its own shell. The core limit of 0 keeps the crash from
    // leaving a core file.
    if (kind == u"crash")
        return script + "ulimit -c 0\nkill -SEGV $$\n";
    // Before the marker exists the script skips the exec and prints the "not installed" answer;
    // once npm has run, the same command hangs.
    return script + "[ -e \"$HOME/sdk-installed\" ] && exec sleep 600\n"
                    "echo '{\"type\":\"sdk_check_result\",\"installed\":false,\"error\":\"not found\"}'\n";
}

const QString kAllWaiting = QStringLiteral("detectRuntime=waiting install=waiting verifyLogin=waiting healthCheck=waiting");

} // namespace

class TestClaudeSetupService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test and each data row. sdkInstallFailures sets the variable in the test
    // process, whose children inherit it; left in place, it would make npm fail or hang in the
    // tests after it. Unset, the fake npm installs.
    void init() { qunsetenv("FAKE_NPM_MODE"); }
    void newServiceIsIdle();
    void readyWithoutInstalling();
    void readyMessage_data();
    void readyMessage();
    void healthCheckJudgement_data();
    void healthCheckJudgement();
    void projectFolderValidation_data();
    void projectFolderValidation();
    void missingPiecesWithoutInstalling_data();
    void missingPiecesWithoutInstalling();
    void installsNodeAndSDKThenReady();
    void downloadFailures_data();
    void downloadFailures();
    void pinnedArchiveChecksums_data();
    void pinnedArchiveChecksums();
    void bridgeMissingAfterDownload();
    void sdkInstallFailures_data();
    void sdkInstallFailures();
    void sdkCheckThatCannotRunNeverInstalls_data();
    void sdkCheckThatCannotRunNeverInstalls();
    void installedSdkWhoseCheckCannotRunIsNoFailedInstall();
    void secondRunWhileRunningChangesNothing();
    void signIn();
    void signInInstallsCLIIntoPrivateRuntime();
    void needsRuntimeInstallAndSignIn();
    void installsIntoTheRuntimeOneAtATime();
    void nodeDownloadJoined();
    void closedDownloaderFailsItsJoiners();
    void signInWithoutTerminalShowsTheCommand();
};

void TestClaudeSetupService::newServiceIsIdle()
{
    Fixture f;
    QCOMPARE(stateText(f.service->state()), QStringLiteral("idle"));
    QCOMPARE(statusText(*f.service), kAllWaiting);
    QCOMPARE(f.service->progress(), 0.0);
    QVERIFY(!f.service->isRunning());
    QVERIFY(!f.service->lastHealthResult());
}

// The shortest good path: runtime and SDK are there, so the install phase stays "waiting" and the
// progress goes from 0 straight to 0.25. The white space around the folder is there to be trimmed,
// which the recorded health check call confirms.
void TestClaudeSetupService::readyWithoutInstalling()
{
    Fixture f;
    f.installNodeLocally();
    f.checker->sdkInstalled = true;
    Recorder r(*f.service);
    test::await(f.service->run(QStringLiteral(" \n") + f.project + QStringLiteral("  \n"),
                               QStringLiteral("claude-sonnet"), false));

    QCOMPARE(r.progress, (QList<double>{0, 0.25, 0.5, 1.0}));
    QCOMPARE(r.running, (QList<bool>{true, false}));
    QCOMPARE(r.states, (QStringList{QStringLiteral("running detectRuntime Checking runtime..."),
                                    QStringLiteral("running verifyLogin Checking Claude login & health..."),
                                    QStringLiteral("running healthCheck Finalizing health check..."),
                                    QStringLiteral("ready Claude is ready. (ada@example.com)")}));
    QCOMPARE(statusText(*f.service),
             QStringLiteral("detectRuntime=done install=waiting verifyLogin=done healthCheck=done"));
    // One call covers both the login phase and the health phase; the second reuses the first one's
    // result.
    QCOMPARE(f.checker->healthCheckCalls, QStringList{f.project + QStringLiteral("|claude-sonnet")});
    QVERIFY(f.service->lastHealthResult().has_value());
    QVERIFY(*f.service->lastHealthResult() == f.checker->result);
    QVERIFY(f.npmArguments().isEmpty());
}

void TestClaudeSetupService::readyMessage_data()
{
    QTest::addColumn<std::optional<QString>>("email");
    QTest::addColumn<std::optional<QString>>("apiKeySource");
    QTest::addColumn<QString>("state");
    // An optional holding an empty text still counts as an account and gives "()", unlike an
    // absent email, which falls through to the API key and then to the sign-in failure.
    QTest::newRow("empty email") << std::optional<QString>(QString()) << std::optional<QString>()
                                 << QStringLiteral("ready Claude is ready. ()");
    QTest::newRow("api key account") << std::optional<QString>() << std::optional<QString>(QStringLiteral("user"))
                                     << QStringLiteral("ready Claude is ready. (API key)");
    QTest::newRow("no account") << std::optional<QString>() << std::optional<QString>()
                                << QStringLiteral("failed loginRequired Claude needs sign-in before continuing. / "
                                                  "Sign in to Claude / <none>");
}

void TestClaudeSetupService::readyMessage()
{
    QFETCH(std::optional<QString>, email);
    QFETCH(std::optional<QString>, apiKeySource);
    QFETCH(QString, state);
    Fixture f;
    f.installNodeLocally();
    f.checker->sdkInstalled = true;
    // Replaces the email the fixture set, without which the API key and no-account rows would not
    // be reached.
    f.checker->result.email = email;
    f.checker->result.apiKeySource = apiKeySource;
    test::await(f.service->run(f.project, QStringLiteral("m"), false));
    QCOMPARE(stateText(f.service->state()), state);
}

void TestClaudeSetupService::healthCheckJudgement_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("state");
    const QString login = QStringLiteral("failed loginRequired Claude needs sign-in before continuing. / Sign in to Claude / ");
    const QString other = QStringLiteral("failed loginCheckFailed Health check failed. / Run quick check / ");
    // The mixed upper and lower case in these texts shows that the judgement ignores case.
    for (const QString &text : {QStringLiteral("Invalid API key, please run /login"),
                                QStringLiteral("OAuth token has expired"), QStringLiteral("AUTHENTICATION_ERROR"),
                                QStringLiteral("Please Sign In again")})
        QTest::newRow(qPrintable(text)) << text << login + text;
    // "Not logged in" sounds like a sign-in problem but is judged a general failure, as is an
    // unrelated error. Changing the matched words can move texts between the two groups.
    for (const QString &text : {QStringLiteral("Not logged in"), QStringLiteral("spawn ENOENT")})
        QTest::newRow(qPrintable(text)) << text << other + text;
}

// An error in the result ends the run in the login phase: progress stops at 0.25 and the final
// health phase is not entered. The result itself is kept, so its error can still be read after the
// failure.
void TestClaudeSetupService::healthCheckJudgement()
{
    QFETCH(QString, error);
    QFETCH(QString, state);
    Fixture f;
    f.installNodeLocally();
    f.checker->sdkInstalled = true;
    // This replaces the whole result and with it the email the fixture had set, so the next line
    // puts one back.
    f.checker->result = SDKHealthCheckResult::failure(error);
    f.checker->result.email = QStringLiteral("ada@example.com"); // an error wins over an email
    Recorder r(*f.service);
    test::await(f.service->run(f.project, QStringLiteral("m"), false));
    QCOMPARE(stateText(f.service->state()), state);
    QCOMPARE(statusText(*f.service),
             QStringLiteral("detectRuntime=done install=waiting verifyLogin=failed healthCheck=waiting"));
    QCOMPARE(r.progress, (QList<double>{0, 0.25}));
    QCOMPARE(f.service->lastHealthResult()->error, std::optional<QString>(error));
    QVERIFY(!f.service->isRunning());
}

// The home folder is not known yet when Qt Test collects the rows, hence the placeholder. Empty,
// "~" and relative paths share one message without details; a path that exists but is no folder,
// or cannot be made, reports why.
void TestClaudeSetupService::projectFolderValidation_data()
{
    QTest::addColumn<QString>("path"); // "{home}" is replaced
    QTest::addColumn<QString>("state");
    const QString choose = QStringLiteral(" / Choose another folder / ");
    const QString invalid = QStringLiteral("failed projectDirectoryInvalid ");
    QTest::newRow("empty") << QStringLiteral("  \n ")
                           << invalid + QStringLiteral("Pick a valid project folder first. / Go back and choose folder / <none>");
    QTest::newRow("tilde") << QStringLiteral("~/project")
                           << invalid + QStringLiteral("Pick a valid project folder first. / Go back and choose folder / <none>");
    QTest::newRow("relative") << QStringLiteral("project")
                              << invalid + QStringLiteral("Pick a valid project folder first. / Go back and choose folder / <none>");
    QTest::newRow("file") << QStringLiteral("{home}/notes.txt")
                          << invalid + QStringLiteral("The selected path is not a folder.") + choose
                                 + QStringLiteral("{home}/notes.txt");
    // notes.txt is a file, so no folder can be created below it, and the system's own error text
    // becomes the details.
    QTest::newRow("cannot create") << QStringLiteral("{home}/notes.txt/sub")
                                   << invalid + QStringLiteral("Cannot create project folder.") + choose
                                          + QStringLiteral("Not a directory");
    QTest::newRow("missing folder is created") << QStringLiteral("{home}/new/deep/project")
                                               << QStringLiteral("ready Claude is ready. (ada@example.com)");
}

// The folder is checked before anything else: on a bad one the progress stays at 0 and the runtime
// phase is still "waiting". The failure is shown on the healthCheck phase, although no health
// check was made.
void TestClaudeSetupService::projectFolderValidation()
{
    QFETCH(QString, path);
    QFETCH(QString, state);
    Fixture f;
    f.installNodeLocally();
    f.checker->sdkInstalled = true;
    QFile notes(f.home.path() + QStringLiteral("/notes.txt"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.close();
    // Filled in here, once the fixture's home exists, in the input and in the expected text alike.
    path.replace(QStringLiteral("{home}"), f.home.path());
    state.replace(QStringLiteral("{home}"), f.home.path());
    Recorder r(*f.service);
    test::await(f.service->run(path, QStringLiteral("m"), false));
    QCOMPARE(stateText(f.service->state()), state);
    if (state.startsWith(QStringLiteral("failed"))) {
        QCOMPARE(statusText(*f.service),
                 QStringLiteral("detectRuntime=waiting install=waiting verifyLogin=waiting healthCheck=failed"));
        QCOMPARE(r.progress, QList<double>{0});
        QVERIFY(f.checker->healthCheckCalls.isEmpty());
    } else {
        QVERIFY(QFileInfo(path).isDir());
    }
    QVERIFY(!f.service->isRunning());
}

// The pieces are looked for in the order Node.js, bridge, SDK, and the first one missing decides
// the message.
void TestClaudeSetupService::missingPiecesWithoutInstalling_data()
{
    QTest::addColumn<bool>("node");
    QTest::addColumn<bool>("bridge");
    QTest::addColumn<bool>("sdk");
    QTest::addColumn<QString>("state");
    QTest::newRow("node") << false << true << true
                          << QStringLiteral("failed nodeNotInstalled Node.js is not installed. / Install runtime for me / <none>");
    // With both missing, Node.js is the one reported.
    QTest::newRow("node and bridge") << false << false << true
                                     << QStringLiteral("failed nodeNotInstalled Node.js is not installed. / Install runtime for me / <none>");
    QTest::newRow("bridge") << true << false << true
                            << QStringLiteral("failed notInstalled Bridge script not found in app bundle. / Reinstall the app / <none>");
    QTest::newRow("sdk") << true << true << false
                         << QStringLiteral("failed sdkNotInstalled Claude Agent SDK is not installed. / Install runtime for "
                                           "me / Run: npm install -g @anthropic-ai/claude-agent-sdk");
}

// Installing was not allowed, so a missing piece must end the run without a request to the server
// and without an npm call.
void TestClaudeSetupService::missingPiecesWithoutInstalling()
{
    QFETCH(bool, node);
    QFETCH(bool, bridge);
    QFETCH(bool, sdk);
    QFETCH(QString, state);
    Fixture f;
    if (node)
        f.installNodeLocally();
    f.bridgePresent = bridge;
    f.checker->sdkInstalled = sdk;
    Recorder r(*f.service);
    test::await(f.service->run(f.project, QStringLiteral("m"), false));
    QCOMPARE(stateText(f.service->state()), state);
    QCOMPARE(statusText(*f.service),
             QStringLiteral("detectRuntime=failed install=waiting verifyLogin=waiting healthCheck=waiting"));
    QCOMPARE(r.progress, QList<double>{0});
    QVERIFY(f.host.requestedPaths().isEmpty());
    QVERIFY(f.npmArguments().isEmpty());
    // Holds for the bridge row as well, where the advice is to reinstall the app and not the
    // runtime.
    QVERIFY(f.service->needsRuntimeInstall());
}

// The full path through one run: Node.js is missing, so the archive is fetched and unpacked; the
// npm inside it installs the SDK and leaves the marker; the second SDK check then finds it and the
// login and health phases follow.
void TestClaudeSetupService::installsNodeAndSDKThenReady()
{
    Fixture f;
    const QByteArray archive = makeNodeArchive();
    QVERIFY(!archive.isEmpty());
    f.serveRuntime(archive, sumsFor(archive));
    Recorder r(*f.service);
    test::await(f.service->run(f.project, QStringLiteral("m"), true));

    QCOMPARE(stateText(f.service->state()), QStringLiteral("ready Claude is ready. (ada@example.com)"));
    // The value 0.15 is announced twice, first when Node.js is in place and again when the SDK
    // install starts. npm's end brings 0.2, and the finished runtime phase 0.25.
    QCOMPARE(r.progress, (QList<double>{0, 0.1, 0.15, 0.15, 0.2, 0.25, 0.5, 1.0}));
    QCOMPARE(r.states, (QStringList{QStringLiteral("running detectRuntime Checking runtime..."),
                                    QStringLiteral("running install Downloading Node.js..."),
                                    QStringLiteral("running install Installing Claude Agent SDK..."),
                                    QStringLiteral("running verifyLogin Checking Claude login & health..."),
                                    QStringLiteral("running healthCheck Finalizing health check..."),
                                    QStringLiteral("ready Claude is ready. (ada@example.com)")}));
    QCOMPARE(statusText(*f.service), QStringLiteral("detectRuntime=done install=done verifyLogin=done healthCheck=done"));
    // The final text cannot show this step: the runtime phase is already marked done while the
    // install is at work.
    QVERIFY(r.phases.contains(QStringLiteral("detectRuntime=done install=active verifyLogin=waiting healthCheck=waiting")));

    QVERIFY(QFileInfo(privateNode()).isExecutable());
    // Nothing of the download is left beside the runtime.
    QCOMPARE(QDir(Paths::toolsDir()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"node"});
    const QString version = ClaudeSetupService::pinnedSDKVersion();
    QVERIFY(!version.isEmpty());
    // npm is pointed at a staging folder, not at the runtime itself. The fake npm depends on this
    // order, because it takes the prefix from its fourth argument and the package from its last.
    QCOMPARE(f.npmArguments(), (QStringList{QStringLiteral("install"), QStringLiteral("-g"), QStringLiteral("--prefix"),
                                            QStringLiteral("<staging>"),
                                            QStringLiteral("@anthropic-ai/claude-agent-sdk@") + version}));
    // The checksum list is fetched even though the archive's digest is pinned, and neither file is
    // asked for twice.
    QCOMPARE(f.host.requestedPaths(),
             (QStringList{QStringLiteral("/dist/v22.12.0/") + ClaudeSetupService::nodeArchiveName(),
                          QStringLiteral("/dist/v22.12.0/SHASUMS256.txt")}));
    QVERIFY(ClaudeSetupService::nodeArchiveName().startsWith(QStringLiteral("node-v22.12.0-linux-")));
    QVERIFY(ClaudeSetupService::nodeArchiveName().endsWith(QStringLiteral(".tar.xz")));
}

// Each row breaks one step of the download. The second column is a prefix, because the rest of the
// text, such as the processor in the archive's name, varies.
void TestClaudeSetupService::downloadFailures_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("details"); // a prefix
    QTest::newRow("not found") << "404" << "HTTP 404 for ";
    // Here the pin fits and the server's list is wrong; in the next row it is the other way round.
    // Either mismatch has to stop the install, with the same message.
    QTest::newRow("checksum mismatch") << "checksum" << "Checksum mismatch for node-v22.12.0-linux-";
    QTest::newRow("pinned checksum mismatch") << "pinned" << "Checksum mismatch for node-v22.12.0-linux-";
    QTest::newRow("not listed") << "unlisted" << "No checksum listed for node-v22.12.0-linux-";
    // The exit code is that of the tar which cannot read the file.
    QTest::newRow("not an archive") << "garbage" << "exit 2\n";
    QTest::newRow("node does not run") << "brokenNode" << "exit 3\nbroken";
    QTest::newRow("stalled download") << "stall" << "Command timed out";
    QTest::newRow("stalled download, time left") << "stallEarly" << "Command timed out";
    QTest::newRow("listed but not the pinned release") << "unpinned" << "Checksum mismatch for node-v22.12.0-linux-";
    // 1048576 is the 1024 * 1024 bytes the test sets as the archive limit.
    QTest::newRow("archive without end") << "endless" << "The response was larger than 1048576 bytes.";
    QTest::newRow("archive announced past its limit") << "announcedTooLarge"
                                                      << "The response was larger than 1048576 bytes.";
    QTest::newRow("checksum list without end") << "endlessSums" << "The response was larger than 1048576 bytes.";
}

void TestClaudeSetupService::downloadFailures()
{
    QFETCH(QString, failure);
    QFETCH(QString, details);
    ClaudeSetupServiceOptions options;
    // The server goes silent after ten bytes, and this short overall limit ends the wait.
    if (failure == QLatin1String("stall"))
        options.downloadLimit = 1s;
    // Silence ends the download: its overall limit is an hour away.
    if (failure == QLatin1String("stallEarly")) {
        options.downloadLimit = 1h;
        options.stallLimit = 1s;
    }
    // Has the length of a real digest, so it fails by comparison and not by its form.
    if (failure == QLatin1String("pinned"))
        options.pinnedArchiveSha256 = QByteArray(64, 'a');
    // Pinned to its own digest, and listed with it too, so the file passes both checks and the
    // failure comes from unpacking.
    if (failure == QLatin1String("garbage"))
        options.pinnedArchiveSha256 = sha256Hex("not a tarball");
    // Likewise passes the checks, so the run gets as far as starting the unpacked node.
    if (failure == QLatin1String("brokenNode"))
        options.pinnedArchiveSha256 = sha256Hex(makeNodeArchive(false));
    // Covers "endless", "endlessSums" and "announcedTooLarge".
    const bool hostile = failure.startsWith(QLatin1String("endless")) || failure == QLatin1String("announcedTooLarge");
    if (hostile) {
        // The old code had no cap: these would run into this limit instead.
        options.downloadLimit = 20s;
        options.archiveByteLimit = 1024 * 1024;
    }
    // The fake archive is not the release the code pins.
    Fixture f(std::move(options), std::nullopt, failure != QLatin1String("unpinned"));
    // An earlier runtime folder that a failed download must leave alone.
    writeExecutable(Paths::nodeRuntimeDir() + QStringLiteral("/lib/keep.txt"), "kept");
    const QByteArray archive = failure == QLatin1String("garbage") ? QByteArray("not a tarball")
                                                                   : makeNodeArchive(failure != QLatin1String("brokenNode"));
    QByteArray sums = sumsFor(archive);
    // Lists the digest of other bytes under the right name, while the fixture's pin still matches
    // the archive.
    if (failure == QLatin1String("checksum"))
        sums = sumsFor(archive + "x");
    // A list without the wanted name must fail, even though the pinned digest would match.
    if (failure == QLatin1String("unlisted"))
        sums = "abc  node-v22.12.0-win-x64.zip\n";
    const QString archivePath = QStringLiteral("/dist/v22.12.0/") + ClaudeSetupService::nodeArchiveName();
    // Serves the checksum list alone, so the request for the archive is the one that gets the 404.
    if (failure == QLatin1String("404")) {
        f.host.serve(QStringLiteral("/dist/v22.12.0/SHASUMS256.txt"), test::HostedFile::bytes(sums));
    } else if (failure.startsWith(QLatin1String("stall"))) {
        test::HostedFile file = test::HostedFile::bytes(archive);
        // Sends ten bytes and then holds the connection open, so the download neither ends nor
        // fails by itself.
        file.pauseAfter = 10;
        f.serveRuntime(archive, sums);
        f.host.serve(archivePath, file);
    } else if (hostile) {
        f.serveRuntime(archive, sums);
        // Chunked with no end in sight, held after a few MiB; or a length far past the cap.
        test::HostedFile file = failure == QLatin1String("announcedTooLarge")
            ? test::HostedFile::generated(200 * 1024 * 1024)
            : test::HostedFile::generated(std::int64_t(1) << 40, test::HostedFile::Framing::Chunked);
        // The hold starts at 3 MiB, beyond the 1 MiB cap, so the cap must act while data still
        // flows. With a hold below the cap the row would wait for the 20-second limit and report a
        // timeout. The announced length is 200 MiB.
        file.pauseAfter = failure == QLatin1String("announcedTooLarge") ? 0 : 3 * 1024 * 1024;
        f.host.serve(failure == QLatin1String("endlessSums") ? QStringLiteral("/dist/v22.12.0/SHASUMS256.txt")
                                                               : archivePath,
                     file);
    } else {
        f.serveRuntime(archive, sums);
    }

    Recorder r(*f.service);
    test::Started running(f.service->run(f.project, QStringLiteral("m"), true));
    // Bounds the wait, so a download that does not give up fails the test instead of blocking it.
    QTRY_VERIFY_WITH_TIMEOUT(running.finished(), 60000);
    const auto *failed = f.service->state().as<ClaudeSetupState::Failed>();
    QVERIFY2(failed, qPrintable(stateText(f.service->state())));
    QCOMPARE(failed->kind, Kind::installationFailed);
    QCOMPARE(failed->message, QStringLiteral("Could not download Node.js."));
    QCOMPARE(failed->recovery, QStringLiteral("Retry"));
    // Tests that there are details before reading them, and prints what was found when the prefix
    // differs.
    QVERIFY2(failed->details && failed->details->startsWith(details), qPrintable(failed->details.value_or("<none>")));
    QCOMPARE(statusText(*f.service), QStringLiteral("detectRuntime=done install=failed verifyLogin=waiting healthCheck=waiting"));
    QCOMPARE(r.progress, (QList<double>{0, 0.1}));
    QVERIFY(!f.service->isRunning());
    // Neither a bad archive nor a node that does not run may reach the runtime folder, and the
    // file that was there before must still be there.
    QVERIFY(!QFileInfo::exists(privateNode()));
    QVERIFY(QFileInfo::exists(Paths::nodeRuntimeDir() + QStringLiteral("/lib/keep.txt")));
    QVERIFY(f.service->needsRuntimeInstall());
    // Releases the transfer the server is still holding.
    if (failure.startsWith(QLatin1String("stall")))
        f.host.resume();
}

void TestClaudeSetupService::pinnedArchiveChecksums_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QByteArray>("sha256");
    QTest::newRow("x64") << "node-v22.12.0-linux-x64.tar.xz"
                         << QByteArray("22982235e1b71fa8850f82edd09cdae7e3f32df1764a9ec298c72d25ef2c164f");
    QTest::newRow("arm64") << "node-v22.12.0-linux-arm64.tar.xz"
                           << QByteArray("8cfd5a8b9afae5a2e0bd86b0148ca31d2589c0ea669c2d0b11c132e35d90ed68");
    // No digest is known for this processor, nor for another version: the lookup goes by the full
    // archive name.
    QTest::newRow("other processor") << "node-v22.12.0-linux-s390x.tar.xz" << QByteArray();
    QTest::newRow("other version") << "node-v22.11.0-linux-x64.tar.xz" << QByteArray();
}

void TestClaudeSetupService::pinnedArchiveChecksums()
{
    QFETCH(QString, archive);
    QFETCH(QByteArray, sha256);
    // An archive without a pin gives no value, which is turned into empty bytes so that one column
    // can express both results.
    QCOMPARE(ClaudeSetupService::pinnedNodeArchiveSha256(archive).value_or(QByteArray()), sha256);
}

// A missing bridge is found after the download and does not undo it: node stays installed and the
// install phase stays done. The renewed look at the runtime is what fails, so detectRuntime goes
// from done to failed.
void TestClaudeSetupService::bridgeMissingAfterDownload()
{
    Fixture f;
    f.bridgePresent = false;
    const QByteArray archive = makeNodeArchive();
    f.serveRuntime(archive, sumsFor(archive));
    Recorder r(*f.service);
    test::await(f.service->run(f.project, QStringLiteral("m"), true));
    QCOMPARE(stateText(f.service->state()),
             QStringLiteral("failed notInstalled Bridge script not found in app bundle. / Reinstall the app / <none>"));
    QVERIFY(QFileInfo(privateNode()).isExecutable());
    QCOMPARE(r.progress, (QList<double>{0, 0.1, 0.15}));
    QCOMPARE(statusText(*f.service), QStringLiteral("detectRuntime=failed install=done verifyLogin=waiting healthCheck=waiting"));
}

void TestClaudeSetupService::sdkInstallFailures_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("details");
    QTest::newRow("exit 1, output on stdout") << "fail" << "npm ERR! network down\n";
    // npm's exit code is not believed alone. It reports success, but the check afterwards still
    // finds no SDK, and since npm printed nothing the details are empty.
    QTest::newRow("exit 0, still missing") << "noop" << "";
    QTest::newRow("hangs") << "hang" << "Command timed out";
}

void TestClaudeSetupService::sdkInstallFailures()
{
    QFETCH(QString, mode);
    QFETCH(QString, details);
    ClaudeSetupServiceOptions options;
    // The fake npm sleeps for 60 seconds in "hang" mode, so one second is enough to show the limit
    // at work; the other modes finish at once.
    options.installLimit = 1s;
    Fixture f(std::move(options));
    f.installNodeLocally();
    // With node and npm already in place there is no download, so the progress goes from 0
    // straight to 0.15.
    writeExecutable(Paths::nodeRuntimeDir() + QStringLiteral("/bin/npm"), kFakeNpm);
    // Reaches the script through the environment that child processes inherit; init() removes it
    // again.
    qputenv("FAKE_NPM_MODE", mode.toUtf8());
    Recorder r(*f.service);
    test::await(f.service->run(f.project, QStringLiteral("m"), true));
    QCOMPARE(stateText(f.service->state()),
             QStringLiteral("failed installationFailed SDK installation failed. / Install runtime for me / ") + details);
    QCOMPARE(r.progress, (QList<double>{0, 0.15}));
    QCOMPARE(statusText(*f.service), QStringLiteral("detectRuntime=done install=failed verifyLogin=waiting healthCheck=waiting"));
    QVERIFY(f.checker->healthCheckCalls.isEmpty());
}

// A check that timed out or crashed says nothing about the SDK: the run stops
// with the reason and offers the quick check again; npm never runs, whether
// installing was allowed or not.
void TestClaudeSetupService::sdkCheckThatCannotRunNeverInstalls_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<bool>("installIfMissing");
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<QString>("reason");
    const QString crashed = QStringLiteral("Node.js was ended by signal 11 (Segmentation fault) before it answered.");
    for (const bool install : {true, false}) {
        const char *how = install ? "install if missing" : "check only";
        // A node that never answers meets a short limit; one that crashes a long one.
        QTest::addRow("hangs, %s", how) << "hang" << install << 500 << "no answer within 0.5 seconds.";
        QTest::addRow("crashes, %s", how) << "crash" << install << 60000 << crashed;
    }
}

void TestClaudeSetupService::sdkCheckThatCannotRunNeverInstalls()
{
    QFETCH(QString, node);
    QFETCH(bool, installIfMissing);
    QFETCH(int, limitMs);
    QFETCH(QString, reason);
    // Uses the real checker, so f.checker is null in this test.
    Fixture f({}, std::nullopt, true, realChecker(std::chrono::milliseconds(limitMs)));
    writeExecutable(privateNode(), nodeWrapper(node));
    // Present so that a wrongly started install would leave its arguments and the marker behind;
    // without an npm the checks on those files would prove nothing.
    writeExecutable(Paths::nodeRuntimeDir() + QStringLiteral("/bin/npm"), kFakeNpm);
    Recorder r(*f.service);
    test::await(f.service->run(f.project, QStringLiteral("m"), installIfMissing));

    QCOMPARE(stateText(f.service->state()), QStringLiteral("failed healthCheckFailed Could not check the Claude SDK: ")
                                                 + reason + QStringLiteral(" / Run quick check / <none>"));
    QCOMPARE(statusText(*f.service),
             QStringLiteral("detectRuntime=failed install=waiting verifyLogin=waiting healthCheck=waiting"));
    QCOMPARE(r.progress, QList<double>{0});
    // One check (a node ended at its limit may not have got to its first line).
    const qsizetype runs = test::wholeLines(f.home.path() + QStringLiteral("/node-runs.txt")).size();
    // A crash must not be retried, so it leaves exactly one line.
    QVERIFY(node == u"hang" ? runs <= 1 : runs == 1);
    QVERIFY(f.npmArguments().isEmpty());
    QVERIFY(!QFileInfo::exists(f.home.path() + QStringLiteral("/sdk-installed")));
    // Not a missing runtime: the screens offer the check again, not the install.
    QVERIFY(!f.service->needsRuntimeInstall());
    QVERIFY(!f.service->needsSignIn());
    QVERIFY(!f.service->isRunning());
}

// npm installed the SDK, and the check after it timed out: the install is not
// called failed, the check says it could not run.
void TestClaudeSetupService::installedSdkWhoseCheckCannotRunIsNoFailedInstall()
{
    Fixture f({}, std::nullopt, true, realChecker(std::chrono::milliseconds(15000)));
    // The first check answers "not installed", which lets the install begin; the fake npm then
    // leaves the marker, and the same node hangs on the second check.
    writeExecutable(privateNode(), nodeWrapper(QStringLiteral("answers until npm ran")));
    writeExecutable(Paths::nodeRuntimeDir() + QStringLiteral("/bin/npm"), kFakeNpm);
    // The check's 15 s pass on this clock once the check after npm has started
    // and taken its deadline; when that happens is not seen from here, so the
    // clock moves on until the run has ended.
    ManualClock clock;
    // In place before the run starts, so the check takes its deadline from the manual clock. That
    // clock stands still until advanced, so the 15 seconds cannot pass by themselves on a slow
    // machine.
    ScopedClockOverride override(clock);
    Recorder r(*f.service);
    test::Started running(f.service->run(f.project, QStringLiteral("m"), true));
    const QString runs = f.home.path() + QStringLiteral("/node-runs.txt");
    // Two lines mean that node was started once before npm and once after it, so the second check
    // is now under way.
    QTRY_COMPARE_WITH_TIMEOUT(test::wholeLines(runs).size(), 2, 60000);
    QVERIFY(!running.finished());
    // A step of 16 seconds exceeds the 15-second limit, so one advance after the deadline was
    // taken is enough. The comma expression advances the clock again each time the condition is
    // polled.
    QTRY_VERIFY_WITH_TIMEOUT((clock.advance(std::chrono::seconds(16)), running.finished()), 60000);

    QCOMPARE(stateText(f.service->state()),
             QStringLiteral("failed healthCheckFailed Could not check the Claude SDK: no answer within 15 seconds. / "
                            "Run quick check / npm finished installing the SDK; the check after it could not run."));
    QVERIFY(!stateText(f.service->state()).contains(QStringLiteral("SDK installation failed.")));
    // Five arguments are one npm call: install, -g, --prefix, the folder and the package. A second
    // attempt would have added five more.
    QCOMPARE(f.npmArguments().size(), 5);
    // The install keeps its "done"; the failure belongs to the runtime check after it.
    QCOMPARE(statusText(*f.service),
             QStringLiteral("detectRuntime=failed install=done verifyLogin=waiting healthCheck=waiting"));
    QCOMPARE(r.progress, (QList<double>{0, 0.15, 0.2}));
    QVERIFY(!f.service->needsRuntimeInstall());
    QVERIFY(!f.service->isRunning());
}

// While a run is in progress, another run() on the same service must return without touching the
// state, the phases or the health check.
void TestClaudeSetupService::secondRunWhileRunningChangesNothing()
{
    Fixture f;
    f.installNodeLocally();
    f.checker->sdkInstalled = true;
    Gate gate;
    f.checker->gate = &gate;
    auto first = f.service->run(f.project, QStringLiteral("m"), false);
    // Waits until the first run is parked at the gate, so the second one is certain to meet a
    // running service.
    QTRY_COMPARE(f.checker->healthCheckCalls.size(), 1);
    QVERIFY(f.service->isRunning());
    // Attached now and not earlier, so whatever it records would come from the second run.
    Recorder r(*f.service);
    // A folder starting with "~" fails validation, so if this run were let through it would show
    // as a failed state.
    test::await(f.service->run(QStringLiteral("~/elsewhere"), QStringLiteral("m"), true));
    QVERIFY(r.progress.isEmpty() && r.states.isEmpty() && r.phases.isEmpty() && r.running.isEmpty());
    // Posted to the event loop, which turns while the next line waits, so the gate opens when the
    // first run can be resumed and awaited.
    QTimer::singleShot(0, &gate, &Gate::opened);
    test::await(std::move(first));
    QCOMPARE(stateText(f.service->state()), QStringLiteral("ready Claude is ready. (ada@example.com)"));
    QCOMPARE(f.checker->healthCheckCalls.size(), 1);
}

// Four separate cases, each with its own fixture and home in its own scope. Sign-in looks for the
// CLI, installs it if it is missing, looks again and then opens the terminal.
void TestClaudeSetupService::signIn()
{
    const QString failedText = QStringLiteral(
        "failed loginRequired Could not install Claude CLI for sign-in. / Sign in to Claude / You can also set "
        "ANTHROPIC_API_KEY in your shell profile as an alternative.");
    {
        // Found at once: the terminal opens, nothing is installed.
        Fixture f;
        f.discovery->answers = {QStringLiteral("/home/u/.nvm/versions/node/v22.12.0/bin/claude")};
        Recorder r(*f.service);
        test::await(f.service->signIn());
        QCOMPARE(f.discovery->opened, QStringList{QStringLiteral("/home/u/.nvm/versions/node/v22.12.0/bin/claude")});
        // With the CLI present there is no "installing" state in between.
        QCOMPARE(r.states, QStringList{QStringLiteral("awaitingLogin")});
        QVERIFY(r.progress.isEmpty() && r.phases.isEmpty() && r.running.isEmpty());
        QVERIFY(f.npmArguments().isEmpty());
    }
    {
        // The override installs, but the CLI still cannot be found.
        int overrideCalls = 0;
        // Captures the counter by reference. The counter is declared before the fixture, so it
        // outlives the service that holds this lambda.
        Fixture f({}, [&]() -> QCoro::Task<bool> {
            ++overrideCalls;
            co_return true;
        });
        Recorder r(*f.service);
        test::await(f.service->signIn());
        QCOMPARE(overrideCalls, 1);
        // The override reported success, but the fake discovery still finds nothing. What counts
        // is the second search, so this ends in the same text as a failed install.
        QCOMPARE(r.states, (QStringList{QStringLiteral("running verifyLogin Installing Claude CLI..."), failedText}));
        QVERIFY(f.discovery->opened.isEmpty());
        QVERIFY(f.service->needsSignIn());
    }
    {
        // Found after the override's install.
        Fixture f({}, []() -> QCoro::Task<bool> { co_return true; });
        // Not found by the first search, found by the one after the install.
        f.discovery->answers = {std::nullopt, QStringLiteral("/opt/claude")};
        Recorder r(*f.service);
        test::await(f.service->signIn());
        QCOMPARE(r.states, (QStringList{QStringLiteral("running verifyLogin Installing Claude CLI..."),
                                        QStringLiteral("awaitingLogin")}));
        QCOMPARE(f.discovery->opened, QStringList{QStringLiteral("/opt/claude")});
        // Sign-in names verifyLogin in its running state but leaves the marks of the setup phases
        // alone.
        QCOMPARE(statusText(*f.service), kAllWaiting);
    }
    {
        // The override fails.
        Fixture f({}, []() -> QCoro::Task<bool> { co_return false; });
        test::await(f.service->signIn());
        QCOMPARE(stateText(f.service->state()), failedText);
    }
}

void TestClaudeSetupService::signInInstallsCLIIntoPrivateRuntime()
{
    // The real discovery finds what npm put into the private runtime's prefix.
    test::ScopedHome home;
    // The runtime holds npm and no node, which is enough here because the fake npm is a shell
    // script.
    writeExecutable(Paths::nodeRuntimeDir() + QStringLiteral("/bin/npm"), kFakeNpm);
    QStringList launches;
    DefaultClaudeBinaryDiscovery::Options discoveryOptions;
    // Answers "nothing", so a claude installed for the user running the tests is not found through
    // the login shell.
    discoveryOptions.resolveViaLoginShell = [](const QString &) { return std::optional<QString>(); };
    discoveryOptions.findTerminal = [] { return std::optional<QString>(QStringLiteral("/usr/bin/xterm")); };
    // Puts the login script into the test's home, which makes the start of its path known for the
    // check below.
    discoveryOptions.temporaryDirectory = home.path();
    // Records the command and claims success, so no terminal is started.
    discoveryOptions.launcher = [&](const QString &program, const QStringList &arguments) {
        launches << program + u' ' + arguments.join(u' ');
        return true;
    };
    // No install override is given, so the service uses its own npm install of the CLI.
    ClaudeSetupService service(std::make_unique<FakeHealthChecker>(),
                               std::make_unique<DefaultClaudeBinaryDiscovery>(discoveryOptions));
    test::await(service.signIn());
    QCOMPARE(stateText(service.state()), QStringLiteral("awaitingLogin"));
    // The CLI is asked for without a version, unlike the SDK, whose version is pinned.
    QCOMPARE(stagedArguments(home.path() + QStringLiteral("/npm-args.txt")),
             (QStringList{QStringLiteral("install"), QStringLiteral("-g"), QStringLiteral("--prefix"),
                          QStringLiteral("<staging>"), QStringLiteral("@anthropic-ai/claude-code")}));
    QCOMPARE(launches.size(), 1);
    // Compares the beginning of the command alone, since the script's name goes on after it.
    QVERIFY(launches[0].startsWith(QStringLiteral("/usr/bin/xterm -e ") + home.path() + QStringLiteral("/tessivane-login-")));
}

void TestClaudeSetupService::needsRuntimeInstallAndSignIn()
{
    Fixture f;
    // Before any run the answer comes from looking for Node.js now: it changes as soon as node is
    // put in place, without a run in between.
    QVERIFY(f.service->needsRuntimeInstall()); // idle, no Node.js
    QVERIFY(!f.service->needsSignIn());
    f.installNodeLocally();
    QVERIFY(!f.service->needsRuntimeInstall());
    QFile::remove(privateNode());

    // A login failure says nothing about the runtime, even with Node.js gone.
    f.checker->result = SDKHealthCheckResult::failure(QStringLiteral("Please login"));
    f.installNodeLocally();
    f.checker->sdkInstalled = true;
    test::await(f.service->run(f.project, QStringLiteral("m"), false));
    // Node.js is removed after the failed run on purpose. The last failure was about the login,
    // and that decides the answer, not a fresh look at the disk.
    QFile::remove(privateNode());
    QVERIFY(f.service->needsSignIn());
    QVERIFY(!f.service->needsRuntimeInstall());
}

// Pages and windows each have a service, but npm runs into the one private prefix
// one at a time: the same install asked twice runs once, another one waits.
void TestClaudeSetupService::installsIntoTheRuntimeOneAtATime()
{
    Fixture f;
    f.installNodeLocally();
    // Notes its start and its end with half a second between them, so two npm runs at the same
    // time would show up as interleaved lines.
    writeExecutable(Paths::nodeRuntimeDir() + QStringLiteral("/bin/npm"), R"(#!/bin/sh
for last; do :; done
echo "start $last" >> "$HOME/npm-runs.txt"
sleep 0.5
echo "end $last" >> "$HOME/npm-runs.txt"
case "$last" in
  @anthropic-ai/claude-agent-sdk*) touch "$HOME/sdk-installed" ;;
  @anthropic-ai/claude-code*) printf '#!/bin/sh\n' > "$HOME/.tessivane/tools/node/bin/claude"; chmod 755 "$HOME/.tessivane/tools/node/bin/claude" ;;
esac
)");
    std::unique_ptr<ClaudeSetupService> other = f.another();
    // Its fake discovery has no answers, so the CLI counts as missing and sign-in goes on to
    // install it. Its final state is not checked, just its place in the order of npm runs.
    std::unique_ptr<ClaudeSetupService> signer = f.another();
    // The three tasks are started before the first is awaited, so they overlap on the one event
    // loop.
    auto first = f.service->run(f.project, QStringLiteral("m"), true);
    auto second = other->run(f.project, QStringLiteral("m"), true);
    auto third = signer->signIn(); // installs the CLI: after the SDK, never beside it
    test::await(std::move(first));
    test::await(std::move(second));
    test::await(std::move(third));
    QCOMPARE(stateText(f.service->state()), QStringLiteral("ready Claude is ready. (ada@example.com)"));
    QCOMPARE(stateText(other->state()), QStringLiteral("ready Claude is ready. (ada@example.com)"));
    QFile runs(f.home.path() + QStringLiteral("/npm-runs.txt"));
    QVERIFY(runs.open(QIODevice::ReadOnly));
    const QString sdk = QStringLiteral("@anthropic-ai/claude-agent-sdk@") + ClaudeSetupService::pinnedSDKVersion();
    // Four lines and not six: the second request for the SDK joined the first, and the CLI install
    // began after the SDK's had ended.
    QCOMPARE(QString::fromUtf8(runs.readAll()).split(u'\n', Qt::SkipEmptyParts),
             (QStringList{QStringLiteral("start ") + sdk, QStringLiteral("end ") + sdk,
                          QStringLiteral("start @anthropic-ai/claude-code"), QStringLiteral("end @anthropic-ai/claude-code")}));
    // Shared by the services in this process, so a job left behind would hold up later installs,
    // including those of the next tests.
    QVERIFY(!RuntimeInstaller::shared().isBusy());
}

// Two runs that both miss Node.js download it once; the second never renames the
// runtime folder from under the first.
void TestClaudeSetupService::nodeDownloadJoined()
{
    Fixture f;
    const QByteArray archive = makeNodeArchive();
    QVERIFY(!archive.isEmpty());
    f.serveRuntime(archive, sumsFor(archive));
    // Carries no pin for the fixture archive, so its run ends in "ready" by joining the first
    // download and not by one of its own.
    std::unique_ptr<ClaudeSetupService> other = f.another();
    auto first = f.service->run(f.project, QStringLiteral("m"), true);
    auto second = other->run(f.project, QStringLiteral("m"), true);
    test::await(std::move(first));
    test::await(std::move(second));
    QCOMPARE(stateText(f.service->state()), QStringLiteral("ready Claude is ready. (ada@example.com)"));
    QCOMPARE(stateText(other->state()), QStringLiteral("ready Claude is ready. (ada@example.com)"));
    // The server counts what was asked for: one archive for two runs.
    QCOMPARE(f.host.requestedPaths().count(QStringLiteral("/dist/v22.12.0/") + ClaudeSetupService::nodeArchiveName()), 1);
    QCOMPARE(QDir(Paths::toolsDir()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"node"});
}

// The page whose run downloads Node.js closes while another waits on that
// download: the other is told it failed, never that Node.js is there.
void TestClaudeSetupService::closedDownloaderFailsItsJoiners()
{
    Fixture f;
    const QByteArray archive = makeNodeArchive();
    f.serveRuntime(archive, sumsFor(archive));
    test::HostedFile held = test::HostedFile::bytes(archive);
    // Keeps the first service in the middle of its download while the second one joins it.
    held.pauseAfter = 10;
    f.host.serve(QStringLiteral("/dist/v22.12.0/") + ClaudeSetupService::nodeArchiveName(), held);
    std::unique_ptr<ClaudeSetupService> other = f.another();
    auto first = f.service->run(f.project, QStringLiteral("m"), true);
    auto second = other->run(f.project, QStringLiteral("m"), true);
    // Waits until the server really holds the transfer, so that closing the service hits a
    // download in progress.
    QTRY_COMPARE(f.host.pausedTransfers(), 1);
    // Destroys the service while its run is suspended. From here on the fixture's checker and
    // discovery pointers must not be used.
    f.service.reset();
    f.host.resume();
    test::await(std::move(second));
    // The run of the closed service must also come to an end, although its service is gone.
    test::await(std::move(first));
    const auto *failed = other->state().as<ClaudeSetupState::Failed>();
    QVERIFY2(failed, qPrintable(stateText(other->state())));
    QCOMPARE(failed->message, QStringLiteral("Could not download Node.js."));
    // The reason handed to the waiting run. It does not take over the download, even though the
    // server is sending again.
    QCOMPARE(failed->details.value_or(QString()), QStringLiteral("The setup was closed."));
    QVERIFY(!QFileInfo::exists(privateNode()));
    // The slot must be freed although the service that held it was closed, or later installs would
    // find it busy.
    QVERIFY(!RuntimeInstaller::shared().isBusy());
}

// No terminal could be opened: the state says so by carrying the command to type.
void TestClaudeSetupService::signInWithoutTerminalShowsTheCommand()
{
    Fixture f;
    // The blank in the path makes the quoting visible: the command must wrap the path in single
    // quotes to work when typed into a shell.
    f.discovery->answers = {QStringLiteral("/opt/claude code/bin/claude")};
    f.discovery->terminalOpens = false;
    test::await(f.service->signIn());
    // Failing to open a terminal is not a failure state: the user can still sign in by hand, so
    // the service waits as it does otherwise.
    QCOMPARE(stateText(f.service->state()), QStringLiteral("awaitingLogin"));
    QCOMPARE(f.service->loginCommand(), QStringLiteral("'/opt/claude code/bin/claude' auth login"));

    // Once a terminal does open, the command from the earlier attempt must be gone.
    f.discovery->terminalOpens = true;
    test::await(f.service->signIn());
    QCOMPARE(f.service->loginCommand(), QString());
}

// The event loop of the QCoreApplication made here drives the network, timers and coroutines,
// without a display. The moc include below is needed because Gate and the test class declare
// Q_OBJECT in this .cpp.
QTEST_GUILESS_MAIN(TestClaudeSetupService)
#include "tst_ClaudeSetupService.moc"
