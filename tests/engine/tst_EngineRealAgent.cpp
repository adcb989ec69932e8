// The whole engine over the real agent: a Telegram message on the loopback Bot
// API, answered by the real bridge, the real agent SDK and its CLI, which talks
// to a loopback stand-in of the model service. The SDK comes from the build's
// shared install (TESSIVANE_AGENT_SDK_DIR).
#include "Tessivane/agent/ClaudeCodeSessionStore.h"
#include "Tessivane/engine/BotOrchestrator.h"

#include "support/EngineHarness.h"
#include "support/FakeMessagesApi.h"
#include "support/RealBridge.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;

namespace {

// Live processes whose environment carries this HOME: everything a turn started.
QList<qint64> processesWithHome(const QString &home, qint64 except)
{
    const QByteArray needle = "\0HOME=" + home.toUtf8() + '\0';
    QList<qint64> pids;
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        if (!ok || pid == QCoreApplication::applicationPid() || pid == except)
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!environ.open(QIODevice::ReadOnly))
            continue;
        if ((QByteArray(1, '\0') + environ.readAll()).contains(needle))
            pids << pid;
    }
    return pids;
}

QString agentSdkDir()
{
    const QString sdkDir = qEnvironmentVariable("TESSIVANE_AGENT_SDK_DIR");
    if (sdkDir.isEmpty() || !QFile::exists(sdkDir + QStringLiteral("/node_modules/@anthropic-ai/claude-agent-sdk/package.json")))
        return {};
    return sdkDir;
}

// The loopback model service, playing `script`, and the real bridge beside the
// installed SDK; the CLI finds the service through the user's settings.
struct RealAgent {
    QTemporaryDir work;
    QProcess api;
    std::optional<QTemporaryDir> bridgeRoot;

    bool start(EngineHarness &h, const QString &sdkDir, const Json &script)
    {
        QFile scriptFile(work.filePath(QStringLiteral("script.json")));
        if (!scriptFile.open(QIODevice::WriteOnly))
            return false;
        scriptFile.write(QByteArray::fromStdString(script.dump()));
        scriptFile.close();
        const std::optional<int> port = startFakeMessagesApi(api, h.nodePath(), scriptFile.fileName());
        if (!port)
            return false;
        const QString home = QDir::homePath();
        QDir(home).mkpath(QStringLiteral(".claude"));
        QFile settings(home + QStringLiteral("/.claude/settings.json"));
        if (!settings.open(QIODevice::WriteOnly))
            return false;
        settings.write(QByteArray::fromStdString(Json{{"env", {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(*port)},
                                                               {"ANTHROPIC_API_KEY", "test-key"},
                                                               {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}}}.dump()));
        settings.close();
        bridgeRoot.emplace(sdkDir + QStringLiteral("/engine-XXXXXX"));
        if (!copyRealBridge(bridgeRoot->filePath(QStringLiteral("Resources"))))
            return false;
        h.useBridge(BridgeLocator::fixed(h.nodePath(), bridgeRoot->filePath(QStringLiteral("Resources/agent-bridge.js"))));
        return true;
    }

    // The bodies of the requests the model service received.
    QStringList requests() const
    {
        QFile file(work.filePath(QStringLiteral("script.json.requests.jsonl")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    ~RealAgent()
    {
        api.closeWriteChannel();
        if (!api.waitForFinished(3000))
            api.kill();
        api.waitForFinished(1000);
    }
};

} // namespace

class TestEngineRealAgent : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void messageAnsweredWithPermissionAllowed();
    void twoQuickTextsBothReachTheModel();
    void turnTakenBackAfterItsRequestIsReadOnce();
    void promptRunAgainAfterAQuitIsReadOnce_data();
    void promptRunAgainAfterAQuitIsReadOnce();
    void unreadableSettingsRefuseTheTurnInAnUntrustedFolder();
    void aRefusalKeepsTheChatsSession_data();
    void aRefusalKeepsTheChatsSession();
};

void TestEngineRealAgent::messageAnsweredWithPermissionAllowed()
{
    const QString sdkDir = qEnvironmentVariable("TESSIVANE_AGENT_SDK_DIR");
    if (sdkDir.isEmpty() || !QFile::exists(sdkDir + QStringLiteral("/node_modules/@anthropic-ai/claude-agent-sdk/package.json")))
        QSKIP("the agent SDK is not installed (CTest installs it for this test)");

    EngineHarness h;
    QVERIFY(!h.nodePath().isEmpty());

    // The model service: two replies, a Bash call and then the answer.
    QTemporaryDir work;
    const Json script = {{"replies", Json::array({
        Json{{"blocks", Json::array({Json{{"text", "Making it."}},
                                     Json{{"tool", {{"name", "Bash"}, {"input", {{"command", "echo made > made.txt"}, {"description", "Make a file"}}}}}}})}},
        Json{{"text", "The file is there."}},
    })}};
    QFile scriptFile(work.filePath(QStringLiteral("script.json")));
    QVERIFY(scriptFile.open(QIODevice::WriteOnly));
    scriptFile.write(QByteArray::fromStdString(script.dump()));
    scriptFile.close();
    QProcess api;
    const std::optional<int> port = startFakeMessagesApi(api, h.nodePath(), scriptFile.fileName());
    QVERIFY(port);
    auto closeApi = qScopeGuard([&api] {
        api.closeWriteChannel();
        if (!api.waitForFinished(3000))
            api.kill();
        api.waitForFinished(1000);
    });

    // The CLI reads where the model service is from the user's settings.
    const QString home = QDir::homePath();
    QVERIFY(QDir(home).mkpath(QStringLiteral(".claude")));
    QFile settings(home + QStringLiteral("/.claude/settings.json"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write(QByteArray::fromStdString(Json{{"env", {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(*port)},
                                                           {"ANTHROPIC_API_KEY", "test-key"},
                                                           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}}}.dump()));
    settings.close();

    // The real bridge, beside the installed SDK so it finds it.
    QTemporaryDir bridgeRoot(sdkDir + QStringLiteral("/engine-XXXXXX"));
    QVERIFY(copyRealBridge(bridgeRoot.filePath(QStringLiteral("Resources"))));
    h.useBridge(BridgeLocator::fixed(h.nodePath(), bridgeRoot.filePath(QStringLiteral("Resources/agent-bridge.js"))));

    {
        RunningEngine bot(h, h.config(QStringLiteral("chat")));
        h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("make a file")));
        QTRY_VERIFY_WITH_TIMEOUT(h.sentTexts().join(u'|').contains(QStringLiteral("Tool request: Bash")), 60000);
        const auto sends = h.server().requests(QStringLiteral("sendMessage"));
        const auto prompt = sends.constLast();
        const std::int64_t promptId = 1000 + sends.size(); // the fake Bot API numbers sent messages from 1001
        const QString promptText = QString::fromStdString(prompt.params["text"].get<std::string>());
        QVERIFY2(promptText.contains(QStringLiteral("echo made")), qPrintable(promptText));
        const Json keyboard = Json::parse(prompt.params["reply_markup"].get<std::string>());
        const QString allowData = QString::fromStdString(keyboard["inline_keyboard"][0][0]["callback_data"].get<std::string>());
        QVERIFY(allowData.startsWith(QStringLiteral("v1:p:a:")));

        h.server().queueUpdate(EngineHarness::buttonPress(2, 111, allowData, promptId, QStringLiteral("Tool request: Bash")));
        auto shown = [&h] { return (h.sentTexts() + h.editedTexts()).join(u'|'); };
        QTRY_VERIFY_WITH_TIMEOUT(shown().contains(QStringLiteral("The file is there.")), 60000);
        QVERIFY2(shown().contains(QStringLiteral("Making it.")), qPrintable(shown()));
        QVERIFY(bot.consoleHas(QStringLiteral("[tool allow] Bash")));
        QVERIFY(QFile::exists(h.projectDir() + QStringLiteral("/made.txt")));
    }
    // The turn is over: no bridge, CLI or tool of it is left.
    QTRY_VERIFY_WITH_TIMEOUT(processesWithHome(home, api.processId()).isEmpty(), 10000);
}

// Two texts 400 ms apart: mostly the CLI has not begun on the first when the
// second comes, so the second turn carries both to the model. On a busy machine
// the first may be answered before the second is taken; the second then has a
// turn of its own. Either way each text reaches the model and is answered.
void TestEngineRealAgent::twoQuickTextsBothReachTheModel()
{
    const QString sdkDir = agentSdkDir();
    if (sdkDir.isEmpty())
        QSKIP("the agent SDK is not installed (CTest installs it for this test)");
    EngineHarness h;
    QVERIFY(!h.nodePath().isEmpty());
    RealAgent agent;
    QVERIFY(agent.start(h, sdkDir, Json{{"replies", Json::array({Json{{"text", "Both read."}}})}, {"fallback", {{"text", "Both read."}}}}));
    {
        RunningEngine bot(h, h.config(QStringLiteral("chat")));
        QTRY_VERIFY_WITH_TIMEOUT(h.server().heldPolls() > 0, 10000);
        h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("first words")));
        QTest::qWait(400);
        h.server().queueUpdate(EngineHarness::textMessage(2, 111, QStringLiteral("second words")));
        // The second text's own outcome: a request that holds it, and the end of its turn.
        QTRY_VERIFY_WITH_TIMEOUT(agent.requests().join(u'\n').contains(QStringLiteral("second words")), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(111), 30000);
        auto shown = [&h] { return (h.sentTexts() + h.editedTexts()).join(u'|'); };
        QVERIFY2(shown().contains(QStringLiteral("Both read.")), qPrintable(shown()));
    }
    const QString all = agent.requests().join(u'\n');
    QVERIFY2(all.contains(QStringLiteral("first words")), qPrintable(all.left(2000)));
    QVERIFY2(all.contains(QStringLiteral("second words")), qPrintable(all.left(2000)));
}

// The chat has a session; the model holds its answer to "first words" until
// "second words" has come, so that turn is taken back after the CLI stored its
// prompt in the session and asked the model. The newer turn carries both texts:
// the model must not read the first one twice.
void TestEngineRealAgent::turnTakenBackAfterItsRequestIsReadOnce()
{
    const QString sdkDir = agentSdkDir();
    if (sdkDir.isEmpty())
        QSKIP("the agent SDK is not installed (CTest installs it for this test)");
    EngineHarness h;
    QVERIFY(!h.nodePath().isEmpty());
    RealAgent agent;
    QVERIFY(agent.start(h, sdkDir,
                        Json{{"replies", Json::array({Json{{"text", "Hello there."}},
                                                      Json{{"text", "Too late."}, {"afterText", "second words"}}})},
                             {"fallback", {{"text", "Both read."}}}}));
    auto shown = [&h] { return (h.sentTexts() + h.editedTexts()).join(u'|'); };
    auto requestsHolding = [&agent](const QString &text) {
        QStringList found;
        for (const QString &request : agent.requests()) {
            if (request.contains(text))
                found << request;
        }
        return found;
    };
    {
        RunningEngine bot(h, h.config(QStringLiteral("chat")));
        h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("opening words")));
        QTRY_VERIFY_WITH_TIMEOUT(shown().contains(QStringLiteral("Hello there.")), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(111), 30000);

        h.server().queueUpdate(EngineHarness::textMessage(2, 111, QStringLiteral("first words")));
        QTRY_VERIFY_WITH_TIMEOUT(!requestsHolding(QStringLiteral("first words")).isEmpty(), 60000);
        h.server().queueUpdate(EngineHarness::textMessage(3, 111, QStringLiteral("second words")));
        QTRY_VERIFY_WITH_TIMEOUT(shown().contains(QStringLiteral("Both read.")), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(111), 30000);
        QVERIFY2(!shown().contains(QStringLiteral("Too late.")), qPrintable(shown()));
    }
    auto messagesOf = [](const QString &request) { return request.mid(request.indexOf(QStringLiteral("\"messages\"")), 3000); };
    const QStringList both = requestsHolding(QStringLiteral("second words"));
    QVERIFY(!both.isEmpty());
    for (const QString &request : requestsHolding(QStringLiteral("first words")))
        QVERIFY2(request.count(QStringLiteral("first words")) == 1, qPrintable(messagesOf(request)));
    // The session before the taken-back turn is kept.
    QVERIFY2(both.constLast().contains(QStringLiteral("opening words")), qPrintable(messagesOf(both.constLast())));
}

void TestEngineRealAgent::promptRunAgainAfterAQuitIsReadOnce_data()
{
    QTest::addColumn<bool>("storedSession");
    QTest::newRow("a chat with a stored session") << true;
    QTest::newRow("a chat's first turn") << false;
}

// The bot quits after the CLI stored "first words" in the session and asked the
// model, before the reply began. Started again, the bot runs the message again
// from where the session stood: the model reads it once, and the user gets one answer.
void TestEngineRealAgent::promptRunAgainAfterAQuitIsReadOnce()
{
    QFETCH(bool, storedSession);
    const QString sdkDir = agentSdkDir();
    if (sdkDir.isEmpty())
        QSKIP("the agent SDK is not installed (CTest installs it for this test)");
    EngineHarness h;
    QVERIFY(!h.nodePath().isEmpty());
    RealAgent agent;
    Json replies = Json::array();
    if (storedSession)
        replies.push_back(Json{{"text", "Hello there."}});
    // Never answered: the bot quits first.
    replies.push_back(Json{{"text", "Too late."}, {"afterText", "never sent"}});
    QVERIFY(agent.start(h, sdkDir, Json{{"replies", replies}, {"fallback", {{"text", "Answered once."}}}}));
    auto shown = [&h] { return (h.sentTexts() + h.editedTexts()).join(u'|'); };
    auto requestsHolding = [&agent](const QString &text) {
        QStringList found;
        for (const QString &request : agent.requests()) {
            if (request.contains(text))
                found << request;
        }
        return found;
    };
    {
        RunningEngine bot(h, h.config(QStringLiteral("chat")));
        if (storedSession) {
            h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("opening words")));
            QTRY_VERIFY_WITH_TIMEOUT(shown().contains(QStringLiteral("Hello there.")), 60000);
            QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(111), 30000);
        }
        h.server().queueUpdate(EngineHarness::textMessage(2, 111, QStringLiteral("first words")));
        QTRY_VERIFY_WITH_TIMEOUT(!requestsHolding(QStringLiteral("first words")).isEmpty(), 60000);
        bot.stop();
    }
    const qsizetype before = requestsHolding(QStringLiteral("first words")).size();
    {
        RunningEngine again(h, h.config(QStringLiteral("chat")));
        QTRY_VERIFY_WITH_TIMEOUT(shown().contains(QStringLiteral("Answered once.")), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!again.engine->hasActiveTurn(111), 30000);
    }
    auto messagesOf = [](const QString &request) { return request.mid(request.indexOf(QStringLiteral("\"messages\"")), 3000); };
    const QStringList asked = requestsHolding(QStringLiteral("first words"));
    QVERIFY2(asked.size() > before, "the message was not run again after the restart");
    for (const QString &request : asked)
        QVERIFY2(request.count(QStringLiteral("first words")) == 1, qPrintable(messagesOf(request)));
    QVERIFY2(!shown().contains(QStringLiteral("Too late.")), qPrintable(shown()));
    QCOMPARE(h.sentTexts().filter(QStringLiteral("Answered once.")).size(), 1);
    // The session before the quit is kept.
    if (storedSession)
        QVERIFY2(asked.constLast().contains(QStringLiteral("opening words")), qPrintable(messagesOf(asked.constLast())));
}

// Where the bridge cannot read the user's settings it cannot know what they run,
// so in a folder the user has not trusted the turn is refused, and the chat and
// the console say why.
void TestEngineRealAgent::unreadableSettingsRefuseTheTurnInAnUntrustedFolder()
{
    const QString sdkDir = agentSdkDir();
    if (sdkDir.isEmpty())
        QSKIP("the agent SDK is not installed (CTest installs it for this test)");
    EngineHarness h;
    QVERIFY(!h.nodePath().isEmpty());
    RealAgent agent;
    QVERIFY(agent.start(h, sdkDir, Json{{"fallback", {{"text", "Never asked."}}}}));
    QFile settings(QDir::homePath() + QStringLiteral("/.claude/settings.json"));
    QVERIFY(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
    settings.write("{\"env\": ");
    settings.close();
    {
        RunningEngine bot(h, h.config(QStringLiteral("chat")));
        h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("hello")));
        auto shown = [&h] { return (h.sentTexts() + h.editedTexts()).join(u'|'); };
        const QString reason = QStringLiteral("Your Claude settings file %1 cannot be read (it is not valid JSON").arg(settings.fileName());
        QTRY_VERIFY_WITH_TIMEOUT(shown().contains(QStringLiteral("Error: ") + reason), 60000);
        QVERIFY2(shown().contains(h.projectDir()), qPrintable(shown()));
        QVERIFY(bot.consoleHas(QStringLiteral("[session] claude-error ") + reason));
        QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(111), 30000);
        QVERIFY(!shown().contains(QStringLiteral("Never asked.")));
    }
    QVERIFY(agent.requests().isEmpty());
}

void TestEngineRealAgent::aRefusalKeepsTheChatsSession_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("settingsUnreadable");
    QTest::addColumn<bool>("kept");
    // The bridge's refusal quotes the folder's path: its name is no word about the session.
    QTest::newRow("refused in notes-site") << "notes-site" << true << true;
    QTest::newRow("refused in resume-site") << "resume-site" << true << true;
    QTest::newRow("refused in session-tools") << "session-tools" << true << true;
    // The CLI's own word that the stored session is gone still drops it.
    QTest::newRow("a session the CLI does not know, in resume-site") << "resume-site" << false << false;
}

// A chat with a stored session and model, in a folder the user has not trusted.
void TestEngineRealAgent::aRefusalKeepsTheChatsSession()
{
    QFETCH(QString, folder);
    QFETCH(bool, settingsUnreadable);
    QFETCH(bool, kept);
    const QString sdkDir = agentSdkDir();
    if (sdkDir.isEmpty())
        QSKIP("the agent SDK is not installed (CTest installs it for this test)");
    EngineHarness h;
    QVERIFY(!h.nodePath().isEmpty());
    RealAgent agent;
    QVERIFY(agent.start(h, sdkDir, Json{{"fallback", {{"text", "Fresh start."}}}}));
    if (settingsUnreadable) {
        QFile settings(QDir::homePath() + QStringLiteral("/.claude/settings.json"));
        QVERIFY(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
        settings.write("{\"env\": ");
        settings.close();
    }
    BotConfig config = h.config(QStringLiteral("chat"));
    config.projectDir = h.projectDir() + u'/' + folder;
    QVERIFY(QDir().mkpath(config.projectDir));
    const QString storedSession = QStringLiteral("2f6e0c57-5d1a-4c1e-9a7b-3d0e8c1f4a21");
    const QString storedModel = QStringLiteral("claude-opus-4-1");
    ClaudeCodeSessionStore(config.id).recordSession(111, storedSession, storedModel);
    {
        RunningEngine bot(h, config);
        h.server().queueUpdate(EngineHarness::textMessage(1, 111, QStringLiteral("hello")));
        auto shown = [&h] { return (h.sentTexts() + h.editedTexts()).join(u'|'); };
        if (kept) {
            QTRY_VERIFY_WITH_TIMEOUT(shown().contains(QStringLiteral("Error: Your Claude settings file")), 60000);
            QVERIFY(!bot.consoleHas(QStringLiteral("[session] resume failed")));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(shown().contains(QStringLiteral("Fresh start.")), 120000);
            QVERIFY(bot.consoleHas(QStringLiteral("[session] resume failed: No conversation found with session ID")));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!bot.engine->hasActiveTurn(111), 30000);
    }
    const ClaudeCodeSessionStore store(config.id);
    const auto session = store.sessions().find(111);
    const auto model = store.preferredModels().find(111);
    if (kept) {
        QVERIFY(session != store.sessions().end());
        QCOMPARE(session->second.id, storedSession);
        QVERIFY(model != store.preferredModels().end());
        QCOMPARE(model->second, storedModel);
        QVERIFY(agent.requests().isEmpty());
    } else {
        QVERIFY(session == store.sessions().end() || session->second.id != storedSession);
    }
}

QTEST_GUILESS_MAIN(TestEngineRealAgent)
#include "tst_EngineRealAgent.moc"
