/*
 * Talks to the backend's auth endpoints and holds the one current session, in memory and in the
 * keychain storage. A sign-in makes an address with a fresh verifier, then trades the callback's
 * code for a session, which a timer or a caller refreshes before it ends. Methods suspend at
 * network and storage calls, so they re-check a QPointer and, where a late answer could do harm,
 * m_generation, which moves on with each sign-in and sign-out. adopt and clearSession change the
 * session and tell the listeners; loading a stored one tells nobody.
 */
#include "Tessivane/account/BackendAuthClient.h"

#include "Tessivane/account/AuthLocalStorage.h"
#include "Tessivane/account/KeychainAuthLocalStorage.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/base/SecureRandom.h"
#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/base/URLFetching.h"

#include <QCryptographicHash>
#include <QLoggingCategory>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QUrlQuery>

#include <algorithm>

Q_LOGGING_CATEGORY(lcAuth, "tessivane.account")

namespace tessivane {

namespace {

// A session this close to its end is refreshed before it is handed out.
constexpr std::chrono::seconds kExpiryMargin{30};
// Signing out must not hold the user for a full transfer limit when offline.
constexpr std::chrono::milliseconds kSignOutTimeout{10000};
const QString kVerifierAlphabet =
    QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");
// PKCE allows a verifier of 43 to 128 characters, so another length must stay in that range.
constexpr int kVerifierLength = 64;
// A text from outside (a link, an answer) shown in the error row: one line, this long at most.
constexpr int kShownTextGraphemes = 200;
// The backend's own words for a refresh token or session that is gone for good.
const QStringList kSessionEndingCodes{
    QStringLiteral("refresh_token_not_found"), QStringLiteral("refresh_token_already_used"),
    QStringLiteral("session_not_found"),       QStringLiteral("session_expired"),
    QStringLiteral("user_not_found"),          QStringLiteral("user_banned"),
    QStringLiteral("invalid_grant"),
};

// The Unicode marks, embeddings, overrides and isolates that steer text direction. They are
// invisible themselves but can reorder the words around them in the error row.
bool isDirectionControl(char16_t unit)
{
    return (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069) || unit == 0x200E
           || unit == 0x200F || unit == 0x061C;
}

// Outside text made fit for one line of the screen: line breaks and other
// controls become single blanks, direction overrides go, and a long text is cut
// on a whole character with an ellipsis.
QString shownText(const QString &text)
{
    QString flat;
    flat.reserve(text.size());
    // A run of blanks is only remembered here and written before the next visible character, so
    // leading and trailing ones vanish: two words with a line break and a tab between them come
    // out with one blank.
    bool blank = false;
    for (const QChar c : text) {
        if (isDirectionControl(c.unicode()))
            continue;
        const auto category = c.category();
        if (c.isSpace() || category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph) {
            blank = true;
            continue;
        }
        if (blank && !flat.isEmpty())
            flat += QLatin1Char(' ');
        blank = false;
        flat += c;
    }
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, flat);
    int count = 0;
    qsizetype cut = 0;
    while (graphemes.toNextBoundary() != -1) {
        ++count;
        // The cut is noted after 199 graphemes and used only once a 201st turns up. A text of 200
        // is returned whole, and a longer one ends as 199 plus the ellipsis, 200 in all.
        if (count == kShownTextGraphemes - 1)
            cut = graphemes.position();
        if (count > kShownTextGraphemes)
            return flat.left(cut) + QStringLiteral("…");
    }
    return flat;
}

// Errors made on this side carry status 0 and no code, so endsSession is false for them.
AuthClientError error(AuthClientError::Kind kind, QString message = {})
{
    return AuthClientError{kind, std::move(message), 0, {}};
}

// The SHA-256 challenge of PKCE in base64url without padding: 32 bytes become 43 characters. The
// verifier itself is sent only later, together with the code, in sessionFromURL.
QString challengeFor(const QString &verifier)
{
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The backend's refusal in its own words: {"msg"}, {"error_description"}, {"message"}.
AuthClientError refusal(int status, const QByteArray &body)
{
    AuthClientError refused{AuthClientError::Kind::api, {}, status, {}};
    const auto json = JsonRead::parse(body);
    if (json && json->is_object()) {
        // The first non-empty text wins, in this order. A body that is no JSON object leaves
        // message and code empty, and description then falls back to the status.
        for (const char *key : {"msg", "error_description", "message"}) {
            const auto it = json->find(key);
            if (it != json->end() && it->is_string() && !it->get<std::string>().empty()) {
                refused.message = shownText(QString::fromStdString(it->get<std::string>()));
                break;
            }
        }
        // The code is kept raw, not passed through shownText, because endsSession compares it with
        // fixed words. An answer with error "invalid_grant" and error_description "Expired" gives
        // the message "Expired" and the code "invalid_grant".
        for (const char *key : {"error_code", "error"}) {
            const auto it = json->find(key);
            if (it != json->end() && it->is_string()) {
                refused.errorCode = QString::fromStdString(it->get<std::string>());
                break;
            }
        }
    }
    return refused;
}

// The value of `key` in a query or fragment text, '+' read as a blank as forms write it.
QString parameter(const QString &encoded, const QString &key)
{
    QString text = encoded;
    // Done before decoding, while a real plus sign is still written %2B: a+b%2Bc reads as "a b+c".
    // Replacing afterwards would lose that plus.
    text.replace(QLatin1Char('+'), QStringLiteral("%20"));
    return QUrlQuery(text).queryItemValue(key, QUrl::FullyDecoded);
}

bool hasParameter(const QString &encoded, const QString &key)
{
    return QUrlQuery(encoded).hasQueryItem(key);
}

} // namespace

// Text for the user. For a refusal or an unreadable answer a non-empty message replaces the
// default sentence; for network and storage failures it follows the fixed sentence as the detail.
QString AuthClientError::description() const
{
    using enum Kind;
    switch (kind) {
    case sessionMissing:
        return QStringLiteral("No signed-in session.");
    case signInNotPending:
        return QStringLiteral("No sign-in is under way. Start it again from Tessivane.");
    case notACallback:
        return QStringLiteral("The address is not a Tessivane sign-in answer.");
    case tokensInCallback:
        return QStringLiteral("The sign-in answer carried tokens in its address; they were not accepted.");
    case providerError:
        return message.isEmpty() ? QStringLiteral("The sign-in was refused.") : message;
    case missingCode:
        return QStringLiteral("The sign-in answer carried no code.");
    case api:
        return message.isEmpty() ? QStringLiteral("The server refused the request (status %1).").arg(status)
                                 : message;
    case network:
        return QStringLiteral("The server could not be reached. ") + message;
    case invalidResponse:
        return message.isEmpty() ? QStringLiteral("The server's answer could not be read.") : message;
    case storage:
        return QStringLiteral("The session could not be kept in the Secret Service. ") + message;
    case storageNotRemoved:
        return QStringLiteral("The session could not be removed from the Secret Service, so it may be restored at "
                              "the next start. ")
               + message;
    case cancelled:
        return QStringLiteral("Cancelled.");
    }
    // Reached only by a value without a case above; a new kind needs its own or it shows as empty
    // text.
    return {};
}

// Needs all three: a backend refusal, a 4xx status and a listed code. A 400 with invalid_grant
// ends the session; a 401 without a code, or a 503, does not.
bool AuthClientError::endsSession() const
{
    // Only the backend's own answer says so: a proxy's or a captive portal's page
    // with the same status keeps the session for a later try.
    return kind == Kind::api && status >= 400 && status < 500 && kSessionEndingCodes.contains(errorCode);
}

// One refresh in flight, shared by its coroutine and the callers waiting on it. result stays empty
// until the outcome is known, which is how a caller whose wait was stopped early can tell.
struct BackendAuthClient::RefreshJob {
    TaskHandle handle;
    std::optional<SessionOutcome> result;
};

BackendAuthClient::BackendAuthClient(BackendConfiguration configuration, std::shared_ptr<URLFetching> fetcher,
                                     std::shared_ptr<AuthLocalStorage> storage, Options options, QObject *parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_fetcher(std::move(fetcher))
    , m_storage(std::move(storage))
    , m_options(options)
{
    // Only set up here: adopt and loadStoredSession start the timer when there is a session, and
    // clearSession stops it.
    m_ticker.setInterval(m_options.refreshTick);
    connect(&m_ticker, &QTimer::timeout, this, &BackendAuthClient::tick);
}

BackendAuthClient::~BackendAuthClient()
{
    // Stops the refresh, code exchange and sign-out requests, which run on this token and not on a
    // caller's.
    m_lifetime.request_stop();
    for (const auto &listener : m_listeners)
        listener.finish();
}

std::expected<std::shared_ptr<BackendAuthClient>, ConfigurationError> BackendAuthClient::fromSettings()
{
    auto configuration = BackendConfiguration::load();
    if (!configuration)
        return std::unexpected(configuration.error());
    // Made before the configuration is moved into the client below, because it reads a field of
    // it.
    auto storage = std::make_shared<KeychainAuthLocalStorage>(configuration->keychainService);
    return std::make_shared<BackendAuthClient>(std::move(*configuration), std::make_shared<NetworkAccessFetcher>(),
                                               std::move(storage));
}

std::expected<std::shared_ptr<BackendAuthClient>, ConfigurationError> BackendAuthClient::shared()
{
    // Made once per process, on first use. A configuration error is kept as well, so later calls
    // return it without reading the settings again.
    static const auto client = fromSettings();
    return client;
}

// Built from the first label of the project's host: a first label of abc gives sb-abc-auth-token.
// Changing the form would put sessions already stored out of reach.
QString BackendAuthClient::storageKey() const
{
    const QString host = m_configuration.projectUrl.host();
    return QStringLiteral("sb-%1-auth-token").arg(host.section(QLatin1Char('.'), 0, 0));
}

QUrl BackendAuthClient::endpoint(const QString &path, const QList<std::pair<QString, QString>> &query) const
{
    QUrl url = m_configuration.projectUrl;
    QString base = url.path();
    // Trailing slashes go, so a project path of /base/ and one of /base both give
    // /base/auth/v1/token.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    url.setPath(base + QStringLiteral("/auth/v1/") + path);
    QUrlQuery items;
    // Values are encoded before they go in: QUrlQuery leaves a plus sign as it is, and a form
    // reader would take it for a blank.
    for (const auto &[key, value] : query)
        items.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
    url.setQuery(items.isEmpty() ? QString() : items.query(QUrl::FullyEncoded), QUrl::StrictMode);
    url.setFragment({});
    return url;
}

QUrl BackendAuthClient::tokenEndpoint(const QString &grantType) const
{
    return endpoint(QStringLiteral("token"), {{QStringLiteral("grant_type"), grantType}});
}

// The way to the backend for all the requests here: it adds the key headers, limits the answer and
// turns anything but a 2xx status into an AuthClientError. Members are read only before the
// co_await, so the coroutine can finish after the client is gone.
QCoro::Task<std::expected<BackendAuthClient::Answer, AuthClientError>>
BackendAuthClient::call(QByteArray method, QUrl url, QByteArray body, QString bearer, std::stop_token token)
{
    URLRequest request;
    request.url = std::move(url);
    request.method = method;
    const QByteArray key = m_configuration.publicKey.toUtf8();
    request.setHeader("apikey", key);
    // Without a user's token the public key serves as the bearer too, as in the token requests.
    request.setHeader("Authorization", "Bearer " + (bearer.isEmpty() ? key : bearer.toUtf8()));
    request.setHeader("Accept", "application/json");
    if (!body.isEmpty())
        request.setHeader("Content-Type", "application/json;charset=UTF-8");
    request.body = std::move(body);
    request.maxBodyBytes = m_options.maxAnswerBytes;
    request.deadline = m_options.answerDeadline;
    if (request.url.path().endsWith(QLatin1String("/logout"))) {
        request.timeout = kSignOutTimeout;
        // std::min keeps a configured answerDeadline that is already below ten seconds.
        request.deadline = std::min<std::chrono::milliseconds>(kSignOutTimeout, m_options.answerDeadline);
    }
    // Copied out because the request is moved away below. The log lines get the path alone,
    // without the query.
    const QString path = request.url.path();
    auto fetcher = m_fetcher;
    const auto outcome = co_await fetcher->data(std::move(request), token);
    if (!outcome) {
        if (outcome.error().kind == URLFetchError::Kind::Cancelled)
            co_return std::unexpected(error(AuthClientError::Kind::cancelled));
        if (outcome.error().kind == URLFetchError::Kind::TooLarge) {
            qCInfo(lcAuth) << "an answer too large from" << path;
            co_return std::unexpected(
                error(AuthClientError::Kind::invalidResponse, QStringLiteral("The server's answer was too large.")));
        }
        qCInfo(lcAuth) << "no answer from" << path;
        co_return std::unexpected(error(AuthClientError::Kind::network, outcome.error().description));
    }
    const int status = outcome->response.statusCode;
    if (status >= 200 && status < 300)
        co_return Answer{outcome->body};
    auto refused = refusal(status, outcome->body);
    qCInfo(lcAuth) << path << "refused with status" << status << refused.errorCode;
    co_return std::unexpected(std::move(refused));
}

Channel<AuthStateChange> BackendAuthClient::authStateChanges()
{
    // Copies of a channel share one stream: what is sent into the stored copy comes out of the
    // returned one. Nothing is sent for the present state, so a new listener hears only later
    // changes.
    Channel<AuthStateChange> channel;
    m_listeners.push_back(channel);
    return channel;
}

void BackendAuthClient::emitChange(AuthEvent event)
{
    const AuthStateChange change{event, m_session};
    // A false from send drops the listener, so a stream nobody reads any more is cleared out at
    // the next event.
    std::erase_if(m_listeners, [&](const Channel<AuthStateChange> &listener) { return !listener.send(change); });
}

void BackendAuthClient::adopt(AuthSession session, AuthEvent event)
{
    m_session = std::move(session);
    // A refresh carries the same sign-in on. Only a new sign-in raises the generation and makes
    // work begun before it stale.
    if (event == AuthEvent::signedIn)
        ++m_generation;
    m_ticker.start();
    // After m_session is set, because the change carries a copy of it.
    emitChange(event);
}

QCoro::Task<std::expected<void, AuthClientError>> BackendAuthClient::clearSession(AuthEvent event)
{
    // The state goes before the first suspension, so whatever runs during the keychain call
    // already sees no session, and a refresh under way fails its generation check. Listeners are
    // told after the removal, whether or not it worked.
    m_session.reset();
    ++m_generation;
    m_ticker.stop();
    QPointer<BackendAuthClient> self(this);
    auto storage = m_storage;
    const QString key = storageKey();
    auto removed = co_await storage->remove(key);
    if (!removed) {
        // Once more: a busy keyring often answers the second time.
        qCWarning(lcAuth) << "the stored session could not be removed, trying again:" << removed.error().description();
        removed = co_await storage->remove(key);
    }
    std::expected<void, AuthClientError> outcome;
    if (!removed) {
        qCWarning(lcAuth) << "the stored session could not be removed:" << removed.error().description();
        outcome = std::unexpected(error(AuthClientError::Kind::storageNotRemoved, removed.error().description()));
    }
    if (self)
        self->emitChange(event);
    co_return outcome;
}

QCoro::Task<BackendAuthClient::SessionOutcome> BackendAuthClient::loadStoredSession(std::stop_token token)
{
    using Read = std::expected<std::optional<KeychainItemData>, KeychainError>;
    QPointer<BackendAuthClient> self(this);
    const quint64 generation = m_generation;
    // The read runs on its own, so a stop ends the wait at once without it.
    auto read = std::make_shared<std::optional<Read>>();
    auto handle = std::make_shared<TaskHandle>();
    // The lambda captures nothing: captures would die with the temporary lambda, while parameters
    // live in the coroutine's frame for as long as the read takes.
    handle->adopt([](std::shared_ptr<AuthLocalStorage> storage, QString key,
                     std::shared_ptr<std::optional<Read>> into) -> QCoro::Task<> {
        *into = co_await storage->retrieve(std::move(key));
    }(m_storage, storageKey(), read));
    co_await handle->wait(token);
    // Three layers are unpacked from here: *read is empty when the read has not finished, **read
    // may hold the keychain's error, and ***read is empty when nothing is stored under the key.
    if (!self || !*read)
        co_return std::unexpected(error(AuthClientError::Kind::cancelled));
    if (generation != m_generation || m_session) {
        // A sign-in or sign-out came first: that state wins over what was stored.
        if (m_session)
            co_return AuthSession(*m_session); // a copy: QCoro moves from what it is given
        co_return std::unexpected(error(AuthClientError::Kind::sessionMissing));
    }
    if (!**read)
        co_return std::unexpected(error(AuthClientError::Kind::storage, (*read)->error().description()));
    if (!***read)
        co_return std::unexpected(error(AuthClientError::Kind::sessionMissing));
    auto session = AuthSession::fromJson((***read)->bytes);
    if (!session) {
        qCWarning(lcAuth) << "the stored session is unreadable and is removed:" << session.error().message;
        auto storage = m_storage;
        // Left in place, the bad value would be read and refused again at each start.
        co_await storage->remove(storageKey());
        co_return std::unexpected(error(AuthClientError::Kind::sessionMissing));
    }
    // No event goes out and the generation stays as it is; the caller learns of the restored
    // session from the return value.
    m_session = std::move(*session);
    m_ticker.start();
    co_return AuthSession(*m_session); // a copy: QCoro moves from what it is given
}

QCoro::Task<BackendAuthClient::SessionOutcome> BackendAuthClient::session(std::stop_token token)
{
    QPointer<BackendAuthClient> self(this);
    if (!m_session) {
        const auto loaded = co_await loadStoredSession(token);
        if (!self)
            co_return std::unexpected(error(AuthClientError::Kind::cancelled));
        if (!loaded)
            co_return loaded;
    }
    if (!m_session)
        co_return std::unexpected(error(AuthClientError::Kind::sessionMissing));
    // With 30 seconds or less to go, the caller waits for a refresh and gets its outcome, even an
    // error. sessionOrHeld is the variant that can fall back to the old session.
    if (m_session->expiresWithin(kExpiryMargin)) {
        auto refreshed = co_await refresh(token);
        co_return refreshed;
    }
    co_return AuthSession(*m_session); // a copy: QCoro moves from what it is given
}

QCoro::Task<BackendAuthClient::SessionOutcome> BackendAuthClient::sessionOrHeld(std::stop_token token)
{
    QPointer<BackendAuthClient> self(this);
    auto current = co_await session(token);
    if (current || !self)
        co_return current;
    using enum AuthClientError::Kind;
    const AuthClientError &failure = current.error();
    // These failures say nothing final about the session. With the network down, a session that
    // has run out is still returned, its access token as old as it was; a stopped wait or a code
    // such as session_expired is passed on as the error.
    const bool worthKeeping = failure.kind == network || failure.kind == invalidResponse
                              || (failure.kind == api && !failure.endsSession());
    if (worthKeeping && m_session)
        co_return AuthSession(*m_session); // a copy: QCoro moves from what it is given
    co_return current;
}

QCoro::Task<BackendAuthClient::SessionOutcome> BackendAuthClient::refresh(std::stop_token token)
{
    if (!m_session)
        co_return std::unexpected(error(AuthClientError::Kind::sessionMissing));
    std::shared_ptr<RefreshJob> job = m_refresh;
    if (!job) {
        // One refresh at a time: a refresh token is good once.
        job = std::make_shared<RefreshJob>();
        // Set before runRefresh is called: a QCoro task runs at once up to its first suspension,
        // and finish clears m_refresh only if it finds this job there.
        m_refresh = job;
        job->handle.adopt(runRefresh(job));
    }
    QPointer<BackendAuthClient> self(this);
    // The token stops only this caller's wait. The refresh itself goes on and other waiters still
    // get its result; a result that is still empty afterwards is reported as cancelled.
    if (!job->result)
        co_await job->handle.wait(token);
    if (!self || !job->result)
        co_return std::unexpected(error(AuthClientError::Kind::cancelled));
    co_return SessionOutcome(*job->result); // a copy: other waiters read it too
}

// Needs m_session to be set, which refresh and tick check before they call. Every way out fills
// job->result, since waiters take an empty one for a cancelled wait. The client and the generation
// are checked after the request and again after the store, before the session is touched.
QCoro::Task<> BackendAuthClient::runRefresh(std::shared_ptr<RefreshJob> job)
{
    QPointer<BackendAuthClient> self(this);
    const quint64 generation = m_generation;
    Json body = Json::object();
    body["refresh_token"] = m_session->refreshToken.toStdString();
    // Not stopped by a waiter: once sent, the answer holds the only good token.
    const QUrl tokenUrl = tokenEndpoint(QStringLiteral("refresh_token"));
    auto answer = co_await call("POST", tokenUrl, QByteArray::fromStdString(body.dump()), {}, m_lifetime.get_token());
    if (!self) {
        // Written directly, because finish would read m_refresh of a client that no longer exists.
        job->result = std::unexpected(error(AuthClientError::Kind::cancelled));
        co_return;
    }
    // Settles the job and frees the slot, so the next refresh starts a new job instead of reading
    // this outcome again.
    const auto finish = [&](SessionOutcome outcome) {
        job->result = std::move(outcome);
        if (m_refresh == job)
            m_refresh.reset();
    };
    // Someone signed out or in during the request: the answer belongs to the earlier session and
    // must not replace the present state.
    if (generation != m_generation) {
        finish(std::unexpected(error(AuthClientError::Kind::sessionMissing)));
        co_return;
    }
    if (!answer) {
        const AuthClientError failure = answer.error();
        if (failure.endsSession()) {
            qCInfo(lcAuth) << "the session was ended elsewhere; signing out";
            // Settled before clearSession suspends on the keychain, so the slot is already free
            // while the removal runs.
            finish(std::unexpected(failure));
            co_await clearSession(AuthEvent::signedOut);
            co_return;
        }
        // Kept: the next tick tries again.
        finish(std::unexpected(failure));
        co_return;
    }
    auto session = AuthSession::fromAnswer(answer->body);
    if (!session) {
        finish(std::unexpected(error(AuthClientError::Kind::invalidResponse)));
        co_return;
    }
    auto storage = m_storage;
    const auto stored = co_await storage->store(storageKey(), session->toJson());
    if (!self) {
        job->result = std::unexpected(error(AuthClientError::Kind::cancelled));
        co_return;
    }
    if (generation != m_generation) {
        // Signed out meanwhile: what was just stored must not outlive that.
        finish(std::unexpected(error(AuthClientError::Kind::sessionMissing)));
        co_await storage->remove(storageKey());
        co_return;
    }
    // Only logged, unlike at sign-in: the old refresh token is spent, so the session in memory is
    // now the usable one and dropping it would sign the user out.
    if (!stored)
        qCWarning(lcAuth) << "the refreshed session could not be stored:" << stored.error().description();
    // finish copies the session and adopt then moves it away, so the two calls cannot be swapped.
    finish(*session);
    adopt(std::move(*session), AuthEvent::tokenRefreshed);
}

QCoro::Task<std::expected<AuthUser, AuthClientError>> BackendAuthClient::user(std::stop_token token)
{
    QPointer<BackendAuthClient> self(this);
    const auto current = co_await session(token);
    if (!current)
        co_return std::unexpected(current.error());
    if (!self)
        co_return std::unexpected(error(AuthClientError::Kind::cancelled));
    const QUrl url = endpoint(QStringLiteral("user"));
    const auto answer = co_await call("GET", url, {}, current->accessToken, token);
    if (!answer)
        co_return std::unexpected(answer.error());
    // Read as the user inside a session answer.
    Json wrapped = Json::object();
    const auto json = JsonRead::parse(answer->body);
    if (!json)
        co_return std::unexpected(error(AuthClientError::Kind::invalidResponse));
    // fromJson refuses empty token fields, so dashes fill them, and a lifetime must be present.
    // None of it gets out, as only the parsed user is returned.
    wrapped["access_token"] = "-";
    wrapped["refresh_token"] = "-";
    wrapped["token_type"] = "-";
    wrapped["expires_in"] = 0;
    wrapped["user"] = *json;
    const auto parsed = AuthSession::fromJson(QByteArray::fromStdString(wrapped.dump()));
    if (!parsed)
        co_return std::unexpected(error(AuthClientError::Kind::invalidResponse));
    co_return parsed->user;
}

void BackendAuthClient::tick()
{
    // Skipped while a refresh runs, since a second one would send the same single-use token.
    // refreshMargin is the timer's own limit, apart from the 30 seconds that session uses.
    if (!m_session || m_refresh || !m_session->expiresWithin(m_options.refreshMargin))
        return;
    auto job = std::make_shared<RefreshJob>();
    m_refresh = job;
    job->handle.adopt(runRefresh(job));
}

std::expected<QUrl, AuthClientError> BackendAuthClient::signInWithOAuthURL(const QString &provider,
                                                                            const QUrl &redirectTo)
{
    const QString verifier = SecureRandom::string(kVerifierAlphabet, kVerifierLength);
    const QUrl url = endpoint(QStringLiteral("authorize"), {{QStringLiteral("provider"), provider},
                                                           {QStringLiteral("redirect_to"), redirectTo.toString()},
                                                           {QStringLiteral("code_challenge"), challengeFor(verifier)},
                                                           {QStringLiteral("code_challenge_method"), QStringLiteral("s256")}});
    // Checked before the verifier is kept, so a failed attempt leaves an earlier pending sign-in
    // untouched.
    if (!url.isValid() || verifier.size() != kVerifierLength)
        return std::unexpected(error(AuthClientError::Kind::invalidResponse,
                                     QStringLiteral("The sign-in address could not be made.")));
    // Replaces the verifier of any earlier attempt, so only the answer to the latest address can
    // be completed.
    m_pendingVerifier = verifier;
    return url;
}

QCoro::Task<BackendAuthClient::SessionOutcome> BackendAuthClient::sessionFromURL(QString url)
{
    // On the raw text: QUrl lower-cases a host, and "Auth-Callback" is not ours.
    const QString expected = QString::fromLatin1(BackendConfiguration::kAuthRedirectUrl);
    // A bare prefix test would also take a longer name that begins the same way. After the
    // redirect address there must be nothing, a slash, a question mark or a hash.
    const bool ours = url.startsWith(expected)
                      && (url.size() == expected.size() || QStringLiteral("/?#").contains(url.at(expected.size())));
    const QUrl parsed(url, QUrl::StrictMode);
    if (!ours || !parsed.isValid())
        co_return std::unexpected(error(AuthClientError::Kind::notACallback));
    const QString query = parsed.query(QUrl::FullyEncoded);
    const QString fragment = parsed.fragment(QUrl::FullyEncoded);
    // Only a code exchange signs in here. The test comes before the one for a pending sign-in, so
    // tokens in the address are refused whether or not one is under way.
    for (const QString &part : {query, fragment}) {
        for (const char *key : {"access_token", "refresh_token", "provider_token"}) {
            if (hasParameter(part, QString::fromLatin1(key)))
                co_return std::unexpected(error(AuthClientError::Kind::tokensInCallback));
        }
    }
    if (!m_pendingVerifier)
        co_return std::unexpected(error(AuthClientError::Kind::signInNotPending));

    // Nothing in an answer ties it to this sign-in, and anyone can send such a
    // link: one without a code leaves the verifier for the real answer.
    for (const QString &part : {query, fragment}) {
        // An error is accepted from the query or the fragment, with its description preferred to
        // the short word. The code below is read from the query alone.
        if (hasParameter(part, QStringLiteral("error")) || hasParameter(part, QStringLiteral("error_description"))) {
            QString message = parameter(part, QStringLiteral("error_description"));
            if (message.isEmpty())
                message = parameter(part, QStringLiteral("error"));
            co_return std::unexpected(error(AuthClientError::Kind::providerError, shownText(message)));
        }
    }
    const QString code = parameter(query, QStringLiteral("code"));
    if (code.isEmpty())
        co_return std::unexpected(error(AuthClientError::Kind::missingCode));
    // Anyone can send a link with a code: one the backend refuses leaves the
    // verifier for the real answer, which the backend ties to it. Only a sign-in
    // that completes uses it up.
    const QString verifier = *m_pendingVerifier;

    QPointer<BackendAuthClient> self(this);
    Json body = Json::object();
    body["auth_code"] = code.toStdString();
    body["code_verifier"] = verifier.toStdString();
    const QUrl tokenUrl = tokenEndpoint(QStringLiteral("pkce"));
    auto answer = co_await call("POST", tokenUrl, QByteArray::fromStdString(body.dump()), {}, m_lifetime.get_token());
    if (!self)
        co_return std::unexpected(error(AuthClientError::Kind::cancelled));
    if (!answer)
        co_return std::unexpected(answer.error());
    auto session = AuthSession::fromAnswer(answer->body);
    if (!session)
        co_return std::unexpected(error(AuthClientError::Kind::invalidResponse));
    // Kept only where secrets belong; without the Secret Service nobody is signed in.
    auto storage = m_storage;
    const auto stored = co_await storage->store(storageKey(), session->toJson());
    if (!self)
        co_return std::unexpected(error(AuthClientError::Kind::cancelled));
    // Another sign-in may have been started during the two waits; its verifier differs and stays.
    // A failed store uses the verifier up as well, because the code has been exchanged by then.
    if (m_pendingVerifier == verifier)
        m_pendingVerifier.reset();
    if (!stored)
        co_return std::unexpected(error(AuthClientError::Kind::storage, stored.error().description()));
    adopt(*session, AuthEvent::signedIn);
    co_return *session;
}

QCoro::Task<std::expected<void, AuthClientError>> BackendAuthClient::signOut(SignOutScope scope)
{
    QPointer<BackendAuthClient> self(this);
    // The stored session may not have been read yet, and without its token the backend could not
    // be told. The outcome is not looked at, as m_session shows whether one was found.
    if (!m_session)
        co_await loadStoredSession({});
    if (!self)
        co_return std::unexpected(error(AuthClientError::Kind::cancelled));
    // The backend takes a run-out token for a sign-out already done and keeps the
    // session alive, so an old one is refreshed first (as far as the network lets).
    if (m_session && m_session->expiresWithin(kExpiryMargin)) {
        co_await refresh({});
        if (!self)
            co_return std::unexpected(error(AuthClientError::Kind::cancelled));
    }
    std::expected<void, AuthClientError> outcome;
    // Tested anew, since the refresh above may have found the session ended and cleared it; then
    // no request is sent.
    if (m_session) {
        const QString accessToken = m_session->accessToken;
        const QString scopeName = scope == SignOutScope::global  ? QStringLiteral("global")
                                  : scope == SignOutScope::local ? QStringLiteral("local")
                                                                 : QStringLiteral("others");
        const QUrl url = endpoint(QStringLiteral("logout"), {{QStringLiteral("scope"), scopeName}});
        auto answer = co_await call("POST", url, {}, accessToken, m_lifetime.get_token());
        if (!self)
            co_return std::unexpected(error(AuthClientError::Kind::cancelled));
        // A session that ended elsewhere, or a token the backend no longer takes, is
        // signed out already: 403 (session_not_found, bad_jwt), 401 and 404.
        const int status = answer ? 0 : answer.error().status;
        // Any other failure is remembered but does not stop the local sign-out: when offline,
        // outcome holds the network error and the session is still cleared below.
        if (!answer && !(answer.error().kind == AuthClientError::Kind::api
                         && (status == 401 || status == 403 || status == 404)))
            outcome = std::unexpected(answer.error());
        // Signing out the others leaves this session, its timer and its stored copy in place.
        if (scope == SignOutScope::others)
            co_return outcome;
    }
    // A callback from a sign-in begun before this point is then refused with signInNotPending.
    m_pendingVerifier.reset();
    const auto cleared = co_await clearSession(AuthEvent::signedOut);
    // A session left behind matters more than a backend that did not hear of it.
    if (!cleared)
        co_return cleared;
    co_return outcome;
}

} // namespace tessivane
