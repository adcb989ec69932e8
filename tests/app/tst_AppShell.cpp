// The application as main() puts it together, against the stand-in sign-in backend:
// the splash first, then the sign-in screen; the initialization-error panel over
// everything when the data folder can't be made.
#include "Tessivane/account/BackendConfiguration.h"
#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/app/AppDelegate.h"
#include "Tessivane/app/AppEngine.h"
#include "Tessivane/app/AppShell.h"
#include "Tessivane/app/Application.h"
#include "Tessivane/app/SingleInstance.h"
#include "Tessivane/bot/BotConfig.h"
#include "Tessivane/base/Keychain.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/base/Settings.h"
#include "Tessivane/dashboard/ProfileFooterModel.h"
#include "Tessivane/settings/AgentSDKUpdate.h"

#include "support/AnimationsAtRest.h"
#include "support/StandInBackend.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QDir>
#include <QDesktopServices>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <functional>

using namespace tessivane;
using namespace std::chrono_literals;

namespace {

// Stands in for the browser: the addresses the app asks the desktop to open.
class LinkRecorder : public QObject {
    Q_OBJECT
public:
    LinkRecorder()
    {
        for (const QString &scheme : {QStringLiteral("http"), QStringLiteral("https")})
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~LinkRecorder() override
    {
        for (const QString &scheme : {QStringLiteral("http"), QStringLiteral("https")})
            QDesktopServices::unsetUrlHandler(scheme);
    }
    QStringList opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened << url.toString(); }
};

// The state, parent and group of a process, from /proc; empty when it is gone.
QList<QByteArray> processStat(const QString &pid)
{
    QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2).split(' ').mid(0, 3);
}

// Whether a process runs (one that ended but was not yet reaped does not).
bool running(const QList<QByteArray> &stat)
{
    return stat.size() == 3 && stat[0] != "Z" && stat[0] != "X";
}

bool processAlive(qint64 pid)
{
    return running(processStat(QString::number(pid)));
}

// Whether any process of the group still runs.
bool groupAlive(qint64 group)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    return std::any_of(entries.begin(), entries.end(), [group](const QString &entry) {
        const QList<QByteArray> stat = processStat(entry);
        return running(stat) && stat[2].toLongLong() == group;
    });
}

// The staging folders npm installs into beside the runtime.
QStringList stagingFolders()
{
    return QDir(Paths::toolsDir()).entryList({QStringLiteral("npm-staging-*")}, QDir::Dirs | QDir::Hidden);
}

// Points the app at the stand-in backend under the host "localhost": the stored
// session lives in the one keyring the tests share, under the backend's host
// name, and no other test stores one under "localhost".
void useBackendAsLocalhost(const test::StandInBackend &backend)
{
    QUrl url = backend.url();
    url.setHost(QStringLiteral("localhost"));
    qputenv("SUPABASE_URL", url.toString().toUtf8());
}

// By the visual tree: a screen made at run time has no object parent to search.
QQuickItem *itemNamed(QQuickItem *under, const QString &name)
{
    for (QQuickItem *child : under->childItems()) {
        if (child->objectName() == name)
            return child;
        if (QQuickItem *found = itemNamed(child, name))
            return found;
    }
    return nullptr;
}

struct RunningApp {
    MockAnalyticsTracking analytics;
    AppDelegate delegate{analytics};
    std::unique_ptr<QQmlApplicationEngine> engine = std::make_unique<QQmlApplicationEngine>();
    std::unique_ptr<AppShell> shell;
    QQuickWindow *window = nullptr;

    bool start()
    {
        delegate.launch(QDBusConnection(QStringLiteral("no bus")));
        auto made = AppShell::make(*engine, delegate, analytics);
        if (!made)
            return false;
        shell = std::move(*made);
        if (!loadMainWindow(*engine, shell.get()))
            return false;
        window = qobject_cast<QQuickWindow *>(engine->rootObjects().constFirst());
        shell->start();
        return window && QTest::qWaitForWindowExposed(window);
    }
    ~RunningApp()
    {
        if (shell)
            test::await(delegate.terminate());
        if (shell)
            shell->closeWindows();
        engine.reset();
        shell.reset();
    }
    // The screen's own entrance (it fades in and grows) has landed.
    bool screenCameIn() const
    {
        QQuickItem *screen = itemNamed(window->contentItem(), QStringLiteral("screen"));
        return screen && screen->opacity() == 1.0 && screen->scale() == 1.0;
    }
    // The screen shot as it stays once its entrance and every change have landed.
    void save(const QString &name)
    {
        QVERIFY(test::waitForAnimationsAtRest(window));
        shoot(name);
    }
    void shoot(const QString &name)
    {
        window->grabWindow().save(test::artifactsDir() + u'/' + name + QStringLiteral(".png"));
    }
};

} // namespace

class TestAppShell : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QQuickStyle::setStyle(QStringLiteral("Basic")); }
    void splashThenSignIn();
    void missingBackendIsAConfigurationError();
    void initErrorCoversTheScreens();
    void closingTheMainWindowQuitsWithSettingsOpen();
    void quittingHidesTheWindowsAndTakesNoLink();
    void quitEndsTheRuntimeInstallUnderWay_data();
    void quitEndsTheRuntimeInstallUnderWay();
    void settingsShortcutOpensTheSettingsWindow();
    void dashboardStartsAfreshEachTimeItShows();
};

void TestAppShell::splashThenSignIn()
{
    test::ScopedHome home;
    test::StandInBackend backend;
    QVERIFY(backend.isRunning());
    useBackendAsLocalhost(backend);
    qputenv("SUPABASE_ANON_KEY", test::StandInBackend::kAnonKey);
    RunningApp app;
    QVERIFY(app.start());
    QCOMPARE(app.shell->router()->screen(), ScreenRouter::Screen::Splash);
    // The splash stays only while the session is checked and its bar fills on
    // past that: shot once the screen has come in, or as it stands once the
    // sign-in screen has taken its place.
    QVERIFY(QTest::qWaitFor(
        [&] { return app.screenCameIn() || app.shell->router()->screen() != ScreenRouter::Screen::Splash; }, 15000));
    app.shoot(QStringLiteral("app-splash"));

    QTRY_COMPARE_WITH_TIMEOUT(app.shell->router()->screen(), ScreenRouter::Screen::Auth, 15000);
    QVERIFY(app.shell->auth());
    app.save(QStringLiteral("app-sign-in"));
    QVERIFY(app.analytics.eventNames().contains(QStringLiteral("App Launched")));

    // A link of our scheme for another host changes nothing.
    app.shell->handleLink(QStringLiteral("tessivane://elsewhere?code=1"));
    QCOMPARE(app.shell->router()->screen(), ScreenRouter::Screen::Auth);
    qunsetenv("SUPABASE_URL");
    qunsetenv("SUPABASE_ANON_KEY");
}

void TestAppShell::missingBackendIsAConfigurationError()
{
    // The app itself, started without a backend: it says why on stderr and fails.
    test::ScopedHome home;
    QTemporaryDir runtime;
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("SUPABASE_URL"));
    env.remove(QStringLiteral("SUPABASE_ANON_KEY"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(TESSIVANE_BINARY_DIR "/tessivane"));
    QVERIFY(app.waitForFinished(60000));
    QCOMPARE(app.exitCode(), 1);
    QVERIFY2(app.readAllStandardError().contains("Missing SUPABASE_URL in tessivane.ini"), "the reason on stderr");
}

void TestAppShell::initErrorCoversTheScreens()
{
    test::ScopedHome home;
    // A file where the data folder should be: the bot store has nowhere to live.
    QFile blocker(home.path() + QStringLiteral("/.tessivane"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    test::StandInBackend backend;
    qputenv("SUPABASE_URL", backend.url().toString().toUtf8());
    qputenv("SUPABASE_ANON_KEY", test::StandInBackend::kAnonKey);
    RunningApp app;
    QVERIFY(app.start());
    QVERIFY(!app.shell->initError().isEmpty());
    auto *panel = app.window->findChild<QQuickItem *>(QStringLiteral("initErrorPanel"));
    QVERIFY(panel);
    QVERIFY(panel->isVisible());
    app.save(QStringLiteral("app-init-error"));

    // A click where the sign-in button lies beneath reaches nothing but the panel.
    QTRY_COMPARE_WITH_TIMEOUT(app.shell->router()->screen(), ScreenRouter::Screen::Auth, 15000);
    QVERIFY(test::waitForAnimationsAtRest(app.window));
    auto *button = itemNamed(app.window->contentItem(), QStringLiteral("googleButton"));
    QVERIFY(button);
    const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QVERIFY(panel->contains(panel->mapFromScene(centre)));
    LinkRecorder browser;
    QTest::mouseClick(app.window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    QTest::qWait(500);
    QCOMPARE(browser.opened, QStringList());
    QVERIFY(!app.shell->auth()->waitingForBrowser());
    QVERIFY(!app.shell->auth()->showsError());
    qunsetenv("SUPABASE_URL");
    qunsetenv("SUPABASE_ANON_KEY");
}

namespace {

// The app as main() runs it, on the sign-in screen, with the settings window open.
struct StartedApplication {
    test::ScopedHome home;
    QTemporaryDir runtime;
    MockAnalyticsTracking analytics;
    std::unique_ptr<Application> application;
    Application::Options options;

    bool start()
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        // The socket in this runtime folder, not the one options were made with:
        // a copy of the app already running here must not take our start.
        options.socketPath = SingleInstance::defaultSocketPath();
        options.systemBus = QDBusConnection(QStringLiteral("no bus"));
        application = std::make_unique<Application>(analytics, options);
        if (application->start({QStringLiteral("tessivane")}) != Application::Start::Running)
            return false;
        QQuickWindow *window = application->mainWindow();
        if (!window || !QTest::qWaitForWindowExposed(window))
            return false;
        if (!QTest::qWaitFor([&] { return application->shell()->router()->screen() == ScreenRouter::Screen::Auth; },
                             15000))
            return false;
        QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
        return QTest::qWaitFor([] { return visibleWindows() == 2; }, 10000);
    }
    ~StartedApplication()
    {
        if (application)
            application->quit();
        application.reset();
        qunsetenv("XDG_RUNTIME_DIR");
    }
    static int visibleWindows()
    {
        int shown = 0;
        for (QWindow *window : QGuiApplication::topLevelWindows())
            shown += window->isVisible() ? 1 : 0;
        return shown;
    }
};

} // namespace

void TestAppShell::closingTheMainWindowQuitsWithSettingsOpen()
{
    StartedApplication app;
    QVERIFY(app.start());
    QTimer::singleShot(0, app.application.get(), [&] { app.application->mainWindow()->close(); });
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    guard.start(20000);
    QCOMPARE(QGuiApplication::exec(), 0);
}

void TestAppShell::quittingHidesTheWindowsAndTakesNoLink()
{
    StartedApplication app;
    QVERIFY(app.start());
    app.application->beginQuit();
    QCOMPARE(StartedApplication::visibleWindows(), 0);

    // A browser's callback now finds no copy to hand it to; the quitting one takes nothing.
    QSignalSpy routed(app.application->shell()->router(), &ScreenRouter::screenChanged);
    SingleInstance late(SingleInstance::defaultSocketPath());
    QCOMPARE(late.claim(QStringLiteral("tessivane://auth-callback?code=late")), SingleInstance::Role::Primary);
    QTest::qWait(300);
    QCOMPARE(routed.size(), 0);
    QCOMPARE(StartedApplication::visibleWindows(), 0);
}

void TestAppShell::quitEndsTheRuntimeInstallUnderWay_data()
{
    QTest::addColumn<bool>("npmHeedsTheStop");
    QTest::newRow("npm ends when told") << true;
    QTest::newRow("npm carries on past the quit's limit") << false;
}

// npm never runs on into the runtime after the app has gone. An install that
// ends when told is waited for: npm and its staging gone, the runtime as it
// was. One that carries on is killed with its process group once the quit's
// limit has passed.
void TestAppShell::quitEndsTheRuntimeInstallUnderWay()
{
    // A quit stops the runtime installer for the rest of the process.
    if (!test::inOwnProcess()) {
        QVERIFY(test::runInOwnProcess(QStringLiteral("quitEndsTheRuntimeInstallUnderWay:")
                                      + QString::fromUtf8(QTest::currentDataTag())));
        return;
    }
    QFETCH(bool, npmHeedsTheStop);
    test::StandInBackend backend;
    QVERIFY(backend.isRunning());
    useBackendAsLocalhost(backend);
    qputenv("SUPABASE_ANON_KEY", test::StandInBackend::kAnonKey);
    const auto unset = qScopeGuard([] {
        qunsetenv("SUPABASE_URL");
        qunsetenv("SUPABASE_ANON_KEY");
    });
    StartedApplication app;
    // A limit npm that heeds the stop always ends within, or one soon past.
    app.options.quitLimit = npmHeedsTheStop ? 60s : 100ms;
    QVERIFY(app.start());

    // The runtime as an earlier update left it, with a stand-in npm that
    // writes into its --prefix and then works on until it is ended.
    const QString runtime = Paths::nodeRuntimeDir();
    const QString sdk = runtime + QStringLiteral("/lib/node_modules/@anthropic-ai/claude-agent-sdk");
    QVERIFY(QDir().mkpath(sdk));
    QVERIFY(QDir().mkpath(runtime + QStringLiteral("/bin")));
    QFile version(sdk + QStringLiteral("/version.txt"));
    QVERIFY(version.open(QIODevice::WriteOnly));
    version.write("old\n");
    version.close();
    const QString pidFile = app.home.path() + QStringLiteral("/npm.pid");
    QFile npm(runtime + QStringLiteral("/bin/npm"));
    QVERIFY(npm.open(QIODevice::WriteOnly));
    npm.write(QByteArray("#!/bin/sh\n") + (npmHeedsTheStop ? "" : "trap '' TERM\n")
              + "pkg=\"$4/lib/node_modules/@anthropic-ai/claude-agent-sdk\"\n"
                "mkdir -p \"$pkg\" && echo new > \"$pkg/version.txt\"\n"
                "echo $$ > \"" + QFile::encodeName(pidFile) + "\"\n"
                "while :; do sleep 0.05; done\n");
    npm.close();
    QVERIFY(npm.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    test::Started update(updateAgentSDK(10min));
    QTRY_VERIFY_WITH_TIMEOUT(!test::wholeLines(pidFile).isEmpty(), 60000);
    // npm leads a process group of its own.
    const qint64 group = test::wholeLines(pidFile).constFirst().toLongLong();
    QVERIFY(group > 1);
    QCOMPARE(stagingFolders().size(), 1);

    app.application->quit();
    if (npmHeedsTheStop) {
        // Waited for: gone, and cleaned up after, by the time the quit returns;
        // what it started goes with it.
        QVERIFY(!processAlive(group));
        QCOMPARE(stagingFolders(), QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(!groupAlive(group), 30000);
    } else {
        // Killed by the quit itself: watched without a turn of the event loop,
        // which would let the stop's own later SIGKILL in.
        QDeadlineTimer limit(30s);
        while (groupAlive(group) && !limit.hasExpired())
            QThread::msleep(10);
        QVERIFY(!groupAlive(group));
    }
    QFile kept(sdk + QStringLiteral("/version.txt"));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("old\n"));
    QTRY_VERIFY_WITH_TIMEOUT(update.finished(), 30000);
    QVERIFY(!update.result());
    QCOMPARE(update.result().error().reason, QStringLiteral("The install was stopped."));
    QTRY_COMPARE_WITH_TIMEOUT(stagingFolders(), QStringList(), 30000);
}

// Ctrl+, typed in the main window opens the settings window, as the menu's item does.
void TestAppShell::settingsShortcutOpensTheSettingsWindow()
{
    test::ScopedHome home;
    test::StandInBackend backend;
    QVERIFY(backend.isRunning());
    useBackendAsLocalhost(backend);
    qputenv("SUPABASE_ANON_KEY", test::StandInBackend::kAnonKey);
    RunningApp app;
    QVERIFY(app.start());
    app.window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(app.window));
    const auto settingsWindow = [&]() -> QWindow * {
        for (QWindow *window : QGuiApplication::topLevelWindows()) {
            if (window != app.window && window->isVisible())
                return window;
        }
        return nullptr;
    };
    QVERIFY(!settingsWindow());

    QTest::keyClick(app.window, Qt::Key_Comma, Qt::ControlModifier);
    QTRY_VERIFY(settingsWindow());
    QCOMPARE(settingsWindow()->title(), QStringLiteral("Settings"));
    qunsetenv("SUPABASE_URL");
    qunsetenv("SUPABASE_ANON_KEY");
}

// Each time the dashboard shows, after the wizard or a new sign-in, it starts with
// nothing selected, and the screen shows that fresh state; the screens that go
// meanwhile say nothing.
void TestAppShell::dashboardStartsAfreshEachTimeItShows()
{
    // The sign-in client is made once a process, for the backend it finds first.
    if (!test::inOwnProcess()) {
        QVERIFY(test::runInOwnProcess(QStringLiteral("dashboardStartsAfreshEachTimeItShows")));
        return;
    }
    test::ScopedHome home;
    test::StandInBackend backend;
    QVERIFY(backend.isRunning());
    useBackendAsLocalhost(backend);
    qputenv("SUPABASE_ANON_KEY", test::StandInBackend::kAnonKey);
    qputenv(Settings::kTelegramApiUrl, "http://127.0.0.1:9"); // avatars: nobody there
    // A screen that goes, and its cards with it, says nothing: no card reads from
    // a view model that is gone.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("\\.qml:")));
    const auto restore = qScopeGuard([] {
        test::await(Keychain::remove(QStringLiteral("sb-localhost-auth-token"),
                                     QString::fromLatin1(BackendConfiguration::kKeychainService)));
        qunsetenv("SUPABASE_URL");
        qunsetenv("SUPABASE_ANON_KEY");
        qunsetenv(Settings::kTelegramApiUrl);
    });
    // Two stopped bots, as an earlier run stored them.
    Json store = Json::array();
    for (const QString &id : {QStringLiteral("freshbot1"), QStringLiteral("freshbot2")}) {
        const QString project = Paths::home() + QStringLiteral("/projects/") + id;
        QVERIFY(QDir().mkpath(project));
        BotConfig config;
        config.id = id;
        config.name = id;
        config.token = QStringLiteral("1:AAfresh");
        config.projectDir = project;
        Json record = config.toJson();
        record["token"] = config.token.toStdString();
        store.push_back(record);
    }
    QVERIFY(QDir().mkpath(QFileInfo(Paths::botsFile()).path()));
    QFile file(Paths::botsFile());
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray::fromStdString(store.dump())) > 0);
    file.close();

    LinkRecorder browser;
    RunningApp app;
    QVERIFY(app.start());
    ScreenRouter &router = *app.shell->router();
    // Waits as a loop of the app's own turns (a dialog's, a script driving it):
    // what is let go of inside it is deleted once that loop has returned, so the
    // screens and view models let go of meanwhile are deleted in whatever order.
    const auto waitInTurns = [](const std::function<bool()> &done) {
        QDeadlineTimer deadline(15s);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    };
    const auto signIn = [&] {
        QVERIFY(waitInTurns([&] { return router.screen() == ScreenRouter::Screen::Auth; }));
        browser.opened.clear();
        app.shell->auth()->signIn();
        QVERIFY(waitInTurns([&] { return !browser.opened.isEmpty(); }));
        app.shell->handleLink(backend.browse(QUrl(browser.opened.constFirst())));
        QVERIFY(waitInTurns([&] { return router.screen() == ScreenRouter::Screen::Dashboard; }));
    };
    // The view model the screen shows.
    const auto shown = [&]() -> QObject * {
        QQuickItem *screen = itemNamed(app.window->contentItem(), QStringLiteral("screen"));
        auto *view = screen ? screen->property("item").value<QQuickItem *>() : nullptr;
        return view ? view->property("viewModel").value<QObject *>() : nullptr;
    };

    signIn();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(shown(), app.shell->dashboard());
    app.shell->dashboard()->select(QStringLiteral("freshbot2"));
    QCOMPARE(app.shell->dashboard()->selectedBotId(), QStringLiteral("freshbot2"));

    // To the wizard for another bot, and back.
    app.shell->dashboard()->addBot();
    QVERIFY(waitInTurns([&] { return router.screen() == ScreenRouter::Screen::Wizard; }));
    app.shell->wizard()->cancel();
    QVERIFY(waitInTurns([&] { return router.screen() == ScreenRouter::Screen::Dashboard; }));
    QCOMPARE(app.shell->dashboard()->selectedBotId(), QString());
    QCOMPARE(shown(), app.shell->dashboard());

    // Signed out and in again.
    app.shell->dashboard()->select(QStringLiteral("freshbot1"));
    app.shell->dashboard()->footer()->signOut();
    signIn();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(app.shell->dashboard()->selectedBotId(), QString());
    QCOMPARE(shown(), app.shell->dashboard());
    app.save(QStringLiteral("app-dashboard-signed-in-again"));
}

QTEST_MAIN(TestAppShell)
#include "tst_AppShell.moc"
