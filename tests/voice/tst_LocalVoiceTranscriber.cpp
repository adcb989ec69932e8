/*
 * Runs voice notes through LocalVoiceTranscriber with fake speech tools and checks the transcript
 * or error, the command line of the whisper-cli runs, the log and the files left behind.
 * initTestCase makes one real one-second note for all tests; init gives each test and each data
 * row its own home folder, tools and empty log, and cleanup looks for leftover temporary files
 * before removing them. A test first tells the fake how to behave, then waits for the
 * transcription, then reads the recorded runs. Where the format of the note matters, the real
 * ffmpeg makes the audio.
 */
#include "Tessivane/voice/LocalVoiceTranscriber.h"
#include "Tessivane/voice/VoiceLog.h"

#include "support/FakeModelHost.h"
#include "support/FakeSpeechTools.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <limits>
#include <csignal>
#include <sys/resource.h>

using namespace tessivane;
using namespace tessivane::test;

namespace {

// The last five of the ten stderr lines the failing fake prints. The log line and the final error
// both carry this shortened form, so the text has to change together with the fake's output.
const QString kGpuTail = QStringLiteral("ggml_gpu_init: device failure line 6\nggml_gpu_init: device failure line 7\n"
                                        "ggml_gpu_init: device failure line 8\nggml_gpu_init: device failure line 9\n"
                                        "ggml_gpu_init: device failure line 10");

// Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
// was not yet waited for still counts as existing, so a true answer means that it was also reaped.
// Any error other than ESRCH, such as a lack of permission, does not count as gone.
bool processGone(qint64 pid)
{
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

} // namespace

class TestLocalVoiceTranscriber : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void transcribesWithTrimmedText_data();
    void transcribesWithTrimmedText();
    void silenceIsNoSpeech_data();
    void silenceIsNoSpeech();
    void languageIsDetected();
    void failedGpuRunIsRetriedOnCpu_data();
    void failedGpuRunIsRetriedOnCpu();
    void cpuRetryAsksTheBuildAboutFlashAttention_data();
    void cpuRetryAsksTheBuildAboutFlashAttention();
    void refusedArgumentIsAFailure();
    void hangingRunIsKilledWithoutRetry();
    void longerNotesGetMoreTime_data();
    void longerNotesGetMoreTime();
    void missingPiecesStopEarly_data();
    void missingPiecesStopEarly();
    void notesOfEveryDeliveredKind_data();
    void notesOfEveryDeliveredKind();
    void otherAudioIsRefused_data();
    void otherAudioIsRefused();
    void disguisedPlaylistIsNotFollowed_data();
    void disguisedPlaylistIsNotFollowed();
    void conversionTrouble_data();
    void conversionTrouble();
    void stopEndsTheRun();
    void concurrentNotesUseTheirOwnFiles();
    void failedWriteLeavesNothing_data();
    void failedWriteLeavesNothing();
    void errorTail_data();
    void errorTail();

private:
    // Waits for the result before returning, so the local transcriber outlives its task. Each call
    // builds a new transcriber, which matters to the test that counts how often the build is
    // asked. A duration of zero means that the length is not known.
    TranscriptionResult transcribe(const QByteArray &audio, LocalTranscriberLimits limits = {},
                                   std::chrono::seconds duration = {})
    {
        const LocalVoiceTranscriber transcriber(QStringLiteral("small"), limits);
        return await(transcriber.transcribe(audio, {}, duration));
    }
    // Every core up to eight (whisper-cli would take four), the language detected.
    QStringList firstArguments(const QString &model, const QString &wav) const
    {
        // On 16 cores this expects 8 threads, on 6 cores 6.
        const int cores = std::min(QThread::idealThreadCount(), 8);
        // Tests depend on this order and count: they read the WAV path at index 3, and a run
        // without retry flags has exactly nine arguments.
        return {QStringLiteral("-m"), model, QStringLiteral("-f"), wav, QStringLiteral("--no-timestamps"),
                QStringLiteral("-t"), QString::number(cores), QStringLiteral("-l"), QStringLiteral("auto")};
    }

    // Made once and only read afterwards, because encoding it anew for each row would start ffmpeg
    // each time.
    QByteArray m_note;
    // The home folder is declared before the tools, which are set up inside it, so that it is also
    // destroyed after them.
    std::unique_ptr<ScopedHome> m_home;
    std::unique_ptr<FakeSpeechTools> m_tools;
    // Filled by the log sink that init installs; empty when the first whisper-cli run settled the
    // matter.
    QStringList m_log;
};

void TestLocalVoiceTranscriber::initTestCase()
{
    m_note = FakeSpeechTools::makeVoiceNote(1.0);
    QVERIFY2(!m_note.isEmpty(), "ffmpeg with libopus is needed");
    // Makes sure that the note really is Opus; a failure in this function ends the run before the
    // tests start.
    QCOMPARE(FakeSpeechTools::probeCodec(m_note), QStringLiteral("opus"));
}

void TestLocalVoiceTranscriber::init()
{
    // Assigning a new object here would build it before the old one is destroyed. cleanup
    // therefore resets both pointers, and each home folder is gone before the next is made.
    m_home = std::make_unique<ScopedHome>();
    m_tools = std::make_unique<FakeSpeechTools>(m_home->path());
    QVERIFY(m_tools->isValid());
    m_log.clear();
    VoiceLog::setSinkForTesting([this](const QString &line) { m_log << line; });
}

void TestLocalVoiceTranscriber::cleanup()
{
    // The sink captures this object and its log, so it is taken out first and cannot outlive the
    // test.
    VoiceLog::setSinkForTesting({});
    // Runs after each test and row, so the failing, stopped and timed out runs are held to the
    // same rule as the successful ones: no temporary file stays behind.
    if (m_tools)
        QCOMPARE(m_tools->leftoverTempFiles(), QStringList());
    m_tools.reset();
    m_home.reset();
}

void TestLocalVoiceTranscriber::transcribesWithTrimmedText_data()
{
    QTest::addColumn<QString>("printed");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("modelInSourceTree");
    QTest::addColumn<bool>("whisperInToolsFolder");
    QTest::newRow("spaces and final line feed")
        << QStringLiteral("   Hello there, how are you?  \n") << QStringLiteral("Hello there, how are you?") << false << false;
    // Only the two ends are trimmed. The space before "First" goes, the one before "Second" stays,
    // because it stands inside the text.
    QTest::newRow("segments keep their line breaks")
        << QStringLiteral("\n First segment.\n Second segment.\n\n") << QStringLiteral("First segment.\n Second segment.")
        << false << false;
    QTest::newRow("model only in the whisper.cpp tree")
        << QStringLiteral("From the tree model.") << QStringLiteral("From the tree model.") << true << false;
    // The setup accepts a whisper-cli there, so transcription must find it too.
    QTest::newRow("whisper-cli only in our tools folder")
        << QStringLiteral("From the tools folder.") << QStringLiteral("From the tools folder.") << false << true;
}

void TestLocalVoiceTranscriber::transcribesWithTrimmedText()
{
    QFETCH(QString, printed);
    QFETCH(QString, text);
    QFETCH(bool, modelInSourceTree);
    QFETCH(bool, whisperInToolsFolder);
    QString model = m_tools->whisperModelPath();
    if (modelInSourceTree) {
        const QString treeModel = m_home->path() + QStringLiteral("/.tessivane/whisper/whisper.cpp/models/ggml-small.bin");
        QVERIFY(QDir().mkpath(QFileInfo(treeModel).absolutePath()));
        // Moved and not copied, so the usual place is empty and the model can be found only in the
        // source tree. The expected command line below then has to name the new path.
        QVERIFY(QFile::rename(model, treeModel));
        model = treeModel;
    }
    if (whisperInToolsFolder)
        QVERIFY(QFile::rename(m_tools->whisperCliPath(), m_home->path() + QStringLiteral("/.tessivane/tools/bin/whisper-cli")));
    m_tools->setWhisperText(printed);

    QCOMPARE(transcribe(m_note), TranscriptionResult(VoiceTranscript{text}));

    const auto runs = m_tools->whisperRuns();
    QCOMPARE(runs.size(), 1);
    // Index 3 is the value after -f. The name is random, so it is checked by pattern here and then
    // put back into the expected arguments.
    const QString wav = runs[0].arguments.value(3);
    // A UUID in capital letters, which keeps notes transcribed at the same time apart.
    static const QRegularExpression wavName(QStringLiteral(
        "^voice-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.wav$"));
    QCOMPARE(QFileInfo(wav).absolutePath(), m_tools->tempDir());
    QVERIFY2(wavName.match(QFileInfo(wav).fileName()).hasMatch(), qPrintable(wav));
    QCOMPARE(runs[0].arguments, firstArguments(model, wav));
    QCOMPARE(runs[0].inputMode, QStringLiteral("600")); // a voice note is private
    // The log is for failed GPU runs, so a first run that succeeds writes nothing.
    QVERIFY(m_log.isEmpty());
}

void TestLocalVoiceTranscriber::silenceIsNoSpeech_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<std::optional<QString>>("printed"); // nullopt: what the fake makes of the note
    QTest::addColumn<QString>("text");                   // empty: no speech

    QTest::newRow("nothing printed") << QStringLiteral("silent") << std::optional<QString>() << QString();
    QTest::newRow("whisper.cpp's marker for a silent note")
        << QStringLiteral("text") << std::optional<QString>() << QString();
    // Each line consists of a marker alone, in square brackets or parentheses, so together they
    // still count as silence.
    QTest::newRow("several markers, brackets and parentheses")
        << QStringLiteral("text") << std::optional(QStringLiteral(" [ Silence ]\n (wind blowing)\n [MUSIC]\n"))
        << QString();
    // One word beside the marker makes the whole output speech, and the marker is then left in the
    // text.
    QTest::newRow("a marker beside words is speech")
        << QStringLiteral("text") << std::optional(QStringLiteral(" [BLANK_AUDIO] Call me back.\n"))
        << QStringLiteral("[BLANK_AUDIO] Call me back.");
    QTest::newRow("brackets inside a sentence are speech")
        << QStringLiteral("text") << std::optional(QStringLiteral(" Use the [draft] branch.\n"))
        << QStringLiteral("Use the [draft] branch.");
}

void TestLocalVoiceTranscriber::silenceIsNoSpeech()
{
    QFETCH(QString, mode);
    QFETCH(std::optional<QString>, printed);
    QFETCH(QString, text);
    m_tools->setWhisperMode(mode);
    m_tools->setWhisperText(printed);

    // Without a text to print, the note itself is made silent and the fake decides what to print
    // for it. With one, the note is audible and the given output alone decides.
    const TranscriptionResult result = transcribe(FakeSpeechTools::makeVoiceNote(1.0, !printed));
    if (text.isEmpty())
        QCOMPARE(result, TranscriptionResult(std::unexpected(TranscriptionError::noSpeechDetected())));
    else
        QCOMPARE(result, TranscriptionResult(VoiceTranscript{text}));
    QCOMPARE(m_tools->whisperRuns().size(), 1); // exit 0: no retry
}

void TestLocalVoiceTranscriber::languageIsDetected()
{
    // Read as English, a German note would come out as a marker or a bad translation.
    m_tools->setWhisperSpokenLanguage(QStringLiteral("de"));
    m_tools->setWhisperText(QStringLiteral(" Guten Morgen, wie geht es dir?\n"));
    QCOMPARE(transcribe(m_note), TranscriptionResult(VoiceTranscript{QStringLiteral("Guten Morgen, wie geht es dir?")}));
}

void TestLocalVoiceTranscriber::failedGpuRunIsRetriedOnCpu_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<std::optional<TranscriptionError>>("error"); // nullopt: the retry's text

    // The placeholder takes the exit status, or the signal number when the process was killed by
    // one. The last lines of stderr follow directly, so a quiet failure ends after the colon and
    // space.
    const QString gpu = QStringLiteral("[voice] whisper GPU attempt failed (code=%1), retrying without GPU. stderr: ");
    QTest::newRow("status 3 and ten stderr lines") << QStringLiteral("gpu-fail") << gpu.arg(3) + kGpuTail
                                                   << std::optional<TranscriptionError>();
    QTest::newRow("killed by a signal") << QStringLiteral("gpu-crash") << gpu.arg(SIGSEGV)
                                        << std::optional<TranscriptionError>();
    // When the second run fails too, its status and output become the error; the log still holds
    // one line, for the first run.
    QTest::newRow("both fail, quiet") << QStringLiteral("fail-quiet") << gpu.arg(1)
                                      << std::optional(TranscriptionError::whisperFailed(1, QString()));
    QTest::newRow("both fail, with output") << QStringLiteral("fail") << gpu.arg(3) + kGpuTail
                                            << std::optional(TranscriptionError::whisperFailed(3, kGpuTail));
}

// The fake's mode decides whether only the GPU run fails or both do. Any first run that ends in
// failure by itself, through a status or a signal, is followed by exactly one more run without the
// GPU.
void TestLocalVoiceTranscriber::failedGpuRunIsRetriedOnCpu()
{
    QFETCH(QString, mode);
    QFETCH(QString, logLine);
    QFETCH(std::optional<TranscriptionError>, error);
    m_tools->setWhisperMode(mode);

    const TranscriptionResult result = transcribe(m_note);
    if (error)
        QCOMPARE(result, TranscriptionResult(std::unexpected(*error)));
    else
        QCOMPARE(result, TranscriptionResult(VoiceTranscript{QStringLiteral("Hello from the voice note.")}));
    QCOMPARE(m_log, QStringList{logLine});

    const auto runs = m_tools->whisperRuns();
    QCOMPARE(runs.size(), 2);
    // The retry repeats the first command line, the same WAV path included, and only appends its
    // flags. The temporary file therefore has to live until the second run has ended.
    const QStringList retry = runs[0].arguments + QStringList{QStringLiteral("--no-gpu"), QStringLiteral("--no-flash-attn")};
    QCOMPARE(runs[1].arguments, retry);
    QCOMPARE(runs[0].arguments.size(), 9);
}

void TestLocalVoiceTranscriber::cpuRetryAsksTheBuildAboutFlashAttention_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QStringList>("retryFlags");
    // A build that does not know the flag would refuse the whole command line, so the retry has to
    // leave it out there.
    QTest::newRow("before 1.8: no --no-flash-attn") << QStringLiteral("1.7") << QStringList{QStringLiteral("--no-gpu")};
    QTest::newRow("1.8 knows it") << QStringLiteral("1.8")
                                  << QStringList{QStringLiteral("--no-gpu"), QStringLiteral("--no-flash-attn")};
}

void TestLocalVoiceTranscriber::cpuRetryAsksTheBuildAboutFlashAttention()
{
    QFETCH(QString, version);
    QFETCH(QStringList, retryFlags);
    m_tools->setWhisperVersion(version);
    m_tools->setWhisperMode(QStringLiteral("gpu-fail"));

    // Twice: the build is asked once, and a note that succeeds at once costs no question.
    const TranscriptionResult spoken = TranscriptionResult(VoiceTranscript{QStringLiteral("Hello from the voice note.")});
    // Each call uses a new transcriber, so the answer about the build has to be kept outside of
    // one. It still cannot be a single answer for the whole process, because the next row expects
    // a different one.
    QCOMPARE(transcribe(m_note), spoken);
    QCOMPARE(transcribe(m_note), spoken);
    m_tools->setWhisperMode(QStringLiteral("text"));
    QCOMPARE(transcribe(m_note), spoken);

    const auto runs = m_tools->whisperRuns();
    // Two runs for each of the two notes that fail on the GPU and one for the last note: indexes 0
    // and 2 are GPU runs, 1 and 3 their retries, and 4 succeeds at once.
    QCOMPARE(runs.size(), 5);
    QCOMPARE(runs[1].arguments, runs[0].arguments + retryFlags);
    QCOMPARE(runs[3].arguments, runs[2].arguments + retryFlags);
    QCOMPARE(m_tools->whisperHelpRuns(), 1);
}

void TestLocalVoiceTranscriber::refusedArgumentIsAFailure()
{
    // whisper-cli answers an argument it does not know with its usage and status 0,
    // having read no audio: that is no silent note.
    m_tools->setWhisperUnknownArguments({QStringLiteral("-l")});
    const TranscriptionResult result = transcribe(m_note);
    // The status is 0, so the failure can be told only from the output. Read by status alone, this
    // run would pass for a note without speech.
    const TranscriptionError refused = TranscriptionError::whisperFailed(0, QStringLiteral("error: unknown argument: -l"));
    QCOMPARE(result, TranscriptionResult(std::unexpected(refused)));
    QCOMPARE(result.error().description(), QStringLiteral("Whisper exited with code 0: error: unknown argument: -l"));
}

void TestLocalVoiceTranscriber::hangingRunIsKilledWithoutRetry()
{
    m_tools->setWhisperMode(QStringLiteral("hang"));
    LocalTranscriberLimits limits;
    limits.whisper = std::chrono::seconds(2);
    limits.killGrace = std::chrono::milliseconds(500);

    // Two seconds, and one for the second of audio.
    const TranscriptionResult result = transcribe(m_note, limits);
    // The status is -1 because the process did not end by itself, and the message takes the place
    // of its stderr. The seconds named are the whole allowance, 2 + 1, and not the base limit.
    QCOMPARE(result, TranscriptionResult(std::unexpected(
                         TranscriptionError::whisperFailed(-1, QStringLiteral("Timed out after 3 seconds")))));
    QCOMPARE(result.error().description(), QStringLiteral("Whisper exited with code -1: Timed out after 3 seconds"));
    const auto runs = m_tools->whisperRuns();
    // Unlike a crash, a timeout is not retried: a second run could take as long again. Nothing is
    // logged either, since the log line announces a retry.
    QCOMPARE(runs.size(), 1);
    QVERIFY(processGone(runs[0].pid));
    QVERIFY(m_log.isEmpty());
}

void TestLocalVoiceTranscriber::longerNotesGetMoreTime_data()
{
    QTest::addColumn<double>("seconds");  // the note's real length
    QTest::addColumn<qint64>("duration"); // as the sender's client states it, in seconds
    QTest::addColumn<QString>("timedOut"); // empty: transcribed

    // whisper-cli needs 2.5 s; the base limit in this test is 1 s, and each
    // second of audio, as measured, adds one: 31 s leaves a loaded machine room.
    QTest::newRow("a second per second of audio") << 30.0 << qint64(30) << QString();
    // Zero stands for a length the caller does not know. The measured 30 s give 1 + 30 = 31 s, the
    // same as in the row above.
    QTest::newRow("length unknown: measured") << 30.0 << qint64(0) << QString();
    // 1 + 1 = 2 s, which is less than the 2.5 s the fake needs.
    QTest::newRow("a 1-second note: 2 s") << 1.0 << qint64(1) << QStringLiteral("Timed out after 2 seconds");
    QTest::newRow("a stated hour is not taken on trust") << 1.0 << qint64(3600)
                                                          << QStringLiteral("Timed out after 2 seconds");
    // Adding this number to a limit would overflow; the measured second decides instead.
    QTest::newRow("a made-up length is bounded") << 1.0 << std::numeric_limits<qint64>::max()
                                                  << QStringLiteral("Timed out after 2 seconds");
}

void TestLocalVoiceTranscriber::longerNotesGetMoreTime()
{
    QFETCH(double, seconds);
    QFETCH(qint64, duration);
    QFETCH(QString, timedOut);
    // Lies between the two allowances, 2 s for the short note and 31 s for the long one, so the
    // outcome shows which length was used.
    m_tools->setWhisperDelay(2.5);
    LocalTranscriberLimits limits;
    limits.whisper = std::chrono::seconds(1);
    limits.killGrace = std::chrono::milliseconds(500);

    // The exact comparison is fine because the value comes unchanged from the same literal in the
    // table. It saves making the common note again.
    const QByteArray note = seconds == 1.0 ? m_note : FakeSpeechTools::makeVoiceNote(seconds);
    const TranscriptionResult result = transcribe(note, limits, std::chrono::seconds(duration));
    if (timedOut.isEmpty())
        QCOMPARE(result, TranscriptionResult(VoiceTranscript{QStringLiteral("Hello from the voice note.")}));
    else
        QCOMPARE(result, TranscriptionResult(std::unexpected(TranscriptionError::whisperFailed(-1, timedOut))));
    // One run in either case, as a timeout is not retried.
    QCOMPARE(m_tools->whisperRuns().size(), 1);
}

// The first column only selects a branch of the test, so its strings must match the ones compared
// there.
void TestLocalVoiceTranscriber::missingPiecesStopEarly_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("text");
    QTest::newRow("no model") << QStringLiteral("no model") << QStringLiteral("Whisper model 'small' not downloaded");
    QTest::newRow("no whisper-cli") << QStringLiteral("no whisper") << QStringLiteral("Local whisper binary not found");
    QTest::newRow("whisper-cli not executable")
        << QStringLiteral("whisper not executable") << QStringLiteral("Local whisper binary not found");
    QTest::newRow("no ffmpeg") << QStringLiteral("no ffmpeg")
                               << QStringLiteral("ffmpeg not found \u2014 required for voice conversion");
    QTest::newRow("audio ffmpeg cannot read") << QStringLiteral("broken audio")
                                              << QStringLiteral("Failed to convert audio to WAV");
}

// Takes away or damages one piece per row. Whichever piece is missing, the whisper-cli log has to
// stay empty, so the trouble is noticed before transcription starts.
void TestLocalVoiceTranscriber::missingPiecesStopEarly()
{
    QFETCH(QString, situation);
    QFETCH(QString, text);
    QByteArray audio = m_note;
    if (situation == u"no model")
        QVERIFY(QFile::remove(m_tools->whisperModelPath()));
    else if (situation == u"no whisper")
        QVERIFY(QFile::remove(m_tools->whisperCliPath()));
    else if (situation == u"whisper not executable")
        QVERIFY(QFile::setPermissions(m_tools->whisperCliPath(), QFile::ReadOwner | QFile::WriteOwner));
    else if (situation == u"no ffmpeg")
        QVERIFY(QFile::remove(m_tools->ffmpegPath()));
    else if (situation == u"broken audio")
        audio = QByteArray("OggS this is no voice note at all");

    const TranscriptionResult result = transcribe(audio);
    QVERIFY(!result);
    QCOMPARE(result.error().description(), text);
    QVERIFY(m_tools->whisperRuns().isEmpty());
}

// The Bot API's voice note is "an .OGG file encoded with OPUS, or in .MP3 format,
// or in .M4A format": each is converted by the real ffmpeg and transcribed.
void TestLocalVoiceTranscriber::notesOfEveryDeliveredKind_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("codec");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QString>("extension"); // of the note's temporary file
    QTest::newRow("Ogg/Opus") << "ogg" << "opus" << false << "ogg";
    QTest::newRow("MP3 behind an ID3 tag") << "mp3" << "mp3" << false << "mp3";
    // Without a tag the note can be recognised only by its first MPEG frame.
    QTest::newRow("MP3 opening with a frame") << "mp3-bare" << "mp3" << false << "mp3";
    // An index at the end can be read only by seeking, which a file allows and a pipe does not.
    QTest::newRow("M4A with its index at the end") << "m4a" << "aac" << false << "m4a";
    // Silence comes out as silence: the audio itself was decoded.
    QTest::newRow("silent MP3") << "mp3" << "mp3" << true << "mp3";
    QTest::newRow("silent M4A") << "m4a" << "aac" << true << "m4a";
}

void TestLocalVoiceTranscriber::notesOfEveryDeliveredKind()
{
    QFETCH(QString, kind);
    QFETCH(QString, codec);
    QFETCH(bool, silent);
    QFETCH(QString, extension);
    const QByteArray note = FakeSpeechTools::makeVoiceNote(1.0, silent, kind);
    QCOMPARE(FakeSpeechTools::probeCodec(note), codec);
    // The converter is watched: the real ffmpeg, with the command line logged.
    QVERIFY(m_tools->replaceFfmpeg("#!/bin/sh\nprintf '%s\\n' \"$@\" >>\"$HOME/ffmpeg.args\"\nexec '"
                                   + FakeSpeechTools::realFfmpeg().toUtf8() + "' \"$@\"\n"));
    m_tools->setWhisperText(QStringLiteral(" Call me back.\n"));

    const TranscriptionResult result = transcribe(note);
    // The text set above is expected only from an audible note; a silent one ends as no speech in
    // spite of it.
    if (silent)
        QCOMPARE(result, TranscriptionResult(std::unexpected(TranscriptionError::noSpeechDetected())));
    else
        QCOMPARE(result, TranscriptionResult(VoiceTranscript{QStringLiteral("Call me back.")}));
    QCOMPARE(m_tools->whisperRuns().size(), 1);

    QFile logged(m_home->path() + QStringLiteral("/ffmpeg.args"));
    QVERIFY(logged.open(QIODevice::ReadOnly));
    const QStringList arguments = QString::fromUtf8(logged.readAll()).split(u'\n', Qt::SkipEmptyParts);
    // ffmpeg applies options to the next file named, so these have to stand before -i. There they
    // allow only the file protocol for the input and fix its format instead of letting ffmpeg
    // guess. An M4A note is read as mp4, which is the name ffmpeg knows it by.
    QCOMPARE(arguments.mid(0, 5), (QStringList{"-y", "-protocol_whitelist", "file", "-f",
                                               kind == u"m4a" ? "mp4" : kind == u"ogg" ? "ogg" : "mp3"}));
    QCOMPARE(arguments.value(5), QStringLiteral("-i"));
    // Index 6 is the value after -i, the temporary file that holds the note as it was delivered.
    QCOMPARE(QFileInfo(arguments.value(6)).suffix(), extension);
}

// Anything that is not one of the three is refused before ffmpeg sees it.
void TestLocalVoiceTranscriber::otherAudioIsRefused_data()
{
    QTest::addColumn<QByteArray>("audio");
    QTest::addColumn<QString>("codec"); // what ffprobe makes of it; empty: nothing
    QTest::newRow("WAV") << FakeSpeechTools::makeVoiceNote(1.0, false, QStringLiteral("wav")) << "pcm_s16le";
    QTest::newRow("FLAC") << FakeSpeechTools::makeVoiceNote(1.0, false, QStringLiteral("flac")) << "flac";
    // Its sync looks like MPEG audio's, but its layer bits are those of no MP3.
    QTest::newRow("raw AAC (ADTS)") << FakeSpeechTools::makeVoiceNote(1.0, false, QStringLiteral("adts")) << "aac";
    QTest::newRow("text") << QByteArray("just some words") << "";
    QTest::newRow("empty") << QByteArray() << "";
    // The second byte, 0xf9, is 11111001 in binary: the sync goes on for three bits, then come
    // version 11 and layer 00, which the standard reserves. The length is given because a sync
    // alone must not be enough.
    QTest::newRow("a frame sync with a reserved layer") << QByteArray("\xff\xf9\x50\x80 and more", 13) << "";
    // In an MP4 file the box type stands at offset 4, after a four-byte size; here it starts at 7.
    // The length has to be given, as the text would otherwise end at the first zero byte.
    QTest::newRow("ftyp too late") << QByteArray("\0\0\0\0\0\x1c ftypM4A ", 16) << "";
}

void TestLocalVoiceTranscriber::otherAudioIsRefused()
{
    QFETCH(QByteArray, audio);
    QFETCH(QString, codec);
    // The files that are real audio are probed first, which shows that they are refused for their
    // kind and not for being damaged.
    if (!codec.isEmpty())
        QCOMPARE(FakeSpeechTools::probeCodec(audio), codec);
    // This ffmpeg would record its process ID before failing, so the empty list below proves that
    // it was not started at all.
    QVERIFY(m_tools->replaceFfmpeg("#!/bin/sh\necho $$ >>\"$HOME/ffmpeg.pids\"\nexit 1\n"));

    const TranscriptionResult result = transcribe(audio);
    QVERIFY(!result);
    QCOMPARE(result.error(), TranscriptionError::unsupportedAudioFormat());
    QCOMPARE(result.error().description(),
             QStringLiteral("Unsupported audio format: voice messages must be OGG, MP3 or M4A"));
    QVERIFY(m_tools->ffmpegPids().isEmpty());
    QVERIFY(m_tools->whisperRuns().isEmpty());
}

void TestLocalVoiceTranscriber::disguisedPlaylistIsNotFollowed_data()
{
    QTest::addColumn<bool>("overNetwork"); // else a file elsewhere on this computer
    QTest::addColumn<QByteArray>("disguise"); // put before the playlist
    QTest::newRow("local file") << false << QByteArray();
    QTest::newRow("loopback address") << true << QByteArray();
    // Behind the first bytes of each kind: the demuxer of that kind reads it, and
    // no demuxer of those reads a playlist.
    QTest::newRow("local file behind OggS") << false << QByteArray("OggS");
    QTest::newRow("loopback address behind OggS") << true << QByteArray("OggS");
    QTest::newRow("loopback address behind ID3") << true << QByteArray("ID3");
    // The literal is split because f is a hex digit: written together, the escape \x1c would
    // swallow the f of ftyp. The length of 12 keeps the leading zero bytes.
    QTest::newRow("loopback address behind ftyp") << true << QByteArray("\0\0\0\x1c" "ftypM4A ", 12);
}

void TestLocalVoiceTranscriber::disguisedPlaylistIsNotFollowed()
{
    QFETCH(bool, overNetwork);
    QFETCH(QByteArray, disguise);
    // A "voice note" that is a playlist naming other audio: read as one, the
    // transcript would be of whatever it points at.
    FakeModelHost host;
    QVERIFY(host.listen());
    // Both places hold a note that can be transcribed, so following the playlist would succeed and
    // show up as a transcript, a whisper-cli run or a request.
    host.serve(QStringLiteral("/segment.ogg"), HostedFile::bytes(m_note));
    const QString elsewhere = m_home->path() + QStringLiteral("/elsewhere.ogg");
    QFile file(elsewhere);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(m_note);
    // Closed before the transcription, so that another process would find the whole note there.
    file.close();
    const QString segment = overNetwork ? host.baseUrl() + QStringLiteral("/segment.ogg") : elsewhere;
    const QByteArray playlist =
        disguise + "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\n" + segment.toUtf8() + "\n#EXT-X-ENDLIST\n";

    const TranscriptionResult result = transcribe(playlist);
    // An error is required in all rows; a transcript would mean that the other audio had been
    // read.
    QVERIFY(!result);
    // A bare playlist is no audio at all; a disguised one is read as the audio it
    // claims to be, and is not.
    QCOMPARE(result.error().kind(), disguise.isEmpty() ? TranscriptionError::Kind::unsupportedAudioFormat
                                                       : TranscriptionError::Kind::ffmpegConversionFailed);
    QVERIFY(m_tools->whisperRuns().isEmpty());
    QCOMPARE(host.requestedPaths(), QStringList());
}

void TestLocalVoiceTranscriber::conversionTrouble_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("text"); // a prefix
    // The script notes its process ID and then becomes sleep, so the recorded ID is that of the
    // process to be killed. Its 600 s are far beyond the conversion limit of 2 s.
    QTest::newRow("ffmpeg stuck") << QByteArray("#!/bin/sh\necho $$ >>\"$HOME/ffmpeg.pids\"\nexec sleep 600\n")
                                  << QStringLiteral("Failed to convert audio to WAV");
    QTest::newRow("ffmpeg dies of a signal")
        << QByteArray("#!/bin/sh\necho $$ >>\"$HOME/ffmpeg.pids\"\nulimit -c 0\nkill -SEGV $$\n")
        << QStringLiteral("Failed to convert audio to WAV");
    // The script exists but its interpreter does not, so the system refuses to start it with "No
    // such file". This row records no process ID.
    QTest::newRow("ffmpeg cannot be started") << QByteArray("#!/nonexistent/interpreter\n") << QStringLiteral("No such file");
}

void TestLocalVoiceTranscriber::conversionTrouble()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, text);
    QVERIFY(m_tools->replaceFfmpeg(script));
    LocalTranscriberLimits limits;
    limits.conversion = std::chrono::seconds(2);
    limits.killGrace = std::chrono::milliseconds(500);

    const TranscriptionResult result = transcribe(m_note, limits);
    QVERIFY(!result);
    // The text is looked for anywhere in the description, which leaves room for words around the
    // system's message.
    QVERIFY2(result.error().description().contains(text), qPrintable(result.error().description()));
    // Checked right after the result, without waiting: the transcriber may answer only when the
    // converter is gone. The list is empty for the row that cannot start.
    for (const qint64 pid : m_tools->ffmpegPids())
        QVERIFY(processGone(pid));
    QVERIFY(m_tools->whisperRuns().isEmpty());
}

void TestLocalVoiceTranscriber::stopEndsTheRun()
{
    m_tools->setWhisperMode(QStringLiteral("hang"));
    const LocalVoiceTranscriber transcriber(QStringLiteral("small"));
    std::stop_source stop;
    // Stop once whisper-cli is running; the limit of 60 s is never reached.
    QTimer poll;
    // The timer fires only while the event loop runs, which it does during the wait below. Looking
    // for a recorded run makes sure that the stop meets a running process and not the conversion
    // before it; asking again on a later tick has no effect.
    connect(&poll, &QTimer::timeout, this, [&] {
        if (!m_tools->whisperRuns().isEmpty())
            stop.request_stop();
    });
    poll.start(50);
    const TranscriptionResult result = await(transcriber.transcribe(m_note, stop.get_token()));
    QVERIFY(!result);
    // A stop has its own kind of error, apart from a failed or timed out run.
    QCOMPARE(result.error().kind(), TranscriptionError::Kind::other);
    const auto runs = m_tools->whisperRuns();
    // A stopped run must not be taken for a GPU failure: there is no retry and no log line.
    QCOMPARE(runs.size(), 1);
    QVERIFY(processGone(runs[0].pid));
    QVERIFY(m_log.isEmpty());
}

void TestLocalVoiceTranscriber::concurrentNotesUseTheirOwnFiles()
{
    // Declared before both tasks so that it stays alive until they have ended.
    const LocalVoiceTranscriber transcriber(QStringLiteral("small"));
    auto first = transcriber.transcribe(m_note);
    auto second = transcriber.transcribe(FakeSpeechTools::makeVoiceNote(0.5));
    QVERIFY(await(std::move(first)).has_value());
    QVERIFY(await(std::move(second)).has_value());
    const auto runs = m_tools->whisperRuns();
    QCOMPARE(runs.size(), 2);
    // Only the difference between the paths is checked, so it does not matter which note reaches
    // whisper-cli first.
    QVERIFY(runs[0].arguments.value(3) != runs[1].arguments.value(3));
}

void TestLocalVoiceTranscriber::failedWriteLeavesNothing_data()
{
    QTest::addColumn<bool>("partway");
    QTest::newRow("temporary folder missing") << false;
    QTest::newRow("disk full partway") << true;
}

void TestLocalVoiceTranscriber::failedWriteLeavesNothing()
{
    QFETCH(bool, partway);
    // Copied before it is changed. The folder and the file size limit below belong to the whole
    // process, so both have to be put back for the tests that follow.
    QByteArray tmpdir = qgetenv("TMPDIR");
    rlimit previous{};
    if (partway) {
        // A file size limit makes the write stop short, as a full disk would.
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        // Writing past the limit raises SIGXFSZ, which would end the test program. Ignored, it
        // lets the write fail with an error that the transcriber can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = previous;
        // Only the soft limit is lowered. The hard limit stays, because an ordinary process could
        // not raise it again afterwards.
        small.rlim_cur = 4096;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    } else {
        // A folder that was not created, so the file cannot even be opened.
        qputenv("TMPDIR", tmpdir + "/missing");
    }
    // The extra 64 KiB take the note well past the 4096 bytes allowed. The start is still that of
    // an Ogg file, so the format check lets it through to the write.
    const TranscriptionResult result = transcribe(m_note + QByteArray(64 * 1024, 'x'));
    // Put back before the first check, because a failed QVERIFY returns at once and would leave
    // the change in force.
    if (partway) {
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, SIG_DFL);
    } else {
        qputenv("TMPDIR", tmpdir);
    }
    QVERIFY(!result);
    QCOMPARE(result.error().kind(), TranscriptionError::Kind::other);
    // Partway, the file did exist for a moment; it must be gone all the same.
    const QString expected = partway ? QStringLiteral("Could not write") : QStringLiteral("The temporary folder");
    // The start of the message tells the two cases apart: a folder that cannot be used and a file
    // that could not be written in full.
    QVERIFY2(result.error().description().startsWith(expected), qPrintable(result.error().description()));
    QVERIFY(m_tools->whisperRuns().isEmpty());
}

void TestLocalVoiceTranscriber::errorTail_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("tail");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("fewer than five, blank lines dropped") << QStringLiteral("\n\na\n\nb\n") << QStringLiteral("a\nb");
    // Blank lines are dropped before counting. Seven lines remain and the last five are 3 to 7;
    // counting the blank ones too would lose the 3 and the 4.
    QTest::newRow("last five of seven")
        << QStringLiteral("1\n2\n3\n\n4\n5\n6\n7\n\n") << QStringLiteral("3\n4\n5\n6\n7");
}

void TestLocalVoiceTranscriber::errorTail()
{
    QFETCH(QString, output);
    QFETCH(QString, tail);
    // Called on the class, without a transcriber or tools, since the result depends only on the
    // text given.
    QCOMPARE(LocalVoiceTranscriber::errorTail(output), tail);
}

// No window is needed, but the application object is: the timer in stopEndsTheRun depends on its
// event loop.
QTEST_GUILESS_MAIN(TestLocalVoiceTranscriber)

#include "tst_LocalVoiceTranscriber.moc"
