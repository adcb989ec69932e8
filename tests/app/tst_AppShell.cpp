// The application as main() puts it together, against the stand-in sign-in backend:
// the splash first, then the sign-in screen; the initialization-error panel over
// everything when the data folder can't be made.
#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/app/AppDelegate.h"
#include "Tessivane/app/AppEngine.h"
#include "Tessivane/app/AppShell.h"

#include "support/StandInBackend.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

using namespace tessivane;

namespace {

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
    qunsetenv("SUPABASE_URL");
    qunsetenv("SUPABASE_ANON_KEY");
}

QTEST_MAIN(TestAppShell)
#include "tst_AppShell.moc"
