/*
 * Plays the Telegram Bot API over plain HTTP on the loopback address, so that a client can be
 * tested without the real service. Bytes from a socket gather in m_buffers until a whole request
 * is there; handle() then decodes its parameters, lets refusal() turn it away, records it and
 * picks an answer. The first source that has one wins: queued replies, a handler, a default reply,
 * the built-in methods, getUpdates polling, and last a plain true. Answers leave through send(),
 * which may delay, hold, cut or drop them. An entry in m_buffers also marks a connection as live,
 * so code that ends a connection removes it.
 */
#include "FakeBotApiServer.h"

#include "Tessivane/base/Clock.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <limits>

namespace tessivane::test {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Returns the first matching parameter, without its quotes. The '=' is part of the match, and a
// match must begin the piece, so asking for "name" doesn't hit filename="b". An absent parameter
// and an empty one both come back empty.
QByteArray headerParam(const QByteArray &header, const QByteArray &name)
{
    // e.g. multipart/form-data; boundary=XYZ  or  form-data; name="a"; filename="b"
    for (QByteArray piece : header.split(';')) {
        piece = piece.trimmed();
        if (piece.startsWith(name + '=')) {
            QByteArray value = piece.mid(name.size() + 1);
            // The size check keeps a lone quote from being taken as both the opening and the
            // closing one.
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

// Needed beside headerParam() to tell filename="" from no filename at all.
bool hasHeaderParam(const QByteArray &header, const QByteArray &name)
{
    for (QByteArray piece : header.split(';')) {
        if (piece.trimmed().startsWith(name + '='))
            return true;
    }
    return false;
}

// Walks from delimiter to delimiter. A part counts once its blank line and the delimiter after it
// are found, so a damaged body yields the parts before the damage.
QList<MultipartPart> parseMultipart(const QByteArray &body, const QByteArray &boundary)
{
    QList<MultipartPart> parts;
    // In the body each boundary has two dashes before it that the Content-Type header leaves out.
    const QByteArray delimiter = "--" + boundary;
    qsizetype pos = body.indexOf(delimiter);
    while (pos >= 0) {
        pos += delimiter.size();
        // Two more dashes after the boundary mark the closing delimiter.
        if (body.mid(pos, 2) == "--")
            break;
        if (body.mid(pos, 2) == "\r\n")
            pos += 2;
        const qsizetype headerEnd = body.indexOf("\r\n\r\n", pos);
        if (headerEnd < 0)
            break;
        // The line break before a delimiter belongs to the delimiter. Searching for both together
        // keeps it out of the data, while line breaks that are part of a file stay in.
        const qsizetype next = body.indexOf("\r\n" + delimiter, headerEnd + 4);
        if (next < 0)
            break;
        MultipartPart part;
        part.rawHeaders = body.mid(pos, headerEnd - pos);
        part.data = body.mid(headerEnd + 4, next - (headerEnd + 4));
        // Splitting at the line feed leaves a carriage return on the lines; trimmed() takes it
        // off.
        for (const QByteArray &line : part.rawHeaders.split('\n')) {
            const QByteArray trimmed = line.trimmed();
            const qsizetype colon = trimmed.indexOf(':');
            if (colon < 0)
                continue;
            const QByteArray name = trimmed.left(colon).trimmed().toLower();
            const QByteArray value = trimmed.mid(colon + 1).trimmed();
            if (name == "content-disposition") {
                part.name = QString::fromUtf8(headerParam(value, "name"));
                // fileName is left untouched when the parameter is absent, which is how handle()
                // knows a plain form field from a file.
                if (hasHeaderParam(value, "filename"))
                    part.fileName = QString::fromUtf8(headerParam(value, "filename"));
            } else if (name == "content-type") {
                part.contentType = value;
            }
        }
        parts.append(part);
        // next points at the line break, so two further on is the delimiter itself, where the loop
        // expects to start.
        pos = next + 2;
    }
    return parts;
}

// Telegram takes numbers as JSON numbers or as the text of a form field.
qint64 intParam(const Json &params, const char *key, qint64 fallback)
{
    const auto it = params.find(key);
    if (it == params.end())
        return fallback;
    // A fractional number loses its fraction: 2.7 gives 2.
    if (it->is_number())
        return it->get<qint64>();
    if (it->is_string()) {
        bool ok = false;
        // The whole text must be a number: "42" gives 42, while "42x" and an empty field give the
        // fallback.
        const qint64 value = QString::fromStdString(it->get<std::string>()).toLongLong(&ok);
        return ok ? value : fallback;
    }
    return fallback;
}

QString stringParam(const Json &params, const char *key)
{
    // A missing parameter and one of another type both give an empty string.
    const auto it = params.find(key);
    if (it == params.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

// A JSON parameter arrives as JSON in a JSON body and as its text in a form.
Json jsonParam(const Json &params, const char *key)
{
    const auto it = params.find(key);
    if (it == params.end())
        return nullptr;
    if (it->is_string()) {
        // The last argument turns exceptions off, so broken text gives a discarded value, returned
        // below as null. The text ["message"] becomes an array with one string.
        Json parsed = Json::parse(it->get<std::string>(), nullptr, false);
        return parsed.is_discarded() ? Json(nullptr) : parsed;
    }
    return *it;
}

// The emoji setMessageReaction takes, as the Bot API lists them (no variation selectors).
const QStringList &reactionEmoji()
{
    static const QStringList list = QString::fromUtf8(
        "👍 👎 ❤ 🔥 🥰 👏 😁 🤔 🤯 😱 🤬 😢 🎉 🤩 🤮 💩 🙏 👌 🕊 🤡 🥱 🥴 😍 🐳 ❤\u200D🔥 🌚 🌭 💯 🤣 ⚡ 🍌 🏆 💔 🤨 😐 🍓 🍾 "
        "💋 🖕 😈 😴 😭 🤓 👻 👨\u200D💻 👀 🎃 🙈 😇 😨 🤝 ✍ 🤗 🫡 🎅 🎄 ☃ 💅 🤪 🗿 🆒 💘 🙉 🦄 😘 💊 🙊 😎 👾 "
        "🤷\u200D♂ 🤷 🤷\u200D♀ 😡")
                                           .split(u' ');
    return list;
}

// An update holds its id and one member named after its type, so the first other key is the type:
// {"update_id":7,"message":{}} gives "message". With no other key the result is empty.
QString updateType(const Json &update)
{
    for (auto it = update.begin(); it != update.end(); ++it) {
        if (it.key() != "update_id")
            return QString::fromStdString(it.key());
    }
    return {};
}

// Values are stored as text even when they look like numbers or JSON, which is why intParam() and
// jsonParam() accept strings. A key already present is overwritten.
void mergeQuery(Json &params, const QUrlQuery &query)
{
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded))
        params[key.toStdString()] = value.toStdString();
}

} // namespace

// HTTP header names ignore case. The first match wins, and an absent header gives an empty value.
QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// The pointer leads into this request's own list, so it must not outlive the request. It is null
// when no part has the name.
const MultipartPart *RecordedRequest::part(const QString &name) const
{
    for (const auto &p : parts) {
        if (p.name == name)
            return &p;
    }
    return nullptr;
}

FakeReply FakeReply::ok(const Json &result)
{
    Json body = Json::object();
    body["ok"] = true;
    body["result"] = result;
    return raw(200, QByteArray::fromStdString(body.dump()));
}

// The code serves both as the HTTP status and as error_code in the body.
FakeReply FakeReply::apiError(int code, const QString &description)
{
    Json body = Json::object();
    body["ok"] = false;
    body["error_code"] = code;
    body["description"] = description.toStdString();
    return raw(code, QByteArray::fromStdString(body.dump()));
}

FakeReply FakeReply::rateLimited(int retryAfter, const QString &description)
{
    Json body = Json::object();
    body["ok"] = false;
    body["error_code"] = 429;
    // The seconds appear twice, in the text and in parameters: "retry after" with 5 reads "retry
    // after 5".
    body["description"] = (description + u' ' + QString::number(retryAfter)).toStdString();
    body["parameters"] = Json{{"retry_after", retryAfter}};
    return raw(429, QByteArray::fromStdString(body.dump()));
}

// The body is plain text without the JSON envelope, so a client can't count on parsing it.
FakeReply FakeReply::serverError(int status, const QByteArray &body)
{
    return raw(status, body, "text/plain");
}

FakeReply FakeReply::raw(int status, const QByteArray &body, const QByteArray &contentType)
{
    FakeReply reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = contentType;
    return reply;
}

// send() looks at dropConnection before it composes a response, so the status and body of this
// reply don't go out.
FakeReply FakeReply::drop()
{
    FakeReply reply;
    reply.dropConnection = true;
    return reply;
}

// send() announces the full body size but writes just the first sentBytes: with a body of 1000 and
// 400 to send, the client is told 1000 and gets 400. Zero sends headers alone; a negative count
// means no cut.
FakeReply FakeReply::truncated(const QByteArray &body, qsizetype sentBytes)
{
    FakeReply reply = raw(200, body, "application/octet-stream");
    reply.cutAfter = sentBytes;
    return reply;
}

// Works on a copy, so one reply can be reused with different delays.
FakeReply FakeReply::after(std::chrono::milliseconds wait) const
{
    FakeReply copy = *this;
    copy.delay = wait;
    return copy;
}

// With a gate set, send() reads delay as the longest wait for the gate, not as a fixed wait. The
// cap therefore replaces a delay set earlier by after(), and a cap of zero leaves the gate alone
// to decide.
FakeReply FakeReply::heldBy(std::shared_ptr<ReplyGate> held, std::chrono::milliseconds cap) const
{
    FakeReply copy = *this;
    copy.gate = std::move(held);
    copy.delay = cap;
    return copy;
}

void ReplyGate::open()
{
    if (m_open)
        return;
    // Set before the signal, so a listener that sends another held reply already finds the gate
    // open.
    m_open = true;
    Q_EMIT opened();
}

FakeBotApiServer::FakeBotApiServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &FakeBotApiServer::onNewConnection);
}

// Sockets are aborted while the containers that their disconnected handlers touch still exist.
FakeBotApiServer::~FakeBotApiServer()
{
    close();
}

// Port 0 lets the system pick a free port, so test servers don't collide. port() and baseUrl()
// mean something only after this has returned true.
bool FakeBotApiServer::listen()
{
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 FakeBotApiServer::port() const
{
    return m_server->serverPort();
}

QString FakeBotApiServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void FakeBotApiServer::close()
{
    m_server->close();
    // Held polls end without an answer; their timers go too, so that none fires for an entry that
    // is gone.
    for (auto &poll : m_heldPolls) {
        if (poll.timer)
            poll.timer->deleteLater();
    }
    m_heldPolls.clear();
    // abort() can emit disconnected at once, and that handler removes from m_buffers. Looping over
    // a copy of the keys keeps the loop from walking a map that changes under it.
    const auto sockets = m_buffers.keys();
    m_buffers.clear();
    for (QTcpSocket *socket : sockets) {
        socket->abort();
        socket->deleteLater();
    }
}

// Queued replies are used once each, in order. They go before setHandler(), which in turn goes
// before setDefaultReply(); those two stay until replaced.
void FakeBotApiServer::enqueueReply(const QString &apiMethod, FakeReply reply)
{
    m_queued[apiMethod].push_back(std::move(reply));
}

void FakeBotApiServer::setHandler(const QString &apiMethod, std::function<FakeReply(const RecordedRequest &)> handler)
{
    m_handlers[apiMethod] = std::move(handler);
}

void FakeBotApiServer::setDefaultReply(const QString &apiMethod, FakeReply reply)
{
    m_defaults[apiMethod] = std::move(reply);
}

// A poll already held is answered here, without waiting for its timer.
void FakeBotApiServer::queueUpdate(Json update)
{
    m_updates.push_back(std::move(update));
    releaseHeldPolls();
}

// The path is what follows the token in /file/bot<token>/<path>, without a leading slash. With an
// error status the data becomes the body of that error.
void FakeBotApiServer::setFile(const QString &path, const QByteArray &data, int status)
{
    m_files[path] = {data, status};
}

// Returns copies in order of arrival. Refused requests are included, since handle() records them
// as well.
QList<RecordedRequest> FakeBotApiServer::requests(const QString &apiMethod) const
{
    QList<RecordedRequest> out;
    for (const auto &request : m_requests) {
        if (request.apiMethod == apiMethod)
            out.append(request);
    }
    return out;
}

// The parameter must be text wherever it is present, as value() throws on another JSON type. A
// request without it adds an empty string, so the entries line up with those of requests().
QStringList FakeBotApiServer::paramTexts(const QString &apiMethod, const char *key) const
{
    QStringList out;
    for (const auto &request : m_requests) {
        if (request.apiMethod == apiMethod)
            out << QString::fromStdString(request.params.value(key, ""));
    }
    return out;
}

void FakeBotApiServer::onNewConnection()
{
    // One signal can stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            // A client that leaves takes its held poll along; otherwise the timer would later fire
            // for a closed connection.
            std::erase_if(m_heldPolls, [socket](const HeldPoll &poll) {
                if (poll.socket != socket)
                    return false;
                if (poll.timer)
                    poll.timer->deleteLater();
                return true;
            });
            socket->deleteLater();
        });
    }
}

void FakeBotApiServer::onReadyRead(QTcpSocket *socket)
{
    // Data can still be signalled after send() has dropped the socket; such data is ignored.
    auto it = m_buffers.find(socket);
    if (it == m_buffers.end())
        return;
    it->append(socket->readAll());

    // Several requests may arrive on one kept-alive connection.
    for (;;) {
        // Looked up anew each round, because handle() can change m_buffers and leave an older
        // reference dangling.
        QByteArray &buffer = m_buffers[socket];
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        RecordedRequest request;
        // value() gives an empty item when the line is too short, so a malformed request line gets
        // an empty target and ends as a 404.
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.httpMethod = requestLine.value(0);
        request.target = requestLine.value(1);
        qsizetype contentLength = 0;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon < 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                contentLength = value.toLongLong();
        }
        // Nothing is consumed before the whole body is here; the headers are simply parsed again
        // when more arrives. With headers ending at 100 and a length of 50, 154 bytes are needed.
        if (buffer.size() < headerEnd + 4 + contentLength)
            return;
        request.body = buffer.mid(headerEnd + 4, contentLength);
        // Must come before handle(), which may remove this buffer altogether.
        buffer.remove(0, headerEnd + 4 + contentLength);
        handle(socket, std::move(request));
        // After a dropped or cut reply the socket is no longer registered, and the lookup at the
        // top of the loop would register it again.
        if (!m_buffers.contains(socket))
            return;
    }
}

void FakeBotApiServer::handle(QTcpSocket *socket, RecordedRequest request)
{
    const QUrl url(QString::fromUtf8(request.target));
    const QString path = url.path(QUrl::FullyDecoded);
    // The token ends at the next slash but the file path may contain more:
    // /file/bot1:abc/voice/a.oga gives 1:abc and voice/a.oga. The method route allows no further
    // slash.
    static const QRegularExpression fileRoute(QStringLiteral("^/file/bot([^/]+)/(.+)$"));
    static const QRegularExpression methodRoute(QStringLiteral("^/bot([^/]+)/([^/]+)$"));

    request.contentType = request.header("Content-Type");
    // The query goes in first, so a body parameter of the same name replaces it.
    mergeQuery(request.params, QUrlQuery(url));

    if (const auto match = fileRoute.match(path); match.hasMatch()) {
        request.token = match.captured(1);
        request.filePath = match.captured(2);
        m_requests.append(request);
        // Emitted before the lookup, so a directly connected listener can still call setFile() for
        // this request.
        Q_EMIT requestReceived(request);
        const auto file = m_files.constFind(request.filePath);
        if (file == m_files.constEnd())
            send(socket, FakeReply::raw(404, "{\"ok\":false,\"error_code\":404,\"description\":\"Not Found\"}"));
        else
            send(socket, FakeReply::raw(file->second, file->first, "application/octet-stream"));
        return;
    }

    const auto match = methodRoute.match(path);
    if (!match.hasMatch()) {
        // A request that fits no route is recorded too, with an empty apiMethod.
        m_requests.append(request);
        Q_EMIT requestReceived(request);
        send(socket, FakeReply::raw(404, "{\"ok\":false,\"error_code\":404,\"description\":\"Not Found\"}"));
        return;
    }
    request.token = match.captured(1);
    request.apiMethod = match.captured(2);

    // Cuts off parameters such as "; charset=utf-8" before the comparison.
    const QByteArray mime = request.contentType.split(';').value(0).trimmed().toLower();
    if (mime == "application/json") {
        Json parsed = Json::parse(request.body.constBegin(), request.body.constEnd(), nullptr, false);
        // With broken JSON or a body that isn't an object, jsonBody isn't set and params keeps
        // just the query.
        if (!parsed.is_discarded() && parsed.is_object()) {
            request.jsonBody = true;
            for (auto it = parsed.begin(); it != parsed.end(); ++it)
                request.params[it.key()] = it.value();
        }
    } else if (mime == "application/x-www-form-urlencoded") {
        mergeQuery(request.params, QUrlQuery(QString::fromUtf8(request.body)));
    } else if (mime == "multipart/form-data") {
        request.parts = parseMultipart(request.body, headerParam(request.contentType, "boundary"));
        for (const auto &part : request.parts) {
            // File contents stay in parts; params gets the plain fields.
            if (!part.fileName)
                request.params[part.name.toStdString()] = part.data.toStdString();
        }
    }

    // Only then: a benchmark's fake runs on a thread of its own, beside a test clock it must not read.
    if (m_chatSendLimit || m_botSendLimit)
        request.at = Clock::current().now().time_since_epoch();
    // Runs before the request is recorded, because it writes marks such as tooEarly, floodLimited
    // and visibleText into it, and the record is a copy.
    const std::optional<FakeReply> refused = refusal(request);
    m_requests.append(request);
    Q_EMIT requestReceived(request);
    if (refused) {
        send(socket, *refused);
        return;
    }

    const QString method = request.apiMethod;
    // Looked up after the signal above, so a directly connected listener can queue the answer to
    // the very request it was told about.
    if (auto queued = m_queued.find(method); queued != m_queued.end() && !queued->empty()) {
        FakeReply reply = std::move(queued->front());
        queued->pop_front();
        answer(socket, request, reply);
        return;
    }
    if (auto handler = m_handlers.constFind(method); handler != m_handlers.constEnd()) {
        answer(socket, request, (*handler)(request));
        return;
    }
    if (auto fallback = m_defaults.constFind(method); fallback != m_defaults.constEnd()) {
        answer(socket, request, *fallback);
        return;
    }
    // Reached only if nothing was scripted for the method. A scripted setWebhook or deleteWebhook
    // therefore leaves the webhook state as it was.
    if (auto answer = serviceMethod(request)) {
        send(socket, *answer);
        return;
    }
    if (method == u"getUpdates") {
        // One poller per token: a new request ends the one held for another.
        for (auto it = m_heldPolls.begin(); it != m_heldPolls.end();) {
            if (it->token != request.token || it->socket == socket) {
                ++it;
                continue;
            }
            // Copied out first, because the erase destroys the entry while its timer and socket
            // are still needed.
            HeldPoll ended = *it;
            it = m_heldPolls.erase(it);
            if (ended.timer)
                ended.timer->deleteLater();
            if (ended.socket && ended.socket->state() == QAbstractSocket::ConnectedState)
                send(ended.socket, FakeReply::apiError(409, QStringLiteral("Conflict: terminated by other getUpdates request; make sure that only one bot instance is running")));
        }
        HeldPoll poll;
        poll.socket = socket;
        poll.token = request.token;
        poll.offset = intParam(request.params, "offset", 0);
        poll.limit = int(intParam(request.params, "limit", 100));
        const qint64 timeoutSeconds = intParam(request.params, "timeout", 0);
        // Answers at once if updates wait or the client asked for no wait; the empty array then
        // means nothing new. Otherwise the poll is held.
        if (auto ready = pendingUpdatesFor(poll.offset, poll.limit); ready || timeoutSeconds <= 0) {
            send(socket, FakeReply::ok(ready.value_or(Json::array())));
            return;
        }
        poll.timer = new QTimer(this);
        poll.timer->setSingleShot(true);
        // m_maxHold caps the client's own timeout: a timeout of 50 with a cap of 2 seconds holds
        // for 2 seconds.
        const auto hold = std::min<std::chrono::milliseconds>(std::chrono::seconds(timeoutSeconds), m_maxHold);
        // Turns null if the socket is deleted before the timer fires, where a raw pointer would
        // dangle.
        QPointer<QTcpSocket> guard(socket);
        connect(poll.timer, &QTimer::timeout, this, [this, guard] {
            for (auto it = m_heldPolls.begin(); it != m_heldPolls.end(); ++it) {
                if (it->socket == guard) {
                    HeldPoll expired = *it;
                    m_heldPolls.erase(it);
                    expired.timer->deleteLater();
                    if (guard)
                        send(guard, FakeReply::ok(Json::array()));
                    return;
                }
            }
        });
        poll.timer->start(hold);
        m_heldPolls.push_back(poll);
        // Emitted once the poll is on the list, so a listener that calls queueUpdate() reaches it.
        Q_EMIT pollHeld();
        return;
    }
    // A method with no script and no built-in answer simply succeeds.
    answer(socket, request, FakeReply::ok(true));
}

// Keeps m_shown in step with what the client is told, then sends. Refusals and built-in answers go
// straight to send() and leave m_shown alone.
void FakeBotApiServer::answer(QTcpSocket *socket, const RecordedRequest &request, const FakeReply &reply)
{
    const QString method = request.apiMethod;
    // visibleText was set by refusal() for an accepted sendMessage or editMessageText. A dropped
    // or cut answer doesn't count as shown, even with status 200. A delayed one is recorded now,
    // not when it leaves.
    if (request.visibleText && reply.status == 200 && !reply.dropConnection && reply.cutAfter < 0) {
        const Json body = Json::parse(reply.body.toStdString(), nullptr, false);
        if (body.is_object() && body.value("ok", Json(false)) == Json(true)) {
            const Json &result = body.contains("result") ? body["result"] : Json();
            // A sent message has the id the answer gives; an edit keeps its own.
            std::int64_t messageId = 0;
            if (method == u"editMessageText")
                messageId = intParam(request.params, "message_id", 0);
            else if (result.is_object() && result.value("message_id", Json()).is_number_integer())
                messageId = result["message_id"].get<std::int64_t>();
            // Zero means no id is known. The plain true from handle() names none, so such a send
            // isn't recorded; a result with message_id 12 in chat 5 is filed under {5, 12}.
            if (messageId != 0) {
                m_shown[{intParam(request.params, "chat_id", 0), messageId}] =
                    ShownMessage{*request.visibleText, request.entities, jsonParam(request.params, "reply_markup")};
            }
        }
    }
    send(socket, reply);
}

// An empty method name matches any method. times counts the refusals that start a new waiting
// period, not the requests turned away during one.
void FakeBotApiServer::rateLimit(const QString &apiMethod, int retryAfterSeconds, int times)
{
    m_rateLimits.push_back(RateLimit{apiMethod, retryAfterSeconds, times});
}

// Refuses one request, the first that picks accepts, and is then used up. Unlike rateLimit() it
// starts no waiting period.
void FakeBotApiServer::rateLimitFirst(std::function<bool(const RecordedRequest &)> picks, int retryAfterSeconds)
{
    m_pickedLimits.emplace_back(std::move(picks), retryAfterSeconds);
}

// These came before the retry_after of an earlier refusal had run out, whether from rateLimit() or
// from the send limits.
QList<RecordedRequest> FakeBotApiServer::tooEarlyRequests() const
{
    QList<RecordedRequest> out;
    for (const auto &request : m_requests) {
        if (request.tooEarly)
            out.append(request);
    }
    return out;
}

// The count must be at least 1, because floodRefusal() reads the oldest send of a full window. The
// same holds for limitSendsPerBot(). A later call changes the limit but keeps the sends already
// counted.
void FakeBotApiServer::limitSendsPerChat(int count, std::chrono::seconds window)
{
    m_chatSendLimit = SendLimit{count, window};
}

void FakeBotApiServer::limitSendsPerBot(int count, std::chrono::seconds window)
{
    m_botSendLimit = SendLimit{count, window};
}

QList<RecordedRequest> FakeBotApiServer::floodLimitedRequests() const
{
    QList<RecordedRequest> out;
    for (const auto &request : m_requests) {
        if (request.floodLimited)
            out.append(request);
    }
    return out;
}

QStringList FakeBotApiServer::shownInChat(std::int64_t chatId) const
{
    QStringList texts;
    // Keys sort by chat and then by message id. Starting at the lowest possible id and stopping
    // when the chat changes gives one chat's messages in ascending id order.
    for (auto it = m_shown.lower_bound({chatId, std::numeric_limits<std::int64_t>::min()});
         it != m_shown.end() && it->first.first == chatId; ++it)
        texts << it->second.text;
    return texts;
}

// A sliding window over accepted sends, kept per chat and for the whole bot. Methods outside the
// list below pass freely and aren't counted.
std::optional<FakeReply> FakeBotApiServer::floodRefusal(RecordedRequest &request)
{
    static const QStringList counted = {QStringLiteral("sendMessage"), QStringLiteral("editMessageText"),
                                        QStringLiteral("sendDocument"), QStringLiteral("sendVoice")};
    if ((!m_chatSendLimit && !m_botSendLimit) || !counted.contains(request.apiMethod))
        return std::nullopt;
    // Read from the replaceable Clock, so a test can move these windows on; the waiting periods in
    // refusal() run on the real steady clock instead.
    const std::chrono::nanoseconds now = Clock::current().now().time_since_epoch();
    // Seconds until the oldest of a full window leaves it; none while there is room.
    const auto full = [now](std::deque<std::chrono::nanoseconds> &sends,
                             const SendLimit &limit) -> std::optional<std::int64_t> {
        // A send exactly one window old has already left it.
        while (!sends.empty() && now - sends.front() >= limit.window)
            sends.pop_front();
        if (int(sends.size()) < limit.count)
            return std::nullopt;
        const std::chrono::nanoseconds freed = sends.front() + limit.window;
        // Rounded up, so that waiting the stated time is enough, and never below 1. With a window
        // of 60 s, the oldest send at 10 s and now at 45.5 s, 24.5 s remain and the answer is 25.
        return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(freed - now).count());
    };
    const std::int64_t chatId = intParam(request.params, "chat_id", 0);
    std::optional<std::int64_t> wait;
    if (m_chatSendLimit) {
        wait = full(m_chatSends[chatId], *m_chatSendLimit);
        if (wait) {
            // Checked before the new deadline is stored, since it asks whether the client kept to
            // the previous one.
            if (auto until = m_chatLimitedUntil.find(chatId); until != m_chatLimitedUntil.end() && now < until->second)
                request.tooEarly = true;
            m_chatLimitedUntil[chatId] = now + std::chrono::seconds(*wait);
        }
    }
    // The bot's window is looked at only when the chat has room, so a refusal names one wait.
    if (!wait && m_botSendLimit) {
        wait = full(m_botSends, *m_botSendLimit);
        if (wait) {
            if (m_botLimitedUntil && now < *m_botLimitedUntil)
                request.tooEarly = true;
            m_botLimitedUntil = now + std::chrono::seconds(*wait);
        }
    }
    if (wait) {
        request.floodLimited = true;
        return FakeReply::rateLimited(int(*wait));
    }
    // Counted only once both limits have let the send through, so a refused send takes no place in
    // either window.
    if (m_chatSendLimit)
        m_chatSends[chatId].push_back(now);
    if (m_botSendLimit)
        m_botSends.push_back(now);
    return std::nullopt;
}

// Returns the error for a request that must fail, or nothing to let handle() go on. Scripted rate
// limits come first, whatever the request holds, then the checks of the method itself.
std::optional<FakeReply> FakeBotApiServer::refusal(RecordedRequest &request)
{
    using namespace std::chrono;
    const QString method = request.apiMethod;
    const auto now = steady_clock::now();
    if (auto until = m_limitedUntil.constFind(method); until != m_limitedUntil.constEnd() && now < *until) {
        request.tooEarly = true;
        const auto left = duration_cast<milliseconds>(*until - now).count();
        // Rounds up to whole seconds: 1200 ms left gives 2. The minimum of 1 covers the last
        // millisecond, when left is 0.
        return FakeReply::rateLimited(int(std::max<qint64>(1, (left + 999) / 1000)));
    }
    for (auto it = m_pickedLimits.begin(); it != m_pickedLimits.end(); ++it) {
        if (!it->first(request))
            continue;
        const int retryAfter = it->second;
        // The iterator is invalid after this, so the seconds were read beforehand and the loop is
        // left at once.
        m_pickedLimits.erase(it);
        return FakeReply::rateLimited(retryAfter);
    }
    for (auto it = m_rateLimits.begin(); it != m_rateLimits.end(); ++it) {
        if (!it->method.isEmpty() && it->method != method)
            continue;
        const int retryAfter = it->retryAfter;
        // With times at 1 the entry goes after this one refusal.
        if (--it->times <= 0)
            m_rateLimits.erase(it);
        // Stored under the method actually called, so a limit for any method still blocks just the
        // one it hit.
        m_limitedUntil[method] = now + seconds(retryAfter);
        return FakeReply::rateLimited(retryAfter);
    }

    if (method == u"getUpdates") {
        // Omitted, the earlier setting stays.
        if (Json types = jsonParam(request.params, "allowed_updates"); types.is_array())
            m_allowedUpdates = types;
        // A webhook and polling exclude each other. The allowed_updates above are taken even if
        // the poll is refused here.
        if (!m_webhookUrl.isEmpty()) {
            return FakeReply::apiError(409, QStringLiteral("Conflict: can't use getUpdates method while webhook is active; "
                                                           "use deleteWebhook to delete the webhook first"));
        }
        if (m_otherPoller) {
            return FakeReply::apiError(409, QStringLiteral("Conflict: terminated by other getUpdates request; make sure "
                                                           "that only one bot instance is running"));
        }
        return std::nullopt;
    }
    if (method == u"sendMessage" || method == u"editMessageText") {
        // Comes before the text is looked at, so an edit of a deleted message gets this error even
        // when its text is bad too.
        if (method == u"editMessageText"
            && m_deletedMessages.contains({intParam(request.params, "chat_id", 0), intParam(request.params, "message_id", 0)}))
            return FakeReply::apiError(400, QStringLiteral("Bad Request: message to edit not found"));
        const QString text = stringParam(request.params, "text");
        QString visible = text;
        QList<ParsedEntity> entities;
        // In any other parse mode the text is taken as typed, tags included.
        if (stringParam(request.params, "parse_mode").compare(u"HTML", Qt::CaseInsensitive) == 0) {
            auto parsed = parseTelegramHtml(text);
            if (!parsed)
                return FakeReply::apiError(400, QStringLiteral("Bad Request: can't parse entities: ") + parsed.error());
            visible = parsed->text;
            entities = parsed->entities;
        }
        // Emptiness and length are judged on the text left after parsing, so markup doesn't count
        // towards the limit.
        const QString stripped = stripMessageText(visible);
        if (stripped.isEmpty())
            return FakeReply::apiError(400, QStringLiteral("Bad Request: message text is empty"));
        // size() counts UTF-16 units, so an emoji outside the basic plane counts as 2. 4096 still
        // passes.
        if (stripped.size() > 4096)
            return FakeReply::apiError(400, QStringLiteral("Bad Request: message is too long"));
        if (method == u"editMessageText") {
            const auto shown = m_shown.find({intParam(request.params, "chat_id", 0), intParam(request.params, "message_id", 0)});
            // Text, entities and markup must all match. A message that isn't in m_shown skips this
            // check and can be edited freely.
            if (shown != m_shown.end()
                && shown->second == ShownMessage{stripped, entities, jsonParam(request.params, "reply_markup")}) {
                request.visibleText = stripped;
                request.entities = entities;
                request.notModified = true;
                return FakeReply::apiError(400, QStringLiteral("Bad Request: message is not modified: specified new message "
                                                               "content and reply markup are exactly the same as a current "
                                                               "content and reply markup of the message"));
            }
        }
        // Last of the checks, so that an invalid or unchanged text takes no place in the flood
        // windows.
        if (auto limited = floodRefusal(request))
            return limited;
        // Tells answer() that this request may change what the chat shows.
        request.visibleText = stripped;
        request.entities = entities;
        return std::nullopt;
    }
    if (method == u"setMessageReaction") {
        const Json reactions = jsonParam(request.params, "reaction");
        if (reactions.is_array()) {
            for (const Json &reaction : reactions) {
                // Only reactions of type emoji are checked; other types pass, as does a missing or
                // unreadable list.
                if (reaction.value("type", "") == "emoji"
                    && !reactionEmoji().contains(QString::fromStdString(reaction.value("emoji", ""))))
                    return FakeReply::apiError(400, QStringLiteral("Bad Request: REACTION_INVALID"));
            }
        }
        return std::nullopt;
    }
    if (method == u"setMyCommands") {
        const Json commands = jsonParam(request.params, "commands");
        // jsonParam() gives null for a missing or unparsable value, so both end here.
        if (!commands.is_array())
            return FakeReply::apiError(400, QStringLiteral("Bad Request: can't parse commands JSON object"));
        if (commands.size() > 100)
            return FakeReply::apiError(400, QStringLiteral("Bad Request: BOT_COMMANDS_TOO_MUCH"));
        // The anchors make the whole name count: "start" passes, "Start" and "/start" don't.
        static const QRegularExpression commandName(QStringLiteral("^[a-z0-9_]{1,32}$"));
        for (const Json &command : commands) {
            if (!commandName.match(QString::fromStdString(command.value("command", ""))).hasMatch())
                return FakeReply::apiError(400, QStringLiteral("Bad Request: BOT_COMMAND_INVALID"));
            // The server counts code points of the trimmed description.
            const QString description = QString::fromStdString(command.value("description", "")).trimmed();
            if (description.isEmpty())
                return FakeReply::apiError(400, QStringLiteral("Bad Request: command description must be non-empty"));
            if (description.toUcs4().size() > 256)
                return FakeReply::apiError(400, QStringLiteral("Bad Request: command description length must not exceed 256"));
        }
        return std::nullopt;
    }
    // sendDocument and sendVoice get their flood check here; the text methods had theirs above.
    return floodRefusal(request);
}

// Answers the methods that read or change the webhook state, and getMe. Anything else gives
// nothing, and handle() goes on.
std::optional<FakeReply> FakeBotApiServer::serviceMethod(const RecordedRequest &request)
{
    const QString method = request.apiMethod;
    if (method == u"setWebhook") {
        m_webhookUrl = stringParam(request.params, "url");
        if (Json types = jsonParam(request.params, "allowed_updates"); types.is_array())
            m_allowedUpdates = types;
        // Built by hand because ok() has no place for a description beside the result.
        FakeReply reply = FakeReply::raw(200, R"({"ok":true,"result":true,"description":"Webhook was set"})");
        return reply;
    }
    if (method == u"deleteWebhook") {
        // Read before the clear, since the answer tells whether there was a webhook to delete.
        const bool wasSet = !m_webhookUrl.isEmpty();
        m_webhookUrl.clear();
        const Json drop = request.params.value("drop_pending_updates", Json(false));
        // The flag is a boolean in a JSON body and the text "true" in a form. Without it the
        // waiting updates stay for the next poll.
        if (drop == Json(true) || drop == Json("true"))
            m_updates.clear();
        return FakeReply::raw(200, wasSet ? R"({"ok":true,"result":true,"description":"Webhook was deleted"})"
                                          : R"({"ok":true,"result":true,"description":"Webhook is already deleted"})");
    }
    if (method == u"getMe") {
        bool numeric = false;
        // The bot's id is the part of the token before the colon: 123:abc gives 123. A token that
        // doesn't start with a number gives 1.
        const qint64 id = request.token.section(u':', 0, 0).toLongLong(&numeric);
        return FakeReply::ok(Json{{"id", numeric ? id : 1},
                                  {"is_bot", true},
                                  {"first_name", "Test Bot"},
                                  {"username", m_botUsername.toStdString()}});
    }
    if (method == u"getWebhookInfo") {
        Json info = Json::object();
        info["url"] = m_webhookUrl.toStdString();
        info["has_custom_certificate"] = false;
        info["pending_update_count"] = m_updates.size();
        if (m_allowedUpdates.is_array())
            info["allowed_updates"] = m_allowedUpdates;
        return FakeReply::ok(info);
    }
    return std::nullopt;
}

// Drops what is confirmed or not allowed, then copies up to limit updates. Delivered ones stay
// until a later offset passes them: with 5, 6 and 7 waiting, offset 6 drops 5 and returns 6 and 7,
// and asking again returns the same two.
std::optional<Json> FakeBotApiServer::pendingUpdatesFor(qint64 offset, int limit)
{
    // As the real service: asking with an offset confirms every earlier update,
    // and an update of a type not allowed is never delivered.
    std::erase_if(m_updates, [this, offset](const Json &update) {
        if (update.value("update_id", Json(0)).get<qint64>() < offset)
            return true;
        // No list, or an empty one, lets every type through.
        if (!m_allowedUpdates.is_array() || m_allowedUpdates.empty())
            return false;
        const std::string type = updateType(update).toStdString();
        return std::find(m_allowedUpdates.begin(), m_allowedUpdates.end(), Json(type)) == m_allowedUpdates.end();
    });
    if (m_updates.empty())
        return std::nullopt;
    Json out = Json::array();
    for (const auto &update : m_updates) {
        if (int(out.size()) >= limit)
            break;
        out.push_back(update);
    }
    return out;
}

// Serves held polls from the front and stops at the first with nothing to deliver, which stays
// held. Delivery doesn't remove updates, so polls of different tokens can get the same ones.
void FakeBotApiServer::releaseHeldPolls()
{
    while (!m_heldPolls.empty()) {
        HeldPoll poll = m_heldPolls.front();
        auto ready = pendingUpdatesFor(poll.offset, poll.limit);
        if (!ready)
            return;
        m_heldPolls.pop_front();
        if (poll.timer)
            poll.timer->deleteLater();
        if (poll.socket)
            send(poll.socket, FakeReply::ok(*ready));
    }
}

// Deals with the gate first, then the delay, then a drop, and writes last. A waiting reply comes
// back here as a copy without its gate and delay, so it can't wait twice.
void FakeBotApiServer::send(QTcpSocket *socket, const FakeReply &reply)
{
    if (reply.gate) {
        FakeReply now = reply;
        now.gate.reset();
        // The delay was the cap on the gate; left in, it would hold the reply again after release.
        now.delay = std::chrono::milliseconds(0);
        std::shared_ptr<ReplyGate> gate = reply.gate;
        if (gate->isOpen()) {
            ++gate->m_released;
            send(socket, now);
            return;
        }
        ++gate->m_held;
        // Let go once: by the gate or by the cap, whichever comes first.
        auto pending = std::make_shared<bool>(true);
        QPointer<QTcpSocket> guard(socket);
        // The waiting callback doesn't own the gate, which may be gone when the cap runs out. The
        // counters are then skipped, but the reply still goes out.
        QPointer<ReplyGate> counts(gate.get());
        auto letGo = [this, guard, now, counts, pending] {
            if (!*pending)
                return;
            *pending = false;
            if (counts) {
                --counts->m_held;
                ++counts->m_released;
            }
            if (guard)
                send(guard, now);
        };
        // Queued, so replies leave from the event loop and not from inside open().
        connect(gate.get(), &ReplyGate::opened, this, letGo, Qt::QueuedConnection);
        // Without a cap, opening the gate is the only thing that lets the reply go.
        if (reply.delay.count() > 0)
            QTimer::singleShot(reply.delay, this, letGo);
        return;
    }
    if (reply.delay.count() > 0) {
        FakeReply now = reply;
        now.delay = std::chrono::milliseconds(0);
        QPointer<QTcpSocket> guard(socket);
        // The server as context cancels the call if it is destroyed first; guard covers the
        // socket.
        QTimer::singleShot(reply.delay, this, [this, guard, now] {
            if (guard)
                send(guard, now);
        });
        return;
    }
    if (reply.dropConnection) {
        // Unregistered before the abort, so the loop in onReadyRead() sees that this connection is
        // finished.
        m_buffers.remove(socket);
        socket->abort();
        socket->deleteLater();
        return;
    }
    QByteArray response = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    response += "Content-Type: " + reply.contentType + "\r\n";
    // Always the full size, which is what makes a cut body look incomplete to the client.
    response += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    response += "Connection: keep-alive\r\n\r\n";
    if (reply.cutAfter >= 0) {
        response += reply.body.left(reply.cutAfter);
        socket->write(response);
        // abort() throws away unwritten data, so the part meant to arrive has to be pushed out
        // first.
        socket->flush();
        m_buffers.remove(socket);
        socket->abort();
        socket->deleteLater();
        return;
    }
    response += reply.body;
    socket->write(response);
}

} // namespace tessivane::test
