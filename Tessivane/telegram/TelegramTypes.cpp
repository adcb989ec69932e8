/*
 * Translates between Bot API JSON and the typed records. Each fromJson sets up a Reader on the
 * value, reads the members one after another into a local record, and lets finish() return either
 * that record or the first failure. Nested records and lists pass through TGCodec, which leads
 * back to the fromJson or toJson of the inner type, so one call on an update walks the whole tree.
 * The toJson methods mirror this with the put() overloads. A key is spelled out once in each
 * direction, and both spellings must agree for a record to survive a round trip.
 */
#include "Tessivane/telegram/TelegramTypes.h"

namespace tessivane {

namespace TGDecoding {

// `what` only words the error, so a caller passes a phrase with its article, such as "a voice
// note".
std::expected<void, JsonError> requireObject(const Json &json, std::string_view what)
{
    if (!json.is_object())
        return std::unexpected(JsonError{QStringLiteral("%1 is not an object").arg(QString::fromUtf8(what.data(), qsizetype(what.size())))});
    return {};
}

// The pointer leads into `object` itself, so it is good only while that JSON value lives and is
// not changed.
const Json *member(const Json &object, std::string_view key)
{
    auto it = object.find(key);
    // A null counts as missing here, which is what lets an optional record sent as null decode as
    // absent.
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

} // namespace TGDecoding

namespace {

using TGDecoding::member;

QString keyText(std::string_view key)
{
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}

// Each level puts its key in front, so the message grows into a path from the outside in. An
// update whose message has a number as its voice fails with "message: voice: a voice note is not
// an object".
JsonError nested(std::string_view key, const JsonError &inner)
{
    return {keyText(key) + QStringLiteral(": ") + inner.message};
}

// Reads members in order and keeps the first failure; later reads are skipped.
class Reader {
public:
    // Only a reference to the JSON is kept, so it must outlive the reader. A value that is not an
    // object fails right here, and nothing read afterwards replaces that error.
    Reader(const Json &json, std::string_view what)
        : m_json(json)
    {
        if (auto object = TGDecoding::requireObject(json, what); !object)
            m_error = object.error();
    }

    bool failed() const { return m_error.has_value(); }
    // Call only when failed() is true; otherwise there is no error to dereference.
    JsonError error() const { return *m_error; }

    // The type of `out` decides whether a member is required: a plain field picks the required
    // read, a std::optional the optional one. Changing a field's type in the header therefore
    // changes what is accepted. The JsonRead call is evaluated before take() runs, so it happens
    // even after a failure, and only its outcome is ignored.
    void integer(std::string_view key, std::int64_t &out) { take(JsonRead::requiredInt(m_json, key), out); }
    void integer(std::string_view key, std::optional<std::int64_t> &out) { take(JsonRead::optionalInt(m_json, key), out); }
    void text(std::string_view key, QString &out) { take(JsonRead::requiredString(m_json, key), out); }
    void text(std::string_view key, std::optional<QString> &out) { take(JsonRead::optionalString(m_json, key), out); }
    void boolean(std::string_view key, bool &out) { take(JsonRead::requiredBool(m_json, key), out); }

    template<typename T>
    void record(std::string_view key, T &out)
    {
        if (failed())
            return;
        // Just the missing or null case is handled here; a value of the wrong type is left to the
        // decoder of T, which words its own error.
        const Json *value = member(m_json, key);
        if (!value) {
            m_error = JsonError{QStringLiteral("key \"%1\" is missing").arg(keyText(key))};
            return;
        }
        decodeInto(key, *value, out);
    }

    // Overload resolution prefers this version for a std::optional, as it is the more specialised
    // one. Absence is no failure here, but a member that is present and malformed fails the whole
    // record.
    template<typename T>
    void record(std::string_view key, std::optional<T> &out)
    {
        if (failed())
            return;
        const Json *value = member(m_json, key);
        if (!value)
            return;
        // Decoding goes into a local first, so `out` stays empty when it fails. T needs a default
        // constructor for this.
        T decoded;
        if (decodeInto(key, *value, decoded))
            out = std::move(decoded);
    }

private:
    // T is what JsonRead delivers and Out the type of the field; on failure the field keeps the
    // value it had.
    template<typename T, typename Out>
    void take(std::expected<T, JsonError> value, Out &out)
    {
        if (failed())
            return;
        if (!value) {
            m_error = value.error();
            return;
        }
        out = std::move(*value);
    }

    template<typename T>
    bool decodeInto(std::string_view key, const Json &value, T &out)
    {
        // TGCodec chooses the way by type: a list goes element by element, a record through its
        // own fromJson. A list adds no index to an error, so a bad photo size reads "photo: a
        // photo size is not an object", without saying which one.
        auto decoded = TGCodec<T>::decode(value);
        if (!decoded) {
            m_error = nested(key, decoded.error());
            return false;
        }
        out = std::move(*decoded);
        return true;
    }

    const Json &m_json;
    std::optional<JsonError> m_error;
};

// On failure the half-filled record is discarded, so a caller never gets one with some members
// read and others at their defaults.
template<typename T>
std::expected<T, JsonError> finish(const Reader &reader, T value)
{
    if (reader.failed())
        return std::unexpected(reader.error());
    return value;
}

// Writers: absent optionals are left out, never written as null.
void put(Json &out, const char *key, const QString &value)
{
    // QString holds UTF-16; toStdString() turns it into the UTF-8 that the JSON text needs.
    out[key] = value.toStdString();
}
void put(Json &out, const char *key, std::int64_t value)
{
    out[key] = value;
}
void put(Json &out, const char *key, bool value)
{
    out[key] = value;
}
// Catches the types without a plain overload above, that is records and lists. Exact matches such
// as QString, bool and std::int64_t still go to the non-template versions.
template<typename T>
void put(Json &out, const char *key, const T &value)
{
    out[key] = TGCodec<T>::encode(value);
}
// The inner put() is resolved again for the contained type, so one template serves optional
// strings, numbers, records and lists. The overloads it needs must be declared above it, since
// lookup for a type such as std::int64_t does not find later ones.
template<typename T>
void put(Json &out, const char *key, const std::optional<T> &value)
{
    if (value)
        put(out, key, *value);
}

} // namespace

std::expected<bool, JsonError> TGCodec<bool>::decode(const Json &json)
{
    // Nothing is converted: 0, 1 and "true" all fail.
    if (!json.is_boolean())
        return std::unexpected(JsonError{QStringLiteral("expected a boolean")});
    return json.get<bool>();
}

std::expected<TGUser, JsonError> TGUser::fromJson(const Json &json)
{
    TGUser user;
    Reader read(json, "a user");
    // The order of reads decides which error is reported: with both "id" and "is_bot" missing,
    // only the one for "id" comes back.
    read.integer("id", user.id);
    read.boolean("is_bot", user.isBot);
    read.text("first_name", user.firstName);
    read.text("last_name", user.lastName);
    read.text("username", user.username);
    return finish(read, std::move(user));
}

Json TGUser::toJson() const
{
    Json out = Json::object();
    put(out, "id", id);
    put(out, "is_bot", isBot);
    put(out, "first_name", firstName);
    put(out, "last_name", lastName);
    put(out, "username", username);
    return out;
}

std::expected<TGChat, JsonError> TGChat::fromJson(const Json &json)
{
    TGChat chat;
    Reader read(json, "a chat");
    read.integer("id", chat.id);
    // The type is kept as plain text and not checked against a list, so an unfamiliar kind of chat
    // still decodes.
    read.text("type", chat.type);
    read.text("title", chat.title);
    read.text("username", chat.username);
    read.text("first_name", chat.firstName);
    read.text("last_name", chat.lastName);
    return finish(read, std::move(chat));
}

Json TGChat::toJson() const
{
    Json out = Json::object();
    put(out, "id", id);
    put(out, "type", type);
    put(out, "title", title);
    put(out, "username", username);
    put(out, "first_name", firstName);
    put(out, "last_name", lastName);
    return out;
}

std::expected<TGVoice, JsonError> TGVoice::fromJson(const Json &json)
{
    TGVoice voice;
    Reader read(json, "a voice note");
    read.text("file_id", voice.fileId);
    read.text("file_unique_id", voice.fileUniqueId);
    // The duration is required, so a voice note without it also fails the message that carries it,
    // and in turn the update.
    read.integer("duration", voice.duration);
    read.text("mime_type", voice.mimeType);
    read.integer("file_size", voice.fileSize);
    return finish(read, std::move(voice));
}

Json TGVoice::toJson() const
{
    Json out = Json::object();
    put(out, "file_id", fileId);
    put(out, "file_unique_id", fileUniqueId);
    put(out, "duration", duration);
    put(out, "mime_type", mimeType);
    put(out, "file_size", fileSize);
    return out;
}

std::expected<TGDocument, JsonError> TGDocument::fromJson(const Json &json)
{
    TGDocument document;
    Reader read(json, "a document");
    // Only the two ids are required; a document without name, type or size decodes with those
    // absent.
    read.text("file_id", document.fileId);
    read.text("file_unique_id", document.fileUniqueId);
    read.text("file_name", document.fileName);
    read.text("mime_type", document.mimeType);
    read.integer("file_size", document.fileSize);
    return finish(read, std::move(document));
}

Json TGDocument::toJson() const
{
    Json out = Json::object();
    put(out, "file_id", fileId);
    put(out, "file_unique_id", fileUniqueId);
    put(out, "file_name", fileName);
    put(out, "mime_type", mimeType);
    put(out, "file_size", fileSize);
    return out;
}

std::expected<TGPhotoSize, JsonError> TGPhotoSize::fromJson(const Json &json)
{
    TGPhotoSize size;
    Reader read(json, "a photo size");
    read.text("file_id", size.fileId);
    read.text("file_unique_id", size.fileUniqueId);
    // Width and height must both be there, and one size lacking either fails the whole photo list
    // it stands in.
    read.integer("width", size.width);
    read.integer("height", size.height);
    read.integer("file_size", size.fileSize);
    return finish(read, std::move(size));
}

Json TGPhotoSize::toJson() const
{
    Json out = Json::object();
    put(out, "file_id", fileId);
    put(out, "file_unique_id", fileUniqueId);
    put(out, "width", width);
    put(out, "height", height);
    put(out, "file_size", fileSize);
    return out;
}

// Reads no "reply_to_message" of its own, which ends the nesting. If A replies to B and B to C,
// decoding A keeps B and drops C, and encoding A again cannot bring C back.
std::expected<TGReplyOrigin, JsonError> TGReplyOrigin::fromJson(const Json &json)
{
    TGReplyOrigin origin;
    Reader read(json, "a replied-to message");
    read.integer("message_id", origin.messageId);
    read.record("from", origin.from);
    read.text("text", origin.text);
    read.record("voice", origin.voice);
    read.record("photo", origin.photo);
    read.record("document", origin.document);
    read.text("caption", origin.caption);
    return finish(read, std::move(origin));
}

Json TGReplyOrigin::toJson() const
{
    Json out = Json::object();
    put(out, "message_id", messageId);
    put(out, "from", from);
    put(out, "text", text);
    put(out, "voice", voice);
    put(out, "photo", photo);
    put(out, "document", document);
    put(out, "caption", caption);
    return out;
}

std::expected<TGMessage, JsonError> TGMessage::fromJson(const Json &json)
{
    TGMessage message;
    Reader read(json, "a message");
    read.integer("message_id", message.messageId);
    read.record("from", message.from);
    read.record("sender_chat", message.senderChat);
    // TGMessage::chat is a plain field, so this is the required form of record(): a message
    // without a chat fails with "key "chat" is missing", while one without "from" is accepted.
    read.record("chat", message.chat);
    read.integer("date", message.date);
    read.text("text", message.text);
    read.record("voice", message.voice);
    read.record("photo", message.photo);
    read.record("document", message.document);
    read.text("caption", message.caption);
    read.record("reply_to_message", message.replyToMessage);
    return finish(read, std::move(message));
}

// The result is equivalent to what was decoded but not identical to it: unknown keys are gone, and
// members that came as null are left out. Decoding it again gives an equal record.
Json TGMessage::toJson() const
{
    Json out = Json::object();
    put(out, "message_id", messageId);
    put(out, "from", from);
    put(out, "sender_chat", senderChat);
    put(out, "chat", chat);
    put(out, "date", date);
    put(out, "text", text);
    put(out, "voice", voice);
    put(out, "photo", photo);
    put(out, "document", document);
    put(out, "caption", caption);
    put(out, "reply_to_message", replyToMessage);
    return out;
}

std::expected<TGCallbackQuery, JsonError> TGCallbackQuery::fromJson(const Json &json)
{
    TGCallbackQuery query;
    Reader read(json, "a callback query");
    read.text("id", query.id);
    // Who pressed is required, but the message and the data may be absent, so a reader has to
    // check both before use.
    read.record("from", query.from);
    read.record("message", query.message);
    read.text("data", query.data);
    return finish(read, std::move(query));
}

Json TGCallbackQuery::toJson() const
{
    Json out = Json::object();
    put(out, "id", id);
    put(out, "from", from);
    put(out, "message", message);
    put(out, "data", data);
    return out;
}

std::expected<TGUpdate, JsonError> TGUpdate::fromJson(const Json &json)
{
    TGUpdate update;
    Reader read(json, "an update");
    read.integer("update_id", update.updateId);
    // An update of another kind carries neither of these two keys and still succeeds with its id.
    // A malformed message is different: it fails the update, and the id already read is lost with
    // it.
    read.record("message", update.message);
    read.record("callback_query", update.callbackQuery);
    return finish(read, std::move(update));
}

Json TGUpdate::toJson() const
{
    Json out = Json::object();
    put(out, "update_id", updateId);
    put(out, "message", message);
    put(out, "callback_query", callbackQuery);
    return out;
}

std::expected<TGFile, JsonError> TGFile::fromJson(const Json &json)
{
    TGFile file;
    Reader read(json, "a file");
    read.text("file_id", file.fileId);
    read.text("file_unique_id", file.fileUniqueId);
    read.integer("file_size", file.fileSize);
    // An absent path is not an error here, so the caller has to check for it before fetching.
    read.text("file_path", file.filePath);
    return finish(read, std::move(file));
}

Json TGFile::toJson() const
{
    Json out = Json::object();
    put(out, "file_id", fileId);
    put(out, "file_unique_id", fileUniqueId);
    put(out, "file_size", fileSize);
    put(out, "file_path", filePath);
    return out;
}

std::expected<TGWebhookInfo, JsonError> TGWebhookInfo::fromJson(const Json &json)
{
    TGWebhookInfo info;
    Reader read(json, "webhook info");
    read.text("url", info.url);
    // Required like the url, so an answer without the count fails instead of passing for zero
    // pending updates.
    read.integer("pending_update_count", info.pendingUpdateCount);
    return finish(read, std::move(info));
}

Json TGWebhookInfo::toJson() const
{
    Json out = Json::object();
    put(out, "url", url);
    put(out, "pending_update_count", pendingUpdateCount);
    return out;
}

std::expected<TGInlineKeyboardButton, JsonError> TGInlineKeyboardButton::fromJson(const Json &json)
{
    TGInlineKeyboardButton button;
    Reader read(json, "a button");
    read.text("text", button.text);
    // Neither action is enforced: a button with only a text decodes, and is encoded, without
    // complaint.
    read.text("callback_data", button.callbackData);
    read.text("url", button.url);
    return finish(read, std::move(button));
}

Json TGInlineKeyboardButton::toJson() const
{
    Json out = Json::object();
    put(out, "text", text);
    put(out, "callback_data", callbackData);
    put(out, "url", url);
    return out;
}

std::expected<TGInlineKeyboardMarkup, JsonError> TGInlineKeyboardMarkup::fromJson(const Json &json)
{
    TGInlineKeyboardMarkup markup;
    Reader read(json, "a keyboard");
    // The list codec is applied twice, first for the rows and then for the buttons in each. A row
    // that is not an array gives "inline_keyboard: expected an array", with no row number.
    read.record("inline_keyboard", markup.inlineKeyboard);
    return finish(read, std::move(markup));
}

Json TGInlineKeyboardMarkup::toJson() const
{
    Json out = Json::object();
    // The list is not optional, so a keyboard without rows is written as an empty array rather
    // than left out.
    put(out, "inline_keyboard", inlineKeyboard);
    return out;
}

std::expected<TGResponseParameters, JsonError> TGResponseParameters::fromJson(const Json &json)
{
    TGResponseParameters parameters;
    Reader read(json, "the response parameters");
    // An object without this key decodes with retryAfter absent, so having parameters does not
    // mean having a wait time.
    read.integer("retry_after", parameters.retryAfter);
    return finish(read, std::move(parameters));
}

Json TGResponseParameters::toJson() const
{
    Json out = Json::object();
    put(out, "retry_after", retryAfter);
    return out;
}

} // namespace tessivane
