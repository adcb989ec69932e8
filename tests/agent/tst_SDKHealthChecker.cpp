// The one-shot sdk_check and health_check exchanges, against the fake bridge
// under node.

#include "Tessivane/agent/SDKHealthChecker.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace tessivane;
using namespace std::chrono_literals;

namespace {

// A real node runs this script. The path is set at build time and does not depend on the working
// folder, which init() changes for each test.
const QString kFakeBridge = QStringLiteral(TESSIVANE_TEST_SUPPORT_DIR "/fake-agent-bridge.js");

// Makes a scenario step from one JSON message: line({{"installed", true}}) becomes
// {"line":{"installed":true}}. Output that is not a single well-formed object goes through raw()
// instead.
Json line(Json object)
{
    return Json{{"line", std::move(object)}};
}

// The text is passed on as it stands, so a row can give several lines, broken JSON or plain words,
// and has to bring its own newlines.
Json raw(const char *text)
{
    return Json{{"raw", text}};
}

} // namespace

namespace QTest {
// QCOMPARE calls this to print both values when they differ. QtTest frees the text with delete[],
// hence the qstrdup of a temporary.
template<>
char *toString(const SDKHealthCheckResult &result)
{
    QStringList servers;
    // A server reads as name/status/error, such as "web/failed/spawn ENOENT", with "-" where there
    // is no error.
    for (const auto &server : result.mcpServers)
        servers << server.name + u'/' + server.status + u'/' + server.error.value_or(QStringLiteral("-"));
    // Keeps an unset member apart from one that is set but empty.
    const auto text = [](const std::optional<QString> &value) { return value.value_or(QStringLiteral("<none>")); };
    // All values go into a single arg() call, so a "%1" inside an error text is printed as it is
    // and not filled in by a later value.
    return qstrdup(QStringLiteral("email=%1 org=%2 key=%3 sdk=%4 servers=[%5] error=%6")
                       .arg(text(result.email), text(result.organization), text(result.apiKeySource),
                            text(result.sdkVersion), servers.join(u','), text(result.error))
                       .toUtf8()
                       .constData());
}
template<>
char *toString(const SDKCheckOutcome &outcome)
{
    // Indexed by the number of the answer, so the names must stay in the order of the enumerators,
    // and a new enumerator needs a name here.
    static const char *names[] = {"installed", "notInstalled", "couldNotCheck"};
    return qstrdup((QString::fromLatin1(names[int(outcome.answer)]) + QStringLiteral(": ") + outcome.reason)
                       .toUtf8()
                       .constData());
}
} // namespace QTest

// Each test writes a scenario into its own home, lets the checker run node on the fake bridge, and
// then judges both the returned value and what the fake noted in its record.
class TestSDKHealthChecker : public QObject {
    Q_OBJECT

private:
    // Looked up once for the whole run; the tests that need another node build their own options
    // instead of changing this one.
    QString m_node;
    // Renewed for each test and each data row, so no scenario or record carries over from one to
    // the next.
    std::unique_ptr<test::ScopedHome> m_home;

    // Holds both directions of the exchange: scenario.json for the fake to follow, and
    // record.jsonl with what it saw.
    QString scenarioDir() const { return m_home->path() + QStringLiteral("/.fake-bridge"); }

    void writeScenario(const Json &scenario)
    {
        // Opening the file would not create the missing folder in a fresh home.
        QDir().mkpath(scenarioDir());
        QFile file(scenarioDir() + QStringLiteral("/scenario.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file is flushed and closed when this function returns, so the scenario is complete
        // on disk before a test starts a bridge.
        file.write(QByteArray::fromStdString(scenario.dump()));
    }

    // Reads the file anew on each call, which lets the QTRY_ macros poll for entries that the
    // bridge adds later.
    QList<Json> record() const
    {
        QList<Json> entries;
        for (const QByteArray &bytes : test::wholeLines(scenarioDir() + QStringLiteral("/record.jsonl"))) {
            if (!bytes.trimmed().isEmpty())
                entries.append(Json::parse(bytes.toStdString()));
        }
        return entries;
    }

    // Kinds asked for here are "launch", "spawn" and "sigterm"; "stdin" entries are read directly
    // from record(). Each entry must have a "kind", as a const Json cannot add a missing key.
    bool recorded(const char *kind) const
    {
        for (const Json &entry : record()) {
            if (entry["kind"] == kind)
                return true;
        }
        return false;
    }

    // Node may take seconds to start on a busy machine; only a bridge that never
    // ends is given a short limit.
    SDKHealthChecker checker(bool hangs = false) const
    {
        SDKHealthChecker::Options options;
        options.locator = BridgeLocator::fixed(m_node, kFakeBridge);
        // The short limit shows up in an expected text: 2000ms is the "no answer within 2
        // seconds." of the "never ends" row, so the two change together.
        options.sdkCheckLimit = hangs ? 2000ms : 60000ms;
        options.healthCheckLimit = hangs ? 2000ms : 60000ms;
        return SDKHealthChecker(options);
    }

    // Searches the dumped steps for the quoted key, so {"hang":true} is found at any depth. A row
    // whose text is exactly "hang" would match as well and get the short limit.
    static bool hangs(const Json &steps)
    {
        return steps.dump().find("\"hang\"") != std::string::npos;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_node = QStandardPaths::findExecutable(QStringLiteral("node"));
        // A skip in initTestCase() skips every test of the class, including those that only parse
        // text.
        if (m_node.isEmpty())
            QSKIP("node is not installed");
    }

    void init()
    {
        // cleanup() has already dropped the former home, so the old one is gone before the new one
        // is set up.
        m_home = std::make_unique<test::ScopedHome>();
        // The fake also looks in the working folder; keep it out of the way.
        QDir::setCurrent(m_home->path());
    }

    void cleanup()
    {
        // No event loop runs between tests, so objects handed to deleteLater() are destroyed here,
        // while the home still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_home.reset();
    }

    // Pins the exact bytes sent to the bridge: key order, escaping and the newline that ends a
    // command.
    void commands()
    {
        QCOMPARE(SDKHealthChecker::sdkCheckCommand(), QByteArray("{\"type\":\"sdk_check\"}\n"));
        // 20 characters of JSON and the newline.
        QCOMPARE(SDKHealthChecker::sdkCheckCommand().size(), 21);
        // An empty project folder and an empty model leave their keys out; they are not sent as
        // empty strings.
        QCOMPARE(SDKHealthChecker::healthCheckCommand({}, {}).value(), QByteArray("{\"type\":\"health_check\"}\n"));
        // Slashes are sent escaped as \/, which the raw string literal shows literally.
        QCOMPARE(SDKHealthChecker::healthCheckCommand("/home/u/p", "claude-opus-4-6").value(),
                 QByteArray(R"({"type":"health_check","projectDir":"\/home\/u\/p","model":"claude-opus-4-6"})"
                            "\n"));
        // The two keys are left out independently of each other.
        QCOMPARE(SDKHealthChecker::healthCheckCommand({}, "m").value(),
                 QByteArray(R"({"type":"health_check","model":"m"})" "\n"));
    }

    void sdkCheck_data()
    {
        // What the fake does for the sdk_check command, in order; an empty array makes it end
        // without a word.
        QTest::addColumn<Json>("steps");
        // The yes-or-no answer of isSDKInstalled() for the same steps. It is false both for "not
        // installed" and for "could not check".
        QTest::addColumn<bool>("installed");
        // The three-way answer: only the bridge's own "installed": false is "not
        // installed"; the rest could not tell, and why.
        QTest::addColumn<SDKCheckOutcome>("outcome");
        const auto couldNot = [](const char *reason) { return SDKCheckOutcome::couldNotCheck(QString::fromUtf8(reason)); };
        QTest::newRow("installed") << Json::array({line({{"type", "sdk_check_result"}, {"installed", true}})}) << true
                                   << SDKCheckOutcome::installed();
        QTest::newRow("not installed")
            << Json::array({line({{"type", "sdk_check_result"}, {"installed", false}, {"error", "SDK not found"}})})
            << false << SDKCheckOutcome::notInstalled(QStringLiteral("SDK not found"));
        // "npm notice" is not JSON and [1] is JSON but no object, so both are passed over. The
        // object that follows counts although it has no type.
        QTest::newRow("text before the object") << Json::array({raw("npm notice\n[1]\n{\"installed\":true}\n")}) << true
                                                << SDKCheckOutcome::installed();
        // The first object settles the answer even though it lacks "installed"; the true in the
        // second one is not used.
        QTest::newRow("only the first object counts")
            << Json::array({line({{"type", "sdk_check_result"}}), line({{"installed", true}})}) << false
            << couldNot("the bridge's answer did not say whether it is installed.");
        // The string "true" is not converted to a boolean.
        QTest::newRow("installed as text") << Json::array({line({{"installed", "true"}})}) << false
                                           << couldNot("the bridge's answer did not say whether it is installed.");
        // The bridge's own message becomes the reason word for word.
        QTest::newRow("error line") << Json::array({line({{"type", "error"}, {"message", "boom"}})}) << false
                                    << couldNot("boom");
        QTest::newRow("silence") << Json::array() << false << couldNot("the bridge ended without an answer.");
        // The exit status is named only because no answer came; compare the row with exit 2 below,
        // where the answer stands.
        QTest::newRow("silence, exit 3") << Json::array({Json{{"exit", 3}}}) << false
                                         << couldNot("Node.js exited with status 3 before it answered.");
        QTest::newRow("exit status is not looked at")
            << Json::array({line({{"installed", true}}), Json{{"exit", 2}}}) << true << SDKCheckOutcome::installed();
        QTest::newRow("never ends") << Json::array({Json{{"hang", true}}}) << false
                                    << couldNot("no answer within 2 seconds.");
    }

    void sdkCheck()
    {
        QFETCH(Json, steps);
        QFETCH(bool, installed);
        QFETCH(SDKCheckOutcome, outcome);
        writeScenario(Json{{"sdk_check", steps}});
        // Two separate runs of the bridge on the same scenario, each with a fresh checker, so both
        // ways of asking are held to the same steps.
        QCOMPARE(test::await(checker(hangs(steps)).checkSDK()), outcome);
        QCOMPARE(test::await(checker(hangs(steps)).isSDKInstalled()), installed);
        // Without this, a row that expects "could not check" might pass though the fake never ran.
        if (!hangs(steps)) {
            QVERIFY(recorded("launch"));
        } else if (recorded("launch")) {
            // A node slower to start than the short limit dies before it records
            // its launch; one that hung once started gets its SIGTERM.
            QTRY_VERIFY_WITH_TIMEOUT(recorded("sigterm"), 30000);
        }
    }

    // The app's node wrapped as a slow or broken machine would have it: the check
    // could not run, and says why; it never reads as "not installed".
    void sdkCheckOfANodeThatCannotAnswer_data()
    {
        // The body of a shell script that takes node's place; the test puts the #!/bin/sh line in
        // front.
        QTest::addColumn<QByteArray>("wrapper");
        QTest::addColumn<int>("limitMs");
        QTest::addColumn<QString>("reason");
        // Starts far past the limit; the test never waits for the sleep to end.
        QTest::newRow("starts past the limit") << QByteArray("sleep 600\nexec \"$REAL_NODE\" \"$@\"\n") << 300
                                               << QStringLiteral("no answer within 0.3 seconds.");
        // The shell sends the signal to itself, so the process really ends by a signal and not
        // with an exit status. ulimit -c 0 keeps it from leaving a core file.
        QTest::newRow("ends by SIGSEGV") << QByteArray("ulimit -c 0\nkill -SEGV $$\n") << 60000
                                         << QStringLiteral("Node.js was ended by signal 11 (Segmentation fault) before "
                                                           "it answered.");
        // Reading a line first means the command has been delivered when the crash comes; in the
        // row above the process may be gone before the command is written.
        QTest::newRow("ends by SIGSEGV after its command") << QByteArray("ulimit -c 0\nread line\nkill -SEGV $$\n")
                                                           << 60000
                                                           << QStringLiteral("Node.js was ended by signal 11 "
                                                                             "(Segmentation fault) before it answered.");
        QTest::newRow("exits 1 in silence") << QByteArray("exit 1\n") << 60000
                                            << QStringLiteral("Node.js exited with status 1 before it answered.");
    }

    void sdkCheckOfANodeThatCannotAnswer()
    {
        QFETCH(QByteArray, wrapper);
        QFETCH(int, limitMs);
        QFETCH(QString, reason);
        // The scenario would answer "installed", so a wrapper that let the bridge run by mistake
        // would turn the result into a plain yes and fail the test.
        writeScenario(Json{{"sdk_check", Json::array({line({{"type", "sdk_check_result"}, {"installed", true}})})}});
        const QString node = m_home->path() + QStringLiteral("/runtime/bin/node");
        QDir().mkpath(QFileInfo(node).path());
        QFile file(node);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + wrapper);
        // Linux refuses to run a file that is still open for writing, and closing also flushes the
        // script.
        file.close();
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Names the real node for the wrapper that goes on to exec it after its sleep.
        qputenv("REAL_NODE", m_node.toLocal8Bit());

        SDKHealthChecker::Options options;
        options.locator = BridgeLocator::fixed(node, kFakeBridge);
        options.sdkCheckLimit = std::chrono::milliseconds(limitMs);
        // Both questions below are put to copies of this one checker, so they run with the same
        // wrapper and limit.
        const SDKHealthChecker wrapped(options);
        QCOMPARE(test::await(SDKHealthChecker(wrapped).checkSDK()), SDKCheckOutcome::couldNotCheck(reason));
        QCOMPARE(test::await(SDKHealthChecker(wrapped).isSDKInstalled()), false);
        // The fake notes its launch itself, so a missing entry shows that node never got as far as
        // the script.
        QVERIFY(!recorded("launch"));
    }

    void sdkCheckWithoutNodeOrScript()
    {
        SDKHealthChecker::Options options;
        options.locator = BridgeLocator::fixed(std::nullopt, kFakeBridge);
        QCOMPARE(test::await(SDKHealthChecker(options).isSDKInstalled()), false);
        options.locator = BridgeLocator::fixed(m_node, std::nullopt);
        QCOMPARE(test::await(SDKHealthChecker(options).isSDKInstalled()), false);
        // Here the locator does supply a path, so the failure comes from starting the process and
        // not from the lookup.
        options.locator = BridgeLocator::fixed(QStringLiteral("/nonexistent/node"), kFakeBridge);
        QCOMPARE(test::await(SDKHealthChecker(options).isSDKInstalled()), false);
        const SDKCheckOutcome notStarted = test::await(SDKHealthChecker(options).checkSDK());
        // Only the kind of answer and the presence of a reason are checked, since the wording of a
        // failed start is not fixed here, unlike the lookup message below.
        QVERIFY(notStarted.couldNotRun());
        QVERIFY(!notStarted.reason.isEmpty());
        options.locator = BridgeLocator::fixed(std::nullopt, kFakeBridge);
        QCOMPARE(test::await(SDKHealthChecker(options).checkSDK()),
                 SDKCheckOutcome::couldNotCheck(QStringLiteral("Node.js or bridge script not found.")));
    }

    void healthCheck_data()
    {
        QTest::addColumn<Json>("steps");
        // The complete result: members that a row does not set are expected to be unset or empty.
        QTest::addColumn<SDKHealthCheckResult>("expected");

        const Json account{{"email", "me@example.com"}, {"organization", "Acme"}, {"apiKeySource", "none"}};
        SDKHealthCheckResult full;
        full.email = "me@example.com";
        full.organization = "Acme";
        full.apiKeySource = "none";
        full.sdkVersion = "0.3.346";
        full.mcpServers = {{"files", "connected", std::nullopt}, {"web", "failed", QStringLiteral("spawn ENOENT")}};
        // The line also carries claudeCodeVersion, which has no counterpart in the expected
        // result; an extra key must not disturb the rest.
        QTest::newRow("full result")
            << Json::array({line({{"type", "health_check_result"},
                                  {"account", account},
                                  {"sdkVersion", "0.3.346"},
                                  {"claudeCodeVersion", "2.1.346"},
                                  {"mcpServers", Json::array({Json{{"name", "files"}, {"status", "connected"}},
                                                              Json{{"name", "web"}, {"status", "failed"},
                                                                   {"error", "spawn ENOENT"}}})}})})
            << full;

        SDKHealthCheckResult versionOnly;
        versionOnly.sdkVersion = "1.2.3";
        // The whole output is searched for a result before an error line counts, so "early" does
        // not appear in the result.
        QTest::newRow("result line wins over an earlier error line")
            << Json::array({raw("starting up\n"), line({{"type", "error"}, {"message", "early"}}),
                            line({{"type", "health_check_result"}, {"sdkVersion", "1.2.3"}})})
            << versionOnly;
        // Results are not merged: neither the 9.9.9 nor the error "x" of the second line gets
        // through.
        QTest::newRow("first result line only")
            << Json::array({line({{"type", "health_check_result"}, {"sdkVersion", "1.2.3"}}),
                            line({{"type", "health_check_result"}, {"sdkVersion", "9.9.9"}, {"error", "x"}})})
            << versionOnly;

        SDKHealthCheckResult unnamed;
        // A missing name or status reads "unknown". The name 5 and the error 7 have the wrong type
        // and count as missing, so the second server is "unknown" twice and has no error.
        unnamed.mcpServers = {{"only-name", "unknown", std::nullopt}, {"unknown", "unknown", std::nullopt}};
        QTest::newRow("servers with missing members")
            << Json::array({line({{"type", "health_check_result"},
                                  {"mcpServers", Json::array({Json{{"name", "only-name"}},
                                                              Json{{"name", 5}, {"error", 7}}})}})})
            << unnamed;

        // The number 3 in the server list drops the whole list, the valid server "a" with it, and
        // an account given as text yields no account members. The version and the error are still
        // read.
        SDKHealthCheckResult oddShapes;
        oddShapes.sdkVersion = "2.0";
        oddShapes.error = "Not logged in. Run claude auth login, or set ANTHROPIC_API_KEY.";
        QTest::newRow("account not an object, a server not an object")
            << Json::array({line({{"type", "health_check_result"},
                                  {"account", "me"},
                                  {"sdkVersion", "2.0"},
                                  {"mcpServers", Json::array({Json{{"name", "a"}}, 3})},
                                  {"error", "Not logged in. Run claude auth login, or set ANTHROPIC_API_KEY."}})})
            << oddShapes;

        // An account may carry only some of its members; email and organization stay unset, and
        // tokenSource is ignored.
        SDKHealthCheckResult keyUser;
        keyUser.apiKeySource = "ANTHROPIC_API_KEY";
        keyUser.sdkVersion = "0.3.346";
        QTest::newRow("API key account")
            << Json::array({line({{"type", "health_check_result"},
                                  {"account", Json{{"apiKeySource", "ANTHROPIC_API_KEY"}, {"tokenSource", "none"}}},
                                  {"sdkVersion", "0.3.346"},
                                  {"mcpServers", Json::array()}})})
            << keyUser;

        QTest::newRow("error line only")
            << Json::array({line({{"type", "error"}, {"message", "Claude Agent SDK is not installed: x"}})})
            << SDKHealthCheckResult::failure("Claude Agent SDK is not installed: x");
        // The message 3 is not text, so that line is passed over and the next error line gives the
        // message.
        QTest::newRow("error line without a text message")
            << Json::array({line({{"type", "error"}, {"message", 3}}), line({{"type", "error"}, {"message", "second"}})})
            << SDKHealthCheckResult::failure("second");
        QTest::newRow("silence") << Json::array()
                                 << SDKHealthCheckResult::failure("No health check result received from bridge.");
        // The first line names the right type but lacks its closing brace, so it does not parse
        // and is no result.
        QTest::newRow("junk only") << Json::array({raw("{\"type\":\"health_check_result\"\n[1,2]\nhello\n")})
                                   << SDKHealthCheckResult::failure("No health check result received from bridge.");
        // This message does not state the limit, unlike the one of the SDK check.
        QTest::newRow("never ends") << Json::array({Json{{"hang", true}}})
                                    << SDKHealthCheckResult::failure("Health check timed out");
        // The byte ff cannot occur in UTF-8. It spoils the output as a whole: the valid result
        // line after it is not used either.
        QTest::newRow("output that is not UTF-8") << Json::array({Json{{"rawHex", "ff0a"}}, line({{"type", "health_check_result"}})})
                                                  << SDKHealthCheckResult::failure("No health check result received from bridge.");
    }

    void healthCheck()
    {
        QFETCH(Json, steps);
        QFETCH(SDKHealthCheckResult, expected);
        writeScenario(Json{{"health_check", steps}});
        // Empty arguments, so the command has neither projectDir nor model;
        // healthCheckSendsOneLine() covers both being set.
        const auto result = test::await(checker(hangs(steps)).runHealthCheck(QString(), QString()));
        QCOMPARE(result, expected);
    }

    void healthCheckSendsOneLine()
    {
        writeScenario(Json{{"health_check", Json::array({line({{"type", "health_check_result"}})})}});
        QTemporaryDir project;
        const auto result = test::await(checker().runHealthCheck(project.path(), "claude-haiku-4-5"));
        QCOMPARE(result.error, std::nullopt);
        QList<QByteArray> lines;
        for (const Json &entry : record()) {
            if (entry["kind"] == "stdin")
                lines.append(QByteArray::fromStdString(entry["line"].get<std::string>()));
        }
        // Built with the same function whose bytes commands() pins, so only the delivery is tested
        // here.
        const QByteArray expected = SDKHealthChecker::healthCheckCommand(project.path(), "claude-haiku-4-5").value();
        // The record holds the line without its newline, hence chopped(1). Comparing whole lists
        // also shows that nothing else was sent.
        QCOMPARE(lines, QList<QByteArray>{expected.chopped(1)});
    }

    void timedOutBridgeGetsSigterm()
    {
        writeScenario(Json{{"health_check", Json::array({Json{{"hang", true}}})}});
        // Passing true selects the 2-second limit; the default would wait a minute for a bridge
        // that never ends.
        const auto result = test::await(checker(true).runHealthCheck(QString(), QString()));
        QCOMPARE(result.error, QStringLiteral("Health check timed out"));
        // Once the fake has read its command its SIGTERM handler is in place and
        // records the signal; a node still starting up simply dies of it.
        if (recorded("launch"))
            QTRY_VERIFY_WITH_TIMEOUT(recorded("sigterm"), 30000);
    }

    // The health check's bridge leads a process group of its own; what it
    // started ends with it, whether it answered or timed out.
    void toolsOfTheHealthCheckEndWithIt_data()
    {
        QTest::addColumn<Json>("steps");
        // The shell ignores SIGTERM, and its sleep inherits that, so a polite signal is not enough
        // to end them. 300 seconds is far longer than the test waits, so the tool cannot pass by
        // ending on its own.
        const Json spawn = Json{{"spawn", Json::array({"sh", "-c", "trap '' TERM; sleep 300"})}};
        QTest::newRow("answered") << Json::array({spawn, line({{"type", "health_check_result"}})});
        QTest::newRow("timed out") << Json::array({spawn, Json{{"hang", true}}});
    }

    void toolsOfTheHealthCheckEndWithIt()
    {
        QFETCH(Json, steps);
        writeScenario(Json{{"health_check", steps}});
        test::await(checker(hangs(steps)).runHealthCheck(QString(), QString()));
        // A node slower to start than the time limit dies before it starts a tool.
        QVERIFY(recorded("spawn") || hangs(steps));
        // init() made the home this process's working folder, so the test itself may be listed and
        // is taken out.
        const auto others = [this] {
            QList<qint64> pids = test::processesIn(m_home->path());
            pids.removeAll(QCoreApplication::applicationPid());
            return pids;
        };
        // Polled, as the tools may still be ending when the result is already there.
        QTRY_VERIFY_WITH_TIMEOUT(others().isEmpty(), 15000);
    }

    void healthCheckWithoutNodeOrScript()
    {
        SDKHealthChecker::Options options;
        options.locator = BridgeLocator::fixed(std::nullopt, kFakeBridge);
        QCOMPARE(test::await(SDKHealthChecker(options).runHealthCheck("/p", "m")),
                 SDKHealthCheckResult::failure("Node.js or bridge script not found."));
        options.locator = BridgeLocator::fixed(m_node, std::nullopt);
        QCOMPARE(test::await(SDKHealthChecker(options).runHealthCheck("/p", "m")),
                 SDKHealthCheckResult::failure("Node.js or bridge script not found."));

        // A path that leads nowhere passes the lookup and fails at the start. That still gives a
        // result with an error, and nothing else is filled in.
        options.locator = BridgeLocator::fixed(QStringLiteral("/nonexistent/node"), kFakeBridge);
        const auto result = test::await(SDKHealthChecker(options).runHealthCheck("/p", "m"));
        QVERIFY(result.error.has_value());
        QVERIFY(!result.error->isEmpty());
        QCOMPARE(result.sdkVersion, std::nullopt);
        QVERIFY(result.mcpServers.isEmpty());
    }

    // Calls the parsers directly on text, for cases that need no process.
    void parseEdgeCases()
    {
        // Passes over a plain word, a blank line and an array, accepts the spaces around the
        // object, and stops there: {"y":2} is not looked at.
        QCOMPARE(SDKHealthChecker::firstJSONObject(QStringLiteral("a\n  \n[1]\n {\"x\":1} \n{\"y\":2}"))->dump(),
                 std::string(R"({"x":1})"));
        // Text without any object gives no value, which callers must tell apart from an empty
        // object.
        QCOMPARE(SDKHealthChecker::firstJSONObject(QStringLiteral("nothing\n")), std::nullopt);
        // An empty object has no type; it is skipped like any other line.
        QCOMPARE(SDKHealthChecker::parseHealthCheckOutput(QStringLiteral("{}\r\n{\"type\":\"health_check_result\",\"sdkVersion\":\"1\"}\r\n")).sdkVersion,
                 QStringLiteral("1"));
    }
};

// Creates a QCoreApplication, which the awaited processes need for their events, and no display.
QTEST_GUILESS_MAIN(TestSDKHealthChecker)
#include "tst_SDKHealthChecker.moc"
