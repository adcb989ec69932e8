/*
 * Sets up the surroundings of an engine test and gives the means to steer and inspect them. The
 * constructor starts the fake Bot API and points the process at it through an environment
 * variable, which the destructor puts back. Tests steer the agent bridge through files in the
 * project's .fake-bridge folder and read what it received from record.jsonl there. Replies to
 * sends come from handlers that a test can replace with slow or held ones. The update builders
 * produce the JSON a test feeds in as incoming Telegram traffic.
 */
#include "EngineHarness.h"

#include "TestSupport.h"

#include "Tessivane/base/Paths.h"
#include "Tessivane/base/Settings.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace tessivane::test {

const QString EngineHarness::kToken = QStringLiteral("123456789:AAE-fakeTokenForEngineTests_0123456789");

// The old address is saved in the initialisers, before the body overwrites it. The temporary home
// is the first member, so it is in place before the others are built and goes after them.
EngineHarness::EngineHarness()
    : m_server(std::make_unique<FakeBotApiServer>())
    , m_node(QStandardPaths::findExecutable(QStringLiteral("node")))
    , m_previousApiUrl(qgetenv(Settings::kTelegramApiUrl))
{
    m_server->listen();
    // Long polls come back quickly so a stop never waits on one.
    m_server->setMaxHold(std::chrono::milliseconds(500));
    // This holds for the whole process, so harnesses that overlap must end in the reverse order of
    // their start. It follows listen because the address is that of the listening server.
    qputenv(Settings::kTelegramApiUrl, m_server->baseUrl().toUtf8());
    // setScenario and openGate create files in this folder, and QFile does not create folders.
    QDir(m_project.path()).mkpath(QStringLiteral(".fake-bridge"));
    // Sends answer with the sent message, as the real service does.
    auto nextId = std::make_shared<std::int64_t>(1000);
    // Each handler gets a copy of this lambda, but the copies share one counter: a text, a
    // document and a voice message sent in turn get 1001, 1002 and 1003.
    auto sentMessage = [nextId](const RecordedRequest &request) {
        const Json &chat = request.params.value("chat_id", Json(0));
        // The chat id may come as a number or as text, and the reply always carries a number: "42"
        // becomes 42. A request without one gets 0.
        const std::int64_t chatId = chat.is_string() ? std::stoll(chat.get<std::string>()) : chat.get<std::int64_t>();
        return FakeReply::ok(Json{{"message_id", ++*nextId},
                                  {"chat", {{"id", chatId}, {"type", "private"}}},
                                  {"date", 1767000000},
                                  {"text", request.params.value("text", Json(""))}});
    };
    for (const QString &method : {QStringLiteral("sendMessage"), QStringLiteral("sendDocument"), QStringLiteral("sendVoice")})
        m_server->setHandler(method, sentMessage);
    // An edit keeps its message's id, so the ids are returned as they came and the counter is left
    // alone.
    m_server->setHandler(QStringLiteral("editMessageText"), [](const RecordedRequest &request) {
        return FakeReply::ok(Json{{"message_id", request.params.value("message_id", Json(0))},
                                  {"chat", {{"id", request.params.value("chat_id", Json(0))}, {"type", "private"}}},
                                  {"date", 1767000000},
                                  {"text", request.params.value("text", Json(""))}});
    });
}

EngineHarness::~EngineHarness()
{
    // qgetenv gives the same empty value for an unset variable and an empty one; both end up
    // unset.
    if (m_previousApiUrl.isEmpty())
        qunsetenv(Settings::kTelegramApiUrl);
    else
        qputenv(Settings::kTelegramApiUrl, m_previousApiUrl);
}

QString EngineHarness::fakeBridgePath() const
{
    return QStringLiteral(TESSIVANE_TEST_SUPPORT_DIR "/fake-agent-bridge.js");
}

BridgeLocator EngineHarness::bridgeLocator() const
{
    // A bridge given through useBridge wins over the fake one.
    if (m_bridge)
        return *m_bridge;
    // The node path is empty when no node was found on the PATH; nothing here checks for that.
    return BridgeLocator::fixed(m_node, fakeBridgePath());
}

BotConfig EngineHarness::config(const QString &mode, const QString &permissionMode) const
{
    BotConfig config;
    // journalLines and allowUsers build their paths from this same id, so change all three
    // together.
    config.id = QStringLiteral("enginetest01");
    config.name = QStringLiteral("Test Bot");
    config.token = kToken;
    config.projectDir = projectDir();
    config.model = QStringLiteral("claude-sonnet-4-5");
    config.mode = mode;
    config.whisperMethod = QStringLiteral("none");
    config.whisperModelSize = QStringLiteral("base");
    config.permissionMode = permissionMode;
    config.createdAt = WallClock::now();
    return config;
}

void EngineHarness::setScenario(const Json &scenario) const
{
    QFile file(projectDir() + QStringLiteral("/.fake-bridge/scenario.json"));
    // Truncating matters when a shorter scenario replaces a longer one, whose tail would otherwise
    // make the JSON invalid.
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QByteArray::fromStdString(scenario.dump()));
}

// The file's existence is the signal, so it is created and left empty.
void EngineHarness::openGate(const QString &name) const
{
    QFile gate(projectDir() + QStringLiteral("/.fake-bridge/") + name);
    gate.open(QIODevice::WriteOnly);
}

QList<Json> EngineHarness::bridgeRecord() const
{
    QList<Json> entries;
    for (const QByteArray &line : wholeLines(projectDir() + QStringLiteral("/.fake-bridge/record.jsonl"))) {
        if (line.trimmed().isEmpty())
            continue;
        // With exceptions off, a line that does not parse comes back as discarded and is skipped
        // instead of ending the test.
        Json entry = Json::parse(line.toStdString(), nullptr, false);
        if (!entry.is_discarded())
            entries.append(entry);
    }
    return entries;
}

int EngineHarness::bridgeLaunches() const
{
    int launches = 0;
    for (const Json &entry : bridgeRecord())
        launches += entry.value("kind", "") == "launch" ? 1 : 0;
    return launches;
}

QStringList EngineHarness::bridgePrompts() const
{
    QStringList prompts;
    for (const Json &entry : bridgeRecord()) {
        if (entry.value("kind", "") != "stdin")
            continue;
        // The record keeps each input line as a string that is itself JSON, hence the second
        // parse. A recorded line of {"type":"start","prompt":"hi"} yields "hi"; lines of other
        // types are passed over.
        Json line = Json::parse(entry.value("line", ""), nullptr, false);
        if (!line.is_discarded() && line.value("type", "") == "start")
            prompts << QString::fromStdString(line.value("prompt", ""));
    }
    return prompts;
}

QStringList EngineHarness::journalLines()
{
    QFile file(QDir(Paths::botDir(QStringLiteral("enginetest01"))).filePath(QStringLiteral("poll_journal.jsonl")));
    // A journal not written yet reads as no lines.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Skipping empty parts drops the piece after the final newline, so "a\nb\n" gives two lines.
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// Counts prompts and not occurrences: one prompt holding the text twice adds one. Case matters.
int EngineHarness::promptsContaining(const QString &text) const
{
    const QStringList prompts = bridgePrompts();
    return int(std::count_if(prompts.begin(), prompts.end(), [&](const QString &p) { return p.contains(text); }));
}

// Replaces the sendMessage handler, so the later of sendSlowly and holdSends wins. Documents and
// voice messages keep the constructor's handler. Ids start again at 5001, clear of the first ones
// given out from 1001.
void EngineHarness::sendSlowly(std::function<bool(const std::string &text)> slow, std::chrono::milliseconds delay)
{
    auto nextId = std::make_shared<std::int64_t>(5000);
    m_server->setHandler(QStringLiteral("sendMessage"), [nextId, slow = std::move(slow), delay](const RecordedRequest &request) {
        const std::string text = request.params.value("text", Json("")).get<std::string>();
        FakeReply reply = FakeReply::ok(Json{{"message_id", ++*nextId},
                                             {"chat", {{"id", request.params.value("chat_id", Json(0))}, {"type", "private"}}},
                                             {"date", 1767000000},
                                             {"text", text}});
        // The id is taken before the delay: a slow message can hold 5001 and be answered after a
        // quick one with 5002.
        return slow(text) ? reply.after(delay) : reply;
    });
}

// Works like sendSlowly, with ids from 7001 and a gate in place of a delay. The handler shares
// ownership of the gate, so the gate lasts as long as the handler does.
void EngineHarness::holdSends(std::function<bool(const std::string &text)> held, std::shared_ptr<ReplyGate> gate)
{
    auto nextId = std::make_shared<std::int64_t>(7000);
    m_server->setHandler(QStringLiteral("sendMessage"), [nextId, held = std::move(held), gate](const RecordedRequest &request) {
        const std::string text = request.params.value("text", Json("")).get<std::string>();
        FakeReply reply = FakeReply::ok(Json{{"message_id", ++*nextId},
                                             {"chat", {{"id", request.params.value("chat_id", Json(0))}, {"type", "private"}}},
                                             {"date", 1767000000},
                                             {"text", text}});
        return held(text) ? reply.heldBy(gate) : reply;
    });
}

// In a private chat the chat's id is the user's id, so one argument fills both. A messageId of 0
// means updateId * 10: update 7 carries message 70.
Json EngineHarness::textMessage(std::int64_t updateId, std::int64_t userId, const QString &text,
                                std::int64_t messageId, const QString &firstName)
{
    return Json{{"update_id", updateId},
                {"message",
                 {{"message_id", messageId ? messageId : updateId * 10},
                  {"from", {{"id", userId}, {"is_bot", false}, {"first_name", firstName.toStdString()}}},
                  {"chat", {{"id", userId}, {"type", "private"}}},
                  {"date", 1767000000},
                  {"text", text.toStdString()}}}};
}

// Here the chat and the sender have separate ids, unlike in a private message.
Json EngineHarness::groupMessage(std::int64_t updateId, std::int64_t chatId, std::int64_t userId, const QString &text)
{
    return Json{{"update_id", updateId},
                {"message",
                 {{"message_id", updateId * 10},
                  {"from", {{"id", userId}, {"is_bot", false}, {"first_name", "Ann"}}},
                  {"chat", {{"id", chatId}, {"type", "supergroup"}, {"title", "Team"}}},
                  {"date", 1767000000},
                  {"text", text.toStdString()}}}};
}

Json EngineHarness::anonymousAdminMessage(std::int64_t updateId, std::int64_t chatId, const QString &text)
{
    // One object fills both sender_chat and chat, so the two cannot drift apart; their being equal
    // is what marks an anonymous admin.
    const Json group = {{"id", chatId}, {"type", "supergroup"}, {"title", "Team"}};
    return Json{{"update_id", updateId},
                {"message",
                 {{"message_id", updateId * 10},
                  {"from",
                   {{"id", 1087968824}, {"is_bot", true}, {"first_name", "Group"}, {"username", "GroupAnonymousBot"}}},
                  {"sender_chat", group},
                  {"chat", group},
                  {"date", 1767000000},
                  {"text", text.toStdString()}}}};
}

// The press comes from the user's private chat. messageId has no default, as it must name the
// message that holds the button. The query's id derives from the update: 12 gives "cb12".
Json EngineHarness::buttonPress(std::int64_t updateId, std::int64_t userId, const QString &data,
                                std::int64_t messageId, const QString &messageText)
{
    return Json{{"update_id", updateId},
                {"callback_query",
                 {{"id", QStringLiteral("cb%1").arg(updateId).toStdString()},
                  {"from", {{"id", userId}, {"is_bot", false}, {"first_name", "Ann"}}},
                  {"message",
                   {{"message_id", messageId},
                    {"chat", {{"id", userId}, {"type", "private"}}},
                    {"date", 1767000000},
                    {"text", messageText.toStdString()}}},
                  {"data", data.toStdString()}}}};
}

// Captions or texts of documents and voice messages are not among these.
QStringList EngineHarness::sentTexts() const
{
    return m_server->paramTexts(QStringLiteral("sendMessage"), "text");
}

QStringList EngineHarness::editedTexts() const
{
    return m_server->paramTexts(QStringLiteral("editMessageText"), "text");
}

void allowUsers(const QByteArray &list)
{
    // The home folder is looked up at each call, so call this while a harness, with its fresh
    // HOME, is alive.
    const QString dir = QDir::homePath() + QStringLiteral("/.tessivane/enginetest01");
    QDir().mkpath(dir);
    QFile file(dir + QStringLiteral("/allowed_users.json"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // The bytes go in unchecked, so a test can also write a malformed list.
    file.write(list);
}

} // namespace tessivane::test
