// The application as main() puts it together, against the stand-in sign-in backend:
// the splash first, then the sign-in screen; the initialization-error panel over
// everything when the data folder can't be made.
#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/app/AppDelegate.h"
#include "Tessivane/app/AppEngine.h"
#include "Tessivane/app/AppShell.h"
#include "Tessivane/app/Application.h"
#include "Tessivane/app/SingleInstance.h"

#include "support/StandInBackend.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDesktopServices>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace tessivane;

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
    void save(const QString &name)
    {
        QTest::qWait(700); // the screen's entrance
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
    void settingsShortcutOpensTheSettingsWindow();
};

void TestAppShell::splashThenSignIn()
{
    test::ScopedHome home;
    test::StandInBackend backend;
    QVERIFY(backend.isRunning());
    // The stored session lives in the one keyring the tests share, under the
    // backend's host name: "localhost" is this test's alone, so nothing is stored.
    QUrl url = backend.url();
    url.setHost(QStringLiteral("localhost"));
    qputenv("SUPABASE_URL", url.toString().toUtf8());
    qputenv("SUPABASE_ANON_KEY", test::StandInBackend::kAnonKey);
    RunningApp app;
    QVERIFY(app.start());
    QCOMPARE(app.shell->router()->screen(), ScreenRouter::Screen::Splash);
    app.save(QStringLiteral("app-splash"));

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
    QTest::qWait(700);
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

    bool start()
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        Application::Options options;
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

// Ctrl+, typed in the main window opens the settings window, as the menu's item does.
void TestAppShell::settingsShortcutOpensTheSettingsWindow()
{
    test::ScopedHome home;
    test::StandInBackend backend;
    QVERIFY(backend.isRunning());
    QUrl url = backend.url();
    url.setHost(QStringLiteral("localhost"));
    qputenv("SUPABASE_URL", url.toString().toUtf8());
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

QTEST_MAIN(TestAppShell)
#include "tst_AppShell.moc"
