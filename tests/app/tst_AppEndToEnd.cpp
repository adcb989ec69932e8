// The whole app, started the way main() starts it and driven through its window by
// clicks and key presses on named items: the splash, the sign-in screen (whose
// callback arrives through a second copy of the app, started with the link as a
// browser would start it), every wizard page, the dashboard with the new bot
// online, a Telegram message answered, and the quit, which leaves no helper behind.
//
// Around it: the stand-in sign-in backend, the loopback Bot API, a loopback model
// host with stand-in speech tools, and the fake agent bridge under the real node in
// place of the app's bridge script. The browser is a URL handler that writes down
// the addresses it is asked to open.
#include "Tessivane/account/BackendConfiguration.h"
#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/app/AppShell.h"
#include "Tessivane/app/Application.h"
#include "Tessivane/base/Keychain.h"
#include "Tessivane/base/Settings.h"
#include "Tessivane/fleet/BotManager.h"
#include "Tessivane/wizard/WizardHost.h"

#include "Tessivane/voice/PiperSetup.h"

#include "support/AnimationsAtRest.h"
#include "support/EngineHarness.h"
#include "support/FakeBotApiServer.h"
#include "support/SpeechSetupFixture.h"
#include "support/StandInBackend.h"
#include "support/TestSupport.h"

#include <QDesktopServices>
#include <QDir>
#include <QWheelEvent>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QRegularExpression>
#include <QTimer>

#include <csignal>
#include <unistd.h>

using namespace tessivane;
using namespace tessivane::test;

namespace {

const QString kToken = QStringLiteral("123456789:AAH-fakeSecretTokenForTests_0123456789");
const QString kVoicePath =
    QStringLiteral("/rhasspy/piper-voices/resolve/v1.0.0/en/en_US/libritts_r/medium/en_US-libritts_r-medium.onnx");
const QString kAnswer = QStringLiteral("The shop opens at nine.");
// The stored session's key for a backend at "localhost" (see the sign-in client).
const QString kSessionKey = QStringLiteral("sb-localhost-auth-token");

void forgetSession()
{
    await(Keychain::remove(kSessionKey, QString::fromLatin1(BackendConfiguration::kKeychainService)));
}

// Processes whose parent is this one, by their command lines.
QStringList childProcesses()
{
    QStringList children;
    const QString self = QString::number(::getpid());
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // Field 4, after the parenthesised name, which may hold spaces.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields[1] != self.toLatin1())
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly))
            children << QString::fromLocal8Bit(cmdline.readAll().replace('\0', ' ')).trimmed();
    }
    return children;
}

// Stands in for the user's browser.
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

class TestAppEndToEnd : public QObject {
    Q_OBJECT

    QQuickWindow *m_window = nullptr;
    QStringList m_saved;

    // The items of that name in the visual tree (screens made at run time have no
    // object parent to search through).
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

    // The screen's own entrance (it fades in and grows) has landed.
    bool screenCameIn() const
    {
        QList<QQuickItem *> screens;
        collect(m_window->contentItem(), QStringLiteral("screen"), screens);
        return screens.size() == 1 && screens.first()->opacity() == 1.0 && screens.first()->scale() == 1.0;
    }

    bool waitShown(const QString &name, int timeoutMs = 15000) const
    {
        const bool ok = QTest::qWaitFor([&] { return shown(name) != nullptr; }, timeoutMs);
        if (!ok)
            qWarning() << "not shown:" << name;
        return ok;
    }

    // A click in the middle of the item, as the pointer would give it, once the
    // page's entrance has settled where it lands.
    bool click(const QString &name)
    {
        if (!waitShown(name) || !waitForAnimationsAtRest(m_window))
            return false;
        QQuickItem *item = shown(name);
        if (!item)
            return false;
        QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        // Below the fold: the wheel brings it up, as the user would.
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

    // Clicks into the field (a labelled field's input inside it) and types.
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
        shoot(name);
    }
    void shoot(const QString &name)
    {
        const QString backendSuffix = qEnvironmentVariable("TESSIVANE_SCREEN_BACKEND") == QLatin1String("opengl") ? QStringLiteral("-opengl") : QString();
        const QString path = artifactsDir() + QStringLiteral("/app-e2e-") + name + backendSuffix + QStringLiteral(".png");
        QVERIFY(m_window->grabWindow().save(path));
        m_saved << name;
    }

private Q_SLOTS:
    void initTestCase() { QQuickStyle::setStyle(QStringLiteral("Basic")); }
    void wholeApp();
};

void TestAppEndToEnd::wholeApp()
{
    // The world: HOME, resources with stand-in speech tools, a model host.
    SpeechSetupFixture world;
    QVERIFY(world.isValid());
    world.placeExecutable(QStringLiteral("helpers/whisper-cli"));
    world.placeExecutable(QStringLiteral("system/ffmpeg"));
    QVERIFY(!world.placePiperRelease(QStringLiteral("helpers/")).isEmpty());
    // The voice model is fetched from the host; the Whisper model is put in place
    // once its size is chosen (below), as a whole one is on disk.
    HostedFile voiceModel = HostedFile::generated(PiperSetup::kModelMinBytes);
    voiceModel.chunkSize = 1024 * 1024;
    world.host().serve(kVoicePath, voiceModel);
    world.host().serve(kVoicePath + QStringLiteral(".json"), HostedFile::bytes(kPiperVoiceConfig));
    // The fake bridge stands where the app looks for its bridge script.
    const QString resources = qEnvironmentVariable("TESSIVANE_RESOURCES");
    QVERIFY(QFile::copy(QStringLiteral(TESSIVANE_TEST_SUPPORT_DIR "/fake-agent-bridge.js"),
                        resources + QStringLiteral("/agent-bridge.js")));
    const QString project = world.home() + QStringLiteral("/work/shop");
    QVERIFY(QDir().mkpath(project));
    // The agent's answer to any message.
    QVERIFY(QDir().mkpath(world.home() + QStringLiteral("/.fake-bridge")));
    {
        QFile scenario(world.home() + QStringLiteral("/.fake-bridge/scenario.json"));
        QVERIFY(scenario.open(QIODevice::WriteOnly));
        scenario.write(Json{{"start", Json::array({Json{{"line", {{"type", "session_info"}, {"sessionId", "s-1"}}}},
                                                   Json{{"line", {{"type", "text_delta"}, {"text", kAnswer.toStdString()}}}},
                                                   Json{{"line", {{"type", "token_usage"}, {"inputTokens", 10},
                                                                  {"outputTokens", 5}}}}})}}
                           .dump()
                           .c_str());
    }

    // The browser: what the desktop is asked to open is written down.
    Browser browser;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    const auto openedUrls = [&] { return browser.opened; };

    // The runtime folder where the two copies meet.
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));

    // The Bot API.
    FakeBotApiServer telegram;
    QVERIFY(telegram.listen());
    telegram.setMaxHold(std::chrono::milliseconds(500));
    qputenv(Settings::kTelegramApiUrl, telegram.baseUrl().toUtf8());
    telegram.setDefaultReply(QStringLiteral("getMe"),
                             FakeReply::ok(Json{{"id", 7012345678}, {"is_bot", true}, {"first_name", "Helper"},
                                                {"username", "helper_bot"}}));
    auto nextId = std::make_shared<std::int64_t>(1000);
    for (const QString &method : {QStringLiteral("sendMessage"), QStringLiteral("sendVoice"), QStringLiteral("sendDocument")}) {
        telegram.setHandler(method, [nextId](const RecordedRequest &request) {
            const Json &chat = request.params.value("chat_id", Json(0));
            const std::int64_t chatId = chat.is_string() ? std::stoll(chat.get<std::string>()) : chat.get<std::int64_t>();
            return FakeReply::ok(Json{{"message_id", ++*nextId},
                                      {"chat", {{"id", chatId}, {"type", "private"}}},
                                      {"date", 1767000000},
                                      {"text", request.params.value("text", Json(""))}});
        });
    }
    telegram.setHandler(QStringLiteral("editMessageText"), [](const RecordedRequest &request) {
        return FakeReply::ok(Json{{"message_id", request.params.value("message_id", Json(0))},
                                  {"chat", {{"id", request.params.value("chat_id", Json(0))}, {"type", "private"}}},
                                  {"date", 1767000000},
                                  {"text", request.params.value("text", Json(""))}});
    });

    // The sign-in backend, under a host name no other test stores a session for.
    StandInBackend backend;
    QVERIFY(backend.isRunning());
    QUrl backendUrl = backend.url();
    backendUrl.setHost(QStringLiteral("localhost"));
    qputenv("SUPABASE_URL", backendUrl.toString().toUtf8());
    qputenv("SUPABASE_ANON_KEY", StandInBackend::kAnonKey);
    forgetSession();

    MockAnalyticsTracking analytics;
    Application::Options options;
    options.systemBus = QDBusConnection(QStringLiteral("no bus"));
    auto application = std::make_unique<Application>(analytics, options);
    QCOMPARE(application->start({QStringLiteral("tessivane")}), Application::Start::Running);
    AppShell &shell = *application->shell();
    m_window = application->mainWindow();
    QVERIFY(m_window);
    QVERIFY(QTest::qWaitForWindowExposed(m_window));

    // Splash, then sign-in.
    QCOMPARE(shell.router()->screen(), ScreenRouter::Screen::Splash);
    // The splash stays only while the session is checked and its bar fills on
    // past that: shot once the screen has come in, or as it stands once the
    // sign-in screen has taken its place.
    QVERIFY(QTest::qWaitFor(
        [&] { return screenCameIn() || shell.router()->screen() != ScreenRouter::Screen::Splash; }, 15000));
    shoot(QStringLiteral("splash"));
    QTRY_COMPARE_WITH_TIMEOUT(shell.router()->screen(), ScreenRouter::Screen::Auth, 15000);
    save(QStringLiteral("sign-in"));
    QVERIFY(click(QStringLiteral("googleButton")));
    QTRY_VERIFY_WITH_TIMEOUT(!openedUrls().isEmpty(), 10000);
    const QUrl authorize(openedUrls().constFirst());
    QCOMPARE(authorize.path(), QStringLiteral("/auth/v1/authorize"));
    const QString callback = backend.browse(authorize);
    QVERIFY2(callback.startsWith(QLatin1String("tessivane://auth-callback?code=")), qPrintable(callback));

    // The browser starts a second copy with the link; it hands it over and ends.
    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    second.setProcessEnvironment(environment);
    second.start(QStringLiteral(TESSIVANE_BINARY_DIR "/tessivane"), {callback});
    QVERIFY(second.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 60000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);

    // Signed in with no bot yet: the wizard, every page of it.
    QTRY_COMPARE_WITH_TIMEOUT(shell.router()->screen(), ScreenRouter::Screen::Wizard, 20000);
    // Analytics knows the account by one id: the upper-case UUID, from the account
    // manager and from the router alike (the backend keeps it lower-case).
    QCOMPARE(analytics.identifiedUserId(), std::optional<QString>(QStringLiteral("6F1C2A8E-4B7D-4E3A-9C55-0D2F8B1A7E42")));
    WizardHost *wizard = shell.wizard();
    QVERIFY(wizard);
    WizardState &state = *wizard->state();
    const auto reach = [&](WizardStep step) {
        return QTest::qWaitFor([&] { return state.currentStep() == step && !state.transitioning(); }, 30000);
    };
    save(QStringLiteral("wizard-welcome"));
    QVERIFY(click(QStringLiteral("continueButton")));

    QVERIFY(reach(WizardStep::token));
    QVERIFY(type(QStringLiteral("tokenField"), kToken));
    QCOMPARE(state.token(), kToken);
    QVERIFY(click(QStringLiteral("verifyButton")));
    QTRY_VERIFY_WITH_TIMEOUT(state.isTokenVerified(), 15000);
    save(QStringLiteral("wizard-token"));
    QVERIFY(click(QStringLiteral("continueButton")));

    QVERIFY(reach(WizardStep::project));
    QVERIFY(type(QStringLiteral("pathInput"), project));
    QCOMPARE(state.projectDir(), project);
    save(QStringLiteral("wizard-project"));
    QVERIFY(click(QStringLiteral("continueButton")));

    QVERIFY(reach(WizardStep::profile));
    QVERIFY(type(QStringLiteral("nameField"), QStringLiteral("Shop helper")));
    save(QStringLiteral("wizard-profile"));
    QVERIFY(click(QStringLiteral("continueButton")));

    QVERIFY(reach(WizardStep::model));
    QVERIFY(click(QStringLiteral("modelCard-claude-opus-4-6")));
    save(QStringLiteral("wizard-model"));
    QVERIFY(click(QStringLiteral("continueButton")));

    QVERIFY(reach(WizardStep::voiceMethod));
    QVERIFY(click(QStringLiteral("voiceCard-local")));
    save(QStringLiteral("wizard-voice-method"));
    QVERIFY(click(QStringLiteral("continueButton")));

    QVERIFY(reach(WizardStep::modelSize));
    QVERIFY(click(QStringLiteral("sizeCard-small")));
    // Missing when the page looked (on its creation, before its cards could be
    // clicked), so the download page follows; there its setup finds the model
    // whole on disk.
    QVERIFY(!world.placeModel(QStringLiteral("home/.tessivane/whisper/models/ggml-small.bin")).isEmpty());
    save(QStringLiteral("wizard-model-size"));
    QVERIFY(click(QStringLiteral("continueButton")));

    // The downloads run by themselves and move on when done.
    QVERIFY(QTest::qWaitFor([&] { return state.currentStep() == WizardStep::voiceDownload; }, 30000));
    save(QStringLiteral("wizard-voice-download"));
    QVERIFY(QTest::qWaitFor([&] { return state.currentStep() == WizardStep::piperDownload; }, 30000));
    save(QStringLiteral("wizard-piper-download"));

    // It moves on once the whole voice model has arrived.
    QVERIFY(QTest::qWaitFor([&] { return state.currentStep() == WizardStep::claudeSetup; }, 60000));
    QCOMPARE(world.host().requestedPaths(), (QStringList{kVoicePath, kVoicePath + QStringLiteral(".json")}));
    QVERIFY(reach(WizardStep::claudeSetup));
    save(QStringLiteral("wizard-claude-setup"));
    QVERIFY(click(QStringLiteral("continueButton")));

    QVERIFY(reach(WizardStep::completion));
    save(QStringLiteral("wizard-completion"));
    QVERIFY(click(QStringLiteral("finishButton")));

    // The dashboard, the new bot online and its chat opened in the browser.
    QTRY_COMPARE_WITH_TIMEOUT(shell.router()->screen(), ScreenRouter::Screen::Dashboard, 20000);
    BotManager &manager = shell.manager();
    QCOMPARE(manager.bots().size(), 1);
    const BotConfig bot = manager.bots().constFirst();
    QCOMPARE(bot.name, QStringLiteral("Shop helper"));
    QCOMPARE(bot.projectDir, project);
    QCOMPARE(bot.model, QStringLiteral("claude-opus-4-6"));
    QTRY_VERIFY_WITH_TIMEOUT(manager.runningBots().contains(bot.id), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!telegram.requests(QStringLiteral("getUpdates")).isEmpty(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(openedUrls().contains(QStringLiteral("https://t.me/helper_bot")), 10000);
    save(QStringLiteral("dashboard"));

    // Someone writes to the bot; the agent's answer arrives in the chat.
    telegram.queueUpdate(EngineHarness::textMessage(1, 424242, QStringLiteral("hello there")));
    const auto answered = [&] {
        QStringList texts;
        for (const RecordedRequest &request : telegram.requests()) {
            if (request.apiMethod == QLatin1String("sendMessage") || request.apiMethod == QLatin1String("editMessageText"))
                texts << QString::fromStdString(request.params.value("text", std::string()));
        }
        return texts.join(u'\n').contains(kAnswer);
    };
    QVERIFY2(QTest::qWaitFor(answered, 30000), qPrintable(manager.botOutputs().value(bot.id).join(QString())));
    save(QStringLiteral("dashboard-answered"));

    // Quit with Ctrl+Q through the event loop, as main() runs it.
    QTimer::singleShot(0, this, [this] { QTest::keyClick(m_window, Qt::Key_Q, Qt::ControlModifier); });
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    guard.start(30000);
    const int code = QGuiApplication::exec();
    guard.stop();
    QCOMPARE(code, 0);
    application->quit();
    QVERIFY(analytics.eventNames().contains(QStringLiteral("App Terminated")));
    m_window = nullptr;
    application.reset();

    // Nothing of ours is left running: only the stand-in backend of this test.
    QStringList left;
    [[maybe_unused]] const bool none = QTest::qWaitFor(
        [&] {
            left = childProcesses().filter(QRegularExpression(QStringLiteral("^(?!.*stand-in-backend)")));
            return left.isEmpty();
        },
        5000);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(u'\n')));
    QVERIFY(!QFile::exists(world.home() + QStringLiteral("/.tessivane/running_pids.txt")));

    forgetSession();
    qunsetenv("SUPABASE_URL");
    qunsetenv("SUPABASE_ANON_KEY");
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv(Settings::kTelegramApiUrl);
}

QTEST_MAIN(TestAppEndToEnd)
#include "tst_AppEndToEnd.moc"
