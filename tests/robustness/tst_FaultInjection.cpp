// Faults end to end: the real engine against a loopback Bot API that answers
// badly at random, fake bridges that die or hang mid-reply, and a bot process
// killed with SIGKILL while it writes its stores and started again.
//
// The random faults come from one seed, printed at the start; set
// TESSIVANE_FAULT_SEED to play the same faults again.
#include "Tessivane/base/JsonFile.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/engine/CallbackAction.h"
#include "Tessivane/telegram/TelegramPoller.h"

#include "support/EngineHarness.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <set>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kOwner = 111;

// The part of the token that must never be shown.
QString tokenSecret()
{
    return EngineHarness::kToken.section(u':', 1);
}

// Every Qt message of the test process, for the token check.
QStringList &capturedMessages()
{
    static QStringList messages;
    return messages;
}
QtMessageHandler previousHandler = nullptr;
void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    capturedMessages() << text;
    if (previousHandler)
        previousHandler(type, context, text);
}

quint32 faultSeed()
{
    bool ok = false;
    const quint32 fromEnv = qEnvironmentVariable("TESSIVANE_FAULT_SEED").toUInt(&ok);
    return ok ? fromEnv : QRandomGenerator::global()->generate();
}

// Live children of this test process.
QList<qint64> childProcesses()
{
    QList<qint64> pids;
    const QByteArray self = QByteArray::number(QCoreApplication::applicationPid());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...; comm may hold spaces, so read after the last ')'.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.value(1) == self)
            pids << pid;
    }
    return pids;
}

std::function<bool(const QString &)> endsWithText(const QString &text)
{
    return [text](const QString &prompt) { return prompt.endsWith(text); };
}

int promptsEndingWith(const EngineHarness &h, const QString &text)
{
    const QStringList prompts = h.bridgePrompts();
    return int(std::count_if(prompts.begin(), prompts.end(), endsWithText(text)));
}

// The turns whose agent began on a prompt ending with the text.
int begunOn(const EngineHarness &h, const QString &text)
{
    int begun = 0;
    for (const Json &entry : h.bridgeRecord())
        begun += entry.value("kind", "") == "echo" && QString::fromStdString(entry.value("text", "")).endsWith(text) ? 1 : 0;
    return begun;
}

// The replies sent that carry the text.
int repliesCarrying(const EngineHarness &h, const QString &text)
{
    const QStringList sent = h.sentTexts();
    return int(std::count_if(sent.begin(), sent.end(), [&](const QString &t) { return t.contains(text); }));
}

bool answered(const EngineHarness &h, const QString &text)
{
    const QStringList shown = h.sentTexts() + h.editedTexts();
    return std::any_of(shown.begin(), shown.end(), [&](const QString &t) { return t.contains(text); });
}

// The texts of the sends and edits that were answered well, in order; the ones
// met by a fault are recorded by the server too, but never reached a chat.
std::shared_ptr<QStringList> recordDeliveries(FakeBotApiServer &server)
{
    auto delivered = std::make_shared<QStringList>();
    auto nextId = std::make_shared<std::int64_t>(1000);
    for (const QString &method : {QStringLiteral("sendMessage"), QStringLiteral("editMessageText")}) {
        const bool edit = method == u"editMessageText";
        server.setHandler(method, [delivered, nextId, edit](const RecordedRequest &request) {
            const QString text = QString::fromStdString(request.params.value("text", ""));
            *delivered << text;
            const Json id = edit ? request.params.value("message_id", Json(0)) : Json(++*nextId);
            return FakeReply::ok(Json{{"message_id", id},
                                      {"chat", {{"id", kOwner}, {"type", "private"}}},
                                      {"date", 1767000000},
                                      {"text", text.toStdString()}});
        });
    }
    return delivered;
}

bool anyContains(const QStringList &texts, const QString &text)
{
    return std::any_of(texts.begin(), texts.end(), [&](const QString &t) { return t.contains(text); });
}

enum class ApiFault { rateLimited, serverError, garbage, reset, stall, truncated };
constexpr int kApiFaultKinds = 6;
const char *faultName(ApiFault fault)
{
    switch (fault) {
    case ApiFault::rateLimited: return "429";
    case ApiFault::serverError: return "500";
    case ApiFault::garbage: return "garbage";
    case ApiFault::reset: return "reset";
    case ApiFault::stall: return "stall";
    case ApiFault::truncated: return "truncated";
    }
    return "?";
}

// A bad answer; `good` is what a sound answer would have been.
FakeReply badReply(ApiFault fault, const Json &good)
{
    const QByteArray body = QByteArray::fromStdString(Json{{"ok", true}, {"result", good}}.dump());
    switch (fault) {
    case ApiFault::rateLimited: return FakeReply::rateLimited(1);
    case ApiFault::serverError: return FakeReply::serverError(500);
    case ApiFault::garbage: return FakeReply::raw(200, "<html><body>Bad Gateway</body></html>", "text/html");
    case ApiFault::reset: return FakeReply::drop();
    case ApiFault::stall: return FakeReply::drop().after(2s);
    case ApiFault::truncated: return FakeReply::truncated(body, body.size() / 2);
    }
    return FakeReply::drop();
}

Json sentMessage(std::int64_t messageId, const QString &text)
{
    return Json{{"message_id", messageId},
                {"chat", {{"id", kOwner}, {"type", "private"}}},
                {"date", 1767000000},
                {"text", text.toStdString()}};
}

Json textDelta(const QString &text)
{
    return Json{{"line", {{"type", "text_delta"}, {"text", text.toStdString()}}}};
}

// The updates the bot's journal still holds as not handled.
std::set<std::int64_t> journaledOpen(const QString &botId)
{
    std::set<std::int64_t> open;
    QFile file(QDir(Paths::botDir(botId)).filePath(QStringLiteral("poll_journal.jsonl")));
    if (!file.open(QIODevice::ReadOnly))
        return open;
    for (const QByteArray &text : file.readAll().split('\n')) {
        const Json line = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
        if (line.is_discarded() || !line.is_object())
            continue;
        if (line.contains("handled") && line["handled"].is_number_integer())
            open.erase(line["handled"].get<std::int64_t>());
        else if (line.contains("update") && line["update"].is_object())
            open.insert(line["update"].value("update_id", std::int64_t(0)));
    }
    return open;
}

// A store file: it must parse whenever it exists.
struct StoreCheck {
    std::optional<Json> json;
    QString problem;
};
StoreCheck readStore(const QString &path)
{
    const auto read = readFileIfExists(path);
    if (!read)
        return {std::nullopt, path + QStringLiteral(": ") + read.error()};
    if (!*read)
        return {};
    auto parsed = JsonRead::parse(**read);
    if (!parsed)
        return {std::nullopt, path + QStringLiteral(" does not parse: ") + parsed.error().message + QStringLiteral(" [")
                                  + QString::fromUtf8(read->value().left(200)) + u']'};
    return {std::move(*parsed), {}};
}

// The bot in its own process, killed and started again.
class BotProcess {
public:
    BotProcess(EngineHarness &h, QString botId)
        : m_harness(h), m_botId(std::move(botId)) {}
    // The bot's mode from the next start on; chat mode unless set.
    void setMode(QString mode) { m_mode = std::move(mode); }
    ~BotProcess()
    {
        if (m_process)
            kill();
    }

    void start(bool add)
    {
        m_process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSIVANE_CHILD_TOKEN"), EngineHarness::kToken);
        if (!m_mode.isEmpty())
            env.insert(QStringLiteral("TESSIVANE_CHILD_MODE"), m_mode);
        m_process->setProcessEnvironment(env);
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        QStringList args{m_harness.server().baseUrl(), m_botId, m_harness.projectDir(), m_harness.nodePath(),
                         m_harness.fakeBridgePath()};
        if (add)
            args << QStringLiteral("--add");
        m_process->start(QStringLiteral(TESSIVANE_BINARY_DIR "/tessivane_bot_child"), args);
        m_process->waitForStarted(10000);
    }

    // SIGKILL, then everything it printed.
    QByteArray kill()
    {
        // A process that already ended has no pid, and kill(0) would hit our own group.
        if (const qint64 pid = m_process->processId(); pid > 0 && m_process->state() != QProcess::NotRunning)
            ::kill(pid_t(pid), SIGKILL);
        m_process->waitForFinished(10000);
        QByteArray output = m_process->readAll();
        m_killed = m_process->exitStatus() == QProcess::CrashExit;
        m_process.reset();
        return output;
    }
    // Whether the last kill() found it still running.
    bool wasKilled() const { return m_killed; }

private:
    EngineHarness &m_harness;
    QString m_botId;
    std::unique_ptr<QProcess> m_process;
    bool m_killed = false;
    QString m_mode;
};

// The bot's owner is kOwner from the start.
void allowOwner(const QString &botId)
{
    QDir().mkpath(Paths::botDir(botId));
    QFile file(Paths::allowedUsersFile(botId));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write the allow-list");
    file.write("[111]");
}

int sendsStartingWith(const EngineHarness &h, const QString &text)
{
    const QStringList sent = h.sentTexts();
    return int(std::count_if(sent.begin(), sent.end(), [&](const QString &t) { return t.startsWith(text); }));
}

// Some prompt of a bridge launched after the first `from` holds the text.
bool promptedSince(const EngineHarness &h, qsizetype from, const QString &text)
{
    const QStringList prompts = h.bridgePrompts();
    for (qsizetype i = from; i < prompts.size(); ++i) {
        if (prompts[i].contains(text))
            return true;
    }
    return false;
}

} // namespace

Q_DECLARE_METATYPE(Json)

class TestFaultInjection : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void botApiFaultsAtRandom();
    void bridgeFailsMidReply_data();
    void bridgeFailsMidReply();
    void toolOfABridgeKilledAfterTheGrace();
    void killedWhileWritingAndStartedAgain();
    void killedBeforeHandlingHandsTheUpdateOutAgain();
    void killedAsTheReplyGoesOutRepliesOnce_data();
    void killedAsTheReplyGoesOutRepliesOnce();
    void unwritableJournalLosesNothingAcrossAKill();
    void messageStoppedWhileAdmittedNeverRunsAfterAKill();
    void answerWaitingForTelegramAtAKillShowsAfterTheRestart_data();
    void answerWaitingForTelegramAtAKillShowsAfterTheRestart();
    void cleanup();
};

void TestFaultInjection::initTestCase()
{
    EngineHarness probe;
    QVERIFY2(!probe.nodePath().isEmpty(), "node is needed for the fake bridge");
    QVERIFY2(QFileInfo::exists(QStringLiteral(TESSIVANE_BINARY_DIR "/tessivane_bot_child")),
             "the bot child is built with this test");
    previousHandler = qInstallMessageHandler(captureMessage);
}

void TestFaultInjection::cleanup()
{
    // Nothing the engine started may outlive a test, and no message may show the token.
    QTRY_VERIFY_WITH_TIMEOUT(childProcesses().isEmpty(), 10000);
    const QStringList messages = capturedMessages();
    capturedMessages().clear();
    for (const QString &message : messages)
        QVERIFY2(!message.contains(tokenSecret()), qPrintable(message));
}

// The polls after a hand-out and the first send and first edit of a reply may
// meet a 429 with retry_after, a 500, garbage, a reset, a stall or a body cut
// short; every message still reaches the agent once and its answer a chat.
void TestFaultInjection::botApiFaultsAtRandom()
{
    const quint32 seed = faultSeed();
    qInfo("fault seed %u (TESSIVANE_FAULT_SEED=%u repeats these faults)", seed, seed);
    QRandomGenerator random(seed);

    EngineHarness h;
    // A first piece that is sent, then the echo of the prompt as an edit of it.
    h.setScenario(Json{{"start", Json::array({textDelta(QStringLiteral("Looking: ")), Json{{"sleep", 300}},
                                              Json{{"echoPrompt", true}}})}});
    const auto delivered = recordDeliveries(h.server());
    RunningEngine bot(h, h.config(QStringLiteral("chat")));
    QTRY_VERIFY(bot.consoleHas(QStringLiteral("[Tessivane] Polling for updates...")));

    constexpr int kMessages = 6;
    QStringList plan;
    int replyFaults = 0;
    for (int k = 1; k <= kMessages; ++k) {
        const QString text = QStringLiteral("note %1 of the run").arg(k);
        const Json next = EngineHarness::textMessage(k + 1, kOwner, QStringLiteral("note %1 of the run").arg(k + 1));
        // The poll held now takes this update; the polls after it meet the faults.
        const int pollFaults = int(random.bounded(3));
        for (int i = 0; i < pollFaults; ++i) {
            const auto fault = ApiFault(random.bounded(kApiFaultKinds));
            plan << QStringLiteral("%1:getUpdates:%2").arg(k).arg(QLatin1String(faultName(fault)));
            h.server().enqueueReply(QStringLiteral("getUpdates"), badReply(fault, Json::array({next})));
        }
        for (const QString &method : {QStringLiteral("sendMessage"), QStringLiteral("editMessageText")}) {
            if (random.bounded(2) == 0)
                continue;
            const auto fault = ApiFault(random.bounded(kApiFaultKinds));
            plan << QStringLiteral("%1:%2:%3").arg(k).arg(method, QLatin1String(faultName(fault)));
            ++replyFaults;
            h.server().enqueueReply(method, badReply(fault, sentMessage(5000 + k, text)));
        }
        h.server().queueUpdate(EngineHarness::textMessage(k, kOwner, text));
        QTRY_VERIFY2_WITH_TIMEOUT(anyContains(*delivered, text),
                                  qPrintable(plan.join(u' ') + u'\n' + bot.console.join(u'\n')), 30000);
        QCOMPARE(promptsEndingWith(h, text), 1);
    }
    qInfo("faults: %s", qPrintable(plan.join(u' ')));
    // Each message sends and edits, so every fault planned for a reply was met.
    QCOMPARE(h.server().requests(QStringLiteral("sendMessage")).size()
                 + h.server().requests(QStringLiteral("editMessageText")).size() - delivered->size(),
             replyFaults);
    QCOMPARE(h.bridgePrompts().size(), kMessages);

    bot.stop();
    QTRY_VERIFY(processesIn(h.projectDir()).isEmpty());
    for (const QString &line : std::as_const(bot.console))
        QVERIFY2(!line.contains(tokenSecret()), qPrintable(line));
}

void TestFaultInjection::bridgeFailsMidReply_data()
{
    QTest::addColumn<QString>("scenario"); // the first bridge's run
    QTest::addColumn<bool>("endsByItself");
    const auto run = [](const Json &last, const Json &extra = Json::object()) {
        Json r = Json{{"start", Json::array({Json{{"line", {{"type", "session_info"}, {"sessionId", "sess-f"}}}},
                                              textDelta(QStringLiteral("partial answer")), Json{{"sleep", 200}},
                                              last})}};
        r.update(extra);
        return QString::fromStdString(r.dump());
    };
    QTest::newRow("exits") << run(Json{{"exit", 1}}) << true;
    QTest::newRow("SIGKILL") << run(Json{{"signal", "SIGKILL"}}) << true;
    QTest::newRow("hangs") << run(Json{{"hang", true}}) << false;
    QTest::newRow("hangs deaf to stop and SIGTERM")
        << run(Json{{"hang", true}}, Json{{"onStop", "ignore"}, {"onSigterm", "ignore"}}) << false;
}

// The next message is answered by a fresh bridge, and the failed one is gone.
void TestFaultInjection::bridgeFailsMidReply()
{
    QFETCH(QString, scenario);
    QFETCH(bool, endsByItself);
    EngineHarness h;
    h.setScenario(Json{{"runs", Json::array({Json::parse(scenario.toStdString()), Json::object()})}});
    RunningEngine bot(h, h.config(QStringLiteral("chat")));

    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("first question")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("partial answer")), 15000);
    if (endsByItself)
        QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 15000);

    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("second question")));
    QTRY_VERIFY2_WITH_TIMEOUT(answered(h, QStringLiteral("second question")), qPrintable(bot.console.join(u'\n')), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(kOwner), 15000);
    // Also a bridge deaf to the stop line and SIGTERM is gone before the bot stops.
    QTRY_VERIFY2_WITH_TIMEOUT(processesIn(h.projectDir()).isEmpty(), qPrintable(bot.console.join(u'\n')), 15000);
    QCOMPARE(h.bridgeLaunches(), 2);
    QCOMPARE(promptsEndingWith(h, QStringLiteral("first question")), 1);
    QCOMPARE(promptsEndingWith(h, QStringLiteral("second question")), 1);

    bot.stop();
    for (const QString &line : std::as_const(bot.console))
        QVERIFY2(!line.contains(tokenSecret()), qPrintable(line));
}

// A bridge deaf to the stop line and SIGTERM gets SIGKILL after the grace period,
// and so does the tool it was running: nothing it started lives on.
void TestFaultInjection::toolOfABridgeKilledAfterTheGrace()
{
    EngineHarness h;
    h.setScenario(Json{{"runs", Json::array({Json{{"start", Json::array({Json{{"spawn", Json::array({"sleep", "120"})}},
                                                                          textDelta(QStringLiteral("partial answer")),
                                                                          Json{{"hang", true}}})},
                                                   {"onStop", "ignore"},
                                                   {"onSigterm", "ignore"}},
                                              Json::object()})}});
    RunningEngine bot(h, h.config(QStringLiteral("chat")));
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("first question")));
    QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().contains(QStringLiteral("partial answer")), 15000);
    qint64 tool = 0, bridge = 0;
    for (const Json &entry : h.bridgeRecord()) {
        if (entry.value("kind", "") == "spawn") {
            tool = entry.value("pid", qint64(0));
            bridge = entry.value("parent", qint64(0));
        }
    }
    QVERIFY(tool > 0 && bridge > 0);
    const auto alive = [](qint64 pid) { return QFileInfo::exists(QStringLiteral("/proc/%1/cwd").arg(pid)); };

    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("second question")));
    QTRY_VERIFY_WITH_TIMEOUT(answered(h, QStringLiteral("second question")), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!alive(bridge), 15000);
    bot.stop();
    const bool toolLeft = alive(tool);
    ::kill(pid_t(tool), SIGKILL);
    QVERIFY(!toolLeft);
    QTRY_VERIFY(processesIn(h.projectDir()).isEmpty());
}

// The bot's process is killed with SIGKILL at random moments (while it keeps
// rewriting its stores) and started again, many times. After every kill each
// store parses, the offset never goes back, no bridge lives on and nothing it
// printed shows the token; across all runs no message reaches the agent twice.
void TestFaultInjection::killedWhileWritingAndStartedAgain()
{
    const quint32 seed = faultSeed();
    qInfo("kill seed %u (TESSIVANE_FAULT_SEED=%u repeats these kill delays)", seed, seed);
    QRandomGenerator random(seed);

    EngineHarness h;
    // A short reply that names its message, in one piece.
    h.setScenario(Json{{"start", Json::array({Json{{"line", {{"type", "session_info"}, {"sessionId", "s-1"}}}},
                                             Json{{"echoPrompt", true}, {"last", 40}}})}});
    const QString botId = QStringLiteral("killtest01");
    const QString churnId = botId + QStringLiteral("churn");
    BotProcess child(h, botId);

    int polls = 0;
    connect(&h.server(), &FakeBotApiServer::requestReceived, this, [&](const RecordedRequest &request) {
        polls += request.apiMethod == u"getUpdates" ? 1 : 0;
    });

    constexpr int kKills = 24;
    int nextMessage = 1;
    std::optional<int> inFlight;     // queued, not yet answered
    std::set<int> lostAfterHandOut;  // the offset passed it and the journal let it go, unanswered
    std::int64_t storedOffset = 0;
    bool claimed = false;
    const auto textOf = [](int k) { return QStringLiteral("note %1 of the kills").arg(k); };

    for (int round = 0; round < kKills; ++round) {
        child.start(round == 0);
        const int pollsBefore = polls;
        // Every fifth kill lands in the start-up; the others after the bot polls.
        if (round % 5 != 4) {
            QVERIFY2(QTest::qWaitFor([&] { return polls > pollsBefore; }, 30000), "the restarted bot never polled");
            if (!inFlight) {
                inFlight = nextMessage++;
                h.server().queueUpdate(EngineHarness::textMessage(*inFlight, kOwner, textOf(*inFlight)));
            }
        }
        QTest::qWait(int(random.bounded(round % 2 == 0 ? 150 : 600)));
        const QByteArray output = child.kill();
        QVERIFY2(child.wasKilled(), output.constData());
        QVERIFY2(!output.contains(tokenSecret().toUtf8()), output.constData());

        // Bridges launched before the kill end once their stdin closes.
        QTRY_VERIFY2_WITH_TIMEOUT(processesIn(h.projectDir()).isEmpty(), output.constData(), 15000);

        // Each store parses whenever it is there; those once written stay.
        const StoreCheck bots = readStore(Paths::botsFile());
        QVERIFY2(bots.problem.isEmpty(), qPrintable(bots.problem));
        QVERIFY2(bots.json && bots.json->is_array() && bots.json->size() == 1, output.constData());
        QCOMPARE(QString::fromStdString(bots.json->at(0).value("id", "")), botId);
        QVERIFY(!bots.json->at(0).contains("token"));
        for (const QString &path : {Paths::sessionsFile(botId), Paths::sessionsFile(churnId),
                                    Paths::allowedUsersFile(churnId), Paths::allowedUsersFile(botId)}) {
            const StoreCheck store = readStore(path);
            QVERIFY2(store.problem.isEmpty(), qPrintable(store.problem));
        }
        const StoreCheck allowed = readStore(Paths::allowedUsersFile(botId));
        if (allowed.json) {
            QCOMPARE(QByteArray::fromStdString(allowed.json->dump()), QByteArray("[111]"));
            claimed = true;
        } else {
            QVERIFY2(!claimed, "the allow-list was lost");
        }
        const auto offsetText = readFileIfExists(Paths::pollOffsetFile(botId));
        QVERIFY(offsetText.has_value());
        if (*offsetText) {
            const QByteArray digits = **offsetText;
            QVERIFY2(!digits.isEmpty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }),
                     digits.constData());
        }
        const std::int64_t offset = TelegramPoller::readOffsetFile(Paths::pollOffsetFile(botId));
        QVERIFY2(offset >= storedOffset, qPrintable(QStringLiteral("%1 < %2").arg(offset).arg(storedOffset)));
        storedOffset = offset;

        if (inFlight) {
            if (repliesCarrying(h, textOf(*inFlight)) > 0) {
                inFlight.reset();
            } else if (offset > *inFlight && !journaledOpen(botId).contains(*inFlight)) {
                QFile journal(QDir(Paths::botDir(botId)).filePath(QStringLiteral("poll_journal.jsonl")));
                journal.open(QIODevice::ReadOnly);
                qInfo("note %d was handed out (offset %lld) but not answered; the bot's last lines:\n%s\njournal:\n%s",
                      *inFlight, qlonglong(offset),
                      output.split('\n').mid(qMax(0, int(output.count('\n')) - 6)).join('\n').constData(),
                      journal.readAll().right(1500).constData());
                lostAfterHandOut.insert(*inFlight);
                inFlight.reset();
            }
        }
    }

    // Started once more, it takes what is pending and answers a new message.
    child.start(false);
    const QString last = QStringLiteral("the last note");
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() > 0, 30000);
    h.server().queueUpdate(EngineHarness::textMessage(nextMessage, kOwner, last));
    QTRY_VERIFY_WITH_TIMEOUT(answered(h, last), 30000);
    const QByteArray output = child.kill();
    QVERIFY2(!output.contains(tokenSecret().toUtf8()), output.constData());
    QTRY_VERIFY_WITH_TIMEOUT(processesIn(h.projectDir()).isEmpty(), 15000);

    // No message was answered twice, and none was let go before an agent began
    // on it. A kill after the agent began and before its reply went out leaves
    // it unanswered: its turn is not run again. A bridge may have got a prompt
    // more than once, when the bot was killed before the agent began on it.
    for (int k = 1; k < nextMessage; ++k) {
        const int replies = repliesCarrying(h, textOf(k));
        const QString seen = QStringLiteral("%1: %2 replies, %3 prompts, begun %4 times%5")
                                 .arg(textOf(k))
                                 .arg(replies)
                                 .arg(promptsEndingWith(h, textOf(k)))
                                 .arg(begunOn(h, textOf(k)))
                                 .arg(lostAfterHandOut.contains(k) ? QStringLiteral(", let go unanswered") : QString());
        QVERIFY2(replies <= 1, qPrintable(seen));
        QVERIFY2(replies == 1 || begunOn(h, textOf(k)) > 0, qPrintable(seen));
    }
    qInfo("%d messages over %d kills", nextMessage - 1, kKills);
}

// A kill -9 after Telegram was told an update arrived, before it was handled,
// hands it out again at the next start; one whose turn had started is not run again.
void TestFaultInjection::killedBeforeHandlingHandsTheUpdateOutAgain()
{
    EngineHarness h;
    const QString botId = QStringLiteral("killtest02");
    BotProcess child(h, botId);
    // Every turn names its session, begins its reply, then works on until it is stopped.
    h.setScenario(Json{{"start", Json::array({Json{{"line", {{"type", "session_info"}, {"sessionId", "s-1"}}}},
                                             Json{{"line", {{"type", "text_delta"}, {"text", "On it."}}}},
                                             Json{{"hang", true}}})}});
    // The first message claims the bot, and its welcome never gets through.
    h.server().setHandler(QStringLiteral("sendMessage"), [](const RecordedRequest &request) {
        const std::string text = request.params.value("text", Json("")).get<std::string>();
        return FakeReply::ok(sentMessage(2000, QString::fromStdString(text))).after(text.starts_with("Welcome") ? 60s : 0s);
    });
    std::int64_t confirmed = 0;
    connect(&h.server(), &FakeBotApiServer::requestReceived, this, [&](const RecordedRequest &request) {
        if (request.apiMethod == u"getUpdates")
            confirmed = std::max<std::int64_t>(confirmed, request.params.value("offset", Json(0)).get<std::int64_t>());
    });

    child.start(true);
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() > 0, 30000);
    const QString kept = QStringLiteral("kept across the kill");
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, kept));
    QTRY_VERIFY_WITH_TIMEOUT(!h.server().requests(QStringLiteral("sendMessage")).isEmpty(), 30000);
    // Telegram was told it arrived, and forgets it: only the bot can hand it out again.
    QTRY_VERIFY_WITH_TIMEOUT(confirmed > 1, 15000);
    QByteArray output = child.kill();
    QVERIFY2(child.wasKilled(), output.constData());
    QCOMPARE(promptsEndingWith(h, kept), 0);
    QTRY_VERIFY_WITH_TIMEOUT(processesIn(h.projectDir()).isEmpty(), 15000);

    child.start(false);
    QTRY_VERIFY_WITH_TIMEOUT(promptsEndingWith(h, kept) == 1, 30000);
    // A turn whose agent began before the kill is not run again.
    const auto begun = [&h] { return h.sentTexts().count(QStringLiteral("On it.")); };
    QTRY_VERIFY_WITH_TIMEOUT(begun() == 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() > 0, 30000);
    const QString once = QStringLiteral("run only once");
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, once));
    QTRY_VERIFY_WITH_TIMEOUT(promptsEndingWith(h, once) == 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(begun() == 2, 30000);
    output = child.kill();
    QVERIFY2(child.wasKilled(), output.constData());
    QTRY_VERIFY_WITH_TIMEOUT(processesIn(h.projectDir()).isEmpty(), 15000);

    child.start(false);
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() > 0, 30000);
    const QString later = QStringLiteral("after the restart");
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, later));
    QTRY_VERIFY_WITH_TIMEOUT(promptsEndingWith(h, later) == 1, 30000);
    QCOMPARE(promptsEndingWith(h, once), 1);
    QCOMPARE(promptsEndingWith(h, kept), 1);
    output = child.kill();
    QTRY_VERIFY_WITH_TIMEOUT(processesIn(h.projectDir()).isEmpty(), 15000);
}

// The agent finished, but Telegram keeps the chat waiting for days when the bot
// is killed with SIGKILL: at the answer's final edit, or at its first piece
// (the rest of the answer then waits behind it). Started again, the bot shows
// the answer, once, and keeps no record of it any more.
void TestFaultInjection::answerWaitingForTelegramAtAKillShowsAfterTheRestart_data()
{
    QTest::addColumn<QString>("waiting"); // the request that meets the 429
    QTest::newRow("the final edit waits") << "editMessageText";
    QTest::newRow("the first piece waits") << "sendMessage";
}

void TestFaultInjection::answerWaitingForTelegramAtAKillShowsAfterTheRestart()
{
    QFETCH(QString, waiting);
    EngineHarness h;
    const QString botId = QStringLiteral("killtest06");
    allowOwner(botId);
    const QString answer = QStringLiteral("The whole answer, at last");
    const Json session = Json{{"line", {{"type", "session_info"}, {"sessionId", "s-1"}}}};
    h.setScenario(Json{{"runs", Json::array({Json{{"start", Json::array({session,
                                                                           Json{{"line", {{"type", "text_delta"}, {"text", "The whole"}}}},
                                                                           Json{{"line", {{"type", "text_delta"}, {"text", " answer, at last"}}}}})}},
                                             Json{{"start", Json::array({session, Json{{"hang", true}}})}}})}});
    h.server().rateLimitFirst([waiting](const RecordedRequest &r) { return r.apiMethod == waiting; },
                              3 * 24 * 3600);
    // How often the chat shows `text`, across its messages: what showed before
    // the kill and what the restart sent read on as one.
    const auto shown = [&](QString text = {}) {
        static const QRegularExpression space(QStringLiteral("\\s+"));
        QString joined = h.server().shownInChat(kOwner).join(QString());
        QString wanted = text.isEmpty() ? answer : text;
        return int(joined.remove(space).count(wanted.remove(space)));
    };
    const QString record = Paths::undeliveredAnswersFile(botId);
    BotProcess child(h, botId);
    child.start(true);
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() > 0, 60000);
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, QStringLiteral("question")));
    // A first piece that waits is kept with the text written after it.
    const auto recorded = [&] {
        const StoreCheck check = readStore(record);
        if (!check.json || !check.json->contains("answers") || check.json->at("answers").size() != 1)
            return QString();
        return QString::fromStdString(check.json->at("answers")[0].value("text", std::string()));
    };
    if (waiting == u"sendMessage")
        QTRY_COMPARE_WITH_TIMEOUT(recorded(), answer, 60000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), 60000);
    QByteArray output = child.kill();
    QVERIFY2(child.wasKilled(), output.constData());
    QTRY_VERIFY_WITH_TIMEOUT(processesIn(h.projectDir()).isEmpty(), 30000);
    QCOMPARE(shown(), 0);

    child.start(false);
    QTRY_COMPARE_WITH_TIMEOUT(shown(), 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(record), 60000);
    output += child.kill();
    QTRY_VERIFY_WITH_TIMEOUT(processesIn(h.projectDir()).isEmpty(), 30000);
    QCOMPARE(shown(), 1);
    // Nothing twice: the restart sent only what had not shown.
    QCOMPARE(shown(QStringLiteral("The whole")), 1);
    QVERIFY2(output.contains("[undelivered] an answer held back when the bot stopped was delivered chat=111"),
             output.constData());
}

void TestFaultInjection::killedAsTheReplyGoesOutRepliesOnce_data()
{
    QTest::addColumn<Json>("update");
    QTest::addColumn<QString>("reply");   // how the reply begins
    QTest::addColumn<QString>("applied"); // the console line that shows the effect applied; empty: none
    const auto press = [](const QString &data) {
        Json update = EngineHarness::buttonPress(1, kOwner, data, 900, QStringLiteral("done"));
        return update;
    };
    QTest::newRow("/new") << EngineHarness::textMessage(1, kOwner, QStringLiteral("/new")) << "Session cleared." << "";
    QTest::newRow("/start") << EngineHarness::textMessage(1, kOwner, QStringLiteral("/start"))
                            << "Welcome to Child Bot!" << "";
    QTest::newRow("a model button") << press(CallbackAction::model(ClaudeModel::opus46).callbackData())
                                    << "Model switched to claude-opus-4-6" << "[callback] model switch";
    QTest::newRow("New Session button") << press(CallbackAction::session(SessionChoice::newSession).callbackData())
                                        << "New session started." << "";
    QTest::newRow("a stranger refused") << EngineHarness::textMessage(1, 333, QStringLiteral("let me in"))
                                        << "You are not authorized to use this bot." << "[auth] denied message";
}

// The bot is killed with SIGKILL the moment its reply to a command, a press or a
// refusal reaches Telegram. Started again, it neither sends the reply again nor
// applies the command again.
void TestFaultInjection::killedAsTheReplyGoesOutRepliesOnce()
{
    QFETCH(Json, update);
    QFETCH(QString, reply);
    QFETCH(QString, applied);
    EngineHarness h;
    const QString botId = QStringLiteral("killtest03");
    allowOwner(botId);
    // Telegram has the reply and never answers it: the kill comes first.
    auto never = std::make_shared<ReplyGate>();
    h.holdSends([start = reply.toStdString()](const std::string &text) { return text.starts_with(start); }, never);
    BotProcess child(h, botId);
    child.setMode(QStringLiteral("developer"));
    child.start(true);
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() > 0, 60000);
    h.server().queueUpdate(update);
    QTRY_COMPARE_WITH_TIMEOUT(never->held(), 1, 60000);
    QByteArray output = child.kill();
    QVERIFY2(child.wasKilled(), output.constData());
    QTRY_VERIFY_WITH_TIMEOUT(processesIn(h.projectDir()).isEmpty(), 30000);

    child.start(false);
    // What the start handed out again is handled before a text sent after it is answered.
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() > 0, 60000);
    const QString after = QStringLiteral("after the kill");
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, after));
    QTRY_VERIFY_WITH_TIMEOUT(answered(h, after), 60000);
    output += child.kill();
    QTRY_VERIFY_WITH_TIMEOUT(processesIn(h.projectDir()).isEmpty(), 30000);

    QVERIFY2(sendsStartingWith(h, reply) == 1,
             qPrintable(QStringLiteral("the reply went out %1 times").arg(sendsStartingWith(h, reply))));
    if (!applied.isEmpty())
        QCOMPARE(int(output.count(applied.toUtf8())), 1);
}

// The journal cannot be written (its path is taken by a folder; a full disk or a
// read-only remount fail the same way). The bot says so once on its console,
// and Telegram keeps what the bot has not handled: a kill -9 loses nothing.
void TestFaultInjection::unwritableJournalLosesNothingAcrossAKill()
{
    EngineHarness h;
    const QString botId = QStringLiteral("killtest04");
    allowOwner(botId);
    QVERIFY(QDir().mkpath(QDir(Paths::botDir(botId)).filePath(QStringLiteral("poll_journal.jsonl"))));
    // No agent ever begins, so nothing is handled before the kill.
    h.setScenario(Json{{"start", Json::array({Json{{"hang", true}}})}});
    int polls = 0;
    connect(&h.server(), &FakeBotApiServer::requestReceived, this, [&](const RecordedRequest &request) {
        polls += request.apiMethod == u"getUpdates" ? 1 : 0;
    });
    BotProcess child(h, botId);
    child.start(true);
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() > 0, 60000);
    const QStringList texts = {QStringLiteral("first note the journal cannot keep"),
                               QStringLiteral("second note the journal cannot keep")};
    for (qsizetype i = 0; i < texts.size(); ++i) {
        h.server().queueUpdate(EngineHarness::textMessage(i + 1, kOwner, texts[i]));
        QTRY_VERIFY_WITH_TIMEOUT(h.promptsContaining(texts[i]) > 0, 60000);
        // The poll after the batch, which tells Telegram what the bot has.
        const int pollsBefore = polls;
        QTRY_VERIFY_WITH_TIMEOUT(polls > pollsBefore, 60000);
    }
    const QByteArray output = child.kill();
    QVERIFY2(child.wasKilled(), output.constData());
    QTRY_VERIFY_WITH_TIMEOUT(processesIn(h.projectDir()).isEmpty(), 30000);

    const qsizetype before = h.bridgePrompts().size();
    child.start(false);
    const bool bothAgain = QTest::qWaitFor(
        [&] { return promptedSince(h, before, texts[0]) && promptedSince(h, before, texts[1]); }, 60000);
    (void)child.kill();
    QTRY_VERIFY_WITH_TIMEOUT(processesIn(h.projectDir()).isEmpty(), 30000);
    QVERIFY2(bothAgain, qPrintable(QStringLiteral("a message was lost across the kill: %1 prompts after the restart, "
                                                  "the first %2, the second %3")
                                       .arg(h.bridgePrompts().size() - before)
                                       .arg(promptedSince(h, before, texts[0]) ? "again" : "lost")
                                       .arg(promptedSince(h, before, texts[1]) ? "again" : "lost")));
    QVERIFY2(output.count("not kept across a crash") == 1, output.constData());
}

// The owner's first message is still being admitted (Telegram holds its welcome)
// when the owner's /stop is answered; then the bot is killed with SIGKILL. The
// stop was the message's outcome: started again, the bot never runs it.
void TestFaultInjection::messageStoppedWhileAdmittedNeverRunsAfterAKill()
{
    EngineHarness h;
    const QString botId = QStringLiteral("killtest05");
    const QString stopped = QStringLiteral("delete the old branch");
    auto welcome = std::make_shared<ReplyGate>();
    h.holdSends([](const std::string &text) { return text.starts_with("Welcome, "); }, welcome);
    BotProcess child(h, botId);
    child.setMode(QStringLiteral("developer"));
    child.start(true);
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() > 0, 60000);
    h.server().queueUpdate(EngineHarness::textMessage(1, kOwner, stopped));
    QTRY_COMPARE_WITH_TIMEOUT(welcome->held(), 1, 60000);
    h.server().queueUpdate(EngineHarness::textMessage(2, kOwner, QStringLiteral("/stop")));
    QTRY_COMPARE_WITH_TIMEOUT(sendsStartingWith(h, QStringLiteral("Stopped.")), 1, 60000);
    QByteArray output = child.kill();
    QVERIFY2(child.wasKilled(), output.constData());
    QTRY_VERIFY_WITH_TIMEOUT(processesIn(h.projectDir()).isEmpty(), 30000);

    child.start(false);
    // What the start handed out again is handled before a text sent after it is answered.
    QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() > 0, 60000);
    const QString after = QStringLiteral("after the kill");
    h.server().queueUpdate(EngineHarness::textMessage(3, kOwner, after));
    QTRY_VERIFY_WITH_TIMEOUT(answered(h, after), 60000);
    output += child.kill();
    QTRY_VERIFY_WITH_TIMEOUT(processesIn(h.projectDir()).isEmpty(), 30000);

    QVERIFY2(h.promptsContaining(stopped) == 0,
             qPrintable(QStringLiteral("the stopped message reached the agent in %1 prompts").arg(h.promptsContaining(stopped))));
    QCOMPARE(sendsStartingWith(h, QStringLiteral("Stopped.")), 1);
    QVERIFY2(!journaledOpen(botId).contains(1), output.constData());
}

QTEST_GUILESS_MAIN(TestFaultInjection)
#include "tst_FaultInjection.moc"
