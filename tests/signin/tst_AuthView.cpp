// The sign-in screen: its view model over a scripted account backend, and the
// screen rendered idle, waiting for the browser and with an error.

#include "Tessivane/account/AuthManager.h"
#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/signin/AuthViewModel.h"

#include "support/RecordingDesktop.h"
#include "support/ScreenRenderer.h"
#include "support/TestSupport.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

using namespace tessivane;
using tessivane::test::RecordingDesktop;
using tessivane::test::ScreenRenderer;

namespace {

using Kind = AuthClientError::Kind;

// Answers as scripted; sign-in addresses can be made to fail.
class ScriptedProvider final : public AuthProviding {
public:
    // Succeeds unless a test swaps it, so a plain press on the button opens the browser;
    // addressCannotBeMade puts an error here before pressing.
    std::expected<QUrl, AuthClientError> url = QUrl(QStringLiteral("https://backend.example/auth/v1/authorize"));
    // Fails by default, and callbackError counts on this message reaching the screen.
    // abandonedBrowserSignIn replaces it with a session before the callback arrives.
    SessionOutcome callback = std::unexpected(
        AuthClientError{Kind::api, QStringLiteral("code challenge does not match previously saved code verifier"), 400, {}});
    Channel<AuthStateChange> changes;

    // There is never a stored session, so each test starts signed out.
    QCoro::Task<SessionOutcome> currentSession(std::stop_token) override
    {
        co_return std::unexpected(AuthClientError{Kind::sessionMissing, {}, 0, {}});
    }
    std::expected<QUrl, AuthClientError> oauthSignInURL() override { return url; }
    // The address passed in is ignored. The outcome is copied when the task runs, so a test can
    // change `callback` up to the moment it delivers one.
    QCoro::Task<SessionOutcome> sessionFromCallback(QString) override { co_return SessionOutcome(callback); }
    QCoro::Task<std::expected<void, AuthClientError>> signOut() override { co_return {}; }
    // Hands out a copy of the channel. waitingForTheBrowser sends on the member, so it needs both
    // to be ends of one stream.
    Channel<AuthStateChange> authStateChanges() override { return changes; }
};

// The id stands both in the typed field and in the raw record; keep the two equal.
AuthSession someone()
{
    AuthSession session;
    session.user.id = QStringLiteral("6f1c2a8e-4b7d-4e3a-9c55-0d2f8b1a7e42");
    session.user.record = Json{{"id", "6f1c2a8e-4b7d-4e3a-9c55-0d2f8b1a7e42"}};
    return session;
}

} // namespace

// Tests of the sign-in screen through its real manager and view model. init builds the chain from
// the provider up to the model, a test calls showScreen and then drives the screen with real mouse
// clicks, and cleanup sets the chain aside. The renderer is shared by all tests, so its last view
// can outlive the test that showed it.
class TestAuthView : public QObject {
    Q_OBJECT

    std::shared_ptr<ScriptedProvider> provider;
    // One object for the whole run, emptied by init, so the counts of opened addresses start from
    // zero in each test.
    RecordingDesktop desktop;
    std::unique_ptr<MockAnalyticsTracking> analyticsHolder;
    std::unique_ptr<AuthManager> manager;
    std::unique_ptr<AuthViewModel> model;
    // Earlier tests' objects, kept until the renderer and its last view are gone.
    std::vector<std::unique_ptr<QObject>> retired;
    std::vector<std::unique_ptr<MockAnalyticsTracking>> retiredAnalytics;
    // Declared last, so the view goes before the model it shows.
    ScreenRenderer renderer;
    // Not owned here: it comes from the renderer and changes with each showScreen.
    QQuickItem *view = nullptr;

    void showScreen()
    {
        view = renderer.show(QStringLiteral("AuthView"),
                             {.size = {1080, 680}, .viewModel = model.get(), .finishAnimations = true});
        QVERIFY(view);
        // The entrance starts with the window's first frames.
        QTest::qWait(100);
        settle();
    }
    // Runs the animation clock 3 x 3000 = 9000 forward. Going in steps gives an animation that one
    // step sets off a later step to finish in.
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            renderer.advanceAnimations(3000);
    }
    QQuickItem *item(const char *name) const
    {
        return ScreenRenderer::findItem(renderer.window()->contentItem(), QString::fromLatin1(name));
    }
    // An item that does not exist counts as not shown, so a negative check also passes for a wrong
    // name. isVisible takes hidden parents into account, while opacity is the item's own: exactly
    // 0.5 is still hidden.
    bool shown(const char *name) const
    {
        QQuickItem *found = item(name);
        return found && found->isVisible() && found->opacity() > 0.5;
    }
    // A missing item and one without a text property both give an empty string, which fails a
    // comparison with real wording.
    QString text(const char *name) const
    {
        QQuickItem *found = item(name);
        return found ? found->property("text").toString() : QString();
    }
    void click(const char *name)
    {
        QQuickItem *target = item(name);
        // On failure this returns from the helper before the null item is used.
        QVERIFY(target);
        // The item's own centre has to be mapped, since mouseClick takes window coordinates.
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(renderer.window(), Qt::LeftButton, {}, centre.toPoint());
        settle();
    }
    void save(const QString &name) { QVERIFY(!renderer.save(name).isEmpty()); }

private Q_SLOTS:
    void init()
    {
        // Set before the manager, model and screen are made, so whatever reads it while they are
        // built finds it.
        qputenv("TESSIVANE_REDUCE_MOTION", "1");
        provider = std::make_shared<ScriptedProvider>();
        desktop = {};
        analyticsHolder = std::make_unique<MockAnalyticsTracking>();
        manager = std::make_unique<AuthManager>(provider, desktop, *analyticsHolder);
        model = std::make_unique<AuthViewModel>(manager.get(), *analyticsHolder);
    }
    void cleanup()
    {
        // Moving empties the three pointers, ready for init to fill them again.
        retired.push_back(std::move(model));
        retired.push_back(std::move(manager));
        retiredAnalytics.push_back(std::move(analyticsHolder));
    }

    void idle()
    {
        showScreen();
        // Saved ahead of the checks, so there is a picture to look at when one of them fails.
        save(QStringLiteral("signin-idle"));
        QCOMPARE(renderer.backendName(), ScreenRenderer::expectedBackendName());
        QVERIFY(shown("title"));
        QCOMPARE(text("title"), QStringLiteral("Tessivane"));
        QCOMPARE(text("invitation"), QStringLiteral("Sign in to get started"));
        QVERIFY(shown("googleButton"));
        QCOMPARE(text("googleButtonText"), QStringLiteral("Sign in with Google"));
        QVERIFY(!shown("signingInIndicator"));
        QVERIFY(!shown("errorRow"));
        QVERIFY(!model->waitingForBrowser());
        // Compares the whole list, so an extra event fails as well as a missing one.
        QCOMPARE(analyticsHolder->eventNames(), QStringList{QStringLiteral("Auth Screen Viewed")});
        save(QStringLiteral("signin-idle"));
    }

    void waitingForTheBrowser()
    {
        showScreen();
        click("googleButton");
        QVERIFY(model->waitingForBrowser());
        QCOMPARE(desktop.openedURLs.size(), 1);
        QCOMPARE(text("googleButtonText"), QStringLiteral("Signing in…"));
        QVERIFY(shown("signingInIndicator"));
        save(QStringLiteral("signin-waiting"));
        // The indicator is drawn, not only present, in the text's colour: its box
        // on the white button holds dark pixels.
        {
            QQuickItem *indicator = item("signingInIndicator");
            QCOMPARE(indicator->property("color").value<QColor>(), QColor(QStringLiteral("#1a1a1a")));
            // Scene coordinates serve as pixel positions below, which needs a grab with one pixel
            // per scene unit.
            const QRect box = indicator->mapRectToScene(QRectF(0, 0, indicator->width(), indicator->height()))
                                  .toAlignedRect();
            const QImage shot = renderer.grab();
            int drawn = 0;
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left(); x <= box.right(); ++x)
                    if (QColor(shot.pixel(x, y)).lightness() < 110)
                        ++drawn;
            QVERIFY2(drawn >= 12, qPrintable(QString::number(drawn)));
        }
        // Clicks while waiting do nothing.
        click("googleButton");
        QCOMPARE(desktop.openedURLs.size(), 1);
        // Signed in: the screen stops waiting (the router then replaces it).
        provider->changes.send({AuthEvent::signedIn, someone()});
        // The change travels through the channel to a waiting task, so the check has to be retried
        // while events run.
        QTRY_VERIFY(!model->waitingForBrowser());
    }

    // The browser was closed and nothing will come back: the user can start again.
    void abandonedBrowserSignIn()
    {
        showScreen();
        QVERIFY(!shown("cancelSignIn"));
        click("googleButton");
        QVERIFY(model->waitingForBrowser());
        QVERIFY(shown("cancelSignIn"));
        QCOMPARE(text("cancelSignInText"), QStringLiteral("Cancel"));
        click("cancelSignIn");
        QVERIFY(!model->waitingForBrowser());
        QVERIFY(!shown("cancelSignIn"));
        QVERIFY(!shown("signingInIndicator"));
        QCOMPARE(text("googleButtonText"), QStringLiteral("Sign in with Google"));
        QVERIFY(!shown("errorRow"));
        // A new attempt opens a new sign-in address.
        click("googleButton");
        QVERIFY(model->waitingForBrowser());
        // The desktop still holds the abandoned attempt's address, hence two.
        QCOMPARE(desktop.openedURLs.size(), 2);
        QCOMPARE(analyticsHolder->eventNames().count(QStringLiteral("Sign In Started")), 2);
        // The first attempt's answer, coming late, still signs in.
        provider->callback = someone();
        test::await(manager->handleOAuthCallback(QStringLiteral("tessivane://auth-callback?code=x")));
        QVERIFY(manager->isAuthenticated());
        QVERIFY(!model->waitingForBrowser());
    }

    void callbackError()
    {
        showScreen();
        click("googleButton");
        QVERIFY(model->waitingForBrowser());
        test::await(manager->handleOAuthCallback(QStringLiteral("tessivane://auth-callback?code=x")));
        // Needed here because the change came from the callback and not from click, which settles
        // by itself.
        settle();
        QVERIFY(!model->waitingForBrowser());
        QVERIFY(shown("errorRow"));
        QCOMPARE(text("errorText"),
                 QStringLiteral("Sign in failed: code challenge does not match previously saved code verifier"));
        QCOMPARE(text("googleButtonText"), QStringLiteral("Sign in with Google"));
        save(QStringLiteral("signin-error"));
        // A new press clears the row at once.
        click("googleButton");
        QVERIFY(!shown("errorRow"));
        QVERIFY(model->waitingForBrowser());
    }

    void addressCannotBeMade()
    {
        // Set before the press, because the manager asks for the address when sign-in starts.
        provider->url = std::unexpected(AuthClientError{Kind::invalidResponse,
                                                        QStringLiteral("The sign-in address could not be made."), 0, {}});
        showScreen();
        click("googleButton");
        QVERIFY(!model->waitingForBrowser());
        QVERIFY(shown("errorRow"));
        QCOMPARE(text("errorText"), QStringLiteral("Sign in failed: The sign-in address could not be made."));
        QCOMPARE(text("googleButtonText"), QStringLiteral("Sign in with Google"));
        QVERIFY(desktop.openedURLs.isEmpty());
    }

    void errorAlreadySetWhenShown()
    {
        test::await(manager->handleOAuthCallback(QStringLiteral("tessivane://auth-callback?code=x")));
        // The first model was alive when the error came. A new one can learn of it only from what
        // the manager kept, which is the case under test.
        retired.push_back(std::move(model));
        model = std::make_unique<AuthViewModel>(manager.get(), *analyticsHolder);
        showScreen();
        QVERIFY(shown("errorRow"));
        QVERIFY(!model->waitingForBrowser());
        // Two models were made but one screen was shown, so one event is expected.
        QCOMPARE(analyticsHolder->eventNames().count(QStringLiteral("Auth Screen Viewed")), 1);
    }
};

// Runs each private slot as a test, with init and cleanup around it. The moc file is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestAuthView)
#include "tst_AuthView.moc"
