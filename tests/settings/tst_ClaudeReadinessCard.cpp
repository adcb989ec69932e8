// The readiness card's idle look over what is on disk: the agent SDK counts as
// there only where the bridge would load it whole, judged by the bridge itself,
// which the test also runs for real to hold the card to its answer.
#include "Tessivane/agent/ClaudeCodeRunner.h"
#include "Tessivane/agent/ClaudeSetupService.h"
#include "Tessivane/agent/SDKHealthChecker.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/fleet/BotManager.h"
#include "Tessivane/settings/ClaudeReadinessModel.h"
#include "Tessivane/settings/SettingsViewModel.h"

#include "support/EngineHarness.h"
#include "support/RealBridge.h"
#include "support/SettingsStandIns.h"
#include "support/TestSupport.h"
#include "wizard/RecordingEvents.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTest>

#include <unistd.h>

using namespace tessivane;
using namespace tessivane::test;

namespace {

const QString kChild = QStringLiteral(TESSIVANE_BINARY_DIR "/tessivane_runtime_install_child");
const QString kSdk = QStringLiteral("@anthropic-ai/claude-agent-sdk");

// The stand-in npm: fills the --prefix it is given with the SDK as npm lays it
// out (its package, its entry and manifest, the CLI's per-platform package beside it), notes
// "start" in $NPM_LOG, and ends only once $NPM_RELEASE exists.
const QByteArray kFakeNpm = R"sh(#!/bin/sh
prefix=$4
case "$(uname -m)" in x86_64) arch=x64 ;; aarch64) arch=arm64 ;; *) arch=$(uname -m) ;; esac
modules="$prefix/lib/node_modules/@anthropic-ai"
mkdir -p "$modules/claude-agent-sdk" "$modules/claude-agent-sdk-linux-$arch"
printf '{"name":"@anthropic-ai/claude-agent-sdk","version":"0.3.1","type":"module","main":"sdk.mjs","exports":{".":{"default":"./sdk.mjs"}}}\n' > "$modules/claude-agent-sdk/package.json"
printf 'export function query() {}\n' > "$modules/claude-agent-sdk/sdk.mjs"
printf '{"platforms":{"linux-%s":{"size":10}}}\n' "$arch" > "$modules/claude-agent-sdk/manifest.json"
printf '#!/bin/sh\n' > "$modules/claude-agent-sdk-linux-$arch/claude"
chmod +x "$modules/claude-agent-sdk-linux-$arch/claude"
echo start >> "$NPM_LOG"
while [ ! -e "$NPM_RELEASE" ]; do sleep 0.05; done
)sh";

QString nodeArch()
{
    const QString arch = QSysInfo::currentCpuArchitecture();
    return arch == u"x86_64" ? QStringLiteral("x64") : arch;
}

// A real Node.js at `path`, run from there: node takes its prefix from its own path.
void placeNode(const QString &path)
{
    const QString node = QFileInfo(QStandardPaths::findExecutable(QStringLiteral("node"))).canonicalFilePath();
    QVERIFY2(!node.isEmpty(), "Node.js is installed with the app's dependencies");
    QDir().mkpath(QFileInfo(path).path());
    QFile::remove(path);
    // A hard link costs nothing; a copy where the file system refuses one.
    if (::link(QFile::encodeName(node).constData(), QFile::encodeName(path).constData()) != 0)
        QVERIFY(QFile::copy(node, path));
}

struct Card {
    EngineHarness harness;
    std::unique_ptr<BotManager> manager;
    RecordingEvents events;
    SettingsStandIns standIns;
    FakeAccount account;
    std::unique_ptr<SettingsViewModel> settings;

    Card()
    {
        manager = std::make_unique<BotManager>([] { return true; }, std::make_shared<NetworkAccessFetcher>());
        await(manager->loadBots());
        placeNode(FakeRuntime::node());
    }
    ~Card()
    {
        settings.reset();
        manager->stopAllBots();
    }
    // The window as the app makes it, shown: the card asks the bridge about the
    // SDK. True once its lookup has ended.
    bool show(std::optional<QString> node = std::nullopt, std::optional<QString> bridge = std::nullopt,
              std::chrono::milliseconds sdkCheckLimit = std::chrono::milliseconds(15000))
    {
        SettingsViewModel::Options options = standIns.options();
        options.readiness.sdkCheck = {};
        options.readiness.sdkCheckLimit = sdkCheckLimit;
        if (node)
            options.readiness.findNode = [node] { return node; };
        if (bridge)
            options.readiness.findBridgeScript = [bridge] { return bridge; };
        settings = std::make_unique<SettingsViewModel>(*manager, events, &account, std::move(options));
        QSignalSpy refreshed(settings->readiness(), &ClaudeReadinessModel::runtimeRefreshed);
        settings->windowShown();
        return QTest::qWaitFor([&refreshed] { return !refreshed.isEmpty(); }, 60000);
    }
    ClaudeReadinessModel &card() { return *settings->readiness(); }
};

QString modules() { return Paths::nodeRuntimeDir() + QStringLiteral("/lib/node_modules/"); }

void writeFile(const QString &path, const QByteArray &bytes, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
    file.close();
    if (executable)
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

const QByteArray kCli = "#!/bin/sh\nexit 0\n";

// The SDK in a node_modules folder as a finished install leaves it: its package
// with its entry and manifest.json, the CLI's per-platform package within it. Or
// as it is not: "package.json" (all a killed install left), "no package.json",
// "package.json cut", "no entry", "entry cut", "no CLI", "CLI cut" (executable,
// short of the size the manifest gives), or whole with the CLI's package in the
// node_modules folder above ("CLI above").
void placeSdk(const QString &modulesDir, const QString &state = QString())
{
    const QString package = modulesDir + kSdk;
    const QString arch = nodeArch();
    const QByteArray manifest = QStringLiteral(R"({"platforms":{"linux-%1":{"size":%2},"linux-%1-musl":{"size":%2}}})")
                                    .arg(arch)
                                    .arg(kCli.size())
                                    .toUtf8();
    QByteArray json = R"({"name":"@anthropic-ai/claude-agent-sdk","version":"0.3.1","type":"module","main":"sdk.mjs",)"
                      R"("exports":{".":{"default":"./sdk.mjs"}}})";
    QByteArray entry = "export function query() {}\n";
    if (state == u"package.json cut")
        json.chop(20);
    if (state == u"entry cut")
        entry.chop(6);
    if (state != u"no package.json")
        writeFile(package + QStringLiteral("/package.json"), json);
    if (state == u"package.json")
        return;
    if (state != u"no entry")
        writeFile(package + QStringLiteral("/sdk.mjs"), entry);
    writeFile(package + QStringLiteral("/manifest.json"), manifest);
    if (state == u"no CLI")
        return;
    // npm nests the optional platform package in a global install; "CLI above"
    // is the SDK's dependency hoisted to the node_modules one folder up.
    const QString cliModules = state == u"CLI above"
                                   ? QDir::cleanPath(modulesDir + QStringLiteral("/../../node_modules")) + u'/'
                                   : package + QStringLiteral("/node_modules/");
    writeFile(cliModules + kSdk + QStringLiteral("-linux-") + arch + QStringLiteral("/claude"),
              state == u"CLI cut" ? kCli.left(10) : kCli, true);
}

const QString kReady = QStringLiteral("checkmark.circle.fill|Runtime ready|Node.js and Claude SDK detected. Run a "
                                      "readiness check to verify.");
const QString kAbsent = QStringLiteral(
    "xmark.circle.fill|Runtime not installed|Run guided install to set up Node.js and Claude SDK.");

// A Node.js of the system's kind outside the runtime, and an npm beside it that
// answers `root -g` as npm does: the prefix ~/.npmrc names, else its own. It
// notes each run in ~/npm-runs.log.
const QByteArray kSystemNpm = R"sh(#!/bin/sh
echo "$*" >> "$HOME/npm-runs.log"
[ "$1 $2" = "root -g" ] || exit 1
prefix=$(sed -n 's/^prefix=//p' "$HOME/.npmrc" 2>/dev/null)
[ -n "$prefix" ] || prefix=$(dirname "$0")/..
echo "$prefix/lib/node_modules"
)sh";

QString systemNode() { return Paths::home() + QStringLiteral("/sysnode/bin/node"); }
QString bridgeScript() { return Paths::home() + QStringLiteral("/app/Resources/agent-bridge.js"); }

// The node_modules folders the bridge may load the SDK from, by name.
QString placeDir(const QString &place)
{
    const QString home = Paths::home();
    if (place == u"beside")
        return home + QStringLiteral("/app/Resources/node_modules/");
    if (place == u"above")
        return home + QStringLiteral("/app/node_modules/");
    if (place == u"runtime")
        return modules();
    if (place == u"home")
        return home + QStringLiteral("/.node_modules/");
    if (place == u"prefix")
        return home + QStringLiteral("/sysnode/lib/node_modules/");
    if (place == u"npmrc")
        return home + QStringLiteral("/npm-global/lib/node_modules/");
    return {};
}

QString look(const ClaudeReadinessModel &card)
{
    return QStringList{card.symbol(), card.title(), card.nextStep()}.join(u'|');
}

// The app's own bridge script, copied to a folder of the test's: the node_modules
// folders above it are the test's too.
QString copyBridge()
{
    const QString script = bridgeScript();
    QDir resources(QFileInfo(script).path());
    resources.removeRecursively();
    if (!test::copyRealBridge(resources.path()))
        return {};
    return script;
}

// What the real bridge's sdk_check answers, run by that node as the app runs it.
std::optional<bool> bridgeSaysInstalled(const QString &node, const QString &script)
{
    QProcess bridge;
    bridge.setProcessEnvironment(ClaudeCodeRunner::bridgeEnvironment(QFileInfo(node).absolutePath()));
    bridge.start(node, {script});
    if (!bridge.waitForStarted())
        return std::nullopt;
    bridge.write("{\"type\":\"sdk_check\"}\n");
    bridge.closeWriteChannel();
    if (!bridge.waitForFinished(60000))
        return std::nullopt;
    for (const QByteArray &line : bridge.readAllStandardOutput().split('\n')) {
        const QJsonObject answer = QJsonDocument::fromJson(line).object();
        if (answer.value(QStringLiteral("type")).toString() == u"sdk_check_result")
            return answer.value(QStringLiteral("installed")).toBool();
    }
    return std::nullopt;
}

} // namespace

class TestClaudeReadinessCard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cardTellsWhatTheBridgeLoads_data();
    void cardTellsWhatTheBridgeLoads();
    void installCutShortByAQuitIsNoSdk_data();
    void installCutShortByAQuitIsNoSdk();
    void firstShowKnowsNodeBeforeTheBridgeAnswers_data();
    void firstShowKnowsNodeBeforeTheBridgeAnswers();
    void checkThatCannotRunOffersNoInstall_data();
    void checkThatCannotRunOffersNoInstall();
    void shownAgainAfterAChangeOutsideTheWindow_data();
    void shownAgainAfterAChangeOutsideTheWindow();
};

void TestClaudeReadinessCard::cardTellsWhatTheBridgeLoads_data()
{
    // The node that runs the bridge: the private runtime's ("runtime"), or one of
    // the system's kind outside it ("system"), whose bridge finds the runtime's
    // packages through NODE_PATH.
    QTest::addColumn<QString>("node");
    // Each "place:state" (placeDir, placeSdk; "whole" for a whole one).
    QTest::addColumn<QStringList>("sdks");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("npmAsked");
    const auto row = [](const char *name, const char *node, QStringList sdks, bool installed, bool npmAsked) {
        QTest::newRow(name) << QString::fromLatin1(node) << sdks << installed << npmAsked;
    };
    row("private runtime, whole", "runtime", {"runtime:whole"}, true, false);
    row("private runtime, package.json only", "runtime", {"runtime:package.json"}, false, true);
    row("private runtime, no package.json", "runtime", {"runtime:no package.json"}, false, true);
    row("private runtime, package.json cut", "runtime", {"runtime:package.json cut"}, false, true);
    row("private runtime, no entry", "runtime", {"runtime:no entry"}, false, true);
    row("private runtime, entry cut", "runtime", {"runtime:entry cut"}, false, false);
    row("private runtime, no CLI", "runtime", {"runtime:no CLI"}, false, false);
    row("private runtime, CLI cut", "runtime", {"runtime:CLI cut"}, false, false);
    row("private runtime, CLI package above the SDK", "runtime", {"runtime:CLI above"}, true, false);
    row("a ~/.npmrc prefix, whole", "system", {"npmrc:whole"}, true, true);
    row("a ~/.npmrc prefix, CLI cut", "system", {"npmrc:CLI cut"}, false, true);
    row("NODE_PATH, whole", "system", {"runtime:whole"}, true, false);
    row("NODE_PATH, CLI cut, whole in node's prefix", "system", {"runtime:CLI cut", "prefix:whole"}, false, false);
    row("NODE_PATH, package.json only, whole in node's prefix", "system", {"runtime:package.json", "prefix:whole"},
        true, false);
    row("node's prefix, whole", "system", {"prefix:whole"}, true, false);
    row("node's prefix, entry cut", "system", {"prefix:entry cut"}, false, false);
    row("node's prefix, CLI package above the SDK", "system", {"prefix:CLI above"}, true, false);
    row("node's prefix, package.json only, whole under a ~/.npmrc prefix", "system",
        {"prefix:package.json", "npmrc:whole"}, true, true);
    row("~/.node_modules, whole", "system", {"home:whole"}, true, false);
    row("beside the bridge, whole; the runtime's CLI cut", "system", {"beside:whole", "runtime:CLI cut"}, true, false);
    row("a node_modules above the bridge's folder, whole", "system", {"above:whole"}, true, false);
    row("nowhere", "system", {}, false, true);
}

void TestClaudeReadinessCard::cardTellsWhatTheBridgeLoads()
{
    QFETCH(QString, node);
    QFETCH(QStringList, sdks);
    QFETCH(bool, installed);
    QFETCH(bool, npmAsked);
    Card card;
    const QString nodePath = node == u"runtime" ? FakeRuntime::node() : systemNode();
    placeNode(systemNode());
    for (const QString &bin : {QFileInfo(FakeRuntime::node()).path(), QFileInfo(systemNode()).path()})
        writeFile(bin + QStringLiteral("/npm"), kSystemNpm, true);
    const QString script = copyBridge();
    QVERIFY(!script.isEmpty());
    writeFile(Paths::home() + QStringLiteral("/.npmrc"), "prefix=" + Paths::home().toUtf8() + "/npm-global\n");
    for (const QString &sdk : sdks) {
        const QStringList parts = sdk.split(u':');
        placeSdk(placeDir(parts.at(0)), parts.at(1) == u"whole" ? QString() : parts.at(1));
    }

    QVERIFY(card.show(nodePath, script));
    QCOMPARE(look(card.card()), installed ? kReady : kAbsent);
    // Node.js is there: the Install button shows where the text asks for the guided install.
    QCOMPARE(card.card().showInstall(), !installed);
    // npm runs only when no earlier place holds the SDK.
    QCOMPARE(wholeLines(Paths::home() + QStringLiteral("/npm-runs.log")).contains("root -g"), npmAsked);
    QCOMPARE(bridgeSaysInstalled(nodePath, script), std::optional<bool>(installed));
}

void TestClaudeReadinessCard::installCutShortByAQuitIsNoSdk_data()
{
    QTest::addColumn<bool>("quit");
    QTest::addColumn<QString>("expected");
    QTest::newRow("install ran to its end") << false << kReady;
    QTest::newRow("quit mid-install") << true << kAbsent;
}

void TestClaudeReadinessCard::installCutShortByAQuitIsNoSdk()
{
    QFETCH(bool, quit);
    QFETCH(QString, expected);
    Card card;
    const QString npm = Paths::home() + QStringLiteral("/npm");
    writeFile(npm, kFakeNpm, true);
    const QString log = Paths::home() + QStringLiteral("/npm.log");
    const QString release = Paths::home() + QStringLiteral("/release");

    // The app's install, in a process of its own; "quit" on its input is the app's quit.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NPM_LOG"), log);
    environment.insert(QStringLiteral("NPM_RELEASE"), release);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(kChild, {npm, kSdk + QStringLiteral("@0.3.1")});
    QVERIFY(child.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(wholeLines(log).contains("start"), 60000);
    if (quit)
        child.write("quit\n");
    else
        writeFile(release, "");
    QTRY_COMPARE_WITH_TIMEOUT(child.state(), QProcess::NotRunning, 60000);
    QVERIFY2(child.readAll().contains("done "), "the install did not report its end");
    writeFile(release, ""); // a stand-in npm the quit missed ends too

    QVERIFY(card.show(std::nullopt, copyBridge()));
    QCOMPARE(look(card.card()), expected);
    // Node.js is there: the Install button shows where the text asks for the guided install.
    QCOMPARE(card.card().showInstall(), expected == kAbsent);
}

void TestClaudeReadinessCard::firstShowKnowsNodeBeforeTheBridgeAnswers_data()
{
    QTest::addColumn<bool>("whole");
    QTest::addColumn<QString>("answered");
    QTest::newRow("whole SDK") << true << kReady;
    QTest::newRow("no SDK") << false << kAbsent;
}

void TestClaudeReadinessCard::firstShowKnowsNodeBeforeTheBridgeAnswers()
{
    QFETCH(bool, whole);
    QFETCH(QString, answered);
    Card card;
    if (whole)
        placeSdk(modules());
    const QString script = copyBridge();
    QVERIFY(!script.isEmpty());

    // The bridge's own check, held until the test says go.
    SettingsGate go;
    SettingsViewModel::Options options = card.standIns.options();
    options.readiness.findNode = [] { return std::optional<QString>(FakeRuntime::node()); };
    options.readiness.findBridgeScript = [script] { return std::optional<QString>(script); };
    options.readiness.sdkCheck = [&go](QString node, QString bridgeScript) -> QCoro::Task<SDKCheckOutcome> {
        co_await qCoro(&go, &SettingsGate::opened);
        co_return co_await ClaudeReadinessModel::bridgeSdkCheck(node, bridgeScript, std::chrono::minutes(1));
    };
    card.settings = std::make_unique<SettingsViewModel>(*card.manager, card.events, &card.account, std::move(options));
    QSignalSpy refreshed(&card.card(), &ClaudeReadinessModel::runtimeRefreshed);
    card.settings->windowShown();

    // Node.js and the bridge are known at once; the SDK is not yet.
    QCOMPARE(look(card.card()),
             QStringLiteral("clock|Checking Claude SDK...|Node.js detected. Looking for the Claude SDK..."));
    QCOMPARE(card.card().tone(), QStringLiteral("brand"));
    QVERIFY(!card.card().showInstall());
    QVERIFY(card.card().buttonsEnabled());
    QVERIFY(refreshed.isEmpty());

    Q_EMIT go.opened();
    QTRY_VERIFY_WITH_TIMEOUT(!refreshed.isEmpty(), 60000);
    QCOMPARE(look(card.card()), answered);
    QCOMPARE(card.card().showInstall(), !whole);

    // Shown again: the SDK is being checked again until the bridge answers anew;
    // its last answer may be stale by now.
    refreshed.clear();
    card.settings->windowShown();
    QCOMPARE(look(card.card()),
             QStringLiteral("clock|Checking Claude SDK...|Node.js detected. Looking for the Claude SDK..."));
    QVERIFY(!card.card().showInstall());
    Q_EMIT go.opened();
    QTRY_VERIFY_WITH_TIMEOUT(!refreshed.isEmpty(), 60000);
    QCOMPARE(look(card.card()), answered);
}

// The app's node wrapped as on a slow or broken machine; the SDK whole. The card
// says it could not check, and why, and offers the check again, never the install;
// the check it runs says the same.
void TestClaudeReadinessCard::checkThatCannotRunOffersNoInstall_data()
{
    QTest::addColumn<QByteArray>("wrapper");
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<QString>("reason");
    QTest::newRow("starts past its limit") << QByteArray("sleep 600\nexec \"$REAL_NODE\" \"$@\"\n") << 500
                                           << QStringLiteral("no answer within 0.5 seconds.");
    QTest::newRow("dies of SIGSEGV") << QByteArray("ulimit -c 0\nkill -SEGV $$\n") << 60000
                                     << QStringLiteral("Node.js was ended by signal 11 (Segmentation fault) before it "
                                                       "answered.");
}

void TestClaudeReadinessCard::checkThatCannotRunOffersNoInstall()
{
    QFETCH(QByteArray, wrapper);
    QFETCH(int, limitMs);
    QFETCH(QString, reason);
    Card card;
    placeSdk(modules());
    const QString script = copyBridge();
    QVERIFY(!script.isEmpty());
    const QString wrapped = Paths::home() + QStringLiteral("/slow/bin/node");
    writeFile(wrapped, "#!/bin/sh\n" + wrapper, true);
    qputenv("REAL_NODE", FakeRuntime::node().toLocal8Bit());
    // The bridge under the real node says the SDK is whole.
    QCOMPARE(bridgeSaysInstalled(FakeRuntime::node(), script), std::optional<bool>(true));

    const auto limit = std::chrono::milliseconds(limitMs);
    QVERIFY(card.show(wrapped, script, limit));
    const QString message = QStringLiteral("Could not check the Claude SDK: ") + reason;
    QCOMPARE(look(card.card()),
             QStringLiteral("exclamationmark.triangle.fill|") + message + QStringLiteral("|Next step: Run Check"));
    QCOMPARE(card.card().tone(), QStringLiteral("warning"));
    QVERIFY(!card.card().showInstall());
    QVERIFY(!card.card().showSignIn());
    QVERIFY(card.card().buttonsEnabled());

    // Run Check: the window's own run asks the same node, and says the same.
    SettingsViewModel::Options options = card.standIns.options();
    options.readiness.sdkCheck = {};
    options.readiness.sdkCheckLimit = limit;
    options.readiness.findNode = [wrapped] { return std::optional<QString>(wrapped); };
    options.readiness.findBridgeScript = [script] { return std::optional<QString>(script); };
    options.makeSetupService = [wrapped, script, limit] {
        SDKHealthChecker::Options checkerOptions;
        checkerOptions.locator = BridgeLocator::fixed(wrapped, script);
        checkerOptions.sdkCheckLimit = limit;
        ClaudeSetupServiceOptions serviceOptions;
        serviceOptions.findNode = [wrapped] { return std::optional<QString>(wrapped); };
        serviceOptions.findBridgeScript = [script] { return std::optional<QString>(script); };
        serviceOptions.nodeDistUrl = QStringLiteral("http://127.0.0.1:9/dist/");
        return std::make_unique<ClaudeSetupService>(std::make_unique<SDKHealthChecker>(checkerOptions),
                                                    std::make_unique<ScriptedDiscovery>(), std::nullopt,
                                                    std::move(serviceOptions));
    };
    card.settings = std::make_unique<SettingsViewModel>(*card.manager, card.events, &card.account, std::move(options));
    QSignalSpy finished(&card.card(), &ClaudeReadinessModel::actionFinished);
    card.card().runCheck();
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 120000);
    QCOMPARE(look(card.card()),
             QStringLiteral("exclamationmark.triangle.fill|") + message + QStringLiteral("|Next step: Run quick check"));
    QVERIFY(!card.card().showInstall());
    QVERIFY(card.card().buttonsEnabled());
}

// The SDK installed or removed while the window was hidden: shown again, the card
// never offers what the old answer called for while the bridge is asked anew.
void TestClaudeReadinessCard::shownAgainAfterAChangeOutsideTheWindow_data()
{
    QTest::addColumn<bool>("wholeBefore");
    // Whether Run Check ran before the window was hidden (its failure then stands).
    QTest::addColumn<bool>("checked");
    QTest::newRow("installed outside the window") << false << false;
    QTest::newRow("removed outside the window") << true << false;
    QTest::newRow("installed outside the window after a check found it missing") << false << true;
}

void TestClaudeReadinessCard::shownAgainAfterAChangeOutsideTheWindow()
{
    QFETCH(bool, wholeBefore);
    QFETCH(bool, checked);
    Card card;
    if (wholeBefore)
        placeSdk(modules());
    const QString script = copyBridge();
    QVERIFY(!script.isEmpty());
    SettingsGate go;
    SettingsViewModel::Options options = card.standIns.options();
    options.readiness.findNode = [] { return std::optional<QString>(FakeRuntime::node()); };
    options.readiness.findBridgeScript = [script] { return std::optional<QString>(script); };
    // The window's run asks the same bridge.
    options.makeSetupService = [script] {
        SDKHealthChecker::Options checkerOptions;
        checkerOptions.locator = BridgeLocator::fixed(FakeRuntime::node(), script);
        checkerOptions.sdkCheckLimit = std::chrono::minutes(1);
        ClaudeSetupServiceOptions serviceOptions;
        serviceOptions.findNode = [] { return std::optional<QString>(FakeRuntime::node()); };
        serviceOptions.findBridgeScript = [script] { return std::optional<QString>(script); };
        serviceOptions.nodeDistUrl = QStringLiteral("http://127.0.0.1:9/dist/");
        return std::make_unique<ClaudeSetupService>(std::make_unique<SDKHealthChecker>(checkerOptions),
                                                    std::make_unique<ScriptedDiscovery>(), std::nullopt,
                                                    std::move(serviceOptions));
    };
    options.readiness.sdkCheck = [&go](QString node, QString bridgeScript) -> QCoro::Task<SDKCheckOutcome> {
        co_await qCoro(&go, &SettingsGate::opened);
        co_return co_await ClaudeReadinessModel::bridgeSdkCheck(node, bridgeScript, std::chrono::minutes(1));
    };
    card.settings = std::make_unique<SettingsViewModel>(*card.manager, card.events, &card.account, std::move(options));
    QSignalSpy refreshed(&card.card(), &ClaudeReadinessModel::runtimeRefreshed);
    card.settings->windowShown();
    Q_EMIT go.opened();
    QTRY_VERIFY_WITH_TIMEOUT(!refreshed.isEmpty(), 60000);
    QCOMPARE(look(card.card()), wholeBefore ? kReady : kAbsent);
    QCOMPARE(card.card().showInstall(), !wholeBefore);
    if (checked) {
        QSignalSpy finished(&card.card(), &ClaudeReadinessModel::actionFinished);
        card.card().runCheck();
        // The run ends, and the lookup after it waits for the gate.
        QTRY_VERIFY_WITH_TIMEOUT(!card.card().isRunning() && card.card().tone() == u"warning", 60000);
        Q_EMIT go.opened();
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 60000);
        QCOMPARE(card.card().title(), QStringLiteral("Claude Agent SDK is not installed."));
        QVERIFY(card.card().showInstall());
    }

    // Hidden; the SDK comes or goes; shown again.
    if (wholeBefore)
        QVERIFY(QDir(modules() + kSdk).removeRecursively());
    else
        placeSdk(modules());
    refreshed.clear();
    card.settings->windowShown();
    QCOMPARE(look(card.card()),
             QStringLiteral("clock|Checking Claude SDK...|Node.js detected. Looking for the Claude SDK..."));
    QVERIFY(!card.card().showInstall());
    QVERIFY(card.card().buttonsEnabled());
    Q_EMIT go.opened();
    QTRY_VERIFY_WITH_TIMEOUT(!refreshed.isEmpty(), 60000);
    QCOMPARE(look(card.card()), wholeBefore ? kAbsent : kReady);
    QCOMPARE(card.card().showInstall(), wholeBefore);
}

QTEST_MAIN(TestClaudeReadinessCard)
#include "tst_ClaudeReadinessCard.moc"
