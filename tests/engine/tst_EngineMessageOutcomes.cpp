// Every message gets one outcome, end to end: the real BotOrchestrator against the
// loopback Bot API and the fake agent bridge under node. A message is answered,
// runs (alone or with the prompts that waited with it), or is fetched again by
// the next start; a turn that was stopped says nothing more and changes no session.
#include "Tessivane/base/Clock.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/engine/CallbackAction.h"
#include "Tessivane/voice/VoiceSynthesizing.h"

#include "support/EngineHarness.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

// The same id that allowUsers("[111]") puts on the list. Tests that leave out that call start with
// no owner, and this user's first message claims the bot.
constexpr std::int64_t kOwner = 111;

Json textDelta(const char *text)
{
    return line({{"type", "text_delta"}, {"text", text}});
}

Json toolStart()
{
    return line({{"type", "tool_start"}, {"toolName", "Bash"}});
}

// A script for an agent that sends one piece of text and is done.
Json answering(const char *text)
{
    return Json{{"start", Json::array({textDelta(text)})}};
}

// The agent never finishes by itself, so the turn lasts until something stops it: a command, a
// newer message or the bot's own stop.
Json toolThenHang()
{
    return Json{{"start", Json::array({toolStart(), Json{{"hang", true}}})}};
}

// The first turn of the chat runs a tool and waits; once stopped, clearing the
// tool's status line takes `clearing`, so prompts sent meanwhile wait that long.
void startSlowToEndTurn(EngineHarness &h, RunningEngine &bot, std::chrono::milliseconds clearing)
{
    // The delay is captured by value because the server calls this handler long after the function
    // has returned.
    h.server().setHandler(QStringLiteral("deleteMessage"), [clearing](const RecordedRequest &) {
        return FakeReply::ok(true).after(clearing);
    });
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("build it")));
    // Returns only once the tool is running, so whatever the caller sends next meets a turn whose
    // agent has begun.
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[tool-start] Bash")), 10000);
}

// The announced 5 bytes match the "hello" that the test stores for doc1.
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

// Looks through the requests of every kind, because a file download is told apart by its path and
// not by a method name.
bool fileDownloaded(EngineHarness &h, const QString &path)
{
    const auto all = h.server().requests();
    return std::any_of(all.begin(), all.end(), [&](const RecordedRequest &r) { return r.filePath == path; });
}

// The start lines the bridges received, in order.
QList<Json> startLines(const EngineHarness &h)
{
    // Parsed lines are returned, not text, so a test can ask whether a key such as sessionId is
    // there at all.
    QList<Json> starts;
    for (const Json &entry : h.bridgeRecord()) {
        if (entry.value("kind", "") != "stdin")
            continue;
        Json parsed = Json::parse(entry.value("line", ""), nullptr, false);
        if (!parsed.is_discarded() && parsed.value("type", "") == "start")
            starts << parsed;
    }
    return starts;
}

// The user messages the bridges received while they ran.
QStringList userMessages(const EngineHarness &h)
{
    QStringList texts;
    for (const Json &entry : h.bridgeRecord()) {
        if (entry.value("kind", "") != "stdin")
            continue;
        Json parsed = Json::parse(entry.value("line", ""), nullptr, false);
        // The whole line is kept, not just its message field, so callers search it for a phrase
        // and do not compare it.
        if (!parsed.is_discarded() && parsed.value("type", "") == "user_message")
            texts << QString::fromStdString(parsed.dump());
    }
    return texts;
}

// A run summary is known by the word " tokens" with its leading space. Scripted answers in these
// tests must therefore not contain it, or they would be taken for one.
bool anySummary(EngineHarness &h)
{
    const QStringList sent = h.sentTexts();
    return std::any_of(sent.begin(), sent.end(), [](const QString &t) { return t.contains(QStringLiteral(" tokens")); });
}

// Takes its time over every text, unless the bot stops it.
class StoppableSynthesizer : public VoiceSynthesizing {
public:
    QCoro::Task<SynthesisResult> synthesize(QString, std::stop_token token) override
    {
        // Counted before the first wait, so a test that sees 1 knows the synthesis is under way
        // and not yet over.
        ++begun;
        // The sleep ends early when a stop is requested. The check of the token afterwards tells
        // that case from a full 20 seconds, which would yield a voice note.
        co_await sleepFor(20s, token);
        if (token.stop_requested())
            co_return std::unexpected(VoiceSynthesisError::other(QStringLiteral("stopped")));
        co_return VoiceNoteAudio{QByteArray("OggS-voice")};
    }
    QCoro::Task<> stop() override { co_return; }

    int begun = 0;
};

// Returns its audio at once, for tests where the voice note is only a step on the way.
class QuickSynthesizer : public VoiceSynthesizing {
public:
    QCoro::Task<SynthesisResult> synthesize(QString, std::stop_token) override
    {
        co_return VoiceNoteAudio{QByteArray("OggS-voice")};
    }
    QCoro::Task<> stop() override { co_return; }
};

// Counts from an index the caller took earlier, so actions sent before that moment are left out.
// Chat actions other than typing are skipped.
int typingActionsSince(EngineHarness &h, qsizetype from)
{
    const auto actions = h.server().requests(QStringLiteral("sendChatAction"));
    int count = 0;
    for (qsizetype i = from; i < actions.size(); ++i)
        count += actions[i].params.value("action", Json("")) == "typing" ? 1 : 0;
    return count;
}

} // namespace

// The tests share an order: harness first, then allowed users and scenario, then the engine, then
// the messages. The engine is declared after the harness and so is destroyed before the server it
// talks to.
class TestEngineMessageOutcomes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stopGivesBackMessagesNotYetRun_data();
    void stopGivesBackMessagesNotYetRun();
    void ownersFirstMessageIsNotLostBehindTheNext();
    void waitingPromptsRunTogetherInArrivalOrder_data();
    void waitingPromptsRunTogetherInArrivalOrder();
    void typingComesBackAfterASpokenChunk();
    void runSummaryAfterAStopOrInterruptionButNotTheBotsStop_data();
    void runSummaryAfterAStopOrInterruptionButNotTheBotsStop();
    void stoppedTurnRecordsNoSessionAfterNew();
    void aStopBeforeTheAgentBeganIsItsMessagesOutcome_data();
    void aStopBeforeTheAgentBeganIsItsMessagesOutcome();
    void aTurnThatFailedBeforeItsAgentBeganIsNotRunAgain();
};

// Two ways for a message to be accepted but not yet run: it waits for an older turn to clear up,
// or its sender's welcome is still being sent.
void TestEngineMessageOutcomes::stopGivesBackMessagesNotYetRun_data()
{
    QTest::addColumn<QString>("waiting");
    QTest::newRow("behind a turn that winds down") << "turn";
    QTest::newRow("the owner's first message during the welcome") << "welcome";
}

// The first engine is stopped while "waiting words" is held up, and a second one on the same
// harness must then run it. The journal is read between the two, while no engine is running.
void TestEngineMessageOutcomes::stopGivesBackMessagesNotYetRun()
{
    QFETCH(QString, waiting);
    EngineHarness h;
    if (waiting == u"turn") {
        allowUsers("[111]");
        // Each bridge launch takes the next run: the first hangs in its tool, the one after the
        // restart answers.
        h.setScenario(Json{{"runs", Json::array({toolThenHang(), answering("later answer")})}});
    } else {
        h.setScenario(answering("later answer"));
        // No owner yet: the first message claims the bot and its welcome is slow to go.
        h.sendSlowly([](const std::string &text) { return text.starts_with("Welcome, "); }, 3000ms);
    }
    {
        // The scope destroys the first engine before the journal is read and the second one
        // starts.
        RunningEngine bot(h, h.config());
        if (waiting == u"turn") {
            // Clearing the status line takes 3 seconds. That is the window in which update 2 has
            // to arrive, /model be answered and the bot be stopped.
            startSlowToEndTurn(h, bot, 3000ms);
            h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("waiting words")));
            QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[msg] waiting words")), 10000);
            // Answered meanwhile: never answered again.
            h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("/model")));
            QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Select a model:")), 10000);
            // Its reply came back: it counts as answered.
            QTRY_VERIFY_WITH_TIMEOUT(EngineHarness::journalLines().contains(QStringLiteral(R"({"handled":3})")), 10000);
        } else {
            // Numbered 2 as in the other row, so the journal check for {"handled":2} below serves
            // both.
            h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("waiting words")));
            QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[owner]")), 10000);
        }
        bot.stop();
        // Proves the setup as well: had the prompt already reached an agent, running it again
        // after the restart would be a mistake and not a recovery.
        QVERIFY(!h.bridgePrompts().join(u'|').contains(QStringLiteral("waiting words")));
    }
    // Kept in the journal: the next start hands it out again, and it runs.
    const QStringList journal = EngineHarness::journalLines();
    QVERIFY2(journal.join(u'|').contains(QStringLiteral(R"("text":"waiting words")")), qPrintable(journal.join(u'|')));
    QVERIFY(!journal.contains(QStringLiteral(R"({"handled":2})")));

    // Takes away the 3 second delay, which was needed only to hold the first engine's turn open.
    h.server().setHandler(QStringLiteral("deleteMessage"), [](const RecordedRequest &) { return FakeReply::ok(true); });
    RunningEngine again(h, h.config());
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("later answer")), 15000);
    QVERIFY2(h.bridgePrompts().constLast().endsWith(QStringLiteral("waiting words")),
             qPrintable(h.bridgePrompts().join(u'|')));
    // Leaves time for a second menu to show up if /model were answered again. The welcome row
    // never sent the command, so there the count is 0.
    QTest::qWait(500);
    QCOMPARE(h.sentTexts().count(QStringLiteral("Select a model:")), waiting == u"turn" ? 1 : 0);
}

// The owner's first message is still held up by its own welcome when the next one arrives. Both
// must reach the agent, and in one prompt.
void TestEngineMessageOutcomes::ownersFirstMessageIsNotLostBehindTheNext()
{
    EngineHarness h;
    h.setScenario(answering("an answer"));
    // No owner yet: the first message claims the bot and its welcome is slow to go.
    h.sendSlowly([](const std::string &text) { return text.starts_with("Welcome, "); }, 1500ms);
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("first words")));
    // The console line shows the claim was made while the slow welcome is still on its way; the
    // second message is sent into that gap.
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[owner]")), 10000);
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("second words")));
    QTRY_VERIFY_WITH_TIMEOUT(h.bridgePrompts().join(u'|').contains(QStringLiteral("second words")), 15000);
    QVERIFY2(h.bridgePrompts().join(u'|').contains(QStringLiteral("first words")),
             qPrintable(h.bridgePrompts().join(u'|')));
    // One turn, the first message's text before the second's.
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("an answer")), 15000);
    QTest::qWait(500);
    const QStringList prompts = h.bridgePrompts();
    // A single prompt holds both texts. Two prompts would mean that each message got a turn of its
    // own.
    QCOMPARE(prompts.size(), 1);
    QVERIFY(prompts.first().indexOf(QStringLiteral("first words")) < prompts.first().indexOf(QStringLiteral("second words")));
}

void TestEngineMessageOutcomes::waitingPromptsRunTogetherInArrivalOrder_data()
{
    QTest::addColumn<bool>("withFile");
    QTest::newRow("two texts") << false;
    QTest::newRow("a file, then a text") << true;
}

// A first turn is kept busy ending while two more messages come in. They must be joined into one
// second prompt, whether the older of them is a text or a file.
void TestEngineMessageOutcomes::waitingPromptsRunTogetherInArrivalOrder()
{
    QFETCH(bool, withFile);
    EngineHarness h;
    allowUsers("[111]");
    h.setScenario(Json{{"runs", Json::array({toolThenHang(), answering("second answer")})}});
    h.server().setHandler(QStringLiteral("getFile"), [](const RecordedRequest &) {
        return FakeReply::ok(Json{{"file_id", "doc1"}, {"file_unique_id", "u-doc1"}, {"file_path", "downloads/doc1"}});
    });
    h.server().setFile(QStringLiteral("downloads/doc1"), QByteArray("hello"));
    RunningEngine bot(h, h.config());
    startSlowToEndTurn(h, bot, 2500ms);

    // Both wait for the first turn to end.
    if (withFile)
        h.server().queueUpdate(documentMessage(2, kOwner));
    else
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("look at main.cpp")));
    // The older message must be seen by the engine before the next is queued; otherwise the order
    // of arrival would be left to chance.
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(withFile ? QStringLiteral("[media] document received")
                                                     : QStringLiteral("[msg] look at main.cpp")),
                             10000);
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("and the tests too")));

    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("second answer")), 15000);
    QTest::qWait(500);
    const QStringList prompts = h.bridgePrompts();
    // One prompt for "build it" and one for the two that waited. The pause before gives a third
    // the time to appear.
    QCOMPARE(prompts.size(), 2);
    const QString second = prompts.constLast();
    const QString older = withFile ? QStringLiteral("notes.txt") : QStringLiteral("look at main.cpp");
    // The file is named in the prompt by its transfer note, so its name marks its place just as
    // the older text does in the other row.
    QVERIFY2(second.contains(older), qPrintable(second));
    QVERIFY2(second.endsWith(QStringLiteral("and the tests too")), qPrintable(second));
    QVERIFY2(second.indexOf(older) < second.indexOf(QStringLiteral("and the tests too")), qPrintable(second));
    if (withFile) {
        // The file is staged and the agent told where it lies.
        QTRY_VERIFY_WITH_TIMEOUT(fileDownloaded(h, QStringLiteral("downloads/doc1")), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(userMessages(h).join(u'|').contains(QStringLiteral("FILE READY")), 5000);
    }
}

// Sending a voice note must not end the typing sign for good: while the agent works on after it,
// the sign has to be renewed.
void TestEngineMessageOutcomes::typingComesBackAfterASpokenChunk()
{
    EngineHarness h;
    allowUsers("[111]");
    // A spoken sentence, then a tool that works for a while before the reply ends.
    h.setScenario(Json{{"start",
                        Json::array({textDelta("<voice>Let me look.</voice> "),
                                     line({{"type", "permission_request"}, {"toolName", "Bash"}, {"input", "{\"command\":\"ls\"}"}}),
                                     Json{{"await", "permission_response"},
                                          {"allow", Json::array({Json{{"sleep", 3000}}, textDelta("Found it.")})},
                                          {"deny", Json::array({textDelta("refused")})}}})}});
    EngineReplacements replacements;
    replacements.voiceSynthesizer = std::make_shared<QuickSynthesizer>();
    // With autoAllow the permission request is granted without a button press, which takes the
    // script into its allow branch: 3 seconds of sleep, then the text.
    BotConfig config = h.config(QStringLiteral("developer"), QStringLiteral("autoAllow"));
    config.voiceReplyEnabled = true;
    EngineTimings timings = RunningEngine::fastTimings();
    // At one action each 500 ms, about four fit into the 2 seconds watched below. Asking for two
    // leaves room for a slow machine.
    timings.typingInterval = 500ms;
    RunningEngine bot(h, config, timings, replacements);

    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("look around")));
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[voice] sent voice note")), 10000);
    // Taken after the voice note went out, so only typing that came back after the spoken part is
    // counted.
    const qsizetype before = h.server().requests(QStringLiteral("sendChatAction")).size();
    // The tool works for 3 s: the chat sees typing all along.
    QTest::qWait(2000);
    QVERIFY(bot.consoleHas(QStringLiteral("[tool allow] Bash")));
    QVERIFY2(typingActionsSince(h, before) >= 2, qPrintable(QString::number(typingActionsSince(h, before))));
    // The last words may arrive as a new message or as an edit of one already shown; either will
    // do.
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().join(u'|').contains(QStringLiteral("Found it."))
                                 || h.editedTexts().join(u'|').contains(QStringLiteral("Found it.")),
                             10000);
}

// A stop by the user, or a newer message, still gets a summary of the work done so far; when the
// bot itself shuts down, the chat gets none.
void TestEngineMessageOutcomes::runSummaryAfterAStopOrInterruptionButNotTheBotsStop_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("summary");
    QTest::newRow("/stop") << "/stop" << true;
    QTest::newRow("a newer message") << "newer" << true;
    QTest::newRow("the bot's stop while the reply is finished") << "bot" << false;
}

void TestEngineMessageOutcomes::runSummaryAfterAStopOrInterruptionButNotTheBotsStop()
{
    QFETCH(QString, how);
    QFETCH(bool, summary);
    EngineHarness h;
    allowUsers("[111]");
    EngineReplacements replacements;
    // Made for every row but handed to the engine only in the "bot" row, where its 20 seconds keep
    // the reply unfinished until the stop.
    auto synthesizer = std::make_shared<StoppableSynthesizer>();
    BotConfig config = h.config();
    if (how == u"bot") {
        // A tool ran, then the reply is spoken: the stop comes while it is.
        h.setScenario(Json{{"start", Json::array({toolStart(), textDelta("<voice>All done.</voice>")})}});
        replacements.voiceSynthesizer = synthesizer;
        config.voiceReplyEnabled = true;
    } else {
        h.setScenario(Json{{"runs", Json::array({toolThenHang(), answering("newer answer")})}});
    }
    RunningEngine bot(h, config, RunningEngine::fastTimings(), replacements);
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("build it")));
    // The tool has run before anything is stopped, and that is the "1 tool" the summary must
    // report.
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[tool-start] Bash")), 10000);

    if (how == u"/stop") {
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("/stop")));
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Stopped.")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 10000);
    } else if (how == u"newer") {
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("newer words")));
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("newer answer")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 10000);
    } else {
        // Waits until the voice is being made, so that the stop falls in the middle of finishing
        // the reply.
        QTRY_VERIFY_WITH_TIMEOUT(synthesizer->begun == 1, 10000);
        bot.stop();
    }
    if (summary) {
        // The stopped turn's summary, which used a tool; before the newer turn's answer.
        QVERIFY2(anySummary(h), qPrintable(h.sentTexts().join(u'|')));
        const QStringList sent = h.sentTexts();
        const auto line = std::find_if(sent.begin(), sent.end(), [](const QString &t) { return t.contains(QStringLiteral(" tokens")); });
        QVERIFY2(line->contains(QStringLiteral("1 tool")), qPrintable(*line));
        // The position in the list of sent texts is the order in the chat: the old turn's summary
        // must have a smaller index than the new answer.
        if (how == u"newer")
            QVERIFY(line - sent.begin() < sent.indexOf(QStringLiteral("newer answer")));
    } else {
        // Nothing can be waited for when nothing should come, so a fixed pause gives a late
        // summary its chance to show.
        QTest::qWait(1500);
        QVERIFY2(!anySummary(h), qPrintable(h.sentTexts().join(u'|')));
    }
}

// The old agent goes on talking after /new and names a session. If that were recorded, the next
// message would resume a conversation the user has just cleared.
void TestEngineMessageOutcomes::stoppedTurnRecordsNoSessionAfterNew()
{
    EngineHarness h;
    allowUsers("[111]");
    // The first turn ignores its stop for a while, and names a session meanwhile.
    const Json first{{"start", Json::array({line({{"type", "session_info"}, {"sessionId", "first-session"}}), toolStart(),
                                            Json{{"sleep", 1500}},
                                            line({{"type", "session_info"}, {"sessionId", "stale-session"}}),
                                            Json{{"hang", true}}})},
                     {"onStop", "ignore"},
                     {"onSigterm", "ignore"}};
    h.setScenario(Json{{"runs", Json::array({first, answering("fresh answer")})}});
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("build it")));
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[tool-start] Bash")), 10000);

    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("/new")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Session cleared. Send a new message to start fresh.")),
                             10000);
    // The SIGTERM ends the first bridge only once its sleep is over.
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("fresh start")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("fresh answer")), 15000);
    const QList<Json> starts = startLines(h);
    QCOMPARE(starts.size(), 2);
    // Neither id may appear: "first-session" was cleared by /new, and "stale-session" came from a
    // turn that was already stopped.
    QVERIFY2(!starts.constLast().contains("sessionId"), starts.constLast().dump().c_str());
}

// Each way of stopping comes with the reply that shows the engine has acted on it; the test stops
// the bot only after seeing that reply.
void TestEngineMessageOutcomes::aStopBeforeTheAgentBeganIsItsMessagesOutcome_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reply");
    QTest::newRow("/stop") << "/stop" << "Stopped.";
    QTest::newRow("/new") << "/new" << "Session cleared. Send a new message to start fresh.";
    QTest::newRow("the Stop button") << "button" << "Stopped.";
}

// The user stopped a turn whose agent had not begun yet; the bot stops before
// that turn has wound down. The stop was the message's outcome: the next start
// does not run it again.
void TestEngineMessageOutcomes::aStopBeforeTheAgentBeganIsItsMessagesOutcome()
{
    QFETCH(QString, how);
    QFETCH(QString, reply);
    EngineHarness h;
    allowUsers("[111]");
    // The first agent never begins, and is slow to go once stopped.
    const Json deaf{{"start", Json::array({Json{{"hang", true}}})}, {"onStop", "ignore"}, {"onSigterm", "ignore"}};
    h.setScenario(Json{{"runs", Json::array({deaf, answering("later answer")})}});
    {
        RunningEngine bot(h, h.config());
        h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("stopped words")));
        // The prompt has reached the bridge, so the stop that follows meets a turn that is running
        // and not a message still waiting.
        QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("stopped words")), 1, 10000);
        if (how == u"button")
            h.server().queueUpdate(EngineHarness::buttonPress(2, kOwner,
                                                              CallbackAction::control(ControlCommand::stop).callbackData(),
                                                              900, QStringLiteral("done")));
        else
            h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, how));
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(reply), 10000);
        bot.stop();
    }
    // Without this entry the next start would take the message for one that never ran and hand it
    // out again.
    QVERIFY2(EngineHarness::journalLines().contains(QStringLiteral(R"({"handled":1})")), qPrintable(EngineHarness::journalLines().join(u'|')));

    RunningEngine again(h, h.config());
    // A fresh message serves as a marker: once it has been run, a replay of the stopped one would
    // have had its chance.
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("later words")));
    QTRY_VERIFY_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("later words")) == 1 && !again.engine->hasActiveTurn(kOwner), 15000);
    // The harness counts prompts across both engines, so the 1 is the prompt from before the stop
    // and nothing was added after it.
    QCOMPARE(h.promptsContaining(QStringLiteral("stopped words")), 1);
}

// Two messages ran as one turn, which failed before its agent began; a newer
// message comes while that turn still sends its summary. Both had their outcome:
// the next start runs neither again.
void TestEngineMessageOutcomes::aTurnThatFailedBeforeItsAgentBeganIsNotRunAgain()
{
    EngineHarness h;
    allowUsers("[111]");
    // The agent sends nothing but an error and then leaves with exit code 0, so the failure has to
    // be read from the error line and not from the exit code.
    const Json fails{{"start", Json::array({Json{{"sleep", 2100}}, line({{"type", "error"}, {"message", "Overloaded"}}),
                                            Json{{"exit", 0}}})}};
    h.setScenario(Json{{"runs", Json::array({fails, answering("later answer")})}});
    // The failed turn's summary is slow to go.
    h.sendSlowly([](const std::string &text) { return text.find(" tokens") != std::string::npos; }, 3000ms);
    // Sent while the bot was stopped: they run as one turn.
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("older words")));
    // Both updates are queued before any engine exists, so the first fetch finds them together.
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("newer words")));
    {
        RunningEngine bot(h, h.config());
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Error: Overloaded")), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().join(u'|').contains(QStringLiteral(" tokens")), 10000);
        // The error must not have led to a second try with the same prompt while the turn was
        // closing.
        QCOMPARE(h.promptsContaining(QStringLiteral("older words")), 1);
        h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("latest words")));
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("later answer")), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 10000);
        bot.stop();
    }
    // All three ids must be there: 1 and 2 ran in the same turn, and marking only the newest of
    // them would bring the older back at the next start.
    const QStringList journal = EngineHarness::journalLines();
    for (const int id : {1, 2, 3})
        QVERIFY2(journal.contains(QStringLiteral(R"({"handled":%1})").arg(id)), qPrintable(journal.join(u'|')));

    RunningEngine again(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(4, kOwner, QStringLiteral("after the restart")));
    QTRY_VERIFY_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("after the restart")) == 1 && !again.engine->hasActiveTurn(kOwner),
                             15000);
    // Still the one prompt from the first engine. As both messages shared it, a replay of the pair
    // would raise this count to 2.
    QCOMPARE(h.promptsContaining(QStringLiteral("older words")), 1);
}

// These tests need an event loop but no windows, so a plain QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestEngineMessageOutcomes)
#include "tst_EngineMessageOutcomes.moc"
