#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include "TelegramHtmlParser.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace tessivane::test {

using Json = nlohmann::ordered_json;

struct MultipartPart {
    QString name;
    std::optional<QString> fileName;
    QByteArray contentType;
    QByteArray data;
    QByteArray rawHeaders; // the part's header block as sent
};

// One request as the fake received it.
struct RecordedRequest {
    QByteArray httpMethod;
    QByteArray target;     // path and query as sent
    QString token;         // from /bot<token>/... or /file/bot<token>/...
    QString apiMethod;     // e.g. "sendMessage"; empty for file downloads
    QString filePath;      // for /file/bot<token>/<path>
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray contentType;
    QByteArray body;
    // Parameters from a JSON body, a form, multipart text fields or the query.
    // Multipart and form values arrive as strings.
    Json params = Json::object();
    bool jsonBody = false;
    QList<MultipartPart> parts;
    // sendMessage / editMessageText the service accepted, or refused as "not
    // modified" (notModified): what the user sees.
    std::optional<QString> visibleText;
    QList<ParsedEntity> entities;
    bool notModified = false;
    // The request was answered 429 because it came before an earlier retry_after passed.
    bool tooEarly = false;
    // Answered 429 by the flood limit of its chat or of the bot (limitSendsPerChat, limitSendsPerBot).
    bool floodLimited = false;
    // When it came, on the clock in force (Clock::current()), while a flood limit is set.
    std::chrono::nanoseconds at{0};

    QByteArray header(const QByteArray &name) const;
    const MultipartPart *part(const QString &name) const;
};

// Holds back the replies given to it until the test lets them go: a slow
// Telegram whose answer comes exactly when the test's state says, not after a
// fixed time.
class ReplyGate : public QObject {
    Q_OBJECT
public:
    // Lets every held reply go, and every later one at once.
    void open();
    bool isOpen() const { return m_open; }
    // Replies waiting now, and replies let go (by open() or by their cap).
    int held() const { return m_held; }
    int released() const { return m_released; }

Q_SIGNALS:
    void opened();

private:
    friend class FakeBotApiServer;
    bool m_open = false;
    int m_held = 0;
    int m_released = 0;
};

// What the fake answers.
struct FakeReply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    std::chrono::milliseconds delay{0};
    bool dropConnection = false; // close the socket without answering
    qsizetype cutAfter = -1;     // >= 0: send the headers and this many body bytes, then drop
    // Held until the gate opens; `delay`, when set, caps the hold.
    std::shared_ptr<ReplyGate> gate;

    static FakeReply ok(const Json &result);
    static FakeReply apiError(int code, const QString &description);
    static FakeReply rateLimited(int retryAfter, const QString &description = QStringLiteral("Too Many Requests: retry after"));
    static FakeReply serverError(int status = 500, const QByteArray &body = "Internal Server Error");
    static FakeReply raw(int status, const QByteArray &body, const QByteArray &contentType = "application/json");
    static FakeReply drop();
    // The full Content-Length is announced, but the connection drops mid-body.
    static FakeReply truncated(const QByteArray &body, qsizetype sentBytes);
    FakeReply after(std::chrono::milliseconds wait) const;
    // Held until `gate` opens, or at most `cap` when one is given.
    FakeReply heldBy(std::shared_ptr<ReplyGate> gate, std::chrono::milliseconds cap = {}) const;
};

// A loopback Bot API over real HTTP/1.1: /bot<token>/<method> and
// /file/bot<token>/<path>. Replies are scripted per method (a queue first, then a
// handler, then a default); getUpdates without a script is a held long poll that
// returns as soon as an update is queued or its timeout passes.
//
// Before any script the fake refuses what the real service refuses: HTML it
// cannot parse, a blank or too long text, an edit of a message that is gone,
// an edit that changes nothing of what a message shows ("message is not
// modified"), a reaction outside the service's list, a command menu it would
// not take (more than 100 commands, a bad name or description),
// getUpdates while a webhook is set or while another poller takes the updates,
// and every request of a method under a rate limit until its retry_after passed.
class FakeBotApiServer : public QObject {
    Q_OBJECT
public:
    explicit FakeBotApiServer(QObject *parent = nullptr);
    ~FakeBotApiServer() override;

    bool listen();              // on 127.0.0.1, a free port
    quint16 port() const;
    QString baseUrl() const;    // http://127.0.0.1:<port>, no trailing slash
    void close();               // stop listening and drop every connection

    // Answers for a method: queued replies first (one each), then the handler,
    // then the default ({"ok":true,"result":true}).
    void enqueueReply(const QString &apiMethod, FakeReply reply);
    void setHandler(const QString &apiMethod, std::function<FakeReply(const RecordedRequest &)> handler);
    void setDefaultReply(const QString &apiMethod, FakeReply reply);

    // Long polling.
    void queueUpdate(Json update);
    // Caps how long a getUpdates is held, whatever its timeout parameter says.
    void setMaxHold(std::chrono::milliseconds cap) { m_maxHold = cap; }
    int heldPolls() const { return int(m_heldPolls.size()); }

    // Rate limits: the next `times` requests of the method (any method when
    // empty) are answered 429 with parameters.retry_after; a request of that
    // method before the wait passed is answered 429 again and marked tooEarly.
    void rateLimit(const QString &apiMethod, int retryAfterSeconds, int times = 1);
    QList<RecordedRequest> tooEarlyRequests() const;
    // The first request `picks` is answered 429 with that retry_after (one
    // message of a reply among the others); the requests after it are not
    // refused, so what waits for the chat is the client's own doing.
    void rateLimitFirst(std::function<bool(const RecordedRequest &)> picks, int retryAfterSeconds);
    // Telegram's flood limit of a chat (a group takes about 20 messages a
    // minute): past `count` messages sent and edited (sendMessage,
    // editMessageText, sendDocument, sendVoice) in any `window` to one chat, the
    // next is answered 429 with the seconds until the oldest of them leaves the
    // window, and one sent before that passed is marked tooEarly. Measured on
    // the clock in force (Clock::current()), so a test on a ManualClock passes
    // it in no time. A request refused counts for nothing.
    void limitSendsPerChat(int count, std::chrono::seconds window);
    // The same over every chat of the bot (about 30 a second).
    void limitSendsPerBot(int count, std::chrono::seconds window);
    // Requests answered 429 by one of those limits.
    QList<RecordedRequest> floodLimitedRequests() const;
    // The texts the chat shows now, of every message sent there (and not
    // forgotten), in the order they were sent.
    QStringList shownInChat(std::int64_t chatId) const;

    // Webhooks, as setWebhook / deleteWebhook leave them. Setting one here is
    // another program having set it.
    void setWebhook(const QString &url) { m_webhookUrl = url; }
    QString webhookUrl() const { return m_webhookUrl; }
    // allowed_updates as the service remembers it; null when never set.
    const Json &allowedUpdates() const { return m_allowedUpdates; }
    void setAllowedUpdates(Json types) { m_allowedUpdates = std::move(types); }
    // getMe answers with this username (unless scripted).
    void setBotUsername(const QString &username) { m_botUsername = username; }
    QString botUsername() const { return m_botUsername; }
    // Another program keeps polling this bot: every getUpdates ends in 409.
    void setOtherPoller(bool active) { m_otherPoller = active; }
    // The user deleted a message: editing it fails from now on.
    void deleteMessageInChat(std::int64_t chatId, std::int64_t messageId) { m_deletedMessages.insert({chatId, messageId}); }

    // File downloads.
    void setFile(const QString &path, const QByteArray &data, int status = 200);

    const QList<RecordedRequest> &requests() const { return m_requests; }
    QList<RecordedRequest> requests(const QString &apiMethod) const;
    // One parameter of each request for `apiMethod`, in order: what a test polls
    // for, without copying every request (and its parameters) on each look.
    QStringList paramTexts(const QString &apiMethod, const char *key) const;
    void clearRequests() { m_requests.clear(); }
    // Drops what it keeps of each message shown (for "not modified"), so a long run
    // measures the client's memory rather than the server's.
    void forgetShownMessages() { m_shown.clear(); }

Q_SIGNALS:
    void requestReceived(const tessivane::test::RecordedRequest &request);
    void pollHeld();

private:
    struct Connection;
    struct HeldPoll {
        QPointer<QTcpSocket> socket;
        QString token;
        qint64 offset = 0;
        int limit = 100;
        QTimer *timer = nullptr;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void handle(QTcpSocket *socket, RecordedRequest request);
    void send(QTcpSocket *socket, const FakeReply &reply);
    void respondToPoll(HeldPoll &poll);
    void releaseHeldPolls();
    std::optional<Json> pendingUpdatesFor(qint64 offset, int limit);
    std::optional<FakeReply> refusal(RecordedRequest &request);
    std::optional<FakeReply> serviceMethod(const RecordedRequest &request);
    // Sends the reply; a message sent or edited with it is remembered as shown.
    void answer(QTcpSocket *socket, const RecordedRequest &request, const FakeReply &reply);

    QTcpServer *m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QHash<QString, std::deque<FakeReply>> m_queued;
    QHash<QString, std::function<FakeReply(const RecordedRequest &)>> m_handlers;
    QHash<QString, FakeReply> m_defaults;
    QHash<QString, std::pair<QByteArray, int>> m_files;
    QList<RecordedRequest> m_requests;
    std::deque<Json> m_updates;
    std::deque<HeldPoll> m_heldPolls;
    std::chrono::milliseconds m_maxHold{std::chrono::seconds(60)};
    struct RateLimit {
        QString method;
        int retryAfter = 1;
        int times = 1;
    };
    std::deque<RateLimit> m_rateLimits;
    std::vector<std::pair<std::function<bool(const RecordedRequest &)>, int>> m_pickedLimits;
    QHash<QString, std::chrono::steady_clock::time_point> m_limitedUntil;
    struct SendLimit {
        int count = 0;
        std::chrono::nanoseconds window{0};
    };
    std::optional<SendLimit> m_chatSendLimit;
    std::optional<SendLimit> m_botSendLimit;
    // Per chat: when its accepted sends of the window went, and the end of the last retry_after given.
    std::map<std::int64_t, std::deque<std::chrono::nanoseconds>> m_chatSends;
    std::map<std::int64_t, std::chrono::nanoseconds> m_chatLimitedUntil;
    // The same over every chat.
    std::deque<std::chrono::nanoseconds> m_botSends;
    std::optional<std::chrono::nanoseconds> m_botLimitedUntil;
    std::optional<FakeReply> floodRefusal(RecordedRequest &request);
    QString m_webhookUrl;
    Json m_allowedUpdates; // null: never set
    bool m_otherPoller = false;
    QString m_botUsername = QStringLiteral("TessivaneTestBot");
    std::set<std::pair<std::int64_t, std::int64_t>> m_deletedMessages;
    // What each message sent or edited through the fake shows, by chat and message id.
    struct ShownMessage {
        QString text;
        QList<ParsedEntity> entities;
        Json replyMarkup;
        bool operator==(const ShownMessage &) const = default;
    };
    std::map<std::pair<std::int64_t, std::int64_t>, ShownMessage> m_shown;
};

} // namespace tessivane::test
