// The first run as a Linux user meets it, through the whole app's window: Node.js
// comes from the system (a node outside the app's folder, /usr/bin/node), and the
// agent SDK is not installed anywhere. The readiness page installs the pinned SDK
// from npm into the app's private runtime and reaches Ready with the real bridge;
// a voice download that fails leads back to the voice method page and another
// choice; Back from the readiness page lands on the last page with a choice; and a
// wizard opened with "+" is left with Cancel (and Escape) for the dashboard, its
// bot still online.
//
// Around it: the stand-in sign-in backend, the loopback Bot API, a loopback model
// host for the speech files, and a loopback stand-in of the model service for the
// agent CLI. npm reaches the registry; its cache is shared by the build.
#include "Tessivane/account/BackendConfiguration.h"
#include "Tessivane/agent/ClaudeCodeRunner.h"
#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/app/AppShell.h"
#include "Tessivane/app/Application.h"
#include "Tessivane/base/Keychain.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/base/Settings.h"
#include "Tessivane/fleet/BotManager.h"
#include "Tessivane/wizard/ClaudeSetupStepModel.h"
#include "Tessivane/wizard/WizardHost.h"

#include "Tessivane/voice/PiperSetup.h"
#include "Tessivane/voice/WhisperSetup.h"

#include "support/AnimationsAtRest.h"
#include "support/FakeBotApiServer.h"
#include "support/FakeMessagesApi.h"
#include "support/RealBridge.h"
#include "support/SpeechSetupFixture.h"
#include "support/StandInBackend.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

using namespace tessivane;
using namespace tessivane::test;

namespace {

const QString kToken = QStringLiteral("123456789:AAH-fakeSecretTokenForTests_0123456789");
const QString kVoicePath =
    QStringLiteral("/rhasspy/piper-voices/resolve/v1.0.0/en/en_US/libritts_r/medium/en_US-libritts_r-medium.onnx");
const QString kSessionKey = QStringLiteral("sb-localhost-auth-token");

void forgetSession()
{
    await(Keychain::remove(kSessionKey, QString::fromLatin1(BackendConfiguration::kKeychainService)));
}

class Browser : public QObject {
    Q_OBJECT
public:
    QStringList opened;
    ~Browser() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }
public Q_SLOTS:
    void open(const QUrl &url) { opened << url.toString(); }
};

} // namespace

class TestAppFirstRun : public QObject {
    Q_OBJECT

    QQuickWindow *m_window = nullptr;

    static void collect(QQuickItem *under, const QString &name, QList<QQuickItem *> &found)
    {
        for (QQuickItem *child : under->childItems()) {
            if (child->objectName() == name)
                found << child;
            collect(child, name, found);
        }
    }

    // The one shown item of that name: on the page that came in, not one going out.
    QQuickItem *shown(const QString &name) const
    {
        QQuickItem *found = nullptr;
        QList<QQuickItem *> items;
        collect(m_window->contentItem(), name, items);
        for (QQuickItem *item : items) {
            if (!item->isVisible() || item->width() <= 0 || item->height() <= 0)
                continue;
            bool leaving = false;
            for (QQuickItem *up = item; up; up = up->parentItem()) {
                if (up->opacity() == 0.0 || !up->isEnabled())
                    leaving = true;
            }
            if (!leaving)
                found = item;
        }
        return found;
    }

    bool waitShown(const QString &name, int timeoutMs = 15000) const
    {
        const bool ok = QTest::qWaitFor([&] { return shown(name) != nullptr; }, timeoutMs);
        if (!ok)
            qWarning() << "not shown:" << name;
        return ok;
    }

    // A click in the middle of the item once the page's entrance has settled where it lands.
    bool click(const QString &name)
    {
        if (!waitShown(name) || !waitForAnimationsAtRest(m_window))
            return false;
        QQuickItem *item = shown(name);
        if (!item)
            return false;
        QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        const QRectF inside(QPointF(0, 0), m_window->size());
        for (int turn = 0; turn < 20 && !inside.contains(centre); ++turn) {
            const QPointF middle(m_window->width() / 2.0, m_window->height() / 2.0);
            QWheelEvent wheel(middle, m_window->mapToGlobal(middle), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(m_window, &wheel);
            if (!waitForAnimationsAtRest(m_window))
                return false;
            centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        }
        if (!inside.contains(centre)) {
            qWarning() << name << "lies outside the window at" << centre;
            return false;
        }
        QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        return true;
    }

    bool type(const QString &name, const QString &text)
    {
        if (!waitShown(name))
            return false;
        QQuickItem *field = shown(name);
        QList<QQuickItem *> inputs;
        collect(field, QStringLiteral("fieldInput"), inputs);
        QString target = name;
        if (!inputs.isEmpty()) {
            inputs.first()->setObjectName(name + QStringLiteral("-input"));
            target = inputs.first()->objectName();
        }
        if (!click(target))
            return false;
        for (const QChar character : text)
            QTest::keyClick(m_window, character.toLatin1());
        return true;
    }

    // The screen shot as it stays once its entrance and every change have landed.
    void save(const QString &name)
    {
        QVERIFY(waitForAnimationsAtRest(m_window));
        const QString path = artifactsDir() + QStringLiteral("/app-first-run-") + name + QStringLiteral(".png");
        QVERIFY(m_window->grabWindow().save(path));
    }

private Q_SLOTS:
    void initTestCase() { QQuickStyle::setStyle(QStringLiteral("Basic")); }
    void linuxUserFirstRun();
};

void TestAppFirstRun::linuxUserFirstRun()
{
    // Node.js from the system, as Debian's package installs it; nothing of the
    // agent runtime in the app's folder.
    const std::optional<QString> node = ClaudeCodeRunner::findNode();
    if (!node || node->startsWith(Paths::home()))
        QSKIP("no Node.js outside the app's folder on this machine");
    if (!QFileInfo(QFileInfo(*node).absolutePath() + QStringLiteral("/npm")).isExecutable())
        QSKIP("no npm beside the system's Node.js");
    QVERIFY(!QFileInfo::exists(Paths::nodeRuntimeDir()));

    // The world: HOME, resources with the real bridge (no SDK beside it), the
    // voice release and its model on the model host; no whisper-cli.
    SpeechSetupFixture world;
    QVERIFY(world.isValid());
    world.placeExecutable(QStringLiteral("system/ffmpeg"));
    QVERIFY(!world.placePiperRelease(QStringLiteral("helpers/")).isEmpty());
    HostedFile voiceModel = HostedFile::generated(PiperSetup::kModelMinBytes);
    voiceModel.chunkSize = 1024 * 1024;
    world.host().serve(kVoicePath, voiceModel);
    world.host().serve(kVoicePath + QStringLiteral(".json"), HostedFile::bytes(kPiperVoiceConfig));
    const QString resources = qEnvironmentVariable("TESSIVANE_RESOURCES");
    QVERIFY(copyRealBridge(resources));
    const QString project = world.home() + QStringLiteral("/work/shop");
    QVERIFY(QDir().mkpath(project));

    // The model service the agent CLI talks to, and a key for it: the health check
    // reports the key as the account.
    QTemporaryDir work;
    QFile script(work.filePath(QStringLiteral("script.json")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(R"({"replies":[]})");
    script.close();
    QProcess api;
    const std::optional<int> port = startFakeMessagesApi(api, *node, script.fileName());
    QVERIFY(port);
    auto closeApi = qScopeGuard([&api] {
        api.closeWriteChannel();
        if (!api.waitForFinished(3000))
            api.kill();
        api.waitForFinished(1000);
    });
    QVERIFY(QDir(world.home()).mkpath(QStringLiteral(".claude")));
    QFile settings(world.home() + QStringLiteral("/.claude/settings.json"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write(QByteArray::fromStdString(Json{{"env", {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(*port)},
                                                           {"ANTHROPIC_API_KEY", "test-key"},
                                                           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}}}.dump()));
    settings.close();
    qputenv("ANTHROPIC_API_KEY", "test-key");
    auto forgetKey = qScopeGuard([] { qunsetenv("ANTHROPIC_API_KEY"); });

    Browser browser;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));

    FakeBotApiServer telegram;
    QVERIFY(telegram.listen());
    telegram.setMaxHold(std::chrono::milliseconds(500));
    qputenv(Settings::kTelegramApiUrl, telegram.baseUrl().toUtf8());
    telegram.setDefaultReply(QStringLiteral("getMe"),
                             FakeReply::ok(Json{{"id", 7012345678}, {"is_bot", true}, {"first_name", "Helper"},
                                                {"username", "helper_bot"}}));

    StandInBackend backend;
    QVERIFY(backend.isRunning());
    QUrl backendUrl = backend.url();
    backendUrl.setHost(QStringLiteral("localhost"));
    qputenv("SUPABASE_URL", backendUrl.toString().toUtf8());
    qputenv("SUPABASE_ANON_KEY", StandInBackend::kAnonKey);
    forgetSession();
    auto cleanEnvironment = qScopeGuard([] {
        forgetSession();
        qunsetenv("SUPABASE_URL");
        qunsetenv("SUPABASE_ANON_KEY");
        qunsetenv("XDG_RUNTIME_DIR");
        qunsetenv(Settings::kTelegramApiUrl);
    });

    MockAnalyticsTracking analytics;
    Application::Options options;
    options.systemBus = QDBusConnection(QStringLiteral("no bus"));
    auto application = std::make_unique<Application>(analytics, options);
    QCOMPARE(application->start({QStringLiteral("tessivane")}), Application::Start::Running);
    AppShell &shell = *application->shell();
    m_window = application->mainWindow();
    QVERIFY(m_window);
    QVERIFY(QTest::qWaitForWindowExposed(m_window));

    // Signed in through the browser and a second copy of the app.
    QTRY_COMPARE_WITH_TIMEOUT(shell.router()->screen(), ScreenRouter::Screen::Auth, 15000);
    QVERIFY(click(QStringLiteral("googleButton")));
    QTRY_VERIFY_WITH_TIMEOUT(!browser.opened.isEmpty(), 10000);
    const QString callback = backend.browse(QUrl(browser.opened.constFirst()));
    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    second.setProcessEnvironment(environment);
    second.start(QStringLiteral(TESSIVANE_BINARY_DIR "/tessivane"), {callback});
    QVERIFY(second.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 60000);

    // The wizard with the defaults a Linux user meets.
    QTRY_COMPARE_WITH_TIMEOUT(shell.router()->screen(), ScreenRouter::Screen::Wizard, 20000);
    WizardHost *wizard = shell.wizard();
    QVERIFY(wizard);
    QVERIFY(!wizard->cancelAllowed()); // the first bot: nowhere to go back to
    WizardState &state = *wizard->state();
    const auto reach = [&](WizardStep step, int timeoutMs = 30000) {
        return QTest::qWaitFor([&] { return state.currentStep() == step && !state.transitioning(); }, timeoutMs);
    };
    QVERIFY(click(QStringLiteral("continueButton")));
    QVERIFY(reach(WizardStep::token));
    QVERIFY(type(QStringLiteral("tokenField"), kToken));
    QVERIFY(click(QStringLiteral("verifyButton")));
    QTRY_VERIFY_WITH_TIMEOUT(state.isTokenVerified(), 15000);
    QVERIFY(click(QStringLiteral("continueButton")));
    QVERIFY(reach(WizardStep::project));
    QVERIFY(type(QStringLiteral("pathInput"), project));
    QVERIFY(click(QStringLiteral("continueButton")));
    QVERIFY(reach(WizardStep::profile));
    QVERIFY(type(QStringLiteral("nameField"), QStringLiteral("Shop helper")));
    QVERIFY(click(QStringLiteral("continueButton")));
    QVERIFY(reach(WizardStep::model));
    QVERIFY(click(QStringLiteral("continueButton")));

    // Local transcription without whisper-cli: the download fails, and the page
    // leads back to the voice method with every answer kept.
    QVERIFY(reach(WizardStep::voiceMethod));
    QVERIFY(click(QStringLiteral("voiceCard-local")));
    QVERIFY(click(QStringLiteral("continueButton")));
    QVERIFY(reach(WizardStep::modelSize));
    QVERIFY(click(QStringLiteral("sizeCard-small")));
    QVERIFY(click(QStringLiteral("continueButton")));
    QVERIFY(reach(WizardStep::voiceDownload));
    QVERIFY(waitShown(QStringLiteral("downloadBackButton"), 30000));
    save(QStringLiteral("download-failed"));
    QVERIFY(click(QStringLiteral("downloadBackButton")));
    QVERIFY(reach(WizardStep::voiceMethod));
    QCOMPARE(state.botName(), QStringLiteral("Shop helper"));
    QCOMPARE(state.projectDir(), project);
    QCOMPARE(state.modelSize(), WhisperModelSize::small);

    // Another choice: the OpenAI card, voice replies still on; the voice downloads.
    QVERIFY(click(QStringLiteral("voiceCard-openai")));
    save(QStringLiteral("voice-method-again"));
    QVERIFY(click(QStringLiteral("continueButton")));
    QVERIFY(QTest::qWaitFor([&] { return state.currentStep() == WizardStep::piperDownload; }, 30000));
    // It moves on once the whole voice model has arrived.
    QVERIFY(QTest::qWaitFor([&] { return state.currentStep() == WizardStep::claudeSetup; }, 60000));

    // The readiness page installs the pinned SDK from npm with the system's node's
    // npm, and the bridge, run by that node, finds it.
    QVERIFY(reach(WizardStep::claudeSetup));
    const auto statusText = [&] {
        auto *page = qobject_cast<ClaudeSetupStepModel *>(wizard->pageModel());
        return page ? page->statusText() : QString();
    };
    const auto statusAndDetails = [&] {
        auto *page = qobject_cast<ClaudeSetupStepModel *>(wizard->pageModel());
        return page ? page->statusText() + QStringLiteral(" | ") + page->details() : QString();
    };
    QVERIFY2(QTest::qWaitFor([&] { return statusText() == QLatin1String("Installing Claude Agent SDK..."); }, 60000),
             qPrintable(statusText()));
    // The action waits for the install: a disabled page button is not there at all.
    QList<QQuickItem *> actions;
    collect(m_window->contentItem(), QStringLiteral("primaryButton"), actions);
    QVERIFY(!actions.isEmpty());
    QVERIFY(std::none_of(actions.cbegin(), actions.cend(), [](const QQuickItem *button) { return button->isVisible(); }));
    save(QStringLiteral("readiness-installing"));
    const auto ready = [&] {
        QQuickItem *button = shown(QStringLiteral("continueButton"));
        return button && !button->property("disabled").toBool();
    };
    QVERIFY2(QTest::qWaitFor(ready, 300000), qPrintable(statusAndDetails()));
    save(QStringLiteral("readiness-ready"));
    const QString sdkPackage = Paths::nodeRuntimeDir() + QStringLiteral("/lib/node_modules/@anthropic-ai/claude-agent-sdk/package.json");
    QVERIFY(QFileInfo::exists(sdkPackage));
    QVERIFY(!QFileInfo::exists(Paths::nodeRuntimeDir() + QStringLiteral("/bin/node"))); // the system's node ran it

    // Back lands on the voice method page, not on the finished voice download.
    QVERIFY(click(QStringLiteral("backButton")));
    QVERIFY(reach(WizardStep::voiceMethod));
    // The page has come in; a while later it still stands.
    QVERIFY(waitForAnimationsAtRest(m_window));
    QTest::qWait(1500);
    QCOMPARE(state.currentStep(), WizardStep::voiceMethod);
    save(QStringLiteral("back-from-readiness"));
    QVERIFY(click(QStringLiteral("continueButton")));
    QVERIFY(reach(WizardStep::claudeSetup)); // the voice is in place: no download page
    QVERIFY2(QTest::qWaitFor(ready, 120000), qPrintable(statusAndDetails()));
    QVERIFY(click(QStringLiteral("continueButton")));
    QVERIFY(reach(WizardStep::completion));
    QVERIFY(click(QStringLiteral("finishButton")));

    // The dashboard with the bot online.
    QTRY_COMPARE_WITH_TIMEOUT(shell.router()->screen(), ScreenRouter::Screen::Dashboard, 20000);
    BotManager &manager = shell.manager();
    QCOMPARE(manager.bots().size(), 1);
    const QString botId = manager.bots().constFirst().id;
    QTRY_VERIFY_WITH_TIMEOUT(manager.runningBots().contains(botId), 20000);

    // "+" opens a wizard that can be left: Escape, then the Cancel control.
    for (const bool byKey : {true, false}) {
        QVERIFY(click(QStringLiteral("headerAddButton")));
        QTRY_COMPARE_WITH_TIMEOUT(shell.router()->screen(), ScreenRouter::Screen::Wizard, 10000);
        QVERIFY(shell.wizard() && shell.wizard() != wizard);
        QVERIFY(shell.wizard()->cancelAllowed());
        QVERIFY(waitShown(QStringLiteral("cancelWizardButton")));
        if (byKey) {
            QVERIFY(click(QStringLiteral("continueButton")));
            QTRY_COMPARE_WITH_TIMEOUT(shell.wizard()->state()->currentStep(), WizardStep::token, 10000);
            save(QStringLiteral("added-wizard-cancel"));
            QTest::keyClick(m_window, Qt::Key_Escape);
        } else {
            QVERIFY(click(QStringLiteral("cancelWizardButton")));
        }
        QTRY_COMPARE_WITH_TIMEOUT(shell.router()->screen(), ScreenRouter::Screen::Dashboard, 10000);
        QCOMPARE(manager.bots().size(), 1);
        QVERIFY(manager.runningBots().contains(botId));
    }
    save(QStringLiteral("dashboard-after-cancel"));

    application->quit();
    m_window = nullptr;
    application.reset();
}

QTEST_MAIN(TestAppFirstRun)
#include "tst_AppFirstRun.moc"
