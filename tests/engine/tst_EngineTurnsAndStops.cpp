// The order of turns and what a stop ends, end to end: the real BotOrchestrator
// against the loopback Bot API and the fake agent bridge under node.
#include "Tessivane/agent/ClaudeCodeSessionStore.h"
#include "Tessivane/base/Clock.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/engine/CallbackAction.h"
#include "Tessivane/engine/PermissionFlowHandler.h"
#include "Tessivane/voice/VoiceSynthesizing.h"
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
constexpr std::int64_t kSecond = 222;

Json textDelta(const char *text)
{
    return line({{"type", "text_delta"}, {"text", text}});
}

Json askBash()
{
    return line({{"type", "permission_request"}, {"toolName", "Bash"}, {"input", "{\"command\":\"ls\"}"}});
}

Json awaitAnswer()
{
    return Json{{"await", "permission_response"},
                {"allow", Json::array({textDelta("ran it"), Json{{"hang", true}}})},
                {"deny", Json::array({textDelta("refused"), Json{{"hang", true}}})}};
}

// The callback data of the Allow button of the newest "Tool request".
QString allowButtonData(EngineHarness &h)
{
    const auto sends = h.server().requests(QStringLiteral("sendMessage"));
    for (auto it = sends.crbegin(); it != sends.crend(); ++it) {
        if (!it->params.value("text", Json("")).get<std::string>().starts_with("Tool request") || !it->params.contains("reply_markup"))
            continue;
        const Json markup = Json::parse(it->params["reply_markup"].get<std::string>());
        return QString::fromStdString(markup["inline_keyboard"][0][0]["callback_data"].get<std::string>());
    }
    return {};
}

int toolRequestsSent(EngineHarness &h)
{
    int count = 0;
    for (const QString &text : h.sentTexts())
        count += text.startsWith(QStringLiteral("Tool request")) ? 1 : 0;
    return count;
}

Json voiceMessage(std::int64_t updateId, std::int64_t userId)
{
    return Json{{"update_id", updateId},
                {"message",
                 {{"message_id", updateId * 10},
                  {"from", {{"id", userId}, {"is_bot", false}, {"first_name", "Ann"}}},
                  {"chat", {{"id", userId}, {"type", "private"}}},
                  {"date", 1767000000},
                  {"voice", {{"file_id", "note1"}, {"file_unique_id", "u-note1"}, {"duration", 2}}}}}};
}

Json documentMessage(std::int64_t updateId, std::int64_t userId)
{
    return Json{{"update_id", updateId},
                {"message",
                 {{"message_id", updateId * 10},
                  {"from", {{"id", userId}, {"is_bot", false}, {"first_name", "Ann"}}},
                  {"chat", {{"id", userId}, {"type", "private"}}},
                  {"date", 1767000000},
                  {"document",
                   {{"file_id", "doc1"},
                    {"file_unique_id", "u-doc1"},
                    {"file_name", "notes.txt"},
                    {"mime_type", "text/plain"},
                    {"file_size", 5}}}}}};
}

// getFile answers after `delay`, so the download of a file is slow.
void serveSlowly(EngineHarness &h, std::chrono::milliseconds delay)
{
    h.server().setHandler(QStringLiteral("getFile"), [delay](const RecordedRequest &request) {
        const std::string id = request.params.value("file_id", Json("")).get<std::string>();
        return FakeReply::ok(Json{{"file_id", id}, {"file_unique_id", "u-" + id}, {"file_path", "downloads/" + id}})
            .after(delay);
    });
    h.server().setFile(QStringLiteral("downloads/note1"), QByteArray("OggS-not-really"));
    h.server().setFile(QStringLiteral("downloads/doc1"), QByteArray("hello"));
}

Json photoMessage(std::int64_t updateId, std::int64_t userId, std::int64_t fileSize)
{
    return Json{{"update_id", updateId},
                {"message",
                 {{"message_id", updateId * 10},
                  {"from", {{"id", userId}, {"is_bot", false}, {"first_name", "Ann"}}},
                  {"chat", {{"id", userId}, {"type", "private"}}},
                  {"date", 1767000000},
                  {"photo", Json::array({{{"file_id", "pic1"}, {"file_unique_id", "u-pic1"}, {"width", 800},
                                          {"height", 600}, {"file_size", fileSize}}})}}}};
}

Json largeDocumentMessage(std::int64_t updateId, std::int64_t userId)
{
    Json update = documentMessage(updateId, userId);
    update["message"]["document"]["file_size"] = 30 * 1024 * 1024;
    return update;
}

// The first turn of the chat runs a tool and waits; once stopped, clearing the
// tool's status line takes `clearing`, so a prompt that came meanwhile waits that long.
void startSlowToEndTurn(EngineHarness &h, RunningEngine &bot, std::chrono::milliseconds clearing)
{
    h.server().setHandler(QStringLiteral("deleteMessage"), [clearing](const RecordedRequest &) {
        return FakeReply::ok(true).after(clearing);
    });
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("build it")));
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[tool-start] Bash")), 10000);
}

Json toolThenHang()
{
    return Json{{"start", Json::array({line({{"type", "tool_start"}, {"toolName", "Bash"}}), Json{{"hang", true}}})}};
}

// Each prompt the bridges were started with ends with its tail, in order.
bool promptsEndWith(const EngineHarness &h, const QStringList &tails)
{
    const QStringList prompts = h.bridgePrompts();
    if (prompts.size() != tails.size())
        return false;
    for (qsizetype i = 0; i < tails.size(); ++i) {
        if (!prompts[i].endsWith(tails[i]))
            return false;
    }
    return true;
}

Json answering(const char *text)
{
    return Json{{"start", Json::array({textDelta(text)})}};
}

bool fileDownloaded(EngineHarness &h, const QString &path)
{
    const auto all = h.server().requests();
    return std::any_of(all.begin(), all.end(), [&](const RecordedRequest &r) { return r.filePath == path; });
}

// Every voice note says the same.
class FixedTranscriber : public VoiceTranscribing {
public:
    QCoro::Task<TranscriptionResult> transcribe(QByteArray, std::stop_token, std::chrono::seconds) const override
    {
        co_return VoiceTranscript{QStringLiteral("spoken words")};
    }
};

// Takes its time over every text; counts the texts it began.
class SlowSynthesizer : public VoiceSynthesizing {
public:
    explicit SlowSynthesizer(std::chrono::milliseconds pause)
        : m_pause(pause)
    {
    }
    QCoro::Task<SynthesisResult> synthesize(QString, std::stop_token) override
    {
        ++begun;
        co_await sleepFor(m_pause);
        co_return VoiceNoteAudio{QByteArray("OggS-voice")};
    }
    QCoro::Task<> stop() override { co_return; }

    int begun = 0;

private:
    std::chrono::milliseconds m_pause;
};

// Every voice note fails to be transcribed.
class FailingTranscriber : public VoiceTranscribing {
public:
    QCoro::Task<TranscriptionResult> transcribe(QByteArray, std::stop_token, std::chrono::seconds) const override
    {
        co_return std::unexpected(TranscriptionError::other(QStringLiteral("nothing heard")));
    }
};

// Takes an hour over a text unless it is stopped: by the token it is given, or
// (as the piper service) by its own stop().
class StoppableSynthesizer : public VoiceSynthesizing {
public:
    explicit StoppableSynthesizer(bool heedsToken)
        : m_heedsToken(heedsToken)
    {
    }
    QCoro::Task<SynthesisResult> synthesize(QString, std::stop_token token) override
    {
        ++begun;
        const std::stop_token heeded = m_heedsToken ? token : m_stop.get_token();
        co_await sleepFor(1h, heeded);
        if (heeded.stop_requested())
            co_return std::unexpected(VoiceSynthesisError::other(QStringLiteral("stopped")));
        co_return VoiceNoteAudio{QByteArray("OggS-voice")};
    }
    QCoro::Task<> stop() override
    {
        m_stop.request_stop();
        co_return;
    }

    int begun = 0;

private:
    bool m_heedsToken;
    std::stop_source m_stop;
};

// No owner yet: the first message claims the bot, and its welcome takes
// `delay` to go, so that message reaches its turn late.
void slowWelcome(EngineHarness &h, std::chrono::milliseconds delay)
{
    h.sendSlowly([](const std::string &text) { return text.starts_with("Welcome, "); }, delay);
}

// Chat actions still go out: some within a good many typing intervals.
bool typingGoesOn(EngineHarness &h)
{
    QTest::qWait(500);
    const qsizetype before = h.server().requests(QStringLiteral("sendChatAction")).size();
    QTest::qWait(2000);
    return h.server().requests(QStringLiteral("sendChatAction")).size() > before;
}

// No chat action goes out any more: none within a good many typing intervals.
bool typingHasStopped(EngineHarness &h)
{
    QTest::qWait(500);
    const qsizetype before = h.server().requests(QStringLiteral("sendChatAction")).size();
    QTest::qWait(2000);
    return h.server().requests(QStringLiteral("sendChatAction")).size() == before;
}

void writeProjectFile(EngineHarness &h, const QString &name)
{
    QFile file(h.projectDir() + u'/' + name);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write a project file");
    file.write("notes");
}

// When each request of the chat's messages reached the fake, from now on.
struct RequestTimes {
    QElapsedTimer clock;
    QList<std::pair<QString, qint64>> times; // method, ms
    QObject listening;
    explicit RequestTimes(FakeBotApiServer &server)
    {
        clock.start();
        QObject::connect(&server, &FakeBotApiServer::requestReceived, &listening, [this](const RecordedRequest &r) {
            times.append({r.apiMethod, clock.elapsed()});
        });
    }
};

} // namespace

class TestEngineTurnsAndStops : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stoppingATurnDeniesItsOpenQuestion_data();
    void stoppingATurnDeniesItsOpenQuestion();
    void botStopDeniesLateQuestionsAndStopsEveryTurnAtOnce();
    void messagesArrivingDuringAStopWaitForTheNextStart();
    void retryAfterFailedResumeHonoursStopAndNewerMessages_data();
    void retryAfterFailedResumeHonoursStopAndNewerMessages();
    void retryWithoutTheSessionCountsAsBegunOnlyOnceItsAgentBegins_data();
    void retryWithoutTheSessionCountsAsBegunOnlyOnceItsAgentBegins();
    void newerTextWinsOverOlderVoiceNote();
    void failedMediaLeavesTheWaitingTextItsTurn_data();
    void failedMediaLeavesTheWaitingTextItsTurn();
    void botStopSendsNoVoiceNoteOrFileOnceItBegins_data();
    void botStopSendsNoVoiceNoteOrFileOnceItBegins();
    void stopOrNewerMessageDoesNotWaitForAFileDownload_data();
    void stopOrNewerMessageDoesNotWaitForAFileDownload();
    void ownersFirstTwoMessagesKeepTheirOrder();
    void stopSupersedesAPromptWaitingToStart_data();
    void stopSupersedesAPromptWaitingToStart();
    void failedVoiceNoteLeavesAnOlderTextThatClaimedLateItsTurn();
    void typingEndsWhenAWaitingPromptGivesWayToAStop_data();
    void typingEndsWhenAWaitingPromptGivesWayToAStop();
    void typingGoesOnWhileTheTurnThatRunsWorks_data();
    void typingGoesOnWhileTheTurnThatRunsWorks();
    void aStopHandledAfterANewerPromptLeavesItsTurnRunning_data();
    void aStopHandledAfterANewerPromptLeavesItsTurnRunning();
    void aStopPressedBeforeANewerPromptEndsTheTurnItWasFor_data();
    void aStopPressedBeforeANewerPromptEndsTheTurnItWasFor();
    void botStopEndsAFinishingReplysRateLimitWait();
    void voiceNotesAndFilesWaitOutTheChatsRateLimit_data();
    void voiceNotesAndFilesWaitOutTheChatsRateLimit();
    void stopOrNewerMessageCutsShortAReplyBeingFinished_data();
    void stopOrNewerMessageCutsShortAReplyBeingFinished();
    void stoppedTurnsPartialReplySendsNoFileOrVoiceNote_data();
    void stoppedTurnsPartialReplySendsNoFileOrVoiceNote();
    void mediaAdmittedAfterItsStopStartsNothing_data();
    void mediaAdmittedAfterItsStopStartsNothing();
};

void TestEngineTurnsAndStops::stoppingATurnDeniesItsOpenQuestion_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reply");
    QTest::newRow("a new message") << "message" << "second answer";
    QTest::newRow("/stop") << "/stop" << "Stopped.";
    QTest::newRow("/new") << "/new" << "Session cleared. Send a new message to start fresh.";
    QTest::newRow("New Session button") << "button" << "New session started.";
}

void TestEngineTurnsAndStops::stoppingATurnDeniesItsOpenQuestion()
{
    QFETCH(QString, how);
    QFETCH(QString, reply);
    EngineHarness h;
    allowUsers("[111]");
    // The first bridge asks and waits; the next one answers.
    h.setScenario(Json{{"runs", Json::array({Json{{"start", Json::array({askBash(), awaitAnswer()})}}, answering("second answer")})}});
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("list files")));
    QTRY_COMPARE_WITH_TIMEOUT(toolRequestsSent(h), 1, 10000);
    const QString allow = allowButtonData(h);
    QVERIFY(!allow.isEmpty());
    QCOMPARE(bot.engine->permissionHandler().pendingCount(), 1);

    if (how == u"button")
        h.server().queueUpdate(EngineHarness::buttonPress(2, kOwner,
                                                          CallbackAction::session(SessionChoice::newSession).callbackData(),
                                                          900, QStringLiteral("done")));
    else
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, how == u"message" ? QStringLiteral("something else") : how));

    // Answered at once (the time-out is two minutes), not left waiting.
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(reply), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[tool deny] Bash")), 10000);
    QCOMPARE(bot.engine->permissionHandler().pendingCount(), 0);
    if (how != u"message")
        QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 10000);

    // The old question's Allow button does nothing any more.
    const qsizetype answered = h.server().requests(QStringLiteral("answerCallbackQuery")).size();
    h.server().queueUpdate(EngineHarness::buttonPress(3, kOwner, allow, 1001, QStringLiteral("Tool request: Bash")));
    QTRY_COMPARE_WITH_TIMEOUT(h.server().requests(QStringLiteral("answerCallbackQuery")).size(), answered + 1, 10000);
    QTest::qWait(300);
    QVERIFY(!h.editedTexts().join(u'|').contains(QStringLiteral("Allowed")));
    QVERIFY(!h.sentTexts().join(u'|').contains(QStringLiteral("ran it")));
    QVERIFY(!h.sentTexts().contains(PermissionFlowHandler::timeoutNotice()));
}

void TestEngineTurnsAndStops::botStopDeniesLateQuestionsAndStopsEveryTurnAtOnce()
{
    EngineHarness h;
    allowUsers("[111, 222]");
    // First chat: a spoken sentence, then a question that comes only once the
    // sentence is spoken. Second chat: words that come 3 s after it starts.
    // Neither bridge heeds a stop, so only the engine can keep their output out.
    h.setScenario(Json{{"onStop", "ignore"},
                       {"onSigterm", "ignore"},
                       {"runs", Json::array({Json{{"start", Json::array({textDelta("<voice>One moment.</voice>"), askBash(),
                                                                         awaitAnswer()})}},
                                             Json{{"start", Json::array({Json{{"sleep", 3000}}, textDelta("late words"),
                                                                         Json{{"hang", true}}})}}})}});
    // Unanswered, the question would hold its turn for an hour: only the stop can end it.
    EngineTimings timings = RunningEngine::fastTimings();
    timings.permissionTimeout = 1h;
    EngineReplacements replacements;
    // Long enough for the second chat's bridge to start on a busy machine.
    auto synthesizer = std::make_shared<SlowSynthesizer>(8000ms);
    replacements.voiceSynthesizer = synthesizer;
    BotConfig config = h.config(QStringLiteral("chat"));
    config.voiceReplyEnabled = true;
    RunningEngine bot(h, config, timings, replacements);

    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("tidy up")));
    QTRY_VERIFY_WITH_TIMEOUT(synthesizer->begun == 1, 10000);
    h.server().queueUpdate(EngineHarness::textMessage(2, kSecond, QStringLiteral("and you")));
    QTRY_VERIFY_WITH_TIMEOUT(h.bridgeLaunches() == 2, 10000);

    const int questionsBefore = toolRequestsSent(h);
    bot.stop();
    QTest::qWait(1500);

    QCOMPARE(toolRequestsSent(h), questionsBefore);
    QVERIFY(bot.consoleHas(QStringLiteral("[tool deny] Bash")));
    QVERIFY(!h.sentTexts().join(u'|').contains(QStringLiteral("late words")));
    QVERIFY(!h.editedTexts().join(u'|').contains(QStringLiteral("late words")));
}

void TestEngineTurnsAndStops::messagesArrivingDuringAStopWaitForTheNextStart()
{
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(Json{{"runs", Json::array({Json{{"start", Json::array({line({{"type", "tool_start"}, {"toolName", "Bash"}}),
                                                                         Json{{"hang", true}}})}},
                                             answering("later answer")})}});
    // Clearing the tool's status line takes a while, so the stop does too.
    h.server().setHandler(QStringLiteral("deleteMessage"), [](const RecordedRequest &) {
        return FakeReply::ok(true).after(1500ms);
    });
    {
        RunningEngine bot(h, h.config());
        h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("build it")));
        QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[tool-start] Bash")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() == 1, 10000);

        bool stopped = false;
        [](std::shared_ptr<BotOrchestrator> engine, bool &done) -> QCoro::Task<> {
            co_await engine->stop();
            done = true;
        }(bot.engine, stopped);
        // The held request ends with the stop.
        QTRY_COMPARE_WITH_TIMEOUT(h.server().heldPolls(), 0, 1000);
        QVERIFY(!stopped);
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("sent while stopping")));
        QTRY_VERIFY_WITH_TIMEOUT(stopped, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(bot.finished, 10000);
        QCOMPARE(h.bridgePrompts().size(), 1);
    }
    QFile offset(Paths::pollOffsetFile(QStringLiteral("enginetest01")));
    QVERIFY(offset.open(QIODevice::ReadOnly));
    QCOMPARE(offset.readAll().trimmed(), QByteArray("2"));

    h.server().setHandler(QStringLiteral("deleteMessage"), [](const RecordedRequest &) { return FakeReply::ok(true); });
    RunningEngine again(h, h.config());
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("later answer")), 10000);
}

void TestEngineTurnsAndStops::retryAfterFailedResumeHonoursStopAndNewerMessages_data()
{
    QTest::addColumn<QString>("then");
    QTest::addColumn<QStringList>("laterPrompts"); // the prompts after the document's
    QTest::newRow("/stop") << "/stop" << QStringList();
    QTest::newRow("/new") << "/new" << QStringList();
    QTest::newRow("a newer message") << "newer words" << QStringList{QStringLiteral("newer words")};
}

void TestEngineTurnsAndStops::retryAfterFailedResumeHonoursStopAndNewerMessages()
{
    QFETCH(QString, then);
    QFETCH(QStringList, laterPrompts);
    EngineHarness h;
    allowUsers("[111]");
    ClaudeCodeSessionStore(QStringLiteral("enginetest01")).recordSession(kOwner, QStringLiteral("sess-9"),
                                                                         QStringLiteral("claude-sonnet-4-5"));
    // The stored session is gone: the first bridge fails at once.
    h.setScenario(Json{{"runs", Json::array({Json{{"start", Json::array({line({{"type", "error"},
                                                                                {"message", "No conversation found with session ID sess-9"}}),
                                                                          Json{{"exit", 0}}})}},
                                             answering("newer answer")})}});
    // Slow enough that the bridge has failed long before the file is in.
    serveSlowly(h, 8000ms);
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(documentMessage(1, kOwner));
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[session] resume failed")), 10000);
    QVERIFY(!fileDownloaded(h, QStringLiteral("downloads/doc1")));

    // While the file is still on its way: its download ends with the turn.
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, then));
    QTRY_COMPARE_WITH_TIMEOUT(h.bridgePrompts().size(), 1 + laterPrompts.size(), 10000);
    if (laterPrompts.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 10000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("newer answer")), 10000);
    QTest::qWait(1000);
    QCOMPARE(h.bridgePrompts().size(), 1 + laterPrompts.size());
    QVERIFY(promptsEndWith(h, QStringList{h.bridgePrompts().value(0)} + laterPrompts));
    QVERIFY(!bot.consoleHas(QStringLiteral("[session] retrying without resume")));
}

void TestEngineTurnsAndStops::retryWithoutTheSessionCountsAsBegunOnlyOnceItsAgentBegins_data()
{
    QTest::addColumn<QString>("then");
    QTest::newRow("a newer message before the retry's agent begins") << "newer";
    QTest::newRow("the bot's stop after the retry's agent began") << "restart";
}

// The stored session could not be resumed and the turn runs once more without
// it: until that run's agent begins, a newer prompt takes the message along;
// once it began, the message is handled and a restart does not run it again.
void TestEngineTurnsAndStops::retryWithoutTheSessionCountsAsBegunOnlyOnceItsAgentBegins()
{
    QFETCH(QString, then);
    EngineHarness h;
    allowUsers("[111]");
    ClaudeCodeSessionStore(QStringLiteral("enginetest01")).recordSession(kOwner, QStringLiteral("sess-9"),
                                                                         QStringLiteral("claude-sonnet-4-5"));
    const Json resumeFails{{"start", Json::array({line({{"type", "error"},
                                                        {"message", "No conversation found with session ID sess-9"}}),
                                                  Json{{"exit", 0}}})}};
    const Json retry = then == u"newer" ? Json{{"start", Json::array({Json{{"hang", true}}})}}
                                        : Json{{"start", Json::array({textDelta("On it."), Json{{"hang", true}}})}};
    h.setScenario(Json{{"runs", Json::array({resumeFails, retry, Json{{"start", Json::array({Json{{"echoPrompt", true}}})}}})}});
    {
        RunningEngine bot(h, h.config());
        h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("first words")));
        QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[session] retrying without resume")), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("first words")), 2, 10000);
        if (then == u"newer") {
            h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("second words")));
            QTRY_COMPARE_WITH_TIMEOUT(h.bridgePrompts().size(), 3, 10000);
            const QString last = h.bridgePrompts().constLast();
            QVERIFY2(last.contains(QStringLiteral("first words"))
                         && last.indexOf(QStringLiteral("first words")) < last.indexOf(QStringLiteral("second words")),
                     qPrintable(last.right(80)));
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("On it.")), 10000);
        bot.stop();
    }
    RunningEngine again(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("later words")));
    QTRY_VERIFY_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("later words")) == 1 && !again.engine->hasActiveTurn(kOwner), 10000);
    QCOMPARE(h.promptsContaining(QStringLiteral("first words")), 2);
}

void TestEngineTurnsAndStops::newerTextWinsOverOlderVoiceNote()
{
    EngineHarness h;
    allowUsers("[111]");
    serveSlowly(h, 1500ms);
    // The voice note is still being fetched when the newer text comes: the
    // text's turn is the one that runs, and it takes the note's words along.
    h.setScenario(Json{{"runs", Json::array({Json{{"start", Json::array({Json{{"sleep", 3000}}, textDelta("first answer")})}},
                                             answering("second answer")})}});
    EngineReplacements replacements;
    replacements.voiceTranscriber = std::make_shared<FixedTranscriber>();
    RunningEngine bot(h, h.config(), RunningEngine::fastTimings(), replacements);

    h.server().queueUpdate(voiceMessage(1, kOwner));
    QTRY_VERIFY_WITH_TIMEOUT(!h.server().requests(QStringLiteral("getFile")).isEmpty(), 10000);
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("typed words")));

    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("first answer")), 15000);
    QVERIFY(fileDownloaded(h, QStringLiteral("downloads/note1")));
    QTest::qWait(500);
    QVERIFY2(promptsEndWith(h, {QStringLiteral("typed words")}), qPrintable(h.bridgePrompts().join(u'|')));
    QVERIFY(!h.sentTexts().contains(QStringLiteral("second answer")));
    const QString prompt = h.bridgePrompts().constFirst();
    QVERIFY2(prompt.contains(QStringLiteral("spoken words")) &&
                 prompt.indexOf(QStringLiteral("spoken words")) < prompt.indexOf(QStringLiteral("typed words")),
             qPrintable(prompt));
}

void TestEngineTurnsAndStops::failedMediaLeavesTheWaitingTextItsTurn_data()
{
    QTest::addColumn<QString>("media");
    QTest::addColumn<bool>("transcribes");
    QTest::addColumn<QString>("notice"); // what the chat is told of the media; empty: nothing
    QTest::addColumn<QString>("runs");   // the prompt that runs after the first turn
    QTest::newRow("oversized photo") << "photo" << false
                                     << "Photo is too large (max 10 MB). Please send a smaller one." << "waiting words";
    QTest::newRow("oversized document") << "document" << false << "Document is too large (max 20 MB)."
                                        << "waiting words";
    QTest::newRow("voice note not transcribed")
        << "voice" << false << "Could not transcribe voice message: nothing heard" << "waiting words";
    // The newer voice note, once transcribed, runs instead of the text.
    QTest::newRow("voice note transcribed") << "voice" << true << "" << "spoken words";
}

void TestEngineTurnsAndStops::failedMediaLeavesTheWaitingTextItsTurn()
{
    QFETCH(QString, media);
    QFETCH(bool, transcribes);
    QFETCH(QString, notice);
    QFETCH(QString, runs);
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(Json{{"runs", Json::array({toolThenHang(), answering("second answer")})}});
    // The voice note is still being fetched when the first turn has ended.
    serveSlowly(h, 4000ms);
    EngineReplacements replacements;
    if (transcribes)
        replacements.voiceTranscriber = std::make_shared<FixedTranscriber>();
    else
        replacements.voiceTranscriber = std::make_shared<FailingTranscriber>();
    RunningEngine bot(h, h.config(), RunningEngine::fastTimings(), replacements);
    startSlowToEndTurn(h, bot, 2000ms);

    // A text that waits for the first turn to end, then a newer message that fails.
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("waiting words")));
    if (media == u"photo")
        h.server().queueUpdate(photoMessage(3, kOwner, 11 * 1024 * 1024));
    else if (media == u"document")
        h.server().queueUpdate(largeDocumentMessage(3, kOwner));
    else
        h.server().queueUpdate(voiceMessage(3, kOwner));

    if (!notice.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(notice), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(h.bridgePrompts().size(), 2, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("second answer")), 10000);
    QTest::qWait(500);
    QVERIFY2(promptsEndWith(h, {QStringLiteral("build it"), runs}), qPrintable(h.bridgePrompts().join(u'|')));
    // The text that waited for the voice note is not lost: it runs with it, first.
    if (transcribes) {
        const QString second = h.bridgePrompts().constLast();
        QVERIFY2(second.contains(QStringLiteral("waiting words")), qPrintable(second));
        QVERIFY2(second.indexOf(QStringLiteral("waiting words")) < second.indexOf(QStringLiteral("spoken words")),
                 qPrintable(second));
    }
}

void TestEngineTurnsAndStops::botStopSendsNoVoiceNoteOrFileOnceItBegins_data()
{
    QTest::addColumn<bool>("heedsToken");
    QTest::newRow("synthesis ends on its token") << true;
    QTest::newRow("synthesis ends when the synthesizer stops") << false;
}

void TestEngineTurnsAndStops::botStopSendsNoVoiceNoteOrFileOnceItBegins()
{
    QFETCH(bool, heedsToken);
    EngineHarness h;
    allowUsers("[111]");
    QFile file(h.projectDir() + QStringLiteral("/notes.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("notes");
    file.close();
    // A spoken sentence and a file: the sentence is spoken first, then the file goes.
    h.setScenario(Json{{"start", Json::array({textDelta("<voice>Hello there.</voice> Here it is. <file>notes.txt</file>")})}});
    EngineReplacements replacements;
    auto synthesizer = std::make_shared<StoppableSynthesizer>(heedsToken);
    replacements.voiceSynthesizer = synthesizer;
    BotConfig config = h.config(QStringLiteral("chat"));
    config.voiceReplyEnabled = true;
    RunningEngine bot(h, config, RunningEngine::fastTimings(), replacements);

    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("send the notes")));
    QTRY_VERIFY_WITH_TIMEOUT(synthesizer->begun == 1, 10000);

    // The stop does not wait for the sentence to be spoken (that takes an hour).
    bot.stop();
    QTest::qWait(500);
    QVERIFY(h.server().requests(QStringLiteral("sendVoice")).isEmpty());
    QVERIFY(h.server().requests(QStringLiteral("sendDocument")).isEmpty());
    // Nor does the sentence go out as text in its place.
    QVERIFY(!h.sentTexts().contains(QStringLiteral("Hello there.")));
}

void TestEngineTurnsAndStops::stopOrNewerMessageDoesNotWaitForAFileDownload_data()
{
    QTest::addColumn<QString>("then");
    QTest::newRow("/stop") << "/stop";
    QTest::newRow("a newer message") << "newer words";
    QTest::newRow("the bot's stop") << "";
}

void TestEngineTurnsAndStops::stopOrNewerMessageDoesNotWaitForAFileDownload()
{
    QFETCH(QString, then);
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(Json{{"runs", Json::array({Json{{"start", Json::array({textDelta("reading"), Json{{"hang", true}}})}},
                                             answering("newer answer")})}});
    // The file would take an hour to come, and its request gives up after a
    // minute: whatever ends the turn within the waits below is the stop or the
    // newer message.
    serveSlowly(h, 1h);
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(documentMessage(1, kOwner));
    QTRY_VERIFY_WITH_TIMEOUT(h.bridgeLaunches() == 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!h.server().requests(QStringLiteral("getFile")).isEmpty(), 10000);

    if (then.isEmpty()) {
        bot.stop();
        return;
    }
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, then));
    if (then == u"/stop") {
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Stopped.")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 30000);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("newer answer")), 30000);
    }
    QVERIFY(!fileDownloaded(h, QStringLiteral("downloads/doc1")));
}

void TestEngineTurnsAndStops::ownersFirstTwoMessagesKeepTheirOrder()
{
    EngineHarness h;
    // No owner yet: the first message claims the bot, and its welcome is slow to go.
    auto nextId = std::make_shared<std::int64_t>(5000);
    h.server().setHandler(QStringLiteral("sendMessage"), [nextId](const RecordedRequest &request) {
        const std::string text = request.params.value("text", Json("")).get<std::string>();
        FakeReply reply = FakeReply::ok(Json{{"message_id", ++*nextId},
                                             {"chat", {{"id", kOwner}, {"type", "private"}}},
                                             {"date", 1767000000},
                                             {"text", text}});
        return text.starts_with("Welcome, ") ? reply.after(1500ms) : reply;
    });
    h.setScenario(Json{{"start", Json::array({Json{{"sleep", 1500}}, textDelta("an answer")})}});
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("first words")));
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("second words")));

    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("an answer")), 15000);
    QTest::qWait(1500);
    // The newer message is the one that runs; the older never takes its place.
    const QStringList prompts = h.bridgePrompts();
    QVERIFY2(!prompts.isEmpty() && prompts.last().endsWith(QStringLiteral("second words")), qPrintable(prompts.join(u'|')));
    QVERIFY(!bot.engine->hasActiveTurn(kOwner));
}

void TestEngineTurnsAndStops::stopSupersedesAPromptWaitingToStart_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reply");
    QTest::newRow("/stop") << "/stop" << "Stopped.";
    QTest::newRow("/new") << "/new" << "Session cleared. Send a new message to start fresh.";
    QTest::newRow("Stop button") << "button" << "Stopped.";
}

void TestEngineTurnsAndStops::stopSupersedesAPromptWaitingToStart()
{
    QFETCH(QString, how);
    QFETCH(QString, reply);
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(Json{{"runs", Json::array({toolThenHang(), answering("second answer")})}});
    RunningEngine bot(h, h.config());
    startSlowToEndTurn(h, bot, 2000ms);

    // A prompt waits for the first turn to end; the stop comes before it starts.
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("waiting words")));
    if (how == u"button")
        h.server().queueUpdate(EngineHarness::buttonPress(3, kOwner, CallbackAction::control(ControlCommand::stop).callbackData(),
                                                          900, QStringLiteral("done")));
    else
        h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, how));

    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(reply), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 10000);
    QTest::qWait(1500);
    QVERIFY2(promptsEndWith(h, {QStringLiteral("build it")}), qPrintable(h.bridgePrompts().join(u'|')));
    QVERIFY(!h.sentTexts().contains(QStringLiteral("second answer")));
}

void TestEngineTurnsAndStops::failedVoiceNoteLeavesAnOlderTextThatClaimedLateItsTurn()
{
    EngineHarness h;
    // The text comes first but reaches its turn only after the owner's welcome,
    // while the voice note after it is already being fetched; then that fails.
    slowWelcome(h, 1500ms);
    serveSlowly(h, 4000ms);
    h.setScenario(answering("text answer"));
    EngineReplacements replacements;
    replacements.voiceTranscriber = std::make_shared<FailingTranscriber>();
    RunningEngine bot(h, h.config(), RunningEngine::fastTimings(), replacements);
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("first words")));
    h.server().queueUpdate(voiceMessage(2, kOwner));

    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Could not transcribe voice message: nothing heard")),
                             15000);
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("text answer")), 15000);
    QVERIFY2(promptsEndWith(h, {QStringLiteral("first words")}), qPrintable(h.bridgePrompts().join(u'|')));
}

void TestEngineTurnsAndStops::typingEndsWhenAWaitingPromptGivesWayToAStop_data()
{
    QTest::addColumn<QString>("waiting"); // what waits when the stop comes
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reply");
    QTest::newRow("voice note being fetched, /stop") << "voice" << "/stop" << "Stopped.";
    QTest::newRow("voice note being fetched, /new") << "voice" << "/new"
                                                    << "Session cleared. Send a new message to start fresh.";
    QTest::newRow("text admitted after the stop, /stop") << "late text" << "/stop" << "Stopped.";
}

void TestEngineTurnsAndStops::typingEndsWhenAWaitingPromptGivesWayToAStop()
{
    QFETCH(QString, waiting);
    QFETCH(QString, how);
    QFETCH(QString, reply);
    EngineHarness h;
    if (waiting != u"late text")
        allowUsers("[111]");
    h.setScenario(Json{{"runs", Json::array({toolThenHang(), answering("second answer")})}});
    EngineTimings timings = RunningEngine::fastTimings();
    timings.typingInterval = 200ms;
    EngineReplacements replacements;
    replacements.voiceTranscriber = std::make_shared<FixedTranscriber>();
    serveSlowly(h, 2500ms);
    if (waiting == u"late text")
        slowWelcome(h, 2000ms);
    RunningEngine bot(h, h.config(), timings, replacements);

    if (waiting == u"voice") {
        h.server().queueUpdate(voiceMessage(1, kOwner));
        QTRY_VERIFY_WITH_TIMEOUT(!h.server().requests(QStringLiteral("getFile")).isEmpty(), 10000);
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, how));
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(reply), 10000);
        // The stop ended the note: once fetched it is not transcribed.
        QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[voice] transcription stopped")), 10000);
        QVERIFY(!bot.consoleHas(QStringLiteral("[transcribed]")));
    } else {
        // The first message claims the bot and is slow to be admitted; the
        // stop after it is handled first.
        h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("first words")));
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, how));
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(reply), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[msg] first words")), 10000);
    }
    QVERIFY(typingHasStopped(h));
    QVERIFY(!h.sentTexts().contains(QStringLiteral("second answer")));
}

void TestEngineTurnsAndStops::typingGoesOnWhileTheTurnThatRunsWorks_data()
{
    QTest::addColumn<QString>("then"); // what comes while the first turn runs
    QTest::addColumn<QString>("notice");
    QTest::newRow("newer text replaces the turn") << "text" << "";
    QTest::newRow("oversized photo fails") << "photo" << "Photo is too large (max 10 MB). Please send a smaller one.";
    QTest::newRow("oversized document fails") << "document" << "Document is too large (max 20 MB).";
    QTest::newRow("voice note not transcribed") << "voice" << "Could not transcribe voice message: nothing heard";
}

void TestEngineTurnsAndStops::typingGoesOnWhileTheTurnThatRunsWorks()
{
    QFETCH(QString, then);
    QFETCH(QString, notice);
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(Json{{"runs", Json::array({toolThenHang(), toolThenHang()})}});
    EngineTimings timings = RunningEngine::fastTimings();
    timings.typingInterval = 200ms;
    EngineReplacements replacements;
    replacements.voiceTranscriber = std::make_shared<FailingTranscriber>();
    serveSlowly(h, 200ms);
    RunningEngine bot(h, h.config(), timings, replacements);
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("build it")));
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[tool-start] Bash")), 10000);

    if (then == u"text") {
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("test it")));
        QTRY_COMPARE_WITH_TIMEOUT(h.bridgePrompts().size(), 2, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(bot.consoleCount(QStringLiteral("[tool-start] Bash")), 2, 10000);
    } else {
        if (then == u"photo")
            h.server().queueUpdate(photoMessage(2, kOwner, 11 * 1024 * 1024));
        else if (then == u"document")
            h.server().queueUpdate(largeDocumentMessage(2, kOwner));
        else
            h.server().queueUpdate(voiceMessage(2, kOwner));
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(notice), 10000);
    }
    // The turn that runs now still works: the chat still shows it typing.
    QVERIFY(bot.engine->hasActiveTurn(kOwner));
    QVERIFY(typingGoesOn(h));
}

void TestEngineTurnsAndStops::aStopHandledAfterANewerPromptLeavesItsTurnRunning_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reply");
    QTest::newRow("/stop") << "/stop" << "Stopped.";
    QTest::newRow("/new") << "/new" << "Session cleared. Send a new message to start fresh.";
    QTest::newRow("the Stop button") << "stop button" << "Stopped.";
    QTest::newRow("the New Session button") << "new session button" << "New session started.";
}

void TestEngineTurnsAndStops::aStopHandledAfterANewerPromptLeavesItsTurnRunning()
{
    QFETCH(QString, how);
    QFETCH(QString, reply);
    EngineHarness h;
    h.setScenario(toolThenHang());
    if (how.startsWith(u'/')) {
        // The stop comes first and claims the bot; its welcome is slow, so the text
        // sent after it reaches its turn and runs before the stop is handled.
        slowWelcome(h, 2500ms);
    } else {
        // The press comes first; Telegram is slow to take its answer, so the
        // text sent after it reaches its turn and runs before the press is handled.
        allowUsers("[111]");
        h.server().setHandler(QStringLiteral("answerCallbackQuery"),
                              [](const RecordedRequest &) { return FakeReply::ok(true).after(2500ms); });
    }
    RunningEngine bot(h, h.config());
    if (how.startsWith(u'/')) {
        h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, how));
    } else {
        const CallbackAction action = how == u"stop button" ? CallbackAction::control(ControlCommand::stop)
                                                            : CallbackAction::session(SessionChoice::newSession);
        h.server().queueUpdate(EngineHarness::buttonPress(1, kOwner, action.callbackData(), 900, QStringLiteral("done")));
    }
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("newer words")));
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[tool-start] Bash")), 10000);

    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(reply), 10000);
    QTest::qWait(1000);
    // The newer prompt's turn is not ended by the older stop.
    QVERIFY(bot.engine->hasActiveTurn(kOwner));
    QVERIFY2(promptsEndWith(h, {QStringLiteral("newer words")}), qPrintable(h.bridgePrompts().join(u'|')));
}

void TestEngineTurnsAndStops::aStopPressedBeforeANewerPromptEndsTheTurnItWasFor_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reply");
    QTest::newRow("the Stop button") << "stop button" << "Stopped.";
    QTest::newRow("the New Session button") << "new session button" << "New session started.";
}

// The agent has not begun on the first prompt when Stop is pressed and a newer
// prompt is sent; Telegram is slow to take the press's answer, so the newer
// prompt reaches its turn first. The stop still ends the first prompt: the newer
// one runs alone.
void TestEngineTurnsAndStops::aStopPressedBeforeANewerPromptEndsTheTurnItWasFor()
{
    QFETCH(QString, how);
    QFETCH(QString, reply);
    EngineHarness h;
    allowUsers("[111]");
    const Json neverBegins{{"start", Json::array({Json{{"hang", true}}})}};
    h.setScenario(Json{{"runs", Json::array({neverBegins, toolThenHang()})}});
    h.server().setHandler(QStringLiteral("answerCallbackQuery"),
                          [](const RecordedRequest &) { return FakeReply::ok(true).after(2500ms); });
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("first words")));
    QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("first words")), 1, 10000);
    const CallbackAction action = how == u"stop button" ? CallbackAction::control(ControlCommand::stop)
                                                        : CallbackAction::session(SessionChoice::newSession);
    h.server().queueUpdate(EngineHarness::buttonPress(2, kOwner, action.callbackData(), 900, QStringLiteral("done")));
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("newer words")));

    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(reply), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[tool-start] Bash")), 15000);
    QVERIFY2(promptsEndWith(h, {QStringLiteral("first words"), QStringLiteral("newer words")}),
             qPrintable(h.bridgePrompts().join(u'|')));
    QCOMPARE(h.promptsContaining(QStringLiteral("first words")), 1);
    // The stop was the first prompt's outcome: a restart does not run it again.
    QVERIFY2(EngineHarness::journalLines().contains(QStringLiteral(R"({"handled":1})")), qPrintable(EngineHarness::journalLines().join(u'|')));
}

void TestEngineTurnsAndStops::botStopEndsAFinishingReplysRateLimitWait()
{
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(answering("an answer"));
    // The reply's last edit (it adds the session buttons) is answered 429 with a long wait.
    h.server().rateLimit(QStringLiteral("editMessageText"), 600, 1);
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("hello")));
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[send-error] claude-done finish")), 10000);

    bool stopped = false;
    [](std::shared_ptr<BotOrchestrator> engine, bool &done) -> QCoro::Task<> {
        co_await engine->stop();
        done = true;
    }(bot.engine, stopped);
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(bot.finished, 10000);
    QVERIFY(h.server().tooEarlyRequests().isEmpty());
}

void TestEngineTurnsAndStops::voiceNotesAndFilesWaitOutTheChatsRateLimit_data()
{
    QTest::addColumn<QString>("limited"); // the method answered 429 once
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("sentLast"); // the method of the reply's last piece
    QTest::newRow("a document") << "sendDocument" << "Here. <file>a.txt</file> <file>b.txt</file>" << "sendDocument";
    QTest::newRow("a voice note") << "sendVoice" << "<voice>One.</voice> <voice>Two.</voice>" << "sendVoice";
}

void TestEngineTurnsAndStops::voiceNotesAndFilesWaitOutTheChatsRateLimit()
{
    QFETCH(QString, limited);
    QFETCH(QString, reply);
    QFETCH(QString, sentLast);
    EngineHarness h;
    allowUsers("[111]");
    writeProjectFile(h, QStringLiteral("a.txt"));
    writeProjectFile(h, QStringLiteral("b.txt"));
    h.setScenario(Json{{"start", Json::array({textDelta(reply.toUtf8().constData())})}});
    EngineReplacements replacements;
    replacements.voiceSynthesizer = std::make_shared<SlowSynthesizer>(10ms);
    BotConfig config = h.config(QStringLiteral("chat"));
    config.voiceReplyEnabled = true;
    constexpr int retryAfter = 2;
    h.server().rateLimit(limited, retryAfter, 1);
    RequestTimes times(h.server());
    RunningEngine bot(h, config, RunningEngine::fastTimings(), replacements);
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("go")));

    // The refused piece is reported, and the next one still goes.
    QTRY_COMPARE_WITH_TIMEOUT(h.server().requests(sentLast).size(), 2, 15000);
    QTest::qWait(500);
    // Telegram's limit holds for the chat: after the 429 nothing is sent to it
    // before retry_after has passed.
    const auto refused = std::find_if(times.times.begin(), times.times.end(),
                                      [&](const auto &t) { return t.first == limited; });
    QVERIFY(refused != times.times.end());
    static const QStringList chatMethods = {QStringLiteral("sendMessage"), QStringLiteral("editMessageText"),
                                            QStringLiteral("sendDocument"), QStringLiteral("sendVoice")};
    for (auto it = std::next(refused); it != times.times.end(); ++it) {
        if (chatMethods.contains(it->first))
            QVERIFY2(it->second - refused->second >= retryAfter * 1000 - 50,
                     qPrintable(QStringLiteral("%1 after %2 ms").arg(it->first).arg(it->second - refused->second)));
    }
    QVERIFY(h.server().tooEarlyRequests().isEmpty());
}

void TestEngineTurnsAndStops::stopOrNewerMessageCutsShortAReplyBeingFinished_data()
{
    QTest::addColumn<QString>("pieces"); // what the reply sends after its text
    QTest::addColumn<QString>("then");
    QTest::newRow("voice notes, /stop") << "voice" << "/stop";
    QTest::newRow("voice notes, a newer message") << "voice" << "newer words";
    QTest::newRow("files, /stop") << "files" << "/stop";
    QTest::newRow("files, a newer message") << "files" << "newer words";
}

void TestEngineTurnsAndStops::stopOrNewerMessageCutsShortAReplyBeingFinished()
{
    QFETCH(QString, pieces);
    QFETCH(QString, then);
    EngineHarness h;
    allowUsers("[111]");
    writeProjectFile(h, QStringLiteral("a.txt"));
    writeProjectFile(h, QStringLiteral("b.txt"));
    const char *reply = pieces == u"voice" ? "Listen. <voice>One.</voice> <voice>Two.</voice>"
                                           : "Here. <file>a.txt</file> <file>b.txt</file>";
    h.setScenario(Json{{"runs", Json::array({Json{{"start", Json::array({textDelta(reply)})}}, answering("newer answer")})}});
    EngineReplacements replacements;
    auto synthesizer = std::make_shared<SlowSynthesizer>(1500ms);
    if (pieces == u"voice")
        replacements.voiceSynthesizer = synthesizer;
    BotConfig config = h.config();
    config.voiceReplyEnabled = pieces == u"voice";
    // Each file takes a while to upload.
    h.server().setHandler(QStringLiteral("sendDocument"), [](const RecordedRequest &) {
        return FakeReply::ok(true).after(1500ms);
    });
    RunningEngine bot(h, config, RunningEngine::fastTimings(), replacements);
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("go")));
    if (pieces == u"voice")
        QTRY_VERIFY_WITH_TIMEOUT(synthesizer->begun == 1, 10000);
    else
        QTRY_COMPARE_WITH_TIMEOUT(h.server().requests(QStringLiteral("sendDocument")).size(), 1, 10000);

    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, then));
    if (then == u"/stop")
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Stopped.")), 10000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("newer answer")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 10000);
    QTest::qWait(2500);
    // What was under way when the user stopped or moved on is all that went.
    if (pieces == u"voice") {
        QCOMPARE(synthesizer->begun, 1);
        QVERIFY(h.server().requests(QStringLiteral("sendVoice")).isEmpty());
        QVERIFY(!h.sentTexts().contains(QStringLiteral("One.")));
    } else {
        QCOMPARE(h.server().requests(QStringLiteral("sendDocument")).size(), 1);
    }
    QVERIFY(!h.sentTexts().join(u'|').contains(QStringLiteral("Failed to send file")));
}

void TestEngineTurnsAndStops::stoppedTurnsPartialReplySendsNoFileOrVoiceNote_data()
{
    QTest::addColumn<QString>("then");
    QTest::newRow("/stop") << "/stop";
    QTest::newRow("a newer message") << "newer words";
}

// A stopped bridge ends its stream, and the reply so far is finished: its text
// shows, but the files and voice notes it named do not go out.
void TestEngineTurnsAndStops::stoppedTurnsPartialReplySendsNoFileOrVoiceNote()
{
    QFETCH(QString, then);
    EngineHarness h;
    allowUsers("[111]");
    writeProjectFile(h, QStringLiteral("a.txt"));
    h.setScenario(Json{{"runs", Json::array({Json{{"start", Json::array({textDelta("Here. <file>a.txt</file> <voice>Hi.</voice>"),
                                                                         Json{{"hang", true}}})}},
                                             answering("newer answer")})}});
    EngineReplacements replacements;
    auto synthesizer = std::make_shared<SlowSynthesizer>(10ms);
    replacements.voiceSynthesizer = synthesizer;
    BotConfig config = h.config();
    config.voiceReplyEnabled = true;
    RunningEngine bot(h, config, RunningEngine::fastTimings(), replacements);
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("go")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().join(u'|').contains(QStringLiteral("Here.")), 10000);

    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, then));
    if (then == u"/stop")
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Stopped.")), 10000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("newer answer")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 10000);
    QTest::qWait(1500);
    QVERIFY(h.server().requests(QStringLiteral("sendDocument")).isEmpty());
    QVERIFY(h.server().requests(QStringLiteral("sendVoice")).isEmpty());
    QCOMPARE(synthesizer->begun, 0);
}

void TestEngineTurnsAndStops::mediaAdmittedAfterItsStopStartsNothing_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("notice"); // what it would have said
    QTest::newRow("voice note") << "voice" << "Could not transcribe voice message: nothing heard";
    QTest::newRow("oversized photo") << "photo" << "Photo is too large (max 10 MB). Please send a smaller one.";
    QTest::newRow("oversized document") << "document" << "Document is too large (max 20 MB).";
}

// The owner's first message is media whose welcome is slow at Telegram; the
// owner's /stop after it is handled first. The stop was its outcome: once
// admitted it shows no typing, fetches nothing and says nothing.
void TestEngineTurnsAndStops::mediaAdmittedAfterItsStopStartsNothing()
{
    QFETCH(QString, kind);
    QFETCH(QString, notice);
    EngineHarness h;
    EngineTimings timings = RunningEngine::fastTimings();
    timings.typingInterval = 100ms;
    EngineReplacements replacements;
    replacements.voiceTranscriber = std::make_shared<FailingTranscriber>();
    serveSlowly(h, 0ms);
    auto welcome = std::make_shared<ReplyGate>();
    h.holdSends([](const std::string &text) { return text.starts_with("Welcome, "); }, welcome);
    RunningEngine bot(h, h.config(), timings, replacements);

    if (kind == u"voice")
        h.server().queueUpdate(voiceMessage(1, kOwner));
    else if (kind == u"photo")
        h.server().queueUpdate(photoMessage(1, kOwner, 11 * 1024 * 1024));
    else
        h.server().queueUpdate(largeDocumentMessage(1, kOwner));
    QTRY_VERIFY_WITH_TIMEOUT(welcome->held() == 1, 10000);
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("/stop")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Stopped.")), 10000);
    const qsizetype afterStop = h.server().requests().size();

    welcome->open();
    // Its handling ends, whichever way.
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[media] ended by a stop"))
                                 || bot.consoleHas(QStringLiteral("[voice] transcription stopped"))
                                 || h.sentTexts().contains(notice),
                             10000);
    // A later message is answered: the chat's loop ran on meanwhile.
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("/permissions")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().join(u'|').contains(QStringLiteral("Permission mode: ")), 10000);

    QVERIFY(!h.sentTexts().contains(notice));
    QVERIFY(h.server().requests(QStringLiteral("getFile")).isEmpty());
    const QList<RecordedRequest> since = h.server().requests().mid(afterStop);
    QVERIFY(std::none_of(since.begin(), since.end(),
                         [](const RecordedRequest &r) { return r.apiMethod == u"sendChatAction"; }));
    QVERIFY(bot.consoleHas(QStringLiteral("[media] ended by a stop")));
    QCOMPARE(h.sentTexts().count(QStringLiteral("Stopped.")), 1);
}

QTEST_GUILESS_MAIN(TestEngineTurnsAndStops)
#include "tst_EngineTurnsAndStops.moc"
