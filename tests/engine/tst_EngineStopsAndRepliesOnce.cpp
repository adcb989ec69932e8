// What a stop ends, what a slow Telegram holds up, and what a restart sends again,
// end to end: the real BotOrchestrator against the loopback Bot API and the fake
// agent bridge under node. Telegram's slow answers are held in the fake until the
// state under test is reached, never timed.
#include "Tessivane/agent/ClaudeCodeSessionStore.h"
#include "Tessivane/base/Clock.h"
#include "Tessivane/engine/CallbackAction.h"
#include "Tessivane/voice/VoiceTranscribing.h"

#include "support/EngineHarness.h"

#include <QDateTime>
#include <QTest>

#include <set>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kOwner = 111;
constexpr std::int64_t kStranger = 333;
constexpr std::int64_t kGroup = -100777;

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

// A press of a button under the bot's message in a chat (a group when it is not the presser's own).
Json pressIn(std::int64_t chatId, std::int64_t updateId, std::int64_t userId, const QString &data)
{
    const Json chat = chatId == userId ? Json{{"id", chatId}, {"type", "private"}}
                                       : Json{{"id", chatId}, {"type", "supergroup"}, {"title", "Team"}};
    return Json{{"update_id", updateId},
                {"callback_query",
                 {{"id", QStringLiteral("cb%1").arg(updateId).toStdString()},
                  {"from", {{"id", userId}, {"is_bot", false}, {"first_name", "Bo"}}},
                  {"message", {{"message_id", 900}, {"chat", chat}, {"date", 1767000000}, {"text", "done"}}},
                  {"data", data.toStdString()}}}};
}

Json messageIn(std::int64_t chatId, std::int64_t updateId, std::int64_t userId, const QString &text)
{
    return chatId == userId ? EngineHarness::textMessage(updateId, userId, text)
                            : EngineHarness::groupMessage(updateId, chatId, userId, text);
}

void serveTheNote(EngineHarness &h)
{
    h.server().setHandler(QStringLiteral("getFile"), [](const RecordedRequest &) {
        return FakeReply::ok(Json{{"file_id", "note1"}, {"file_unique_id", "u-note1"}, {"file_path", "downloads/note1"}});
    });
    h.server().setFile(QStringLiteral("downloads/note1"), QByteArray("OggS-not-really"));
}

// Transcribes a note into "spoken words" once the test lets it; a stop of the
// bot (or of the note) ends it first.
class HeldTranscriber : public VoiceTranscribing {
public:
    struct State {
        bool letGo = false;
        int begun = 0;
        int ended = 0;
    };

    QCoro::Task<TranscriptionResult> transcribe(QByteArray, std::stop_token token, std::chrono::seconds) const override
    {
        const std::shared_ptr<State> state = m_state;
        ++state->begun;
        while (!state->letGo && !token.stop_requested())
            co_await sleepFor(10ms, token);
        ++state->ended;
        if (!state->letGo)
            co_return std::unexpected(TranscriptionError::other(QStringLiteral("stopped")));
        co_return VoiceTranscript{QStringLiteral("spoken words")};
    }

    State &state() const { return *m_state; }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// The owner's voice note, `stop` and the text "typed words", queued before the bot
// polls so they come in one batch; the note's transcription waits for `transcriber`.
EngineReplacements queueNoteStopAndText(EngineHarness &h, const Json &stop,
                                        const std::shared_ptr<HeldTranscriber> &transcriber)
{
    allowUsers("[111]");
    serveTheNote(h);
    h.server().queueUpdate(voiceMessage(1, kOwner));
    h.server().queueUpdate(stop);
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("typed words")));
    EngineReplacements replacements;
    replacements.voiceTranscriber = transcriber;
    return replacements;
}

// Every note says the same at once.
class FixedTranscriber : public VoiceTranscribing {
public:
    QCoro::Task<TranscriptionResult> transcribe(QByteArray, std::stop_token, std::chrono::seconds) const override
    {
        co_return VoiceTranscript{QStringLiteral("spoken words")};
    }
};

Json toolThenHang()
{
    return Json{{"start", Json::array({line({{"type", "tool_start"}, {"toolName", "Bash"}}), Json{{"hang", true}}})}};
}

bool answered(const EngineHarness &h, const QString &text)
{
    const QStringList shown = h.sentTexts() + h.editedTexts();
    return std::any_of(shown.begin(), shown.end(), [&](const QString &t) { return t.contains(text); });
}

int sendsStartingWith(const EngineHarness &h, const QString &text)
{
    const QStringList sent = h.sentTexts();
    return int(std::count_if(sent.begin(), sent.end(), [&](const QString &t) { return t.startsWith(text); }));
}

// The updates the harness bot's journal still holds as not handled.
std::set<std::int64_t> openInJournal()
{
    std::set<std::int64_t> open;
    for (const QString &text : EngineHarness::journalLines()) {
        const Json line = Json::parse(text.toStdString(), nullptr, false);
        if (line.is_discarded() || !line.is_object())
            continue;
        if (line.contains("handled") && line["handled"].is_number_integer())
            open.erase(line["handled"].get<std::int64_t>());
        else if (line.contains("update") && line["update"].is_object())
            open.insert(line["update"].value("update_id", std::int64_t(0)));
    }
    return open;
}

// The bridge's record of the start line whose prompt holds `text`, and that
// line; nulls when it has not received one.
std::pair<Json, Json> startFor(const EngineHarness &h, const QString &text)
{
    for (const Json &entry : h.bridgeRecord()) {
        if (entry.value("kind", "") != "stdin")
            continue;
        const Json start = Json::parse(entry.value("line", ""), nullptr, false);
        if (!start.is_discarded() && start.value("type", "") == "start"
            && QString::fromStdString(start.value("prompt", "")).contains(text))
            return {entry, start};
    }
    return {nullptr, nullptr};
}

// When the bridge received the start line whose prompt holds `text`, in ms since
// the epoch (the fake bridge's own clock); 0 when it has not.
qint64 promptReceivedAt(const EngineHarness &h, const QString &text)
{
    const Json entry = startFor(h, text).first;
    return entry.is_object() ? entry.value("t", qint64(0)) : 0;
}

// The chat has a session with the agent from before.
void storeOldSession(std::int64_t chatId)
{
    ClaudeCodeSessionStore store(QStringLiteral("enginetest01"));
    store.recordSession(chatId, QStringLiteral("old-session"), QStringLiteral("claude-sonnet-4-5"));
    store.save();
}

// Where `text` first shows among the bot's sends; -1 when it does not.
qsizetype firstSendWith(const EngineHarness &h, const QString &text)
{
    const QStringList sent = h.sentTexts();
    for (qsizetype i = 0; i < sent.size(); ++i) {
        if (sent[i].contains(text))
            return i;
    }
    return -1;
}

const QString kBotName = QStringLiteral("TessivaneTestBot");

// Telegram tells the bot its name once `gate` opens.
// Telegram fails to tell the bot its name (502) until `named` is set.
void failTheBotsNameUntil(EngineHarness &h, const std::shared_ptr<bool> &named)
{
    h.server().setHandler(QStringLiteral("getMe"), [named](const RecordedRequest &) {
        if (*named)
            return FakeReply::ok(Json{{"id", 4242}, {"is_bot", true}, {"first_name", "Test"}, {"username", "TessivaneTestBot"}});
        return FakeReply::apiError(502, QStringLiteral("Bad Gateway"));
    });
}

void holdTheBotsName(EngineHarness &h, const std::shared_ptr<ReplyGate> &gate)
{
    h.server().setHandler(QStringLiteral("getMe"), [gate](const RecordedRequest &) {
        return FakeReply::ok(Json{{"id", 4242}, {"is_bot", true}, {"first_name", "Test"}, {"username", "TessivaneTestBot"}})
            .heldBy(gate);
    });
}

} // namespace

Q_DECLARE_METATYPE(Json)

class TestEngineStopsAndRepliesOnce : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void aStopEndsAVoiceNoteStillBeingTranscribed_data();
    void aStopEndsAVoiceNoteStillBeingTranscribed();
    void aNoteEndedByAStopHoldsUpNoNewerPrompt_data();
    void aNoteEndedByAStopHoldsUpNoNewerPrompt();
    void aSlowAnswerToAPressHoldsUpNoPrompt_data();
    void aSlowAnswerToAPressHoldsUpNoPrompt();
    void aReplyOnItsWayAtAStopGoesOutOnce_data();
    void aReplyOnItsWayAtAStopGoesOutOnce();
    void strangersOpenRefusalsKeepTheOwnersOpenUpdate();
    void aMessageStoppedWhileAdmittedNeverRunsAfterAQuit();
    void aCommandInHandAtAStopIsAppliedAtTheNextStart_data();
    void aCommandInHandAtAStopIsAppliedAtTheNextStart();
    void aPromptAfterAStopWaitsForACommandInHand();
    void aModelChosenAfterACommandInHandOutlastsIt_data();
    void aModelChosenAfterACommandInHandOutlastsIt();
    void aCommandAppliedLateKeepsAModelChosenAfterIt_data();
    void aCommandAppliedLateKeepsAModelChosenAfterIt();
    void everyCommandPastTheNameWaitIsTold_data();
    void everyCommandPastTheNameWaitIsTold();
    void anAddressedPromptPastTheNameWaitStillRuns_data();
    void anAddressedPromptPastTheNameWaitStillRuns();
};

void TestEngineStopsAndRepliesOnce::aStopEndsAVoiceNoteStillBeingTranscribed_data()
{
    QTest::addColumn<Json>("stop");
    QTest::addColumn<QString>("reply");
    QTest::newRow("/new") << EngineHarness::textMessage(2, kOwner, QStringLiteral("/new"))
                          << "Session cleared. Send a new message to start fresh.";
    QTest::newRow("/stop") << EngineHarness::textMessage(2, kOwner, QStringLiteral("/stop")) << "Stopped.";
    QTest::newRow("Stop button") << pressIn(kOwner, 2, kOwner, CallbackAction::control(ControlCommand::stop).callbackData())
                                 << "Stopped.";
    QTest::newRow("New Session button")
        << pressIn(kOwner, 2, kOwner, CallbackAction::session(SessionChoice::newSession).callbackData())
        << "New session started.";
}

// A voice note, then a stop, then a text, all in one batch: the note is still
// being transcribed when the stop is handled. The stop ends the note as it ends
// a text waiting in the same place; the text after the stop runs alone, once.
void TestEngineStopsAndRepliesOnce::aStopEndsAVoiceNoteStillBeingTranscribed()
{
    QFETCH(Json, stop);
    QFETCH(QString, reply);
    EngineHarness h;
    auto transcriber = std::make_shared<HeldTranscriber>();
    RunningEngine bot(h, h.config(), RunningEngine::fastTimings(), queueNoteStopAndText(h, stop, transcriber));

    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(reply), 30000);
    // The stop ended the note: its transcription, if it had begun, ended with it
    // (the stop may be handled before the note is), and a transcript that would
    // only come now, after the stop, is never asked for.
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[voice] transcription stopped")), 30000);
    QCOMPARE(transcriber->state().ended, transcriber->state().begun);
    transcriber->state().letGo = true;
    QTRY_VERIFY_WITH_TIMEOUT(answered(h, QStringLiteral("typed words")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 30000);
    // Whatever the note was still going to do, it did before a later text ran.
    h.server().queueUpdate(EngineHarness::textMessage(4, kOwner, QStringLiteral("last words")));
    QTRY_VERIFY_WITH_TIMEOUT(answered(h, QStringLiteral("last words")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 30000);

    QVERIFY2(h.promptsContaining(QStringLiteral("spoken words")) == 0,
             qPrintable(QStringLiteral("the note sent before the stop reached the agent in %1 of %2 prompts")
                            .arg(h.promptsContaining(QStringLiteral("spoken words")))
                            .arg(h.bridgePrompts().size())));
    QCOMPARE(h.promptsContaining(QStringLiteral("typed words")), 1);
    // The stop was the note's outcome: a restart does not run it.
    QVERIFY2(!openInJournal().contains(1), qPrintable(EngineHarness::journalLines().join(u'|')));
}

void TestEngineStopsAndRepliesOnce::aNoteEndedByAStopHoldsUpNoNewerPrompt_data()
{
    aStopEndsAVoiceNoteStillBeingTranscribed_data();
}

// The same batch, but the note's transcription takes long: the text after the
// stop does not wait for a note the stop already ended.
void TestEngineStopsAndRepliesOnce::aNoteEndedByAStopHoldsUpNoNewerPrompt()
{
    QFETCH(Json, stop);
    QFETCH(QString, reply);
    EngineHarness h;
    auto transcriber = std::make_shared<HeldTranscriber>();
    RunningEngine bot(h, h.config(), RunningEngine::fastTimings(), queueNoteStopAndText(h, stop, transcriber));

    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(reply), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("typed words")) > 0, 30000);
    // The stop ended the note's transcription itself, if it had begun.
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[voice] transcription stopped")), 30000);
    QCOMPARE(transcriber->state().ended, transcriber->state().begun);
    transcriber->state().letGo = true;
    QTRY_VERIFY_WITH_TIMEOUT(answered(h, QStringLiteral("typed words")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 30000);
    h.server().queueUpdate(EngineHarness::textMessage(4, kOwner, QStringLiteral("last words")));
    QTRY_VERIFY_WITH_TIMEOUT(answered(h, QStringLiteral("last words")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 30000);
    QCOMPARE(h.promptsContaining(QStringLiteral("spoken words")), 0);
    QCOMPARE(h.promptsContaining(QStringLiteral("typed words")), 1);
}

void TestEngineStopsAndRepliesOnce::aSlowAnswerToAPressHoldsUpNoPrompt_data()
{
    QTest::addColumn<std::int64_t>("chat");
    QTest::addColumn<std::int64_t>("presser");
    QTest::addColumn<QString>("data");
    const QString stop = CallbackAction::control(ControlCommand::stop).callbackData();
    const QString fresh = CallbackAction::session(SessionChoice::newSession).callbackData();
    QTest::newRow("the owner's Stop") << kOwner << kOwner << stop;
    QTest::newRow("the owner's New Session") << kOwner << kOwner << fresh;
    QTest::newRow("a stranger's Stop, refused") << kGroup << kStranger << stop;
    QTest::newRow("a stranger's New Session, refused") << kGroup << kStranger << fresh;
}

// Telegram takes its time over answerCallbackQuery (held here until the owner's
// next prompt has reached the agent, at most 60 s): the owner's next prompt does
// not wait for that answer.
void TestEngineStopsAndRepliesOnce::aSlowAnswerToAPressHoldsUpNoPrompt()
{
    QFETCH(std::int64_t, chat);
    QFETCH(std::int64_t, presser);
    QFETCH(QString, data);
    EngineHarness h;
    allowUsers("[111]");
    // The first turn works on; the next one answers.
    h.setScenario(Json{{"runs", Json::array({toolThenHang(), Json::object()})}});
    auto answer = std::make_shared<ReplyGate>();
    h.server().setHandler(QStringLiteral("answerCallbackQuery"),
                          [answer](const RecordedRequest &) { return FakeReply::ok(true).heldBy(answer, 60s); });
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(messageIn(chat, 1, kOwner, QStringLiteral("first words")));
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[tool-start] Bash")), 30000);

    h.server().queueUpdate(pressIn(chat, 2, presser, data));
    QTRY_COMPARE_WITH_TIMEOUT(answer->held(), 1, 30000);
    const qint64 pressAnsweringSince = QDateTime::currentMSecsSinceEpoch();
    h.server().queueUpdate(messageIn(chat, 3, kOwner, QStringLiteral("next words")));

    QTRY_VERIFY_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("next words")) > 0 || answer->released() > 0, 90000);
    const bool promptArrived = h.promptsContaining(QStringLiteral("next words")) > 0;
    const bool answerStillHeld = answer->released() == 0;
    answer->open();
    QTRY_VERIFY_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("next words")) > 0, 60000);
    const qint64 waited = promptReceivedAt(h, QStringLiteral("next words")) - pressAnsweringSince;
    qInfo("the next prompt reached the agent %lld ms after Telegram began answering the press", qlonglong(waited));
    QVERIFY2(promptArrived && answerStillHeld,
             qPrintable(QStringLiteral("the owner's next prompt waited for Telegram's answer to the press (%1 ms)").arg(waited)));
    QCOMPARE(h.promptsContaining(QStringLiteral("next words")), 1);
}

void TestEngineStopsAndRepliesOnce::aReplyOnItsWayAtAStopGoesOutOnce_data()
{
    QTest::addColumn<Json>("update");
    QTest::addColumn<QString>("reply");   // how the reply begins
    QTest::addColumn<QString>("applied"); // the console line that shows the effect applied; empty: none
    QTest::newRow("/new") << EngineHarness::textMessage(1, kOwner, QStringLiteral("/new")) << "Session cleared." << "";
    QTest::newRow("/start") << EngineHarness::textMessage(1, kOwner, QStringLiteral("/start")) << "Welcome to Test Bot!"
                            << "";
    QTest::newRow("a model button") << pressIn(kOwner, 1, kOwner, CallbackAction::model(ClaudeModel::opus46).callbackData())
                                    << "Model switched to claude-opus-4-6" << "[callback] model switch";
    QTest::newRow("New Session button")
        << pressIn(kOwner, 1, kOwner, CallbackAction::session(SessionChoice::newSession).callbackData())
        << "New session started." << "";
    QTest::newRow("a stranger refused") << EngineHarness::textMessage(1, kStranger, QStringLiteral("let me in"))
                                        << "You are not authorized to use this bot." << "[auth] denied message";
}

// The reply to a command, a press or a refusal is on its way (Telegram holds it)
// when the bot is stopped; started again, the bot neither sends it again nor
// applies the command again.
void TestEngineStopsAndRepliesOnce::aReplyOnItsWayAtAStopGoesOutOnce()
{
    QFETCH(Json, update);
    QFETCH(QString, reply);
    QFETCH(QString, applied);
    EngineHarness h;
    allowUsers("[111]");
    auto slow = std::make_shared<ReplyGate>();
    h.holdSends([start = reply.toStdString()](const std::string &text) { return text.starts_with(start); }, slow);
    int appliedTimes = 0;
    {
        RunningEngine bot(h, h.config());
        h.server().queueUpdate(update);
        QTRY_COMPARE_WITH_TIMEOUT(sendsStartingWith(h, reply), 1, 30000);
        bot.stop();
        // Telegram answers only after the stop.
        slow->open();
        QTRY_COMPARE_WITH_TIMEOUT(slow->released(), 1, 30000);
        appliedTimes += applied.isEmpty() ? 0 : bot.consoleCount(applied);
    }
    RunningEngine again(h, h.config());
    // What the start handed out again is handled before a text sent after it is answered.
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("after the restart")));
    QTRY_VERIFY_WITH_TIMEOUT(answered(h, QStringLiteral("after the restart")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!again.engine->hasActiveTurn(kOwner), 30000);
    appliedTimes += applied.isEmpty() ? 0 : again.consoleCount(applied);

    QVERIFY2(sendsStartingWith(h, reply) == 1,
             qPrintable(QStringLiteral("the reply went out %1 times").arg(sendsStartingWith(h, reply))));
    if (!applied.isEmpty())
        QCOMPARE(appliedTimes, 1);
    QVERIFY2(!openInJournal().contains(1), qPrintable(EngineHarness::journalLines().join(u'|')));
}

// A thousand and one strangers write in a group the bot is in while the owner's
// voice note is still being transcribed; their refusals are still on their way
// (Telegram rate-limits the group). The bound of the journal never drops the
// owner's update for theirs: started again, the bot runs the owner's note.
void TestEngineStopsAndRepliesOnce::strangersOpenRefusalsKeepTheOwnersOpenUpdate()
{
    constexpr int kStrangers = 1001;
    EngineHarness h;
    allowUsers("[111]");
    serveTheNote(h);
    // Each refusal waits out the group's rate limit, so none is settled before the stop.
    h.server().rateLimit(QStringLiteral("sendMessage"), 600, 1);
    {
        auto transcriber = std::make_shared<HeldTranscriber>();
        EngineReplacements replacements;
        replacements.voiceTranscriber = transcriber;
        RunningEngine bot(h, h.config(), RunningEngine::fastTimings(), replacements);
        h.server().queueUpdate(voiceMessage(1, kOwner));
        QTRY_COMPARE_WITH_TIMEOUT(transcriber->state().begun, 1, 30000);
        for (int i = 0; i < kStrangers; ++i)
            h.server().queueUpdate(EngineHarness::groupMessage(2 + i, kGroup, 10000 + i, QStringLiteral("hello bot")));
        QTRY_COMPARE_WITH_TIMEOUT(bot.consoleCount(QStringLiteral("[auth] denied message")), kStrangers, 60000);
        QVERIFY2(openInJournal().contains(1),
                 qPrintable(QStringLiteral("the owner's note was dropped from the journal: ")
                            + bot.console.filter(QStringLiteral("Too many messages")).join(u'|')));
        bot.stop();
    }
    EngineReplacements replacements;
    replacements.voiceTranscriber = std::make_shared<FixedTranscriber>();
    RunningEngine again(h, h.config(), RunningEngine::fastTimings(), replacements);
    QTRY_COMPARE_WITH_TIMEOUT(h.promptsContaining(QStringLiteral("spoken words")), 1, 60000);
}

// The owner's first message is still being admitted (Telegram holds its welcome)
// when the owner's /stop is answered. The bot quits and starts again: the stop
// was the message's outcome, so it never reaches the agent.
void TestEngineStopsAndRepliesOnce::aMessageStoppedWhileAdmittedNeverRunsAfterAQuit()
{
    EngineHarness h;
    const QString stopped = QStringLiteral("delete the old branch");
    auto welcome = std::make_shared<ReplyGate>();
    h.holdSends([](const std::string &text) { return text.starts_with("Welcome, "); }, welcome);
    {
        RunningEngine bot(h, h.config());
        h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, stopped));
        QTRY_COMPARE_WITH_TIMEOUT(welcome->held(), 1, 30000);
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("/stop")));
        QTRY_COMPARE_WITH_TIMEOUT(sendsStartingWith(h, QStringLiteral("Stopped.")), 1, 30000);
        bot.stop();
        welcome->open();
        QTRY_COMPARE_WITH_TIMEOUT(welcome->released(), 1, 30000);
    }
    RunningEngine again(h, h.config());
    // What the start handed out again is handled before a text sent after it is answered.
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("after the restart")));
    QTRY_VERIFY_WITH_TIMEOUT(answered(h, QStringLiteral("after the restart")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!again.engine->hasActiveTurn(kOwner), 30000);

    QVERIFY2(h.promptsContaining(stopped) == 0,
             qPrintable(QStringLiteral("the stopped message reached the agent in %1 prompts").arg(h.promptsContaining(stopped))));
    QCOMPARE(sendsStartingWith(h, QStringLiteral("Stopped.")), 1);
    QVERIFY2(!openInJournal().contains(1), qPrintable(EngineHarness::journalLines().join(u'|')));
}

void TestEngineStopsAndRepliesOnce::aCommandInHandAtAStopIsAppliedAtTheNextStart_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("firstMessage");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("freshSession");
    // How Telegram first answers the next start's question for the bot's name.
    QTest::addColumn<QString>("nameAtRestart");
    // The engine asks Telegram for its own name before it applies the command.
    QTest::newRow("/new@Bot held by getMe") << "/new@" + kBotName << false << "Session cleared." << true << "";
    QTest::newRow("/new@Bot held by getMe, getMe answers 502 at the next start")
        << "/new@" + kBotName << false << "Session cleared." << true << "502";
    QTest::newRow("/new@Bot held by getMe, the connection drops at the next start")
        << "/new@" + kBotName << false << "Session cleared." << true << "drop";
    QTest::newRow("/start@Bot held by getMe, getMe answers 502 at the next start")
        << "/start@" + kBotName << false << "Welcome to Test Bot!" << false << "502";
    // The owner's first message waits for the welcome to go out.
    QTest::newRow("/model as the first message") << "/model" << true << "Select a model:" << false << "";
}

// A command is still being admitted when the owner's /stop is answered, and the
// bot quits before the command is applied: the next start applies it, once,
// also when Telegram first fails to tell the bot its name there; the command
// never reaches the agent as text.
void TestEngineStopsAndRepliesOnce::aCommandInHandAtAStopIsAppliedAtTheNextStart()
{
    QFETCH(QString, command);
    QFETCH(bool, firstMessage);
    QFETCH(QString, reply);
    QFETCH(bool, freshSession);
    QFETCH(QString, nameAtRestart);
    EngineHarness h;
    if (!firstMessage)
        allowUsers("[111]");
    storeOldSession(kOwner);
    auto held = std::make_shared<ReplyGate>();
    if (firstMessage)
        h.holdSends([](const std::string &text) { return text.starts_with("Welcome, "); }, held);
    else
        holdTheBotsName(h, held);
    {
        RunningEngine bot(h, h.config());
        h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, command));
        QTRY_COMPARE_WITH_TIMEOUT(held->held(), 1, 30000);
        h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("/stop")));
        QTRY_COMPARE_WITH_TIMEOUT(sendsStartingWith(h, QStringLiteral("Stopped.")), 1, 30000);
        bot.stop();
        held->open();
        QTRY_COMPARE_WITH_TIMEOUT(held->released(), 1, 30000);
        QCOMPARE(sendsStartingWith(h, reply), 0);
        QVERIFY2(openInJournal().contains(1), qPrintable(EngineHarness::journalLines().join(u'|')));
    }
    if (nameAtRestart == u"502") {
        h.server().enqueueReply(QStringLiteral("getMe"), FakeReply::apiError(502, QStringLiteral("Bad Gateway")));
    } else if (nameAtRestart == u"drop") {
        // Qt sends a request again by itself once when its connection drops.
        for (int i = 0; i < 3; ++i)
            h.server().enqueueReply(QStringLiteral("getMe"), FakeReply::drop());
    }
    RunningEngine again(h, h.config());
    QTRY_COMPARE_WITH_TIMEOUT(sendsStartingWith(h, reply), 1, 30000);
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("after the restart")));
    QTRY_VERIFY_WITH_TIMEOUT(answered(h, QStringLiteral("echo: ")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!again.engine->hasActiveTurn(kOwner), 30000);

    const Json start = startFor(h, QStringLiteral("after the restart")).second;
    QVERIFY(start.is_object());
    QCOMPARE(start.contains("sessionId"), !freshSession);
    QCOMPARE(sendsStartingWith(h, reply), 1);
    QCOMPARE(sendsStartingWith(h, QStringLiteral("Welcome, ")), firstMessage ? 1 : 0);
    QVERIFY2(!openInJournal().contains(1), qPrintable(EngineHarness::journalLines().join(u'|')));
    QCOMPARE(h.promptsContaining(command), 0);
    QCOMPARE(h.bridgeLaunches(), 1);
}

// /new waits for the bot's name when the owner's /stop and then a prompt come:
// the prompt waits for the /new, and runs in a fresh session after its reply.
void TestEngineStopsAndRepliesOnce::aPromptAfterAStopWaitsForACommandInHand()
{
    EngineHarness h;
    allowUsers("[111]");
    storeOldSession(kOwner);
    auto named = std::make_shared<ReplyGate>();
    holdTheBotsName(h, named);
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, "/new@" + kBotName));
    QTRY_COMPARE_WITH_TIMEOUT(named->held(), 1, 30000);
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("/stop")));
    QTRY_COMPARE_WITH_TIMEOUT(sendsStartingWith(h, QStringLiteral("Stopped.")), 1, 30000);
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("after the stop")));
    // The prompt is on its way to the agent, or waits for the /new.
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[msg] after the stop")), 30000);
    named->open();
    QTRY_VERIFY_WITH_TIMEOUT(answered(h, QStringLiteral("echo: ")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 30000);

    const Json start = startFor(h, QStringLiteral("after the stop")).second;
    QVERIFY(start.is_object());
    QVERIFY2(!start.contains("sessionId"), start.dump().c_str());
    const qsizetype cleared = firstSendWith(h, QStringLiteral("Session cleared."));
    const qsizetype answer = firstSendWith(h, QStringLiteral("echo: "));
    QVERIFY2(cleared >= 0 && cleared < answer, qPrintable(h.sentTexts().join(u'|')));
    QCOMPARE(h.bridgeLaunches(), 1);
}

void TestEngineStopsAndRepliesOnce::aModelChosenAfterACommandInHandOutlastsIt_data()
{
    QTest::addColumn<bool>("quitBetween");
    QTest::newRow("in one run") << false;
    QTest::newRow("the bot quits before the command is applied") << true;
}

// /new waits for the bot's name, and the owner then picks a model from an earlier
// "Select a model:" message: the model is chosen after the /new, so the /new does
// not undo it, in one run or when the bot quits first and the next start applies both.
void TestEngineStopsAndRepliesOnce::aModelChosenAfterACommandInHandOutlastsIt()
{
    QFETCH(bool, quitBetween);
    EngineHarness h;
    allowUsers("[111]");
    storeOldSession(kOwner);
    auto named = std::make_shared<ReplyGate>();
    holdTheBotsName(h, named);
    const QString opus = CallbackAction::model(ClaudeModel::opus46).callbackData();
    std::optional<RunningEngine> bot(std::in_place, h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, "/new@" + kBotName));
    QTRY_COMPARE_WITH_TIMEOUT(named->held(), 1, 30000);
    h.server().queueUpdate(pressIn(kOwner, 2, kOwner, opus));
    // Telegram hears of the press at once, whatever waits.
    QTRY_COMPARE_WITH_TIMEOUT(h.server().requests(QStringLiteral("answerCallbackQuery")).size(), 1, 30000);
    if (quitBetween) {
        bot->stop();
        named->open();
        QTRY_COMPARE_WITH_TIMEOUT(named->released(), 1, 30000);
        QCOMPARE(sendsStartingWith(h, QStringLiteral("Model switched to")), 0);
        bot.emplace(h, h.config());
    } else {
        named->open();
    }
    QTRY_COMPARE_WITH_TIMEOUT(sendsStartingWith(h, QStringLiteral("Model switched to claude-opus-4-6")), 1, 30000);
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("after the choice")));
    QTRY_VERIFY_WITH_TIMEOUT(answered(h, QStringLiteral("echo: ")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot->engine->hasActiveTurn(kOwner), 30000);

    const Json start = startFor(h, QStringLiteral("after the choice")).second;
    QVERIFY(start.is_object());
    QVERIFY2(start.value("model", "") == "claude-opus-4-6", start.dump().c_str());
    QVERIFY2(!start.contains("sessionId"), start.dump().c_str());
    const qsizetype cleared = firstSendWith(h, QStringLiteral("Session cleared."));
    const qsizetype switched = firstSendWith(h, QStringLiteral("Model switched to"));
    QVERIFY2(cleared >= 0 && cleared < switched, qPrintable(h.sentTexts().join(u'|')));
    QCOMPARE(sendsStartingWith(h, QStringLiteral("Session cleared.")), 1);
    QCOMPARE(sendsStartingWith(h, QStringLiteral("Model switched to")), 1);
}

void TestEngineStopsAndRepliesOnce::aCommandAppliedLateKeepsAModelChosenAfterIt_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("oldSession");
    QTest::newRow("/new@Bot") << "/new@" + kBotName << "Session cleared." << true;
    QTest::newRow("/newsession@Bot") << "/newsession@" + kBotName << "Session cleared." << true;
    // With a session the choice is its model too, which /start leaves.
    QTest::newRow("/start@Bot, no session yet") << "/start@" + kBotName << "Welcome to Test Bot!" << false;
}

// Telegram fails to tell the bot its name until the owner is told the command
// waits; the owner then picks a model, and the name comes: the command is
// applied then, but the model chosen after it stays, for the next turn and on disk.
void TestEngineStopsAndRepliesOnce::aCommandAppliedLateKeepsAModelChosenAfterIt()
{
    QFETCH(QString, command);
    QFETCH(QString, reply);
    QFETCH(bool, oldSession);
    EngineHarness h;
    allowUsers("[111]");
    if (oldSession)
        storeOldSession(kOwner);
    auto named = std::make_shared<bool>(false);
    h.server().setHandler(QStringLiteral("getMe"), [named](const RecordedRequest &) {
        if (*named)
            return FakeReply::ok(Json{{"id", 4242}, {"is_bot", true}, {"first_name", "Test"}, {"username", "TessivaneTestBot"}});
        return FakeReply::apiError(502, QStringLiteral("Bad Gateway"));
    });
    const QString opus = CallbackAction::model(ClaudeModel::opus46).callbackData();
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, command));
    QTRY_COMPARE_WITH_TIMEOUT(sendsStartingWith(h, QStringLiteral("Telegram has not told this bot its name yet")), 1,
                              30000);
    h.server().queueUpdate(pressIn(kOwner, 2, kOwner, opus));
    QTRY_COMPARE_WITH_TIMEOUT(sendsStartingWith(h, QStringLiteral("Model switched to claude-opus-4-6")), 1, 30000);
    QCOMPARE(sendsStartingWith(h, reply), 0);
    *named = true;
    QTRY_COMPARE_WITH_TIMEOUT(sendsStartingWith(h, reply), 1, 30000);
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("after the choice")));
    QTRY_VERIFY_WITH_TIMEOUT(answered(h, QStringLiteral("echo: ")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 30000);

    const Json start = startFor(h, QStringLiteral("after the choice")).second;
    QVERIFY(start.is_object());
    QVERIFY2(start.value("model", "") == "claude-opus-4-6", start.dump().c_str());
    QVERIFY2(!start.contains("sessionId"), start.dump().c_str());
    const ClaudeCodeSessionStore stored(QStringLiteral("enginetest01"));
    QCOMPARE(stored.preferredModels().contains(kOwner) ? stored.preferredModels().at(kOwner) : QString(),
             QStringLiteral("claude-opus-4-6"));
    QCOMPARE(h.promptsContaining(QStringLiteral("@") + kBotName), 0);
}

void TestEngineStopsAndRepliesOnce::everyCommandPastTheNameWaitIsTold_data()
{
    QTest::addColumn<std::int64_t>("chat");
    // The second command comes together with the first, or after the first was told.
    QTest::addColumn<bool>("together");
    QTest::newRow("private chat, one after the other") << kOwner << false;
    QTest::newRow("private chat, together") << kOwner << true;
    QTest::newRow("group, one after the other") << kGroup << false;
    QTest::newRow("group, together") << kGroup << true;
}

// Telegram keeps failing to tell the bot its name, and the owner sends two
// commands addressed to it: each is told it could not be applied yet, none is
// passed over without a word, and both apply once the name comes.
void TestEngineStopsAndRepliesOnce::everyCommandPastTheNameWaitIsTold()
{
    QFETCH(std::int64_t, chat);
    QFETCH(bool, together);
    EngineHarness h;
    allowUsers("[111]");
    auto named = std::make_shared<bool>(false);
    failTheBotsNameUntil(h, named);
    RunningEngine bot(h, h.config());
    const QString told = QStringLiteral("Telegram has not told this bot its name yet");
    const QString model = "/model@" + kBotName;
    const QString permissions = "/permissions@" + kBotName;
    h.server().queueUpdate(messageIn(chat, 1, kOwner, model));
    if (together)
        h.server().queueUpdate(messageIn(chat, 2, kOwner, permissions));
    QTRY_VERIFY_WITH_TIMEOUT(sendsStartingWith(h, told) >= 1, 30000);
    if (!together)
        h.server().queueUpdate(messageIn(chat, 2, kOwner, permissions));
    QTRY_COMPARE_WITH_TIMEOUT(sendsStartingWith(h, told), 2, 30000);
    const QStringList sent = h.sentTexts();
    QCOMPARE(sent.filter(told).filter(model).size(), 1);
    QCOMPARE(sent.filter(told).filter(permissions).size(), 1);
    QVERIFY(bot.consoleHas(QStringLiteral("[msg] a command waits for the bot's username: ") + permissions));

    *named = true;
    QTRY_COMPARE_WITH_TIMEOUT(sendsStartingWith(h, QStringLiteral("Select a model:")), 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(sendsStartingWith(h, QStringLiteral("Permission mode: ")), 1, 30000);
    QCOMPARE(sendsStartingWith(h, told), 2);
    QCOMPARE(h.bridgeLaunches(), 0);
}

void TestEngineStopsAndRepliesOnce::anAddressedPromptPastTheNameWaitStillRuns_data()
{
    QTest::addColumn<QString>("text");
    // The owner stops the chat after being told: the text never runs.
    QTest::addColumn<bool>("stopped");
    // A skill of the bot's menu, as a group's client writes it.
    QTest::newRow("a skill") << "/deploy@" + kBotName + " staging" << false;
    // Not one of the engine's commands (those are matched exactly): a prompt.
    QTest::newRow("a command in capitals") << "/MODEL@" + kBotName << false;
    QTest::newRow("a skill, then /stop") << "/deploy@" + kBotName + " staging" << true;
}

// A text addressed to the bot that is not one of its commands goes to the
// agent. Telegram keeps failing to tell the bot its name, the owner is told
// the text waits, and asks something else meanwhile, which is answered; once
// the name comes the text the owner was told about still reaches the agent,
// unless the owner stopped the chat after it.
void TestEngineStopsAndRepliesOnce::anAddressedPromptPastTheNameWaitStillRuns()
{
    QFETCH(QString, text);
    QFETCH(bool, stopped);
    EngineHarness h;
    allowUsers("[111]");
    auto named = std::make_shared<bool>(false);
    failTheBotsNameUntil(h, named);
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::groupMessage(1, kGroup, kOwner, text));
    QTRY_COMPARE_WITH_TIMEOUT(sendsStartingWith(h, QStringLiteral("Telegram has not told this bot its name yet")), 1,
                              30000);
    if (stopped) {
        h.server().queueUpdate(EngineHarness::groupMessage(2, kGroup, kOwner, QStringLiteral("/stop")));
        QTRY_COMPARE_WITH_TIMEOUT(sendsStartingWith(h, QStringLiteral("Stopped.")), 1, 30000);
    }
    h.server().queueUpdate(EngineHarness::groupMessage(3, kGroup, kOwner, QStringLiteral("meanwhile")));
    QTRY_VERIFY_WITH_TIMEOUT(answered(h, QStringLiteral("echo: ")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kGroup), 30000);
    *named = true;
    // Run or dropped, the text's update is handled.
    QTRY_VERIFY2_WITH_TIMEOUT(!openInJournal().contains(1), qPrintable(EngineHarness::journalLines().join(u'|')), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kGroup), 30000);
    const QString asked = text.section(u'@', 0, 0);
    QCOMPARE(h.promptsContaining(asked), stopped ? 0 : 1);
    QCOMPARE(h.promptsContaining(QStringLiteral("@") + kBotName), 0);
}

QTEST_GUILESS_MAIN(TestEngineStopsAndRepliesOnce)
#include "tst_EngineStopsAndRepliesOnce.moc"
