#pragma once

#include "Tessivane/account/AuthSession.h"
#include "Tessivane/account/BackendConfiguration.h"
#include "Tessivane/base/Channel.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace tessivane {

class AuthLocalStorage;
class TaskHandle;
class URLFetching;

// Why the sign-in client could not do what was asked. The description is the
// user's text; it never holds a token, a code or a verifier.
struct AuthClientError {
    enum class Kind {
        sessionMissing,   // nothing stored, or a stored session that is unreadable or revoked
        signInNotPending, // a callback without a sign-in under way
        notACallback,     // not "tessivane://auth-callback", letter for letter
        tokensInCallback, // tokens handed in the link itself
        providerError,    // the callback's own error parameter
        missingCode,
        api,              // the backend refused (its message)
        network,          // no answer at all
        invalidResponse,  // an answer that is not what the API gives
        storage,          // the Secret Service failed
        storageNotRemoved, // signed out, but the stored session could not be removed
        cancelled,
    };
    Kind kind = Kind::sessionMissing;
    QString message;
    int status = 0;     // HTTP status, for api
    QString errorCode;  // the backend's error code, for api

    QString description() const;
    // A refusal that ends the session for good (revoked or unknown refresh token),
    // as against a failure worth trying again.
    bool endsSession() const;
};

// The hosted backend's auth API (the one its own client libraries call) over
// URLFetching: the Google authorize address with a PKCE S256 challenge, the code
// exchange, the stored session with its automatic refresh, and global sign-out.
// Every request carries the anonymous key as "apikey"; nothing it logs holds a
// secret. Lives on the main thread.
class BackendAuthClient : public QObject {
    Q_OBJECT
public:
    enum class SignOutScope { global, local, others };

    struct Options {
        // How often the session's expiry is looked at, and how long before the end
        // the token is refreshed; a refresh that failed on the network is tried
        // again at a later tick.
        std::chrono::milliseconds refreshTick{30000};
        std::chrono::seconds refreshMargin{90};
        // Every answer is read whole within this time and up to this size, so a
        // backend (or something posing as it) that trickles or floods cannot
        // hold a refresh or a sign-out.
        std::chrono::milliseconds answerDeadline{30000};
        qint64 maxAnswerBytes = 256 * 1024;
    };

    BackendAuthClient(BackendConfiguration configuration, std::shared_ptr<URLFetching> fetcher,
                      std::shared_ptr<AuthLocalStorage> storage, Options options, QObject *parent = nullptr);
    BackendAuthClient(BackendConfiguration configuration, std::shared_ptr<URLFetching> fetcher,
                      std::shared_ptr<AuthLocalStorage> storage, QObject *parent = nullptr)
        : BackendAuthClient(std::move(configuration), std::move(fetcher), std::move(storage), Options{}, parent)
    {
    }
    ~BackendAuthClient() override;

    // The process-wide client, built once from the bundle settings with the network
    // fetcher and the Secret Service; a configuration error is final.
    static std::expected<std::shared_ptr<BackendAuthClient>, ConfigurationError> shared();
    // A new client from the bundle settings, as shared() builds it.
    static std::expected<std::shared_ptr<BackendAuthClient>, ConfigurationError> fromSettings();

    const BackendConfiguration &configuration() const { return m_configuration; }
    // The storage key of the session: "sb-<first label of the host>-auth-token".
    QString storageKey() const;

    // The current session: from memory, else from storage; refreshed first when it
    // is about to expire. Stopping `token` ends the wait at once (a refresh under
    // way still finishes, so a rotated token is not lost).
    QCoro::Task<std::expected<AuthSession, AuthClientError>> session(std::stop_token token = {});

    // As session(), but when the refresh cannot be done now (no answer, an
    // unreadable one, a refusal that does not end the session) the held session as
    // it is: a start-up without the network stays signed in, and the refresh is
    // tried again at a later look.
    QCoro::Task<std::expected<AuthSession, AuthClientError>> sessionOrHeld(std::stop_token token = {});

    // The session's user as the backend knows it now.
    QCoro::Task<std::expected<AuthUser, AuthClientError>> user(std::stop_token token = {});

    // The authorize address for `provider`, returning to `redirectTo`. Starts a
    // sign-in: a fresh verifier is kept (replacing an earlier one) until its callback.
    std::expected<QUrl, AuthClientError> signInWithOAuthURL(const QString &provider, const QUrl &redirectTo);
    bool hasPendingSignIn() const { return m_pendingVerifier.has_value(); }

    // Completes the pending sign-in from the callback's raw text: the code is
    // exchanged with the kept verifier, used once; the session is stored, then
    // adopted (never when it cannot be stored).
    // Tokens in the link itself are never adopted; an answer without a code
    // leaves the verifier for the real one.
    QCoro::Task<std::expected<AuthSession, AuthClientError>> sessionFromURL(QString url);

    // Ends the session at the backend (with the given scope) and here. The local
    // session is removed whatever the backend answers; a removal that fails twice
    // is the error (storageNotRemoved), before the backend's.
    QCoro::Task<std::expected<void, AuthClientError>> signOut(SignOutScope scope = SignOutScope::global);

    // A new stream of every auth-state change from now on, unbounded; finished when
    // the client goes.
    Channel<AuthStateChange> authStateChanges();

private:
    struct RefreshJob;
    using SessionOutcome = std::expected<AuthSession, AuthClientError>;

    QUrl endpoint(const QString &path, const QList<std::pair<QString, QString>> &query = {}) const;
    QUrl tokenEndpoint(const QString &grantType) const;
    // A body in a struct: g++ 12 cannot instantiate QCoro's task over expected<QByteArray, ...>.
    struct Answer {
        QByteArray body;
    };
    QCoro::Task<std::expected<Answer, AuthClientError>> call(QByteArray method, QUrl url, QByteArray body,
                                                                  QString bearer, std::stop_token token);
    QCoro::Task<SessionOutcome> loadStoredSession(std::stop_token token);
    QCoro::Task<SessionOutcome> refresh(std::stop_token token);
    QCoro::Task<> runRefresh(std::shared_ptr<RefreshJob> job);
    QCoro::Task<std::expected<void, AuthClientError>> clearSession(AuthEvent event);
    void adopt(AuthSession session, AuthEvent event);
    void emitChange(AuthEvent event);
    void tick();

    BackendConfiguration m_configuration;
    std::shared_ptr<URLFetching> m_fetcher;
    std::shared_ptr<AuthLocalStorage> m_storage;
    Options m_options;
    std::optional<AuthSession> m_session;
    std::optional<QString> m_pendingVerifier;
    // Changes at every sign-in and sign-out, so work begun before one does not
    // overwrite what came after.
    quint64 m_generation = 0;
    std::shared_ptr<RefreshJob> m_refresh;
    std::vector<Channel<AuthStateChange>> m_listeners;
    QTimer m_ticker;
    std::stop_source m_lifetime;
};

} // namespace tessivane
