// The sign-in client against the repository's stand-in backend over loopback,
// with the session in the real Secret Service.

#include "Tessivane/account/BackendAuthClient.h"
#include "Tessivane/account/KeychainAuthLocalStorage.h"
#include "Tessivane/base/Keychain.h"
#include "Tessivane/base/NetworkAccessFetcher.h"

#include "support/StandInBackend.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

#include <optional>

using namespace tessivane;
using tessivane::test::StandInBackend;
using tessivane::test::await;

namespace {

const QString kService = QString::fromLatin1(kKeychainService);
const QString kRedirect = QStringLiteral("tessivane://auth-callback");
using Kind = AuthClientError::Kind;

std::unique_ptr<BackendAuthClient> makeClient(const StandInBackend &backend, BackendAuthClient::Options options = {},
                                              const QString &service = kService)
{
    BackendConfiguration configuration{backend.url(), QString::fromLatin1(StandInBackend::kAnonKey), QUrl(kRedirect),
                                       service};
    return std::make_unique<BackendAuthClient>(configuration, std::make_shared<NetworkAccessFetcher>(),
                                               std::make_shared<KeychainAuthLocalStorage>(service), options);
}

// A refresh ticker that never fires within a test.
BackendAuthClient::Options quiet()
{
    return {std::chrono::hours(1), std::chrono::seconds(90)};
}

QByteArray stored(const BackendAuthClient &client, const QString &service = kService)
{
    const auto item = await(Keychain::retrieve(client.storageKey(), service));
    return item && *item ? (*item)->bytes : QByteArray();
}

QString storedAccessToken(const BackendAuthClient &client)
{
    const auto session = AuthSession::fromJson(stored(client));
    return session ? session->accessToken : QString();
}

// The browser's part of a sign-in: the authorize address, followed to the callback.
QString signInInBrowser(BackendAuthClient &client, const StandInBackend &backend)
{
    const auto url = client.signInWithOAuthURL(QStringLiteral("google"), QUrl(kRedirect));
    return url ? backend.browse(*url) : QString();
}

// Receives the next auth-state change, waiting at most a few seconds.
std::optional<AuthStateChange> nextChange(const Channel<AuthStateChange> &changes, int timeoutMs = 10000)
{
    std::stop_source stop;
    QTimer limit; // gone with this frame, so it never fires on a dead stop source
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&stop] { stop.request_stop(); });
    limit.start(timeoutMs);
    return await(changes.receive(stop.get_token()));
}

} // namespace

class TestBackendAuthClient : public QObject {
    Q_OBJECT

    std::optional<StandInBackend> backend;

private Q_SLOTS:
    void init()
    {
        backend.emplace();
        QVERIFY2(backend->isRunning(), "the stand-in backend did not start");
        if (!test::inChildWithoutSecretService())
            QVERIFY(await(Keychain::remove(makeClient(*backend)->storageKey(), kService)));
    }
    void cleanup() { backend.reset(); }

    void signInRestoreAndSignOut();
    void refreshesBeforeTheTokenRunsOut();
    void refreshRetriesAfterAFailedAnswer();
    void revokedSessionSignsOut();
    void backendDownKeepsTheSession();
    void callbacksThatAreRefused_data();
    void callbacksThatAreRefused();
    void wrongVerifierIsRefusedByTheBackend();
    void codeIsGoodOnce();
    void withoutSecretServiceNobodyIsSignedIn();
};

void TestBackendAuthClient::signInRestoreAndSignOut()
{
    auto client = makeClient(*backend, quiet());
    const auto changes = client->authStateChanges();

    const auto url = client->signInWithOAuthURL(QStringLiteral("google"), QUrl(kRedirect));
    QVERIFY(url);
    QCOMPARE(url->host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(url->path(), QStringLiteral("/auth/v1/authorize"));
    const QUrlQuery query(*url);
    QCOMPARE(query.queryItemValue(QStringLiteral("provider")), QStringLiteral("google"));
    QCOMPARE(query.queryItemValue(QStringLiteral("redirect_to"), QUrl::FullyDecoded), kRedirect);
    QCOMPARE(query.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("s256"));
    QCOMPARE(query.queryItemValue(QStringLiteral("code_challenge")).size(), 43);
    QVERIFY(client->hasPendingSignIn());

    const QString callback = backend->browse(*url);
    QVERIFY2(callback.startsWith(kRedirect + QStringLiteral("?code=")), qPrintable(callback));
    const auto session = await(client->sessionFromURL(callback));
    QVERIFY2(session, qPrintable(session ? QString() : session.error().description()));
    QVERIFY(!client->hasPendingSignIn());
    QCOMPARE(session->user.email, std::optional<QString>(QStringLiteral("local.user@example.com")));
    QCOMPARE(session->user.id, QStringLiteral("6f1c2a8e-4b7d-4e3a-9c55-0d2f8b1a7e42"));
    QVERIFY(session->expiresAt > QDateTime::currentSecsSinceEpoch() + 3000);
    const auto signedIn = nextChange(changes);
    QVERIFY(signedIn && signedIn->event == AuthEvent::signedIn && signedIn->session);

    // In the Secret Service, under the client's key.
    QCOMPARE(client->storageKey(), QStringLiteral("sb-127-auth-token"));
    const auto kept = AuthSession::fromJson(stored(*client));
    QVERIFY(kept);
    QCOMPARE(kept->accessToken, session->accessToken);
    QCOMPARE(kept->refreshToken, session->refreshToken);

    // The session's user, from the backend.
    const auto user = await(client->user());
    QVERIFY(user);
    QCOMPARE(user->email, session->user.email);

    // A restart: a new client finds the session without asking the backend.
    const int callsBefore = backend->calls().size();
    auto restarted = makeClient(*backend, quiet());
    const auto restored = await(restarted->session());
    QVERIFY(restored);
    QCOMPARE(restored->accessToken, session->accessToken);
    QCOMPARE(backend->calls().size(), callsBefore);

    // Global sign-out reaches the backend, and the old session is dead there too.
    const auto restartedChanges = restarted->authStateChanges();
    QVERIFY(await(restarted->signOut()));
    QVERIFY(backend->calls().contains(QStringLiteral("POST /auth/v1/logout scope=global -> 204")));
    const auto signedOut = nextChange(restartedChanges);
    QVERIFY(signedOut && signedOut->event == AuthEvent::signedOut && !signedOut->session);
    QVERIFY(stored(*restarted).isEmpty());
    QCOMPARE(await(restarted->session()).error().kind, Kind::sessionMissing);
    const auto [status, body] = backend->request("GET", QStringLiteral("/auth/v1/user"), {},
                                                 session->accessToken.toUtf8());
    QCOMPARE(status, 401);

    const QStringList calls = backend->calls();
    QCOMPARE(calls.first(), QStringLiteral("GET /auth/v1/authorize -> 302"));
    QVERIFY(calls.contains(QStringLiteral("POST /auth/v1/token grant_type=pkce -> 200")));
}

void TestBackendAuthClient::refreshesBeforeTheTokenRunsOut()
{
    // Tokens of 60 seconds, looked at every 50 ms, refreshed 90 seconds before their end.
    backend.emplace(QStringList{QStringLiteral("--expires-in"), QStringLiteral("60")});
    auto client = makeClient(*backend, {std::chrono::milliseconds(50), std::chrono::seconds(90)});
    const auto changes = client->authStateChanges();
    const auto session = await(client->sessionFromURL(signInInBrowser(*client, *backend)));
    QVERIFY(session);
    QCOMPARE(nextChange(changes)->event, AuthEvent::signedIn);

    const auto refreshed = nextChange(changes);
    QVERIFY(refreshed);
    QCOMPARE(refreshed->event, AuthEvent::tokenRefreshed);
    QVERIFY(refreshed->session);
    QVERIFY(refreshed->session->accessToken != session->accessToken);
    QVERIFY(refreshed->session->refreshToken != session->refreshToken);
    QCOMPARE(refreshed->session->user.id, session->user.id);
    QVERIFY(backend->calls().contains(QStringLiteral("POST /auth/v1/token grant_type=refresh_token -> 200")));
    // What a restart finds is a refreshed session (with these short tokens it refreshes at every tick).
    client.reset();
    QVERIFY(storedAccessToken(*makeClient(*backend, quiet())) != session->accessToken);
    auto restarted = makeClient(*backend, quiet());
    const auto restored = await(restarted->session());
    QVERIFY(restored);
    QVERIFY(restored->accessToken != session->accessToken);
}

void TestBackendAuthClient::refreshRetriesAfterAFailedAnswer()
{
    backend.emplace(QStringList{QStringLiteral("--expires-in"), QStringLiteral("60")});
    auto first = makeClient(*backend, quiet());
    const auto session = await(first->sessionFromURL(signInInBrowser(*first, *backend)));
    QVERIFY(session);
    first.reset();
    backend->answerGarbage();

    // The next start restores it and looks at it every 100 ms.
    auto client = makeClient(*backend, {std::chrono::milliseconds(100), std::chrono::seconds(90)});
    const auto changes = client->authStateChanges();
    QVERIFY(await(client->session()));
    // Unreadable answers: the session is kept and tried again at later ticks.
    QTRY_VERIFY(backend->calls().count(QStringLiteral("POST /auth/v1/token grant_type=refresh_token -> 200")) >= 2);
    QCOMPARE(changes.pending(), 0u);
    QCOMPARE(storedAccessToken(*client), session->accessToken);
    QCOMPARE(await(client->session())->accessToken, session->accessToken);

    backend->answerGarbage(false);
    const auto refreshed = nextChange(changes);
    QVERIFY(refreshed);
    QCOMPARE(refreshed->event, AuthEvent::tokenRefreshed);
    QCOMPARE(storedAccessToken(*client), refreshed->session->accessToken);
}

void TestBackendAuthClient::revokedSessionSignsOut()
{
    // A token this close to its end is refreshed before it is handed out.
    backend.emplace(QStringList{QStringLiteral("--expires-in"), QStringLiteral("20")});
    auto client = makeClient(*backend, quiet());
    const auto changes = client->authStateChanges();
    QVERIFY(await(client->sessionFromURL(signInInBrowser(*client, *backend))));
    QCOMPARE(nextChange(changes)->event, AuthEvent::signedIn);

    backend->revokeAll(); // signed out from another device
    const auto current = await(client->session());
    QVERIFY(!current);
    QCOMPARE(current.error().kind, Kind::api);
    QVERIFY(current.error().endsSession());
    const auto signedOut = nextChange(changes);
    QVERIFY(signedOut && signedOut->event == AuthEvent::signedOut);
    QVERIFY(stored(*client).isEmpty());
    QCOMPARE(await(client->session()).error().kind, Kind::sessionMissing);
}

void TestBackendAuthClient::backendDownKeepsTheSession()
{
    backend.emplace(QStringList{QStringLiteral("--expires-in"), QStringLiteral("20")});
    auto client = makeClient(*backend, quiet());
    const auto changes = client->authStateChanges();
    const auto session = await(client->sessionFromURL(signInInBrowser(*client, *backend)));
    QVERIFY(session);
    QCOMPARE(nextChange(changes)->event, AuthEvent::signedIn);

    backend.reset();
    const auto current = await(client->session());
    QVERIFY(!current);
    QCOMPARE(current.error().kind, Kind::network);
    QVERIFY(!current.error().endsSession());
    QCOMPARE(storedAccessToken(*client), session->accessToken);
    // Still held: the next try goes to the network again.
    QCOMPARE(await(client->session()).error().kind, Kind::network);
    QCOMPARE(changes.pending(), 0u);
}

void TestBackendAuthClient::callbacksThatAreRefused_data()
{
    QTest::addColumn<bool>("pending");
    QTest::addColumn<QString>("callback"); // "<code>" stands for a code the backend issued
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("stillPending");

    QTest::newRow("no sign-in under way") << false << "tessivane://auth-callback?code=<code>"
                                          << int(Kind::signInNotPending)
                                          << "No sign-in is under way. Start it again from Tessivane." << false;
    QTest::newRow("tokens in the fragment")
        << true << "tessivane://auth-callback#access_token=stolen&refresh_token=stolen&expires_in=3600&token_type=bearer"
        << int(Kind::tokensInCallback)
        << "The sign-in answer carried tokens in its address; they were not accepted." << true;
    QTest::newRow("tokens beside a code") << true << "tessivane://auth-callback?code=<code>#access_token=stolen"
                                          << int(Kind::tokensInCallback)
                                          << "The sign-in answer carried tokens in its address; they were not accepted."
                                          << true;
    QTest::newRow("error parameter")
        << true << "tessivane://auth-callback?error=access_denied&error_description=The+user+denied+access"
        << int(Kind::providerError) << "The user denied access" << false;
    QTest::newRow("error in the fragment") << true << "tessivane://auth-callback#error=server_error"
                                           << int(Kind::providerError) << "server_error" << false;
    QTest::newRow("host in other letter case") << true << "tessivane://Auth-Callback?code=<code>"
                                               << int(Kind::notACallback)
                                               << "The address is not a Tessivane sign-in answer." << true;
    QTest::newRow("scheme in other letter case") << true << "Tessivane://auth-callback?code=<code>"
                                                 << int(Kind::notACallback)
                                                 << "The address is not a Tessivane sign-in answer." << true;
    QTest::newRow("a longer host") << true << "tessivane://auth-callback.example.com?code=<code>"
                                   << int(Kind::notACallback) << "The address is not a Tessivane sign-in answer."
                                   << true;
    QTest::newRow("another scheme") << true << "https://auth-callback?code=<code>" << int(Kind::notACallback)
                                    << "The address is not a Tessivane sign-in answer." << true;
    QTest::newRow("no code") << true << "tessivane://auth-callback" << int(Kind::missingCode)
                             << "The sign-in answer carried no code." << false;
    QTest::newRow("a code the backend never issued")
        << true << "tessivane://auth-callback?code=00000000-0000-0000-0000-000000000000" << int(Kind::api)
        << "invalid flow state, no valid flow state found" << false;
}

void TestBackendAuthClient::callbacksThatAreRefused()
{
    QFETCH(bool, pending);
    QFETCH(QString, callback);
    QFETCH(int, kind);
    QFETCH(QString, description);
    QFETCH(bool, stillPending);

    auto client = makeClient(*backend, quiet());
    const auto changes = client->authStateChanges();
    // A code the backend issued, for another sign-in than this client's.
    auto other = makeClient(*backend, quiet());
    const QString issued = signInInBrowser(*other, *backend);
    const QString code = QUrlQuery(QUrl(issued)).queryItemValue(QStringLiteral("code"));
    QVERIFY(!code.isEmpty());
    if (pending)
        QVERIFY(client->signInWithOAuthURL(QStringLiteral("google"), QUrl(kRedirect)));

    const auto outcome = await(client->sessionFromURL(callback.replace(QStringLiteral("<code>"), code)));
    QVERIFY(!outcome);
    QCOMPARE(int(outcome.error().kind), kind);
    QCOMPARE(outcome.error().description(), description);
    QCOMPARE(client->hasPendingSignIn(), stillPending);
    QCOMPARE(changes.pending(), 0u);
    QVERIFY(stored(*client).isEmpty());
    QCOMPARE(await(client->session()).error().kind, Kind::sessionMissing);

    // A sign-in still under way completes with its own answer.
    if (stillPending) {
        QVERIFY(await(client->sessionFromURL(signInInBrowser(*client, *backend))));
        QVERIFY(!stored(*client).isEmpty());
    }
}

void TestBackendAuthClient::wrongVerifierIsRefusedByTheBackend()
{
    // The first sign-in's code arrives after a second one replaced its verifier.
    auto client = makeClient(*backend, quiet());
    const auto first = client->signInWithOAuthURL(QStringLiteral("google"), QUrl(kRedirect));
    QVERIFY(client->signInWithOAuthURL(QStringLiteral("google"), QUrl(kRedirect)));
    const auto outcome = await(client->sessionFromURL(backend->browse(*first)));
    QVERIFY(!outcome);
    QCOMPARE(outcome.error().kind, Kind::api);
    QCOMPARE(outcome.error().status, 400);
    QCOMPARE(outcome.error().description(), QStringLiteral("code challenge does not match previously saved code verifier"));
    QVERIFY(!client->hasPendingSignIn());
    QVERIFY(stored(*client).isEmpty());
}

void TestBackendAuthClient::codeIsGoodOnce()
{
    auto client = makeClient(*backend, quiet());
    const QString callback = signInInBrowser(*client, *backend);
    QVERIFY(await(client->sessionFromURL(callback)));
    // The same answer again: no sign-in is under way any more.
    const auto again = await(client->sessionFromURL(callback));
    QCOMPARE(again.error().kind, Kind::signInNotPending);
    QCOMPARE(backend->calls().count(QStringLiteral("POST /auth/v1/token grant_type=pkce -> 200")), 1);

    // And the backend takes a code once, even with a verifier that fits it.
    const QString verifier = QStringLiteral("verifier-verifier-verifier-verifier-verifier-0123");
    const QString challenge = QString::fromLatin1(
        QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const QString location = backend->browse(backend->url().resolved(QUrl(
        QStringLiteral("/auth/v1/authorize?provider=google&redirect_to=tessivane%3A%2F%2Fauth-callback"
                       "&code_challenge=%1&code_challenge_method=S256").arg(challenge))));
    const QString code = QUrlQuery(QUrl(location)).queryItemValue(QStringLiteral("code"));
    QVERIFY(!code.isEmpty());
    const QByteArray body = QStringLiteral(R"({"auth_code":"%1","code_verifier":"%2"})").arg(code, verifier).toUtf8();
    QCOMPARE(backend->request("POST", QStringLiteral("/auth/v1/token?grant_type=pkce"), body).first, 200);
    QCOMPARE(backend->request("POST", QStringLiteral("/auth/v1/token?grant_type=pkce"), body).first, 404);
    // A plain challenge, or none, is refused at the authorize step.
    const QString plain = backend->browse(backend->url().resolved(QUrl(
        QStringLiteral("/auth/v1/authorize?provider=google&redirect_to=tessivane%3A%2F%2Fauth-callback"
                       "&code_challenge=%1&code_challenge_method=plain").arg(challenge))));
    QVERIFY2(plain.startsWith(QStringLiteral("tessivane://auth-callback?error=invalid_request")), qPrintable(plain));
}

void TestBackendAuthClient::withoutSecretServiceNobodyIsSignedIn()
{
    if (!test::inChildWithoutSecretService()) {
        QVERIFY(test::runInChildWithoutSecretService("withoutSecretServiceNobodyIsSignedIn"));
        return;
    }
    auto client = makeClient(*backend, quiet());
    const auto changes = client->authStateChanges();
    const auto outcome = await(client->sessionFromURL(signInInBrowser(*client, *backend)));
    QVERIFY(!outcome);
    QCOMPARE(outcome.error().kind, Kind::storage);
    QVERIFY(outcome.error().description().startsWith(
        QStringLiteral("The session could not be kept in the Secret Service.")));
    QCOMPARE(changes.pending(), 0u);
    QVERIFY(!await(client->session()));
    // Nothing of the session went to a file instead.
    QDirIterator files(QDir::homePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.size() < 10 * 1024 * 1024 && file.open(QIODevice::ReadOnly))
            QVERIFY2(!file.readAll().contains("refresh_token"), qPrintable(file.fileName()));
    }
}

QTEST_GUILESS_MAIN(TestBackendAuthClient)
#include "tst_BackendAuthClient.moc"
