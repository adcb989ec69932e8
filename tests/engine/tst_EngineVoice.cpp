// Voice end to end: the real BotOrchestrator against the loopback Bot API and the
// fake agent bridge, with real ffmpeg and the stand-in whisper-cli and piper.
#include "Tessivane/engine/BotOrchestrator.h"
#include "Tessivane/engine/CallbackAction.h"
#include "Tessivane/voice/LocalVoiceTranscriber.h"
#include "Tessivane/voice/OpenAIVoiceTranscriber.h"
#include "Tessivane/voice/PiperSetup.h"
#include "Tessivane/voice/PiperTTSService.h"
#include "Tessivane/voice/VoiceServices.h"

#include "support/EngineHarness.h"
#include "support/FakeSpeechTools.h"

#include <QFile>
#include <QTest>

#include <cerrno>
#include <csignal>

using namespace tessivane;
using namespace tessivane::test;

namespace {

const QString kTranscript = QStringLiteral("Please list the files.");

// Builds one Telegram update that carries a voice note from user 111 in the private chat 111. The
// message id is ten times the update id, so update 1 carries message 10. The file id "note1" has
// to match the path under which serveVoiceNote stores the audio. The duration is just what the
// sender claims and need not agree with the real length of that file.
Json voiceMessage(std::int64_t updateId, std::int64_t duration, std::optional<Json> replyTo = std::nullopt,
                  const std::string &mimeType = {})
{
    Json message = {{"message_id", updateId * 10},
                    {"from", {{"id", 111}, {"is_bot", false}, {"first_name", "Ann"}}},
                    {"chat", {{"id", 111}, {"type", "private"}}},
                    {"date", 1767000000},
                    {"voice", {{"file_id", "note1"}, {"file_unique_id", "u-note1"}, {"duration", duration}}}};
    // Both optional parts are left out of the JSON when not given, not sent as null or as an empty
    // string, so the plain case is a message without those keys.
    if (replyTo)
        message["reply_to_message"] = *replyTo;
    if (!mimeType.empty())
        message["voice"]["mime_type"] = mimeType;
    return Json{{"update_id", updateId}, {"message", message}};
}

// One scripted step for the agent bridge: a "line" holding a text_delta event. Several of these in
// a row make a reply that arrives in pieces, which lets a test cut the text at an awkward place.
Json textDelta(const QString &text)
{
    return Json{{"line", {{"type", "text_delta"}, {"text", text.toStdString()}}}};
}

// Wraps the steps under "start", giving the scenario form that the tests hand to setScenario
// before the engine is started.
Json replying(Json steps)
{
    return Json{{"start", std::move(steps)}};
}

// getFile answers with voice/<file_id>; the note itself is a real file made by
// ffmpeg, OGG/Opus unless another kind is named (FakeSpeechTools::makeVoiceNote).
void serveVoiceNote(EngineHarness &h, double seconds = 1.0, const QString &kind = QStringLiteral("ogg"))
{
    // The path is built from the requested id, so "note1" gives "voice/note1.oga", the same name
    // that setFile uses below. The two must change together. The .oga ending stays even when the
    // bytes are MP3, M4A or WAV, so the file name tells nothing about the real kind.
    h.server().setHandler(QStringLiteral("getFile"), [](const RecordedRequest &request) {
        const std::string id = request.params.value("file_id", Json("")).get<std::string>();
        return FakeReply::ok(Json{{"file_id", id}, {"file_unique_id", "u-" + id}, {"file_path", "voice/" + id + ".oga"}});
    });
    h.server().setFile(QStringLiteral("voice/note1.oga"), FakeSpeechTools::makeVoiceNote(seconds, false, kind));
}

// Signal 0 delivers nothing and just checks that the process can be signalled. ESRCH means there
// is no such pid, while another error such as EPERM would mean it still exists. An ended child
// that its parent has not yet reaped still counts as present, so callers poll this. errno is read
// only after kill has failed, when it is meaningful.
bool processGone(qint64 pid)
{
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

QList<RecordedRequest> voiceNotes(EngineHarness &h)
{
    return h.server().requests(QStringLiteral("sendVoice"));
}

// Returns the uploaded audio of a sendVoice request, or empty bytes when the request has no
// "voice" part. A missing part therefore shows up as a failed codec or length comparison in the
// test and not as a null dereference.
QByteArray voiceBytes(const RecordedRequest &request)
{
    const MultipartPart *part = request.part(QStringLiteral("voice"));
    return part ? part->data : QByteArray();
}

// Collects the action names in the order the requests are listed. A request without an action adds
// an empty string, so the list keeps one entry per request.
QStringList chatActions(EngineHarness &h)
{
    QStringList actions;
    for (const RecordedRequest &request : h.server().requests(QStringLiteral("sendChatAction")))
        actions << QString::fromStdString(request.params.value("action", Json("")).get<std::string>());
    return actions;
}

EngineReplacements localVoice(bool voiceReplies, const FakeSpeechTools &tools)
{
    EngineReplacements replacements;
    replacements.voiceTranscriber = std::make_shared<LocalVoiceTranscriber>(QStringLiteral("small"));
    if (voiceReplies)
        replacements.voiceSynthesizer = std::make_shared<PiperTTSService>(tools.piperPath(), tools.piperModelPath());
    return replacements;
}

} // namespace

// Lets a Json value be used as a QTest data column, as the "stop" column of the chat stop test
// does. The macro specializes a Qt template, so it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(Json)

class TestEngineVoice : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QTest pairs a slot ending in _data with the slot of the same name without the ending and
    // runs that one once per row. The names must stay in step, or the test runs without its table
    // and QFETCH fails.
    void voiceNoteBecomesThePrompt_data();
    void voiceNoteBecomesThePrompt();
    void notesOfEveryDeliveredKind_data();
    void notesOfEveryDeliveredKind();
    void transcriptionFailuresAreToldInTheChat_data();
    void transcriptionFailuresAreToldInTheChat();
    void longNotesGetTimeByTheirDuration_data();
    void longNotesGetTimeByTheirDuration();
    void botStopEndsATranscription();
    void chatStopEndsATranscriptionQuietly_data();
    void chatStopEndsATranscriptionQuietly();
    void voiceSpansAreSpokenAsOpusNotes();
    void onlyVoiceDeletesTheLiveMessage();
    void segmentsBeforeAToolAreSpokenOnce();
    void failedSynthesisFallsBackToText();
    void voiceWithoutItsCompanionRepliesInText_data();
    void voiceWithoutItsCompanionRepliesInText();
    void markdownIsShownButNotSpoken();
    void fleetChoosesTheServicesByConfiguration_data();
    void fleetChoosesTheServicesByConfiguration();
    void startingABotAsksNoTool();
};

void TestEngineVoice::voiceNoteBecomesThePrompt_data()
{
    QTest::addColumn<bool>("voiceReplies");
    QTest::addColumn<bool>("asReply");
    QTest::addColumn<QString>("expected");
    // The quoted line must repeat the text of the replied-to message that the test builds,
    // "earlier words", with "> " in front. The last row then expects the end marker, two newlines,
    // the voice prefix and the transcript, in that order.
    const QString context = QStringLiteral("[REPLY CONTEXT \u2014 the user is replying to a specific earlier assistant "
                                           "message]\n> earlier words\n[END REPLY CONTEXT]");
    QTest::newRow("voice replies off: the bare transcript") << false << false << kTranscript;
    QTest::newRow("voice replies on: the prefix") << true << false << QStringLiteral("[Voice message from user] ") + kTranscript;
    QTest::newRow("a reply: the context, a blank line, the transcript")
        << true << true << context + QStringLiteral("\n\n[Voice message from user] ") + kTranscript;
}

// Follows one note from the update through download, conversion and transcription to the agent's
// prompt and back to the chat as a reply. The row's voiceReplies flag is passed on solely through
// the synthesizer in localVoice; the configuration is not changed for it here.
void TestEngineVoice::voiceNoteBecomesThePrompt()
{
    QFETCH(bool, voiceReplies);
    QFETCH(bool, asReply);
    QFETCH(QString, expected);
    EngineHarness h;
    FakeSpeechTools tools(qEnvironmentVariable("HOME"));
    QVERIFY(tools.isValid());
    // The padding checks that the transcript is trimmed. A kept newline would break the endsWith
    // comparison in all rows, and kept leading spaces would break it in the two rows where the
    // prefix stands directly before the text.
    tools.setWhisperText(QStringLiteral("  ") + kTranscript + QStringLiteral("\n"));
    serveVoiceNote(h);
    h.setScenario(replying(Json::array({textDelta(QStringLiteral("Here they are."))})));
    RunningEngine bot(h, h.config(QStringLiteral("chat")), RunningEngine::fastTimings(), localVoice(voiceReplies, tools));
    std::optional<Json> replyTo;
    if (asReply)
        replyTo = Json{{"message_id", 5},
                       {"from", {{"id", 42}, {"is_bot", true}, {"first_name", "Test Bot"}}},
                       {"chat", {{"id", 111}, {"type", "private"}}},
                       {"date", 1767000000},
                       {"text", "earlier words"}};
    h.server().queueUpdate(voiceMessage(1, 0, replyTo));
    QTRY_COMPARE_WITH_TIMEOUT(h.bridgePrompts().size(), 1, 60000);
    const QString prompt = h.bridgePrompts().constFirst();
    // With voice replies on, the runner puts its own voice instructions first.
    QVERIFY2(prompt.endsWith(expected), qPrintable(prompt));
    // The update states a duration of 0 although the file lasts one second, so this line shows
    // that the console reports the sender's figure and that a zero does not stop the note from
    // being handled.
    QVERIFY(bot.consoleHas(QStringLiteral("[voice] Duration: 0s")));
    QVERIFY(bot.consoleHas(QStringLiteral("[transcribed] ") + kTranscript));
    QVERIFY(chatActions(h).contains(QStringLiteral("typing")));
    // The finished text may reach the chat as an edit of a live message or as a message of its
    // own, so either one counts.
    QTRY_VERIFY_WITH_TIMEOUT(h.editedTexts().contains(QStringLiteral("Here they are.")) ||
                                 h.sentTexts().contains(QStringLiteral("Here they are.")),
                             10000);
    QCOMPARE(tools.whisperRuns().size(), 1);
    // Temporary audio files may be removed a little after the reply is visible, hence the polling.
    // An empty list means that the downloaded note and whatever was converted from it are gone.
    QTRY_COMPARE(tools.leftoverTempFiles(), QStringList());
}

// A voice note forwarded from a bot may be MP3 or M4A, not only OGG/Opus.
void TestEngineVoice::notesOfEveryDeliveredKind_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QString>("refusal"); // empty: transcribed
    QTest::newRow("OGG/Opus") << "ogg" << "audio/ogg" << "";
    QTest::newRow("MP3") << "mp3" << "audio/mpeg" << "";
    QTest::newRow("M4A") << "m4a" << "audio/mp4" << "";
    QTest::newRow("WAV is not a voice note")
        << "wav" << "audio/wav" << "Unsupported audio format: voice messages must be OGG, MP3 or M4A";
}

// Runs one note per audio kind with the bytes and the stated MIME type in agreement. An accepted
// kind must reach the agent after exactly one whisper run; a refused kind must be answered in the
// chat before whisper or the agent is started.
void TestEngineVoice::notesOfEveryDeliveredKind()
{
    QFETCH(QString, kind);
    QFETCH(QString, mimeType);
    QFETCH(QString, refusal);
    EngineHarness h;
    FakeSpeechTools tools(qEnvironmentVariable("HOME"));
    QVERIFY(tools.isValid());
    tools.setWhisperText(kTranscript);
    serveVoiceNote(h, 1.0, kind);
    h.setScenario(replying(Json::array({textDelta(QStringLiteral("Here they are."))})));
    RunningEngine bot(h, h.config(QStringLiteral("chat")), RunningEngine::fastTimings(), localVoice(false, tools));
    h.server().queueUpdate(voiceMessage(1, 1, std::nullopt, mimeType.toStdString()));
    if (refusal.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(h.bridgePrompts().size(), 1, 60000);
        QVERIFY2(h.bridgePrompts().constFirst().endsWith(kTranscript), qPrintable(h.bridgePrompts().constFirst()));
        QCOMPARE(tools.whisperRuns().size(), 1);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Could not transcribe voice message: ") + refusal),
                                 15000);
        // These two counts are read after the refusal has appeared in the chat, so they show that
        // the note was turned down without work being started for it.
        QCOMPARE(h.bridgeLaunches(), 0);
        QCOMPARE(tools.whisperRuns().size(), 0);
    }
    QTRY_COMPARE(tools.leftoverTempFiles(), QStringList());
}

// The situation is a keyword that the test turns into a change of its surroundings, and an empty
// one leaves everything working. The expected text is the tail shared by the chat message and the
// console line, each of which puts its own prefix before it.
void TestEngineVoice::transcriptionFailuresAreToldInTheChat_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("expected");
    QTest::newRow("voice input off") << QStringLiteral("none") << QString() << QStringLiteral("Voice transcription is disabled");
    QTest::newRow("method is case-sensitive") << QStringLiteral("Local") << QString()
                                              << QStringLiteral("Voice transcription is disabled");
    QTest::newRow("silence") << QStringLiteral("local") << QStringLiteral("silent")
                             << QStringLiteral("No speech detected in audio");
    QTest::newRow("no model") << QStringLiteral("local") << QStringLiteral("no-model")
                              << QStringLiteral("Whisper model 'small' not downloaded");
    QTest::newRow("no whisper-cli") << QStringLiteral("local") << QStringLiteral("no-whisper")
                                    << QStringLiteral("Local whisper binary not found");
    QTest::newRow("download refused") << QStringLiteral("local") << QStringLiteral("no-file")
                                      << QStringLiteral("Telegram API error 400: Bad Request: file not found");
}

void TestEngineVoice::transcriptionFailuresAreToldInTheChat()
{
    QFETCH(QString, method);
    QFETCH(QString, situation);
    QFETCH(QString, expected);
    EngineHarness h;
    FakeSpeechToolsOptions options;
    // Whether whisper-cli exists is decided when the tools are created, so this has to be set
    // first. The other situations are arranged afterwards, but still before the engine starts.
    options.whisper = situation != u"no-whisper";
    FakeSpeechTools tools(qEnvironmentVariable("HOME"), options);
    QVERIFY(tools.isValid());
    if (situation == u"silent")
        tools.setWhisperMode(QStringLiteral("silent"));
    if (situation == u"no-model")
        QVERIFY(QFile::remove(tools.whisperModelPath()));
    serveVoiceNote(h);
    // This must come after serveVoiceNote, whose getFile handler it takes the place of. In the
    // other order the download would succeed and the row would test nothing.
    if (situation == u"no-file")
        h.server().setHandler(QStringLiteral("getFile"), [](const RecordedRequest &) {
            return FakeReply::apiError(400, QStringLiteral("Bad Request: file not found"));
        });
    BotConfig config = h.config(QStringLiteral("chat"));
    config.whisperMethod = method;
    config.whisperModelSize = QStringLiteral("small");
    // No stand-in: the engine picks the transcriber by the configuration.
    RunningEngine bot(h, config);
    h.server().queueUpdate(voiceMessage(1, 4));
    // The same failure text is checked twice, once as the user reads it and once in the console
    // with the chat id. The agent must not be launched, because there is no prompt to give it.
    const QString reply = QStringLiteral("Could not transcribe voice message: ") + expected;
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(reply), 60000);
    QVERIFY(bot.consoleHas(QStringLiteral("[voice] Duration: 4s")));
    QVERIFY(bot.consoleHas(QStringLiteral("[media] voice error chat=111 err=") + expected));
    QCOMPARE(h.bridgeLaunches(), 0);
    if (situation == u"no-file")
        QCOMPARE(tools.whisperRuns().size(), 0);
    QCOMPARE(tools.leftoverTempFiles(), QStringList());
}

void TestEngineVoice::longNotesGetTimeByTheirDuration_data()
{
    QTest::addColumn<double>("seconds");  // the note's real length
    QTest::addColumn<qint64>("duration"); // as the sender states it
    QTest::addColumn<bool>("transcribed");
    // whisper-cli needs 2.5 s; the base limit here is 1 s, and a second per second of audio.
    QTest::newRow("an 8-second note: 9 s") << 8.0 << qint64(8) << true;
    // The real length decides the limit, not the stated one. Here 1 s of base plus 1 s of audio
    // gives 2 s, too short for a run of 2.5 s. Going by the stated 0 would give 1 s, and the
    // expected message, which names 2 seconds, would not match.
    QTest::newRow("a 1-second note: 2 s") << 1.0 << qint64(0) << false;
    // With the stated 3600 s the limit would be 3601 s and the 2.5 s run would finish. The row
    // expects a timeout after 2 s, so a sender cannot stretch the limit by claiming a long note.
    QTest::newRow("a 1-second note stated as an hour: 2 s") << 1.0 << qint64(3600) << false;
}

// The delay of 2.5 s lies between the two computed limits: below the 9 s of the long note and
// above the 2 s of the short ones. Changing the delay or the base limit without keeping that order
// would make rows pass or fail for the wrong reason.
void TestEngineVoice::longNotesGetTimeByTheirDuration()
{
    QFETCH(double, seconds);
    QFETCH(qint64, duration);
    QFETCH(bool, transcribed);
    EngineHarness h;
    FakeSpeechTools tools(qEnvironmentVariable("HOME"));
    QVERIFY(tools.isValid());
    tools.setWhisperText(kTranscript);
    tools.setWhisperDelay(2.5);
    serveVoiceNote(h, seconds);
    h.setScenario(replying(Json::array({textDelta(QStringLiteral("Done."))})));
    EngineReplacements replacements;
    LocalTranscriberLimits limits;
    limits.whisper = std::chrono::seconds(1);
    limits.killGrace = std::chrono::milliseconds(500);
    replacements.voiceTranscriber = std::make_shared<LocalVoiceTranscriber>(QStringLiteral("small"), limits);
    RunningEngine bot(h, h.config(QStringLiteral("chat")), RunningEngine::fastTimings(), replacements);
    h.server().queueUpdate(voiceMessage(1, duration));
    if (transcribed) {
        QTRY_COMPARE_WITH_TIMEOUT(h.bridgePrompts().size(), 1, 45000);
        QVERIFY(h.bridgePrompts().constFirst().endsWith(kTranscript));
    } else {
        // The number in the message is the computed limit, so this comparison checks the
        // calculation as well as the fact that the run was cut off.
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral(
                                     "Could not transcribe voice message: Whisper exited with code -1: Timed out after 2 seconds")),
                                 30000);
        QCOMPARE(h.bridgeLaunches(), 0);
    }
    QTRY_COMPARE(tools.leftoverTempFiles(), QStringList());
}

// Stops the whole bot while whisper hangs and checks that the process ends, its files are removed
// and no failure is reported to the user.
void TestEngineVoice::botStopEndsATranscription()
{
    EngineHarness h;
    FakeSpeechTools tools(qEnvironmentVariable("HOME"));
    QVERIFY(tools.isValid());
    tools.setWhisperMode(QStringLiteral("hang"));
    serveVoiceNote(h);
    RunningEngine bot(h, h.config(QStringLiteral("chat")), RunningEngine::fastTimings(), localVoice(false, tools));
    h.server().queueUpdate(voiceMessage(1, 4));
    // The stop must not be sent before whisper has really started. Otherwise there would be no pid
    // to watch, and the test would cover a stop during the download or conversion instead.
    QTRY_COMPARE_WITH_TIMEOUT(tools.whisperRuns().size(), 1, 60000);
    const qint64 whisper = tools.whisperRuns().constFirst().pid;
    bot.stop();
    // The stop ends the run long before its time limit, and nothing is said about it.
    QTRY_VERIFY_WITH_TIMEOUT(processGone(whisper), 5000);
    QTRY_COMPARE(tools.leftoverTempFiles(), QStringList());
    // The note's handling is over, one way or the other.
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[voice] transcription stopped"))
                                 || bot.consoleHas(QStringLiteral("[media] voice error")),
                             30000);
    // The wait above accepts either outcome, and this line then rejects the error. A wrong ending
    // thus fails at once with the console printed, not after a timeout that explains nothing.
    QVERIFY2(!bot.consoleHas(QStringLiteral("[media] voice error")), qPrintable(bot.console.join(u'\n')));
    for (const QString &text : h.sentTexts())
        QVERIFY2(!text.startsWith(QStringLiteral("Could not transcribe")), qPrintable(text));
    QCOMPARE(h.bridgeLaunches(), 0);
}

// Each row gives a complete update and the one reply expected for it. The updates have id 2
// because the voice note in the test is update 1.
void TestEngineVoice::chatStopEndsATranscriptionQuietly_data()
{
    QTest::addColumn<Json>("stop");
    QTest::addColumn<QString>("reply");
    QTest::newRow("/stop") << EngineHarness::textMessage(2, 111, QStringLiteral("/stop")) << QStringLiteral("Stopped.");
    QTest::newRow("/new") << EngineHarness::textMessage(2, 111, QStringLiteral("/new"))
                          << QStringLiteral("Session cleared. Send a new message to start fresh.");
    QTest::newRow("Stop button") << EngineHarness::buttonPress(2, 111, CallbackAction::control(ControlCommand::stop).callbackData(),
                                                               900, QStringLiteral("done"))
                                 << QStringLiteral("Stopped.");
}

// A stop of the chat sent while a note is transcribed ends the note: whisper is
// ended, and the chat hears nothing more of the note after the stop's reply.
void TestEngineVoice::chatStopEndsATranscriptionQuietly()
{
    QFETCH(Json, stop);
    QFETCH(QString, reply);
    EngineHarness h;
    FakeSpeechTools tools(qEnvironmentVariable("HOME"));
    QVERIFY(tools.isValid());
    tools.setWhisperMode(QStringLiteral("hang"));
    serveVoiceNote(h);
    RunningEngine bot(h, h.config(), RunningEngine::fastTimings(), localVoice(false, tools));
    h.server().queueUpdate(voiceMessage(1, 4));
    QTRY_COMPARE_WITH_TIMEOUT(tools.whisperRuns().size(), 1, 60000);
    const qint64 whisper = tools.whisperRuns().constFirst().pid;
    // The note is still being handled at this point, since whisper hangs until it is ended. The
    // test therefore passes only if the engine takes up the second update while the first is
    // unfinished.
    h.server().queueUpdate(stop);
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(reply), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(processGone(whisper), 30000);
    // The note's handling is over, one way or the other.
    QTRY_VERIFY_WITH_TIMEOUT(bot.consoleHas(QStringLiteral("[voice] transcription stopped"))
                                 || bot.consoleHas(QStringLiteral("[media] voice error")),
                             30000);
    QVERIFY2(!bot.consoleHas(QStringLiteral("[media] voice error")), qPrintable(bot.console.join(u'\n')));
    for (const QString &text : h.sentTexts())
        QVERIFY2(!text.startsWith(QStringLiteral("Could not transcribe")), qPrintable(text));
    // Exactly one reply is expected: ending the transcription must not lead to a second
    // confirmation on top of the one given for the stop itself.
    QCOMPARE(h.sentTexts().count(reply), 1);
    QTRY_COMPARE(tools.leftoverTempFiles(), QStringList());
    QCOMPARE(h.bridgeLaunches(), 0);
}

void TestEngineVoice::voiceSpansAreSpokenAsOpusNotes()
{
    EngineHarness h;
    FakeSpeechTools tools(qEnvironmentVariable("HOME"));
    QVERIFY(tools.isValid());
    // The span opens in one delta and closes in the next, so the tag pair can be recognised only
    // across both pieces. The result must still be a single note with the whole sentence pair, not
    // one note per piece.
    h.setScenario(replying(Json::array({textDelta(QStringLiteral("Here you go.\n\n<voice>Hello there. ")),
                                        textDelta(QStringLiteral("How are you?</voice>\n\nBye."))})));
    BotConfig config = h.config();
    config.voiceReplyEnabled = true;
    RunningEngine bot(h, config, RunningEngine::fastTimings(), localVoice(true, tools));
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("talk to me")));
    QTRY_COMPARE_WITH_TIMEOUT(voiceNotes(h).size(), 1, 60000);
    const RecordedRequest note = voiceNotes(h).constFirst();
    QCOMPARE(FakeSpeechTools::probeCodec(voiceBytes(note)), QStringLiteral("opus"));
    QCOMPARE(FakeSpeechTools::probeContainer(voiceBytes(note)), QStringLiteral("ogg"));
    QCOMPARE(QString::fromStdString(note.params.value("chat_id", Json("")).get<std::string>()), QStringLiteral("111"));
    // The text keeps the words around the span; the keyboard stays on the text.
    QTRY_VERIFY(h.editedTexts().contains(QStringLiteral("Here you go.\n\nBye.")));
    QVERIFY(!note.part(QStringLiteral("reply_markup")));
    QCOMPARE(tools.piperRuns().size(), 1);
    // The joined text has 25 characters: 12 for the first sentence, one space and 12 for the
    // second. A tag left in, or a piece lost at the border between the deltas, would change the
    // count.
    QCOMPARE(tools.piperRuns().constFirst().characters, int(QStringLiteral("Hello there. How are you?").size()));
    QVERIFY(chatActions(h).contains(QStringLiteral("record_voice")));
    // The logged length is the number of bytes uploaded, not the number of characters spoken, so
    // it is compared with the audio part of the request.
    QTRY_VERIFY(bot.consoleHas(QStringLiteral("[voice] sent voice note chat=111 len=%1").arg(voiceBytes(note).size())));
    // The agent was told it may answer with voice.
    QVERIFY(h.bridgePrompts().constFirst().startsWith(
        QStringLiteral("You can respond with voice notes by wrapping spoken content in <voice></voice> tags.")));
    QTRY_COMPARE(tools.leftoverTempFiles(), QStringList());
}

// Two spans with nothing but a newline between them leave no text to show. The controls normally
// kept on the text then have to move to a voice note, and the message that was streamed must be
// removed.
void TestEngineVoice::onlyVoiceDeletesTheLiveMessage()
{
    EngineHarness h;
    FakeSpeechTools tools(qEnvironmentVariable("HOME"));
    QVERIFY(tools.isValid());
    h.setScenario(replying(Json::array({textDelta(QStringLiteral("<voice>Just this.</voice>\n")),
                                        textDelta(QStringLiteral("<voice>And this.</voice>"))})));
    BotConfig config = h.config();
    config.voiceReplyEnabled = true;
    RunningEngine bot(h, config, RunningEngine::fastTimings(), localVoice(true, tools));
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("say it")));
    QTRY_COMPARE_WITH_TIMEOUT(voiceNotes(h).size(), 2, 60000);
    // Only the last note carries the session controls.
    QVERIFY(!voiceNotes(h)[0].part(QStringLiteral("reply_markup")));
    QVERIFY(voiceNotes(h)[1].part(QStringLiteral("reply_markup")));
    // The runs are in the order of the spans: 10 characters for the first and 9 for the second.
    // The newline between them belongs to neither.
    QCOMPARE(tools.piperRuns()[0].characters, int(QStringLiteral("Just this.").size()));
    QCOMPARE(tools.piperRuns()[1].characters, int(QStringLiteral("And this.").size()));
    // The spoken words had streamed into a live message; with no text left, it goes.
    QVERIFY(h.sentTexts().contains(QStringLiteral("Just this.\n")));
    QTRY_COMPARE(h.server().requests(QStringLiteral("deleteMessage")).size(), 1);
}

// The scenario pauses at a permission request and goes on with the "allow" or the "deny" steps
// depending on the answer. In the autoAllow mode no button press is needed. The first span is
// complete before the pause and the second comes after it, so the test shows that finishing the
// reply does not speak the first one again.
void TestEngineVoice::segmentsBeforeAToolAreSpokenOnce()
{
    EngineHarness h;
    FakeSpeechTools tools(qEnvironmentVariable("HOME"));
    QVERIFY(tools.isValid());
    h.setScenario(replying(Json::array(
        {textDelta(QStringLiteral("Let me look. <voice>Checking now.</voice>")),
         Json{{"line", {{"type", "permission_request"}, {"toolName", "Bash"}, {"input", "{\"command\":\"ls\"}"}}}},
         Json{{"await", "permission_response"},
              {"allow", Json::array({textDelta(QStringLiteral(" Done. <voice>All good.</voice>"))})},
              {"deny", Json::array({textDelta(QStringLiteral(" refused"))})}}})));
    BotConfig config = h.config(QStringLiteral("chat"), QStringLiteral("autoAllow"));
    config.voiceReplyEnabled = true;
    RunningEngine bot(h, config, RunningEngine::fastTimings(), localVoice(true, tools));
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("check")));
    QTRY_COMPARE_WITH_TIMEOUT(voiceNotes(h).size(), 2, 60000);
    // The two spaces are intended: one stood before the removed span and one begins the text after
    // the tool. Only the space at the end of the whole text is gone.
    QTRY_VERIFY_WITH_TIMEOUT(h.editedTexts().contains(QStringLiteral("Let me look.  Done.")), 60000);
    // The wait for two notes succeeds as soon as the second arrives, so a repeated third one could
    // still be on its way. This pause gives it time to show up before the count is checked again.
    QTest::qWait(300);
    QCOMPARE(voiceNotes(h).size(), 2);
    QCOMPARE(tools.piperRuns()[0].characters, int(QStringLiteral("Checking now.").size()));
    QCOMPARE(tools.piperRuns()[1].characters, int(QStringLiteral("All good.").size()));
    // The first note went out before the tool was allowed to run.
    const QStringList console = bot.console;
    // Both searches run on the same constant copy of the console. That makes their iterators
    // comparable, and lines added meanwhile cannot invalidate them. A smaller iterator means an
    // earlier line.
    const auto spoken = std::find_if(console.begin(), console.end(),
                                     [](const QString &l) { return l.startsWith(QStringLiteral("[voice] sent voice note")); });
    const auto allowed = std::find(console.begin(), console.end(), QStringLiteral("[tool allow] Bash"));
    QVERIFY(spoken != console.end() && allowed != console.end());
    QVERIFY(spoken < allowed);
}

// When piper exits with an error, the words of the span must not be lost: they are sent as
// ordinary text, the cause goes to the console and no voice note is uploaded.
void TestEngineVoice::failedSynthesisFallsBackToText()
{
    EngineHarness h;
    FakeSpeechTools tools(qEnvironmentVariable("HOME"));
    QVERIFY(tools.isValid());
    tools.setPiperMode(QStringLiteral("fail"));
    h.setScenario(replying(Json::array({textDelta(QStringLiteral("Intro. <voice>Spoken words.</voice>"))})));
    BotConfig config = h.config(QStringLiteral("chat"));
    config.voiceReplyEnabled = true;
    RunningEngine bot(h, config, RunningEngine::fastTimings(), localVoice(true, tools));
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("speak")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Spoken words.")), 60000);
    QVERIFY(bot.consoleHas(QStringLiteral("[voice] synthesis failed chat=111 err=Piper synthesis failed (exit code 1)")));
    QCOMPARE(voiceNotes(h).size(), 0);
    QTRY_COMPARE(tools.leftoverTempFiles(), QStringList());
}

// piper cannot load a voice without a usable .onnx.json (one set up by an earlier
// version, deleted, or an error page stored in its place): the bot answers in
// text, its console says so for every reply it could not speak (a companion that
// is there is named as an unusable settings file, not as a missing voice), and
// piper is never started, not even to be looked for.
void TestEngineVoice::voiceWithoutItsCompanionRepliesInText_data()
{
    // The optional keeps a missing file apart from a file with unusable content, since the two are
    // reported with different reasons. The rows go from content that is no JSON, through JSON of
    // the wrong shape, to objects that lack one needed value or have it in the wrong type.
    QTest::addColumn<std::optional<QByteArray>>("companionBytes"); // nullopt: no file
    QTest::addColumn<QString>("reason");
    const QString missing = QStringLiteral("Voice model not found");
    const QString unusable = QStringLiteral("Voice settings file unusable");
    QTest::newRow("missing") << std::optional<QByteArray>() << missing;
    QTest::newRow("an HTML page") << std::optional<QByteArray>("<html><body>Not Found</body></html>\n") << unusable;
    QTest::newRow("cut short") << std::optional<QByteArray>(R"({"audio": {"sample_rate": 22)") << unusable;
    QTest::newRow("JSON, but no object") << std::optional<QByteArray>("[1, 2, 3]") << unusable;
    QTest::newRow("a host's JSON error") << std::optional<QByteArray>(R"({"error":"Entry not found"})") << unusable;
    // The rate is a quoted string here while the phoneme map is present, so this row fails on the
    // type of that one value alone.
    QTest::newRow("a sample rate that is no number")
        << std::optional<QByteArray>(R"({"audio":{"sample_rate":"22050"},"phoneme_id_map":{"_":[0]}})") << unusable;
    QTest::newRow("no phoneme map") << std::optional<QByteArray>(R"({"audio":{"sample_rate":22050}})") << unusable;
}

void TestEngineVoice::voiceWithoutItsCompanionRepliesInText()
{
    QFETCH(std::optional<QByteArray>, companionBytes);
    QFETCH(QString, reason);
    EngineHarness h;
    FakeSpeechTools tools(qEnvironmentVariable("HOME"));
    QVERIFY(tools.isValid());
    const QString companion = tools.piperModelPath() + QStringLiteral(".json");
    QVERIFY(QFile::remove(companion));
    if (companionBytes) {
        QFile file(companion);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(*companionBytes), companionBytes->size());
    }
    h.setScenario(replying(Json::array(
        {textDelta(QStringLiteral("Intro. <voice>First words.</voice> <voice>Second words.</voice>"))})));
    BotConfig config = h.config(QStringLiteral("chat"));
    config.voiceReplyEnabled = true;
    // As the fleet makes it for a bot with voice replies on.
    EngineReplacements replacements;
    replacements.voiceSynthesizer = makeVoiceSynthesizer(config);
    RunningEngine bot(h, config, RunningEngine::fastTimings(), replacements);
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("speak")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Second words.")), 60000);
    // This is checked without waiting, because the spans are handled in order: once the second
    // text is in the chat, the first must be there too.
    QVERIFY(h.sentTexts().contains(QStringLiteral("First words.")));
    QCOMPARE(voiceNotes(h).size(), 0);
    const QString told = QStringLiteral("[voice] synthesis failed chat=111 err=") + reason;
    // The count compares whole lines, so the reason has to end the line with nothing after it. The
    // two matches stand for the two spans, each of which must report its own failure.
    QVERIFY2(bot.console.count(told) == 2, qPrintable(bot.console.join(u'\n')));
    // The stand-in piper logs every start, --help too, to this file.
    QVERIFY(!QFile::exists(qEnvironmentVariable("HOME") + QStringLiteral("/.fake-piper.log")));
    QCOMPARE(tools.piperHelpRuns(), 0);
    QVERIFY(tools.piperRuns().isEmpty());
}

// Shows that the spoken text is cleaned of Markdown before it reaches piper, and that a span with
// nothing left after cleaning is treated like a failed synthesis, with its original words sent to
// the chat.
void TestEngineVoice::markdownIsShownButNotSpoken()
{
    EngineHarness h;
    FakeSpeechTools tools(qEnvironmentVariable("HOME"));
    QVERIFY(tools.isValid());
    // The first span is read without its markers; the second has nothing to say
    // and is shown as written.
    h.setScenario(replying(Json::array({textDelta(QStringLiteral(
        "Intro. <voice>**Good news**: see [the log](https://example.com/log).</voice> "
        "<voice>https://example.com/raw</voice>"))})));
    BotConfig config = h.config(QStringLiteral("chat"));
    config.voiceReplyEnabled = true;
    RunningEngine bot(h, config, RunningEngine::fastTimings(), localVoice(true, tools));
    h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("speak")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("https://example.com/raw")), 30000);
    QCOMPARE(voiceNotes(h).size(), 1);
    QCOMPARE(tools.piperRuns().size(), 1);
    // The asterisks and the link target are gone while the link's label stays, because the label
    // reads as part of the sentence.
    QCOMPARE(tools.lastPiperText(), QStringLiteral("Good news: see the log."));
    QVERIFY(bot.consoleHas(QStringLiteral("[voice] synthesis failed chat=111 err=Nothing to speak")));
    QTRY_COMPARE(tools.leftoverTempFiles(), QStringList());
}

// Transcriber and synthesizer are chosen independently: the last row has an unknown method, which
// gives the same transcriber as "none", and still expects a synthesizer because voice replies are
// on.
void TestEngineVoice::fleetChoosesTheServicesByConfiguration_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("voiceReplies");
    QTest::addColumn<QString>("transcriber");
    QTest::newRow("openai") << QStringLiteral("openai") << false << QStringLiteral("openai");
    QTest::newRow("local, voice replies on") << QStringLiteral("local") << true << QStringLiteral("local");
    QTest::newRow("none") << QStringLiteral("none") << false << QStringLiteral("none");
    QTest::newRow("unknown text") << QStringLiteral("whisper") << true << QStringLiteral("none");
}

void TestEngineVoice::fleetChoosesTheServicesByConfiguration()
{
    QFETCH(QString, method);
    QFETCH(bool, voiceReplies);
    QFETCH(QString, transcriber);
    ScopedHome home;
    FakeSpeechToolsOptions options;
    options.piper = false;
    FakeSpeechTools tools(home.path(), options);
    BotConfig config;
    config.whisperMethod = method;
    config.whisperModelSize = QStringLiteral("base");
    config.voiceReplyEnabled = voiceReplies;
    // A transcriber object is expected for every method, "none" included, so callers need no null
    // check. For "none" both casts below yield null, which is how the test tells that case from
    // the two real services.
    const auto chosen = makeVoiceTranscriber(config, nullptr);
    QVERIFY(chosen);
    QCOMPARE(dynamic_cast<OpenAIVoiceTranscriber *>(chosen.get()) != nullptr, transcriber == u"openai");
    const auto *local = dynamic_cast<LocalVoiceTranscriber *>(chosen.get());
    QCOMPARE(local != nullptr, transcriber == u"local");
    if (local)
        QCOMPARE(local->modelSize(), QStringLiteral("base"));
    const auto synthesizer = makeVoiceSynthesizer(config);
    // Unlike the transcriber, the synthesizer may be null, and that is how voice replies being off
    // is expressed. The cast in the next condition accepts the null pointer and skips the block.
    QCOMPARE(synthesizer != nullptr, voiceReplies);
    if (const auto *piper = dynamic_cast<PiperTTSService *>(synthesizer.get())) {
        // No piper anywhere: the service is made all the same, with an empty path.
        QCOMPARE(piper->piperBinary(), QString());
        QCOMPARE(piper->modelPath(), PiperSetup().modelFile());
    }
}

void TestEngineVoice::startingABotAsksNoTool()
{
    // A bot starts on the window's thread: no tool is asked anything then. piper is
    // looked for when the first reply is spoken, and its answer remembered.
    ScopedHome home;
    FakeSpeechTools tools(home.path());
    QVERIFY(tools.isValid());
    BotConfig config;
    config.voiceReplyEnabled = true;
    const auto synthesizer = makeVoiceSynthesizer(config);
    QVERIFY(synthesizer);
    // Creating the service must not have started piper yet, so this is checked before the first
    // synthesis.
    QCOMPARE(tools.piperHelpRuns(), 0);
    for (const QString &text : {QStringLiteral("Hello."), QStringLiteral("Again.")}) {
        // Each synthesis is awaited before the next begins, so the second call can use what the
        // first one learned about piper. The result is tested before its bytes are read, because a
        // failed one holds an error instead.
        const SynthesisResult spoken = await(synthesizer->synthesize(text));
        if (!spoken)
            QFAIL(qPrintable(spoken.error().description()));
        QCOMPARE(FakeSpeechTools::probeCodec(spoken->bytes), QStringLiteral("opus"));
    }
    // Two texts give two synthesis runs but a single lookup with --help. A lookup per reply would
    // make this 2.
    QCOMPARE(tools.piperHelpRuns(), 1);
    QCOMPARE(tools.piperRuns().size(), 2);
}

// Runs the slots under a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestEngineVoice)
#include "tst_EngineVoice.moc"
