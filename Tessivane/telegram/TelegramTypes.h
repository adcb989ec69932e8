#pragma once

#include "Tessivane/base/JsonFile.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

// The Bot API's wire records. Decoding is strict: a required member must be
// present and non-null with the right JSON type; an optional member that is
// missing or null is absent, any other wrong type fails; integers are whole
// numbers that fit 64 bits (never strings); unknown keys are ignored. A failure
// anywhere fails the whole decode. Encoding writes the same keys and leaves
// absent optionals out.

namespace tessivane {

struct TGUser {
    std::int64_t id = 0;
    bool isBot = false;
    QString firstName;
    std::optional<QString> lastName;
    std::optional<QString> username;

    static std::expected<TGUser, JsonError> fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const TGUser &) const = default;
};

struct TGChat {
    std::int64_t id = 0;
    QString type; // as the Bot API sends it: "private", "group", ...
    std::optional<QString> title;
    std::optional<QString> username;
    std::optional<QString> firstName;
    std::optional<QString> lastName;

    static std::expected<TGChat, JsonError> fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const TGChat &) const = default;
};

struct TGVoice {
    QString fileId;
    QString fileUniqueId;
    std::int64_t duration = 0; // seconds
    std::optional<QString> mimeType;
    std::optional<std::int64_t> fileSize;

    static std::expected<TGVoice, JsonError> fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const TGVoice &) const = default;
};

struct TGDocument {
    QString fileId;
    QString fileUniqueId;
    std::optional<QString> fileName;
    std::optional<QString> mimeType;
    std::optional<std::int64_t> fileSize;

    static std::expected<TGDocument, JsonError> fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const TGDocument &) const = default;
};

struct TGPhotoSize {
    QString fileId;
    QString fileUniqueId;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::optional<std::int64_t> fileSize;

    static std::expected<TGPhotoSize, JsonError> fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const TGPhotoSize &) const = default;
};

// The message a message replies to, one level deep: its own chat, date and reply
// are not read.
struct TGReplyOrigin {
    std::int64_t messageId = 0;
    std::optional<TGUser> from;
    std::optional<QString> text;
    std::optional<TGVoice> voice;
    std::optional<QList<TGPhotoSize>> photo;
    std::optional<TGDocument> document;
    std::optional<QString> caption;

    static std::expected<TGReplyOrigin, JsonError> fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const TGReplyOrigin &) const = default;
};

struct TGMessage {
    std::int64_t messageId = 0;
    std::optional<TGUser> from;
    // Set when the message was sent on behalf of a chat (an anonymous group
    // admin, a channel); `from` is then a placeholder user.
    std::optional<TGChat> senderChat;
    TGChat chat;
    std::int64_t date = 0; // Unix time, seconds
    std::optional<QString> text;
    std::optional<TGVoice> voice;
    std::optional<QList<TGPhotoSize>> photo; // every size Telegram offers
    std::optional<TGDocument> document;
    std::optional<QString> caption;
    std::optional<TGReplyOrigin> replyToMessage;

    static std::expected<TGMessage, JsonError> fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const TGMessage &) const = default;
};

// A press of an inline keyboard button.
struct TGCallbackQuery {
    QString id;
    TGUser from;
    std::optional<TGMessage> message; // the message that carried the keyboard
    std::optional<QString> data;      // the button's callback data as sent

    static std::expected<TGCallbackQuery, JsonError> fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const TGCallbackQuery &) const = default;
};

// Any other kind of update decodes with both optionals absent.
struct TGUpdate {
    std::int64_t updateId = 0;
    std::optional<TGMessage> message;
    std::optional<TGCallbackQuery> callbackQuery;

    static std::expected<TGUpdate, JsonError> fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const TGUpdate &) const = default;
};

// What getFile returns; without filePath the file cannot be fetched.
struct TGFile {
    QString fileId;
    QString fileUniqueId;
    std::optional<std::int64_t> fileSize;
    std::optional<QString> filePath;

    static std::expected<TGFile, JsonError> fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const TGFile &) const = default;
};

// getWebhookInfo's answer, the fields the bot reads.
struct TGWebhookInfo {
    QString url; // empty when no webhook is set
    std::int64_t pendingUpdateCount = 0;

    static std::expected<TGWebhookInfo, JsonError> fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const TGWebhookInfo &) const = default;
};

struct TGInlineKeyboardButton {
    QString text;
    std::optional<QString> callbackData;
    std::optional<QString> url;

    static std::expected<TGInlineKeyboardButton, JsonError> fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const TGInlineKeyboardButton &) const = default;
};

struct TGInlineKeyboardMarkup {
    QList<QList<TGInlineKeyboardButton>> inlineKeyboard; // rows of buttons

    static std::expected<TGInlineKeyboardMarkup, JsonError> fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const TGInlineKeyboardMarkup &) const = default;
};

struct TGResponseParameters {
    std::optional<std::int64_t> retryAfter; // seconds to wait

    static std::expected<TGResponseParameters, JsonError> fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const TGResponseParameters &) const = default;
};

// How a result type is read and written inside the envelope. Records use their
// own fromJson/toJson; Boolean and lists are specialised below.
template<typename T>
struct TGCodec {
    static std::expected<T, JsonError> decode(const Json &json) { return T::fromJson(json); }
    static Json encode(const T &value) { return value.toJson(); }
};

template<>
struct TGCodec<bool> {
    static std::expected<bool, JsonError> decode(const Json &json);
    static Json encode(bool value) { return Json(value); }
};

template<typename T>
struct TGCodec<QList<T>> {
    static std::expected<QList<T>, JsonError> decode(const Json &json)
    {
        if (!json.is_array())
            return std::unexpected(JsonError{QStringLiteral("expected an array")});
        QList<T> out;
        out.reserve(qsizetype(json.size()));
        for (const Json &element : json) {
            auto value = TGCodec<T>::decode(element);
            if (!value)
                return std::unexpected(value.error());
            out.append(std::move(*value));
        }
        return out;
    }
    static Json encode(const QList<T> &values)
    {
        Json out = Json::array();
        for (const T &value : values)
            out.push_back(TGCodec<T>::encode(value));
        return out;
    }
};

namespace TGDecoding {
// A member that must be an object when present.
std::expected<void, JsonError> requireObject(const Json &json, std::string_view what);
// The member `key`, or nullptr when it is missing or null.
const Json *member(const Json &object, std::string_view key);
} // namespace TGDecoding

// The envelope of every Bot API response. Members are read and written in the
// order "ok", "result", "description", "parameters", "error_code".
template<typename T>
struct TGResponse {
    bool ok = false;
    std::optional<T> result;
    std::optional<QString> description;
    std::optional<std::int64_t> errorCode;
    std::optional<TGResponseParameters> parameters;

    static std::expected<TGResponse, JsonError> fromJson(const Json &json)
    {
        if (auto object = TGDecoding::requireObject(json, "the response"); !object)
            return std::unexpected(object.error());
        TGResponse response;
        auto ok = JsonRead::requiredBool(json, "ok");
        if (!ok)
            return std::unexpected(ok.error());
        response.ok = *ok;
        if (const Json *result = TGDecoding::member(json, "result")) {
            auto decoded = TGCodec<T>::decode(*result);
            if (!decoded)
                return std::unexpected(JsonError{QStringLiteral("result: ") + decoded.error().message});
            response.result = std::move(*decoded);
        }
        auto description = JsonRead::optionalString(json, "description");
        if (!description)
            return std::unexpected(description.error());
        response.description = std::move(*description);
        if (const Json *parameters = TGDecoding::member(json, "parameters")) {
            auto decoded = TGResponseParameters::fromJson(*parameters);
            if (!decoded)
                return std::unexpected(JsonError{QStringLiteral("parameters: ") + decoded.error().message});
            response.parameters = std::move(*decoded);
        }
        auto errorCode = JsonRead::optionalInt(json, "error_code");
        if (!errorCode)
            return std::unexpected(errorCode.error());
        response.errorCode = *errorCode;
        return response;
    }

    // A whole response body: JSON text first, then the envelope.
    static std::expected<TGResponse, JsonError> decode(const QByteArray &body)
    {
        auto json = JsonRead::parse(body);
        if (!json)
            return std::unexpected(json.error());
        return fromJson(*json);
    }

    Json toJson() const
    {
        Json out = Json::object();
        out["ok"] = ok;
        if (result)
            out["result"] = TGCodec<T>::encode(*result);
        if (description)
            out["description"] = description->toStdString();
        if (parameters)
            out["parameters"] = parameters->toJson();
        if (errorCode)
            out["error_code"] = *errorCode;
        return out;
    }

    bool operator==(const TGResponse &) const = default;
};

} // namespace tessivane
