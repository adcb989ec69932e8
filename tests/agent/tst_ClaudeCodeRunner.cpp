// The agent runner against real child processes: the fake bridge under node,
// playing scenarios and recording what it receives.

#include "Tessivane/agent/ClaudeCodeRunner.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace tessivane;
using Events = QList<ClaudeStreamEvent>;
using E = ClaudeStreamEvent;

namespace tessivane {
// Lets QCOMPARE print both events when they differ. It has to be in the namespace of the event
// type to be found, and the copy comes from qstrdup because Qt Test frees the text with delete[].
char *toString(const ClaudeStreamEvent &event)
{
    QString text;
    // The temporary QDebug writes into text when it is destroyed at the end of this statement, so
    // text is complete on the next line.
    QDebug(&text) << event;
    return qstrdup(text.toUtf8().constData());
}
} // namespace tessivane

namespace {

// The folder macros are string literals set by the build and are joined to the file name at
// compile time, so the tests do not depend on the working folder.
const QString kFakeBridge = QStringLiteral(TESSIVANE_TEST_SUPPORT_DIR "/fake-agent-bridge.js");
const QString kFixtures = QStringLiteral(TESSIVANE_SOURCE_DIR "/tests/agent/fixtures");

// Receives every event up to the end of the stream. A stream that never ends
// fails the test after a generous guard instead of hanging it.
QCoro::Task<Events> drain(Channel<ClaudeStreamEvent> channel)
{
    // The stop source is declared before the timer whose handler refers to it, so the timer is
    // destroyed first and cannot fire into a dead object.
    std::stop_source guard;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&guard] { guard.request_stop(); });
    timer.start(120000);
    Events events;
    // An empty result ends the loop, whether the stream has closed or the guard has fired after
    // 120 seconds. In the second case the caller gets the events so far, and its comparison is
    // what fails.
    while (auto event = co_await channel.receive(guard.get_token()))
        events.append(*event);
    co_return events;
}

// Receives up to and including the first event of `kind`.
QCoro::Task<Events> receiveUntil(Channel<ClaudeStreamEvent> channel, ClaudeStreamEvent::Kind kind)
{
    std::stop_source guard;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&guard] { guard.request_stop(); });
    timer.start(120000);
    Events events;
    while (auto event = co_await channel.receive(guard.get_token())) {
        events.append(*event);
        // Leaves the later events in the channel, so a following drain or receiveUntil continues
        // right after this one. If the stream ends first, the last event is of another kind, which
        // is why callers check events.last().
        if (event->kind == kind)
            break;
    }
    co_return events;
}

// The timing and number of stderr chunks are not fixed, so tests that compare a whole event list
// take them out first.
Events withoutStderr(const Events &events)
{
    Events out;
    for (const auto &event : events) {
        if (event.kind != ClaudeStreamEvent::Kind::stderr_)
            out.append(event);
    }
    return out;
}

QStringList stderrTexts(const Events &events)
{
    QStringList out;
    for (const auto &event : events) {
        if (event.kind == ClaudeStreamEvent::Kind::stderr_)
            out.append(event.text);
    }
    return out;
}

} // namespace

// A test writes a scenario into the project folder, starts a runner on it, reads the event
// channel, and then checks the record that the fake bridge left in the same folder. The node path
// is shared by all tests, while home and project are new for each test and row.
class TestClaudeCodeRunner : public QObject {
    Q_OBJECT

private:
    QString m_node;
    // Held by pointers so that init and cleanup can replace both folders between tests while the
    // test object lives on.
    std::unique_ptr<test::ScopedHome> m_home;
    std::unique_ptr<QTemporaryDir> m_project;

    QString project() const { return m_project->path(); }
    QString recordPath() const { return project() + QStringLiteral("/.fake-bridge/record.jsonl"); }

    // Call this before start, so that the bridge finds the scenario when it launches. Without a
    // scenario the fake plays its built-in turn.
    void writeScenario(const Json &scenario)
    {
        QDir().mkpath(project() + QStringLiteral("/.fake-bridge"));
        QFile file(project() + QStringLiteral("/.fake-bridge/scenario.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(scenario.dump()));
    }

    QList<Json> record() const
    {
        QList<Json> entries;
        for (const QByteArray &line : test::wholeLines(recordPath())) {
            // Every remaining line must be valid JSON, since parse throws on anything else.
            if (!line.trimmed().isEmpty())
                entries.append(Json::parse(line.toStdString()));
        }
        return entries;
    }

    // The lines the bridge received, each exactly as it arrived, with its byte count.
    QList<std::pair<QByteArray, int>> receivedLines() const
    {
        // Keeps only the stdin entries, in the order of the record. The byte count includes the
        // newline that the line text lacks, so {"type":"stop"} is 15 characters with a count of
        // 16.
        QList<std::pair<QByteArray, int>> lines;
        for (const Json &entry : record()) {
            if (entry["kind"] == "stdin")
                lines.append({QByteArray::fromStdString(entry["line"].get<std::string>()), entry["bytes"].get<int>()});
        }
        return lines;
    }

    QStringList recordKinds() const
    {
        QStringList kinds;
        for (const Json &entry : record())
            kinds.append(QString::fromStdString(entry["kind"].get<std::string>()));
        return kinds;
    }

    std::unique_ptr<ClaudeCodeRunner> makeRunner(const QString &script = kFakeBridge)
    {
        // The locator is given both paths, so these tests do not search for node or for the bridge
        // script.
        return std::make_unique<ClaudeCodeRunner>(BridgeLocator::fixed(m_node, script));
    }

    // The defaults describe a plain turn: a short prompt, no session to resume, no voice and
    // interactive permissions. Tests pass only what they are about.
    Channel<ClaudeStreamEvent> start(ClaudeCodeRunner &runner, const QString &prompt = QStringLiteral("hello"),
                                     std::optional<QString> sessionId = std::nullopt, bool voice = false,
                                     ToolPermissionStrategy strategy = ToolPermissionStrategy::interactive)
    {
        return runner.run(prompt, QStringLiteral("claude-sonnet-4-5"), project(), sessionId, voice, strategy);
    }

private Q_SLOTS:
    // Runs once before all tests. A skip here skips the whole class, so a machine without node
    // reports skipped tests and not failed ones.
    void initTestCase()
    {
        m_node = QStandardPaths::findExecutable(QStringLiteral("node"));
        if (m_node.isEmpty())
            QSKIP("node is not installed");
    }

    // Runs before each test and each data row, so neither a scenario nor a record carries over to
    // the next one.
    void init()
    {
        m_home = std::make_unique<test::ScopedHome>();
        m_project = std::make_unique<QTemporaryDir>();
    }

    void cleanup()
    {
        // Finished runs are deleted later; let that happen inside the test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // By now the deferred deletions have been carried out, so no finished run is left to refer
        // to the folders removed here.
        m_project.reset();
        m_home.reset();
    }

    void defaultTurn()
    {
        // No scenario folder: the fake's built-in turn, ended by end_conversation.
        auto runner = makeRunner();
        auto channel = start(*runner);
        // The process is there as soon as run returns, before any event has been received.
        QVERIFY(runner->hasProcess());
        // Sent before anything was read. The bridge still answers the prompt first, so the line
        // must be queued behind the start line and must not cut the turn short.
        runner->endConversation();
        const Events events = test::await(drain(channel));
        QCOMPARE(withoutStderr(events),
                 (Events{E::makeSessionInfo("fake-session-1"), E::makeTextDelta("echo: hello"), E::makeTokenUsage(10, 5),
                         E::makeDone()}));
        // With the done event received the run is over: process and stdin are gone, and a late
        // message is refused by a false return.
        QVERIFY(runner->isTerminated());
        QVERIFY(!runner->hasProcess());
        QVERIFY(!runner->hasStdin());
        QVERIFY(!runner->sendUserMessage("late"));
    }

    // Each row controls how the bridge's output is cut into writes. The expected events depend
    // only on the lines, not on the cuts.
    void outputSplitting_data()
    {
        QTest::addColumn<Json>("steps");
        QTest::addColumn<Events>("expected");

        const auto raw = [](const char *text) { return Json{{"raw", text}}; };
        // Half a character cannot be written as JSON text, so such chunks are given in hex. In the
        // UTF-8 row é is c3 a9 and € is e2 82 ac: the chunks end after c3, e2 and 82, so both
        // characters are complete only after a later read.
        const auto hex = [](const char *bytes) { return Json{{"rawHex", bytes}}; };
        // 60 ms between writes gives the runner time to read one piece before the next arrives.
        // Without it the pieces could reach the runner in a single read.
        const Json pause{{"sleep", 60}};

        // The first write ends inside the text after A, and the second adds B and closes the
        // object. The line with C has no newline at all, so the runner has to handle what is left
        // over when the output ends.
        QTest::newRow("line split across reads, last line unterminated")
            << Json::array({raw(R"({"type":"text","text":"A)"), pause, raw(R"(B"})"), pause,
                            raw("\n" R"({"type":"text","text":"C"})")})
            << Events{E::makeText("AB"), E::makeText("C"), E::makeDone()};
        // {"type":"text","text":"é€"} with both characters cut between reads.
        QTest::newRow("UTF-8 character split across reads")
            << Json::array({hex("7b2274797065223a2274657874222c2274657874223a22c3"), pause, hex("a9e2"), pause,
                            hex("82"), pause, hex("ac227d0a")})
            << Events{E::makeText(QString::fromUtf8("\xc3\xa9\xe2\x82\xac")), E::makeDone()};
        // The opposite of a split: one write holds two messages, and the empty line between them
        // gives no event.
        QTest::newRow("two lines in one chunk with a blank line between")
            << Json::array({raw("{\"type\":\"text_delta\",\"text\":\"1\"}\n\n{\"type\":\"text_delta\",\"text\":\"2\"}\n")})
            << Events{E::makeTextDelta("1"), E::makeTextDelta("2"), E::makeDone()};
        // Plain text, broken JSON and a JSON array are passed over without an event. The bridge's
        // own done line is ignored as well, as the only done event comes after the later
        // tool_start, when the process has ended.
        QTest::newRow("CRLF endings and junk lines")
            << Json::array({raw("garbage\r\n{bad json\r\n[1,2]\r\n{\"type\":\"done\"}\r\n"
                                "{\"type\":\"tool_start\",\"toolName\":\"Bash\"}\r\n")})
            << Events{E::makeToolStart("Bash"), E::makeDone()};
        // ff and fe are not valid in UTF-8. Only the line that holds them is dropped, so decoding
        // has to happen line by line and not over the whole output.
        QTest::newRow("invalid UTF-8 in one line spares the others")
            << Json::array({hex("ff fe 0a"), raw("{\"type\":\"session_info\",\"sessionId\":\"s\"}\n")})
            << Events{E::makeSessionInfo("s"), E::makeDone()};
        // Longer than the 64 KiB a Linux pipe holds by default, so the line arrives in several
        // reads and must be collected without a length limit in the way.
        const std::string longText(300000, 'x');
        QTest::newRow("a very long line")
            << Json::array({Json{{"line", Json{{"type", "text"}, {"text", longText}}}}})
            << Events{E::makeText(QString::fromStdString(longText)), E::makeDone()};
    }

    void outputSplitting()
    {
        QFETCH(Json, steps);
        QFETCH(Events, expected);
        // With exitAfter set to steps the bridge ends by itself after its last step. Without it
        // the drain below would wait for an end that no one asked for.
        writeScenario(Json{{"start", steps}, {"exitAfter", "steps"}});
        auto runner = makeRunner();
        const Events events = test::await(drain(start(*runner)));
        QCOMPARE(withoutStderr(events), expected);
    }

    void stderrChunks()
    {
        // Keeps the stderr writes apart. If the first two were read together, the blank one would
        // become part of the warning's text.
        const Json pause{{"sleep", 80}};
        writeScenario(Json{{"start", Json::array({Json{{"stderr", "  \n \n"}}, pause, Json{{"stderr", "  warn: x\n"}},
                                                  pause, Json{{"rawHex", "00"}}, Json{{"stderr", "two\nlines\n"}}})},
                           {"exitAfter", "steps"}});
        auto runner = makeRunner();
        const Events events = test::await(drain(start(*runner)));
        // A chunk of only white space is dropped. Other chunks are passed on unchanged, with
        // leading spaces and final newline, and a chunk of two lines stays one event.
        QCOMPARE(stderrTexts(events), (QStringList{"  warn: x\n", "two\nlines\n"}));
        QCOMPARE(events.last(), E::makeDone());
    }

    // Tells how the end of the bridge process maps to events. Every row ends with done, and an
    // error comes before it unless the bridge exited with 0 or was ended by SIGTERM.
    void exitRule_data()
    {
        QTest::addColumn<Json>("scenario");
        QTest::addColumn<Events>("expected");
        // Sends one text delta and then the ending under test, so each row also shows that output
        // written before the end is not lost.
        const auto steps = [](Json last) {
            return Json::array({Json{{"line", Json{{"type", "text_delta"}, {"text", "hi"}}}}, std::move(last)});
        };
        QTest::newRow("exit 0") << Json{{"start", steps(Json{{"exit", 0}})}}
                                << Events{E::makeTextDelta("hi"), E::makeDone()};
        QTest::newRow("exit 1") << Json{{"start", steps(Json{{"exit", 1}})}}
                                << Events{E::makeTextDelta("hi"), E::makeError("Bridge exited with code 1 (exit)"),
                                          E::makeDone()};
        // A shell reports death by SIGTERM as 128 + 15 = 143. Here the process itself exits with
        // that code, so it is an ordinary failure and must not get the clean treatment of a real
        // SIGTERM.
        QTest::newRow("exit 143 is not a signal")
            << Json{{"start", steps(Json{{"exit", 143}})}}
            << Events{E::makeTextDelta("hi"), E::makeError("Bridge exited with code 143 (exit)"), E::makeDone()};
        QTest::newRow("killed by SIGKILL")
            << Json{{"start", steps(Json{{"signal", "SIGKILL"}})}}
            << Events{E::makeTextDelta("hi"), E::makeError("Bridge exited with code 9 (signal)"), E::makeDone()};
        // stop() ends a bridge with this signal, so dying of it is not reported as an error.
        QTest::newRow("killed by SIGTERM is clean") << Json{{"start", steps(Json{{"signal", "SIGTERM"}})}}
                                                    << Events{E::makeTextDelta("hi"), E::makeDone()};
        QTest::newRow("killed by SIGSEGV")
            << Json{{"start", steps(Json{{"signal", "SIGSEGV"}})}}
            << Events{E::makeTextDelta("hi"), E::makeError("Bridge exited with code 11 (signal)"), E::makeDone()};
    }

    void exitRule()
    {
        QFETCH(Json, scenario);
        QFETCH(Events, expected);
        writeScenario(scenario);
        auto runner = makeRunner();
        const Events events = test::await(drain(start(*runner)));
        QCOMPARE(withoutStderr(events), expected);
    }

    void startLine_data()
    {
        QTest::addColumn<std::optional<QString>>("sessionId");
        QTest::addColumn<bool>("voice");
        QTest::addColumn<bool>("interactive");
        QTest::newRow("no session") << std::optional<QString>() << false << true;
        // An optional that holds an empty string is not the same as no session: the start line
        // must then contain sessionId with an empty value.
        QTest::newRow("empty session") << std::optional<QString>(QString()) << false << false;
        QTest::newRow("resume, voice on") << std::optional<QString>(QStringLiteral("abc-123")) << true << true;
    }

    void startLine()
    {
        QFETCH(std::optional<QString>, sessionId);
        QFETCH(bool, voice);
        QFETCH(bool, interactive);
        const auto strategy = interactive ? ToolPermissionStrategy::interactive : ToolPermissionStrategy::autoAllow;
        writeScenario(Json{{"start", Json::array()}, {"exitAfter", "steps"}});
        auto runner = makeRunner();
        test::await(drain(start(*runner, QStringLiteral("Fix /src/main.cpp, please"), sessionId, voice, strategy)));

        // With voice on, the instruction goes in front of the prompt as part of the same text and
        // not as a field of its own.
        const QString prompt = (voice ? ClaudeCodeRunner::voiceInstruction() : QString())
            + QStringLiteral("Fix /src/main.cpp, please");
        const QByteArray expected = BridgeMessage::start(prompt, "claude-sonnet-4-5", project(), strategy, sessionId);
        const auto lines = receivedLines();
        QVERIFY(!lines.isEmpty());
        // The recorded line has no newline while the built message ends with one, so it is added
        // for the comparison. The byte count is compared with the full size.
        QCOMPARE(lines[0].first + '\n', expected);
        QCOMPARE(lines[0].second, expected.size());
        const Json message = Json::parse(lines[0].first.toStdString());
        QCOMPARE(message.contains("sessionId"), sessionId.has_value());
        if (voice) {
            const QString sent = QString::fromStdString(message["prompt"].get<std::string>());
            QVERIFY(sent.startsWith(QStringLiteral("You can respond with voice notes")));
            // Checks the seam: the instruction ends with a blank line, and the user's words follow
            // it unchanged.
            QVERIFY(sent.endsWith(QStringLiteral("tags.\n\nFix /src/main.cpp, please")));
        }
    }

    void voiceInstructionText()
    {
        const QByteArray bytes = ClaudeCodeRunner::voiceInstruction().toUtf8();
        // The size is in UTF-8 bytes, where each of the four U+2014 dashes takes three. An edit to
        // the instruction has to be matched by the three counts here.
        QCOMPARE(bytes.size(), 1344);
        QCOMPARE(ClaudeCodeRunner::voiceInstruction().count(QChar(0x2014)), 4);
        QCOMPARE(bytes.count('\n'), 10);
        QVERIFY(bytes.endsWith("No markdown or code inside voice tags.\n\n"));
    }

    // The answers are compared as exact bytes, so the order of the keys matters as well. The allow
    // line has no message key.
    void permissionAnswers_data()
    {
        QTest::addColumn<bool>("allow");
        QTest::addColumn<QByteArray>("answerLine");
        QTest::newRow("allow") << true << QByteArray(R"({"type":"permission_response","allow":true})");
        QTest::newRow("deny") << false
                              << QByteArray(R"({"type":"permission_response","allow":false,"message":"User denied this action"})");
    }

    void permissionAnswers()
    {
        QFETCH(bool, allow);
        QFETCH(QByteArray, answerLine);
        const auto delta = [](const char *text) { return Json{{"line", Json{{"type", "text_delta"}, {"text", text}}}}; };
        // The bridge asks for permission and then waits. Each answer has its own follow-up text,
        // so the next event shows how the bridge understood the line it got.
        writeScenario(Json{
            {"start",
             Json::array({Json{{"line", Json{{"type", "permission_request"}, {"toolName", "Bash"},
                                             {"input", R"({"command":"rm -rf /tmp/x"})"}}}},
                          Json{{"await", "permission_response"},
                               {"allow", Json::array({delta("ran it")})},
                               {"deny", Json::array({delta("skipped")})}}})}});
        auto runner = makeRunner();
        auto channel = start(*runner);
        Events events = test::await(receiveUntil(channel, ClaudeStreamEvent::Kind::toolUseRequest));
        // The input stays the JSON text it arrived as and is not parsed into an object. The value
        // perm does not appear in the scenario's line, yet the event must carry it.
        QCOMPARE(events.last().request,
                 (ToolUseRequest{"perm", "Bash", R"({"command":"rm -rf /tmp/x"})"}));
        // Without a message the optional is empty, which is what keeps the message key out of the
        // allow line.
        const std::optional<QString> message =
            allow ? std::nullopt : std::optional<QString>(QStringLiteral("User denied this action"));
        QVERIFY(runner->sendPermissionResponse(allow, message));
        events = test::await(receiveUntil(channel, ClaudeStreamEvent::Kind::textDelta));
        QCOMPARE(events.last(), E::makeTextDelta(allow ? "ran it" : "skipped"));
        runner->endConversation();
        test::await(drain(channel));

        const auto lines = receivedLines();
        // The start line, the answer and the end line, in this order and with nothing sent in
        // between.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[1].first, answerLine);
        QCOMPARE(lines[2].first, QByteArray(R"({"type":"end_conversation"})"));
        // The text has 27 characters, and the newline makes 28.
        QCOMPARE(lines[2].second, 28);
    }

    void followUpThenEnd()
    {
        writeScenario(Json{{"start", Json::array({Json{{"await", "user_message"}}, Json{{"echoPrompt", true}}})}});
        auto runner = makeRunner();
        auto channel = start(*runner);
        // Three sends follow each other with no wait for events. They must reach the bridge in the
        // order of the calls, after the start line.
        runner->setPermissionMode(ToolPermissionStrategy::autoAllow);
        QVERIFY(runner->sendUserMessage(QStringLiteral("The file is at /p/.tessivane/telegram-media/1/a.png")));
        runner->endConversation();
        const Events events = test::await(drain(channel));
        QCOMPARE(withoutStderr(events), (Events{E::makeTextDelta("echo: hello"), E::makeDone()}));

        const auto lines = receivedLines();
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[1].first, QByteArray(R"({"type":"set_permission_mode","mode":"autoAllow"})"));
        // The raw string shows what is sent: each slash in the message is escaped as \/. That is
        // valid JSON for the same text, but a writer that left slashes alone would fail this
        // comparison.
        QCOMPARE(lines[2].first,
                 QByteArray(R"({"type":"user_message","message":"The file is at \/p\/.tessivane\/telegram-media\/1\/a.png"})"));
        QCOMPARE(lines[3].first, QByteArray(R"({"type":"end_conversation"})"));
        QCOMPARE(lines[3].second, 28);
    }

    // The rows go from a bridge that obeys the stop line to one that only SIGKILL can end. The
    // last column says whether a SIGTERM must appear in the record.
    void stopDuringRun_data()
    {
        QTest::addColumn<Json>("options");
        QTest::addColumn<Events>("tail");
        QTest::addColumn<bool>("sigtermRecorded");
        // The stop line alone ends a cooperative bridge; SIGTERM may still arrive.
        QTest::newRow("bridge exits 0 on stop") << Json{{"onStop", "exit0"}} << Events{E::makeDone()} << false;
        QTest::newRow("bridge dies of SIGTERM") << Json{{"onStop", "ignore"}, {"onSigterm", "die"}}
                                                << Events{E::makeDone()} << true;
        QTest::newRow("bridge exits 0 on SIGTERM") << Json{{"onStop", "ignore"}, {"onSigterm", "exit0"}}
                                                   << Events{E::makeDone()} << true;
        // The only row with an error: SIGKILL is not among the clean endings, even when stop()
        // caused it.
        QTest::newRow("bridge ignores SIGTERM, SIGKILL follows")
            << Json{{"onStop", "ignore"}, {"onSigterm", "ignore"}}
            << Events{E::makeError("Bridge exited with code 9 (signal)"), E::makeDone()} << true;
    }

    void stopDuringRun()
    {
        QFETCH(Json, options);
        QFETCH(Events, tail);
        QFETCH(bool, sigtermRecorded);
        // The row says only how the bridge reacts to being stopped. The steps are added here: one
        // text, then a hang that keeps the bridge running until something ends it.
        Json scenario = options;
        scenario["start"] = Json::array({Json{{"line", Json{{"type", "text_delta"}, {"text", "working"}}}},
                                         Json{{"hang", true}}});
        writeScenario(scenario);
        auto runner = makeRunner();
        auto channel = start(*runner);
        // Waiting for the text makes sure the bridge is up and in its turn before stop() is
        // called.
        Events events = test::await(receiveUntil(channel, ClaudeStreamEvent::Kind::textDelta));
        QCOMPARE(events.last(), E::makeTextDelta("working"));

        runner->stop();
        // stop() gives up the process and its stdin at once, though the child may still be
        // running. Later sends return false, while the channel stays open until the child has
        // really ended.
        QVERIFY(!runner->hasProcess());
        QVERIFY(!runner->hasStdin());
        QVERIFY(!runner->sendPermissionResponse(true, std::nullopt));
        QVERIFY(!runner->sendUserMessage("more"));
        events = test::await(drain(channel));
        QCOMPARE(withoutStderr(events), tail);

        // The stop line reached the bridge, and before any SIGTERM did.
        const QStringList kinds = recordKinds();
        const auto lines = receivedLines();
        QCOMPARE(lines.last().first, QByteArray(R"({"type":"stop"})"));
        QCOMPARE(lines.last().second, 16);
        if (sigtermRecorded) {
            QVERIFY2(kinds.contains(QStringLiteral("sigterm")), qPrintable(kinds.join(u',')));
            // The last stdin entry has to come before the first sigterm entry, which gives the
            // bridge the chance to read the stop line before it is signalled.
            QVERIFY(kinds.lastIndexOf(QStringLiteral("stdin")) < kinds.indexOf(QStringLiteral("sigterm")));
        }
    }

    // What the agent started in the bridge's process group ends with the turn.
    void toolsLeftRunningEndWithTheBridge_data()
    {
        QTest::addColumn<Json>("scenario");
        QTest::addColumn<bool>("stop");
        // Sleeps far longer than the ten seconds the test waits, so its disappearance means that
        // it was ended.
        const Json sleeper = Json::array({"sleep", "300"});
        // An ignored signal stays ignored in the programs a shell starts, so neither this shell
        // nor its sleep reacts to SIGTERM.
        const Json stubborn = Json::array({"sh", "-c", "trap '' TERM; sleep 300"});
        // The tool is spawned before the text is sent, and the hang then keeps the bridge alive
        // until stop() is called.
        const auto working = [](const Json &tool) {
            return Json::array({Json{{"spawn", tool}}, Json{{"line", Json{{"type", "text_delta"}, {"text", "working"}}}},
                                Json{{"hang", true}}});
        };
        QTest::newRow("stopped; the tool takes SIGTERM") << Json{{"start", working(sleeper)}} << true;
        QTest::newRow("stopped; the tool ignores SIGTERM, SIGKILL follows") << Json{{"start", working(stubborn)}} << true;
        QTest::newRow("stopped; the bridge dies of SIGTERM")
            << Json{{"start", working(sleeper)}, {"onStop", "ignore"}, {"onSigterm", "die"}} << true;
        // No hang and no stop here: the bridge finishes its steps and leaves the tool behind, and
        // the tool must still be ended.
        QTest::newRow("the bridge ends by itself")
            << Json{{"start", Json::array({Json{{"spawn", sleeper}},
                                           Json{{"line", Json{{"type", "text_delta"}, {"text", "working"}}}}})},
                    {"exitAfter", "steps"}}
            << false;
    }

    void toolsLeftRunningEndWithTheBridge()
    {
        QFETCH(Json, scenario);
        QFETCH(bool, stop);
        writeScenario(scenario);
        auto runner = makeRunner();
        auto channel = start(*runner);
        test::await(receiveUntil(channel, ClaudeStreamEvent::Kind::textDelta));
        QTRY_VERIFY_WITH_TIMEOUT(recordKinds().contains(QStringLiteral("spawn")), 10000);
        // Without this check the test would also pass if the tool had never started, since the
        // last check only asks for an empty list.
        QVERIFY(!test::processesIn(project()).isEmpty());
        if (stop)
            runner->stop();
        test::await(drain(channel));
        // Polls because the tool may disappear a little after the done event.
        QTRY_VERIFY_WITH_TIMEOUT(test::processesIn(project()).isEmpty(), 10000);
    }

    void stopBeforeAnyRunDoesNothing()
    {
        auto runner = makeRunner();
        runner->stop();
        QVERIFY(!runner->hasProcess());
        QVERIFY(!runner->hasStdin());
        // Stopping an idle runner does not count as a finished run, so the terminated flag stays
        // false.
        QVERIFY(!runner->isTerminated());
        QVERIFY(!runner->sendPermissionResponse(false, QStringLiteral("no")));
    }

    // Each row takes away one thing a run needs. A message that ends with a space is only the
    // start of the expected text, as the system's reason follows it.
    void missingPieces_data()
    {
        QTest::addColumn<std::optional<QString>>("node");
        QTest::addColumn<std::optional<QString>>("script");
        QTest::addColumn<bool>("badProject");
        QTest::addColumn<QString>("message");
        QTest::newRow("no node") << std::optional<QString>() << std::optional<QString>(kFakeBridge) << false
                                 << "Node.js is not installed. Install Node.js to use Claude.";
        QTest::newRow("no script") << std::optional<QString>(QStringLiteral("node")) << std::optional<QString>()
                                   << false << "agent-bridge.js not found in app bundle.";
        QTest::newRow("node cannot start") << std::optional<QString>(QStringLiteral("/nonexistent/bin/node"))
                                           << std::optional<QString>(kFakeBridge) << false
                                           << "Failed to start bridge: ";
        QTest::newRow("project folder gone") << std::optional<QString>(QStringLiteral("node"))
                                             << std::optional<QString>(kFakeBridge) << true
                                             << "Failed to start bridge: ";
    }

    void missingPieces()
    {
        QFETCH(std::optional<QString>, node);
        QFETCH(std::optional<QString>, script);
        QFETCH(bool, badProject);
        QFETCH(QString, message);
        // The word node stands for the path found in initTestCase. An absent value and the
        // nonexistent path are passed on as they are.
        if (node && *node == u"node")
            node = m_node;
        ClaudeCodeRunner runner(BridgeLocator::fixed(node, script));
        const QString projectDir = badProject ? project() + QStringLiteral("/missing") : project();
        auto channel = runner.run("hi", "claude-sonnet-4-5", projectDir, std::nullopt, false,
                                  ToolPermissionStrategy::interactive);
        const Events events = test::await(drain(channel));
        // A failed start is reported through the stream like everything else, as one error
        // followed by done, so a reader needs no separate path for it.
        QCOMPARE(events.size(), 2);
        QCOMPARE(events[0].kind, ClaudeStreamEvent::Kind::error);
        if (message.endsWith(u' '))
            QVERIFY2(events[0].message.startsWith(message) && events[0].message.size() > message.size(),
                     qPrintable(events[0].message));
        else
            QCOMPARE(events[0].message, message);
        QCOMPARE(events[1], E::makeDone());
        QVERIFY(!runner.hasStdin() || !runner.sendUserMessage("x"));
    }

    void writeToBridgeThatClosedItsInput()
    {
        // A broken pipe gives false and does not end the test process.
        auto runner = makeRunner(kFixtures + QStringLiteral("/closes-stdin.js"));
        auto channel = start(*runner);
        // The text arrives after the bridge has closed its input. A write before that could still
        // succeed, because the pipe would accept it.
        Events events = test::await(receiveUntil(channel, ClaudeStreamEvent::Kind::text));
        QCOMPARE(events.last(), E::makeText("closed"));
        QVERIFY(!runner->sendUserMessage(QStringLiteral("anyone there?")));
        runner->stop();
        events = test::await(drain(channel));
        QCOMPARE(withoutStderr(events), Events{E::makeDone()});
    }

    void secondRunStopsTheFirst()
    {
        // Holds one scenario per launch: the first bridge sends a text and hangs, the second
        // echoes its prompt and ends.
        writeScenario(Json{{"runs", Json::array({Json{{"start", Json::array({Json{{"line", Json{{"type", "text_delta"}, {"text", "one"}}}}, Json{{"hang", true}}})}},
                                                 Json{{"start", Json::array({Json{{"echoPrompt", true}}})}, {"exitAfter", "steps"}}})}});
        auto runner = makeRunner();
        auto first = start(*runner, QStringLiteral("first"));
        test::await(receiveUntil(first, ClaudeStreamEvent::Kind::textDelta));
        // Starting again on the same runner ends the run in progress. Each run has its own
        // channel, so the first reader gets only its own done and none of the second run's events.
        auto second = start(*runner, QStringLiteral("second"));
        const Events firstTail = test::await(drain(first));
        QCOMPARE(withoutStderr(firstTail), Events{E::makeDone()});
        const Events secondEvents = test::await(drain(second));
        QCOMPARE(withoutStderr(secondEvents), (Events{E::makeTextDelta("echo: second"), E::makeDone()}));
        QVERIFY(runner->isTerminated());
    }

    void runnerDestroyedMidRun()
    {
        // The bridge outlives its runner; closing its stdin lets it end, and the
        // stream still ends with done.
        writeScenario(Json{{"start", Json::array({Json{{"line", Json{{"type", "text_delta"}, {"text", "a"}}}}})}});
        auto runner = makeRunner();
        auto channel = start(*runner);
        test::await(receiveUntil(channel, ClaudeStreamEvent::Kind::textDelta));
        // The channel is kept here, apart from the runner, so it can still be read after the
        // runner is gone.
        runner.reset();
        const Events events = test::await(drain(channel));
        QCOMPARE(withoutStderr(events), Events{E::makeDone()});
        QVERIFY(recordKinds().contains(QStringLiteral("stdinClosed")));
    }

    void environmentIsTheAllowList()
    {
        // The values are chosen to show three treatments: the proxy and NODE_OPTIONS must not be
        // passed on, the color settings and NODE_PATH must be replaced, and the API key and the
        // empty LANG must be copied.
        qputenv("HTTPS_PROXY", "http://proxy.invalid:3128");
        qputenv("NODE_OPTIONS", "--require /tmp/evil.js");
        qputenv("NO_COLOR", "0");
        qputenv("FORCE_COLOR", "3");
        qputenv("ANTHROPIC_API_KEY", "sk-test");
        qputenv("LANG", "");
        qputenv("NODE_PATH", "/tmp/evil_modules");
        // Runs on every way out, including the early return of a failed check, so these variables
        // do not reach later tests.
        auto restore = qScopeGuard([] {
            for (const char *name : {"HTTPS_PROXY", "NODE_OPTIONS", "NO_COLOR", "FORCE_COLOR", "ANTHROPIC_API_KEY", "NODE_PATH"})
                qunsetenv(name);
        });
        writeScenario(Json{{"start", Json::array()}, {"exitAfter", "steps"}});
        auto runner = makeRunner();
        test::await(drain(start(*runner)));

        Json env;
        for (const Json &entry : record()) {
            if (entry["kind"] == "launch")
                env = entry["env"];
        }
        // If the record had no launch entry, env would still be null and the lookups below would
        // have nothing to read.
        QVERIFY(env.is_object());
        const QStringList allowed{"PATH", "HOME", "USER", "LANG", "SHELL", "TMPDIR", "LC_ALL", "LC_CTYPE", "TERM",
                                  "SSH_AUTH_SOCK", "ANTHROPIC_API_KEY", "NO_COLOR", "FORCE_COLOR", "NODE_PATH"};
        // Checks one direction only: nothing outside the list may appear. A listed variable may be
        // missing, for example when it is not set on this machine.
        for (auto it = env.begin(); it != env.end(); ++it)
            QVERIFY2(allowed.contains(QString::fromStdString(it.key())), it.key().c_str());
        // Ours, not inherited: the private runtime's modules, where the guided install puts the SDK.
        QCOMPARE(QString::fromStdString(env["NODE_PATH"].get<std::string>()),
                 m_home->path() + QStringLiteral("/.tessivane/tools/node/lib/node_modules"));
        QCOMPARE(QString::fromStdString(env["NO_COLOR"].get<std::string>()), QStringLiteral("1"));
        QCOMPARE(QString::fromStdString(env["FORCE_COLOR"].get<std::string>()), QStringLiteral("0"));
        QCOMPARE(QString::fromStdString(env["ANTHROPIC_API_KEY"].get<std::string>()), QStringLiteral("sk-test"));
        QCOMPARE(QString::fromStdString(env["LANG"].get<std::string>()), QStringLiteral("")); // copied even when empty
        QCOMPARE(QString::fromStdString(env["HOME"].get<std::string>()), m_home->path());
        // The folder of the node in use goes first in PATH, so what the bridge starts by the name
        // node finds this one before another.
        const QString nodeDir = ClaudeCodeRunner::parentDirectory(m_node);
        QCOMPARE(QString::fromStdString(env["PATH"].get<std::string>()), nodeDir + u':' + qEnvironmentVariable("PATH"));
        // The child reports its working folder with symbolic links resolved, and a temporary
        // folder may be reached through one, so the project path is resolved too before comparing.
        for (const Json &entry : record()) {
            if (entry["kind"] == "launch")
                QCOMPARE(QString::fromStdString(entry["cwd"].get<std::string>()), QDir(project()).canonicalPath());
        }
    }
};

// The runner's events arrive through the event loop of the QCoreApplication created here. The moc
// file is included below because the class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(TestClaudeCodeRunner)
#include "tst_ClaudeCodeRunner.moc"
