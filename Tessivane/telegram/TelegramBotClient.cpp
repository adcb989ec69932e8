/*
 * Turns each Bot API call into one HTTP exchange and its answer into a typed result. JSON calls
 * pass through request() and file-bearing ones through upload(); both take their address from
 * methodUrl() and end in perform(), which sorts failures into TelegramError kinds. requireResult()
 * or ignoreResult() then decides whether a missing result matters. downloadFile() talks to the
 * fetcher directly, because its answer is raw bytes and not an envelope. No call reads a member of
 * the client once its exchange has begun, and changes should keep it that way.
 */
#include "Tessivane/telegram/TelegramBotClient.h"

#include "Tessivane/base/Settings.h"

#include <QRegularExpression>
#include <QUuid>

namespace tessivane {

namespace {

// Has to stay above kLongPollSeconds: a quiet poll may send nothing for 30 seconds, and a shorter
// limit would end it as a failure.
constexpr std::chrono::seconds kRequestTimeLimit{60};
// Sent to Telegram, which holds a poll open this long when there is nothing to deliver and then
// answers with an empty list.
constexpr std::int64_t kLongPollSeconds = 30;
// A method's answer must be whole by then, a long poll included; a file or an
// upload of the largest size by the longer one.
constexpr std::chrono::seconds kAnswerDeadline{90};
// A 20 MiB file fits into these 600 seconds at about 35 kB per second.
constexpr std::chrono::minutes kTransferDeadline{10};
// A batch of up to 100 updates, each with a long text, its entities and a quoted
// message, can pass the 1 MiB of any other answer.
constexpr qint64 kUpdatesAnswerByteLimit = 16 * 1024 * 1024;

// A batch of updates read one element at a time. An update that does not decode
// but names its update_id becomes an empty update, so the poller moves past it;
// failing the whole batch would leave the bot asking for it forever.
struct TGUpdateBatch {
    // In the order Telegram sent them, skipped ones included.
    QList<TGUpdate> updates;

    // Elements 10, 11 and 12 with a malformed message in 11 give three updates, the middle one
    // holding just its id, so the next poll can ask from 13. The whole batch fails only when it is
    // not an array or when a broken element has no readable id.
    static std::expected<TGUpdateBatch, JsonError> fromJson(const Json &json)
    {
        if (!json.is_array())
            return std::unexpected(JsonError{QStringLiteral("expected an array")});
        TGUpdateBatch batch;
        for (const Json &element : json) {
            auto update = TGUpdate::fromJson(element);
            if (update) {
                batch.updates.append(std::move(*update));
                continue;
            }
            const auto id = JsonRead::requiredInt(element, "update_id");
            // Without an id there is nothing to step past. The update's own decode error is
            // returned, as it tells more than the missing id.
            if (!id)
                return std::unexpected(update.error());
            TGUpdate skipped;
            skipped.updateId = *id;
            batch.updates.append(skipped);
        }
        return batch;
    }

    // A skipped update is written from its empty replacement, so its original content does not
    // come back.
    Json toJson() const
    {
        Json array = Json::array();
        for (const TGUpdate &update : updates)
            array.push_back(update.toJson());
        return array;
    }
};

// An empty QUrl is the sign of failure, and callers test for it with isEmpty(). Strict mode
// refuses malformed text where the tolerant mode would repair it. Scheme and host are checked
// separately because QUrl counts a relative address as valid: an empty base would otherwise let
// "/bot..." through.
QUrl strictUrl(const QString &text)
{
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return {};
    return url;
}

// The keyboard as its own compact JSON text; left out when it cannot be written.
std::optional<std::string> keyboardText(const std::optional<TGInlineKeyboardMarkup> &keyboard)
{
    if (!keyboard)
        return std::nullopt;
    // dump() throws when a string is not valid UTF-8. The message then still goes out, without its
    // buttons.
    try {
        return keyboard->toJson().dump();
    } catch (const Json::exception &) {
        return std::nullopt;
    }
}

// As browsers write form-data names: '"', CR and LF percent-encoded.
QByteArray escapedName(const QString &name)
{
    QByteArray out;
    const QByteArray utf8 = name.toUtf8();
    out.reserve(utf8.size());
    // Going byte by byte is sound because the three escaped characters are ASCII and never occur
    // inside a multi-byte UTF-8 sequence. The name a"b.txt becomes a%22b.txt; a bare quote would
    // end the name early, and a bare line break would start a new header.
    for (char c : utf8) {
        switch (c) {
        case '"':
            out += "%22";
            break;
        case '\r':
            out += "%0D";
            break;
        case '\n':
            out += "%0A";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Texts the client needs a result for: the envelope's own error, else "No result".
template<typename T>
TelegramResult<T> requireResult(TelegramResult<TGResponse<T>> response)
{
    if (!response)
        return std::unexpected(response.error());
    // perform() has already turned "ok": false into an error, so this catches a successful
    // envelope without a result.
    if (!response->result)
        return std::unexpected(TelegramError::apiError(response->errorCode.value_or(0),
                                                       response->description.value_or(QStringLiteral("No result"))));
    return std::move(*response->result);
}

// For calls whose answer holds nothing the caller needs: "ok" alone decides, and neither a missing
// result nor its value is looked at. The result was still decoded as T on the way, so T has to
// match what Telegram sends.
template<typename T>
TelegramResult<void> ignoreResult(const TelegramResult<TGResponse<T>> &response)
{
    if (!response)
        return std::unexpected(response.error());
    return {};
}

} // namespace

// Checks nothing itself: create() tests the token and the fetcher first, and forRefusals() passes
// on values that were already tested.
TelegramBotClient::TelegramBotClient(QString token, std::shared_ptr<URLFetching> fetcher, QString baseUrl,
                                     FetchLane lane)
    : m_token(std::move(token))
    , m_fetcher(std::move(fetcher))
    , m_baseUrl(std::move(baseUrl))
    , m_lane(lane)
{
}

std::shared_ptr<TelegramAPIClient> TelegramBotClient::forRefusals()
{
    // Shares the token, fetcher and address and differs only in its lane. Each call makes another
    // client, so a caller should keep the one it gets.
    return std::shared_ptr<TelegramBotClient>(new TelegramBotClient(m_token, m_fetcher, m_baseUrl, FetchLane::refusal));
}

std::expected<std::shared_ptr<TelegramBotClient>, TelegramError>
TelegramBotClient::create(QString token, std::shared_ptr<URLFetching> fetcher)
{
    // perform() and downloadFile() dereference the fetcher without a test, so a null one has to be
    // stopped here. The base address is read from the settings once, below; a later change of the
    // setting does not reach a client already made.
    if (!hasTokenShape(token) || !fetcher)
        return std::unexpected(TelegramError::invalidResponse());
    return std::shared_ptr<TelegramBotClient>(
        new TelegramBotClient(std::move(token), std::move(fetcher), Settings::telegramApiBaseUrl()));
}

bool TelegramBotClient::hasTokenShape(const QString &token)
{
    // Digits, a colon, then at least 30 letters, digits, underscores or hyphens; 29 are too few.
    // \A and \z pin the whole text, whereas $ would also accept a trailing line break. The token
    // is pasted into addresses, and this set leaves out '/', '?' and '#', which would change their
    // structure.
    static const QRegularExpression shape(QStringLiteral(R"(\A[0-9]+:[A-Za-z0-9_\-]{30,}\z)"));
    return shape.match(token).hasMatch();
}

std::optional<QUrl> TelegramBotClient::methodUrl(const QString &method) const
{
    // For getMe this gives the base, "/bot", the token and "/getMe", so the base must not end in a
    // slash. The result contains the token and does not belong in a log.
    QUrl url = strictUrl(m_baseUrl + QStringLiteral("/bot") + m_token + u'/' + method);
    if (url.isEmpty())
        return std::nullopt;
    return url;
}

// Sends one JSON call. T is the type of the envelope's result field. A bad address or an
// unwritable body ends the call before anything reaches the fetcher.
template<typename T>
QCoro::Task<TelegramResult<TGResponse<T>>> TelegramBotClient::request(QString method, Json parameters,
                                                                       std::stop_token token)
{
    const std::optional<QUrl> url = methodUrl(method);
    if (!url)
        co_return std::unexpected(TelegramError::invalidResponse());

    URLRequest httpRequest;
    httpRequest.url = *url;
    httpRequest.method = "POST";
    httpRequest.timeout = kRequestTimeLimit;
    // The poll is recognised by its method name, here and for the lane below. The text has to
    // match the one getUpdates() passes, or the poll would get the small limit and the ordinary
    // lane.
    httpRequest.maxBodyBytes = method == u"getUpdates" ? kUpdatesAnswerByteLimit : kJsonAnswerByteLimit;
    httpRequest.deadline = kAnswerDeadline;
    // The poll never waits in line behind other traffic.
    httpRequest.lane = method == u"getUpdates" ? FetchLane::longPoll : m_lane;
    httpRequest.setHeader("Content-Type", "application/json");
    // dump() reports trouble by throwing; catching it here keeps the rule that callers get a
    // TelegramError and no exception.
    try {
        const std::string body = parameters.dump();
        // QByteArray copies the bytes, so the request does not depend on the string, which ends
        // with this block.
        httpRequest.body = QByteArray(body.data(), qsizetype(body.size()));
    } catch (const Json::exception &error) {
        co_return std::unexpected(TelegramError::unserialisable(QString::fromUtf8(error.what())));
    }
    co_return co_await perform<T>(m_fetcher, std::move(httpRequest), std::move(token));
}

// Writes the parts in list order. Each opens with "--" and the boundary, then come its headers, a
// blank line and the content; the last line has "--" after the boundary too. The line break after
// a content belongs to the delimiter that follows, so a receiver gets a file's bytes unchanged.
QByteArray TelegramBotClient::multipartBody(const QList<MultipartPart> &parts, const QByteArray &boundary)
{
    static constexpr char kCrlf[] = "\r\n";
    QByteArray body;
    for (const MultipartPart &part : parts) {
        body += "--" + boundary + kCrlf;
        // A part is taken as either a field or a file. A third alternative in the variant would
        // make std::get below throw, so it would need its own branch.
        if (const auto *field = std::get_if<MultipartField>(&part)) {
            body += "Content-Disposition: form-data; name=\"" + escapedName(field->name) + '"' + kCrlf + kCrlf;
            body += field->value.toUtf8() + kCrlf;
        } else {
            const auto &file = std::get<MultipartFile>(part);
            body += "Content-Disposition: form-data; name=\"" + escapedName(file.name) + "\"; filename=\""
                + escapedName(file.filename) + '"' + kCrlf;
            body += "Content-Type: " + escapedName(file.mimeType) + kCrlf + kCrlf;
            // Appended with its stored length, so zero bytes inside the file survive.
            body += file.data;
            body += kCrlf;
        }
    }
    body += "--" + boundary + "--" + kCrlf;
    return body;
}

// The counterpart of request() for calls that carry a file: the same lane and answer limit, but
// the longer deadline. The result type is fixed, as both callers get the sent message back.
QCoro::Task<TelegramResult<TGResponse<TGMessage>>> TelegramBotClient::upload(QString method, QList<MultipartPart> parts,
                                                                              std::stop_token token)
{
    const std::optional<QUrl> url = methodUrl(method);
    if (!url)
        co_return std::unexpected(TelegramError::invalidResponse());

    // A fresh random UUID makes a clash with the file's bytes practically impossible, which
    // matters because multipartBody() does not search the content for it. The header and the body
    // must use this same value.
    const QByteArray boundary = "Boundary-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();
    URLRequest httpRequest;
    httpRequest.url = *url;
    httpRequest.method = "POST";
    httpRequest.timeout = kRequestTimeLimit;
    httpRequest.maxBodyBytes = kJsonAnswerByteLimit;
    httpRequest.deadline = kTransferDeadline;
    httpRequest.lane = m_lane;
    httpRequest.setHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    httpRequest.body = multipartBody(parts, boundary);
    co_return co_await perform<TGMessage>(m_fetcher, std::move(httpRequest), std::move(token));
}

// The common end of request() and upload(). The fetcher comes in by value so that the coroutine
// holds its own share of it until the exchange is over, even if the client is gone by then.
template<typename T>
QCoro::Task<TelegramResult<TGResponse<T>>> TelegramBotClient::perform(std::shared_ptr<URLFetching> fetcher,
                                                                       URLRequest request, std::stop_token token)
{
    URLFetchOutcome fetched = co_await fetcher->data(std::move(request), std::move(token));
    if (!fetched)
        co_return std::unexpected(TelegramError::networkError(std::move(fetched.error())));

    // The status is not looked at: Telegram's errors come as envelopes with 4xx.
    auto response = TGResponse<T>::decode(fetched->body);
    if (!response)
        co_return std::unexpected(TelegramError::undecodable(std::move(response.error())));
    // Passed on even when the result is absent; whether that is a failure depends on the call.
    if (response->ok)
        co_return std::move(*response);
    // Tested before the general case because such an answer also carries an error code and text,
    // and the wait would be lost in an apiError. Code 429 with retry_after 5 becomes
    // rateLimited(5); code 400 without it becomes apiError(400).
    if (response->parameters && response->parameters->retryAfter)
        co_return std::unexpected(TelegramError::rateLimited(*response->parameters->retryAfter));
    co_return std::unexpected(TelegramError::apiError(response->errorCode.value_or(0),
                                                      response->description.value_or(QStringLiteral("Unknown error"))));
}

// Asks for a TGUpdateBatch, not a plain list, so that one broken update cannot fail the poll. The
// allowed updates need Json::array(): two strings in bare braces would be read as an object with
// one key.
QCoro::Task<TelegramResult<QList<TGUpdate>>> TelegramBotClient::getUpdates(std::int64_t offset, std::stop_token token)
{
    Json parameters = Json::object();
    parameters["timeout"] = kLongPollSeconds;
    // After update 41 the caller passes 42, which also tells Telegram that everything up to 41 is
    // done with. Zero means no position yet. A negative offset would count from the end of the
    // queue and drop what lies before it, so it is not sent either.
    if (offset >= 1)
        parameters["offset"] = offset;
    // Telegram remembers the last list any program sent; without button presses
    // every permission question would go unanswered.
    parameters["allowed_updates"] = Json::array({"message", "callback_query"});
    auto response = co_await request<TGUpdateBatch>(QStringLiteral("getUpdates"), std::move(parameters), std::move(token));
    if (!response)
        co_return std::unexpected(response.error());
    co_return response->result ? response->result->updates : QList<TGUpdate>();
}

QCoro::Task<TelegramResult<TGUser>> TelegramBotClient::getMe(std::stop_token token)
{
    // With no parameters the body is still "{}", which keeps it valid JSON for the declared
    // content type.
    co_return requireResult(co_await request<TGUser>(QStringLiteral("getMe"), Json::object(), std::move(token)));
}

QCoro::Task<TelegramResult<TGWebhookInfo>> TelegramBotClient::getWebhookInfo(std::stop_token token)
{
    co_return requireResult(
        co_await request<TGWebhookInfo>(QStringLiteral("getWebhookInfo"), Json::object(), std::move(token)));
}

QCoro::Task<TelegramResult<void>> TelegramBotClient::deleteWebhook(bool dropPendingUpdates, std::stop_token token)
{
    Json parameters = Json::object();
    // Sent even when false, so the request states plainly that waiting updates are kept.
    parameters["drop_pending_updates"] = dropPendingUpdates;
    co_return ignoreResult(co_await request<bool>(QStringLiteral("deleteWebhook"), std::move(parameters), std::move(token)));
}

QCoro::Task<TelegramResult<TGMessage>> TelegramBotClient::sendMessage(std::int64_t chatId, QString text,
                                                                      std::optional<TGInlineKeyboardMarkup> keyboard,
                                                                      std::optional<QString> parseMode,
                                                                      std::stop_token token)
{
    Json parameters = Json::object();
    parameters["chat_id"] = chatId;
    // toStdString() yields UTF-8, the encoding dump() requires of strings.
    parameters["text"] = text.toStdString();
    // Without a parse mode Telegram shows the text as it stands, so markup characters in it need
    // no escaping.
    if (parseMode)
        parameters["parse_mode"] = parseMode->toStdString();
    // The keyboard goes in as a string that itself holds JSON, a form Telegram accepts for this
    // field. This lets keyboardText() serve the JSON calls and the multipart ones alike.
    if (auto markup = keyboardText(keyboard))
        parameters["reply_markup"] = std::move(*markup);
    co_return requireResult(
        co_await request<TGMessage>(QStringLiteral("sendMessage"), std::move(parameters), std::move(token)));
}

// The parse mode comes before the keyboard here, the reverse of sendMessage(). The edited message
// is decoded and then dropped.
QCoro::Task<TelegramResult<void>> TelegramBotClient::editMessageText(std::int64_t chatId, std::int64_t messageId,
                                                                     QString text, std::optional<QString> parseMode,
                                                                     std::optional<TGInlineKeyboardMarkup> keyboard,
                                                                     std::stop_token token)
{
    Json parameters = Json::object();
    parameters["chat_id"] = chatId;
    parameters["message_id"] = messageId;
    parameters["text"] = text.toStdString();
    if (parseMode)
        parameters["parse_mode"] = parseMode->toStdString();
    if (auto markup = keyboardText(keyboard))
        parameters["reply_markup"] = std::move(*markup);
    co_return ignoreResult(
        co_await request<TGMessage>(QStringLiteral("editMessageText"), std::move(parameters), std::move(token)));
}

QCoro::Task<TelegramResult<void>> TelegramBotClient::deleteMessage(std::int64_t chatId, std::int64_t messageId,
                                                                   std::stop_token token)
{
    Json parameters = Json::object();
    parameters["chat_id"] = chatId;
    parameters["message_id"] = messageId;
    co_return ignoreResult(co_await request<bool>(QStringLiteral("deleteMessage"), std::move(parameters), std::move(token)));
}

QCoro::Task<TelegramResult<void>> TelegramBotClient::sendChatAction(std::int64_t chatId, QString action,
                                                                    std::stop_token token)
{
    Json parameters = Json::object();
    parameters["chat_id"] = chatId;
    parameters["action"] = action.toStdString();
    co_return ignoreResult(co_await request<bool>(QStringLiteral("sendChatAction"), std::move(parameters), std::move(token)));
}

QCoro::Task<TelegramResult<void>> TelegramBotClient::setMessageReaction(std::int64_t chatId, std::int64_t messageId,
                                                                        QString emoji, std::stop_token token)
{
    Json reaction = Json::object();
    reaction["type"] = "emoji";
    reaction["emoji"] = emoji.toStdString();
    Json parameters = Json::object();
    parameters["chat_id"] = chatId;
    parameters["message_id"] = messageId;
    // Telegram takes a list that replaces the bot's earlier reaction to the message. Json::array()
    // makes the one-element list explicit, since bare braces around a single value can be read as
    // that value.
    parameters["reaction"] = Json::array({reaction});
    co_return ignoreResult(
        co_await request<bool>(QStringLiteral("setMessageReaction"), std::move(parameters), std::move(token)));
}

QCoro::Task<TelegramResult<void>> TelegramBotClient::answerCallbackQuery(QString callbackQueryId,
                                                                         std::optional<QString> text,
                                                                         std::stop_token token)
{
    Json parameters = Json::object();
    parameters["callback_query_id"] = callbackQueryId.toStdString();
    // Without a text the button merely stops showing its progress sign in the chat.
    if (text)
        parameters["text"] = text->toStdString();
    co_return ignoreResult(
        co_await request<bool>(QStringLiteral("answerCallbackQuery"), std::move(parameters), std::move(token)));
}

QCoro::Task<TelegramResult<void>> TelegramBotClient::setMyCommands(QList<TGBotCommand> commands, std::stop_token token)
{
    // Starting from an array, not a default null value, makes an empty command list go out as [],
    // which is what clears the menu.
    Json list = Json::array();
    for (const TGBotCommand &command : commands) {
        Json entry = Json::object();
        entry["command"] = command.command.toStdString();
        entry["description"] = command.description.toStdString();
        list.push_back(std::move(entry));
    }
    Json parameters = Json::object();
    parameters["commands"] = std::move(list);
    co_return ignoreResult(co_await request<bool>(QStringLiteral("setMyCommands"), std::move(parameters), std::move(token)));
}

// The first half of a download: the path and size in the answer are what downloadFile() takes as
// filePath and knownSize.
QCoro::Task<TelegramResult<TGFile>> TelegramBotClient::getFile(QString fileId, std::stop_token token)
{
    Json parameters = Json::object();
    parameters["file_id"] = fileId.toStdString();
    co_return requireResult(co_await request<TGFile>(QStringLiteral("getFile"), std::move(parameters), std::move(token)));
}

QCoro::Task<TelegramResult<TelegramFileData>> TelegramBotClient::downloadFile(QString filePath, std::stop_token token,
                                                                             std::optional<std::int64_t> knownSize)
{
    // Either sequence could make the address point elsewhere than below this bot's file folder.
    // The test is on plain text, so voice/file_7.oga passes while a/../b is refused, and so is a
    // name like a..b.
    if (filePath.contains(QStringLiteral("..")) || filePath.contains(QStringLiteral("//")))
        co_return std::unexpected(TelegramError::invalidResponse());
    for (QChar c : filePath) {
        if (c.unicode() >= 128)
            co_return std::unexpected(TelegramError::invalidResponse());
    }
    // Files live under "/file/bot" and the token, unlike the methods, so methodUrl() does not
    // serve here.
    const QUrl url = strictUrl(m_baseUrl + QStringLiteral("/file/bot") + m_token + u'/' + filePath);
    if (url.isEmpty())
        co_return std::unexpected(TelegramError::invalidResponse());

    URLRequest request;
    request.url = url;
    request.timeout = kRequestTimeLimit;
    // Never more than getFile said the file holds, nor than one byte past what the
    // Bot API hands out: enough for a caller's own size check to name a file too large.
    const qint64 ceiling = kMaxDownloadBytes + 1;
    // The ceiling is 20,971,521 bytes. A known size of 5,000 gives a limit of 5,000; an unknown
    // size, or one of 30 MiB, gives the ceiling.
    request.maxBodyBytes = std::min<qint64>(knownSize.value_or(ceiling), ceiling);
    request.deadline = kTransferDeadline;
    request.lane = m_lane;
    // The coroutine's own share keeps the fetcher alive through the wait below, whatever happens
    // to the client meanwhile.
    const std::shared_ptr<URLFetching> fetcher = m_fetcher;
    URLFetchOutcome fetched = co_await fetcher->data(std::move(request), std::move(token));
    if (!fetched)
        co_return std::unexpected(TelegramError::downloadFailed(std::move(fetched.error())));
    // An error page is not the file.
    if (fetched->response.statusCode < 200 || fetched->response.statusCode > 299)
        co_return std::unexpected(TelegramError::invalidResponse());
    co_return TelegramFileData{std::move(fetched->body)};
}

QCoro::Task<TelegramResult<TGMessage>> TelegramBotClient::sendVoice(std::int64_t chatId, QByteArray oggOpus,
                                                                    std::optional<QString> caption,
                                                                    std::optional<TGInlineKeyboardMarkup> keyboard,
                                                                    std::stop_token token)
{
    QList<MultipartPart> parts;
    // Form fields carry text, so the number is written out in decimal; a negative group id keeps
    // its sign.
    parts.append(MultipartField{QStringLiteral("chat_id"), QString::number(chatId)});
    parts.append(MultipartFile{QStringLiteral("voice"), std::move(oggOpus), QStringLiteral("voice.ogg"),
                               QStringLiteral("audio/ogg")});
    if (caption)
        parts.append(MultipartField{QStringLiteral("caption"), *caption});
    // Goes into a text field of its own, as the JSON that keyboardText() wrote.
    if (auto markup = keyboardText(keyboard))
        parts.append(MultipartField{QStringLiteral("reply_markup"), QString::fromStdString(*markup)});
    co_return requireResult(co_await upload(QStringLiteral("sendVoice"), std::move(parts), std::move(token)));
}

QCoro::Task<TelegramResult<TGMessage>> TelegramBotClient::sendDocument(std::int64_t chatId, QByteArray data,
                                                                       QString fileName,
                                                                       std::optional<TGInlineKeyboardMarkup> keyboard,
                                                                       std::stop_token token)
{
    QList<MultipartPart> parts;
    parts.append(MultipartField{QStringLiteral("chat_id"), QString::number(chatId)});
    // The caller's file name reaches the part header through escapedName() in multipartBody(), so
    // quotes and line breaks in it cannot break the header.
    parts.append(MultipartFile{QStringLiteral("document"), std::move(data), std::move(fileName),
                               QStringLiteral("application/octet-stream")});
    if (auto markup = keyboardText(keyboard))
        parts.append(MultipartField{QStringLiteral("reply_markup"), QString::fromStdString(*markup)});
    co_return requireResult(co_await upload(QStringLiteral("sendDocument"), std::move(parts), std::move(token)));
}

} // namespace tessivane
