// The readiness card's idle look over what is on disk: the agent SDK counts as
// there only where it stands installed whole, also after an install into the
// private runtime that a quit cut short.
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/fleet/BotManager.h"
#include "Tessivane/settings/ClaudeReadinessModel.h"
#include "Tessivane/settings/SettingsViewModel.h"

#include "support/EngineHarness.h"
#include "support/SettingsStandIns.h"
#include "support/TestSupport.h"
#include "wizard/RecordingEvents.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;

namespace {

const QString kChild = QStringLiteral(TESSIVANE_BINARY_DIR "/tessivane_runtime_install_child");
const QString kSdk = QStringLiteral("@anthropic-ai/claude-agent-sdk");

// The stand-in npm: fills the --prefix it is given with the SDK as npm lays it
// out (its package, its entry, the CLI's per-platform package beside it), notes
// "start" in $NPM_LOG, and ends only once $NPM_RELEASE exists.
const QByteArray kFakeNpm = R"sh(#!/bin/sh
prefix=$4
case "$(uname -m)" in x86_64) arch=x64 ;; aarch64) arch=arm64 ;; *) arch=$(uname -m) ;; esac
modules="$prefix/lib/node_modules/@anthropic-ai"
mkdir -p "$modules/claude-agent-sdk" "$modules/claude-agent-sdk-linux-$arch"
printf '{"name":"@anthropic-ai/claude-agent-sdk","version":"0.3.1","type":"module","main":"sdk.mjs","exports":{".":{"default":"./sdk.mjs"}}}\n' > "$modules/claude-agent-sdk/package.json"
printf 'export function query() {}\n' > "$modules/claude-agent-sdk/sdk.mjs"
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
        standIns.runtime.installNode();
    }
    ~Card()
    {
        settings.reset();
        manager->stopAllBots();
    }
    // The window as the app makes it, shown: the card looks on disk for the SDK.
    // True once its lookup has ended.
    bool show(std::optional<QString> node = std::nullopt, std::optional<QString> bridge = std::nullopt)
    {
        SettingsViewModel::Options options = standIns.options();
        options.readiness.sdkInstalled = {};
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

// The SDK in a node_modules folder (the runtime's unless named) as a finished
// install leaves it, less what `missing` names.
void placeSdk(const QString &missing, const QString &modulesDir = modules())
{
    const QString package = modulesDir + kSdk;
    QByteArray json = R"({"name":"@anthropic-ai/claude-agent-sdk","version":"0.3.1","type":"module","main":"sdk.mjs"})";
    if (missing == u"package.json end")
        json.chop(20);
    if (missing != u"package.json")
        writeFile(package + QStringLiteral("/package.json"), json);
    if (missing != u"entry")
        writeFile(package + QStringLiteral("/sdk.mjs"), "export function query() {}\n");
    if (missing != u"cli")
        writeFile(modulesDir + kSdk + QStringLiteral("-linux-") + nodeArch() + QStringLiteral("/claude"), "#!/bin/sh\n",
                  true);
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

} // namespace

class TestClaudeReadinessCard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void firstSdkTheBridgeFindsDecides_data();
    void firstSdkTheBridgeFindsDecides();
    void sdkCountsOnlyWhenWhole_data();
    void sdkCountsOnlyWhenWhole();
    void installCutShortByAQuitIsNoSdk_data();
    void installCutShortByAQuitIsNoSdk();
};

void TestClaudeReadinessCard::firstSdkTheBridgeFindsDecides_data()
{
    // Each "place:whole" or "place:partial" (package.json and entry, no CLI).
    QTest::addColumn<QStringList>("sdks");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("npmAsked");
    QTest::newRow("whole under ~/.node_modules") << QStringList{QStringLiteral("home:whole")} << kReady << false;
    QTest::newRow("whole under a ~/.npmrc prefix") << QStringList{QStringLiteral("npmrc:whole")} << kReady << true;
    QTest::newRow("partial in the private runtime, whole in node's prefix")
        << QStringList{QStringLiteral("runtime:partial"), QStringLiteral("prefix:whole")} << kAbsent << false;
    QTest::newRow("whole beside the bridge, partial in the private runtime")
        << QStringList{QStringLiteral("beside:whole"), QStringLiteral("runtime:partial")} << kReady << false;
    QTest::newRow("whole in a node_modules above the bridge's folder")
        << QStringList{QStringLiteral("above:whole")} << kReady << false;
    QTest::newRow("nowhere") << QStringList{} << kAbsent << true;
}

void TestClaudeReadinessCard::firstSdkTheBridgeFindsDecides()
{
    QFETCH(QStringList, sdks);
    QFETCH(QString, expected);
    QFETCH(bool, npmAsked);
    Card card;
    writeFile(systemNode(), "#!/bin/sh\necho v22.12.0\n", true);
    writeFile(QFileInfo(systemNode()).path() + QStringLiteral("/npm"), kSystemNpm, true);
    writeFile(bridgeScript(), "");
    writeFile(Paths::home() + QStringLiteral("/.npmrc"),
              "prefix=" + Paths::home().toUtf8() + "/npm-global\n");
    for (const QString &sdk : sdks) {
        const QStringList parts = sdk.split(u':');
        placeSdk(parts.at(1) == u"whole" ? QString() : QStringLiteral("cli"), placeDir(parts.at(0)));
    }

    QVERIFY(card.show(systemNode(), bridgeScript()));
    QCOMPARE(look(card.card()), expected);
    QCOMPARE(wholeLines(Paths::home() + QStringLiteral("/npm-runs.log")).contains("root -g"), npmAsked);
}

void TestClaudeReadinessCard::sdkCountsOnlyWhenWhole_data()
{
    QTest::addColumn<QString>("missing"); // empty: nothing; "all": no SDK at all
    QTest::addColumn<QString>("expected");
    QTest::newRow("whole") << QString() << kReady;
    QTest::newRow("not installed") << QStringLiteral("all") << kAbsent;
    QTest::newRow("no package.json") << QStringLiteral("package.json") << kAbsent;
    QTest::newRow("package.json cut short") << QStringLiteral("package.json end") << kAbsent;
    QTest::newRow("no entry") << QStringLiteral("entry") << kAbsent;
    QTest::newRow("no CLI for this machine") << QStringLiteral("cli") << kAbsent;
}

void TestClaudeReadinessCard::sdkCountsOnlyWhenWhole()
{
    QFETCH(QString, missing);
    QFETCH(QString, expected);
    Card card;
    if (missing != u"all")
        placeSdk(missing);
    QVERIFY(card.show());
    QCOMPARE(look(card.card()), expected);
    // Node.js is there: the Install button shows where the text asks for the guided install.
    QCOMPARE(card.card().showInstall(), expected == kAbsent);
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

    QVERIFY(card.show());
    QCOMPARE(look(card.card()), expected);
    // Node.js is there: the Install button shows where the text asks for the guided install.
    QCOMPARE(card.card().showInstall(), expected == kAbsent);
}

QTEST_MAIN(TestClaudeReadinessCard)
#include "tst_ClaudeReadinessCard.moc"
