// The root screen's routing over a real BotManager (temporary HOME, loopback Bot
// API, the fake bridge), a stand-in session and a clock moved by hand.
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/app/ScreenRouter.h"
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/fleet/BotManager.h"

#include "support/EngineHarness.h"
#include "support/RecordingDesktop.h"

#include <QSignalSpy>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

using Screen = ScreenRouter::Screen;

// The flags a test sets beforehand decide how the session check ends: a stored session signs in,
// none leaves the state as it is, and a hanging check waits to be cancelled. The remaining fields
// record what the router asked for.
class FakeSession final : public RouterSession {
public:
    bool storedSession = false;
    bool hangs = false;
    bool signedIn = false;
    // Kept apart from signedIn, so a test can sign in without a user id.
    std::optional<QString> userId;
    bool checkEnded = false;
    bool checkCancelled = false;
    QStringList callbacks;

    QCoro::Task<> checkSession(std::stop_token token) override
    {
        if (hangs) {
            // Ends only when told to, like a stalled network request.
            const bool slept = co_await sleepFor(24h, token);
            // sleepFor() gives false when the token stopped it. The 24 hours must stay longer than
            // the router's limit, or the sleep would end by itself and checkCancelled would stay
            // false.
            checkCancelled = !slept;
        } else if (storedSession) {
            signedIn = true;
        }
        // Set on both paths, so Shell::startUp() can wait for the end of the check however it came
        // about.
        checkEnded = true;
    }
    QCoro::Task<> handleOAuthCallback(QString url) override
    {
        callbacks << url;
        // The co_return is what makes this function a coroutine. It never suspends, so the link is
        // recorded by the time the call returns.
        co_return;
    }
    bool isAuthenticated() const override { return signedIn; }
    std::optional<QString> currentUserId() const override { return userId; }
};

// Calls are stored for the tests to compare. An identifiedUserId without a value means identify()
// was never called, and userProperties keeps every update in order, so repeated ones can be
// counted.
class RecordingAnalytics final : public AnalyticsTracking {
public:
    void track(const QString &event, const QVariantMap &) override { events << event; }
    void identify(const QString &userId, const QVariantMap &properties) override
    {
        identifiedUserId = userId;
        identified = properties;
    }
    void setUserProperties(const QVariantMap &properties) override { userProperties << properties; }
    void reset() override {}

    QStringList events;
    std::optional<QString> identifiedUserId;
    QVariantMap identified;
    QList<QVariantMap> userProperties;
};

// Every save reports failure and every load finds nothing, like a keychain that is locked or
// absent.
class RefusingSecretStore final : public BotSecretStoring {
public:
    QCoro::Task<bool> saveToken(QString, QString) override { co_return false; }
    QCoro::Task<bool> saveOpenAIKey(QString, QString) override { co_return false; }
    QCoro::Task<std::optional<QString>> loadToken(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> loadOpenAIKey(QString) override { co_return std::nullopt; }
    QCoro::Task<> deleteSecrets(QString) override { co_return; }
};

// Everything a router needs, wired together for one test. The router gets plain pointers to the
// manager, session, analytics and desktop, so it is declared after them. A QCOMPARE that fails
// inside a helper only leaves that helper; the test function itself goes on.
struct Shell {
    EngineHarness harness;
    ManualClock clock;
    // Optional, so that the override can cover start-up alone; it is declared after the clock it
    // refers to and is therefore destroyed before it.
    std::optional<ScopedClockOverride> clockOverride;
    // Read through the lambda given to the manager, so a test can change it after construction.
    // That lambda holds the address of this Shell, which therefore must stay where it is.
    bool runtimeReady = true;
    std::unique_ptr<BotManager> manager;
    FakeSession session;
    RecordingAnalytics analytics;
    RecordingDesktop desktop;
    std::unique_ptr<ScreenRouter> router;

    explicit Shell(std::shared_ptr<BotSecretStoring> secrets = {})
    {
        manager = std::make_unique<BotManager>([this] { return runtimeReady; }, std::make_shared<NetworkAccessFetcher>(),
                                               std::move(secrets));
        const BridgeLocator locator = harness.bridgeLocator();
        // Engines set up by the manager get runners that use the harness's bridge. The locator is
        // copied into both lambdas, so neither refers to the constructor's local variable.
        manager->setEngineSetup([locator](BotOrchestrator &engine) {
            engine.setRunnerFactory([locator] { return std::make_shared<ClaudeCodeRunner>(locator); });
        });
        router = std::make_unique<ScreenRouter>(
            ScreenRouter::Services{manager.get(), &session, &analytics, &desktop});
    }
    ~Shell()
    {
        // The router goes first because it points to the manager. The bots are then stopped and
        // waited for while the harness they run against still exists.
        router.reset();
        await(manager->stopAllBotsAndWait());
    }

    // Start-up with the store's splash wait passed on the hand-moved clock.
    void startUp()
    {
        // The override must be in place before start-up begins, or its waits would run on real
        // time and the clock would show no sleepers.
        clockOverride.emplace(clock);
        bool done = false;
        // The pointers are parameters because a coroutine keeps its parameters in its own frame,
        // whereas captures stay in the lambda object.
        auto run = [](ScreenRouter *r, bool *flag) -> QCoro::Task<> {
            co_await r->startUp();
            *flag = true;
        };
        // Not awaited: start-up runs to its first wait and control comes back here to move the
        // clock. The flag tells when it has finished.
        run(router.get(), &done);
        // Moving the clock before anyone sleeps on it would wake nobody, and start-up would then
        // wait forever.
        QTRY_VERIFY(clock.pendingSleepers() > 0);
        // A hanging check adds a wait of its own. Its limit is passed first, and the splash wait
        // is expected only after the check has ended.
        if (session.hangs) {
            QCOMPARE(router->screen(), Screen::Splash);
            clock.advance(ScreenRouter::kSessionCheckLimit);
            QTRY_VERIFY(session.checkEnded);
            QTRY_VERIFY(clock.pendingSleepers() > 0);
        }
        // The splash must still be showing right before the last step of the clock, whatever the
        // session check found.
        QCOMPARE(router->screen(), Screen::Splash);
        clock.advance(1500ms);
        QTRY_VERIFY(done);
        // From here on waits use real time again, which running bots and the polling macros rely
        // on.
        clockOverride.reset();
    }

    // The harness supplies the configuration and the caller the id, so that several bots can be
    // stored side by side.
    void storeBot(const QString &id)
    {
        BotConfig config = harness.config();
        config.id = id;
        await(manager->addBot(config));
    }

    // Needs a store without bots, because a signed-in user who has one is sent to the dashboard.
    // The sign-in flag is set directly, so no stored session is involved.
    void toWizard()
    {
        session.signedIn = true;
        startUp();
        QCOMPARE(router->screen(), Screen::Wizard);
    }
};

// Runs a completion to its end. Tests that look at the state in between call the router themselves
// and keep the task.
void completeWizard(ScreenRouter &router, const BotConfig &config, std::optional<TokenVerificationResult> verification)
{
    await(router.completeWizard(config, std::move(verification)));
}

} // namespace

class TestScreenRouter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startUpRoutes_data();
    void startUpRoutes();
    void slowSessionCheckIsCancelledAtTheLimit();
    void signInChangesDuringSplashDoNotRoute();
    void signInAndSignOutRoute();
    void completionWithKeychainFailure();
    void completionWithStartError();
    void completionOpensTheChat_data();
    void completionOpensTheChat();
    void completionRunsOncePerWizard();
    void addBotStartsAFreshWizardAndCancelReturns();
    void wizardAfterSignOutAndInIsAFreshOne();
    void lateCompletionKeepsTheScreenShownNow();
    void openURL_data();
    void openURL();
    void botsCountFollowsAddAndDelete();
};

void TestScreenRouter::startUpRoutes_data()
{
    QTest::addColumn<bool>("stored");
    QTest::addColumn<int>("bots");
    QTest::addColumn<Screen>("expected");
    // A bot is stored here on purpose: it must not get anyone past the sign-in.
    QTest::newRow("no session") << false << 1 << Screen::Auth;
    QTest::newRow("session, no bot") << true << 0 << Screen::Wizard;
    QTest::newRow("session and a bot") << true << 1 << Screen::Dashboard;
}

void TestScreenRouter::startUpRoutes()
{
    QFETCH(bool, stored);
    QFETCH(int, bots);
    QFETCH(Screen, expected);
    Shell shell;
    for (int i = 0; i < bots; ++i)
        shell.storeBot(QStringLiteral("bot%1").arg(i));
    // A new manager, as at launch: the store is read by the start-up.
    shell.manager = std::make_unique<BotManager>([] { return true; }, std::make_shared<NetworkAccessFetcher>());
    // The router built by Shell points to the manager just replaced, so a new one is made for the
    // new manager.
    shell.router = std::make_unique<ScreenRouter>(
        ScreenRouter::Services{shell.manager.get(), &shell.session, &shell.analytics, &shell.desktop});
    shell.session.storedSession = stored;
    shell.session.userId = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");

    shell.startUp();
    QCOMPARE(shell.router->screen(), expected);
    QVERIFY(shell.router->springs());
    if (stored) {
        QCOMPARE(shell.analytics.identifiedUserId, shell.session.userId);
        const QVariantMap properties = shell.analytics.identified;
        // The count has to match the stored bots, so the user may be identified only after the
        // store has been read.
        QCOMPARE(properties.value(QStringLiteral("bots_count")), QVariant(bots));
        QCOMPARE(properties.value(QStringLiteral("app_version")).toString(), QStringLiteral(TESSIVANE_PROJECT_VERSION));
        QVERIFY(!properties.value(QStringLiteral("os_version")).toString().isEmpty());
        QVERIFY(properties.value(QStringLiteral("cpu_architecture")) == QLatin1String("x86_64")
                || properties.value(QStringLiteral("cpu_architecture")) == QLatin1String("arm64"));
    } else {
        // Without a session there is nobody to identify, even though the fake has a user id ready.
        QCOMPARE(shell.analytics.identifiedUserId, std::nullopt);
    }
}

// The session is stopped through its token, and start-up then goes on as if no session had been
// found, because signedIn was never set.
void TestScreenRouter::slowSessionCheckIsCancelledAtTheLimit()
{
    Shell shell;
    shell.session.hangs = true;
    shell.startUp();
    QVERIFY(shell.session.checkCancelled);
    QCOMPARE(shell.router->screen(), Screen::Auth);
}

// The last notification says signed out while the session still says signed in. Ending in the
// wizard shows that start-up routes by the session's own state and not by notifications received
// during the splash.
void TestScreenRouter::signInChangesDuringSplashDoNotRoute()
{
    Shell shell;
    shell.session.signedIn = true;
    shell.router->authenticationChanged(true);
    QCOMPARE(shell.router->screen(), Screen::Splash);
    shell.router->authenticationChanged(false);
    QCOMPARE(shell.router->screen(), Screen::Splash);
    shell.startUp();
    QCOMPARE(shell.router->screen(), Screen::Wizard);
}

void TestScreenRouter::signInAndSignOutRoute()
{
    Shell shell;
    shell.startUp();
    QCOMPARE(shell.router->screen(), Screen::Auth);
    QVERIFY(shell.router->springs());

    // Stored only after the sign-in screen is reached, so the dashboard below shows that the bots
    // are counted at sign-in and not remembered from start-up.
    shell.storeBot(QStringLiteral("bot0"));
    shell.session.signedIn = true;
    // The notification carries only a yes or no; the id is taken from the session, so it has to be
    // set before the call.
    shell.session.userId = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");
    shell.router->authenticationChanged(true);
    QCOMPARE(shell.router->screen(), Screen::Dashboard);
    QCOMPARE(shell.analytics.identifiedUserId, shell.session.userId);

    shell.session.signedIn = false;
    shell.router->authenticationChanged(false);
    QCOMPARE(shell.router->screen(), Screen::Auth);
}

// A refused keychain must not cost the user the bot: it is added and the dashboard opens, with the
// failure reported in the bot's own output.
void TestScreenRouter::completionWithKeychainFailure()
{
    Shell shell(std::make_shared<RefusingSecretStore>());
    shell.toWizard();
    const BotConfig config = shell.harness.config();
    completeWizard(*shell.router, config, TokenVerificationResult{QStringLiteral("my_test_bot"), {}, 1});

    QCOMPARE(shell.router->screen(), Screen::Dashboard);
    QCOMPARE(shell.manager->bots().size(), 1);
    const QString warning = QStringLiteral("[Tessivane] Warning: Failed to save bot secrets to Keychain. "
                                           "The bot may not authenticate correctly.\n");
    // The first literal has 61 characters and the second 40, line feed included. The sum guards
    // the space where the two are joined.
    QCOMPARE(warning.size(), 101);
    // The warning may reach the output after the completion has ended, so it is polled for.
    QTRY_VERIFY(shell.manager->botOutputs().value(config.id).contains(warning));
    // The store refuses the token and the OpenAI key alike, yet the user should read one warning
    // and not two.
    QCOMPARE(shell.manager->botOutputs().value(config.id).count(warning), 1);
}

void TestScreenRouter::completionWithStartError()
{
    Shell shell;
    // The manager sees a runtime that is not ready, so the bot cannot start. It is still stored,
    // but its chat stays closed in spite of the verified name, since nobody would answer there.
    shell.runtimeReady = false;
    shell.toWizard();
    completeWizard(*shell.router, shell.harness.config(), TokenVerificationResult{QStringLiteral("my_test_bot"), {}, 1});
    QCOMPARE(shell.router->screen(), Screen::Dashboard);
    QVERIFY(shell.desktop.openedURLs.isEmpty());
    QVERIFY(shell.manager->runningBots().isEmpty());
}

void TestScreenRouter::completionOpensTheChat_data()
{
    QTest::addColumn<std::optional<TokenVerificationResult>>("verification");
    QTest::addColumn<QString>("opened");
    QTest::newRow("verified") << std::optional(TokenVerificationResult{QStringLiteral("my_test_bot"), {}, 1})
                              << QStringLiteral("https://t.me/my_test_bot");
    // An empty address in the second column means that nothing may be opened.
    QTest::newRow("no verification") << std::optional<TokenVerificationResult>() << QString();
    QTest::newRow("path in the name")
        << std::optional(TokenVerificationResult{QStringLiteral("bot/../../evil"), {}, 1}) << QString();
    QTest::newRow("query in the name")
        << std::optional(TokenVerificationResult{QStringLiteral("bot?x=1"), {}, 1}) << QString();
    QTest::newRow("empty") << std::optional(TokenVerificationResult{QString(), {}, 1}) << QString();
    // No limit is spelled out here; the row only says that 65 letters are too many, though each is
    // allowed by itself.
    QTest::newRow("too long") << std::optional(TokenVerificationResult{QString(65, u'a'), {}, 1}) << QString();
}

void TestScreenRouter::completionOpensTheChat()
{
    QFETCH(std::optional<TokenVerificationResult>, verification);
    QFETCH(QString, opened);
    Shell shell;
    shell.toWizard();
    const BotConfig config = shell.harness.config();
    completeWizard(*shell.router, config, verification);
    QCOMPARE(shell.router->screen(), Screen::Dashboard);
    // The bot runs in every row: a name that is refused costs only the opening of the chat.
    QVERIFY(shell.manager->runningBots().contains(config.id));
    if (opened.isEmpty())
        QVERIFY(shell.desktop.openedURLs.isEmpty());
    else
        QCOMPARE(shell.desktop.openedURLs, QList<QUrl>{QUrl(opened)});
}

void TestScreenRouter::completionRunsOncePerWizard()
{
    Shell shell;
    shell.runtimeReady = false;
    shell.toWizard();
    BotConfig config = shell.harness.config();
    // A double press: the second comes while the first is still storing.
    auto first = shell.router->completeWizard(config, std::nullopt);
    // With an id of its own, a second bot that slipped through would be counted as an extra entry
    // in the list.
    config.id = QStringLiteral("second");
    auto second = shell.router->completeWizard(config, std::nullopt);
    await(std::move(first));
    await(std::move(second));
    QCOMPARE(shell.manager->bots().size(), 1);

    // The next wizard may finish again.
    shell.router->addBot();
    // Another new id: the count of 2 below shows that addBot() lifted the block of the finished
    // wizard.
    config.id = QStringLiteral("third");
    completeWizard(*shell.router, config, std::nullopt);
    QCOMPARE(shell.manager->bots().size(), 2);
}

void TestScreenRouter::addBotStartsAFreshWizardAndCancelReturns()
{
    Shell shell;
    shell.storeBot(QStringLiteral("bot0"));
    shell.session.signedIn = true;
    shell.startUp();
    QCOMPARE(shell.router->screen(), Screen::Dashboard);
    // Attached after start-up, so it counts only the changes made by the calls below.
    QSignalSpy keys(shell.router.get(), &ScreenRouter::wizardKeyChanged);
    shell.router->addBot();
    QCOMPARE(shell.router->screen(), Screen::Wizard);
    // The key counts wizards: start-up went straight to the dashboard and left it at 0, so the
    // first wizard is number 1.
    QCOMPARE(shell.router->wizardKey(), 1);
    shell.router->cancelWizard();
    QCOMPARE(shell.router->screen(), Screen::Dashboard);
    shell.router->addBot();
    QCOMPARE(shell.router->wizardKey(), 2);
    // Two changes for two calls of addBot(); cancelling in between must not make a new key.
    QCOMPARE(keys.size(), 2);
}

void TestScreenRouter::wizardAfterSignOutAndInIsAFreshOne()
{
    Shell shell;
    shell.runtimeReady = false;
    shell.toWizard();
    const int firstWizard = shell.router->wizardKey();
    const BotConfig config = shell.harness.config();
    completeWizard(*shell.router, config, std::nullopt);
    QCOMPARE(shell.router->screen(), Screen::Dashboard);
    // With the bot still stored, signing in again would lead to the dashboard and not to a wizard.
    shell.manager->removeBot(config.id);
    shell.session.signedIn = false;
    shell.router->authenticationChanged(false);
    shell.session.signedIn = true;
    shell.router->authenticationChanged(true);
    QCOMPARE(shell.router->screen(), Screen::Wizard);
    // The screen alone cannot tell a fresh wizard from the finished one shown again; the key can.
    QVERIFY(shell.router->wizardKey() != firstWizard);
    // And this one finishes too.
    BotConfig second = config;
    second.id = QStringLiteral("second");
    completeWizard(*shell.router, second, std::nullopt);
    QCOMPARE(shell.router->screen(), Screen::Dashboard);
    // Only the second bot is left, as the first was removed before signing out.
    QCOMPARE(shell.manager->bots().size(), 1);
}

// The screen may change while a completion is suspended. When it resumes it must not bring up the
// dashboard over the sign-in screen.
void TestScreenRouter::lateCompletionKeepsTheScreenShownNow()
{
    Shell shell;
    shell.runtimeReady = false;
    shell.toWizard();
    auto completion = shell.router->completeWizard(shell.harness.config(), std::nullopt);
    QCOMPARE(shell.router->screen(), Screen::Wizard); // the secrets are still being stored
    // Signed out from the settings window while the bot is being stored.
    shell.session.signedIn = false;
    shell.router->authenticationChanged(false);
    // Lets the suspended completion run to its end; only after that does the screen show whether
    // it was overwritten.
    await(std::move(completion));
    QCOMPARE(shell.router->screen(), Screen::Auth);
}

void TestScreenRouter::openURL_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("taken");
    QTest::newRow("callback") << QStringLiteral("tessivane://auth-callback?code=abc&state=1") << true;
    QTest::newRow("callback, no query") << QStringLiteral("tessivane://auth-callback") << true;
    QTest::newRow("callback with a path") << QStringLiteral("tessivane://auth-callback/x#y") << true;
    // QUrl turns a host into lower case, so a comparison with its parsed host would accept this
    // link. Refusing it takes a look at the text as it was received.
    QTest::newRow("host in other case") << QStringLiteral("tessivane://Auth-Callback?code=abc") << false;
    QTest::newRow("host upper case") << QStringLiteral("tessivane://AUTH-CALLBACK?code=abc") << false;
    QTest::newRow("other host") << QStringLiteral("tessivane://settings") << false;
    // Without "//" the rest is a path and the link has no host at all.
    QTest::newRow("no host") << QStringLiteral("tessivane:auth-callback") << false;
    // Comparing only the beginning of the text would let this one through; the host has to end
    // where the expected name ends.
    QTest::newRow("host as a prefix") << QStringLiteral("tessivane://auth-callback.evil.example/") << false;
    QTest::newRow("empty") << QString() << false;
}

void TestScreenRouter::openURL()
{
    QFETCH(QString, url);
    QFETCH(bool, taken);
    Shell shell;
    shell.router->handleOpenURL(url);
    // The session must receive the link unchanged, with its query, path and fragment, and a
    // refused link must not reach it at all.
    QCOMPARE(shell.session.callbacks, taken ? QStringList{url} : QStringList{});
}

void TestScreenRouter::botsCountFollowsAddAndDelete()
{
    Shell shell;
    const auto count = [](int n) { return QVariantMap{{QStringLiteral("bots_count"), n}}; };
    shell.storeBot(QStringLiteral("bot0"));
    shell.storeBot(QStringLiteral("bot1"));
    // One update per added bot, each with the new total: 1, then 2.
    QCOMPARE(shell.analytics.userProperties, (QList<QVariantMap>{count(1), count(2)}));

    BotConfig edited = shell.manager->bots().first();
    edited.name = QStringLiteral("Renamed");
    await(shell.manager->updateBot(edited));
    // Renaming a bot leaves the total as it was, so no third update may appear.
    QCOMPARE(shell.analytics.userProperties.size(), 2);

    shell.manager->removeBot(QStringLiteral("bot0"));
    // removeBot() is not awaited, so its update may come later; the new total is 2 - 1 = 1.
    QTRY_COMPARE(shell.analytics.userProperties.size(), 3);
    QCOMPARE(shell.analytics.userProperties.last(), count(1));
}

QTEST_MAIN(TestScreenRouter)
#include "tst_ScreenRouter.moc"
