// The sign-in client against the repository's stand-in backend over loopback,
// with the session in the real Secret Service.

#include "Tessivane/account/AuthLocalStorage.h"
#include "Tessivane/account/BackendAuthClient.h"
#include "Tessivane/account/KeychainAuthLocalStorage.h"
#include "Tessivane/base/Keychain.h"
#include "Tessivane/base/NetworkAccessFetcher.h"

#include "support/StandInBackend.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDirIterator>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

#include <limits>
#include <optional>

using namespace tessivane;
using tessivane::test::StandInBackend;
using tessivane::test::await;

namespace {

// makeClient, stored, init and storageFailures all use this service name, so the entry that init
// clears is the one the clients write and the helpers read back.
const QString kService = QString::fromLatin1(kKeychainService);
// Goes into the client's configuration and into the authorize address, where it travels as
// redirect_to. A callback has to match it in scheme and host, letter case included, as the
// callbacksThatAreRefused rows show.
const QString kRedirect = QStringLiteral("tessivane://auth-callback");
using Kind = AuthClientError::Kind;

// Each client gets a fetcher and a storage object of its own, so two clients in one test share
// nothing here but the backend and the Secret Service entry. That is how the tests play a restart:
// drop or ignore the first client, make another and see what it finds. The backend's address is
// taken at this moment, so a test that emplaces another backend has to do so before it calls this.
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
    // The first value is the tick interval, the second how long before its end the ticker
    // refreshes a token. The 90 seconds do not govern session(): with these options it still hands
    // out a 60 second token as it is, but refreshes a 20 second one first. Tests rely on both.
    return {std::chrono::hours(1), std::chrono::seconds(90)};
}

// Reads the Secret Service directly and not through the client, so it shows what was really
// written and not what the client holds in memory. The outer check is for a failed lookup, the
// inner one for an entry that does not exist; both give an empty array.
QByteArray stored(const BackendAuthClient &client, const QString &service = kService)
{
    const auto item = await(Keychain::retrieve(client.storageKey(), service));
    return item && *item ? (*item)->bytes : QByteArray();
}

// Gives an empty string when nothing is stored or when the stored bytes do not parse as a session.
QString storedAccessToken(const BackendAuthClient &client)
{
    const auto session = AuthSession::fromJson(stored(client));
    return session ? session->accessToken : QString();
}

// The browser's part of a sign-in: the authorize address, followed to the callback.
QString signInInBrowser(BackendAuthClient &client, const StandInBackend &backend)
{
    // Leaves the client with a sign-in under way, because the code exchange is up to the caller.
    // The returned callback belongs to this client: its code can be exchanged only with the
    // verifier the client made for this address.
    const auto url = client.signInWithOAuthURL(QStringLiteral("google"), QUrl(kRedirect));
    return url ? backend.browse(*url) : QString();
}

// Receives the next auth-state change, waiting at most a few seconds.
std::optional<AuthStateChange> nextChange(const Channel<AuthStateChange> &changes, int timeoutMs = 10000)
{
    // The timeout works through the stop token: when the timer fires first, the stop request ends
    // the receive and the caller gets an empty optional. Changes wait in the channel until they
    // are received, so a test may call this after the step that caused the change. The timer is
    // declared after the stop source and so is destroyed before it.
    std::stop_source stop;
    QTimer limit; // gone with this frame, so it never fires on a dead stop source
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&stop] { stop.request_stop(); });
    limit.start(timeoutMs);
    return await(changes.receive(stop.get_token()));
}

// The Secret Service, failing the next few stores or removals as a locked or
// busy keyring would.
class FlakyStorage final : public AuthLocalStorage {
public:
    // Wraps the real storage, so with both counters at 0 it behaves exactly like the storage
    // makeClient uses.
    explicit FlakyStorage(QString service) : m_keychain(std::move(service)) {}

    // Mutable because the overrides are const and have to count down. A test sets the number of
    // failures through its own pointer to the storage; each failed call uses one up, and at 0
    // calls go through again.
    mutable int failingStores = 0;
    mutable int failingRemoves = 0;

    // The failing path returns before the keychain is touched, so whatever was stored earlier
    // stays as it was. Key and value are taken by value, so the coroutine owns them while it is
    // suspended.
    QCoro::Task<std::expected<void, KeychainError>> store(QString key, QByteArray value) const override
    {
        if (failingStores > 0) {
            --failingStores;
            co_return std::unexpected(KeychainError{KeychainError::Kind::unableToStore, 5});
        }
        co_return co_await m_keychain.store(std::move(key), std::move(value));
    }
    // Lookups have no failure counter. This is a plain function that hands on the inner task, so
    // no coroutine of its own is needed.
    QCoro::Task<std::expected<std::optional<KeychainItemData>, KeychainError>> retrieve(QString key) const override
    {
        return m_keychain.retrieve(std::move(key));
    }
    // A failed removal leaves the entry in place, which is what a later start would then restore.
    QCoro::Task<std::expected<void, KeychainError>> remove(QString key) const override
    {
        if (failingRemoves > 0) {
            --failingRemoves;
            co_return std::unexpected(KeychainError{KeychainError::Kind::unableToRemove, 5});
        }
        co_return co_await m_keychain.remove(std::move(key));
    }

private:
    KeychainAuthLocalStorage m_keychain;
};

// Awaits `task`, giving up after `limitMs`: an answer that never ends must not hang the test.
template <typename T>
std::optional<T> awaitWithin(QCoro::Task<T> task, int limitMs = 20000)
{
    // Shared between this function and the coroutine below. If the limit passes first, this
    // function returns while the coroutine may still be suspended, and its own reference keeps the
    // place alive where a late answer gets written.
    struct State {
        std::optional<T> result;
        std::optional<QCoro::Task<>> runner;
    };
    auto state = std::make_shared<State>();
    // The lambda captures nothing and gets the task and the state as parameters. Parameters are
    // moved into the coroutine's frame, while captures would live in the lambda object, which is
    // gone at the end of this statement, before the coroutine is resumed.
    state->runner.emplace([](QCoro::Task<T> inner, std::shared_ptr<State> into) -> QCoro::Task<> {
        auto value = co_await std::move(inner);
        into->result.emplace(std::move(value));
    }(std::move(task), state));
    (void)QTest::qWaitFor([&] { return state->result.has_value(); }, limitMs);
    // Empty when the limit passed. The callers therefore check twice: first that there is an
    // outcome at all, then whether that outcome is an error. The move is spelled out because the
    // result is a member of the shared state and not a local variable.
    return std::move(state->result);
}

// Marks a row that adds no "expires_at" of its own. The smallest qint64 is far from any offset in
// the table.
constexpr qint64 kNoEnd = std::numeric_limits<qint64>::min();

// A session answer as the backend sends it, with the given expiry fields.
QByteArray sessionAnswer(const Json &expiry)
{
    // The token texts differ from what the backend issues itself, so a test can tell that this
    // very answer was taken up.
    Json answer = {{"access_token", "fresh-access"},
                   {"token_type", "bearer"},
                   {"refresh_token", "fresh-refresh"},
                   {"user", {{"id", "6f1c2a8e-4b7d-4e3a-9c55-0d2f8b1a7e42"}, {"email", "local.user@example.com"}}}};
    // Merges the row's fields into the top level of the answer, beside the tokens. A key present
    // in both would take the row's value.
    answer.update(expiry);
    return QByteArray::fromStdString(answer.dump());
}

} // namespace

// Qt Test runs init and cleanup around each test function, and around each row of a data-driven
// one, so each row starts with a fresh backend and no stored session. Tests that need other
// backend settings emplace a second backend at their start, which ends the one from init.
class TestBackendAuthClient : public QObject {
    Q_OBJECT

    std::optional<StandInBackend> backend;

private Q_SLOTS:
    // Clears what an earlier test left in the Secret Service. The storage key is the same for
    // successive backends, so a leftover session would otherwise be restored by the next client.
    // Removing an entry that does not exist has to count as success here. In the child process
    // without a Secret Service there is nothing to remove from, and the call would fail.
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
    void refreshTokenReuse_data();
    void refreshTokenReuse();
    void signOutOfASessionEndedElsewhere();
    void backendDownKeepsTheSession();
    void misbehavingAnswersEndInTime_data();
    void misbehavingAnswersEndInTime();
    void refreshRefusals_data();
    void refreshRefusals();
    void answeredExpiryIsBounded_data();
    void answeredExpiryIsBounded();
    void signOutWithAnExpiredTokenReachesTheBackend();
    void callbacksThatAreRefused_data();
    void callbacksThatAreRefused();
    void wrongVerifierIsRefusedByTheBackend();
    void codeIsGoodOnce();
    void expiredCodeIsRefused();
    void storageFailures_data();
    void storageFailures();
    void withoutSecretServiceNobodyIsSignedIn();
};

// Follows one session through its whole life: authorize address, code exchange, storage, restart,
// global sign-out. Later steps compare with the session from the exchange, so their order matters.
void TestBackendAuthClient::signInRestoreAndSignOut()
{
    auto client = makeClient(*backend, quiet());
    // Subscribed before the sign-in starts, so the signedIn change cannot slip by.
    const auto changes = client->authStateChanges();

    const auto url = client->signInWithOAuthURL(QStringLiteral("google"), QUrl(kRedirect));
    QVERIFY(url);
    QCOMPARE(url->host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(url->path(), QStringLiteral("/auth/v1/authorize"));
    const QUrlQuery query(*url);
    QCOMPARE(query.queryItemValue(QStringLiteral("provider")), QStringLiteral("google"));
    // The redirect address contains "://", which may be percent-encoded inside a query; full
    // decoding makes the comparison independent of that.
    QCOMPARE(query.queryItemValue(QStringLiteral("redirect_to"), QUrl::FullyDecoded), kRedirect);
    QCOMPARE(query.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("s256"));
    // A SHA-256 hash has 32 bytes, that is 256 bits. Base64 carries 6 bits per character, so 43
    // characters are needed when the padding is left out.
    QCOMPARE(query.queryItemValue(QStringLiteral("code_challenge")).size(), 43);
    QVERIFY(client->hasPendingSignIn());

    const QString callback = backend->browse(*url);
    QVERIFY2(callback.startsWith(kRedirect + QStringLiteral("?code=")), qPrintable(callback));
    // Exchanges the code for a session, stores it and announces it. Once this has succeeded the
    // verifier is spent and no sign-in is under way.
    const auto session = await(client->sessionFromURL(callback));
    QVERIFY2(session, qPrintable(session ? QString() : session.error().description()));
    QVERIFY(!client->hasPendingSignIn());
    QCOMPARE(session->user.email, std::optional<QString>(QStringLiteral("local.user@example.com")));
    QCOMPARE(session->user.id, QStringLiteral("6f1c2a8e-4b7d-4e3a-9c55-0d2f8b1a7e42"));
    // A lower bound and not an exact time, so the seconds spent on the exchange do not matter.
    QVERIFY(session->expiresAt > QDateTime::currentSecsSinceEpoch() + 3000);
    const auto signedIn = nextChange(changes);
    QVERIFY(signedIn && signedIn->event == AuthEvent::signedIn && signedIn->session);

    // In the Secret Service, under the client's key.
    QCOMPARE(client->storageKey(), QStringLiteral("sb-127-auth-token"));
    // Parsed back from the stored bytes, which shows that the entry can be read as a session again
    // and holds both tokens.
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
    // Goes past the client with the old access token. The client has already forgotten the
    // session, so only a direct request can show that the backend has ended it as well.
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
    // A 60 second token is inside the 90 second margin from the moment it is issued, so the first
    // tick already finds it due. The test sees a refresh without waiting for a token to run out.
    auto client = makeClient(*backend, {std::chrono::milliseconds(50), std::chrono::seconds(90)});
    const auto changes = client->authStateChanges();
    const auto session = await(client->sessionFromURL(signInInBrowser(*client, *backend)));
    QVERIFY(session);
    QCOMPARE(nextChange(changes)->event, AuthEvent::signedIn);

    // The second change on the channel; the first was the sign-in itself. It comes from the
    // ticker, because nothing here asks the client for its session.
    const auto refreshed = nextChange(changes);
    QVERIFY(refreshed);
    QCOMPARE(refreshed->event, AuthEvent::tokenRefreshed);
    QVERIFY(refreshed->session);
    // Both tokens are replaced by a refresh while the user stays the same.
    QVERIFY(refreshed->session->accessToken != session->accessToken);
    QVERIFY(refreshed->session->refreshToken != session->refreshToken);
    QCOMPARE(refreshed->session->user.id, session->user.id);
    QVERIFY(backend->calls().contains(QStringLiteral("POST /auth/v1/token grant_type=refresh_token -> 200")));
    // What a restart finds is a refreshed session (with these short tokens it refreshes at every tick).
    client.reset();
    // The temporary client is made for its storage key; the token is read from the Secret Service.
    // With a refresh at each tick the exact token is not known, so the checks ask for one that
    // differs from the first.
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
    // Gone before the next client starts, so a single client works with the stored session.
    first.reset();
    // Switched on after the sign-in, since the code exchange needs a readable answer too.
    backend->answerGarbage();

    // The next start restores it and looks at it every 100 ms.
    auto client = makeClient(*backend, {std::chrono::milliseconds(100), std::chrono::seconds(90)});
    // Subscribed before the session is first asked for, so a change published by any of the
    // failing refreshes would be counted below.
    const auto changes = client->authStateChanges();
    QVERIFY(await(client->session()));
    // Unreadable answers: the session is kept and tried again at later ticks.
    QTRY_VERIFY(backend->calls().count(QStringLiteral("POST /auth/v1/token grant_type=refresh_token -> 200")) >= 2);
    // A failed refresh is not announced: neither a tokenRefreshed nor a signedOut is waiting, and
    // the stored and the held token are both still the first one.
    QCOMPARE(changes.pending(), 0u);
    QCOMPARE(storedAccessToken(*client), session->accessToken);
    QCOMPARE(await(client->session())->accessToken, session->accessToken);

    backend->answerGarbage(false);
    // Nothing restarts the refresh by hand. The next tick after the answers become readable brings
    // the change.
    const auto refreshed = nextChange(changes);
    QVERIFY(refreshed);
    QCOMPARE(refreshed->event, AuthEvent::tokenRefreshed);
    QCOMPARE(storedAccessToken(*client), refreshed->session->accessToken);
}

void TestBackendAuthClient::revokedSessionSignsOut()
{
    // A token this close to its end is refreshed before it is handed out.
    backend.emplace(QStringList{QStringLiteral("--expires-in"), QStringLiteral("20")});
    // With the quiet ticker the refresh has to come from session() itself, which renews a token
    // with 20 seconds or less left.
    auto client = makeClient(*backend, quiet());
    const auto changes = client->authStateChanges();
    QVERIFY(await(client->sessionFromURL(signInInBrowser(*client, *backend))));
    QCOMPARE(nextChange(changes)->event, AuthEvent::signedIn);

    backend->revokeAll(); // signed out from another device
    // The refresh is refused by the backend, and the caller gets that refusal as the error. The
    // client also drops the session, tells its listeners and clears the stored entry.
    const auto current = await(client->session());
    QVERIFY(!current);
    QCOMPARE(current.error().kind, Kind::api);
    QVERIFY(current.error().endsSession());
    const auto signedOut = nextChange(changes);
    QVERIFY(signedOut && signedOut->event == AuthEvent::signedOut);
    QVERIFY(stored(*client).isEmpty());
    // The kind changes from api to sessionMissing, because by now there is no session left to
    // refresh.
    QCOMPARE(await(client->session()).error().kind, Kind::sessionMissing);
}

// Call the client's token A. One rotation elsewhere gives A, B: A is the direct parent of the
// active B and is accepted even with an interval of 0. Two rotations give A, B, C: A is two steps
// behind, so it is accepted within the 30 seconds and refused with an interval of 0.
void TestBackendAuthClient::refreshTokenReuse_data()
{
    QTest::addColumn<int>("rotationsElsewhere"); // refreshes whose answers the client never saw
    QTest::addColumn<QString>("reuseInterval");  // seconds
    QTest::addColumn<bool>("kept");

    // The answer to the client's refresh was lost: its token is the active one's parent.
    QTest::newRow("lost answer") << 1 << "0" << true;
    QTest::newRow("older token within the reuse interval") << 2 << "30" << true;
    QTest::newRow("older token after the reuse interval") << 2 << "0" << false;
}

void TestBackendAuthClient::refreshTokenReuse()
{
    QFETCH(int, rotationsElsewhere);
    QFETCH(QString, reuseInterval);
    QFETCH(bool, kept);
    // Tokens this close to their end are refreshed before they are handed out.
    backend.emplace(QStringList{QStringLiteral("--expires-in"), QStringLiteral("20"), QStringLiteral("--reuse-interval"),
                                reuseInterval});
    auto client = makeClient(*backend, quiet());
    const auto changes = client->authStateChanges();
    const auto session = await(client->sessionFromURL(signInInBrowser(*client, *backend)));
    QVERIFY(session);
    QCOMPARE(nextChange(changes)->event, AuthEvent::signedIn);

    // Rotates the token with direct requests, so the client learns nothing of it. Each round sends
    // the newest token and keeps the one from the answer; after two rounds "active" is the third
    // token while the client still holds the first.
    QString active = session->refreshToken;
    for (int i = 0; i < rotationsElsewhere; ++i) {
        const QByteArray body = QByteArray::fromStdString(Json{{"refresh_token", active.toStdString()}}.dump());
        const auto [status, answer] = backend->request("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"), body);
        QCOMPARE(status, 200);
        active = QString::fromStdString(Json::parse(answer.toStdString())["refresh_token"].get<std::string>());
    }

    // The client still holds the first token.
    const auto current = await(client->session());
    if (kept) {
        QVERIFY2(current, qPrintable(current ? QString() : current.error().description()));
        // The client receives the token that is already active, not yet another one, so the
        // earlier rotations and the client end up on the same token.
        QCOMPARE(current->refreshToken, active);
        QCOMPARE(nextChange(changes)->event, AuthEvent::tokenRefreshed);
        QCOMPARE(AuthSession::fromJson(stored(*client))->refreshToken, active);
        return;
    }
    QVERIFY(!current);
    QCOMPARE(current.error().errorCode, QStringLiteral("refresh_token_already_used"));
    QVERIFY(current.error().endsSession());
    QCOMPARE(nextChange(changes)->event, AuthEvent::signedOut);
    QVERIFY(stored(*client).isEmpty());
    // Taken for a stolen token: the whole family is revoked, the newest token too.
    const QByteArray body = QByteArray::fromStdString(Json{{"refresh_token", active.toStdString()}}.dump());
    // The last token from the loop was valid until the client presented its old one. Its refusal
    // shows that the reuse ended the whole session and not just the old token.
    QCOMPARE(backend->request("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"), body).first, 400);
}

// Signed out on another device meanwhile: the backend no longer knows the session
// (403 session_not_found), which is what the sign-out wanted.
void TestBackendAuthClient::signOutOfASessionEndedElsewhere()
{
    auto client = makeClient(*backend, quiet());
    const auto changes = client->authStateChanges();
    QVERIFY(await(client->sessionFromURL(signInInBrowser(*client, *backend))));
    QCOMPARE(nextChange(changes)->event, AuthEvent::signedIn);
    backend->revokeAll();

    // The refusal is turned into success, and the local part is done as usual: the entry is
    // removed and signedOut is published.
    const auto signedOut = await(client->signOut());
    QVERIFY2(signedOut, qPrintable(signedOut ? QString() : signedOut.error().description()));
    // Shows that the request was really sent and answered with 403, so the success above does not
    // come from skipping the backend.
    QVERIFY2(backend->calls().contains(QStringLiteral("POST /auth/v1/logout scope=global -> 403")),
             qPrintable(backend->calls().join(QLatin1Char('\n'))));
    QCOMPARE(nextChange(changes)->event, AuthEvent::signedOut);
    QVERIFY(stored(*client).isEmpty());
}

// A failure to reach the backend says nothing about the session, so the client must keep it,
// unlike a refusal that names the session as ended.
void TestBackendAuthClient::backendDownKeepsTheSession()
{
    backend.emplace(QStringList{QStringLiteral("--expires-in"), QStringLiteral("20")});
    auto client = makeClient(*backend, quiet());
    const auto changes = client->authStateChanges();
    const auto session = await(client->sessionFromURL(signInInBrowser(*client, *backend)));
    QVERIFY(session);
    QCOMPARE(nextChange(changes)->event, AuthEvent::signedIn);

    // Stops the backend while the client keeps its address. The 20 second token makes session() go
    // to the network; one with more time left would be handed out without noticing.
    backend.reset();
    const auto current = await(client->session());
    QVERIFY(!current);
    QCOMPARE(current.error().kind, Kind::network);
    QVERIFY(!current.error().endsSession());
    QCOMPARE(storedAccessToken(*client), session->accessToken);
    // Still held: the next try goes to the network again.
    QCOMPARE(await(client->session()).error().kind, Kind::network);
    // Neither of the two failed tries was announced as a change.
    QCOMPARE(changes.pending(), 0u);
}

// Two ways an answer can go wrong, each tried on four operations. A trickle runs into the client's
// deadline and counts as a network failure; a flood runs into its size limit and counts as an
// invalid response.
void TestBackendAuthClient::misbehavingAnswersEndInTime_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("description"); // how the description starts
    QTest::addColumn<bool>("kept");           // the session is still stored after it

    const QString slow = QStringLiteral("The server could not be reached.");
    const QString large = QStringLiteral("The server's answer was too large.");
    for (const char *mode : {"trickle", "flood"}) {
        const bool trickle = QByteArray(mode) == "trickle";
        const int kind = int(trickle ? Kind::network : Kind::invalidResponse);
        const QString description = trickle ? slow : large;
        QTest::addRow("code exchange, %s", mode) << "exchange" << mode << kind << description << false;
        QTest::addRow("refresh, %s", mode) << "refresh" << mode << kind << description << true;
        QTest::addRow("user, %s", mode) << "user" << mode << kind << description << true;
        // Sign-out drops the stored session even though the backend never confirmed it. A failed
        // refresh or user request keeps it, and a failed exchange has none to store.
        QTest::addRow("sign-out, %s", mode) << "signOut" << mode << kind << description << false;
    }
}

void TestBackendAuthClient::misbehavingAnswersEndInTime()
{
    QFETCH(QString, operation);
    QFETCH(QString, mode);
    QFETCH(int, kind);
    QFETCH(QString, description);
    QFETCH(bool, kept);

    // Short tokens make the session refresh before it is handed out.
    backend.emplace(QStringList{QStringLiteral("--expires-in"),
                                operation == QLatin1String("refresh") ? QStringLiteral("20") : QStringLiteral("3600")});
    // Both deadlines lie below the 20 seconds of awaitWithin, so the client's own limit has to end
    // the request before the test gives up. The trickle gets 1.5 seconds because it always uses up
    // its deadline.
    auto options = quiet();
    // A flood must end on its size, long before this deadline.
    options.answerDeadline = std::chrono::milliseconds(mode == QLatin1String("trickle") ? 1500 : 15000);
    auto client = makeClient(*backend, options);
    // The callback is fetched while the backend still behaves. For the exchange it stays unused
    // until the operation under test; the other operations need a finished sign-in first.
    const QString callback = signInInBrowser(*client, *backend);
    if (operation != QLatin1String("exchange"))
        QVERIFY(await(client->sessionFromURL(callback)));
    backend->misbehave({{"mode", mode.toStdString()}});

    // The operations have different result types, so each branch unwraps its own outcome and
    // leaves just the error for the shared checks below.
    std::optional<AuthClientError> failure;
    if (operation == QLatin1String("exchange")) {
        const auto outcome = awaitWithin(client->sessionFromURL(callback));
        QVERIFY2(outcome, "the code exchange never ended");
        QVERIFY(!*outcome);
        failure = outcome->error();
    } else if (operation == QLatin1String("refresh")) {
        const auto outcome = awaitWithin(client->session());
        QVERIFY2(outcome, "the refresh never ended");
        QVERIFY(!*outcome);
        failure = outcome->error();
    } else if (operation == QLatin1String("user")) {
        const auto outcome = awaitWithin(client->user());
        QVERIFY2(outcome, "asking for the user never ended");
        QVERIFY(!*outcome);
        failure = outcome->error();
    } else {
        const auto outcome = awaitWithin(client->signOut());
        QVERIFY2(outcome, "the sign-out never ended");
        QVERIFY(!*outcome);
        failure = outcome->error();
    }
    QVERIFY2(int(failure->kind) == kind, qPrintable(failure->description()));
    QVERIFY2(failure->description().startsWith(description), qPrintable(failure->description()));
    // Holds for the sign-out too: its entry is gone because the user asked for that, not because
    // the error said the session was over.
    QVERIFY(!failure->endsSession());
    QCOMPARE(!stored(*client).isEmpty(), kept);
}

// The status alone does not decide: 403 with a web page keeps the session, 403 with
// session_not_found ends it. It ends on a 4xx answer in JSON that carries one of the codes naming
// a dead session or refresh token. Anything else may come from something between client and
// backend, or be a passing failure.
void TestBackendAuthClient::refreshRefusals_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("endsSession");

    const QString json = QStringLiteral("application/json");
    const QString html = QStringLiteral("text/html");
    const QString portal = QStringLiteral("<html><body>Please log in to the hotel network</body></html>");
    QTest::newRow("captive portal, 403") << 403 << html << portal << false;
    QTest::newRow("captive portal, 404") << 404 << html << portal << false;
    QTest::newRow("captive portal, 401") << 401 << html << portal << false;
    QTest::newRow("proxy refusal, 400, empty") << 400 << html << "" << false;
    // JSON, but without an error code: the refusal concerns the client's key and says nothing
    // about the session.
    QTest::newRow("wrong key") << 401 << json << R"({"message":"Invalid API key"})" << false;
    QTest::newRow("other refusal with a code") << 400 << json
                                               << R"({"code":400,"error_code":"validation_failed","msg":"x"})" << false;
    QTest::newRow("server failure") << 500 << json << R"({"code":500,"error_code":"unexpected_failure","msg":"x"})"
                                    << false;
    // The same code ends the session in the next row, where it comes with status 400. On a 5xx
    // answer it is not acted upon.
    QTest::newRow("revocation code on a server failure")
        << 502 << json << R"({"error_code":"refresh_token_not_found"})" << false;
    QTest::newRow("refresh token not found")
        << 400 << json << R"({"code":400,"error_code":"refresh_token_not_found","msg":"Invalid Refresh Token"})" << true;
    QTest::newRow("refresh token already used")
        << 400 << json << R"({"code":400,"error_code":"refresh_token_already_used","msg":"Already Used"})" << true;
    QTest::newRow("session not found") << 403 << json << R"({"code":403,"error_code":"session_not_found","msg":"x"})"
                                       << true;
    QTest::newRow("session expired") << 403 << json << R"({"code":403,"error_code":"session_expired","msg":"x"})"
                                     << true;
    // This form has its code under "error" where the other rows use "error_code", and it has to be
    // recognised as well.
    QTest::newRow("older answer: invalid grant")
        << 400 << json << R"({"error":"invalid_grant","error_description":"Invalid Refresh Token: Not Found"})" << true;
}

void TestBackendAuthClient::refreshRefusals()
{
    QFETCH(int, status);
    QFETCH(QString, contentType);
    QFETCH(QString, body);
    QFETCH(bool, endsSession);

    backend.emplace(QStringList{QStringLiteral("--expires-in"), QStringLiteral("20")});
    auto client = makeClient(*backend, quiet());
    const auto changes = client->authStateChanges();
    const auto session = await(client->sessionFromURL(signInInBrowser(*client, *backend)));
    QVERIFY(session);
    QCOMPARE(nextChange(changes)->event, AuthEvent::signedIn);
    // Set after the sign-in, so the fixed answer meets the refresh that session() makes for the 20
    // second token.
    backend->misbehave({{"mode", "answer"},
                        {"status", status},
                        {"contentType", contentType.toStdString()},
                        {"body", body.toStdString()}});

    const auto current = await(client->session());
    QVERIFY(!current);
    QCOMPARE(current.error().endsSession(), endsSession);
    if (endsSession) {
        const auto signedOut = nextChange(changes);
        QVERIFY(signedOut && signedOut->event == AuthEvent::signedOut);
        QVERIFY(stored(*client).isEmpty());
        return;
    }
    // For a refusal that does not end the session, nothing may have been announced or removed.
    QCOMPARE(changes.pending(), 0u);
    QCOMPARE(storedAccessToken(*client), session->accessToken);
    // Kept, and the next try reaches the backend again.
    backend->misbehave({{"mode", "off"}});
    // The held token is still due for a refresh, so this call sends one. A new access token proves
    // that the kept refresh token was still usable.
    const auto refreshed = await(client->session());
    QVERIFY2(refreshed, qPrintable(refreshed ? QString() : refreshed.error().description()));
    QVERIFY(refreshed->accessToken != session->accessToken);
}

// The end is worked out from "expires_in" and the local clock, and "expires_at" does not move it.
// The lifetime is held between 10 seconds and one day: -5, 0 and 1 become 10, 3600 stays, and ten
// years become 86400.
void TestBackendAuthClient::answeredExpiryIsBounded_data()
{
    QTest::addColumn<QByteArray>("expiry"); // the answer's expiry fields, as JSON
    QTest::addColumn<qint64>("endFromNow"); // an "expires_at" this far from now, unless kNoEnd
    QTest::addColumn<qint64>("lifetime");   // seconds from now the session is taken to last

    const qint64 day = 24 * 60 * 60;
    const QByteArray hour(R"({"expires_in":3600})");
    QTest::newRow("an hour") << hour << kNoEnd << qint64(3600);
    QTest::newRow("an hour, by its end") << hour << qint64(3600) << qint64(3600);
    QTest::newRow("negative lifetime") << QByteArray(R"({"expires_in":-5})") << kNoEnd << qint64(10);
    QTest::newRow("no lifetime") << QByteArray(R"({"expires_in":0})") << kNoEnd << qint64(10);
    QTest::newRow("one second") << QByteArray(R"({"expires_in":1})") << kNoEnd << qint64(10);
    // The backend's clock hours away from ours, either way: the lifetime counts from now.
    QTest::newRow("end in the past") << hour << qint64(-7200) << qint64(3600);
    QTest::newRow("end long ago") << QByteArray(R"({"expires_in":3600,"expires_at":-9223372036854775807})") << kNoEnd
                                  << qint64(3600);
    QTest::newRow("end behind our clock") << hour << qint64(7 * 3600) << qint64(3600);
    // The largest qint64. Adding the current time to it would overflow, so the lifetime has to be
    // bounded before the end is computed.
    QTest::newRow("largest lifetime") << QByteArray(R"({"expires_in":9223372036854775807})") << kNoEnd << day;
    // 10 * 365 * 86400 gives 315360000 seconds, which is cut to 86400.
    QTest::newRow("ten years") << QByteArray::fromStdString(Json{{"expires_in", 10 * 365 * day}}.dump()) << kNoEnd
                               << day;
    // The extreme ends are written into the JSON as absolute values, since adding an offset of
    // that size to the current time would overflow.
    QTest::newRow("end far away") << QByteArray(R"({"expires_in":3600,"expires_at":9223372036854775807})") << kNoEnd
                                  << qint64(3600);
}

void TestBackendAuthClient::answeredExpiryIsBounded()
{
    QFETCH(QByteArray, expiry);
    QFETCH(qint64, endFromNow);
    QFETCH(qint64, lifetime);

    backend.emplace(QStringList{QStringLiteral("--expires-in"), QStringLiteral("20")});
    auto client = makeClient(*backend, quiet());
    QVERIFY(await(client->sessionFromURL(signInInBrowser(*client, *backend))));
    Json fields = Json::parse(expiry.toStdString());
    // Worked out here and not in the table, because the data function runs before the first row
    // and its clock reading would be old by the time later rows run.
    if (endFromNow != kNoEnd)
        fields["expires_at"] = QDateTime::currentSecsSinceEpoch() + endFromNow;
    backend->misbehave({{"mode", "answer"},
                        {"status", 200},
                        {"contentType", "application/json"},
                        {"body", sessionAnswer(fields).toStdString()}});

    // The client reads the clock somewhere between these two moments, so the end may lie anywhere
    // in that span, with a second to spare on both sides. With a lifetime of 10, before at 1000
    // and after at 1001, the ends 1009 to 1012 are accepted.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const auto refreshed = await(client->session());
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QVERIFY2(refreshed, qPrintable(refreshed ? QString() : refreshed.error().description()));
    QCOMPARE(refreshed->accessToken, QStringLiteral("fresh-access"));
    QVERIFY2(refreshed->expiresAt >= before + lifetime - 1 && refreshed->expiresAt <= after + lifetime + 1,
             qPrintable(QStringLiteral("ends at %1, now %2").arg(refreshed->expiresAt).arg(before)));
    // Kept as bounded, so a restart reads the same end.
    const auto kept = AuthSession::fromJson(stored(*client));
    QVERIFY(kept);
    QCOMPARE(kept->expiresAt, refreshed->expiresAt);
}

// After a night asleep the held access token has run out; the backend would
// take a sign-out with it for one already done, and keep the session alive.
void TestBackendAuthClient::signOutWithAnExpiredTokenReachesTheBackend()
{
    // Every token of this backend lasts 4 s: long enough for the refreshed one to
    // reach the sign-out on a busy machine.
    backend.emplace(QStringList{QStringLiteral("--expires-in"), QStringLiteral("4")});
    // The hour-long tick keeps the client from renewing the token during the wait, which would
    // hide the case.
    auto client = makeClient(*backend, quiet());
    const auto session = await(client->sessionFromURL(signInInBrowser(*client, *backend)));
    QVERIFY(session);
    // One second longer than the token lasts, so the held access token has run out by the time of
    // the sign-out.
    QTest::qWait(5000);
    QVERIFY(await(client->signOut()));
    // The 204 tells that the backend accepted the token, so the client renewed the session before
    // it sent the logout.
    QVERIFY2(backend->calls().contains(QStringLiteral("POST /auth/v1/logout scope=global -> 204")),
             qPrintable(backend->calls().join(QLatin1Char('\n'))));
    // The session is over at the backend too: its refresh token is refused.
    const QByteArray body = QByteArray::fromStdString(Json{{"refresh_token", session->refreshToken.toStdString()}}.dump());
    // The token from the sign-in is the parent of the renewed one. As refreshTokenReuse shows, a
    // parent is still accepted while its session lives, so a refusal here means the session itself
    // has ended. The exact status does not matter.
    QVERIFY(backend->request("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"), body).first != 200);
}

// Each row that begins with a sign-in under way expects it to be still there afterwards. A link
// that does not belong to the sign-in must not be able to cancel it.
void TestBackendAuthClient::callbacksThatAreRefused_data()
{
    QTest::addColumn<bool>("pending");
    QTest::addColumn<QString>("callback"); // "<code>" stands for a code the backend issued
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("stillPending");

    // The code is a real one, but the client has no verifier to send with it, so the callback is
    // refused.
    QTest::newRow("no sign-in under way") << false << "tessivane://auth-callback?code=<code>"
                                          << int(Kind::signInNotPending)
                                          << "No sign-in is under way. Start it again from Tessivane." << false;
    QTest::newRow("tokens in the fragment")
        << true << "tessivane://auth-callback#access_token=stolen&refresh_token=stolen&expires_in=3600&token_type=bearer"
        << int(Kind::tokensInCallback)
        << "The sign-in answer carried tokens in its address; they were not accepted." << true;
    // A usable code does not help: tokens in the fragment have the whole callback refused.
    QTest::newRow("tokens beside a code") << true << "tessivane://auth-callback?code=<code>#access_token=stolen"
                                          << int(Kind::tokensInCallback)
                                          << "The sign-in answer carried tokens in its address; they were not accepted."
                                          << true;
    // The plus signs in the query stand for spaces and have to be shown as such.
    QTest::newRow("error parameter")
        << true << "tessivane://auth-callback?error=access_denied&error_description=The+user+denied+access"
        << int(Kind::providerError) << "The user denied access" << true;
    // Without a description the error code itself is shown, and the fragment is searched as well
    // as the query.
    QTest::newRow("error in the fragment") << true << "tessivane://auth-callback#error=server_error"
                                           << int(Kind::providerError) << "server_error" << true;
    // A crafted link's text is shown on one line, and no longer than a line should be.
    const QString longText = QString(300, QLatin1Char('x'));
    // Line breaks, the tab, U+2028 and the direction mark U+202E all shrink to single spaces.
    // "Line one Line two three " has 24 characters, so 175 of the 300 x fit into the first 199,
    // and the ellipsis makes 200.
    QTest::newRow("long error description over several lines")
        << true
        << QStringLiteral("tessivane://auth-callback?error=x&error_description=Line%20one%0D%0A%0ALine%09two%E2%80%A8"
                          "%E2%80%AEthree%20") + longText
        << int(Kind::providerError)
        << (QStringLiteral("Line one Line two three ") + longText).left(199) + QStringLiteral("…") << true;
    // Each letter is an "e" followed by the combining accent U+0301, two QChars that are seen as
    // one. The limit counts what is seen: 199 accented letters, or 398 QChars, remain before the
    // ellipsis, and no accent is cut from its letter.
    QString accents;
    QString shownAccents;
    for (int i = 0; i < 300; ++i) {
        accents += QStringLiteral("e%CC%81");
        if (i < 199)
            shownAccents += QStringLiteral("e") + QChar(0x0301);
    }
    QTest::newRow("long error description of combined letters")
        << true << QStringLiteral("tessivane://auth-callback?error=") + accents << int(Kind::providerError)
        << shownAccents + QStringLiteral("…") << true;
    // sessionFromURL takes the address as text, and this is where that matters: QUrl turns scheme
    // and host into lower case, so a comparison after parsing would no longer see the difference.
    QTest::newRow("host in other letter case") << true << "tessivane://Auth-Callback?code=<code>"
                                               << int(Kind::notACallback)
                                               << "The address is not a Tessivane sign-in answer." << true;
    QTest::newRow("scheme in other letter case") << true << "Tessivane://auth-callback?code=<code>"
                                                 << int(Kind::notACallback)
                                                 << "The address is not a Tessivane sign-in answer." << true;
    // The expected address is a prefix of this one, so the host has to be compared as a whole.
    QTest::newRow("a longer host") << true << "tessivane://auth-callback.example.com?code=<code>"
                                   << int(Kind::notACallback) << "The address is not a Tessivane sign-in answer."
                                   << true;
    QTest::newRow("another scheme") << true << "https://auth-callback?code=<code>" << int(Kind::notACallback)
                                    << "The address is not a Tessivane sign-in answer." << true;
    QTest::newRow("no code") << true << "tessivane://auth-callback" << int(Kind::missingCode)
                             << "The sign-in answer carried no code." << true;
    // Well formed and addressed to the client, so it goes as far as the backend, and the message
    // shown is the backend's. The verifier is kept, since the client's own answer may still come.
    QTest::newRow("a code the backend never issued")
        << true << "tessivane://auth-callback?code=00000000-0000-0000-0000-000000000000" << int(Kind::api)
        << "invalid flow state, no valid flow state found" << true;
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
    // Signs in with a second client up to the callback and takes its code, so rows with the
    // placeholder carry a code the backend knows.
    const QString issued = signInInBrowser(*other, *backend);
    const QString code = QUrlQuery(QUrl(issued)).queryItemValue(QStringLiteral("code"));
    QVERIFY(!code.isEmpty());
    // Kept so that the client's own sign-in can be finished after the refusal.
    std::optional<QUrl> pendingUrl;
    if (pending) {
        const auto url = client->signInWithOAuthURL(QStringLiteral("google"), QUrl(kRedirect));
        QVERIFY(url);
        pendingUrl = *url;
    }

    // Rows without the placeholder pass through unchanged.
    const auto outcome = await(client->sessionFromURL(callback.replace(QStringLiteral("<code>"), code)));
    QVERIFY(!outcome);
    QCOMPARE(int(outcome.error().kind), kind);
    QCOMPARE(outcome.error().description(), description);
    QCOMPARE(client->hasPendingSignIn(), stillPending);
    QCOMPARE(changes.pending(), 0u);
    QVERIFY(stored(*client).isEmpty());
    QCOMPARE(await(client->session()).error().kind, Kind::sessionMissing);

    // The sign-in still under way completes when its own answer comes.
    if (stillPending) {
        // The browser's part happens only now, so the code matches the verifier the client has
        // held since before the refused callback.
        const auto completed = await(client->sessionFromURL(backend->browse(*pendingUrl)));
        QVERIFY2(completed, qPrintable(completed ? QString() : completed.error().description()));
        QVERIFY(!stored(*client).isEmpty());
    }
}

void TestBackendAuthClient::wrongVerifierIsRefusedByTheBackend()
{
    // The first sign-in's code arrives after a second one replaced its verifier
    // (started again after leaving the first browser tab open).
    auto client = makeClient(*backend, quiet());
    const auto first = client->signInWithOAuthURL(QStringLiteral("google"), QUrl(kRedirect));
    // A client holds one verifier at a time; this call replaces the one that belongs to the first
    // address.
    const auto second = client->signInWithOAuthURL(QStringLiteral("google"), QUrl(kRedirect));
    QVERIFY(first && second);
    const QString firstAnswer = backend->browse(*first);
    const QString secondAnswer = backend->browse(*second);
    // Sends the first code together with the second verifier. The backend compares the verifier's
    // hash with the challenge saved for that code and finds that they differ.
    const auto outcome = await(client->sessionFromURL(firstAnswer));
    QVERIFY(!outcome);
    QCOMPARE(outcome.error().kind, Kind::api);
    QCOMPARE(outcome.error().status, 400);
    QCOMPARE(outcome.error().description(), QStringLiteral("code challenge does not match previously saved code verifier"));
    QVERIFY(stored(*client).isEmpty());
    // The newer attempt is still under way and completes with its own answer.
    QVERIFY(client->hasPendingSignIn());
    // The refusal above must not have cost the client its verifier, or this exchange would fail as
    // well.
    const auto completed = await(client->sessionFromURL(secondAnswer));
    QVERIFY2(completed, qPrintable(completed ? QString() : completed.error().description()));
    QVERIFY(!client->hasPendingSignIn());
    QVERIFY(!stored(*client).isEmpty());
}

void TestBackendAuthClient::codeIsGoodOnce()
{
    auto client = makeClient(*backend, quiet());
    const QString callback = signInInBrowser(*client, *backend);
    QVERIFY(await(client->sessionFromURL(callback)));
    // The same answer again: no sign-in is under way any more.
    const auto again = await(client->sessionFromURL(callback));
    QCOMPARE(again.error().kind, Kind::signInNotPending);
    // The count stays at one successful exchange: the repeated callback did not bring a second
    // one.
    QCOMPARE(backend->calls().count(QStringLiteral("POST /auth/v1/token grant_type=pkce -> 200")), 1);

    // And the backend takes a code once, even with a verifier that fits it.
    const QString verifier = QStringLiteral("verifier-verifier-verifier-verifier-verifier-0123");
    // The S256 form of a challenge: SHA-256 of the verifier in URL-safe Base64 without padding.
    // Built by hand because the client does not give out its verifier, and the direct requests
    // below need both halves. PKCE asks for verifiers of 43 to 128 characters; the two used here
    // have 49 and 46.
    const QString challenge = QString::fromLatin1(
        QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const QString location = backend->browse(backend->url().resolved(QUrl(
        QStringLiteral("/auth/v1/authorize?provider=google&redirect_to=tessivane%3A%2F%2Fauth-callback"
                       "&code_challenge=%1&code_challenge_method=S256").arg(challenge))));
    const QString code = QUrlQuery(QUrl(location)).queryItemValue(QStringLiteral("code"));
    QVERIFY(!code.isEmpty());
    const QByteArray body = QStringLiteral(R"({"auth_code":"%1","code_verifier":"%2"})").arg(code, verifier).toUtf8();
    // A wrong verifier is refused without using the code up.
    const QByteArray wrong = QStringLiteral(R"({"auth_code":"%1","code_verifier":"%2"})")
                                 .arg(code, QStringLiteral("another-verifier-another-verifier-another-0123"))
                                 .toUtf8();
    // The order of the three requests carries the proof. The wrong verifier comes first and gets
    // 400, the right one then still gets 200, and the same body once more gets 404 because the
    // code has been used up.
    QCOMPARE(backend->request("POST", QStringLiteral("/auth/v1/token?grant_type=pkce"), wrong).first, 400);
    QCOMPARE(backend->request("POST", QStringLiteral("/auth/v1/token?grant_type=pkce"), body).first, 200);
    QCOMPARE(backend->request("POST", QStringLiteral("/auth/v1/token?grant_type=pkce"), body).first, 404);
    // A plain challenge, or none, is refused at the authorize step.
    const QString plain = backend->browse(backend->url().resolved(QUrl(
        QStringLiteral("/auth/v1/authorize?provider=google&redirect_to=tessivane%3A%2F%2Fauth-callback"
                       "&code_challenge=%1&code_challenge_method=plain").arg(challenge))));
    // The refusal comes back as an error parameter in the redirect, the same way a provider's
    // error reaches the client.
    QVERIFY2(plain.startsWith(QStringLiteral("tessivane://auth-callback?error=invalid_request")), qPrintable(plain));
}

void TestBackendAuthClient::expiredCodeIsRefused()
{
    // With a lifetime of 0 the code is out of date as soon as it is issued. The short wait below
    // lets the clock move past that moment.
    backend.emplace(QStringList{QStringLiteral("--code-lifetime"), QStringLiteral("0")});
    auto client = makeClient(*backend, quiet());
    const QString callback = signInInBrowser(*client, *backend);
    QTest::qWait(20);
    const auto outcome = await(client->sessionFromURL(callback));
    QVERIFY(!outcome);
    QCOMPARE(outcome.error().kind, Kind::api);
    // An expired code has a status and an error code of its own, distinct from the 400 for a wrong
    // verifier and the 404 for a used code.
    QCOMPARE(outcome.error().status, 422);
    QCOMPARE(outcome.error().errorCode, QStringLiteral("flow_state_expired"));
    QVERIFY(stored(*client).isEmpty());
}

void TestBackendAuthClient::storageFailures_data()
{
    QTest::addColumn<int>("failingStores");
    QTest::addColumn<int>("failingRemoves");
    QTest::addColumn<QString>("signOutError"); // empty when the sign-out succeeds
    QTest::addColumn<bool>("leftBehind");  // a session is still stored after the sign-out

    QTest::newRow("all well") << 0 << 0 << "" << false;
    // The test ends right after the failed sign-in for this row, so its last two columns are not
    // looked at.
    QTest::newRow("store fails at sign-in") << 1 << 0 << "" << false;
    // The sign-out still succeeds, so the client tries the removal a second time before it reports
    // anything.
    QTest::newRow("removal fails once") << 0 << 1 << "" << false;
    // Two failures use up both tries. The status 5 in the text is the one FlakyStorage puts into
    // its errors.
    QTest::newRow("removal fails twice")
        << 0 << 2
        << "The session could not be removed from the Secret Service, so it may be restored at the next start. "
           "Keychain remove failed (status: 5)"
        << true;
}

void TestBackendAuthClient::storageFailures()
{
    QFETCH(int, failingStores);
    QFETCH(int, failingRemoves);
    QFETCH(QString, signOutError);
    QFETCH(bool, leftBehind);

    // Put together by hand because makeClient always brings its own plain storage.
    BackendConfiguration configuration{backend->url(), QString::fromLatin1(StandInBackend::kAnonKey), QUrl(kRedirect),
                                       kService};
    // The test keeps a pointer beside the client's, so it can set the counters while the client is
    // using the storage.
    auto storage = std::make_shared<FlakyStorage>(kService);
    auto client = std::make_unique<BackendAuthClient>(configuration, std::make_shared<NetworkAccessFetcher>(), storage,
                                                      quiet());
    const auto changes = client->authStateChanges();
    // Set before the exchange, because that is when the session is first stored.
    storage->failingStores = failingStores;
    const auto session = await(client->sessionFromURL(signInInBrowser(*client, *backend)));
    if (failingStores > 0) {
        // Reported, and nobody is signed in: a session is only kept where secrets belong.
        QVERIFY(!session);
        // The code exchange itself went through; the sign-in fails because its result could not be
        // kept. Nothing is announced, and the session is not held in memory either.
        QCOMPARE(session.error().kind, Kind::storage);
        QCOMPARE(changes.pending(), 0u);
        QVERIFY(stored(*client).isEmpty());
        QVERIFY(!await(client->session()));
        return;
    }
    QVERIFY2(session, qPrintable(session ? QString() : session.error().description()));
    QCOMPARE(nextChange(changes)->event, AuthEvent::signedIn);
    QVERIFY(!stored(*client).isEmpty());
    QVERIFY(await(client->session()));

    // Set once the sign-in is complete, so that the failures are used up by the removals of the
    // sign-out.
    storage->failingRemoves = failingRemoves;
    const auto signedOut = await(client->signOut());
    QCOMPARE(signedOut ? QString() : signedOut.error().description(), signOutError);
    if (!signedOut)
        QCOMPARE(signedOut.error().kind, Kind::storageNotRemoved);
    // Published even when the entry could not be removed: the running client is signed out either
    // way, and the error warns about the next start.
    QCOMPARE(nextChange(changes)->event, AuthEvent::signedOut);
    QCOMPARE(!stored(*client).isEmpty(), leftBehind);
    // The backend's part of the sign-out does not depend on the storage, so the session is ended
    // there in the failing row too.
    QVERIFY(backend->calls().contains(QStringLiteral("POST /auth/v1/logout scope=global -> 204")));
}

void TestBackendAuthClient::withoutSecretServiceNobodyIsSignedIn()
{
    // The first run only starts this same test again, by name, in a child process without a Secret
    // Service, and takes over its result. The name passed has to match the slot. In the child the
    // condition is false and the test itself runs.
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
    // A session that could not be stored is neither announced nor handed out afterwards.
    QCOMPARE(changes.pending(), 0u);
    QVERIFY(!await(client->session()));
    // Nothing of the session went to a file instead.
    QDirIterator files(QDir::homePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    // Goes through the home directory with its hidden files, where settings and caches usually
    // lie. Files of 10 MiB (10485760 bytes) or more and files that cannot be opened are passed
    // over.
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.size() < 10 * 1024 * 1024 && file.open(QIODevice::ReadOnly))
            QVERIFY2(!file.readAll().contains("refresh_token"), qPrintable(file.fileName()));
    }
}

// Runs the tests under a QCoreApplication, so no display is needed while timers and network still
// have their event loop. The moc include has to follow because the Q_OBJECT class is defined in a
// .cpp file.
QTEST_GUILESS_MAIN(TestBackendAuthClient)
#include "tst_BackendAuthClient.moc"
