/*
 * Pins down how Telegram JSON becomes typed values and goes back again. Small literal texts go
 * through the decoders, which return either a value or an error with a message, and the tests
 * check both which shapes are accepted and what the accepted ones hold. Decoding is strict about
 * types and required members, lenient about unknown keys, and treats null in an optional member as
 * absence. The encoding tests run the other way, from structs to text, and the round trip joins
 * the two directions.
 */
#include "Tessivane/telegram/TelegramTypes.h"

#include <QTest>

using namespace tessivane;

namespace {

Json parse(const char *text)
{
    return Json::parse(text);
}

// Comparison that ignores key order, which carries no meaning on the wire.
bool sameJson(const Json &a, const char *expected)
{
    // Reparsing as plain nlohmann::json sorts the keys of each object, which is what makes the
    // order drop out. The order of array elements still counts, so swapped keyboard buttons would
    // compare unequal.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(expected);
}

// A whole member, key included, without a comma on either side: whoever splices it in supplies the
// commas and braces.
const char *kChat = R"("chat":{"id":1,"type":"private"})";

// The extra members must start with their own comma, or be empty, because they are pasted straight
// after the date. With `,"text":5` the result ends in `"date":1700000000,"text":5}`.
QByteArray messageWith(const char *members)
{
    // The first piece has to be a QByteArray: two plain char pointers cannot be added.
    return QByteArray(R"({"message_id":10,)") + kChat + R"(,"date":1700000000)" + members + "}";
}

} // namespace

class TestTelegramTypes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs each `_data` slot with the slot of the same name and runs the latter once per
    // row, so the two names must change together.
    void messageDecoding_data();
    void messageDecoding();
    void updatesResponseDecoding_data();
    void updatesResponseDecoding();
    void decodedValues();
    void idsBeyond32BitsAreExact_data();
    void idsBeyond32BitsAreExact();
    void envelopes();
    void encodingLeavesAbsentOptionalsOut();
    void roundTrip();
};

void TestTelegramTypes::messageDecoding_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");

    QTest::newRow("without from") << messageWith("") << true;
    QTest::newRow("without chat") << QByteArray(R"({"message_id":1,"date":2})") << false;
    QTest::newRow("without date") << QByteArray(R"({"message_id":1,"chat":{"id":1,"type":"private"}})") << false;
    // Null counts as absence, which a required member does not survive; the next row shows the
    // same null doing no harm to an optional one.
    QTest::newRow("chat null") << QByteArray(R"({"message_id":1,"chat":null,"date":2})") << false;
    QTest::newRow("text null is absent") << messageWith(R"(,"text":null)") << true;
    QTest::newRow("text a number") << messageWith(R"(,"text":5)") << false;
    QTest::newRow("message_id as string") << QByteArray(R"({"message_id":"42",)") + kChat + R"(,"date":1})" << false;
    QTest::newRow("message_id fractional") << QByteArray(R"({"message_id":4.5,)") + kChat + R"(,"date":1})" << false;
    // A number is judged by its value, not its spelling: 42.0 is whole and passes, while 4.5 above
    // would have to be rounded and fails.
    QTest::newRow("message_id whole float") << QByteArray(R"({"message_id":42.0,)") + kChat + R"(,"date":1})" << true;
    // This is 2^63, one more than a signed 64-bit integer holds. It must be refused, not wrapped
    // round to a negative id.
    QTest::newRow("message_id beyond 64 bits") << QByteArray(R"({"message_id":9223372036854775808,)") + kChat + R"(,"date":1})" << false;
    QTest::newRow("Message_Id is another key") << QByteArray(R"({"Message_Id":42,)") + kChat + R"(,"date":1})" << false;
    QTest::newRow("unknown keys ignored") << messageWith(R"(,"sticker":{"x":1},"entities":[])") << true;
    QTest::newRow("photo empty array") << messageWith(R"(,"photo":[])") << true;
    // The second element has nothing but a file_id. One bad element fails the whole message; it is
    // not dropped from the list.
    QTest::newRow("photo one bad element") << messageWith(R"(,"photo":[{"file_id":"a","file_unique_id":"b","width":1,"height":1},{"file_id":"c"}])") << false;
    QTest::newRow("photo not an array") << messageWith(R"(,"photo":{})") << false;
    QTest::newRow("from missing is_bot") << messageWith(R"(,"from":{"id":1,"first_name":"A"})") << false;
    // Numbers are not taken for booleans, not even 0 or 1.
    QTest::newRow("is_bot as number") << messageWith(R"(,"from":{"id":1,"is_bot":0,"first_name":"A"})") << false;
    QTest::newRow("voice without duration") << messageWith(R"(,"voice":{"file_id":"a","file_unique_id":"b"})") << false;
    // The chat, the date and the inner reply would each fail if read as those of a full message.
    // That this decodes shows they are passed over in a reply, which also keeps nested replies
    // from recursing.
    QTest::newRow("reply reads one level")
        << messageWith(R"(,"reply_to_message":{"message_id":9,"reply_to_message":{"bogus":true},"chat":5,"date":"x"})") << true;
    // The id stays required in the reduced form a reply is read in.
    QTest::newRow("reply without message_id") << messageWith(R"(,"reply_to_message":{"text":"hi"})") << false;
    QTest::newRow("not an object") << QByteArray("[]") << false;
}

void TestTelegramTypes::messageDecoding()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, decodes);
    const auto message = TGMessage::fromJson(Json::parse(json.toStdString()));
    // The error is read just when decoding failed, since a decoded value has none to give.
    QVERIFY2(message.has_value() == decodes, message ? "decoded" : qPrintable(message.error().message));
}

void TestTelegramTypes::updatesResponseDecoding_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("updates"); // -1: the whole response fails

    QTest::newRow("empty result") << QByteArray(R"({"ok":true,"result":[]})") << 0;
    // The empty object would not pass as a message, yet the update counts: the key is ignored and
    // its update_id is enough.
    QTest::newRow("edited message only") << QByteArray(R"({"ok":true,"result":[{"update_id":5,"edited_message":{}}]})") << 1;
    // Update 5 is sound by itself, but the response gives no partial list: one malformed update
    // costs the caller all of them.
    QTest::newRow("callback without from fails the batch")
        << QByteArray(R"({"ok":true,"result":[{"update_id":5},{"update_id":6,"callback_query":{"id":"q"}}]})") << -1;
    // The closing text ends, in turn, the message, the update, the list and the envelope.
    QTest::newRow("message without date fails the batch")
        << (QByteArray(R"({"ok":true,"result":[{"update_id":5},{"update_id":6,"message":{"message_id":1,)") + kChat + "}}]}") << -1;
    QTest::newRow("result not a list") << QByteArray(R"({"ok":true,"result":{}})") << -1;
    QTest::newRow("no ok") << QByteArray(R"({"result":[]})") << -1;
    QTest::newRow("ok as string") << QByteArray(R"({"ok":"true","result":[]})") << -1;
    QTest::newRow("not JSON") << QByteArray("<html>Bad Gateway</html>") << -1;
    // Details of a refusal are checked as strictly as a result: a wrong type here makes the decode
    // fail, even though ok was readable.
    QTest::newRow("error_code as string") << QByteArray(R"({"ok":false,"error_code":"429"})") << -1;
    QTest::newRow("retry_after as string") << QByteArray(R"({"ok":false,"parameters":{"retry_after":"7"}})") << -1;
    QTest::newRow("description a number") << QByteArray(R"({"ok":false,"description":5})") << -1;
}

void TestTelegramTypes::updatesResponseDecoding()
{
    QFETCH(QByteArray, json);
    QFETCH(int, updates);
    const auto response = TGResponse<QList<TGUpdate>>::decode(json);
    if (updates < 0) {
        QVERIFY(!response);
        QVERIFY(!response.error().message.isEmpty());
        // A failed response holds no value, so the lines below must not be reached.
        return;
    }
    QVERIFY2(response, response ? "" : qPrintable(response.error().message));
    QCOMPARE(response->result->size(), updates);
}

void TestTelegramTypes::decodedValues()
{
    // The edited message lacks a chat and a date, so it would fail if it were decoded; the update
    // must come out with neither a message nor a callback query.
    const auto update = TGUpdate::fromJson(parse(R"({"update_id":77,"edited_message":{"message_id":1}})"));
    QVERIFY(update);
    QCOMPARE(update->updateId, 77);
    QVERIFY(!update->message && !update->callbackQuery);

    const auto message = TGMessage::fromJson(Json::parse(messageWith(
        R"(,"text":null,"photo":[],"caption":"c","reply_to_message":{"message_id":9,"text":"earlier","chat":{"id":2,"type":"group"}}, "from":{"id":3,"is_bot":false,"first_name":"Ann","username":null}, "voice":{"file_id":"v","file_unique_id":"vu","duration":4,"mime_type":"audio/ogg"}, "document":{"file_id":"d","file_unique_id":"du","file_name":"a.pdf","file_size":12})")
                                                              .toStdString()));
    QVERIFY2(message, message ? "" : qPrintable(message.error().message));
    QVERIFY(!message->text);
    // An empty array is not the same as no array: photo is set and empty, whereas the null text
    // above is unset.
    QVERIFY(message->photo.has_value());
    QVERIFY(message->photo->isEmpty());
    QCOMPARE(message->caption, QStringLiteral("c"));
    QCOMPARE(message->replyToMessage->messageId, 9);
    QCOMPARE(message->replyToMessage->text, QStringLiteral("earlier"));
    QCOMPARE(message->from->firstName, QStringLiteral("Ann"));
    QVERIFY(!message->from->username);
    QCOMPARE(message->voice->duration, 4);
    QCOMPARE(message->voice->mimeType, QStringLiteral("audio/ogg"));
    // A missing size stays unset and does not turn into 0.
    QVERIFY(!message->voice->fileSize);
    QCOMPARE(message->document->fileName, QStringLiteral("a.pdf"));
    QCOMPARE(message->document->fileSize, 12);
    QCOMPARE(message->chat.type, QStringLiteral("private"));

    const auto query = TGCallbackQuery::fromJson(
        Json::parse((R"({"id":"q1","from":{"id":3,"is_bot":false,"first_name":"A"},"data":"allow:x","message":)"
                     + messageWith("") + "}")
                        .toStdString()));
    QVERIFY(query);
    QCOMPARE(query->data, QStringLiteral("allow:x"));
    // The id 10 comes from messageWith, which shows that the nested message was really decoded.
    QCOMPARE(query->message->messageId, 10);

    const auto file = TGFile::fromJson(parse(R"({"file_id":"f","file_unique_id":"u"})"));
    QVERIFY(file);
    QVERIFY(!file->filePath);
    QVERIFY(!file->fileSize);
}

void TestTelegramTypes::idsBeyond32BitsAreExact_data()
{
    // The id is kept as text so that its digits reach the parser untouched. A detour through
    // double would show: it is exact up to 2^53 and would turn 9223372036854775807 into
    // 9223372036854775808.
    QTest::addColumn<QByteArray>("literal");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("supergroup") << QByteArray("-1001234567890") << qint64(-1001234567890);
    QTest::newRow("large user") << QByteArray("7012345678") << qint64(7012345678);
    QTest::newRow("int64 max") << QByteArray("9223372036854775807") << std::numeric_limits<qint64>::max();
    // Taken from numeric_limits because C++ has no literal for it: the minus sign would apply to
    // 9223372036854775808, which does not fit.
    QTest::newRow("int64 min") << QByteArray("-9223372036854775808") << std::numeric_limits<qint64>::min();
}

void TestTelegramTypes::idsBeyond32BitsAreExact()
{
    QFETCH(QByteArray, literal);
    QFETCH(qint64, expected);
    const auto chat = TGChat::fromJson(Json::parse(("{\"id\":" + literal + ",\"type\":\"supergroup\"}").toStdString()));
    QVERIFY(chat);
    QCOMPARE(chat->id, expected);
    const auto user = TGUser::fromJson(
        Json::parse(("{\"id\":" + literal + ",\"is_bot\":true,\"first_name\":\"B\"}").toStdString()));
    QVERIFY(user);
    QCOMPARE(user->id, expected);
}

void TestTelegramTypes::envelopes()
{
    // A refusal by the server is a successful decode with ok false, so callers have to check both.
    // The migrate_to_chat_id beside retry_after must not disturb the reading.
    const auto limited = TGResponse<bool>::decode(
        R"({"ok":false,"description":"Too Many Requests","error_code":429,"parameters":{"retry_after":7,"migrate_to_chat_id":5}})");
    QVERIFY(limited);
    QVERIFY(!limited->ok);
    QCOMPARE(limited->description, QStringLiteral("Too Many Requests"));
    QCOMPARE(limited->errorCode, 429);
    QCOMPARE(limited->parameters->retryAfter, 7);
    QVERIFY(!limited->result);

    const auto bare = TGResponse<bool>::decode(R"({"ok":false})");
    QVERIFY(bare);
    QVERIFY(!bare->result && !bare->description && !bare->errorCode && !bare->parameters);

    // Even with ok true the result may be unset, so it has to be checked before it is
    // dereferenced.
    for (const char *body : {R"({"ok":true})", R"({"ok":true,"result":null})"}) {
        const auto noResult = TGResponse<TGMessage>::decode(body);
        QVERIFY(noResult);
        QVERIFY(noResult->ok);
        QVERIFY(!noResult->result);
    }

    const auto boolean = TGResponse<bool>::decode(R"({"ok":true,"result":true})");
    // Compared with true on purpose: the result is optional, and testing it alone would say that
    // it is there, not what it holds.
    QVERIFY(boolean && boolean->result == true);
    for (const char *body : {R"({"ok":true,"result":1})", R"({"ok":true,"result":"true"})"}) {
        const auto wrong = TGResponse<bool>::decode(body);
        QVERIFY(!wrong);
    }

    const auto empty = TGResponse<QList<TGUpdate>>::decode(R"({"ok":true,"result":[]})");
    QVERIFY(empty && empty->result && empty->result->isEmpty());

    // Encoding writes the key table's order.
    TGResponse<bool> response;
    // The members are set in another order than they are expected in, so the output cannot merely
    // follow the assignments.
    response.ok = false;
    response.errorCode = 429;
    response.parameters = TGResponseParameters{7};
    response.description = QStringLiteral("d");
    const QByteArray inKeyOrder = R"({"ok":false,"description":"d","parameters":{"retry_after":7},"error_code":429})";
    // Compared byte for byte and not with sameJson, which would hide the order being tested. The
    // unset result leaves no key behind.
    QCOMPARE(QByteArray::fromStdString(response.toJson().dump()), inKeyOrder);
}

void TestTelegramTypes::encodingLeavesAbsentOptionalsOut()
{
    TGInlineKeyboardButton textOnly{QStringLiteral("Hi"), std::nullopt, std::nullopt};
    const QByteArray textOnlyJson = R"({"text":"Hi"})";
    QCOMPARE(QByteArray::fromStdString(textOnly.toJson().dump()), textOnlyJson);

    TGInlineKeyboardButton callback{QStringLiteral("Allow"), QStringLiteral("perm:allow:1"), std::nullopt};
    const QByteArray callbackJson = R"({"text":"Allow","callback_data":"perm:allow:1"})";
    QCOMPARE(QByteArray::fromStdString(callback.toJson().dump()), callbackJson);

    // The list of rows is not optional, so its key is written even when there are no rows.
    TGInlineKeyboardMarkup none;
    const QByteArray noRowsJson = R"({"inline_keyboard":[]})";
    QCOMPARE(QByteArray::fromStdString(none.toJson().dump()), noRowsJson);

    // From the outside in, the braces are the markup, its list of rows, and one row of two
    // buttons. The first button has callback data and no url, the second the reverse.
    TGInlineKeyboardMarkup keyboard{{{callback, TGInlineKeyboardButton{QStringLiteral("Docs"), std::nullopt,
                                                                       QStringLiteral("https://example.org")}}}};
    const char *keyboardJson =
        R"({"inline_keyboard":[[{"text":"Allow","callback_data":"perm:allow:1"},{"text":"Docs","url":"https://example.org"}]]})";
    QVERIFY(sameJson(keyboard.toJson(), keyboardJson));

    TGMessage message;
    message.messageId = 1;
    message.chat = TGChat{-100, QStringLiteral("group"), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    message.date = 2;
    // Set but empty, so it must appear as `[]`; the optionals left unset must not appear at all.
    message.photo = QList<TGPhotoSize>();
    const char *messageText = R"({"message_id":1,"chat":{"id":-100,"type":"group"},"date":2,"photo":[]})";
    QVERIFY(sameJson(message.toJson(), messageText));
}

void TestTelegramTypes::roundTrip()
{
    // The text mixes two-byte and four-byte UTF-8 characters, which have to survive the way into
    // QString and back.
    const QByteArray json = messageWith(
        R"(,"from":{"id":3,"is_bot":false,"first_name":"Ann","last_name":"Lee","username":"ann"},"text":"hé 🎉","photo":[{"file_id":"p","file_unique_id":"pu","width":90,"height":60,"file_size":100}],"reply_to_message":{"message_id":9,"caption":"c"})");
    const auto message = TGMessage::fromJson(Json::parse(json.toStdString()));
    QVERIFY(message);
    const auto again = TGMessage::fromJson(message->toJson());
    QVERIFY(again);
    QCOMPARE(*again, *message);
    // Comparing the two decoded messages is not enough: a member dropped on both passes would go
    // unnoticed. Comparing with the source text catches it.
    QVERIFY(sameJson(message->toJson(), json.constData()));

    // The second row has no buttons and must come back as an empty row, not vanish.
    TGInlineKeyboardMarkup keyboard{{{TGInlineKeyboardButton{QStringLiteral("a"), QStringLiteral("b"), std::nullopt}}, {}}};
    const auto decoded = TGInlineKeyboardMarkup::fromJson(keyboard.toJson());
    QVERIFY(decoded);
    QCOMPARE(*decoded, keyboard);
}

// Runs the tests without a GUI application. The moc file is included below because the Q_OBJECT
// class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestTelegramTypes)
#include "tst_TelegramTypes.moc"
