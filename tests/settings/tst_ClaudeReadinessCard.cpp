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
    // The window as the app makes it: the card looks on disk for the SDK.
    ClaudeReadinessModel &shown()
    {
        SettingsViewModel::Options options = standIns.options();
        options.readiness.sdkInstalled = {};
        settings = std::make_unique<SettingsViewModel>(*manager, events, &account, std::move(options));
        settings->windowShown();
        return *settings->readiness();
    }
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

// The SDK in the runtime as a finished install leaves it, less what `missing` names.
void placeSdk(const QString &missing)
{
    const QString package = modules() + kSdk;
    QByteArray json = R"({"name":"@anthropic-ai/claude-agent-sdk","version":"0.3.1","type":"module","main":"sdk.mjs"})";
    if (missing == u"package.json end")
        json.chop(20);
    if (missing != u"package.json")
        writeFile(package + QStringLiteral("/package.json"), json);
    if (missing != u"entry")
        writeFile(package + QStringLiteral("/sdk.mjs"), "export function query() {}\n");
    if (missing != u"cli")
        writeFile(modules() + kSdk + QStringLiteral("-linux-") + nodeArch() + QStringLiteral("/claude"), "#!/bin/sh\n",
                  true);
}

const QString kReady = QStringLiteral("checkmark.circle.fill|Runtime ready|Node.js and Claude SDK detected. Run a "
                                      "readiness check to verify.");
const QString kAbsent = QStringLiteral(
    "xmark.circle.fill|Runtime not installed|Run guided install to set up Node.js and Claude SDK.");

QString look(const ClaudeReadinessModel &card)
{
    return QStringList{card.symbol(), card.title(), card.nextStep()}.join(u'|');
}

} // namespace

class TestClaudeReadinessCard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sdkCountsOnlyWhenWhole_data();
    void sdkCountsOnlyWhenWhole();
    void installCutShortByAQuitIsNoSdk_data();
    void installCutShortByAQuitIsNoSdk();
};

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
    QCOMPARE(look(card.shown()), expected);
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

    QCOMPARE(look(card.shown()), expected);
}

QTEST_MAIN(TestClaudeReadinessCard)
#include "tst_ClaudeReadinessCard.moc"
