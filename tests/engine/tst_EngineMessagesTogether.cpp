// Messages that arrive together each reach the agent, end to end: the real
// BotOrchestrator against the loopback Bot API and the fake agent bridge under node.
// A turn whose agent has not yet begun on its prompt still counts as waiting, so a newer
// prompt takes it along; a batch of one chat's messages runs as one turn.
#include "Tessivane/base/Paths.h"
#include "Tessivane/voice/VoiceTranscribing.h"

#include "support/EngineHarness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kOwner = 111;
constexpr std::int64_t kGroup = -100555;

// The agent takes `pause` before it says anything, then echoes its prompt.
Json slowToAnswer(int pauseMs)
{
    return Json{{"start", Json::array({Json{{"sleep", pauseMs}}, line({{"type", "session_info"}, {"sessionId", "s-1"}}),
                                       Json{{"echoPrompt", true}}})}};
}

// As the real CLI: the session is named at once, the model answers later.
Json namesSessionThenSlow(int pauseMs)
{
    return Json{{"start", Json::array({line({{"type", "session_info"}, {"sessionId", "s-1"}}), Json{{"sleep", pauseMs}},
                                       Json{{"echoPrompt", true}}})}};
}

Json toolThenHang()
{
    return Json{{"start", Json::array({line({{"type", "tool_start"}, {"toolName", "Bash"}}), Json{{"hang", true}}})}};
}

Json documentMessage(std::int64_t updateId, const QString &fileId, const QString &name)
{
    return Json{{"update_id", updateId},
                {"message",
                 {{"message_id", updateId * 10},
                  {"from", {{"id", kOwner}, {"is_bot", false}, {"first_name", "Ann"}}},
                  {"chat", {{"id", kOwner}, {"type", "private"}}},
                  {"date", 1767000000},
                  {"document",
                   {{"file_id", fileId.toStdString()},
                    {"file_unique_id", "u-" + fileId.toStdString()},
                    {"file_name", name.toStdString()},
                    {"mime_type", "text/plain"},
                    {"file_size", 5}}}}}};
}

// Every file id is served from downloads/<id>.
void serveFiles(EngineHarness &h, const QStringList &ids)
{
    h.server().setHandler(QStringLiteral("getFile"), [](const RecordedRequest &request) {
        const std::string id = request.params.value("file_id", Json("")).get<std::string>();
        return FakeReply::ok(Json{{"file_id", id}, {"file_unique_id", "u-" + id}, {"file_path", "downloads/" + id}});
    });
    for (const QString &id : ids)
        h.server().setFile(QStringLiteral("downloads/") + id, QByteArray("hello"));
}

// The user messages the bridges received while they ran.
QStringList userMessages(const EngineHarness &h)
{
    QStringList texts;
    for (const Json &entry : h.bridgeRecord()) {
        if (entry.value("kind", "") != "stdin")
            continue;
        Json parsed = Json::parse(entry.value("line", ""), nullptr, false);
        if (!parsed.is_discarded() && parsed.value("type", "") == "user_message")
            texts << QString::fromStdString(parsed.dump());
    }
    return texts;
}

// The texts appear in `text`, in this order.
bool inOrder(const QString &text, const QStringList &parts)
{
    qsizetype from = 0;
    for (const QString &part : parts) {
        const qsizetype at = text.indexOf(part, from);
        if (at < 0)
            return false;
        from = at + part.size();
    }
    return true;
}

// Some reply the chat saw holds every text, in order.
bool answeredWithAll(EngineHarness &h, const QStringList &parts)
{
    const QStringList shown = h.sentTexts() + h.editedTexts();
    return std::any_of(shown.begin(), shown.end(), [&](const QString &t) { return inOrder(t, parts); });
}

Json voiceMessage(std::int64_t updateId, std::int64_t userId)
{
    return Json{{"update_id", updateId},
                {"message",
                 {{"message_id", updateId * 10},
                  {"from", {{"id", userId}, {"is_bot", false}, {"first_name", "Bo"}}},
                  {"chat", {{"id", userId}, {"type", "private"}}},
                  {"date", 1767000000},
                  {"voice", {{"file_id", "note1"}, {"file_unique_id", "u-note1"}, {"duration", 2}}}}}};
}

// Transcribing goes on until the bot stops.
class EndlessTranscriber : public VoiceTranscribing {
public:
    QCoro::Task<TranscriptionResult> transcribe(QByteArray, std::stop_token token, std::chrono::seconds) const override
    {
        ++*begun;
        co_await sleepFor(600s, token);
        co_return std::unexpected(TranscriptionError::other(QStringLiteral("stopped")));
    }
    std::shared_ptr<int> begun = std::make_shared<int>(0);
};

// When each console line was written, from the engine's start.
struct TimedConsole {
    QElapsedTimer clock;
    QList<std::pair<QString, qint64>> lines;

    RunningEngine &bot;

    explicit TimedConsole(RunningEngine &running)
        : bot(running)
    {
        clock.start();
        bot.engine->setOnOutput([this](QString line) {
            bot.console << line.chopped(1);
            lines.append({line.chopped(1), clock.elapsed()});
        });
    }
    // The engine's stop still writes lines.
    ~TimedConsole()
    {
        bot.engine->setOnOutput([console = &bot.console](QString line) { *console << line.chopped(1); });
    }
    std::optional<qint64> when(const QString &line) const
    {
        for (const auto &[text, at] : lines) {
            if (text == line)
                return at;
        }
        return std::nullopt;
    }
};

// Milliseconds from sending the owner's text to the engine taking it up.
qint64 routingTime(EngineHarness &h, RunningEngine &bot, TimedConsole &timed, std::int64_t updateId, const QString &text)
{
    if (!QTest::qWaitFor([&] { return h.server().heldPolls() > 0 && !bot.engine->hasActiveTurn(kOwner); }, 10000))
        return 10000;
    const qint64 sent = timed.clock.elapsed();
    h.server().queueUpdate(EngineHarness::textMessage(updateId, kOwner, text));
    const QString line = QStringLiteral("[msg] ") + text;
    if (!QTest::qWaitFor([&] { return timed.when(line).has_value(); }, 10000))
        return 10000;
    const qint64 taken = *timed.when(line) - sent;
    QTest::qWaitFor([&] { return answeredWithAll(h, {text}); }, 10000);
    return taken;
}

// The quickest of several tries: what the engine adds, without the machine's hiccups.
qint64 quickest(const QList<qint64> &values)
{
    return *std::min_element(values.begin(), values.end());
}

} // namespace

Q_DECLARE_METATYPE(Json)

class TestEngineMessagesTogether : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void messagesWaitingAtStartRunAsOneTurn();
    void documentsSentTogetherBothReachTheAgent();
    void quickTextsBothReachTheAgent_data();
    void quickTextsBothReachTheAgent();
    void promptsGivenBackAtAStopBothRunAtTheNextStart();
    void aTurnTakenBackThenAStopRunsAtTheNextStart();
    void messagesOfATurnNotYetBegunRunAgainAtTheNextStart();
    void aTurnTakenBackThatBeginsAfterAllIsAnsweredOnce_data();
    void aTurnTakenBackThatBeginsAfterAllIsAnsweredOnce();
    void anOpenVoiceNoteHoldsUpNobody();
    void aStrangersRefusalHoldsUpNoPrompt();
};

void TestEngineMessagesTogether::messagesWaitingAtStartRunAsOneTurn()
{
    EngineHarness h;
    allowUsers("[111]");
    // Sent while the bot was stopped: the first poll fetches all three.
    const QStringList texts = {QStringLiteral("first words"), QStringLiteral("second words"),
                               QStringLiteral("third words")};
    for (int i = 0; i < texts.size(); ++i)
        h.server().queueUpdate(EngineHarness::textMessage(i + 1, kOwner, texts[i]));
    RunningEngine bot(h, h.config());
    QTRY_VERIFY_WITH_TIMEOUT(answeredWithAll(h, texts), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 10000);
    const QStringList prompts = h.bridgePrompts();
    QCOMPARE(prompts.size(), 1);
    QVERIFY2(inOrder(prompts.first(), texts), qPrintable(prompts.first()));
}

void TestEngineMessagesTogether::documentsSentTogetherBothReachTheAgent()
{
    EngineHarness h;
    allowUsers("[111]");
    serveFiles(h, {QStringLiteral("doc1"), QStringLiteral("doc2")});
    // The agent stays to hear of both files.
    h.setScenario(Json{{"start", Json::array({Json{{"await", "end_conversation"}}, Json{{"echoPrompt", true}}})}});
    RunningEngine bot(h, h.config());
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() > 0, 10000);
    // A group of files arrives in one batch.
    h.server().queueUpdate(documentMessage(1, QStringLiteral("doc1"), QStringLiteral("alpha.txt")));
    h.server().queueUpdate(documentMessage(2, QStringLiteral("doc2"), QStringLiteral("beta.txt")));
    QTRY_VERIFY_WITH_TIMEOUT(answeredWithAll(h, {QStringLiteral("alpha.txt"), QStringLiteral("beta.txt")}), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 10000);
    const QStringList prompts = h.bridgePrompts();
    QVERIFY2(inOrder(prompts.constLast(), {QStringLiteral("alpha.txt"), QStringLiteral("beta.txt")}),
             qPrintable(prompts.join(u'|')));
    // The last bridge was told where each file lies.
    const QString told = userMessages(h).join(u'|');
    QVERIFY2(told.count(QStringLiteral("FILE READY")) >= 2, qPrintable(told));
}

void TestEngineMessagesTogether::quickTextsBothReachTheAgent_data()
{
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<Json>("scenario");
    // A while passes before the agent says anything.
    QTest::newRow("in one batch") << 0 << slowToAnswer(1500);
    QTest::newRow("50 ms apart") << 50 << slowToAnswer(1500);
    QTest::newRow("400 ms apart") << 400 << slowToAnswer(1500);
    // The session's name is no sign that the model has the prompt.
    QTest::newRow("400 ms apart, the session named first") << 400 << namesSessionThenSlow(1500);
}

void TestEngineMessagesTogether::quickTextsBothReachTheAgent()
{
    QFETCH(int, gapMs);
    QFETCH(Json, scenario);
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(scenario);
    RunningEngine bot(h, h.config());
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() > 0, 10000);
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("first words")));
    if (gapMs > 0)
        QTest::qWait(gapMs);
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("second words")));
    QTRY_VERIFY_WITH_TIMEOUT(answeredWithAll(h, {QStringLiteral("first words"), QStringLiteral("second words")}), 15000);
}

void TestEngineMessagesTogether::promptsGivenBackAtAStopBothRunAtTheNextStart()
{
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(Json{{"runs", Json::array({toolThenHang(), slowToAnswer(300)})}});
    {
        RunningEngine bot(h, h.config());
        // The first turn is slow to end once stopped: the next two wait behind it.
        h.server().setHandler(QStringLiteral("deleteMessage"),
                              [](const RecordedRequest &) { return FakeReply::ok(true).after(3000ms); });
        h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("build it")));
        QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[tool-start] Bash")), 10000);
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("older words")));
        QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[msg] older words")), 10000);
        h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("newer words")));
        QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[msg] newer words")), 10000);
        bot.stop();
        QVERIFY(!h.bridgePrompts().join(u'|').contains(QStringLiteral("older words")));
    }
    h.server().setHandler(QStringLiteral("deleteMessage"), [](const RecordedRequest &) { return FakeReply::ok(true); });
    RunningEngine again(h, h.config());
    QTRY_VERIFY_WITH_TIMEOUT(answeredWithAll(h, {QStringLiteral("older words"), QStringLiteral("newer words")}), 15000);
}

// The first turn's agent never said anything, so the second message takes it
// back; the bot stops before the turn that carries both starts.
void TestEngineMessagesTogether::aTurnTakenBackThenAStopRunsAtTheNextStart()
{
    EngineHarness h;
    allowUsers("[111]");
    // The first agent is slow to go once stopped: the second prompt waits behind it.
    h.setScenario(Json{{"runs", Json::array({Json{{"start", Json::array({Json{{"hang", true}}})},
                                                  {"onStop", "ignore"},
                                                  {"onSigterm", "ignore"}},
                                             slowToAnswer(0)})}});
    {
        RunningEngine bot(h, h.config());
        QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() > 0, 10000);
        h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("first words")));
        QTRY_VERIFY_WITH_TIMEOUT(h.bridgePrompts().join(u'|').contains(QStringLiteral("first words")), 10000);
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("second words")));
        QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[msg] second words")), 10000);
        QCOMPARE(h.bridgePrompts().size(), 1);
        bot.stop();
    }
    RunningEngine again(h, h.config());
    const bool both = QTest::qWaitFor(
        [&] { return answeredWithAll(h, {QStringLiteral("first words"), QStringLiteral("second words")}); }, 15000);
    QStringList tails;
    for (const QString &prompt : h.bridgePrompts())
        tails << prompt.right(60);
    QVERIFY2(both, qPrintable(tails.join(u'|') + u'\n' + again.console.join(u'\n')));
}

// Messages that came together run as one turn; its agent never began when the
// bot stopped, so the next start hands every one of them out again.
void TestEngineMessagesTogether::messagesOfATurnNotYetBegunRunAgainAtTheNextStart()
{
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(Json{{"runs", Json::array({Json{{"start", Json::array({Json{{"hang", true}}})}}, slowToAnswer(0)})}});
    const QStringList texts = {QStringLiteral("first words"), QStringLiteral("second words")};
    for (int i = 0; i < texts.size(); ++i)
        h.server().queueUpdate(EngineHarness::textMessage(i + 1, kOwner, texts[i]));
    {
        RunningEngine bot(h, h.config());
        QTRY_VERIFY_WITH_TIMEOUT(!h.bridgePrompts().isEmpty() && inOrder(h.bridgePrompts().first(), texts), 10000);
        bot.stop();
    }
    RunningEngine again(h, h.config());
    QTRY_VERIFY_WITH_TIMEOUT(answeredWithAll(h, texts), 15000);
}

// The first agent says nothing until the second message has taken its turn
// back, and begins while it is being stopped: its message is answered once.
void TestEngineMessagesTogether::aTurnTakenBackThatBeginsAfterAllIsAnsweredOnce_data()
{
    QTest::addColumn<QString>("then");
    QTest::newRow("its agent answers in full") << "answers";
    // As an agent stopped just after its first words would.
    QTest::newRow("its agent says a few words and ends") << "ends";
}

// The first prompt's agent begins only after a newer prompt took its turn back
// (and stopped it): the first words are answered in one reply all the same.
void TestEngineMessagesTogether::aTurnTakenBackThatBeginsAfterAllIsAnsweredOnce()
{
    QFETCH(QString, then);
    EngineHarness h;
    allowUsers("[111]");
    const Json steps = then == u"answers"
        ? Json::array({Json{{"sleep", 2000}}, Json{{"echoPrompt", true}}, Json{{"hang", true}}})
        : Json::array({Json{{"sleep", 2000}}, line({{"type", "text_delta"}, {"text", "Let me"}}), Json{{"exit", 0}}});
    const Json late{{"start", steps}, {"onStop", "ignore"}, {"onSigterm", "ignore"}};
    h.setScenario(Json{{"runs", Json::array({late, slowToAnswer(0)})}});
    RunningEngine bot(h, h.config());
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() > 0, 10000);
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("first words")));
    QTRY_VERIFY_WITH_TIMEOUT(h.bridgePrompts().join(u'|').contains(QStringLiteral("first words")), 10000);
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("second words")));
    QTRY_VERIFY_WITH_TIMEOUT(answeredWithAll(h, {QStringLiteral("second words")}) && !bot.engine->hasActiveTurn(kOwner),
                             15000);
    const QStringList sent = h.sentTexts();
    const auto carrying = std::count_if(sent.begin(), sent.end(),
                                        [](const QString &t) { return t.contains(QStringLiteral("first words")); });
    QVERIFY2(carrying == 1, qPrintable(QString::number(carrying) + QStringLiteral(" replies carry the first words")));
}

void TestEngineMessagesTogether::anOpenVoiceNoteHoldsUpNobody()
{
    EngineHarness h;
    allowUsers("[111,222]");
    serveFiles(h, {QStringLiteral("note1")});
    auto transcriber = std::make_shared<EndlessTranscriber>();
    EngineReplacements replacements;
    replacements.voiceTranscriber = transcriber;
    RunningEngine bot(h, h.config(), RunningEngine::fastTimings(), replacements);
    TimedConsole timed(bot);
    std::int64_t nextId = 1;
    QList<qint64> baseline;
    for (int i = 0; i < 5; ++i) {
        baseline << routingTime(h, bot, timed, nextId, QStringLiteral("baseline %1").arg(i));
        ++nextId;
    }

    // Another user's voice note stays open while it is transcribed.
    h.server().queueUpdate(voiceMessage(nextId++, 222));
    QTRY_VERIFY_WITH_TIMEOUT(*transcriber->begun == 1, 10000);
    // The poll goes on from the newest update, and waits there.
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() == 1, 10000);
    QCOMPARE(h.server().requests(QStringLiteral("getUpdates")).constLast().params.value("offset", Json(0)).get<std::int64_t>(),
             nextId);
    QList<qint64> withNoteOpen;
    for (int i = 0; i < 5; ++i) {
        withNoteOpen << routingTime(h, bot, timed, nextId, QStringLiteral("meanwhile %1").arg(i));
        ++nextId;
    }
    QVERIFY2(quickest(withNoteOpen) < quickest(baseline) + 50,
             qPrintable(QStringLiteral("baseline %1 ms, with the note open %2 ms").arg(quickest(baseline)).arg(quickest(withNoteOpen))));

    // More updates than one poll returns, from strangers in a group, then the owner.
    for (int i = 0; i < 150; ++i)
        h.server().queueUpdate(EngineHarness::groupMessage(nextId++, -100777, 9000 + i % 3, QStringLiteral("spam %1").arg(i)));
    h.server().queueUpdate(EngineHarness::textMessage(nextId++, kOwner, QStringLiteral("past the strangers")));
    QTRY_VERIFY_WITH_TIMEOUT(answeredWithAll(h, {QStringLiteral("past the strangers")}), 15000);
    QCOMPARE(*transcriber->begun, 1);
    QVERIFY(!bot.consoleHas(QStringLiteral("[transcribed]")));
}

void TestEngineMessagesTogether::aStrangersRefusalHoldsUpNoPrompt()
{
    EngineHarness h;
    allowUsers("[111]");
    // Telegram keeps the refusal a long while (a rate limit).
    h.server().setHandler(QStringLiteral("sendMessage"), [](const RecordedRequest &request) {
        const std::string text = request.params.value("text", Json("")).get<std::string>();
        FakeReply reply = FakeReply::ok(Json{{"message_id", 4242},
                                             {"chat", {{"id", kGroup}, {"type", "supergroup"}}},
                                             {"date", 1767000000},
                                             {"text", text}});
        return text.starts_with("You are not authorized") ? reply.after(30s) : reply;
    });
    RunningEngine bot(h, h.config());
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() > 0, 10000);
    h.server().queueUpdate(EngineHarness::groupMessage(1, kGroup, 999, QStringLiteral("let me in")));
    QTRY_VERIFY_WITH_TIMEOUT(!h.server().requests(QStringLiteral("sendMessage")).isEmpty(), 10000);
    h.server().queueUpdate(EngineHarness::groupMessage(2, kGroup, kOwner, QStringLiteral("owner words")));
    QTRY_VERIFY_WITH_TIMEOUT(h.bridgePrompts().join(u'|').contains(QStringLiteral("owner words")), 15000);
}

QTEST_GUILESS_MAIN(TestEngineMessagesTogether)
#include "tst_EngineMessagesTogether.moc"
