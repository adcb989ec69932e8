// The readiness page over the real setup service, with a fake node, a scripted
// health check and a scripted sign-in, as the service's own tests drive it.

#include "Tessivane/agent/ClaudeSetupService.h"
#include "Tessivane/base/Clock.h"
#include "Tessivane/base/URLFetching.h"
#include "Tessivane/wizard/ClaudeSetupStepModel.h"
#include "Tessivane/wizard/WizardHost.h"
#include "Tessivane/wizard/WizardState.h"

#include "RecordingEvents.h"
#include "support/RecordingDesktop.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

using namespace tessivane;
using tessivane::test::RecordingDesktop;
using tessivane::test::RecordingEvents;

Q_DECLARE_METATYPE(tessivane::WizardStep)

namespace {

// Plays the bridge's part: what it answers is whatever a test has put in `result` by the time the
// wait ends.
class ScriptedHealth : public SDKHealthChecking {
public:
    bool sdkInstalled = true;
    // Left at its default it carries no email and the run ends in loginRequired; healthy() adds
    // the email that makes it end ready, and failure() brings an error text that shows up in the
    // page's details.
    SDKHealthCheckResult result;
    // One "projectDir|model" entry per health check, written before the wait, so a check still
    // under way is counted too. The SDK question leaves no entry.
    QStringList calls;
    QCoro::Task<bool> isSDKInstalled() override { co_return sdkInstalled; }
    QCoro::Task<SDKHealthCheckResult> runHealthCheck(QString projectDir, QString model) override
    {
        calls << projectDir + u'|' + model;
        co_await sleepFor(std::chrono::milliseconds(50)); // the bridge takes a moment
        // Read after the suspension, so a test may still change `result` up to 50 ms into a check.
        // It also means this object has to outlive the wait.
        SDKHealthCheckResult copy = result;
        co_return copy;
    }
};

// Stands in for the search for the claude program and for the login terminal, so no real terminal
// opens.
class ScriptedDiscovery : public ClaudeBinaryDiscovery {
public:
    // Nothing is found by default. The sign-in tests set a path after the first run and before
    // they press the primary button.
    std::optional<QString> claude;
    QStringList opened;
    std::optional<QString> findClaudeBinary() override { return claude; }
    bool openLoginTerminal(const QString &path) override
    {
        // The path is noted even when terminalOpens is false: an entry here means the terminal was
        // asked for, not that it opened.
        opened << path;
        return terminalOpens;
    }
    bool terminalOpens = true;
};

SDKHealthCheckResult healthy()
{
    SDKHealthCheckResult result;
    result.email = QStringLiteral("me@example.com");
    return result;
}

} // namespace

// The slots share the members below. A page built by page() calls service() while it is
// constructed, and that fills `health` and `discovery`; so a test first builds its page, then
// scripts the answers, then calls appeared(), which starts the run.
class TestClaudeSetupStep : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Paths within `dir`; initTestCase() writes both files once for all slots.
    QString node;
    QString bridge;
    WizardState *state = nullptr;
    RecordingEvents events;
    RecordingDesktop desktop;
    QList<WizardStep> moves;
    // Both point into the service made last, which owns the objects. Each call of service() points
    // them at new ones, so with two services in play they speak for the second.
    ScriptedHealth *health = nullptr;
    ScriptedDiscovery *discovery = nullptr;
    // Looked up by the findNode lambda when the service asks, not when the service is made. init()
    // sets it back to true.
    bool nodeFound = true;

    // The model gets the bare `state` pointer. Each slot holds its page in a local variable, which
    // goes before cleanup() deletes the state.
    std::unique_ptr<ClaudeSetupStepModel> page()
    {
        return std::make_unique<ClaudeSetupStepModel>(
            state, [this](WizardStep step) { moves << step; }, &events, &desktop, [this] { return service(); });
    }

    std::shared_ptr<ClaudeSetupService> service()
    {
        auto healthChecker = std::make_unique<ScriptedHealth>();
        auto binaries = std::make_unique<ScriptedDiscovery>();
        // The pointers have to be taken before the moves below: a moved-from unique_ptr gives
        // null.
        health = healthChecker.get();
        health->result = healthy();
        discovery = binaries.get();
        ClaudeSetupService::Options options;
        options.findNode = [this]() -> std::optional<QString> {
            return nodeFound ? std::optional(node) : std::nullopt;
        };
        options.findBridgeScript = [this]() -> std::optional<QString> { return bridge; };
        // An attempt to fetch node therefore fails on this machine, without the network; the "no
        // node" row of outcomes() relies on it to reach installationFailed.
        options.nodeDistUrl = QStringLiteral("http://127.0.0.1:9"); // nothing listens
        return std::make_shared<ClaudeSetupService>(std::move(healthChecker), std::move(binaries),
                                                    std::nullopt, std::move(options));
    }

    // Boils the phase rows down to their badges, in the order shown, so that one comparison covers
    // the whole list.
    static QStringList badges(const ClaudeSetupStepModel &model)
    {
        QStringList result;
        for (const QVariant &row : model.phases())
            result << row.toMap().value(QStringLiteral("badge")).toString();
        return result;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // When a check fails in this slot, Qt Test runs none of the test functions.
        QVERIFY(dir.isValid());
        node = dir.filePath(QStringLiteral("bin/node"));
        bridge = dir.filePath(QStringLiteral("bridge.mjs"));
        QDir().mkpath(dir.filePath(QStringLiteral("bin")));
        // The folder has to exist: a project path that is no folder ends the run with
        // projectDirectoryInvalid, as one row of outcomes() shows.
        QDir().mkpath(dir.filePath(QStringLiteral("project")));
        for (const QString &path : {node, bridge}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Whatever its arguments, the fake node prints v22.12.0, which serves as the answer to
            // a version query. The bridge file gets the same text.
            file.write("#!/bin/sh\necho v22.12.0\n");
            file.close();
            // Without the owner's execute bit the script could not be started as a program.
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }
    // Runs before every slot and every data row. The recorders are members that live as long as
    // the test object, so what an earlier row left in them would otherwise be counted again.
    void init()
    {
        state = new WizardState;
        state->setProjectDir(dir.filePath(QStringLiteral("project")));
        // Not the model a fresh WizardState starts with, so a page that passed on the default
        // instead of the choice would be caught by the logged call.
        state->setSelectedModel(ClaudeModel::haiku);
        events.events.clear();
        desktop.openedURLs.clear();
        moves.clear();
        nodeFound = true;
    }
    void cleanup() { delete state; }

    // Before its run, the page waits with the quick check offered.
    void idle()
    {
        auto model = page();
        QCOMPARE(model->statusText(), QStringLiteral("Ready to check Claude setup"));
        QCOMPARE(model->statusIcon(), QStringLiteral("clock"));
        QCOMPARE(model->statusColor(), QStringLiteral("textTertiary"));
        QCOMPARE(badges(*model), QStringList(4, QStringLiteral("Waiting")));
        QCOMPARE(model->primaryLabel(), QStringLiteral("Run quick check"));
        QVERIFY(!model->continueEnabled());
        // The call itself has to hold back, not just the button: without a ready result no move is
        // recorded.
        model->continueToNext();
        QVERIFY(moves.isEmpty());
    }

    // What each outcome of the first run shows and offers.
    void outcomes_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("primary");
        QTest::addColumn<bool>("canContinue");
        QTest::addColumn<bool>("apiKeyLink");
        QTest::addColumn<QString>("kind"); // of the failure reported; empty: ready
        // The setup word picks the branches in outcomes(). "healthy" matches none of them, because
        // service() already scripts a healthy answer.
        QTest::newRow("ready") << "healthy" << "checkmark.seal.fill" << "" << true << false << "";
        QTest::newRow("login required") << "no account" << "exclamationmark.triangle.fill" << "Sign in to Claude"
                                        << false << true << "loginRequired";
        QTest::newRow("health check error") << "error" << "exclamationmark.triangle.fill" << "Run quick check"
                                            << false << false << "loginCheckFailed";
        QTest::newRow("no node, install fails") << "no node" << "exclamationmark.triangle.fill"
                                                << "Install runtime for me" << false << false << "installationFailed";
        QTest::newRow("project folder missing") << "bad folder" << "exclamationmark.triangle.fill"
                                                << "Run quick check" << false << false << "projectDirectoryInvalid";
    }
    void outcomes()
    {
        QFETCH(QString, setup);
        QFETCH(QString, icon);
        QFETCH(QString, primary);
        QFETCH(bool, canContinue);
        QFETCH(bool, apiKeyLink);
        QFETCH(QString, kind);
        // Set before the page is built, though the lambda would also see a later change made
        // before the run.
        nodeFound = setup != QLatin1String("no node");
        if (setup == QLatin1String("bad folder"))
            state->setProjectDir(node); // a file, not a folder
        auto model = page();
        // This has to stand between page() and appeared(): before the first there is no checker of
        // this row to script, and after the second the run is already on its way.
        if (setup == QLatin1String("no account"))
            health->result = {};
        if (setup == QLatin1String("error"))
            health->result = SDKHealthCheckResult::failure(QStringLiteral("bridge exited with 2"));

        model->appeared();
        // A page that has not started is not running either. The icon tells the two apart, since
        // "clock" is what the waiting page shows; without that half the wait could end before any
        // run.
        QTRY_VERIFY_WITH_TIMEOUT(!model->isRunning() && model->statusIcon() != QLatin1String("clock"), 20000);
        QCOMPARE(model->statusIcon(), icon);
        QCOMPARE(model->primaryLabel(), primary);
        QCOMPARE(model->continueEnabled(), canContinue);
        QCOMPARE(model->apiKeyLinkShown(), apiKeyLink);
        // Needing a login is not enough for the hint; it comes once the sign-in button has been
        // pressed, as signIn() shows.
        QVERIFY(!model->loginHintShown());
        QCOMPARE(model->failed(), !kind.isEmpty());
        // The whole list is compared, so this proves both the arguments and that there was exactly
        // one check.
        if (setup == QLatin1String("healthy"))
            QCOMPARE(health->calls, QStringList{state->projectDir() + QStringLiteral("|claude-haiku-4-5")});
        if (setup == QLatin1String("error"))
            QCOMPARE(model->details(), QStringLiteral("bridge exited with 2"));
        if (setup == QLatin1String("no account"))
            QVERIFY(model->details().isEmpty()); // no details: no toggle

        // Maps are equal only with the same keys, so a ready report that carried an error_kind,
        // even an empty one, would fail here.
        const QVariantMap expected = kind.isEmpty()
                                         ? QVariantMap{{"result", "ready"}}
                                         : QVariantMap{{"result", "failed"}, {"error_kind", kind}};
        QCOMPARE(events.events, (QList<QPair<QString, QVariantMap>>{{QStringLiteral("Claude Check Completed"), expected}}));
        model->continueToNext();
        QCOMPARE(moves, canContinue ? QList<WizardStep>{WizardStep::completion} : QList<WizardStep>{});
    }

    // The SDK check cannot run (node wrapped to start past its limit): the page
    // says why and offers the quick check again, which goes on once the node
    // answers; npm never runs, though the first run may install.
    void sdkCheckThatCannotRunOffersTheCheckAgain()
    {
        // Two nodes are in play. The service finds the quick fake node, while the checker starts
        // this wrapper, so what fails is the SDK question and not the search for node.
        const QString wrapper = dir.filePath(QStringLiteral("slow/bin/node"));
        // A marker file: its mere existence switches the wrapper from sleeping to answering, so
        // the same checker can fail first and succeed later.
        const QString mended = dir.filePath(QStringLiteral("mended"));
        const QString npmRuns = dir.filePath(QStringLiteral("npm-runs.txt"));
        QDir().mkpath(QFileInfo(wrapper).path());
        const auto writeScript = [](const QString &path, const QByteArray &text) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(text);
            file.close();
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        };
        // Without the marker, exec turns the shell itself into the sleep, so ending the process
        // leaves no child behind. With it, the script reads one request line and answers once: a
        // line containing sdk_check gets installed:true, anything else gets an account with an
        // email, which leads to ready.
        writeScript(wrapper, "#!/bin/sh\n[ -e '" + mended.toUtf8() + "' ] || exec sleep 600\nread line\n"
                             "case \"$line\" in\n"
                             "*sdk_check*) echo '{\"type\":\"sdk_check_result\",\"installed\":true}' ;;\n"
                             "*) echo '{\"type\":\"health_check_result\",\"account\":{\"email\":\"me@example.com\"}}' ;;\n"
                             "esac\n");
        // This npm only writes its arguments to a file, one line per call, so the file exists if
        // and only if npm was run.
        writeScript(dir.filePath(QStringLiteral("bin/npm")), "#!/bin/sh\necho \"$*\" >> '" + npmRuns.toUtf8() + "'\n");
        const QString script = bridge;
        auto model = std::make_unique<ClaudeSetupStepModel>(
            state, [this](WizardStep step) { moves << step; }, &events, &desktop, [this, wrapper, script] {
                SDKHealthChecker::Options checkerOptions;
                checkerOptions.locator = BridgeLocator::fixed(wrapper, script);
                // Room for the mended check on a loaded machine: the same checker asks again.
                checkerOptions.sdkCheckLimit = std::chrono::seconds(5);
                checkerOptions.healthCheckLimit = std::chrono::minutes(1);
                ClaudeSetupService::Options options;
                options.findNode = [this]() -> std::optional<QString> { return node; };
                options.findBridgeScript = [this]() -> std::optional<QString> { return bridge; };
                options.nodeDistUrl = QStringLiteral("http://127.0.0.1:9");
                return std::make_shared<ClaudeSetupService>(std::make_unique<SDKHealthChecker>(checkerOptions),
                                                            std::make_unique<ScriptedDiscovery>(), std::nullopt,
                                                            std::move(options));
            });

        model->appeared();
        QTRY_VERIFY_WITH_TIMEOUT(!model->isRunning() && model->failed(), 60000);
        // The 5 in the message comes from sdkCheckLimit above; change one and the other has to
        // follow.
        QCOMPARE(model->failureMessage(),
                 QStringLiteral("Could not check the Claude SDK: no answer within 5 seconds."));
        QCOMPARE(model->recovery(), QStringLiteral("Run quick check"));
        QCOMPARE(model->primaryLabel(), QStringLiteral("Run quick check"));
        QCOMPARE(model->statusText(), model->failureMessage());
        // The run stops in its first phase, so the later three keep the badge they had before it.
        QCOMPARE(badges(*model), (QStringList{"Failed", "Waiting", "Waiting", "Waiting"}));
        QVERIFY(!model->continueEnabled());
        // A different kind from the loginCheckFailed of outcomes(): there the account check gave
        // an error, here the question before it got no answer.
        QCOMPARE(events.events.last().second,
                 (QVariantMap{{"result", "failed"}, {"error_kind", "healthCheckFailed"}}));

        // The node answers now: the quick check goes on to ready.
        writeScript(mended, "");
        model->primaryAction();
        QTRY_VERIFY_WITH_TIMEOUT(model->continueEnabled(), 60000);
        // Covers both runs, the failed one and the repeated one.
        QVERIFY(!QFileInfo::exists(npmRuns));
        // `dir` is shared by all slots, so the fake npm must not stay beside the fake node for
        // those that follow.
        QFile::remove(dir.filePath(QStringLiteral("bin/npm")));
    }

    // Sign-in: the terminal opens, the page waits with "Proceed", the link and the
    // hint; Proceed checks again without installing; the key link opens the console.
    void signIn()
    {
        auto model = page();
        health->result = {};
        model->appeared();
        QTRY_COMPARE(model->primaryLabel(), QStringLiteral("Sign in to Claude"));
        // Has to be set before the press, which looks up the program and hands its path to the
        // terminal.
        discovery->claude = QStringLiteral("/opt/claude");
        model->primaryAction();
        QTRY_VERIFY(model->loginHintShown());
        QCOMPARE(discovery->opened, QStringList{QStringLiteral("/opt/claude")});
        QCOMPARE(model->statusText(), QStringLiteral("Waiting for you to sign in..."));
        QCOMPARE(model->primaryLabel(), QStringLiteral("Proceed"));
        QVERIFY(model->apiKeyLinkShown());
        model->openAPIKeysPage();
        QCOMPARE(desktop.openedURLs, QList<QUrl>{QUrl(QStringLiteral("https://console.anthropic.com/settings/keys"))});

        // Plays the finished login. The same primaryAction() that opened the terminal now checks
        // again, because the button has become "Proceed".
        health->result = healthy();
        model->primaryAction();
        QTRY_VERIFY(model->continueEnabled());
        // One report for the loginRequired failure and one for ready; opening the terminal adds
        // none.
        QCOMPARE(events.names(), QStringList(2, QStringLiteral("Claude Check Completed")));
        QCOMPARE(events.events[1].second, (QVariantMap{{"result", "ready"}}));
    }

    // Ready, failed, ready again in one visit: three reports. The primary action
    // does nothing while a run goes on.
    void reportsEachEntry()
    {
        auto model = page();
        model->appeared();
        QTRY_VERIFY(model->continueEnabled());
        health->result = SDKHealthCheckResult::failure(QStringLiteral("boom"));
        ClaudeSetupService *service = model->service();
        // Started on the service directly, because a ready page has no primary action. The page
        // follows its service, so it shows and reports this run as well.
        service->run(state->projectDir(), state->selectedModelName(), false);
        QTRY_VERIFY(model->failed());
        health->result = healthy();
        model->primaryAction();
        // True as soon as the call returns, before any event loop turn; that is what lets the
        // second press be turned away.
        QVERIFY(model->isRunning());
        model->primaryAction(); // ignored while running
        QTRY_VERIFY(model->continueEnabled());
        // The first showing, the direct run and one press make three; had the second press
        // counted, there would be four.
        QCOMPARE(health->calls.size(), 3);
        QStringList results;
        for (const auto &event : events.events)
            results << event.second.value(QStringLiteral("result")).toString();
        QCOMPARE(results, (QStringList{"ready", "failed", "ready"}));
    }

    // A page left mid-run: the run ends on its service, nothing reaches the page.
    void leftMidRun()
    {
        auto model = page();
        model->appeared();
        model.reset();
        // Well beyond the 50 ms the scripted check takes, so a late result would have had time to
        // reach the recorder.
        QTest::qWait(300);
        QVERIFY(events.events.isEmpty());
    }

    // Back while the check runs: the page's model lives on through the leaving
    // transition, but a result that comes then is no longer the page's to report.
    void resultAfterBackIsNotReported()
    {
        // Shares ownership of the service, so its state can be read after the page is left.
        // Declared before the host, whose lambda refers to it, so it also outlives the host.
        std::shared_ptr<ClaudeSetupService> running;
        WizardHost host(events, {nullptr, &desktop, &desktop, [&] { return running = service(); }});
        WizardState &wizard = *host.state();
        wizard.setProjectDir(state->projectDir());
        wizard.setCurrentStep(WizardStep::claudeSetup);
        auto *model = qobject_cast<ClaudeSetupStepModel *>(host.pageModel());
        QVERIFY(model);
        model->appeared();
        host.goBackStep();
        QVERIFY(wizard.currentStep() != WizardStep::claudeSetup);
        // Becomes null when the model is destroyed. Without the check below, the test would also
        // pass if the model had gone before the result came, and would prove nothing about a live
        // page.
        const QPointer<QObject> left = model;
        QTRY_VERIFY(running->state().is<ClaudeSetupState::Ready>());
        QVERIFY(left); // still there: the answer came within the leaving transition
        QTest::qWait(50);
        // Looks for this one name instead of an empty list, since the host was given the same
        // recorder.
        QVERIFY(!events.names().contains(QStringLiteral("Claude Check Completed")));
    }

    // While a run goes on the primary button keeps its label, shown disabled
    // (isRunning), and a press starts no second run.
    void primaryButtonDisabledWhileRunning()
    {
        auto model = page();
        model->appeared();
        QVERIFY(model->isRunning());
        QCOMPARE(model->primaryLabel(), QStringLiteral("Run quick check"));
        QTRY_VERIFY(model->continueEnabled());
        QCOMPARE(model->primaryLabel(), QString()); // ready: no primary action
        health->result = SDKHealthCheckResult::failure(QStringLiteral("boom"));
        model->service()->run(state->projectDir(), state->selectedModelName(), false);
        QTRY_VERIFY(model->failed());
        QCOMPARE(model->primaryLabel(), QStringLiteral("Run quick check"));
        // Two checks have run by now, the first showing and the direct run. Counting from here
        // shows that the two presses below add one check between them.
        const qsizetype checksBefore = health->calls.size();
        model->primaryAction();
        QVERIFY(model->isRunning());
        QCOMPARE(model->primaryLabel(), QStringLiteral("Run quick check"));
        model->primaryAction(); // ignored while the run goes on
        QTRY_VERIFY(!model->isRunning());
        QCOMPARE(health->calls.size(), checksBefore + 1);
    }

    // No terminal could be opened for the login: the page says so and shows the
    // command to type, instead of pointing at a terminal that is not there.
    void signInWithoutTerminal()
    {
        auto model = page();
        health->result = {};
        model->appeared();
        QTRY_COMPARE(model->primaryLabel(), QStringLiteral("Sign in to Claude"));
        // The command to type is this path followed by " auth login".
        discovery->claude = QStringLiteral("/home/me/.tessivane/tools/node/bin/claude");
        discovery->terminalOpens = false;
        model->primaryAction();
        QTRY_VERIFY(model->loginHintShown());
        QCOMPARE(model->loginHint(),
                 QStringLiteral("No terminal could be opened. Run this command in a terminal, then tap Proceed:"));
        QCOMPARE(model->loginCommand(), QStringLiteral("/home/me/.tessivane/tools/node/bin/claude auth login"));

        discovery->terminalOpens = true;
        // The scripted result still has no account, so the run ends without a login. What is
        // tested is that the command is cleared and the hint goes back to its usual text.
        model->primaryAction(); // Proceed: checks again, the command goes
        QTRY_VERIFY(!model->isRunning());
        QCOMPARE(model->loginCommand(), QString());
        QCOMPARE(model->loginHint(), QStringLiteral("Complete your login in the terminal, then tap Proceed."));
    }

    // Shown again while the run it started goes on (Back, then Continue on the page
    // before), the page adopts that run instead of starting a second one.
    void shownAgainAdoptsTheRun()
    {
        // Counts the services made, one for each page model that does not adopt a run.
        int made = 0;
        WizardHost host(events, {nullptr, &desktop, &desktop, [&] {
                                     ++made;
                                     return service();
                                 }});
        WizardState &wizard = *host.state();
        wizard.setProjectDir(state->projectDir());
        wizard.setVoiceReplyEnabled(false);
        wizard.setCurrentStep(WizardStep::claudeSetup);
        auto *first = qobject_cast<ClaudeSetupStepModel *>(host.pageModel());
        QVERIFY(first);
        first->appeared();
        QVERIFY(first->isRunning());
        wizard.setCurrentStep(WizardStep::model);
        // Coming back builds a new page model. The first one is still alive in its leaving
        // transition, which is why it can be asked for its service below.
        wizard.setCurrentStep(WizardStep::claudeSetup);
        auto *second = qobject_cast<ClaudeSetupStepModel *>(host.pageModel());
        QVERIFY(second && second != first);
        second->appeared();
        QCOMPARE(made, 1);
        QCOMPARE(second->service(), first->service());
        QVERIFY(second->isRunning());
        QTRY_VERIFY(second->continueEnabled());
        // One check for two showings: the second page turned ready on the first page's run.
        QCOMPARE(health->calls.size(), 1);

        // A run that has ended is not adopted: a fresh check on the next showing.
        wizard.setCurrentStep(WizardStep::model);
        wizard.setCurrentStep(WizardStep::claudeSetup);
        // Counted without calling appeared(): the service is already made when the page model is
        // built.
        QCOMPARE(made, 2);
    }

    // Back, another project or model, and on to the page again while the old run
    // goes on: that run checks the old choice, so the page checks the new one.
    void shownAgainAfterAChangeChecksTheNewChoice_data()
    {
        QTest::addColumn<bool>("changeProject");
        QTest::newRow("another model") << false;
        QTest::newRow("another project") << true;
    }
    void shownAgainAfterAChangeChecksTheNewChoice()
    {
        QFETCH(bool, changeProject);
        int made = 0;
        WizardHost host(events, {nullptr, &desktop, &desktop, [&] {
                                     ++made;
                                     return service();
                                 }});
        WizardState &wizard = *host.state();
        wizard.setProjectDir(state->projectDir());
        wizard.setSelectedModel(ClaudeModel::haiku);
        wizard.setVoiceReplyEnabled(false);
        wizard.setCurrentStep(WizardStep::claudeSetup);
        auto *first = qobject_cast<ClaudeSetupStepModel *>(host.pageModel());
        QVERIFY(first);
        first->appeared();
        QVERIFY(first->isRunning());

        wizard.setCurrentStep(WizardStep::model);
        const QString other = dir.filePath(QStringLiteral("other"));
        // mkpath() also succeeds when the folder is there, so the rows can run in any order.
        QVERIFY(QDir().mkpath(other));
        if (changeProject)
            wizard.setProjectDir(other);
        else
            wizard.setSelectedModel(ClaudeModel::sonnet);
        wizard.setCurrentStep(WizardStep::claudeSetup);
        auto *second = qobject_cast<ClaudeSetupStepModel *>(host.pageModel());
        QVERIFY(second);
        second->appeared();
        // A second service, although the first run was still going when the page was left:
        // adopting a run needs the same project and model, too.
        QCOMPARE(made, 2);
        QTRY_VERIFY(second->continueEnabled());
        // `health` now means the second service's checker, so the old run's call is not in this
        // list. "another model" expects the first project with sonnet, "another project" the
        // folder "other" with haiku.
        QCOMPARE(health->calls, QStringList{wizard.projectDir() + u'|' + wizard.selectedModelName()});
    }
};

QTEST_MAIN(TestClaudeSetupStep)
#include "tst_ClaudeSetupStep.moc"
