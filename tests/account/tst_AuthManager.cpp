// The account manager: its state, error texts and events over a scripted backend,
// then a whole sign-in through the stand-in backend and the real Secret Service.

#include "Tessivane/account/AuthManager.h"
#include "Tessivane/account/KeychainAuthLocalStorage.h"
#include "Tessivane/account/RealAuthProvider.h"
#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/base/Keychain.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/base/Wakeup.h"

#include "support/RecordingDesktop.h"
#include "support/StandInBackend.h"
#include "support/TestSupport.h"

#include <QCoro/QCoroTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace tessivane;
using namespace std::chrono_literals;
using tessivane::test::RecordingDesktop;
using tessivane::test::StandInBackend;
using tessivane::test::await;

namespace {

using Kind = AuthClientError::Kind;
const QString kUserId = QStringLiteral("6f1c2a8e-4b7d-4e3a-9c55-0d2f8b1a7e42");
// A service of its own: other test programs use the stand-in's storage key at the same time.
const QString kTestService = QStringLiteral("com.korrimbale.tessivane.account-manager-test");

// Builds a session as a finished sign-in would give it. Pass std::nullopt as the email for an
// account without one; the manager then reports an empty string.
AuthSession sessionWith(Json metadata, std::optional<QString> email = QStringLiteral("ada@example.com"))
{
    AuthSession session;
    session.accessToken = QStringLiteral("access");
    session.refreshToken = QStringLiteral("refresh");
    session.tokenType = QStringLiteral("bearer");
    session.user.id = kUserId;
    session.user.email = email;
    session.user.userMetadata = metadata;
    // The raw record repeats the id and metadata, so it agrees with the typed fields whichever of
    // the two the code under test reads.
    session.user.record = Json{{"id", kUserId.toStdString()}, {"user_metadata", metadata}};
    return session;
}

// A backend that answers as scripted, always after a turn of the event loop.
class ScriptedProvider final : public AuthProviding {
public:
    // Unscripted, a session check finds nothing and a callback finds no sign-in waiting. A test
    // has to set a session itself before anything can succeed.
    SessionOutcome current = std::unexpected(AuthClientError{Kind::sessionMissing, {}, 0, {}});
    std::chrono::milliseconds currentDelay{1};
    std::expected<QUrl, AuthClientError> url = QUrl(QStringLiteral("https://backend.example/auth/v1/authorize"));
    SessionOutcome callback = std::unexpected(AuthClientError{Kind::signInNotPending, {}, 0, {}});
    // Default-constructed, this expected holds a value, so sign-out succeeds unless a test puts an
    // error here.
    std::expected<void, AuthClientError> signOutResult;
    QStringList callbacks;
    int signOuts = 0;
    // The manager gets a copy of this channel from authStateChanges(), yet what a test sends here
    // reaches it, and pending() here falls as the manager reads. Both ends work on one queue.
    Channel<AuthStateChange> changes;

    // Waits for whichever comes first, the timer or the stop. A wake from the timer makes the
    // co_await yield true and the scripted outcome is returned; a stop makes it yield false and
    // the answer is "cancelled", whatever was scripted.
    QCoro::Task<SessionOutcome> currentSession(std::stop_token token) override
    {
        Wakeup stopped(token);
        // The Wakeup is the timer's context object, so Qt drops the shot once this coroutine ends.
        // Without it, the one-hour delay of the stopped row could fire later into a destroyed
        // object.
        QTimer::singleShot(currentDelay, &stopped, &Wakeup::wake);
        const bool finished = co_await stopped;
        if (!finished)
            co_return std::unexpected(AuthClientError{Kind::cancelled, {}, 0, {}});
        co_return SessionOutcome(current);
    }
    std::expected<QUrl, AuthClientError> oauthSignInURL() override { return url; }
    QCoro::Task<SessionOutcome> sessionFromCallback(QString url) override
    {
        // Noted before the first suspension, so the address is on record as soon as the call is
        // made. The parameter is taken by value because a coroutine may outlive its caller's
        // string.
        callbacks << url;
        co_await QCoro::sleepFor(1ms);
        co_return SessionOutcome(callback);
    }
    QCoro::Task<std::expected<void, AuthClientError>> signOut() override
    {
        // Counts attempts, not successes: a sign-out scripted to fail is counted as well.
        ++signOuts;
        co_await QCoro::sleepFor(1ms);
        co_return std::expected<void, AuthClientError>(signOutResult);
    }
    Channel<AuthStateChange> authStateChanges() override { return changes; }
};

} // namespace

// Makes the enum usable as a column type in the data tables below. The macro specialises a Qt
// template, so it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(AuthEvent)

class TestAuthManager : public QObject {
    Q_OBJECT

    std::shared_ptr<ScriptedProvider> provider;
    // The manager works on this desktop and on the analytics object directly, not on copies, which
    // is how the tests can read what it did. Both are declared before it and so are destroyed
    // after it.
    RecordingDesktop desktop;
    std::unique_ptr<MockAnalyticsTracking> analytics;
    std::unique_ptr<AuthManager> manager;

private Q_SLOTS:
    void init()
    {
        // Each test function and each data row gets new objects, so event lists and opened
        // addresses start empty. Replacing the analytics object here is sound because cleanup()
        // has already destroyed the manager that pointed to it.
        provider = std::make_shared<ScriptedProvider>();
        desktop = {};
        analytics = std::make_unique<MockAnalyticsTracking>();
        manager = std::make_unique<AuthManager>(provider, desktop, *analytics);
    }
    void cleanup()
    {
        // The manager goes first, while everything it uses still exists. The analytics object
        // stays until the next init() replaces it.
        manager.reset();
        provider.reset();
    }

    // Loading is true before anything has been asked: until the first check ends, the manager
    // can't know whether somebody is signed in. "User" is the name shown when there is no user at
    // all.
    void freshManager()
    {
        QVERIFY(!manager->isAuthenticated());
        QVERIFY(manager->isLoading());
        QVERIFY(!manager->currentUser());
        QVERIFY(!manager->authError());
        QCOMPARE(manager->displayName(), QStringLiteral("User"));
        QCOMPARE(manager->email(), QString());
    }

    void checkSession_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("stopEarly");
        QTest::addColumn<bool>("authenticated");
        QTest::addColumn<QString>("event");
        QTest::newRow("stored session") << true << false << true << "Session Restored";
        QTest::newRow("no session") << false << false << false << "Session Restore Failed";
        // A session is there to be found, but the stop turns the provider's answer into
        // "cancelled". The result must equal that of having no session: signed out, with the
        // failure event.
        QTest::newRow("stopped before the backend answered") << true << true << false << "Session Restore Failed";
    }
    void checkSession()
    {
        QFETCH(bool, stored);
        QFETCH(bool, stopEarly);
        QFETCH(bool, authenticated);
        QFETCH(QString, event);
        if (stored)
            provider->current = sessionWith(Json{{"full_name", "Ada Lovelace"}});
        // Stopped, the backend's answer would be an hour away: only the stop can end the check.
        provider->currentDelay = stopEarly ? 1h : 1ms;
        std::stop_source stop;
        // Declared after the stop source, so it is destroyed before it; its handler refers to that
        // source.
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [&stop] { stop.request_stop(); });
        if (stopEarly)
            limit.start(20ms);
        // Starts the check without waiting for it, so that the stop timer can fire while it is
        // suspended. The wait below runs the event loop, and its 30 seconds are far short of the
        // scripted hour, so a check that ignores the stop fails here.
        test::Started checking(manager->checkSession(stop.get_token()));
        QTRY_VERIFY_WITH_TIMEOUT(checking.finished(), 30000);
        QCOMPARE(manager->isAuthenticated(), authenticated);
        // Loading ends in all three rows, including the stopped one. A screen waiting on this flag
        // would otherwise wait forever.
        QVERIFY(!manager->isLoading());
        // Finding no session, or being stopped, is no error for the user to see; it shows up in
        // analytics alone.
        QVERIFY(!manager->authError());
        QCOMPARE(analytics->eventNames(), QStringList{event});
        QCOMPARE(manager->userId(), authenticated ? kUserId : QString());
        // Analytics learns of a user when a session is restored, with the id in upper case, and of
        // nobody otherwise.
        QCOMPARE(analytics->identifiedUserId(),
                 authenticated ? std::optional<QString>(kUserId.toUpper()) : std::nullopt);
    }

    // This half of the sign-in is synchronous, so nothing is awaited. It ends with the browser
    // open and one event; the user arrives later through handleOAuthCallback().
    void signInOpensTheBrowser()
    {
        manager->signInWithGoogle();
        QCOMPARE(desktop.openedURLs, QList<QUrl>{provider->url.value()});
        QVERIFY(!manager->authError());
        QCOMPARE(analytics->events().size(), 1);
        QCOMPARE(analytics->events().first().name, QStringLiteral("Sign In Started"));
        QCOMPARE(analytics->events().first().properties.value(QStringLiteral("method")), QStringLiteral("google"));
    }

    // Two ways to fail before the browser takes over: the provider gives no address, or the
    // desktop refuses to open the one it gave. Both end in the same error kind and the same
    // analytics error type, and differ in their text.
    void signInAddressFails_data()
    {
        QTest::addColumn<bool>("addressMade");
        QTest::addColumn<QString>("error");
        QTest::newRow("address cannot be made") << false << "Sign in failed: The sign-in address could not be made.";
        QTest::newRow("no browser opens") << true << "Sign in failed: No web browser could be opened.";
    }
    void signInAddressFails()
    {
        QFETCH(bool, addressMade);
        QFETCH(QString, error);
        if (!addressMade)
            provider->url = std::unexpected(
                AuthClientError{Kind::invalidResponse, QStringLiteral("The sign-in address could not be made."), 0, {}});
        // Set for both rows, though it matters to the second alone: without an address the desktop
        // is never asked.
        desktop.succeed = false;
        QSignalSpy errors(manager.get(), &AuthManager::authErrorChanged);
        manager->signInWithGoogle();
        QCOMPARE(manager->authErrorText(), error);
        QCOMPARE(manager->authError()->kind, TessivaneAuthError::Kind::oauthFailed);
        // The recording desktop notes an address even when it reports failure, hence one entry in
        // the row where no browser opens.
        QCOMPARE(desktop.openedURLs.size(), addressMade ? 1 : 0);
        QCOMPARE(analytics->eventNames(), (QStringList{QStringLiteral("Sign In Started"), QStringLiteral("Sign In Failed")}));
        QCOMPARE(analytics->events().last().properties.value(QStringLiteral("error_type")),
                 QStringLiteral("oauth_url_failed"));
        // A new attempt clears the error first.
        desktop.succeed = true;
        provider->url = QUrl(QStringLiteral("https://backend.example/auth/v1/authorize"));
        manager->signInWithGoogle();
        QVERIFY(!manager->authError());
        // One signal for the error being set and one for the second attempt clearing it. Clearing
        // an error that isn't there, as at the start of the first attempt, must not signal.
        QCOMPARE(errors.size(), 2);
    }

    void callbackSignsIn()
    {
        provider->callback = sessionWith(Json{{"full_name", "Ada Lovelace"}});
        QSignalSpy authenticated(manager.get(), &AuthManager::isAuthenticatedChanged);
        // The callback is handled without a signInWithGoogle() before it. The manager passes the
        // address on unchanged and leaves it to the provider to say whether a sign-in was pending;
        // here the script accepts it.
        await(manager->handleOAuthCallback(QStringLiteral("tessivane://auth-callback?code=abc")));
        QCOMPARE(provider->callbacks, QStringList{QStringLiteral("tessivane://auth-callback?code=abc")});
        QVERIFY(manager->isAuthenticated());
        // One change from signed out to signed in gives one signal, even though user, name and
        // email change along with it.
        QCOMPARE(authenticated.size(), 1);
        QCOMPARE(manager->displayName(), QStringLiteral("Ada Lovelace"));
        QCOMPARE(manager->email(), QStringLiteral("ada@example.com"));
        // No "Sign In Started" here, as that event belongs to signInWithGoogle().
        QCOMPARE(analytics->eventNames(), QStringList{QStringLiteral("Sign In Completed")});
        QCOMPARE(analytics->identifiedUserId(), std::optional<QString>(kUserId.toUpper()));
    }

    // Signs in first, then lets a second callback fail. The error is shown and recorded, but the
    // user from the first callback stays.
    void failedCallbackKeepsTheUser()
    {
        provider->callback = sessionWith(Json::object());
        await(manager->handleOAuthCallback(QStringLiteral("tessivane://auth-callback?code=abc")));
        provider->callback = std::unexpected(AuthClientError{Kind::api, QStringLiteral("invalid flow state"), 404, {}});
        await(manager->handleOAuthCallback(QStringLiteral("tessivane://auth-callback?code=abc")));
        QVERIFY(manager->isAuthenticated());
        QCOMPARE(manager->userId(), kUserId);
        // The provider's own message follows the fixed prefix; the 404 status doesn't appear in
        // the text.
        QCOMPARE(manager->authErrorText(), QStringLiteral("Sign in failed: invalid flow state"));
        QCOMPARE(analytics->events().last().name, QStringLiteral("Sign In Failed"));
        QCOMPARE(analytics->events().last().properties.value(QStringLiteral("error_type")),
                 QStringLiteral("oauth_callback_failed"));
    }

    // A link from any web page can put an error up while the sign-in waits; the
    // real answer ends it, so the sign-in screen doesn't show it again later.
    void successClearsAnEarlierError()
    {
        provider->callback = std::unexpected(AuthClientError{Kind::providerError, QStringLiteral("Call us now"), 0, {}});
        await(manager->handleOAuthCallback(QStringLiteral("tessivane://auth-callback?error=x")));
        QVERIFY(manager->authError());
        provider->callback = sessionWith(Json::object());
        await(manager->handleOAuthCallback(QStringLiteral("tessivane://auth-callback?code=abc")));
        QVERIFY(manager->isAuthenticated());
        QVERIFY(!manager->authError());
        // Signing out brings back the state in which the sign-in screen would show an error, so
        // one merely hidden while signed in would surface here. With no error the text is empty.
        await(manager->signOut());
        QCOMPARE(manager->authErrorText(), QString());
    }

    // The backend is asked once and fails, yet the local state is cleared, no error is shown and
    // the event says completed. The analytics identity is reset too, so later events aren't
    // counted for this user.
    void signOutEndsSignedOutEvenWhenTheBackendFails()
    {
        provider->callback = sessionWith(Json::object());
        await(manager->handleOAuthCallback(QStringLiteral("tessivane://auth-callback?code=abc")));
        provider->signOutResult = std::unexpected(AuthClientError{Kind::network, QStringLiteral("offline"), 0, {}});
        await(manager->signOut());
        QCOMPARE(provider->signOuts, 1);
        QVERIFY(!manager->isAuthenticated());
        QVERIFY(!manager->currentUser());
        QVERIFY(!manager->authError());
        QCOMPARE(analytics->events().last().name, QStringLiteral("Sign Out Completed"));
        QCOMPARE(analytics->resetCount(), 1);
    }

    void signOutFailures_data()
    {
        // The kind travels through the table as a plain int and is cast back when the error is
        // built, which spares this enum a metatype declaration.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("error"); // what the user is told, if anything
        QTest::newRow("backend unreachable") << int(Kind::network) << "";
        QTest::newRow("backend refused") << int(Kind::api) << "";
        // The one failure the user hears about, because it has a consequence: the session may come
        // back at the next start. The other rows carry the same backend message and keep quiet
        // about it.
        QTest::newRow("stored session not removed")
            << int(Kind::storageNotRemoved)
            << "An error occurred: The session could not be removed from the Secret Service, so it may be "
               "restored at the next start. The keyring is locked";
    }
    void signOutFailures()
    {
        QFETCH(int, kind);
        QFETCH(QString, error);
        provider->callback = sessionWith(Json::object());
        await(manager->handleOAuthCallback(QStringLiteral("tessivane://auth-callback?code=abc")));
        provider->signOutResult =
            std::unexpected(AuthClientError{Kind(kind), QStringLiteral("The keyring is locked"), 0, {}});
        await(manager->signOut());
        QVERIFY(!manager->isAuthenticated());
        // The scripted "The keyring is locked" shows up at the end of the text for the storage
        // row, while an unreachable or refusing backend leaves the text empty.
        QCOMPARE(manager->authErrorText(), error);
        QCOMPARE(analytics->events().last().name, QStringLiteral("Sign Out Completed"));
    }

    void authStateEvents_data()
    {
        QTest::addColumn<AuthEvent>("event");
        QTest::addColumn<bool>("withSession");
        QTest::addColumn<bool>("authenticated");
        QTest::addColumn<bool>("hasUser");
        // Each starts signed in as "Ada".
        QTest::newRow("signed in") << AuthEvent::signedIn << true << true << true;
        // Being authenticated and having a user are separate here: the event alone decides the
        // first, the session it carries the second. This row therefore ends authenticated with no
        // user.
        QTest::newRow("signed in without a session") << AuthEvent::signedIn << false << true << false;
        // A session sent along with a sign-out is ignored.
        QTest::newRow("signed out") << AuthEvent::signedOut << true << false << false;
        QTest::newRow("token refreshed") << AuthEvent::tokenRefreshed << true << true << true;
        QTest::newRow("token refreshed without a session") << AuthEvent::tokenRefreshed << false << true << false;
        QTest::newRow("user updated without a session") << AuthEvent::userUpdated << false << true << false;
        // This event and the two after it change nothing. They carry no session, yet "Ada" is
        // still there afterwards, unlike after a token refresh or user update without one.
        QTest::newRow("password recovery") << AuthEvent::passwordRecovery << false << true << true;
        QTest::newRow("user deleted") << AuthEvent::userDeleted << false << true << true;
        QTest::newRow("initial session") << AuthEvent::initialSession << false << true << true;
    }
    void authStateEvents()
    {
        QFETCH(AuthEvent, event);
        QFETCH(bool, withSession);
        QFETCH(bool, authenticated);
        QFETCH(bool, hasUser);
        provider->changes.send({AuthEvent::signedIn, sessionWith(Json{{"full_name", "Ada"}})});
        QTRY_VERIFY(manager->isAuthenticated());
        provider->changes.send({event, withSession ? std::optional(sessionWith(Json{{"full_name", "Ada"}}))
                                                   : std::nullopt});
        // An empty queue shows that the manager has taken the event, not that it has finished with
        // it. The short wait after this gives the handler its turn; without it, the rows that
        // expect no change could pass too early.
        QTRY_COMPARE(provider->changes.pending(), 0u);
        QTest::qWait(10);
        QCOMPARE(manager->isAuthenticated(), authenticated);
        QCOMPARE(manager->currentUser().has_value(), hasUser);
        // Events from the backend are not reported to analytics, not even a sign-in; the explicit
        // calls do that.
        QVERIFY(analytics->events().isEmpty());
        QVERIFY(manager->isLoading()); // only a session check changes it
    }

    void displayName_data()
    {
        QTest::addColumn<QByteArray>("metadata");
        QTest::addColumn<QString>("name");
        QTest::newRow("full name") << QByteArray(R"({"full_name":"Ada Lovelace"})") << "Ada Lovelace";
        QTest::newRow("a number") << QByteArray(R"({"full_name":42})") << "User";
        // Empty text is still text and is used as it is. The fallback "User" is for an entry that
        // is absent or not a string, and a "name" entry is not consulted in place of "full_name".
        QTest::newRow("empty text") << QByteArray(R"({"full_name":""})") << "";
        QTest::newRow("no entry") << QByteArray(R"({"name":"Ada"})") << "User";
    }
    void displayName()
    {
        QFETCH(QByteArray, metadata);
        QFETCH(QString, name);
        // Signing in without an email also covers the empty email() of a user who exists, next to
        // the case of no user in freshManager().
        provider->callback = sessionWith(Json::parse(metadata.toStdString()), std::nullopt);
        await(manager->handleOAuthCallback(QStringLiteral("tessivane://auth-callback?code=abc")));
        QCOMPARE(manager->displayName(), name);
        QCOMPARE(manager->email(), QString());
    }

    // The whole road over loopback: the browser's address, its callback, the
    // session in the Secret Service, a restart that restores it, and sign-out.
    void signInThroughTheStandInBackend()
    {
        StandInBackend backend;
        QVERIFY(backend.isRunning());
        const BackendConfiguration configuration{backend.url(), QString::fromLatin1(StandInBackend::kAnonKey),
                                                 QUrl(QStringLiteral("tessivane://auth-callback")),
                                                 kTestService};
        // Each call builds a whole new stack: fetcher, storage, client, provider and manager. What
        // one manager knows of an earlier one's sign-in can therefore come from the Secret Service
        // alone, as after a real restart.
        const auto makeManager = [&](MockAnalyticsTracking &events) {
            auto client = std::make_shared<BackendAuthClient>(
                configuration, std::make_shared<NetworkAccessFetcher>(),
                std::make_shared<KeychainAuthLocalStorage>(configuration.keychainService));
            return std::make_unique<AuthManager>(std::make_shared<RealAuthProvider>(client), desktop, events);
        };
        MockAnalyticsTracking firstEvents;
        auto first = makeManager(firstEvents);
        // The service must hold no session at this point. The failed restore is also the first of
        // the three events expected further down.
        await(first->checkSession());
        QVERIFY(!first->isAuthenticated());

        first->signInWithGoogle();
        QCOMPARE(desktop.openedURLs.size(), 1);
        const QUrl authorize = desktop.openedURLs.first();
        QCOMPARE(authorize.host(), QStringLiteral("127.0.0.1"));
        const QString callback = backend.browse(authorize);
        QVERIFY(callback.startsWith(QStringLiteral("tessivane://auth-callback?code=")));
        await(first->handleOAuthCallback(callback));
        QVERIFY2(first->isAuthenticated(), qPrintable(first->authErrorText()));
        QCOMPARE(first->displayName(), QStringLiteral("Local User"));
        QCOMPARE(first->email(), QStringLiteral("local.user@example.com"));
        QCOMPARE(firstEvents.eventNames(), (QStringList{QStringLiteral("Session Restore Failed"),
                                                        QStringLiteral("Sign In Started"),
                                                        QStringLiteral("Sign In Completed")}));
        // Ends the first "run" before the second begins, so that two clients don't work on the
        // same stored session.
        first.reset();

        MockAnalyticsTracking secondEvents;
        auto second = makeManager(secondEvents);
        await(second->checkSession());
        QVERIFY(second->isAuthenticated());
        QCOMPARE(second->email(), QStringLiteral("local.user@example.com"));
        QCOMPARE(secondEvents.eventNames(), QStringList{QStringLiteral("Session Restored")});
        QCOMPARE(secondEvents.identifiedUserId(), std::optional<QString>(kUserId.toUpper()));

        await(second->signOut());
        QVERIFY(!second->isAuthenticated());
        // The sign-out has to reach the backend, not just clear the local state: its call log
        // shows the logout request and the answer to it.
        QVERIFY(backend.calls().contains(QStringLiteral("POST /auth/v1/logout scope=global -> 204")));
        second.reset();

        MockAnalyticsTracking thirdEvents;
        auto third = makeManager(thirdEvents);
        // A third start proves that the sign-out removed the stored session as well. A manager
        // that had merely forgotten its user would pass the checks above and fail this one.
        await(third->checkSession());
        QVERIFY(!third->isAuthenticated());
    }

    // Started without a working backend, with a stored session that needs a
    // refresh: the user stays signed in, and the refresh happens once it answers.
    void offlineStartKeepsTheSession_data()
    {
        QTest::addColumn<QString>("offline");
        QTest::newRow("backend down") << "down";
        QTest::newRow("captive portal") << "portal";
        QTest::newRow("backend answers too slowly") << "trickle";
    }
    void offlineStartKeepsTheSession()
    {
        QFETCH(QString, offline);
        // Held in an optional so that the "down" row can end the backend in the middle of the
        // test. Tokens live 20 seconds here, short enough to need a refresh at the second start.
        std::optional<StandInBackend> backend(std::in_place, QStringList{QStringLiteral("--expires-in"), QStringLiteral("20")});
        QVERIFY(backend->isRunning());
        const BackendConfiguration configuration{backend->url(), QString::fromLatin1(StandInBackend::kAnonKey),
                                                 QUrl(QStringLiteral("tessivane://auth-callback")),
                                                 kTestService};
        BackendAuthClient::Options options{200ms, 90s};
        // Bounds the wait in the row where the backend answers too slowly, so that the session
        // check ends soon.
        options.answerDeadline = 1500ms;
        const auto makeManager = [&](MockAnalyticsTracking &events) {
            auto client = std::make_shared<BackendAuthClient>(
                configuration, std::make_shared<NetworkAccessFetcher>(),
                std::make_shared<KeychainAuthLocalStorage>(configuration.keychainService), options);
            return std::make_unique<AuthManager>(std::make_shared<RealAuthProvider>(client), desktop, events);
        };
        MockAnalyticsTracking firstEvents;
        auto first = makeManager(firstEvents);
        first->signInWithGoogle();
        await(first->handleOAuthCallback(backend->browse(desktop.openedURLs.last())));
        QVERIFY(first->isAuthenticated());
        // Gone before the backend starts to misbehave, so the first client can't meet the fault or
        // refresh the stored session itself.
        first.reset();

        // Three kinds of offline: no one listening, a foreign page with a refusal status, and an
        // answer that comes too slowly. The 403 is the delicate one, as a client going by the
        // status alone could take it for the end of the session.
        if (offline == QLatin1String("down"))
            backend.reset();
        else if (offline == QLatin1String("portal"))
            backend->misbehave({{"mode", "answer"}, {"status", 403}, {"contentType", "text/html"},
                                {"body", "<html>Sign in to the hotel network</html>"}});
        else
            backend->misbehave({{"mode", "trickle"}});

        MockAnalyticsTracking events;
        auto second = makeManager(events);
        await(second->checkSession());
        QVERIFY(second->isAuthenticated());
        QVERIFY(!second->isLoading());
        QCOMPARE(second->email(), QStringLiteral("local.user@example.com"));
        // Offline, the restore looks the same as online: the same event, the user's email from the
        // stored session, and no error.
        QCOMPARE(events.eventNames(), QStringList{QStringLiteral("Session Restored")});
        QVERIFY(!second->authError());
        // In the "down" row the backend is gone for good, so there is no recovery to watch.
        if (!backend)
            return;
        // Back online: the kept session is refreshed at a later look.
        backend->misbehave({{"mode", "off"}});
        // Nothing in the test asks for this refresh; the running client has to make it by itself.
        // The log entry with status 200 tells a refresh that worked from the failed tries before
        // it.
        QTRY_VERIFY_WITH_TIMEOUT(
            backend->calls().contains(QStringLiteral("POST /auth/v1/token grant_type=refresh_token -> 200")), 10000);
        QVERIFY(second->isAuthenticated());
        // Removes the session from the Secret Service again, which outlives this test.
        await(second->signOut());
    }

    // A session ended elsewhere signs the user out at the next refresh.
    void revokedSessionSignsOut()
    {
        StandInBackend backend({QStringLiteral("--expires-in"), QStringLiteral("60")});
        QVERIFY(backend.isRunning());
        const BackendConfiguration configuration{backend.url(), QString::fromLatin1(StandInBackend::kAnonKey),
                                                 QUrl(QStringLiteral("tessivane://auth-callback")),
                                                 kTestService};
        auto client = std::make_shared<BackendAuthClient>(
            configuration, std::make_shared<NetworkAccessFetcher>(),
            std::make_shared<KeychainAuthLocalStorage>(configuration.keychainService),
            BackendAuthClient::Options{200ms, 90s});
        MockAnalyticsTracking events;
        // On the stack and declared after the analytics object, so it is destroyed before the
        // object it reports to.
        AuthManager account(std::make_shared<RealAuthProvider>(client), desktop, events);
        account.signInWithGoogle();
        await(account.handleOAuthCallback(backend.browse(desktop.openedURLs.last())));
        QVERIFY(account.isAuthenticated());
        backend.revokeAll();
        // No call to the manager comes between the revocation and this wait. The client's own
        // refresh is refused, and the news reaches the manager as a state change from the
        // provider.
        QTRY_VERIFY_WITH_TIMEOUT(!account.isAuthenticated(), 10000);
        QVERIFY(!account.currentUser());
        // Unlike a failed sign-in, a session ended elsewhere puts up no error: the user is just
        // signed out.
        QVERIFY(!account.authError());
    }
};

// Runs the tests on a QCoreApplication: timers, network and D-Bus get their event loop, and no
// display is needed.
QTEST_GUILESS_MAIN(TestAuthManager)
#include "tst_AuthManager.moc"
