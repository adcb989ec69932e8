#include "Tessivane/voice/PiperTTSService.h"
#include "Tessivane/voice/SpeechToolLocator.h"

#include "support/FakeSpeechTools.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <csignal>

using namespace tessivane;
using namespace tessivane::test;

namespace {

// Signal 0 delivers nothing and only asks whether the process exists. A child that has exited but
// has not been waited for still exists, so this is true only once it has been reaped as well. Any
// other errno, such as EPERM, counts as still there.
bool processGone(qint64 pid)
{
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

} // namespace

// Lets the enum travel through addColumn and QFETCH, which store values by metatype. The macro has
// to stand outside every namespace, hence the full name.
Q_DECLARE_METATYPE(tessivane::VoiceSynthesisError::Kind)

class TestPiperTTSService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void speaksAnOpusVoiceNote();
    void refusesBeforeRunningAnything_data();
    void refusesBeforeRunningAnything();
    void markdownIsNotReadAloud_data();
    void markdownIsNotReadAloud();
    void speaksWithPiperReleaseInPlace();
    void failingStepsAreNamed_data();
    void failingStepsAreNamed();
    void hangingPiperIsKilled();
    void stopTokenEndsPiper();
    void picksFfmpegAtCreation_data();
    void picksFfmpegAtCreation();
    void concurrentSynthesesAreIndependent();
    void errorTexts();

private:
    // Builds a service on the current tools. The ffmpeg path is settled at creation, so a test
    // that changes ffmpeg does so before calling this.
    PiperTTSService service(PiperLimits limits = {}) const
    {
        return PiperTTSService(m_tools->piperPath(), m_tools->piperModelPath(), limits);
    }

    // Declared before m_tools, which is created with this home's path; the tools therefore also go
    // first when members are destroyed.
    std::unique_ptr<ScopedHome> m_home;
    std::unique_ptr<FakeSpeechTools> m_tools;
};

// Runs before each test function and each data row, so a binary removed or overwritten by one row
// is back for the next. The home comes first because the tools are placed inside it.
void TestPiperTTSService::init()
{
    m_home = std::make_unique<ScopedHome>();
    m_tools = std::make_unique<FakeSpeechTools>(m_home->path());
    QVERIFY(m_tools->isValid());
}

void TestPiperTTSService::cleanup()
{
    // Has to be asked while the tools object and its folder still exist, so it comes before both
    // resets.
    if (m_tools)
        QCOMPARE(m_tools->leftoverTempFiles(), QStringList());
    m_tools.reset();
    m_home.reset();
}

// Follows one synthesis from text to note, then checks from the recorded run how piper was called.
void TestPiperTTSService::speaksAnOpusVoiceNote()
{
    // This text has 42 characters, so the note should last 4.2 s; anything between 4.0 and 4.4 s
    // is accepted.
    const QString text = QStringLiteral("Your build passed. All 42 tests are green.");
    PiperTTSService tts = service();
    const SynthesisResult result = await(tts.synthesize(text));
    if (!result)
        QFAIL(qPrintable(result.error().description()));
    QCOMPARE(FakeSpeechTools::probeContainer(result->bytes), QStringLiteral("ogg"));
    QCOMPARE(FakeSpeechTools::probeCodec(result->bytes), QStringLiteral("opus"));
    // The fake speaks a tenth of a second per character: the note is this text's.
    QVERIFY(qAbs(FakeSpeechTools::probeDuration(result->bytes) - text.size() / 10.0) < 0.2);

    const auto runs = m_tools->piperRuns();
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs[0].characters, text.size()); // the whole text arrived on stdin
    // The fourth argument is the output path, which differs on every run. It is taken from the
    // list and put back into the expected one, so that comparison proves the other three arguments
    // and the count. value() gives an empty string for a list that is too short, which then fails
    // the comparison instead of reading past the end.
    const QString wav = runs[0].arguments.value(3);
    QCOMPARE(runs[0].arguments, (QStringList{QStringLiteral("--model"), m_tools->piperModelPath(),
                                             QStringLiteral("--output_file"), wav}));
    QCOMPARE(QFileInfo(wav).absolutePath(), m_tools->tempDir());
    // The name carries a UUID in upper-case hex without braces, in groups of 8, 4, 4, 4 and 12
    // digits.
    static const QRegularExpression wavName(QStringLiteral(
        "^tts-voice-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.wav$"));
    QVERIFY2(wavName.match(QFileInfo(wav).fileName()).hasMatch(), qPrintable(wav));
    // Octal 600 lets the owner read and write and gives group and others nothing.
    QCOMPARE(runs[0].inputMode, QStringLiteral("600"));
}

// Rows that break two things at once fix the order of the checks, since only the first problem
// found is reported.
void TestPiperTTSService::refusesBeforeRunningAnything_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("text");
    QTest::newRow("no path given, none found") << QStringLiteral("empty path") << QStringLiteral("Piper binary not found");
    QTest::newRow("piper not executable") << QStringLiteral("not executable") << QStringLiteral("Piper binary not found");
    QTest::newRow("piper is a folder") << QStringLiteral("folder") << QStringLiteral("Piper binary not found");
    QTest::newRow("no voice model") << QStringLiteral("no model") << QStringLiteral("Voice model not found");
    QTest::newRow("no companion beside the model")
        << QStringLiteral("no companion") << QStringLiteral("Voice model not found");
    QTest::newRow("a companion that is not JSON")
        << QStringLiteral("companion not JSON") << QStringLiteral("Voice settings file unusable");
    // Both files are bad, and the missing model is the one named: its presence is checked before
    // the companion is parsed.
    QTest::newRow("no voice model, a companion that is not JSON")
        << QStringLiteral("no model, companion not JSON") << QStringLiteral("Voice model not found");
    // Here the piper binary stays on disk and only the given path is empty. The answer is still
    // about the model, so the model files are checked before any search for piper.
    QTest::newRow("no piper found, no companion: piper is not looked for")
        << QStringLiteral("empty path, no companion") << QStringLiteral("Voice model not found");
}

// Breaks one installation as the row says, then expects the exact error text and no trace of piper
// having been started, neither to speak nor for its help.
void TestPiperTTSService::refusesBeforeRunningAnything()
{
    QFETCH(QString, situation);
    QFETCH(QString, text);
    QString piper = m_tools->piperPath();
    const QString companion = m_tools->piperModelPath() + QStringLiteral(".json");
    if (situation == u"empty path") {
        // Looked up at the synthesis: nowhere to be found.
        QVERIFY(QFile::remove(piper));
        piper.clear();
    }
    else if (situation == u"not executable")
        QVERIFY(QFile::setPermissions(piper, QFile::ReadOwner | QFile::WriteOwner));
    else if (situation == u"folder")
        piper = m_home->path();
    else if (situation == u"no model")
        QVERIFY(QFile::remove(m_tools->piperModelPath()));
    else if (situation == u"no companion")
        QVERIFY(QFile::remove(companion));
    else if (situation.endsWith(u"companion not JSON")) {
        // This branch serves two rows. The longer name does not equal "no model", so it passes the
        // exact comparison above and arrives here, where the model is removed too.
        if (situation.startsWith(u"no model"))
            QVERIFY(QFile::remove(m_tools->piperModelPath()));
        // The file is closed when the branch ends, so the text is on disk before the service reads
        // it.
        QFile page(companion);
        QVERIFY(page.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(page.write("<html><body>Not Found</body></html>\n") > 0);
    } else if (situation == u"empty path, no companion") {
        piper.clear();
        QVERIFY(QFile::remove(companion));
    }

    // Built directly rather than through service(), because the row may have changed or emptied
    // the piper path.
    PiperTTSService tts(piper, m_tools->piperModelPath());
    const SynthesisResult result = await(tts.synthesize(QStringLiteral("Hello")));
    QVERIFY(!result);
    QCOMPARE(result.error().description(), text);
    QVERIFY(m_tools->piperRuns().isEmpty());
    QCOMPARE(m_tools->piperHelpRuns(), 0);
}

// Each row makes one step fail, either piper through its mode or ffmpeg through a replacement
// script, and gives the kind and text expected for it.
void TestPiperTTSService::failingStepsAreNamed_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("ffmpegScript"); // empty: the real ffmpeg
    QTest::addColumn<VoiceSynthesisError::Kind>("kind");
    // Patterns for the service's own texts are anchored at both ends. "No such file" is not,
    // because the system's message has more words around it.
    QTest::addColumn<QString>("text"); // a pattern
    const QByteArray real;
    QTest::newRow("piper exits 1") << QStringLiteral("fail") << real << VoiceSynthesisError::Kind::synthesisFailed
                                   << QStringLiteral("^Piper synthesis failed \\(exit code 1\\)$");
    // Death by a signal is reported as a timeout, even though no time limit ran out; no exit code
    // is given.
    QTest::newRow("piper dies of a signal") << QStringLiteral("crash") << real << VoiceSynthesisError::Kind::timeout
                                            << QStringLiteral("^Voice synthesis timed out$");
    // The file exists and is executable, but the interpreter in its first line does not, so
    // starting it fails with the system's "No such file" error.
    QTest::newRow("piper cannot be started") << QStringLiteral("bad interpreter") << real
                                             << VoiceSynthesisError::Kind::other << QStringLiteral("No such file");
    // Piper succeeds here but leaves something that is not a WAV. The real ffmpeg chooses its own
    // exit code, so any code from 1 up is accepted.
    QTest::newRow("ffmpeg cannot read the WAV") << QStringLiteral("garbage") << real
                                                << VoiceSynthesisError::Kind::conversionFailed
                                                << QStringLiteral("^FFmpeg conversion failed \\(exit code [1-9][0-9]*\\)$");
    QTest::newRow("ffmpeg exits 1") << QStringLiteral("speak") << QByteArray("#!/bin/sh\nexit 1\n")
                                    << VoiceSynthesisError::Kind::conversionFailed
                                    << QStringLiteral("^FFmpeg conversion failed \\(exit code 1\\)$");
    // exec replaces the shell with sleep under the same process id, so the id written just before
    // is that of the process that hangs and must be gone afterwards.
    QTest::newRow("ffmpeg stuck") << QStringLiteral("speak")
                                  << QByteArray("#!/bin/sh\necho $$ >>\"$HOME/ffmpeg.pids\"\nexec sleep 600\n")
                                  << VoiceSynthesisError::Kind::timeout << QStringLiteral("^Voice synthesis timed out$");
    QTest::newRow("ffmpeg cannot be started") << QStringLiteral("speak") << QByteArray("#!/nonexistent/interpreter\n")
                                              << VoiceSynthesisError::Kind::other << QStringLiteral("No such file");
}

// Sets up the failing step, runs one synthesis and compares kind and text.
void TestPiperTTSService::failingStepsAreNamed()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, ffmpegScript);
    QFETCH(VoiceSynthesisError::Kind, kind);
    QFETCH(QString, text);
    if (mode == u"bad interpreter") {
        // Truncating keeps the file's permissions, so it stays executable and the missing
        // interpreter is what fails, not the check for an executable piper.
        QFile piper(m_tools->piperPath());
        QVERIFY(piper.open(QIODevice::WriteOnly | QIODevice::Truncate));
        piper.write("#!/nonexistent/interpreter\n");
    } else {
        m_tools->setPiperMode(mode);
    }
    if (!ffmpegScript.isEmpty())
        QVERIFY(m_tools->replaceFfmpeg(ffmpegScript));
    PiperLimits limits;
    // Only a stuck ffmpeg has to meet the limit: a real one reading a bad WAV may take
    // longer than that to fail on a loaded machine.
    limits.conversion = kind == VoiceSynthesisError::Kind::timeout ? std::chrono::seconds(2) : std::chrono::seconds(120);
    limits.killGrace = std::chrono::milliseconds(500);
    PiperTTSService tts = service(limits);
    const SynthesisResult result = await(tts.synthesize(QStringLiteral("Something to say.")));
    QVERIFY(!result);
    QCOMPARE(result.error().kind(), kind);
    QVERIFY2(QRegularExpression(text).match(result.error().description()).hasMatch(),
             qPrintable(result.error().description()));
    // Rebuilding the error from its own exit status and comparing shows that the status is kept in
    // the error and that equality holds for it.
    if (kind == VoiceSynthesisError::Kind::conversionFailed)
        QCOMPARE(result.error(), VoiceSynthesisError::conversionFailed(result.error().exitStatus()));
    // A timed-out ffmpeg must not outlive the result. With no recorded ids there is nothing to
    // check and the loop passes.
    for (const qint64 pid : m_tools->ffmpegPids())
        QVERIFY(processGone(pid));
}

// Gives chunks as written in a reply and the exact text piper should receive for them.
void TestPiperTTSService::markdownIsNotReadAloud_data()
{
    QTest::addColumn<QString>("chunk");
    QTest::addColumn<QString>("spoken"); // empty: nothing is spoken
    // A link keeps its label and loses its target. A bare address vanishes together with the space
    // before it, while the full stop after it stays, so the sentence ends in "or."
    QTest::newRow("markers and an address")
        << QStringLiteral("**Good news**: the fix is in `~/.config`, see [the log](https://example.com/log) or "
                          "https://example.com/raw.")
        << QStringLiteral("Good news: the fix is in ~/.config, see the log or.");
    // The heading and quote marks go but the line break stays: 15 characters reach piper.
    QTest::newRow("a heading and a quote") << QStringLiteral("# Done\n> All green.")
                                           << QStringLiteral("Done\nAll green.");
    // A code block is dropped whole, which leaves nothing to say.
    QTest::newRow("only code") << QStringLiteral("```\nmake test\n```") << QString();
}

void TestPiperTTSService::markdownIsNotReadAloud()
{
    QFETCH(QString, chunk);
    QFETCH(QString, spoken);
    PiperTTSService tts = service();
    const SynthesisResult result = await(tts.synthesize(chunk));
    // A chunk with nothing left is an error of kind other, not an empty note, and piper is not
    // started for it.
    if (spoken.isEmpty()) {
        // The caller then shows the chunk as text.
        QCOMPARE(result, SynthesisResult(std::unexpected(VoiceSynthesisError::other(QStringLiteral("Nothing to speak")))));
        QVERIFY(m_tools->piperRuns().isEmpty());
        return;
    }
    if (!result)
        QFAIL(qPrintable(result.error().description()));
    // Compares the text itself, then the character count of the single run, so a chunk split over
    // several runs would fail.
    QCOMPARE(m_tools->lastPiperText(), spoken);
    QCOMPARE(m_tools->piperRuns().size(), 1);
    QCOMPARE(m_tools->piperRuns()[0].characters, int(spoken.size()));
}

// Puts a whole release folder where the single binary was and checks both that the locator finds
// it and that the service can speak with it.
void TestPiperTTSService::speaksWithPiperReleaseInPlace()
{
    // The release build loads its libraries from its own folder: it must be run there.
    QVERIFY(QFile::remove(m_tools->piperPath()));
    const QString toolsBin = QFileInfo(m_tools->piperPath()).absolutePath();
    const QString piper = FakeSpeechTools::placePiperRelease(toolsBin);
    QCOMPARE(piper, toolsBin + QStringLiteral("/piper/piper"));
    QCOMPARE(await(SpeechToolLocator::findPiper()), piper);

    // Dereferencing the lookup is allowed because the comparison above has already returned from
    // the test if nothing was found.
    PiperTTSService tts(*await(SpeechToolLocator::findPiper()), m_tools->piperModelPath());
    const SynthesisResult result = await(tts.synthesize(QStringLiteral("From the release folder.")));
    if (!result)
        QFAIL(qPrintable(result.error().description()));
    QCOMPARE(FakeSpeechTools::probeCodec(result->bytes), QStringLiteral("opus"));
}

// Piper never finishes in this mode, so the 2 s limit has to end it. One recorded run shows that a
// timeout is not retried, and the process must be gone by the time the result arrives.
void TestPiperTTSService::hangingPiperIsKilled()
{
    m_tools->setPiperMode(QStringLiteral("hang"));
    PiperLimits limits;
    limits.piper = std::chrono::seconds(2);
    limits.killGrace = std::chrono::milliseconds(500);
    PiperTTSService tts = service(limits);
    const SynthesisResult result = await(tts.synthesize(QStringLiteral("Never finished.")));
    QCOMPARE(result, SynthesisResult(std::unexpected(VoiceSynthesisError::timeout())));
    const auto runs = m_tools->piperRuns();
    QCOMPARE(runs.size(), 1);
    QVERIFY(processGone(runs[0].pid));
}

// A stop request ends a running piper, and the error is of kind other, which keeps it apart from a
// timeout.
void TestPiperTTSService::stopTokenEndsPiper()
{
    m_tools->setPiperMode(QStringLiteral("hang"));
    PiperTTSService tts = service();
    std::stop_source stop;
    // Stop once piper is running; its limit of 30 s is never reached.
    QTimer poll;
    // Waiting for the first recorded run makes sure the stop hits a running process rather than a
    // synthesis that has not started one. The timer fires while await() keeps the event loop
    // going; further requests after the first have no effect.
    connect(&poll, &QTimer::timeout, this, [&] {
        if (!m_tools->piperRuns().isEmpty())
            stop.request_stop();
    });
    poll.start(50);
    const SynthesisResult result = await(tts.synthesize(QStringLiteral("Cut short."), stop.get_token()));
    QVERIFY(!result);
    QCOMPARE(result.error().kind(), VoiceSynthesisError::Kind::other);
    const auto runs = m_tools->piperRuns();
    QCOMPARE(runs.size(), 1);
    QVERIFY(processGone(runs[0].pid));
}

void TestPiperTTSService::picksFfmpegAtCreation_data()
{
    QTest::addColumn<bool>("inToolsFolder");
    QTest::newRow("our tools folder") << true;
    QTest::newRow("none found") << false;
}

// Only reads what the constructor settled; nothing is synthesized. Without an ffmpeg in the tools
// folder the path falls back to the fixed system one.
void TestPiperTTSService::picksFfmpegAtCreation()
{
    QFETCH(bool, inToolsFolder);
    if (!inToolsFolder)
        QVERIFY(QFile::remove(m_tools->ffmpegPath()));
    const PiperTTSService tts = service();
    QCOMPARE(tts.ffmpegPath(), inToolsFolder ? m_tools->ffmpegPath() : QStringLiteral("/usr/bin/ffmpeg"));
    QCOMPARE(tts.piperBinary(), m_tools->piperPath());
    QCOMPARE(tts.modelPath(), m_tools->piperModelPath());
}

// Starts two syntheses on one service before waiting for either. The texts have 46 and 12
// characters, so notes of about 4.6 s and 1.2 s show that neither result was swapped or
// overwritten.
void TestPiperTTSService::concurrentSynthesesAreIndependent()
{
    PiperTTSService tts = service();
    const QString shortText = QStringLiteral("Short reply.");
    const QString longText = QStringLiteral("A much longer reply that takes a while to say.");
    auto first = tts.synthesize(longText);
    auto second = tts.synthesize(shortText);
    // Called while both are under way: stop() does not cancel a synthesis, which is the stop
    // token's job.
    await(tts.stop()); // returns at once and changes nothing
    const SynthesisResult longNote = await(std::move(first));
    const SynthesisResult shortNote = await(std::move(second));
    QVERIFY(longNote.has_value());
    QVERIFY(shortNote.has_value());
    QVERIFY(qAbs(FakeSpeechTools::probeDuration(longNote->bytes) - longText.size() / 10.0) < 0.2);
    QVERIFY(qAbs(FakeSpeechTools::probeDuration(shortNote->bytes) - shortText.size() / 10.0) < 0.2);

    const auto runs = m_tools->piperRuns();
    QCOMPARE(runs.size(), 2);
    // Two runs sharing one WAV path would overwrite each other. The order of the records is not
    // fixed, so only the difference is checked.
    QVERIFY(runs[0].arguments.value(3) != runs[1].arguments.value(3));
}

// Pins the wording of each error. Exit codes are printed as they are, negative ones included, and
// the text given to other() passes through unchanged.
void TestPiperTTSService::errorTexts()
{
    const QList<std::pair<VoiceSynthesisError, QString>> table{
        {VoiceSynthesisError::synthesisFailed(1), QStringLiteral("Piper synthesis failed (exit code 1)")},
        {VoiceSynthesisError::conversionFailed(-3), QStringLiteral("FFmpeg conversion failed (exit code -3)")},
        {VoiceSynthesisError::disabled(), QStringLiteral("Voice synthesis is disabled")},
        {VoiceSynthesisError::piperNotFound(), QStringLiteral("Piper binary not found")},
        {VoiceSynthesisError::modelNotFound(), QStringLiteral("Voice model not found")},
        {VoiceSynthesisError::modelSettingsUnusable(), QStringLiteral("Voice settings file unusable")},
        {VoiceSynthesisError::timeout(), QStringLiteral("Voice synthesis timed out")},
        {VoiceSynthesisError::other(QStringLiteral("No such file")), QStringLiteral("No such file")},
    };
    for (const auto &[error, text] : table)
        QCOMPARE(error.description(), text);
}

QTEST_GUILESS_MAIN(TestPiperTTSService)

#include "tst_PiperTTSService.moc"
