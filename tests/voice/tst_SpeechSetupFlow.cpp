/*
 * Tests the state that a speech setup shows while it runs: a state per phase, one overall progress
 * value, a message and the guard against a second run. A run goes from beginRun() through
 * activating phases and completing or failing them to finishRun(), and the tests call these steps
 * directly. Overall progress is a weighted sum, 0.05 for setup and 0.95 for download. Tests that
 * depend on time replace the clock with a manual one, so no real waiting takes place.
 */
#include "Tessivane/voice/SpeechSetupFlow.h"

#include "Tessivane/base/ManualClock.h"

#include "support/TestSupport.h"

#include <QSignalSpy>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

// The phase operations are for the setups' own runs; the tests reach them here.
class ExposedFlow : public SpeechSetupFlow {
public:
    using SpeechSetupFlow::activatePhase;
    using SpeechSetupFlow::beginRun;
    using SpeechSetupFlow::completePhase;
    using SpeechSetupFlow::failPhase;
    using SpeechSetupFlow::finishRun;
    using SpeechSetupFlow::handleDownloadProgress;
    using SpeechSetupFlow::setSubProgress;
    using SpeechSetupFlow::subProgress;
};

using Progress = QHash<QString, double>;

} // namespace

// Has no init() or shared members; each test creates its own flow, so no state passes between
// tests or rows.
class TestSpeechSetupFlow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void phaseRawValues();
    void weightedOverallProgress_data();
    void weightedOverallProgress();
    void constructionState();
    void downloadElement_data();
    void downloadElement();
    void completedPhaseStaysVisibleForMinimumTime_data();
    void completedPhaseStaysVisibleForMinimumTime();
    void failingPhaseDoesNotWait();
    void everyAssignmentIsAnnounced();
    void runGuardAndReset();
};

// Raw values are matched with their exact case, so "Setup" gives no phase. Two error states are
// equal only if their messages are too.
void TestSpeechSetupFlow::phaseRawValues()
{
    QCOMPARE(rawValue(SetupPhase::setup), QStringLiteral("setup"));
    QCOMPARE(rawValue(SetupPhase::download), QStringLiteral("download"));
    QCOMPARE(setupPhaseFromRawValue(QStringLiteral("download")), SetupPhase::download);
    QCOMPARE(setupPhaseFromRawValue(QStringLiteral("Setup")), std::nullopt);
    QVERIFY(PhaseState::error(QStringLiteral("a")) == PhaseState::error(QStringLiteral("a")));
    QVERIFY(!(PhaseState::error(QStringLiteral("a")) == PhaseState::error(QStringLiteral("b"))));
    QVERIFY(!(PhaseState::done() == PhaseState::active()));
}

// Each phase's share is limited to the range 0 to 1 and multiplied by its weight; a phase not
// listed counts as 0. Setup done and half the download give 0.05 + 0.95 * 0.5 = 0.525.
void TestSpeechSetupFlow::weightedOverallProgress_data()
{
    QTest::addColumn<Progress>("subProgress");
    QTest::addColumn<double>("overall");
    QTest::newRow("empty") << Progress{} << 0.0;
    QTest::newRow("setup done") << Progress{{"setup", 1.0}} << 0.05;
    QTest::newRow("half the download") << Progress{{"setup", 1.0}, {"download", 0.5}} << 0.525;
    QTest::newRow("download above 1 counts as 1") << Progress{{"setup", 1.0}, {"download", 1.5}} << 1.0;
    QTest::newRow("negative counts as 0") << Progress{{"download", -0.2}} << 0.0;
    QTest::newRow("unknown phase ignored") << Progress{{"other", 1.0}, {"download", 1.0}} << 0.95;
}

void TestSpeechSetupFlow::weightedOverallProgress()
{
    QFETCH(Progress, subProgress);
    QFETCH(double, overall);
    const ProgressReporter reporter = ProgressReporter::speechSetupWeights();
    QCOMPARE(reporter.totalWeight(), 1.0);
    // qFuzzyCompare is relative and does not work against 0, which some rows expect, so both sides
    // are moved up by 1.
    QVERIFY(qFuzzyCompare(1.0 + reporter.overall(subProgress), 1.0 + overall));
    // A reporter without weights gives 0 rather than dividing by its total.
    QCOMPARE(ProgressReporter({}).overall(subProgress), 0.0);
}

// Checks a flow before any run, through its methods and through the Qt properties.
void TestSpeechSetupFlow::constructionState()
{
    ExposedFlow flow;
    QCOMPARE(flow.overallProgress(), 0.0);
    QCOMPARE(flow.currentMessage(), QStringLiteral("Initializing..."));
    QCOMPARE(flow.phaseState(SetupPhase::setup), PhaseState::waiting());
    QCOMPARE(flow.phaseState(SetupPhase::download), PhaseState::waiting());
    QVERIFY(!flow.isComplete() && !flow.hasError() && !flow.isRunning());
    QVERIFY(flow.errorMessage().isEmpty());
    QCOMPARE(flow.activePhase(), std::nullopt);
    // The property shows "no active phase" as an empty string, and phaseStates as a map from raw
    // phase name to a map with the state's name.
    QCOMPARE(flow.property("activePhase").toString(), QString());
    const QVariantMap states = flow.property("phaseStates").toMap();
    QCOMPARE(states.value("download").toMap().value("state").toString(), QStringLiteral("waiting"));
}

// The phase's fraction is written / total * share. For the piper voice model that is 0.5 * 0.95 =
// 0.475, which leaves the last 0.05 of the phase for what follows the download.
void TestSpeechSetupFlow::downloadElement_data()
{
    QTest::addColumn<qint64>("written");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<double>("share");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<double>("overall");
    QTest::addColumn<QString>("message");

    // The message counts in units of 1,048,576 bytes and rounds down: 12,582,912 bytes are exactly
    // 12, and 148,000,000 are 141.1, shown as 141.
    QTest::newRow("whisper model") << qint64(12'582'912) << qint64(148'000'000) << 1.0 << 12'582'912.0 / 148'000'000.0
                                   << 0.05 + 0.95 * (12'582'912.0 / 148'000'000.0)
                                   << QStringLiteral("Downloading... 12 / 141 MB");
    QTest::newRow("piper voice model") << qint64(37'500'000) << qint64(75'000'000) << 0.95 << 0.475
                                       << 0.05 + 0.95 * 0.475 << QStringLiteral("Downloading... 35 / 71 MB");
    // A total of 0 means there is no size to divide by: the fraction becomes 0 and the message
    // stays as it was.
    QTest::newRow("no size known") << qint64(5'000'000) << qint64(0) << 1.0 << 0.0 << 0.05
                                   << QStringLiteral("Initializing...");
    // More bytes than announced give a fraction of about 1.06. It is stored and shown as it is,
    // and only the overall value stops at 1.
    QTest::newRow("outgrows the hint") << qint64(157'286'400) << qint64(148'000'000) << 1.0
                                       << 157'286'400.0 / 148'000'000.0 << 1.0
                                       << QStringLiteral("Downloading... 150 / 141 MB");
    QTest::newRow("final element") << qint64(3'000'000) << qint64(3'000'000) << 0.95 << 0.95 << 0.05 + 0.95 * 0.95
                                   << QStringLiteral("Downloading... 2 / 2 MB");
}

// Feeds one progress element into a flow whose setup phase is already done, so overall progress
// starts from 0.05.
void TestSpeechSetupFlow::downloadElement()
{
    QFETCH(qint64, written);
    QFETCH(qint64, total);
    QFETCH(double, share);
    QFETCH(double, fraction);
    QFETCH(double, overall);
    QFETCH(QString, message);

    ExposedFlow flow;
    flow.setSubProgress(1.0, SetupPhase::setup);
    flow.handleDownloadProgress(DownloadProgress{written, total}, share);
    // Shifted by 1 because the row without a size expects 0; the overall value below is at least
    // 0.05 and needs no shift.
    QVERIFY(qFuzzyCompare(1.0 + flow.subProgress().value("download"), 1.0 + fraction));
    QVERIFY(qFuzzyCompare(flow.overallProgress(), overall));
    QCOMPARE(flow.currentMessage(), message);
}

// The limit is 420 ms after activation, and the rows at 419 and 420 sit on either side of it.
void TestSpeechSetupFlow::completedPhaseStaysVisibleForMinimumTime_data()
{
    QTest::addColumn<int>("millisecondsBeforeComplete");
    QTest::addColumn<bool>("waits");
    QTest::newRow("0.1 s after activation") << 100 << true;
    QTest::newRow("just under 0.42 s") << 419 << true;
    QTest::newRow("0.42 s after activation") << 420 << false;
    QTest::newRow("2 s after activation") << 2000 << false;
}

// A phase completed too early stays active until 420 ms have passed since its activation, so that
// it can be seen. After 100 ms the completion waits for 320 ms more; from 420 ms on it does not
// wait at all.
void TestSpeechSetupFlow::completedPhaseStaysVisibleForMinimumTime()
{
    QFETCH(int, millisecondsBeforeComplete);
    QFETCH(bool, waits);

    // The clock is declared first so that it outlives both the override and the flow that use it.
    ManualClock clock;
    ScopedClockOverride useClock(clock);
    ExposedFlow flow;
    flow.activatePhase(SetupPhase::setup, QStringLiteral("Verifying tools..."));
    QCOMPARE(flow.activePhase(), SetupPhase::setup);
    clock.advance(std::chrono::milliseconds(millisecondsBeforeComplete));

    // The task runs at once up to its first wait, so the sleeper count can be checked straight
    // afterwards without awaiting it.
    QCoro::Task<> completing = flow.completePhase(SetupPhase::setup, QStringLiteral("Tools verified"));
    if (waits) {
        QCOMPARE(clock.pendingSleepers(), 1);
        QCOMPARE(flow.phaseState(SetupPhase::setup), PhaseState::active());
        QCOMPARE(flow.currentMessage(), QStringLiteral("Verifying tools..."));
        // Stops one nanosecond short of the limit. Events are then processed so that a wake-up
        // that came too early would show before the state is checked again.
        clock.advance(std::chrono::milliseconds(420 - millisecondsBeforeComplete) - 1ns);
        QCoreApplication::processEvents();
        QCOMPARE(flow.phaseState(SetupPhase::setup), PhaseState::active());
        QCOMPARE(flow.activePhase(), SetupPhase::setup);
        clock.advance(1ns);
    } else {
        QCOMPARE(clock.pendingSleepers(), 0);
    }
    await(std::move(completing));
    QCOMPARE(flow.phaseState(SetupPhase::setup), PhaseState::done());
    QCOMPARE(flow.currentMessage(), QStringLiteral("Tools verified"));
    // No sub-progress was set here, so completing the phase is what raised it to 1, giving 1 *
    // 0.05.
    QCOMPARE(flow.overallProgress(), 0.05);
    QCOMPARE(flow.activePhase(), std::nullopt);
}

// Only 100 of the 420 ms have passed, yet the error shows at once: failPhase() is a plain call
// with nothing to await.
void TestSpeechSetupFlow::failingPhaseDoesNotWait()
{
    ManualClock clock;
    ScopedClockOverride useClock(clock);
    ExposedFlow flow;
    flow.setSubProgress(1.0, SetupPhase::setup);
    flow.activatePhase(SetupPhase::download, QStringLiteral("Downloading voice model..."));
    flow.setSubProgress(0.3, SetupPhase::download);
    clock.advance(100ms);
    // Stands at 0.05 + 0.95 * 0.3 = 0.335. A failure must leave it there rather than reset it or
    // jump to the end.
    const double before = flow.overallProgress();

    flow.failPhase(SetupPhase::download, QStringLiteral("Download failed: boom"));
    QCOMPARE(flow.phaseState(SetupPhase::download), PhaseState::error(QStringLiteral("Download failed: boom")));
    QVERIFY(flow.hasError());
    QCOMPARE(flow.errorMessage(), QStringLiteral("Download failed: boom"));
    QCOMPARE(flow.currentMessage(), QStringLiteral("Download failed: boom"));
    QCOMPARE(flow.overallProgress(), before);
    QCOMPARE(flow.activePhase(), std::nullopt);
    const QVariantMap download = flow.property("phaseStates").toMap().value("download").toMap();
    QCOMPARE(download.value("state").toString(), QStringLiteral("error"));
    QCOMPARE(download.value("message").toString(), QStringLiteral("Download failed: boom"));
}

// Signals are sent for each assignment, even when the value is the same. The element without a
// size still announces progress, the third signal, but no message.
void TestSpeechSetupFlow::everyAssignmentIsAnnounced()
{
    ExposedFlow flow;
    QSignalSpy progress(&flow, &SpeechSetupFlow::overallProgressChanged);
    QSignalSpy message(&flow, &SpeechSetupFlow::currentMessageChanged);
    flow.setSubProgress(0.0, SetupPhase::download);
    flow.setSubProgress(0.0, SetupPhase::download);
    flow.handleDownloadProgress(DownloadProgress{0, 0}, 1.0);
    QCOMPARE(progress.count(), 3);
    QCOMPARE(message.count(), 0);
    flow.activatePhase(SetupPhase::download, QStringLiteral("same"));
    flow.activatePhase(SetupPhase::download, QStringLiteral("same"));
    QCOMPARE(message.count(), 2);
}

// A failed phase does not end the run: the flow stays running, and refuses another beginRun(),
// until finishRun(). After an error finishRun() neither marks the flow complete nor replaces the
// error message with its own.
void TestSpeechSetupFlow::runGuardAndReset()
{
    ExposedFlow flow;
    QVERIFY(flow.beginRun({}));
    flow.activatePhase(SetupPhase::setup, QStringLiteral("Verifying piper..."));
    flow.failPhase(SetupPhase::setup, QStringLiteral("piper missing"));
    QSignalSpy anyMessage(&flow, &SpeechSetupFlow::currentMessageChanged);
    QVERIFY(!flow.beginRun({})); // still running: nothing changes
    QCOMPARE(anyMessage.count(), 0);
    QVERIFY(flow.hasError());
    flow.finishRun(QStringLiteral("ready"));
    QVERIFY(!flow.isRunning());
    QVERIFY(!flow.isComplete());
    QCOMPARE(flow.currentMessage(), QStringLiteral("piper missing"));

    // A new run clears the error, the progress and the phase states, but not the message.
    QVERIFY(flow.beginRun({}));
    QVERIFY(!flow.hasError());
    QVERIFY(flow.errorMessage().isEmpty());
    QCOMPARE(flow.overallProgress(), 0.0);
    QCOMPARE(flow.phaseState(SetupPhase::setup), PhaseState::waiting());
    // The old text stays until the first phase is activated.
    QCOMPARE(flow.currentMessage(), QStringLiteral("piper missing"));
    // No phase was activated in this run, so completion depends on the absence of an error and not
    // on the phases being done.
    flow.finishRun(QStringLiteral("ready"));
    QVERIFY(flow.isComplete());
    QCOMPARE(flow.currentMessage(), QStringLiteral("ready"));
}

QTEST_GUILESS_MAIN(TestSpeechSetupFlow)
#include "tst_SpeechSetupFlow.moc"
