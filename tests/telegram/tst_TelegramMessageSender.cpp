// The live message sender against a real loopback Bot API, with its throttle on
// a manual clock.
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/engine/InlineKeyboards.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/telegram/TelegramBotClient.h"
#include "Tessivane/telegram/TelegramHTMLFormatter.h"
#include "Tessivane/telegram/TelegramMessageSender.h"
#include "Tessivane/telegram/TelegramSendBudget.h"

#include "support/FakeBotApiServer.h"
#include "support/TestSupport.h"

#include <QTest>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

const QString kToken = QStringLiteral("123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQ");
constexpr std::int64_t kChat = -1001234567890;
// Man, woman, girl, boy joined by zero-width joiners: 7 code points, 11 UTF-16 units.
const QString kFamily = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");

QString js(const Json &value)
{
    return QString::fromStdString(value.dump());
}

QString str(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QStringLiteral("<not text>");
}

} // namespace

class TestTelegramMessageSender : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void blankFirstDeltaIsDropped();
    void quickDeltasAreGatheredIntoOneDeferredEdit();
    void lateDeltaEditsAtOnceAndCancelsDeferredEdit();
    void overflow_data();
    void overflow();
    void familyEmojiSplitAtClusterBoundaries();
    void finalizeWithKeyboardWaitsForDeferredEdit();
    void finalizeWithoutLiveMessageSendsNothing();
    void replaceTextIsShownByFinalize();
    void clearDuringPendingFlushStopsIt();
    void deleteLiveMessage();
    void failedEditKeepsTheText();
    void rateLimitHoldsEveryRequestOfTheChat();
    void failedSendOfTheRestIsKept();
    void sendersSharingCooldownsWaitForEachOthers429();
    void oddRetryAfterHoldsTheChat_data();
    void oddRetryAfterHoldsTheChat();
    void blankTailIsNeverSent();
    void deletedLiveMessageIsReplaced();
    void replacementCarriesTextNotYetShown_data();
    void replacementCarriesTextNotYetShown();
    void textShowingNothingIsNeverSent();
    void stopEndsCooldownWaits();
    void plainEditWaitsOutTheChatAndCounts();
    void cooldownsLastOnlyWhileTheyRun_data();
    void cooldownsLastOnlyWhileTheyRun();
    void codeSpansReachTheUserWhole_data();
    void codeSpansReachTheUserWhole();
    void refusedHtmlGoesOutAsPlainText_data();
    void refusedHtmlGoesOutAsPlainText();
    void standAloneMessageCarriesKeyboard();

private:
    QList<RecordedRequest> sends() const { return m_server->requests(QStringLiteral("sendMessage")); }
    QList<RecordedRequest> edits() const { return m_server->requests(QStringLiteral("editMessageText")); }
    void stream(const QString &delta)
    {
        auto result = await(m_sender->streamText(kChat, delta));
        QVERIFY2(result.has_value(), qPrintable(result ? QString() : result.error().description()));
    }

    std::unique_ptr<FakeBotApiServer> m_server;
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<ScopedClockOverride> m_useClock;
    std::unique_ptr<TelegramMessageSender> m_sender;
    std::int64_t m_nextMessageId = 100;
};

void TestTelegramMessageSender::init()
{
    m_nextMessageId = 100;
    m_server = std::make_unique<FakeBotApiServer>();
    QVERIFY(m_server->listen());
    qputenv("TELEGRAM_API_URL", m_server->baseUrl().toUtf8());
    // Each sent message gets the next id; edits answer with the edited message.
    auto message = [this](const RecordedRequest &request, std::int64_t id) {
        Json result = Json::object();
        result["message_id"] = id;
        result["chat"] = Json{{"id", request.params.value("chat_id", Json(0))}, {"type", "supergroup"}};
        result["date"] = 1700000000;
        result["text"] = request.params.value("text", Json(""));
        return FakeReply::ok(result);
    };
    m_server->setHandler(QStringLiteral("sendMessage"),
                         [this, message](const RecordedRequest &r) { return message(r, m_nextMessageId++); });
    m_server->setHandler(QStringLiteral("editMessageText"), [message](const RecordedRequest &r) {
        return message(r, r.params.value("message_id", Json(0)).get<std::int64_t>());
    });
    m_clock = std::make_unique<ManualClock>();
    m_useClock = std::make_unique<ScopedClockOverride>(*m_clock);
    auto client = TelegramBotClient::create(kToken, std::make_shared<NetworkAccessFetcher>());
    QVERIFY(client);
    m_sender = std::make_unique<TelegramMessageSender>(*client);
}

void TestTelegramMessageSender::cleanup()
{
    m_sender.reset();
    m_useClock.reset();
    m_clock.reset();
    m_server.reset();
}

void TestTelegramMessageSender::blankFirstDeltaIsDropped()
{
    stream(QStringLiteral("\n"));
    QCOMPARE(m_server->requests().size(), 0);
    QVERIFY(!m_sender->liveMessage(kChat));

    stream(QStringLiteral("**Hello**"));
    QCOMPARE(sends().size(), 1);
    const Json params = sends()[0].params;
    QCOMPARE(js(params.value("chat_id", Json())), js(Json(kChat)));
    QCOMPARE(str(params.value("text", Json())), TelegramHTMLFormatter::format(QStringLiteral("**Hello**")));
    QCOMPARE(str(params.value("parse_mode", Json())), QStringLiteral("HTML"));
    QVERIFY(!params.contains("reply_markup"));
    // The Markdown is stored, not the HTML.
    QCOMPARE(m_sender->liveMessage(kChat)->text, QStringLiteral("**Hello**"));
    QCOMPARE(m_sender->liveMessage(kChat)->messageId, std::int64_t(100));
}

void TestTelegramMessageSender::quickDeltasAreGatheredIntoOneDeferredEdit()
{
    stream(QStringLiteral("one"));
    m_clock->advance(200ms);
    stream(QStringLiteral(" two"));
    m_clock->advance(200ms);
    stream(QStringLiteral(" three"));
    QVERIFY(m_sender->liveMessage(kChat)->hasPendingFlush);
    QCOMPARE(m_clock->pendingSleepers(), 1);

    m_clock->advance(499ms);
    QTest::qWait(30);
    QCOMPARE(edits().size(), 0);
    m_clock->advance(1ms);
    QTRY_COMPARE(edits().size(), 1);
    QCOMPARE(str(edits()[0].params.value("text", Json())), QStringLiteral("one two three"));
    QCOMPARE(js(edits()[0].params.value("message_id", Json())), js(Json(100)));
    QTRY_VERIFY(!m_sender->liveMessage(kChat)->hasPendingFlush);

    // The deferred edit counts as the last edit: a delta 0.2 s after it waits again.
    m_clock->advance(200ms);
    stream(QStringLiteral(" four"));
    QCOMPARE(edits().size(), 1);
    QVERIFY(m_sender->liveMessage(kChat)->hasPendingFlush);
}

void TestTelegramMessageSender::lateDeltaEditsAtOnceAndCancelsDeferredEdit()
{
    stream(QStringLiteral("one"));
    m_clock->advance(200ms);
    stream(QStringLiteral(" two"));
    m_clock->advance(400ms);
    // 0.6 s after the send: shown at once, everything so far.
    stream(QStringLiteral(" three"));
    QCOMPARE(edits().size(), 1);
    QCOMPARE(str(edits()[0].params.value("text", Json())), QStringLiteral("one two three"));
    m_clock->advance(2s);
    QTest::qWait(30);
    QCOMPARE(edits().size(), 1);
}

void TestTelegramMessageSender::overflow_data()
{
    QTest::addColumn<int>("firstLength");
    QTest::addColumn<int>("secondLength");
    QTest::addColumn<QList<int>>("sentLengths");   // every sendMessage, in order
    QTest::addColumn<QList<int>>("editedLengths"); // every edit, in order
    QTest::addColumn<int>("liveLength");
    QTest::newRow("4000 then 100") << 4000 << 100 << QList<int>{4000, 4} << QList<int>{4096} << 4;
    // The edit repeats the shown text; Telegram calls that "not modified", which is fine.
    QTest::newRow("4096 then 1") << 4096 << 1 << QList<int>{4096, 1} << QList<int>{4096} << 1;
    QTest::newRow("10000 at once") << 10000 << 0 << QList<int>{4096, 4096, 1808} << QList<int>{} << 1808;
    QTest::newRow("4096 fits") << 4096 << 0 << QList<int>{4096} << QList<int>{} << 4096;
}

void TestTelegramMessageSender::overflow()
{
    QFETCH(int, firstLength);
    QFETCH(int, secondLength);
    QFETCH(QList<int>, sentLengths);
    QFETCH(QList<int>, editedLengths);
    QFETCH(int, liveLength);
    stream(QString(firstLength, u'a'));
    m_clock->advance(1s);
    if (secondLength > 0)
        stream(QString(secondLength, u'b'));

    QList<int> sent, edited;
    for (const auto &r : sends())
        sent << int(str(r.params.value("text", Json())).size());
    for (const auto &r : edits())
        edited << int(str(r.params.value("text", Json())).size());
    QCOMPARE(sent, sentLengths);
    QCOMPARE(edited, editedLengths);
    // An edit that shows what is shown already is refused by the service itself.
    if (firstLength == 4096 && secondLength > 0)
        QVERIFY(edits().constFirst().notModified);
    const auto live = m_sender->liveMessage(kChat);
    QVERIFY(live);
    QCOMPARE(live->text.size(), liveLength);
    QCOMPARE(live->messageId, std::int64_t(100 + sentLengths.size() - 1));
}

void TestTelegramMessageSender::familyEmojiSplitAtClusterBoundaries()
{
    // 4096 user-perceived characters but 45056 UTF-16 units: Telegram counts the
    // units, so the text is cut, and only between whole emoji.
    const QString text = kFamily.repeated(4096);
    stream(text);
    QString joined;
    for (const auto &r : sends()) {
        const QString chunk = str(r.params.value("text", Json()));
        QVERIFY(chunk.size() <= 4096);
        QVERIFY(!chunk.isEmpty());
        QCOMPARE(chunk.size() % kFamily.size(), 0);
        QVERIFY(chunk.startsWith(kFamily));
        joined += chunk;
    }
    QCOMPARE(joined, text);
    QCOMPARE(sends().size(), 12); // 11 x 372 emoji, then 4
    QCOMPARE(m_sender->liveMessage(kChat)->text, kFamily.repeated(4));

    // Within the unit limit, a short text of emoji stays whole.
    QCOMPARE(TelegramMessageSender::fittingPrefixLength(kFamily.repeated(372)), qsizetype(4092));
}

void TestTelegramMessageSender::finalizeWithKeyboardWaitsForDeferredEdit()
{
    stream(QStringLiteral("Done"));
    m_clock->advance(100ms);
    stream(QStringLiteral(" *now*"));
    QVERIFY(m_sender->liveMessage(kChat)->hasPendingFlush);

    const auto keyboard = sessionControlsKeyboard(QStringLiteral("claude-opus-4-6"));
    QVERIFY(await(m_sender->finalize(kChat, keyboard)));
    QCOMPARE(edits().size(), 1);
    const Json params = edits()[0].params;
    QCOMPARE(str(params.value("text", Json())), TelegramHTMLFormatter::format(QStringLiteral("Done *now*")));
    QCOMPARE(str(params.value("parse_mode", Json())), QStringLiteral("HTML"));
    QCOMPARE(js(Json::parse(params.value("reply_markup", Json("null")).get<std::string>())), js(keyboard.toJson()));
    QVERIFY(!m_sender->liveMessage(kChat));

    // The cancelled deferred edit never lands after the final one.
    m_clock->advance(1s);
    QTest::qWait(30);
    QCOMPARE(edits().size(), 1);
}

void TestTelegramMessageSender::finalizeWithoutLiveMessageSendsNothing()
{
    QVERIFY(await(m_sender->finalize(kChat)));
    auto deleted = await(m_sender->deleteLiveMessage(kChat));
    QVERIFY(deleted);
    QCOMPARE(*deleted, false);
    QCOMPARE(m_server->requests().size(), 0);
}

void TestTelegramMessageSender::replaceTextIsShownByFinalize()
{
    stream(QStringLiteral("<<REACT:👍>>\nAnswer"));
    m_clock->advance(100ms);
    stream(QStringLiteral(" more"));
    m_sender->replaceText(kChat, QStringLiteral("Answer more"));
    QVERIFY(!m_sender->liveMessage(kChat)->hasPendingFlush);
    QCOMPARE(m_server->requests().size(), 1);
    QVERIFY(await(m_sender->finalize(kChat)));
    QCOMPARE(edits().size(), 1);
    QCOMPARE(str(edits()[0].params.value("text", Json())), QStringLiteral("Answer more"));
    QVERIFY(!edits()[0].params.contains("reply_markup"));
}

void TestTelegramMessageSender::clearDuringPendingFlushStopsIt()
{
    stream(QStringLiteral("first"));
    m_clock->advance(100ms);
    stream(QStringLiteral(" second"));
    m_sender->clear(kChat);
    QVERIFY(!m_sender->liveMessage(kChat));
    m_clock->advance(2s);
    QTest::qWait(30);
    QCOMPARE(edits().size(), 0);
    // The next delta starts a new message.
    stream(QStringLiteral("again"));
    QCOMPARE(sends().size(), 2);
    QCOMPARE(m_sender->liveMessage(kChat)->messageId, std::int64_t(101));
}

void TestTelegramMessageSender::deleteLiveMessage()
{
    stream(QStringLiteral("thinking"));
    auto deleted = await(m_sender->deleteLiveMessage(kChat));
    QVERIFY(deleted);
    QCOMPARE(*deleted, true);
    const auto requests = m_server->requests(QStringLiteral("deleteMessage"));
    QCOMPARE(requests.size(), 1);
    QCOMPARE(js(requests[0].params), js(Json{{"chat_id", kChat}, {"message_id", 100}}));
    QVERIFY(!m_sender->liveMessage(kChat));

    // A refused deletion keeps the message.
    stream(QStringLiteral("again"));
    m_server->enqueueReply(QStringLiteral("deleteMessage"),
                           FakeReply::apiError(400, QStringLiteral("Bad Request: message can't be deleted")));
    auto refused = await(m_sender->deleteLiveMessage(kChat));
    QVERIFY(!refused);
    QCOMPARE(refused.error().code(), std::int64_t(400));
    QVERIFY(m_sender->liveMessage(kChat));
}

void TestTelegramMessageSender::failedEditKeepsTheText()
{
    stream(QStringLiteral("kept"));
    m_clock->advance(1s);
    m_server->enqueueReply(QStringLiteral("editMessageText"), FakeReply::serverError(502, "Bad Gateway"));
    // Not an error for the caller: nothing was lost, and trying the delta
    // again would show it twice.
    stream(QStringLiteral(" also kept"));
    QCOMPARE(m_sender->liveMessage(kChat)->text, QStringLiteral("kept also kept"));
    m_clock->advance(1s);
    stream(QStringLiteral("!"));
    QCOMPARE(edits().last().visibleText, QStringLiteral("kept also kept!"));
}

// Telegram's retry_after holds the whole chat: later deltas wait as one
// deferred edit, a new message waits, and the time is the clock's.
void TestTelegramMessageSender::rateLimitHoldsEveryRequestOfTheChat()
{
    stream(QStringLiteral("one"));
    m_clock->advance(1s);
    m_server->enqueueReply(QStringLiteral("editMessageText"), FakeReply::rateLimited(3));
    stream(QStringLiteral(" two"));
    QCOMPARE(edits().size(), 1);
    m_clock->advance(1s);
    stream(QStringLiteral(" three"));
    QVERIFY(m_sender->liveMessage(kChat)->hasPendingFlush);
    m_clock->advance(1500ms);
    QTest::qWait(30);
    QCOMPARE(edits().size(), 1);
    m_clock->advance(500ms); // three seconds after the 429
    QTRY_COMPARE(edits().size(), 2);
    QCOMPARE(edits().last().visibleText, QStringLiteral("one two three"));

    // A stand-alone message waits out a 429 of its own chat too.
    m_server->enqueueReply(QStringLiteral("sendMessage"), FakeReply::rateLimited(2));
    QVERIFY(!await(m_sender->sendMessage(kChat, QStringLiteral("first try"))));
    bool done = false;
    [](TelegramMessageSender *sender, bool &done) -> QCoro::Task<> {
        co_await sender->sendMessage(kChat, QStringLiteral("second try"));
        done = true;
    }(m_sender.get(), done);
    QTest::qWait(50);
    QVERIFY(!done);
    m_clock->advance(2s);
    QTRY_VERIFY(done);
    QCOMPARE(sends().last().visibleText, QStringLiteral("second try"));
}

// Past the limit the rest goes to a new message; when that send fails the
// rest stays with the full message, and no word is shown twice.
void TestTelegramMessageSender::failedSendOfTheRestIsKept()
{
    stream(QString(4000, u'a'));
    m_clock->advance(1s);
    m_server->enqueueReply(QStringLiteral("sendMessage"), FakeReply::serverError(502, "Bad Gateway"));
    stream(QStringLiteral(" ") + QString(200, u'b'));
    QCOMPARE(sends().size(), 2);
    QCOMPARE(m_sender->liveMessage(kChat)->messageId, std::int64_t(100));
    m_clock->advance(1s);
    stream(QStringLiteral("c"));
    QCOMPARE(sends().size(), 3);
    QCOMPARE(sends().last().visibleText, QString(105, u'b') + u'c');
    QCOMPARE(edits().size(), 2);
    QCOMPARE(edits()[0].visibleText->size(), qsizetype(4096));
    // The full message again, as shown already: the service answers "message is
    // not modified", which the sender takes for done.
    QCOMPARE(edits()[1].visibleText->size(), qsizetype(4096));
    QVERIFY(edits()[1].notModified);
    QCOMPARE(m_sender->liveMessage(kChat)->text, QString(105, u'b') + u'c');
}

// A 429 that one sender meets holds back the other; a reply finished while
// its rest is still refused says that Telegram only asked to wait.
void TestTelegramMessageSender::sendersSharingCooldownsWaitForEachOthers429()
{
    auto client = TelegramBotClient::create(kToken, std::make_shared<NetworkAccessFetcher>());
    QVERIFY(client);
    const std::shared_ptr<TelegramMessageSender> other = m_sender->sharingCooldowns(*client);
    stream(QString(4000, u'a'));
    m_clock->advance(1s);
    m_server->enqueueReply(QStringLiteral("sendMessage"), FakeReply::rateLimited(3));
    m_server->enqueueReply(QStringLiteral("sendMessage"), FakeReply::rateLimited(3));
    stream(QStringLiteral(" ") + QString(200, u'b'));
    QCOMPARE(sends().size(), 2);
    QCOMPARE(other->cooldownLeft(kChat), std::chrono::nanoseconds(3s));
    QCOMPARE(other->cooldownLeft(kChat + 1), std::chrono::nanoseconds(0));

    std::optional<TelegramResult<void>> finished;
    [](TelegramMessageSender *sender, std::optional<TelegramResult<void>> &finished) -> QCoro::Task<> {
        finished = co_await sender->finalize(kChat);
    }(m_sender.get(), finished);
    QTRY_COMPARE(m_clock->pendingSleepers(), 1);
    QCOMPARE(sends().size(), 2);
    m_clock->advance(3s);
    QTRY_VERIFY(finished.has_value());
    QCOMPARE(sends().size(), 3);
    QVERIFY(!*finished);
    QCOMPARE(finished->error().kind(), TelegramError::Kind::rateLimited);
    QCOMPARE(finished->error().retryAfter(), 3);

    // The other sender's message waits for the chat too.
    bool sent = false;
    [](std::shared_ptr<TelegramMessageSender> sender, bool &sent) -> QCoro::Task<> {
        sent = bool(co_await sender->sendMessage(kChat, QStringLiteral("later")));
    }(other, sent);
    QTRY_COMPARE(m_clock->pendingSleepers(), 1);
    QCOMPARE(sends().size(), 3);
    m_clock->advance(3s);
    QTRY_VERIFY(sent);
    QCOMPARE(sends().last().visibleText, QStringLiteral("later"));
}

void TestTelegramMessageSender::oddRetryAfterHoldsTheChat_data()
{
    QTest::addColumn<QByteArray>("retryAfter");
    QTest::addColumn<bool>("longWait"); // else the shortest wait, a second
    QTest::newRow("0") << QByteArray("0") << false;
    QTest::newRow("negative") << QByteArray("-5") << false;
    QTest::newRow("past what nanoseconds hold") << QByteArray("100000000000") << true;
    QTest::newRow("the largest 64-bit number") << QByteArray("9223372036854775807") << true;
}

// Whatever retry_after a 429 names, the chat is held back, for at least a
// second and never for less than a long one asks.
void TestTelegramMessageSender::oddRetryAfterHoldsTheChat()
{
    QFETCH(QByteArray, retryAfter);
    QFETCH(bool, longWait);
    m_server->enqueueReply(QStringLiteral("sendMessage"),
                           FakeReply::raw(429, R"({"ok":false,"error_code":429,"description":"Too Many Requests",)"
                                               R"("parameters":{"retry_after":)" + retryAfter + "}}"));
    const auto sent = await(m_sender->sendMessage(kChat, QStringLiteral("first try")));
    QVERIFY(!sent);
    QCOMPARE(sent.error().kind(), TelegramError::Kind::rateLimited);
    if (longWait)
        QVERIFY(m_sender->cooldownLeft(kChat) > std::chrono::nanoseconds(std::chrono::hours(24 * 365)));
    else
        QCOMPARE(m_sender->cooldownLeft(kChat), std::chrono::nanoseconds(1s));
}

// Telegram refuses a blank text ("message text is empty").
void TestTelegramMessageSender::blankTailIsNeverSent()
{
    stream(QString(4096, u'a'));
    m_clock->advance(1s);
    stream(QStringLiteral("\n\n"));
    QCOMPARE(sends().size(), 1);
    m_clock->advance(1s);
    stream(QStringLiteral("next"));
    QCOMPARE(sends().size(), 2);
    QCOMPARE(str(sends().last().params.value("text", Json())), QStringLiteral("\n\nnext"));
    QCOMPARE(sends().last().visibleText, QStringLiteral("next"));
    QVERIFY(await(m_sender->finalize(kChat)));
}

void TestTelegramMessageSender::deletedLiveMessageIsReplaced()
{
    stream(QStringLiteral("first part"));
    m_server->deleteMessageInChat(kChat, 100);
    m_clock->advance(1s);
    stream(QStringLiteral(" second part"));
    QCOMPARE(sends().size(), 2);
    QCOMPARE(sends().last().visibleText, QStringLiteral("second part"));
    QCOMPARE(m_sender->liveMessage(kChat)->messageId, std::int64_t(101));
    m_clock->advance(1s);
    stream(QStringLiteral(" third"));
    QCOMPARE(edits().last().visibleText, QStringLiteral("second part third"));
    QCOMPARE(edits().size(), 2);

    // A deferred edit that finds the message gone leaves the next delta a new one.
    m_server->deleteMessageInChat(kChat, 101);
    m_clock->advance(100ms);
    stream(QStringLiteral(" fourth"));
    m_clock->advance(500ms);
    QTRY_COMPARE(m_sender->liveMessage(kChat)->messageId, std::int64_t(0));
    stream(QStringLiteral(" fifth"));
    QCOMPARE(sends().last().visibleText, QStringLiteral("fourth fifth"));
    QVERIFY(await(m_sender->finalize(kChat)));
}

// The user deletes the live message while text received for it is not yet
// shown (waiting as a deferred edit, or kept after a failed edit): the
// replacement message carries that text; what was shown is not repeated.
void TestTelegramMessageSender::replacementCarriesTextNotYetShown_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("visible");
    QTest::newRow("deferred edit finds it gone") << "deferred" << "second third";
    QTest::newRow("edit after a kept failure finds it gone") << "kept" << "second third";
    QTest::newRow("finalize finds it gone") << "finalize" << "second";
}

void TestTelegramMessageSender::replacementCarriesTextNotYetShown()
{
    QFETCH(QString, how);
    QFETCH(QString, visible);
    stream(QStringLiteral("first"));
    if (how == u"kept") {
        m_clock->advance(1s);
        m_server->enqueueReply(QStringLiteral("editMessageText"), FakeReply::serverError(502, "Bad Gateway"));
        stream(QStringLiteral(" second"));
        m_server->deleteMessageInChat(kChat, 100);
        m_clock->advance(1s);
        stream(QStringLiteral(" third"));
    } else {
        m_clock->advance(100ms);
        stream(QStringLiteral(" second")); // waits as a deferred edit
        m_server->deleteMessageInChat(kChat, 100);
        if (how == u"finalize") {
            QVERIFY(await(m_sender->finalize(kChat)));
        } else {
            m_clock->advance(500ms);
            QTRY_COMPARE(edits().size(), 1);
            QTest::qWait(30);
            m_clock->advance(1s);
            stream(QStringLiteral(" third"));
        }
    }
    QCOMPARE(sends().size(), 2);
    QCOMPARE(sends().last().visibleText, visible);
}

// Telegram refuses a text that shows nothing once parsed: a lone ">" is an
// empty quote. It waits for the text after it, which it may start.
void TestTelegramMessageSender::textShowingNothingIsNeverSent()
{
    stream(QStringLiteral(">"));
    QCOMPARE(m_server->requests().size(), 0);
    stream(QStringLiteral(" quoted"));
    QCOMPARE(sends().size(), 1);
    QCOMPARE(sends().last().visibleText, QStringLiteral("quoted"));
    QCOMPARE(sends().last().entities.size(), qsizetype(1));
    QVERIFY(await(m_sender->finalize(kChat)));

    // The rest past the limit.
    const qsizetype before = sends().size();
    stream(QString(4096, u'a'));
    m_clock->advance(1s);
    stream(QStringLiteral("\n>"));
    QCOMPARE(sends().size(), before + 1);
    m_clock->advance(1s);
    stream(QStringLiteral(" more"));
    QCOMPARE(sends().size(), before + 2);
    QCOMPARE(sends().last().visibleText, QStringLiteral("more"));
    // Nothing that showed nothing reached Telegram.
    for (const RecordedRequest &request : m_server->requests())
        QVERIFY2(!request.apiMethod.contains(u"Message") || request.visibleText, request.body.constData());
}

// A stopped bot sends nothing more: requests waiting out a 429 give up.
void TestTelegramMessageSender::stopEndsCooldownWaits()
{
    stream(QStringLiteral("one"));
    m_clock->advance(1s);
    m_server->enqueueReply(QStringLiteral("editMessageText"), FakeReply::rateLimited(3));
    stream(QStringLiteral(" two"));
    stream(QStringLiteral(" three")); // a deferred edit, waiting out the 429
    QVERIFY(m_sender->liveMessage(kChat)->hasPendingFlush);
    std::optional<TelegramResult<TGMessage>> waiting;
    [](TelegramMessageSender *sender, std::optional<TelegramResult<TGMessage>> &out) -> QCoro::Task<> {
        out = co_await sender->sendMessage(kChat, QStringLiteral("after the 429"));
    }(m_sender.get(), waiting);
    QTest::qWait(30);
    QVERIFY(!waiting);
    const qsizetype requestsBefore = m_server->requests().size();

    m_sender->stop();
    QTRY_VERIFY(waiting);
    QVERIFY(!*waiting);
    QVERIFY(waiting->error().isCancellation());
    m_clock->advance(5s);
    QTest::qWait(50);
    QCOMPARE(m_server->requests().size(), requestsBefore);
}

// An edit of a message other than the live one (a tool prompt's buttons
// taken off) goes as it stands, only once the chat's 429 has passed, counts in
// the chat's budget, holds the chat when it meets a 429 itself, and ends at
// its stop while it waits.
void TestTelegramMessageSender::plainEditWaitsOutTheChatAndCounts()
{
    const QString text = QStringLiteral("Tool request: <Bash> & **ls**\n\nAllowed");
    m_server->enqueueReply(QStringLiteral("sendMessage"), FakeReply::rateLimited(2));
    QVERIFY(!await(m_sender->sendMessage(kChat, QStringLiteral("refused"))));
    const int used = m_sender->budget().chatUse(kChat);
    std::optional<TelegramResult<void>> edited;
    [](TelegramMessageSender *sender, QString text, std::optional<TelegramResult<void>> &out) -> QCoro::Task<> {
        out = co_await sender->editPlainText(kChat, 42, text, TGInlineKeyboardMarkup{});
    }(m_sender.get(), text, edited);
    QTest::qWait(30);
    QVERIFY(!edited);
    QVERIFY(edits().isEmpty());
    m_clock->advance(2s);
    QTRY_VERIFY(edited);
    QVERIFY(*edited);
    QCOMPARE(edits().size(), 1);
    const Json params = edits()[0].params;
    QCOMPARE(str(params.value("text", Json())), text);
    QVERIFY(!params.contains("parse_mode"));
    QCOMPARE(js(Json::parse(params.value("reply_markup", Json("")).get<std::string>())),
             js(Json{{"inline_keyboard", Json::array()}}));
    QCOMPARE(m_sender->budget().chatUse(kChat), used + 1);

    // Its own 429 holds the chat; a stop while it waits ends it unsent.
    m_server->enqueueReply(QStringLiteral("editMessageText"), FakeReply::rateLimited(5));
    const auto refused = await(m_sender->editPlainText(kChat, 43, text, TGInlineKeyboardMarkup{}));
    QVERIFY(!refused && refused.error().kind() == TelegramError::Kind::rateLimited);
    QVERIFY(m_sender->cooldownLeft(kChat) > 4s);
    std::stop_source stop;
    edited.reset();
    [](TelegramMessageSender *sender, QString text, std::stop_token token,
       std::optional<TelegramResult<void>> &out) -> QCoro::Task<> {
        out = co_await sender->editPlainText(kChat, 44, text, TGInlineKeyboardMarkup{}, token);
    }(m_sender.get(), text, stop.get_token(), edited);
    QTest::qWait(30);
    QVERIFY(!edited);
    stop.request_stop();
    QTRY_VERIFY(edited);
    QVERIFY(!*edited && edited->error().isCancellation());
    m_clock->advance(10s);
    QTest::qWait(30);
    QCOMPARE(edits().size(), 2);
}

void TestTelegramMessageSender::cooldownsLastOnlyWhileTheyRun_data()
{
    QTest::addColumn<bool>("sentAgain"); // each refused chat is sent to again
    QTest::newRow("every chat sent to again") << true;
    QTest::newRow("chats never sent to again") << false;
}

// Many chats refused once with a 429 (strangers, say): once their waits are
// over the sender keeps nothing of them.
void TestTelegramMessageSender::cooldownsLastOnlyWhileTheyRun()
{
    QFETCH(bool, sentAgain);
    constexpr int kChats = 20;
    constexpr std::int64_t kLate = 999;
    // The first message to each chat is refused for a second; later ones go.
    auto refused = std::make_shared<std::set<std::int64_t>>();
    m_server->setHandler(QStringLiteral("sendMessage"), [this, refused](const RecordedRequest &r) {
        const std::int64_t chat = r.params.value("chat_id", Json(0)).get<std::int64_t>();
        if (refused->insert(chat).second)
            return FakeReply::rateLimited(1);
        Json result{{"message_id", m_nextMessageId++}, {"chat", {{"id", chat}, {"type", "private"}}},
                    {"date", 1700000000}, {"text", r.params.value("text", Json(""))}};
        return FakeReply::ok(result);
    });
    for (std::int64_t chat = 1; chat <= kChats; ++chat)
        QVERIFY(!await(m_sender->sendMessage(chat, QStringLiteral("first"))));
    QCOMPARE(m_sender->cooldownsKept(), qsizetype(kChats));

    int delivered = 0;
    const auto sendAgain = [&delivered](TelegramMessageSender *sender, std::int64_t chat) -> QCoro::Task<> {
        if (co_await sender->sendMessage(chat, QStringLiteral("again")))
            ++delivered;
    };
    if (sentAgain) {
        for (std::int64_t chat = 1; chat <= kChats; ++chat)
            sendAgain(m_sender.get(), chat);
        QTRY_COMPARE(m_clock->pendingSleepers(), kChats);
        m_clock->advance(1s);
        QTRY_COMPARE(delivered, kChats);
    } else {
        // Their waits pass; one more chat is refused, and later sent to.
        m_clock->advance(2s);
        QVERIFY(!await(m_sender->sendMessage(kLate, QStringLiteral("first"))));
        QCOMPARE(m_sender->cooldownsKept(), qsizetype(1));
        sendAgain(m_sender.get(), kLate);
        QTRY_COMPARE(m_clock->pendingSleepers(), 1);
        m_clock->advance(1s);
        QTRY_COMPARE(delivered, 1);
    }
    QCOMPARE(m_sender->cooldownsKept(), qsizetype(0));
}

// What the user reads after Telegram has parsed the HTML.
void TestTelegramMessageSender::codeSpansReachTheUserWhole_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("visible");
    QTest::newRow("dunder") << "call `__init__` first" << "call __init__ first";
    QTest::newRow("star in SQL") << "run `SELECT * FROM t` now" << "run SELECT * FROM t now";
    QTest::newRow("two pointer spans") << "`char *p` and `int *q`" << "char *p and int *q";
    QTest::newRow("strike and bold marks") << "`a ~~b~~ **c**` done" << "a ~~b~~ **c** done";
    QTest::newRow("link syntax") << "`[x](y)` is a link" << "[x](y) is a link";
}

void TestTelegramMessageSender::codeSpansReachTheUserWhole()
{
    QFETCH(QString, markdown);
    QFETCH(QString, visible);
    stream(markdown);
    QCOMPARE(sends().size(), 1);
    // Sent once as HTML, and accepted.
    QCOMPARE(str(sends()[0].params.value("parse_mode", Json())), QStringLiteral("HTML"));
    QCOMPARE(sends()[0].visibleText, visible);
}

void TestTelegramMessageSender::refusedHtmlGoesOutAsPlainText_data()
{
    QTest::addColumn<QString>("method");
    QTest::newRow("send") << "sendMessage";
    QTest::newRow("edit") << "editMessageText";
}

void TestTelegramMessageSender::refusedHtmlGoesOutAsPlainText()
{
    QFETCH(QString, method);
    const QString markdown = QStringLiteral("**a _b** c_ <x>");
    if (method == u"editMessageText") {
        stream(QStringLiteral("start "));
        m_clock->advance(1s);
    }
    m_server->enqueueReply(method, FakeReply::apiError(400, QStringLiteral("Bad Request: can't parse entities: "
                                                                           "Can't find end tag corresponding to start tag \"b\"")));
    const int before = int(m_server->requests(method).size());
    stream(method == u"editMessageText" ? markdown : QStringLiteral("start ") + markdown);
    const auto requests = m_server->requests(method);
    QCOMPARE(requests.size(), before + 2);
    QCOMPARE(str(requests[before].params.value("parse_mode", Json())), QStringLiteral("HTML"));
    // The second try has no parse mode and the Markdown as it came.
    QVERIFY(!requests[before + 1].params.contains("parse_mode"));
    QCOMPARE(str(requests[before + 1].params.value("text", Json())), QStringLiteral("start ") + markdown);
    QCOMPARE(m_sender->liveMessage(kChat)->text, QStringLiteral("start ") + markdown);
}

void TestTelegramMessageSender::standAloneMessageCarriesKeyboard()
{
    stream(QStringLiteral("live"));
    auto sent = await(m_sender->sendMessage(kChat, QStringLiteral("Pick one"), modelPickerKeyboard(QString())));
    QVERIFY(sent);
    QCOMPARE(sent->messageId, std::int64_t(101));
    const Json params = sends().last().params;
    QCOMPARE(js(Json::parse(params.value("reply_markup", Json("null")).get<std::string>())),
             js(modelPickerKeyboard(QString()).toJson()));
    // The live message is untouched.
    QCOMPARE(m_sender->liveMessage(kChat)->messageId, std::int64_t(100));
}

QTEST_GUILESS_MAIN(TestTelegramMessageSender)
#include "tst_TelegramMessageSender.moc"
