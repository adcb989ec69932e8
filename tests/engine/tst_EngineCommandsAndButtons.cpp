// Slash commands, inline buttons and the command menu, end to end against the
// loopback Bot API.
#include "Tessivane/agent/ClaudeCodeSessionStore.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/engine/CallbackAction.h"
#include "Tessivane/mcp/SkillScanner.h"

#include "support/EngineHarness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;

namespace {

// Messages, presses and private chats use this one number as both user and chat id. It is also
// written out as text in the allow lists ("[111]") and in an expected console line ("chat=111"),
// so a new value must be changed in those places too.
constexpr std::int64_t kOwner = 111;

// The owner has claimed the bot and has a session with a preferred model.
void prepareOwnerAndSession()
{
    // QFile does not create missing directories, so the bot's directory has to exist before the
    // allow list is opened for writing. The last path part is the bot id that the session store
    // below is given as well.
    QDir().mkpath(QDir::homePath() + QStringLiteral("/.tessivane/enginetest01"));
    QFile allowList(QDir::homePath() + QStringLiteral("/.tessivane/enginetest01/allowed_users.json"));
    allowList.open(QIODevice::WriteOnly);
    allowList.write("[111]");
    allowList.close();
    // This store is gone when the function returns, while the tests look at the engine's own
    // store. The two meet only through what is kept for the same bot id, so call this before the
    // RunningEngine is built.
    ClaudeCodeSessionStore store(QStringLiteral("enginetest01"));
    store.recordSession(kOwner, QStringLiteral("sess-9"), QStringLiteral("claude-opus-4-5"));
    // The preferred model is set apart from the session because the two can be lost separately:
    // "/start" keeps the session and drops the preference, "/new" drops both.
    store.setPreferredModel(kOwner, QStringLiteral("claude-opus-4-5"));
}

// Collects the callback data of all buttons under a message, row by row in one flat list. The
// markup arrives as a string that itself holds JSON, hence the second parse. A message without a
// keyboard gives an empty list, and a button without callback data still counts, as an empty
// string.
QStringList callbackDataOf(const RecordedRequest &request)
{
    QStringList data;
    if (!request.params.contains("reply_markup"))
        return data;
    const Json markup = Json::parse(request.params["reply_markup"].get<std::string>());
    for (const auto &row : markup["inline_keyboard"])
        for (const auto &button : row)
            data << QString::fromStdString(button.value("callback_data", ""));
    return data;
}

// Begins with a line break because it is appended straight to the welcome sentence, both in the
// "/start" row and in the test of addressed commands.
const QString kTips = QStringLiteral("\nQuick tips:\n/permissions — control whether tools need your approval\n"
                                     "/model — switch Claude models\n/new — start a fresh session\n"
                                     "/stop — interrupt the current run");

} // namespace

// Each test builds its own harness, puts files on disk, then starts an engine and feeds it updates
// through the fake server. Results are read from what the server received, the engine's console,
// the bridge's record and the session store. Since the engine works on its own time, a wait for a
// visible effect comes before checks that something did not happen.
class TestEngineCommandsAndButtons : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void commands_data();
    void commands();
    void chatModeSendsCommandsToTheAgent();
    void groupCommands_data();
    void groupCommands();
    void slashTextWithAnAtIsAPrompt_data();
    void slashTextWithAnAtIsAPrompt();
    void groupCommandLateForAStoppedBotChangesNothing_data();
    void groupCommandLateForAStoppedBotChangesNothing();
    void addressedCommandsAreEachAnswered_data();
    void addressedCommandsAreEachAnswered();
    void addressedCommandsHeldTogetherAreBothAnswered();
    void addressedStopAfterAnAddressedCommandStopsTheTurn();
    void menuDescriptionsFitTheServersCount();
    void buttons_data();
    void buttons();
    void permissionToggleReachesEveryRunner();
    void malformedAndEmptyPresses();
    void refusedPressChangesNothing();
    void menuWithSkills();
};

// The last two columns say what is left of the prepared session and preferred model once the
// command has been answered. A command that only shows something must leave both as they were.
void TestEngineCommandsAndButtons::commands_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("keyboard");
    QTest::addColumn<bool>("sessionKept");
    QTest::addColumn<bool>("preferredKept");
    // The extra word shows that text after the command does not stop it from being recognised.
    QTest::newRow("/start") << "/start now" << (QStringLiteral("Welcome to Test Bot! Send me a message and I'll respond using Claude.") + kTips)
                            << false << true << false;
    QTest::newRow("/new") << "/new" << "Session cleared. Send a new message to start fresh." << false << false << false;
    QTest::newRow("/newsession") << "/newsession" << "Session cleared. Send a new message to start fresh." << false << false
                                 << false;
    QTest::newRow("/model") << "/model" << "Select a model:" << true << true << true;
    QTest::newRow("/stop") << "/stop" << "Stopped." << false << true << true;
    QTest::newRow("/interrupt") << "/interrupt" << "Stopped." << false << true << true;
    QTest::newRow("/permissions") << "/permissions"
                                  << "Permission mode: interactive (you'll be asked to approve each tool use)" << true
                                  << true << true;
}

void TestEngineCommandsAndButtons::commands()
{
    QFETCH(QString, command);
    QFETCH(QString, reply);
    QFETCH(bool, keyboard);
    QFETCH(bool, sessionKept);
    QFETCH(bool, preferredKept);
    EngineHarness h;
    prepareOwnerAndSession();
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, command));
    // value(0) gives an empty string while nothing has been sent, so the check can be repeated
    // until the reply arrives. Once it passes there is a message, which constFirst() below needs.
    QTRY_COMPARE(h.sentTexts().value(0), reply);
    const auto sent = h.server().requests(QStringLiteral("sendMessage")).constFirst();
    QCOMPARE(sent.params.contains("reply_markup"), keyboard);
    QCOMPARE(bot.engine->sessionStore().sessions().contains(kOwner), sessionKept);
    QCOMPARE(bot.engine->sessionStore().preferredModels().contains(kOwner), preferredKept);
    // A prompt for the agent is logged with this prefix. Its absence, with no bridge launched,
    // shows that the command was answered by the engine itself.
    QVERIFY(!bot.consoleHas(QStringLiteral("[msg] ")));
    QCOMPARE(h.bridgeLaunches(), 0);
    if (command == u"/model") {
        // The chat's own model is marked.
        const QStringList data = callbackDataOf(sent);
        // The count runs over all rows of the keyboard together, since callbackDataOf flattens
        // them.
        QCOMPARE(data.size(), 5);
        QVERIFY(data.contains(CallbackAction::model(ClaudeModel::opus).callbackData()));
    }
}

// In chat mode the engine keeps no commands for itself: the synced menu is empty and "/start"
// reaches the agent like any other text. The same "/start" in the default mode gets the welcome
// text and launches nothing.
void TestEngineCommandsAndButtons::chatModeSendsCommandsToTheAgent()
{
    EngineHarness h;
    prepareOwnerAndSession();
    h.setScenario(Json{{"start", Json::array({Json{{"line", {{"type", "text_delta"}, {"text", "agent saw it"}}}}})}});
    RunningEngine bot(h, h.config(QStringLiteral("chat")));
    // The menu is synced in the background, so this line is awaited before the first setMyCommands
    // request is taken from the list, which must not be empty by then.
    QTRY_VERIFY(bot.consoleHas(QStringLiteral("[commands] synced 0 commands for chat mode")));
    QCOMPARE(h.server().requests(QStringLiteral("setMyCommands")).constFirst().params["commands"].size(), std::size_t(0));
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("/start")));
    // The agent's answer needs a bridge to start first, so this wait is longer than the five
    // seconds QTRY_VERIFY allows by default.
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("agent saw it")), 10000);
    QVERIFY(bot.consoleHas(QStringLiteral("[msg] /start")));
}

// Telegram clients write "/command@BotName" in groups.
void TestEngineCommandsAndButtons::groupCommands_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reply"); // empty: nothing is sent and no agent runs
    QTest::newRow("this bot") << "/model@TessivaneTestBot" << "Select a model:";
    // Telegram user names do not depend on case, so the name after the @ has to match in any
    // spelling.
    QTest::newRow("this bot, other case") << "/model@tessivanetestbot" << "Select a model:";
    QTest::newRow("this bot, with words") << "/stop@TessivaneTestBot please" << "Stopped.";
    QTest::newRow("another bot") << "/model@OtherBot" << "";
    QTest::newRow("another bot, with words") << "/stop@OtherBot now" << "";
    // This bot has no such command of its own. The row shows that a command addressed elsewhere is
    // dropped because of its address, and does not fall through to the agent as an unknown one.
    QTest::newRow("another bot's own command") << "/deploy@OtherBot" << "";
}

// An empty reply in the row chooses the branch for commands that must be ignored. Silence cannot
// be awaited, so that branch waits for the console line and then sends a "/stop" that does get an
// answer.
void TestEngineCommandsAndButtons::groupCommands()
{
    QFETCH(QString, text);
    QFETCH(QString, reply);
    constexpr std::int64_t kGroup = -1001234567890;
    EngineHarness h;
    prepareOwnerAndSession();
    // The agent is given something to say, so a command wrongly passed on to it would show up as a
    // launch and as a text.
    h.setScenario(Json{{"start", Json::array({Json{{"line", {{"type", "text_delta"}, {"text", "agent saw it"}}}}})}});
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::groupMessage(1, kGroup, kOwner, text));
    if (reply.isEmpty()) {
        QTRY_VERIFY(bot.consoleHas(QStringLiteral("[msg] ignored a command for another bot")));
        // A later message shows the first was passed over, not merely slow.
        h.server().queueUpdate(EngineHarness::groupMessage(2, kGroup, kOwner, QStringLiteral("/stop")));
        QTRY_COMPARE(h.sentTexts().value(0), QStringLiteral("Stopped."));
        // One text in all: the answer to "/stop" and nothing for the ignored command before it.
        QCOMPARE(h.sentTexts().size(), 1);
    } else {
        QTRY_COMPARE(h.sentTexts().value(0), reply);
    }
    QCOMPARE(h.bridgeLaunches(), 0);
    // The slash matters here. The notice about an ignored command starts with "[msg] " too, so the
    // shorter prefix used in commands() would match it in the rows for another bot.
    QVERIFY(!bot.consoleHas(QStringLiteral("[msg] /")));
}

// Only "/command@name" addresses a bot; a path with an @ in it is a question.
void TestEngineCommandsAndButtons::slashTextWithAnAtIsAPrompt_data()
{
    QTest::addColumn<QString>("text");
    // Both rows start with a slash and hold an @, but what stands before the @ contains further
    // slashes: "/usr/lib/node_modules/" here and "/src/img/logo" below. That is not the shape of a
    // command name.
    QTest::newRow("scoped package path") << "/usr/lib/node_modules/@scope/pkg fails to load, why?";
    QTest::newRow("file name with @") << "/src/img/logo@2x.png is blurry";
}

void TestEngineCommandsAndButtons::slashTextWithAnAtIsAPrompt()
{
    QFETCH(QString, text);
    constexpr std::int64_t kGroup = -1001234567890;
    EngineHarness h;
    prepareOwnerAndSession();
    h.setScenario(Json{{"start", Json::array({Json{{"line", {{"type", "text_delta"}, {"text", "agent saw it"}}}}})}});
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::groupMessage(1, kGroup, kOwner, text));
    QTRY_COMPARE(h.bridgePrompts().size(), 1);
    // The prompt is searched for the text, not compared with it, so the test does not depend on
    // anything the engine may put around a group message.
    QVERIFY(h.bridgePrompts().constFirst().contains(text));
    QVERIFY(!bot.consoleHas(QStringLiteral("ignored a command")));
}

// Both commands would alter the store if they were applied: "/new" clears the session and "/start"
// drops the preferred model.
void TestEngineCommandsAndButtons::groupCommandLateForAStoppedBotChangesNothing_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("/new") << "/new@TessivaneTestBot";
    QTest::newRow("/start") << "/start@TessivaneTestBot";
}

// The bot's own name is slow to come from Telegram and the bot stops (is
// restarted or deleted) meanwhile: the command it was for is not applied late.
void TestEngineCommandsAndButtons::groupCommandLateForAStoppedBotChangesNothing()
{
    QFETCH(QString, text);
    constexpr std::int64_t kGroup = -1001234567890;
    EngineHarness h;
    // Only the allow list is written, without the usual session. The sessions file must not exist
    // at the start, because its appearance is what would give away a command applied late.
    allowUsers("[111]");
    auto named = std::make_shared<ReplyGate>();
    // The reply to getMe is held at the gate until the test opens it. The gate is shared because
    // the handler keeps its own hold on it alongside the test's.
    h.server().setHandler(QStringLiteral("getMe"), [named](const RecordedRequest &) {
        return FakeReply::ok(Json{{"id", 4242}, {"is_bot", true}, {"first_name", "Test"}, {"username", "TessivaneTestBot"}})
            .heldBy(named);
    });
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::groupMessage(1, kGroup, kOwner, text));
    // With getMe held, the command cannot yet be matched to this bot's name. Stopping before this
    // point would not test a command caught in the middle of its wait.
    QTRY_COMPARE_WITH_TIMEOUT(named->held(), 1, 10000);

    // The bot has to stop before the gate opens. In the other order the name could arrive while
    // the bot still runs, and the command would rightly be answered.
    bot.stop();
    bot.running.reset(); // the start's task, over, held the engine too
    named->open();
    // Every task of the engine ended: nothing but the test holds it.
    QTRY_COMPARE_WITH_TIMEOUT(bot.engine.use_count(), 1L, 10000);
    // Checked only after the engine's tasks have let go of it, so none of them can still write the
    // file or send a text afterwards.
    QVERIFY(!QFileInfo::exists(Paths::sessionsFile(QStringLiteral("enginetest01"))));
    QVERIFY(h.sentTexts().isEmpty());
}

void TestEngineCommandsAndButtons::addressedCommandsAreEachAnswered_data()
{
    QTest::addColumn<std::int64_t>("chat");
    QTest::newRow("private chat") << kOwner;
    QTest::newRow("group") << std::int64_t(-1001234567890);
}

// The bot's name, once learnt, holds for every later command addressed to it,
// not only for the first.
void TestEngineCommandsAndButtons::addressedCommandsAreEachAnswered()
{
    QFETCH(std::int64_t, chat);
    EngineHarness h;
    prepareOwnerAndSession();
    RunningEngine bot(h, h.config());
    const QString model = QStringLiteral("Select a model:");
    const QString permissions = QStringLiteral("Permission mode: interactive (you'll be asked to approve each tool use)");
    const QString welcome = QStringLiteral("Welcome to Test Bot! Send me a message and I'll respond using Claude.") + kTips;
    // "/model" comes first and last, so a later command is also tried with a reply that was seen
    // before. Comparing the whole list of texts, not just looking for the reply, tells the second
    // answer from the first.
    const QList<std::pair<QString, QString>> steps = {{QStringLiteral("/model@TessivaneTestBot"), model},
                                                      {QStringLiteral("/permissions@TessivaneTestBot"), permissions},
                                                      {QStringLiteral("/start@TessivaneTestBot"), welcome},
                                                      {QStringLiteral("/model@TessivaneTestBot"), model}};
    QStringList expected;
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const auto &[command, reply] = steps[i];
        // In the private row the chat id equals the owner's id, which picks the kind of message.
        // Update ids run from 1 with no repeats.
        const Json message = chat == kOwner ? EngineHarness::textMessage(i + 1, kOwner, command)
                                            : EngineHarness::groupMessage(i + 1, chat, kOwner, command);
        h.server().queueUpdate(message);
        expected << reply;
        // Each step waits for its answer before the next is queued. After the second step, for
        // example, the list must be exactly the model text followed by the permissions text, so a
        // missing, doubled or misplaced reply fails here.
        QTRY_COMPARE_WITH_TIMEOUT(h.sentTexts(), expected, 10000);
    }
    QCOMPARE(h.bridgeLaunches(), 0);
    QVERIFY(!bot.consoleHas(QStringLiteral("[msg] /")));
}

// Two commands wait together for the bot's name: both get it.
void TestEngineCommandsAndButtons::addressedCommandsHeldTogetherAreBothAnswered()
{
    constexpr std::int64_t kGroup = -1001234567890;
    EngineHarness h;
    prepareOwnerAndSession();
    auto named = std::make_shared<ReplyGate>();
    h.server().setHandler(QStringLiteral("getMe"), [named](const RecordedRequest &) {
        return FakeReply::ok(Json{{"id", 4242}, {"is_bot", true}, {"first_name", "Test"}, {"username", "TessivaneTestBot"}})
            .heldBy(named);
    });
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::groupMessage(1, kGroup, kOwner, QStringLiteral("/model@TessivaneTestBot")));
    h.server().queueUpdate(EngineHarness::groupMessage(2, kGroup, kOwner, QStringLiteral("/permissions@TessivaneTestBot")));
    // Waits until the request for the name is held at the gate. Nothing may have been answered by
    // then, as neither command is yet known to be for this bot.
    QTRY_COMPARE_WITH_TIMEOUT(named->held(), 1, 10000);
    QVERIFY(h.sentTexts().isEmpty());
    named->open();
    QTRY_COMPARE_WITH_TIMEOUT(h.sentTexts().size(), 2, 10000);
    // The answers must come in the order in which the commands arrived, although both were freed
    // by the same reply.
    QCOMPARE(h.sentTexts().value(0), QStringLiteral("Select a model:"));
    QVERIFY(h.sentTexts().value(1).startsWith(QStringLiteral("Permission mode: ")));
    QCOMPARE(h.bridgeLaunches(), 0);
}

// In a group, "/stop@Bot" after another addressed command still ends the turn.
void TestEngineCommandsAndButtons::addressedStopAfterAnAddressedCommandStopsTheTurn()
{
    constexpr std::int64_t kGroup = -1001234567890;
    EngineHarness h;
    prepareOwnerAndSession();
    // The agent says one thing and then hangs, so the turn does not end by itself and only the
    // stop can end it.
    h.setScenario(Json{{"start", Json::array({Json{{"line", {{"type", "text_delta"}, {"text", "working"}}}},
                                              Json{{"hang", true}}})}});
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::groupMessage(1, kGroup, kOwner, QStringLiteral("/model@TessivaneTestBot")));
    // Waiting for this answer makes sure that the bot's name is already known when the stop
    // arrives. The stop is then a later addressed command, not the first.
    QTRY_COMPARE_WITH_TIMEOUT(h.sentTexts().value(0), QStringLiteral("Select a model:"), 10000);
    h.server().queueUpdate(EngineHarness::groupMessage(2, kGroup, kOwner, QStringLiteral("a long job")));
    QTRY_COMPARE_WITH_TIMEOUT(h.bridgeLaunches(), 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(bot.engine->hasActiveTurn(kGroup), 10000);
    h.server().queueUpdate(EngineHarness::groupMessage(3, kGroup, kOwner, QStringLiteral("/stop@TessivaneTestBot")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("Stopped.")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kGroup), 10000);
}

// The server counts the code points of a trimmed description, 256 at most; a
// family emoji is one character to a reader and five to the server.
void TestEngineCommandsAndButtons::menuDescriptionsFitTheServersCount()
{
    EngineHarness h;
    const QString commands = h.projectDir() + QStringLiteral("/.claude/commands");
    QDir().mkpath(commands);
    // Three emoji joined by two zero-width joiners: five code points, but eight UTF-16 units in a
    // QString. Counting with QString::size() would therefore give a different limit.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    QFile file(commands + QStringLiteral("/family.md"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // A hundred families make 500 code points, well over the limit. 51 of them take 255; one code
    // point would still fit, but a whole family would bring it to 260.
    file.write(family.repeated(100).toUtf8());
    file.close();

    RunningEngine bot(h, h.config());
    // Six built-in commands and the one skill written above. The skill comes after the built-in
    // ones, so its description is read from the last entry.
    QTRY_VERIFY(bot.consoleHas(QStringLiteral("[commands] synced 7 commands")));
    const Json sent = h.server().requests(QStringLiteral("setMyCommands")).constFirst().params["commands"];
    const QString description = QString::fromStdString(sent.back().value("description", ""));
    // Cut where a reader's character ends: 51 families of five.
    QCOMPARE(description, family.repeated(51));
}

// The last column is the preferred model after the press, which starts out as claude-opus-4-5.
// Model rows replace it, the new session row removes it, and the others leave it alone.
void TestEngineCommandsAndButtons::buttons_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("sessionKept");
    QTest::addColumn<QString>("preferredModel"); // empty = none
    QTest::newRow("model") << CallbackAction::model(ClaudeModel::opus46).callbackData()
                           << "Model switched to claude-opus-4-6" << true << "claude-opus-4-6";
    // This payload is written out by hand in a plain form that names the model directly, where the
    // other rows build theirs with CallbackAction. Both forms have to be understood.
    QTest::newRow("legacy model") << "model:claude-haiku-4-5" << "Model switched to claude-haiku-4-5" << true
                                  << "claude-haiku-4-5";
    QTest::newRow("new session") << CallbackAction::session(SessionChoice::newSession).callbackData()
                                 << "New session started." << false << "";
    QTest::newRow("resume") << CallbackAction::session(SessionChoice::resume).callbackData()
                            << "Send your next message to continue the current session." << true << "claude-opus-4-5";
    QTest::newRow("stop") << CallbackAction::control(ControlCommand::stop).callbackData() << "Stopped." << true
                          << "claude-opus-4-5";
    QTest::newRow("permissions") << CallbackAction::control(ControlCommand::permissions).callbackData()
                                 << "Permission mode: interactive (you'll be asked to approve each tool use)" << true
                                 << "claude-opus-4-5";
}

void TestEngineCommandsAndButtons::buttons()
{
    QFETCH(QString, data);
    QFETCH(QString, reply);
    QFETCH(bool, sessionKept);
    QFETCH(QString, preferredModel);
    EngineHarness h;
    prepareOwnerAndSession();
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::buttonPress(1, kOwner, data, 500, QStringLiteral("Choose")));
    QTRY_COMPARE(h.sentTexts().value(0), reply);
    // Every press with data is answered first, without a text.
    const auto answers = h.server().requests(QStringLiteral("answerCallbackQuery"));
    QCOMPARE(answers.size(), 1);
    QVERIFY(!answers[0].params.contains("text"));
    QCOMPARE(bot.engine->sessionStore().sessions().contains(kOwner), sessionKept);
    const auto &preferred = bot.engine->sessionStore().preferredModels();
    // at() is reached only when the chat has an entry. A chat without one reads as an empty
    // string, which is how the data rows write "none".
    QCOMPARE(preferred.contains(kOwner) ? preferred.at(kOwner) : QString(), preferredModel);
    // Rows such as "resume" also expect a preferred model, but it is the one prepared earlier and
    // no switch is logged for it. The reply text tells the two cases apart.
    if (!preferredModel.isEmpty() && reply.startsWith(QStringLiteral("Model switched")))
        QVERIFY(bot.consoleHas(QStringLiteral("[callback] model switch chat=111 model=") + preferredModel));
}

void TestEngineCommandsAndButtons::permissionToggleReachesEveryRunner()
{
    EngineHarness h;
    prepareOwnerAndSession();
    // A turn that stays open, so its bridge is a live runner.
    h.setScenario(Json{{"start", Json::array({Json{{"line", {{"type", "text_delta"}, {"text", "working"}}}},
                                              Json{{"await", "end_conversation"}}, Json{{"sleep", 60000}}})}});
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("long job")));
    // Once this text is out, the bridge is running with its turn open. A toggle sent earlier might
    // find no runner to tell.
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("working")), 10000);

    // The same payload is pressed twice. It names no mode, so the result depends on the current
    // one: interactive becomes auto-allow, and the second press turns it back.
    const QString toggle = CallbackAction::control(ControlCommand::permToggle).callbackData();
    h.server().queueUpdate(EngineHarness::buttonPress(2, kOwner, toggle, 500, QStringLiteral("mode")));
    QTRY_VERIFY(h.sentTexts().contains(
        QStringLiteral("Permission mode switched to auto-allow (all tools are approved automatically)")));
    QCOMPARE(bot.engine->permissionStrategy(), ToolPermissionStrategy::autoAllow);
    // Reads the modes the bridge was told, in order, from its record. Entries without a "line"
    // read as empty and are passed over. The line is JSON inside a string, so it is searched for
    // the command first and parsed only when it matches.
    auto modeLines = [&h] {
        QStringList modes;
        for (const Json &entry : h.bridgeRecord()) {
            const std::string line = entry.value("line", "");
            if (line.find("set_permission_mode") != std::string::npos)
                modes << QString::fromStdString(Json::parse(line)["mode"].get<std::string>());
        }
        return modes;
    };
    // The chat's reply does not prove that the bridge has recorded its line, so this is awaited
    // separately.
    QTRY_COMPARE(modeLines(), QStringList{QStringLiteral("autoAllow")});

    h.server().queueUpdate(EngineHarness::buttonPress(3, kOwner, toggle, 500, QStringLiteral("mode")));
    QTRY_VERIFY(h.sentTexts().contains(
        QStringLiteral("Permission mode switched to interactive (you'll be asked to approve each tool use)")));
    // The whole history is compared, so each press must have sent exactly one line. The extra
    // parentheses keep the macro from splitting the list at its comma.
    QTRY_COMPARE(modeLines(), (QStringList{QStringLiteral("autoAllow"), QStringLiteral("interactive")}));
}

void TestEngineCommandsAndButtons::malformedAndEmptyPresses()
{
    EngineHarness h;
    prepareOwnerAndSession();
    RunningEngine bot(h, h.config());
    h.server().queueUpdate(EngineHarness::buttonPress(1, kOwner, QStringLiteral("v1:zz:top"), 500, QStringLiteral("x")));
    QTRY_VERIFY(bot.consoleHas(QStringLiteral("[callback] rejected invalid payload id=cb1")));
    // A rejected press is answered as well, since Telegram clients show a press as pending until
    // it is. The check does not wait, so the answer must already be in when the console line
    // appears.
    QCOMPARE(h.server().requests(QStringLiteral("answerCallbackQuery")).size(), 1);

    // The key is erased, so the press carries no data at all, which is a different case from empty
    // or malformed data.
    Json noData = EngineHarness::buttonPress(2, kOwner, QString(), 500, QStringLiteral("x"));
    noData["callback_query"].erase("data");
    h.server().queueUpdate(noData);
    // Nothing visible follows the press without data, so a command queued after it marks the point
    // where the engine has moved past it.
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, QStringLiteral("/stop")));
    QTRY_VERIFY(h.sentTexts().contains(QStringLiteral("Stopped.")));
    // The press without data was neither answered nor acted on.
    QCOMPARE(h.server().requests(QStringLiteral("answerCallbackQuery")).size(), 1);
    QCOMPARE(h.sentTexts(), QStringList{QStringLiteral("Stopped.")});
}

void TestEngineCommandsAndButtons::refusedPressChangesNothing()
{
    EngineHarness h;
    prepareOwnerAndSession();
    RunningEngine bot(h, h.config());
    const QString newSession = CallbackAction::session(SessionChoice::newSession).callbackData();
    // User 222 is not in the allow list, which holds only 111. The button is one that clears a
    // session when an allowed user presses it.
    h.server().queueUpdate(EngineHarness::buttonPress(1, 222, newSession, 500, QStringLiteral("x")));
    QTRY_VERIFY(bot.consoleHas(QStringLiteral("[auth] denied callback user=222 id=cb1")));
    // The answer may reach the server after the console line, so it is awaited before its text is
    // read by index.
    QTRY_COMPARE(h.server().requests(QStringLiteral("answerCallbackQuery")).size(), 1);
    QVERIFY(h.server().requests(QStringLiteral("answerCallbackQuery"))[0].params["text"] == "Not authorized.");
    QVERIFY(bot.engine->sessionStore().sessions().contains(kOwner));
    QVERIFY(h.sentTexts().isEmpty());
}

void TestEngineCommandsAndButtons::menuWithSkills()
{
    EngineHarness h;
    const QString commands = h.projectDir() + QStringLiteral("/.claude/commands");
    QDir().mkpath(commands);
    // The file is closed, and so flushed, when it goes out of scope at the end of each call. The
    // skills are therefore complete on disk before the scan below and the engine's start.
    auto write = [&](const QString &name, const QByteArray &text) {
        QFile file(commands + u'/' + name);
        file.open(QIODevice::WriteOnly);
        file.write(text);
    };
    write(QStringLiteral("deploy.md"), "Deploy the app to staging\n\nSteps...");
    write(QStringLiteral("review.md"), "Review the open pull request");
    write(QStringLiteral("start.md"), "A skill that must not replace the built-in start");
    // The expected skills come from the scanner itself, so the test does not have to assume the
    // order in which files are found or how a description is taken from them.
    const QList<Skill> skills = await(SkillScanner().scan(h.projectDir()));

    RunningEngine bot(h, h.config());
    QTRY_VERIFY(!h.server().requests(QStringLiteral("setMyCommands")).isEmpty());
    // Arrays compare in order, so the built-in commands must come first and in just this sequence,
    // with the skills after them.
    Json expected = Json::array({Json{{"command", "start"}, {"description", "Show welcome message"}},
                                 Json{{"command", "new"}, {"description", "Start a new session"}},
                                 Json{{"command", "model"}, {"description", "Switch Claude model"}},
                                 Json{{"command", "stop"}, {"description", "Stop the current run"}},
                                 Json{{"command", "permissions"}, {"description", "Show permission mode details"}},
                                 Json{{"command", "interrupt"}, {"description", "Interrupt the current run"}}});
    for (const Skill &skill : skills) {
        if (skill.commandName != u"start")
            expected.push_back(Json{{"command", skill.commandName.toStdString()},
                                    {"description", skill.description.toStdString()}});
    }
    // Six built-in commands plus "deploy" and "review", without the "start" skill. Without this
    // check, a scan that found nothing would shrink the expectation unnoticed and the comparison
    // below could still pass.
    QCOMPARE(expected.size(), std::size_t(8));
    const Json sent = h.server().requests(QStringLiteral("setMyCommands")).constFirst().params["commands"];
    QVERIFY2(sent == expected, sent.dump().c_str());
    QTRY_VERIFY(bot.consoleHas(QStringLiteral("[commands] synced 8 commands")));
}

QTEST_GUILESS_MAIN(TestEngineCommandsAndButtons)
#include "tst_EngineCommandsAndButtons.moc"
