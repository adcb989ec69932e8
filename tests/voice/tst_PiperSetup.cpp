/*
 * Runs PiperSetup from lookup to finished download inside a made-up world: SpeechSetupFixture
 * supplies a home, a system folder, a bundle's helpers folder, fake piper programs and a local
 * file host. A test puts programs and files in place, tells the host what to serve, awaits run()
 * or findPiperBinary(), then compares messages, phases, requested paths and the files left on
 * disk. The fixture must be filled before the setup starts, since its answers depend on what
 * stands there at that moment. Fake pipers are steered through environment variables, which belong
 * to the whole process and so are cleared between tests.
 */
#include "Tessivane/voice/PiperSetup.h"
#include "Tessivane/voice/SpeechToolLocator.h"

#include "support/SpeechSetupFixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <csignal>

using namespace tessivane;
using namespace tessivane::test;

namespace {

// Path below the host's base address. The host is told to serve it and records it when asked, so
// one constant covers both sides of a request.
const QString kModelPath =
    QStringLiteral("/rhasspy/piper-voices/resolve/v1.0.0/en/en_US/libritts_r/medium/en_US-libritts_r-medium.onnx");
// Built from kModelPath, so it has to stay below it: constants in one source file are initialised
// in the order they are defined.
const QString kCompanionPath = kModelPath + QStringLiteral(".json");
// User-facing texts are compared whole, so a change of wording in the setup has to be made here
// too.
const QString kPiperMissing = QStringLiteral(
    "piper not found \u2014 unpack piper's Linux release (github.com/rhasspy/piper/releases) into ~/.tessivane/tools/bin/");
const QString kFfmpegMissing =
    QStringLiteral("ffmpeg not found. Install it with your package manager (sudo apt install ffmpeg).");
const QByteArray kCompanion = kPiperVoiceConfig;

// A file that is missing or can't be opened reads as empty. Comparing the result with content that
// isn't empty therefore also checks that the file exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Qt Test runs the private slots as tests and takes the rows for a test from the slot of the same
// name ending in _data. init() and cleanup() surround each row, not just each function, so rows
// share no files, requests or remembered state through m_world.
class TestPiperSetup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void constructionTouchesNothing();
    void findsPiperInOrder_data();
    void findsPiperInOrder();
    void runDownloadsModelThenCompanion_data();
    void runDownloadsModelThenCompanion();
    void fetchesOnlyWhatIsMissing_data();
    void fetchesOnlyWhatIsMissing();
    void cutDownloadsAreRefused_data();
    void cutDownloadsAreRefused();
    void speechPiperIsAskedOnce();
    void eventLoopRunsWhilePiperIsAsked();
    void unansweredQuestionIsAskedAgain_data();
    void unansweredQuestionIsAskedAgain();
    void helpersOfTheQuestionEnd();
    void piperMissingStopsRun_data();
    void piperMissingStopsRun();
    void ffmpegIsRequired_data();
    void ffmpegIsRequired();
    void modelFailureSkipsCompanion();
    void companionFailureKeepsModelAndIsFetchedNextRun();
    void cancelDuringDownload();
    void cancelWhilePiperIsAsked();
    void pageInPlaceOfTheModelIsRefused();
    void quitMidDownloadLeavesNoPart_data();
    void quitMidDownloadLeavesNoPart();
    void partsLeftByACrashGoAtTheNextStart();

private:
    // piper in the bundle, and ffmpeg where the system keeps it.
    void placePiper()
    {
        // The release layout goes into the bundle's helpers folder, the place that wins over the
        // system's piper in findsPiperInOrder_data().
        QVERIFY(!m_world->placePiperRelease(QStringLiteral("helpers/")).isEmpty());
        // run() stops in its first phase without ffmpeg, so the download tests need it in place
        // even though they make no sound.
        m_world->placeExecutable(QStringLiteral("system/ffmpeg"));
    }
    // "release:<folder>" piper's release layout in the folder, "bare-release:<folder>"
    // the same without its libraries, "mouse:<place>" Debian's gaming-mouse piper,
    // "file:<place>" a plain file, anything else the speech piper at that place.
    void place(const QString &entry)
    {
        // "release:helpers/" splits at index 7 into "release" and "helpers/". With no colon the
        // index is -1, so kind stays empty and mid(0) keeps the whole entry, which ends in the
        // last branch as a speech piper.
        const qsizetype colon = entry.indexOf(u':');
        const QString kind = colon < 0 ? QString() : entry.left(colon);
        const QString where = entry.mid(colon + 1);
        QString placed;
        if (kind == u"release")
            placed = m_world->placePiperRelease(where);
        else if (kind == u"bare-release")
            placed = m_world->placePiperRelease(where, false);
        else if (kind == u"mouse")
            placed = m_world->placeMouseConfigurator(where);
        else if (kind == u"file")
            placed = m_world->placeFile(where);
        else
            placed = m_world->placePiper(where);
        // A failed check returns from place() alone: the calling test is marked as failed but
        // still runs on. The entry is printed because a row may place several.
        QVERIFY2(!placed.isEmpty(), qPrintable(entry));
    }
    // Spelled out here instead of taken from PiperSetup, so that the location itself is under test
    // and not just compared with itself.
    QString modelFile() const
    {
        return m_world->home() + QStringLiteral("/.tessivane/piper/models/en_US-libritts_r-medium.onnx");
    }
    // On disk as on the host, the companion's name is the model's full name with ".json" added, so
    // the ".onnx" stays in it.
    QString companionFile() const { return modelFile() + QStringLiteral(".json"); }

    std::unique_ptr<SpeechSetupFixture> m_world;
};

void TestPiperSetup::init()
{
    // The fixture has to exist before a PiperSetup is made, because the setup takes its home,
    // helpers folder and host address from it.
    m_world = std::make_unique<SpeechSetupFixture>();
    QVERIFY(m_world->isValid());
}

void TestPiperSetup::cleanup()
{
    // Environment variables outlive the fixture. A test that fails halfway skips its own remaining
    // lines but not cleanup(), so a "hang" left set can't reach the next test's piper.
    qunsetenv("FAKE_PIPER_HELP");
    qunsetenv("FAKE_PIPER_HELP_GATE");
    // Dropped here and not left to init(): assigning a new fixture there would build it before
    // destroying the old one, and two worlds would overlap.
    m_world.reset();
}

// Making a setup, and asking it for paths and state, must leave the disk alone: a user who merely
// opens the wizard gets no folders.
void TestPiperSetup::constructionTouchesNothing()
{
    PiperSetup setup;
    QCOMPARE(setup.piperHome(), m_world->home() + QStringLiteral("/.tessivane/piper"));
    QCOMPARE(setup.modelsDir(), m_world->home() + QStringLiteral("/.tessivane/piper/models"));
    QCOMPARE(setup.modelFile(), modelFile());
    QCOMPARE(setup.modelJsonFile(), companionFile());
    QCOMPARE(setup.toolsBinDir(), m_world->home() + QStringLiteral("/.tessivane/tools/bin"));
    QCOMPARE(setup.bundleHelpersPath(), m_world->helpersDir());
    QCOMPARE(setup.phaseState(SetupPhase::setup), PhaseState::waiting());
    // modelUrl() is static and still yields the fixture host's address, which is what keeps the
    // downloads in these tests on the local host.
    QCOMPARE(PiperSetup::modelUrl().toString(), m_world->host().baseUrl() + kModelPath);
    QCOMPARE(PiperSetup::modelJsonUrl().toString(), m_world->host().baseUrl() + kCompanionPath);
    QVERIFY(!setup.isVoiceModelDownloaded());
    // Checked last, so it also covers the queries above, isVoiceModelDownloaded() among them.
    QVERIFY(!QFile::exists(m_world->home() + QStringLiteral("/.tessivane")));
}

void TestPiperSetup::findsPiperInOrder_data()
{
    // Entries are written in the form place() reads.
    QTest::addColumn<QStringList>("placed");
    QTest::addColumn<QStringList>("searchPath"); // the folders of PATH, as places
    // A place inside the fixture, turned into a full path by pathFor(). An empty string stands for
    // no piper at all.
    QTest::addColumn<QString>("found");

    QTest::newRow("bundle copy wins over the system's")
        << QStringList{"release:helpers/", "system/piper"} << QStringList{} << "helpers/piper/piper";
    QTest::newRow("only in the private venv") << QStringList{"home/.tessivane/piper/venv/bin/piper"} << QStringList{}
                                              << "home/.tessivane/piper/venv/bin/piper";
    // The loser is placed first here, so the order in which files were made can't explain the
    // result.
    QTest::newRow("venv before our tools folder")
        << QStringList{"home/.tessivane/tools/bin/piper", "home/.tessivane/piper/venv/bin/piper"} << QStringList{}
        << "home/.tessivane/piper/venv/bin/piper";
    QTest::newRow("our tools folder") << QStringList{"home/.tessivane/tools/bin/piper", "system/piper"}
                                      << QStringList{} << "home/.tessivane/tools/bin/piper";
    QTest::newRow("directly in Helpers is not the bundle's place")
        << QStringList{"helpers/piper-cli", "system/piper"} << QStringList{} << "system/piper";
    // The very place that wins in the first row; it differs in being a plain file that can't be
    // run.
    QTest::newRow("not executable") << QStringList{"file:helpers/piper/piper"} << QStringList{} << QString();
    QTest::newRow("nowhere") << QStringList{} << QStringList{} << QString();
    // Where Linux users put it.
    QTest::newRow("release unpacked into our tools folder")
        << QStringList{"release:home/.tessivane/tools/bin"} << QStringList{} << "home/.tessivane/tools/bin/piper/piper";
    // Same folder as the row before, where the program was found. Lacking its libraries it can't
    // answer, and a program that doesn't answer isn't taken for piper.
    QTest::newRow("release folder without its libraries does not start")
        << QStringList{"bare-release:home/.tessivane/tools/bin"} << QStringList{} << QString();
    QTest::newRow("~/.local/bin") << QStringList{"home/.local/bin/piper"} << QStringList{} << "home/.local/bin/piper";
    QTest::newRow("release folder in ~/.local/bin")
        << QStringList{"release:home/.local/bin"} << QStringList{} << "home/.local/bin/piper/piper";
    QTest::newRow("a folder of PATH") << QStringList{"home/apps/tts/piper"} << QStringList{"home/apps/tts"}
                                      << "home/apps/tts/piper";
    QTest::newRow("~/.local/bin before PATH, PATH in its order")
        << QStringList{"home/b/piper", "home/a/piper", "home/.local/bin/piper"} << QStringList{"home/b", "home/a"}
        << "home/.local/bin/piper";
    // PATH names b before a, while placing order and alphabet both favour a, so a result of b can
    // come from PATH's order alone.
    QTest::newRow("PATH in its order") << QStringList{"home/a/piper", "home/b/piper"} << QStringList{"home/b", "home/a"}
                                       << "home/b/piper";
    // Debian's piper package configures gaming mice.
    QTest::newRow("the mouse configurator is passed over")
        << QStringList{"mouse:system/piper", "home/.local/bin/piper"} << QStringList{} << "home/.local/bin/piper";
    QTest::newRow("only the mouse configurator") << QStringList{"mouse:system/piper"} << QStringList{} << QString();
}

void TestPiperSetup::findsPiperInOrder()
{
    QFETCH(QStringList, placed);
    QFETCH(QStringList, searchPath);
    QFETCH(QString, found);
    for (const QString &entry : placed)
        place(entry);
    // Set before the first lookup, which is the one that walks the folders of PATH.
    m_world->setSearchPath(searchPath);

    const PiperSetup setup;
    // Rows without a result need their own comparison: pathFor("") would give a path, not
    // std::nullopt.
    if (found.isEmpty())
        QCOMPARE(await(setup.findPiperBinary()), std::nullopt);
    else
        QCOMPARE(await(setup.findPiperBinary()), m_world->pathFor(found));
    // The setup and the locator must name the same program, or the wizard could approve one piper
    // while speech uses another.
    QCOMPARE(await(setup.findPiperBinary()), await(SpeechToolLocator::findPiper()));
}

// Asking means starting a program, so both a yes and a no are remembered, and the memory is shared
// between PiperSetup and SpeechToolLocator.
void TestPiperSetup::speechPiperIsAskedOnce()
{
    place(QStringLiteral("mouse:system/piper"));
    place(QStringLiteral("home/.local/bin/piper"));
    const PiperSetup setup;
    // Three rounds with three lookups each, nine in all, two through the setup and one through the
    // locator per round.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(await(setup.findPiperBinary()), m_world->pathFor(QStringLiteral("home/.local/bin/piper")));
        QCOMPARE(await(SpeechToolLocator::findPiper()), await(setup.findPiperBinary()));
    }
    // Nine lookups, one start of the speech piper.
    QCOMPARE(m_world->piperHelpRuns(), 1);
    QFile log(m_world->home() + QStringLiteral("/.fake-piper.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The mouse configurator leaves a line of its own in the log when it is started. One line
    // means that its refusal is remembered as well, not just the acceptance of the right piper.
    QCOMPARE(log.readAll().count("mouse pid="), 1);
}

void TestPiperSetup::eventLoopRunsWhilePiperIsAsked()
{
    place(QStringLiteral("home/.local/bin/piper"));
    // piper answers only once a timer of ours has run: a question that held up the
    // event loop would wait out its time limit and find nothing.
    const QString gate = m_world->home() + QStringLiteral("/help-gate");
    // Names the file the fake piper waits for before it answers --help.
    qputenv("FAKE_PIPER_HELP_GATE", gate.toUtf8());
    // Armed before the lookup but able to fire only while await() lets events through. Opening the
    // file for writing creates it, and its existence is enough. The path is captured by copy, so
    // the callback doesn't lean on this function's variables.
    QTimer::singleShot(200, [gate] {
        QFile file(gate);
        (void)file.open(QIODevice::WriteOnly);
    });
    const PiperSetup setup;
    QCOMPARE(await(setup.findPiperBinary()), m_world->pathFor(QStringLiteral("home/.local/bin/piper")));
    // One start shows that the first question was answered late, not given up and asked a second
    // time.
    QCOMPARE(m_world->piperHelpRuns(), 1);
}

void TestPiperSetup::unansweredQuestionIsAskedAgain_data()
{
    QTest::addColumn<QString>("firstAnswer"); // how the first --help goes
    QTest::newRow("crashed") << QStringLiteral("crash");
    QTest::newRow("failed") << QStringLiteral("fail");
    QTest::newRow("timed out") << QStringLiteral("hang");
}

// A crash, an error exit and a timeout all leave the question open. Were one of them remembered as
// a no, a piper that was just slow once would stay missing until the app restarts.
void TestPiperSetup::unansweredQuestionIsAskedAgain()
{
    QFETCH(QString, firstAnswer);
    place(QStringLiteral("home/.local/bin/piper"));
    qputenv("FAKE_PIPER_HELP", firstAnswer.toUtf8());
    const PiperSetup setup;
    // The "timed out" row waits here for the whole time limit of the question.
    QCOMPARE(await(setup.findPiperBinary()), std::nullopt);
    // No answer is no verdict: the next lookup asks again and finds it.
    qunsetenv("FAKE_PIPER_HELP");
    QCOMPARE(await(setup.findPiperBinary()), m_world->pathFor(QStringLiteral("home/.local/bin/piper")));
    // One unanswered run plus one good one makes 2. The lookup after this adds none, so the count
    // stays at 2.
    QCOMPARE(m_world->piperHelpRuns(), 2);
    // A clean answer is remembered.
    QCOMPARE(await(setup.findPiperBinary()), m_world->pathFor(QStringLiteral("home/.local/bin/piper")));
    QCOMPARE(m_world->piperHelpRuns(), 2);
}

void TestPiperSetup::helpersOfTheQuestionEnd()
{
    // A wrapper script around piper that leaves a helper running after --help.
    place(QStringLiteral("home/.local/bin/piper"));
    // The fake piper starts a child that outlives its answer and writes the child's process id to
    // a file beside its log.
    qputenv("FAKE_PIPER_HELP", "leave-child");
    const PiperSetup setup;
    QCOMPARE(await(setup.findPiperBinary()), m_world->pathFor(QStringLiteral("home/.local/bin/piper")));
    QFile children(m_world->home() + QStringLiteral("/.fake-piper.log.children"));
    // The id may be written a moment after piper has answered, so the file is waited for until it
    // holds something.
    QTRY_VERIFY(children.exists() && children.size() > 0);
    QVERIFY(children.open(QIODevice::ReadOnly));
    const qint64 helper = children.readAll().trimmed().toLongLong();
    // Text that is no number converts to 0, and kill() with 0 addresses the test's own process
    // group, so the check below would wait for the wrong processes.
    QVERIFY(helper > 0);
    // Signal 0 delivers nothing and just reports whether the process can be signalled; a result
    // other than 0 means it is gone. A child that has ended still counts until it is reaped, hence
    // the polling for up to 10 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(::kill(pid_t(helper), 0) != 0, 10000);
}

void TestPiperSetup::runDownloadsModelThenCompanion_data()
{
    QTest::addColumn<HostedFile::Framing>("framing");
    QTest::addColumn<std::int64_t>("size");
    // The total in the progress text, in units of 1048576 bytes rounded down: 71250000 gives 67
    // and 75000000 gives 71.
    QTest::addColumn<QString>("totalText");
    // The least a whole voice holds: its size hint less 5 per cent.
    QTest::newRow("lengths announced") << HostedFile::Framing::ContentLength << PiperSetup::kModelMinBytes
                                       << QStringLiteral("67 MB");
    // A whole model is as big as the hint says, near enough, and is kept.
    QTest::newRow("no lengths: measured against the hint")
        << HostedFile::Framing::Chunked << std::int64_t(75'000'000) << QStringLiteral("71 MB");
}

// The full path of a first run: both files are missing, and messages, progress values, requests
// and contents are all followed to the end.
void TestPiperSetup::runDownloadsModelThenCompanion()
{
    QFETCH(HostedFile::Framing, framing);
    QFETCH(std::int64_t, size);
    QFETCH(QString, totalText);

    placePiper();
    HostedFile model = HostedFile::generated(size, framing);
    // Both rows are above ten million bytes and go out in 1 MiB chunks, which keeps the number of
    // writes low.
    model.chunkSize = size > 10'000'000 ? 1024 * 1024 : 128 * 1024;
    m_world->host().serve(kModelPath, model);
    m_world->host().serve(kCompanionPath, HostedFile::bytes(kCompanion, framing));

    PiperSetup setup;
    MessageRecorder messages(&setup);
    QList<double> progress;
    // The signal is used as a mere notice; the value is read from the setup at that moment, so the
    // list shows what a progress bar would have shown.
    connect(&setup, &SpeechSetupFlow::overallProgressChanged, this, [&] { progress << setup.overallProgress(); });
    await(setup.run());

    const QStringList shown = messages.distinct();
    QCOMPARE(shown.mid(0, 3), (QStringList{"Verifying piper...", "Piper verified", "Downloading voice model..."}));
    // arg() replaces both %1 at once, giving for example "Downloading... 67 / 67 MB".
    const QString whole = QStringLiteral("Downloading... %1 / %1 MB").arg(size / 1048576);
    QCOMPARE(shown.mid(shown.size() - 3), (QStringList{whole, "Voice model downloaded", "Piper TTS is ready!"}));
    const QRegularExpression progressText(QStringLiteral("^Downloading\\.\\.\\. [0-9]+ / ") + totalText + u'$');
    // Leaves out the three opening messages and the three closing ones. What remains are progress
    // texts short of the whole, and at least one must have been shown.
    const QStringList downloading = shown.mid(3, shown.size() - 6);
    QVERIFY(!downloading.isEmpty());
    for (const QString &text : downloading)
        QVERIFY2(progressText.match(text).hasMatch(), qPrintable(text));

    // 0 -> 0.05 -> rising to 0.05 + 0.95 * 0.95 while the model arrives, held there
    // while the companion downloads, then 1.0.
    const double modelDone = 0.05 + 0.95 * 0.95;
    QCOMPARE(progress.first(), 0.0);
    QVERIFY(progress.contains(0.05));
    QCOMPARE(progress.last(), 1.0);
    // The value just before 1.0 is the one reached with the model, so the companion's download
    // moved nothing.
    QVERIFY(qFuzzyCompare(progress[progress.size() - 2], modelDone));
    // Stops before the last entry, which is 1.0 and lies above modelDone by design. The small
    // margin allows for rounding in the sum.
    for (qsizetype i = 1; i + 1 < progress.size(); ++i) {
        QVERIFY(progress[i] >= progress[i - 1]);
        QVERIFY(progress[i] <= modelDone + 1e-9);
    }

    QVERIFY(setup.isComplete());
    // The order counts as well as the set: model first, companion second, each asked for once.
    QCOMPARE(m_world->host().requestedPaths(), (QStringList{kModelPath, kCompanionPath}));
    QCOMPARE(readFile(modelFile()), FakeModelHost::generatedContent(size));
    QCOMPARE(readFile(companionFile()), kCompanion);
    QVERIFY(setup.isVoiceModelDownloaded());
}

void TestPiperSetup::fetchesOnlyWhatIsMissing_data()
{
    // Each file on disk: "whole", "short" (the model at half its size, the companion
    // cut inside its JSON) or "" (missing).
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("companion");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QStringList>("messages"); // besides the model's progress texts

    // The same texts are expected whichever of the two files is fetched, since the companion alone
    // also runs under "Downloading voice model...".
    const QStringList fetched{"Verifying piper...", "Piper verified", "Downloading voice model...",
                              "Voice model downloaded", "Piper TTS is ready!"};
    QTest::newRow("both on disk") << "whole" << "whole" << QStringList{}
                                  << QStringList{"Verifying piper...", "Piper verified", "Verifying voice model...",
                                                 "Voice model already downloaded", "Piper TTS is ready!"};
    QTest::newRow("companion missing") << "whole" << "" << QStringList{kCompanionPath} << fetched;
    QTest::newRow("model missing") << "" << "whole" << QStringList{kModelPath} << fetched;
    QTest::newRow("model cut short") << "short" << "whole" << QStringList{kModelPath} << fetched;
    QTest::newRow("companion cut short") << "whole" << "short" << QStringList{kCompanionPath} << fetched;
}

void TestPiperSetup::fetchesOnlyWhatIsMissing()
{
    QFETCH(QString, model);
    QFETCH(QString, companion);
    QFETCH(QStringList, requests);
    QFETCH(QStringList, messages);

    placePiper();
    const QString modelPlace = QStringLiteral("home/.tessivane/piper/models/en_US-libritts_r-medium.onnx");
    const QString companionPlace = modelPlace + QStringLiteral(".json");
    // An empty value matches neither branch and leaves the file missing; the companion below is
    // handled the same way.
    if (model == u"whole")
        QVERIFY(!m_world->placeModel(modelPlace).isEmpty());
    else if (model == u"short")
        QVERIFY(!m_world->placeModel(modelPlace, 39'300'000).isEmpty());
    if (companion == u"whole")
        m_world->placeFile(companionPlace, kPiperVoiceConfig);
    else if (companion == u"short")
        m_world->placeFile(companionPlace, kCompanion.left(kCompanion.size() / 2));
    // QFileInfo gives 0 for a missing file. The value is compared later just for the row sets
    // where the model was whole.
    const qint64 oldModelSize = QFileInfo(modelFile()).size();
    // 71250000 bytes, against 39300000 for the short model, so the size alone tells a fetched file
    // from the one it replaced.
    HostedFile newVoice = HostedFile::generated(PiperSetup::kModelMinBytes);
    newVoice.chunkSize = 1024 * 1024;
    m_world->host().serve(kModelPath, newVoice);
    m_world->host().serve(kCompanionPath, HostedFile::bytes(kCompanion));

    PiperSetup setup;
    // Known before any run: one whole file of the two is not enough, and a short one counts as
    // missing.
    QCOMPARE(setup.isVoiceModelDownloaded(), model == u"whole" && companion == u"whole");
    MessageRecorder recorder(&setup);
    await(setup.run());

    // The model's progress is shown against its announced size, up to the whole
    // of it; the companion's is not shown.
    QStringList shown = recorder.distinct();
    QStringList progress;
    static const QRegularExpression progressText(QStringLiteral("^Downloading\\.\\.\\. [0-9]+ / 67 MB$"));
    for (const QString &text : shown) {
        if (text.startsWith(QLatin1String("Downloading... ")))
            progress << text;
    }
    // How many progress texts appear depends on timing, so they are taken out and checked by
    // pattern, and the rest can be compared as an exact list.
    shown.removeIf([](const QString &text) { return text.startsWith(QLatin1String("Downloading... ")); });
    QCOMPARE(shown, messages);
    // Progress appears exactly when the model is requested; a run that fetches just the companion
    // shows none.
    QCOMPARE(progress.isEmpty(), !requests.contains(kModelPath));
    for (const QString &text : progress)
        QVERIFY2(progressText.match(text).hasMatch(), qPrintable(text));
    if (!progress.isEmpty())
        QCOMPARE(progress.last(), QStringLiteral("Downloading... 67 / 67 MB"));
    QCOMPARE(m_world->host().requestedPaths(), requests);
    QVERIFY(setup.isComplete());
    QCOMPARE(setup.overallProgress(), 1.0);
    // A whole model must survive the run untouched, while a missing or short one ends up at the
    // size the host served.
    if (model == u"whole")
        QCOMPARE(QFileInfo(modelFile()).size(), oldModelSize);
    else
        QCOMPARE(QFileInfo(modelFile()).size(), PiperSetup::kModelMinBytes);
    QCOMPARE(readFile(companionFile()), kCompanion);
}

// A body sent without a length ends as a cut connection does: one short of what
// the setup knows the file holds is refused, and nothing of it is kept.
void TestPiperSetup::cutDownloadsAreRefused_data()
{
    QTest::addColumn<QString>("cut"); // "model", "companion", or "error": a host's JSON error in its place
    QTest::addColumn<HostedFile::Framing>("framing");
    QTest::addColumn<QString>("message");
    // With no length announced, the total is the setup's own size hint: 37500000 bytes arrived,
    // half of the 75000000 expected.
    const QString modelCut = QStringLiteral("Download failed: The download ended after 37500000 of 75000000 bytes.");
    const QString companionCut = QStringLiteral("Download failed: The voice model's settings file "
                                                "(en_US-libritts_r-medium.onnx.json) arrived cut short or holds no "
                                                "voice settings.");
    QTest::newRow("model, connection closed halfway") << "model" << HostedFile::Framing::CloseDelimited << modelCut;
    QTest::newRow("model, chunked body ended halfway") << "model" << HostedFile::Framing::Chunked << modelCut;
    QTest::newRow("companion, connection closed inside its JSON")
        << "companion" << HostedFile::Framing::CloseDelimited << companionCut;
    // A host that answers 200 with its own error: JSON, but no voice piper could load.
    QTest::newRow("companion, a host's JSON error") << "error" << HostedFile::Framing::ContentLength << companionCut;
}

void TestPiperSetup::cutDownloadsAreRefused()
{
    QFETCH(QString, cut);
    QFETCH(HostedFile::Framing, framing);
    QFETCH(QString, message);
    placePiper();
    if (cut == u"model") {
        // Both framings used for this case announce no total, so the network layer sees a normal
        // end and the setup has to notice the shortage by itself.
        HostedFile half = HostedFile::generated(37'500'000, framing);
        half.chunkSize = 1024 * 1024;
        m_world->host().serve(kModelPath, half);
    } else {
        // The model has to arrive whole in the companion's rows, or the run would end before the
        // companion is requested.
        HostedFile whole = HostedFile::generated(PiperSetup::kModelMinBytes);
        whole.chunkSize = 1024 * 1024;
        m_world->host().serve(kModelPath, whole);
    }
    // Ten bytes end inside the JSON, whereas the error object parses well and has to be refused
    // for what it lacks.
    const QByteArray companion = cut == u"companion" ? kCompanion.left(10)
                                 : cut == u"error"   ? QByteArray(R"({"error":"Entry not found"})")
                                                     : kCompanion;
    m_world->host().serve(kCompanionPath, HostedFile::bytes(companion, framing));

    PiperSetup setup;
    await(setup.run());

    QVERIFY(setup.hasError());
    QVERIFY(!setup.isComplete());
    QCOMPARE(setup.errorMessage(), message);
    QCOMPARE(setup.phaseState(SetupPhase::download), PhaseState::error(message));
    QVERIFY(!setup.isVoiceModelDownloaded());
    QVERIFY(!QFile::exists(companionFile()));
    QVERIFY(!QFile::exists(companionFile() + QStringLiteral(".part")));
    QVERIFY(!QFile::exists(modelFile() + QStringLiteral(".part")));
    // The companion's rows skip this part, because there the model was fetched whole before the
    // refusal.
    if (cut == u"model") {
        QVERIFY(!QFile::exists(modelFile()));
        QCOMPARE(m_world->host().requestedPaths(), QStringList{kModelPath});
    }
    // The host learns of a closed connection through the event loop, so the count is polled.
    QTRY_COMPARE(m_world->host().openConnections(), 0);
}

void TestPiperSetup::piperMissingStopsRun_data()
{
    QTest::addColumn<QStringList>("placed");
    QTest::newRow("nowhere") << QStringList{};
    QTest::newRow("only Debian's mouse configurator") << QStringList{"mouse:system/piper"};
    QTest::newRow("a release folder missing its libraries") << QStringList{"bare-release:home/.tessivane/tools/bin"};
}

void TestPiperSetup::piperMissingStopsRun()
{
    QFETCH(QStringList, placed);
    for (const QString &entry : placed)
        place(entry);
    // Something is on offer, so a run that went on without piper would show up in the requested
    // paths.
    m_world->host().serve(kModelPath, HostedFile::bytes("voice"));
    PiperSetup setup;
    await(setup.run());

    QVERIFY(setup.hasError());
    QVERIFY(!setup.isRunning());
    QVERIFY(!setup.isComplete());
    QCOMPARE(setup.errorMessage(), kPiperMissing);
    // The same text has to reach the error, the current message and the phase, as each can be
    // shown on its own.
    QCOMPARE(setup.currentMessage(), kPiperMissing);
    QCOMPARE(setup.phaseState(SetupPhase::setup), PhaseState::error(kPiperMissing));
    QCOMPARE(setup.phaseState(SetupPhase::download), PhaseState::waiting());
    // Finding piper is part of the first phase, so its failure earns none of that phase's 0.05.
    QCOMPARE(setup.overallProgress(), 0.0);
    QVERIFY(m_world->host().requestedPaths().isEmpty());
}

// Spoken replies are piper's WAV made into an Opus note by ffmpeg: without it the
// setup is not ready, whatever transcription method the user picked.
void TestPiperSetup::ffmpegIsRequired_data()
{
    QTest::addColumn<QStringList>("placed");
    QTest::addColumn<bool>("ready");
    QTest::newRow("PATH without ffmpeg") << QStringList{} << false;
    QTest::newRow("ffmpeg not executable") << QStringList{"file:system/ffmpeg"} << false;
    QTest::newRow("ffmpeg on PATH") << QStringList{"home/bin/ffmpeg"} << true;
    QTest::newRow("ffmpeg in our tools folder") << QStringList{"home/.tessivane/tools/bin/ffmpeg"} << true;
}

void TestPiperSetup::ffmpegIsRequired()
{
    QFETCH(QStringList, placed);
    QFETCH(bool, ready);
    // piper on PATH, as Linux users install it.
    place(QStringLiteral("home/bin/piper"));
    m_world->setSearchPath({QStringLiteral("home/bin")});
    // Entries without "file:" can't go through place(), which would put a fake piper at the place
    // meant for ffmpeg.
    for (const QString &entry : placed) {
        if (entry.startsWith(QLatin1String("file:")))
            place(entry);
        else
            m_world->placeExecutable(entry);
    }
    HostedFile voice = HostedFile::generated(PiperSetup::kModelMinBytes);
    voice.chunkSize = 1024 * 1024;
    m_world->host().serve(kModelPath, voice);
    m_world->host().serve(kCompanionPath, HostedFile::bytes(kCompanion));

    PiperSetup setup;
    MessageRecorder messages(&setup);
    await(setup.run());

    if (ready) {
        QVERIFY(setup.isComplete());
        QCOMPARE(setup.currentMessage(), QStringLiteral("Piper TTS is ready!"));
        // Rows marked ready hold exactly one entry, so constFirst() is the ffmpeg expected to be
        // found.
        QCOMPARE(setup.findFfmpeg(), m_world->pathFor(placed.constFirst()));
        return;
    }
    // "Piper verified" is missing although piper is there: the phase reports success after both
    // programs are found, not after the first.
    QCOMPARE(messages.distinct(), (QStringList{"Verifying piper...", kFfmpegMissing}));
    QVERIFY(setup.hasError());
    QVERIFY(!setup.isComplete());
    QVERIFY(!setup.isRunning());
    QCOMPARE(setup.errorMessage(), kFfmpegMissing);
    QCOMPARE(setup.phaseState(SetupPhase::setup), PhaseState::error(kFfmpegMissing));
    QCOMPARE(setup.phaseState(SetupPhase::download), PhaseState::waiting());
    QCOMPARE(setup.overallProgress(), 0.0);
    // ffmpeg is checked before any download, so a user without it doesn't fetch some 70 MB first.
    QVERIFY(m_world->host().requestedPaths().isEmpty());
    QCOMPARE(setup.findFfmpeg(), std::nullopt);
}

void TestPiperSetup::modelFailureSkipsCompanion()
{
    placePiper();
    m_world->placeFile(QStringLiteral("home/.tessivane/piper/models/keep.txt"), "x");
    m_world->host().serve(kModelPath, HostedFile::error(404, "Entry not found"));
    // The companion is on offer, so its absence from the requests below comes from the run
    // stopping at the model.
    m_world->host().serve(kCompanionPath, HostedFile::bytes(kCompanion));

    PiperSetup setup;
    await(setup.run());

    QCOMPARE(setup.errorMessage(), QStringLiteral("Download failed: The server answered with HTTP status 404."));
    QCOMPARE(setup.phaseState(SetupPhase::download), PhaseState::error(setup.errorMessage()));
    // A failed download leaves the finished first phase as done, and the error sits on the
    // download phase alone.
    QCOMPARE(setup.phaseState(SetupPhase::setup), PhaseState::done());
    QCOMPARE(m_world->host().requestedPaths(), QStringList{kModelPath});
    QVERIFY(!QFile::exists(modelFile()));
    QVERIFY(!QFile::exists(companionFile()));
}

// The two files are kept independently: a model that arrived whole isn't thrown away, nor fetched
// again, because its small companion failed.
void TestPiperSetup::companionFailureKeepsModelAndIsFetchedNextRun()
{
    placePiper();
    m_world->host().serve(kModelPath, HostedFile::generated(75'000'000));
    HostedFile dropped = HostedFile::bytes(kCompanion);
    // The host breaks the connection off after 5 bytes of the companion.
    dropped.dropAfter = 5;
    m_world->host().serve(kCompanionPath, dropped);

    PiperSetup setup;
    await(setup.run());
    QVERIFY(setup.hasError());
    QVERIFY(setup.errorMessage().startsWith(QStringLiteral("Download failed: ")));
    QVERIFY(QFile::exists(modelFile()));
    QVERIFY(!QFile::exists(companionFile()));
    QVERIFY(!setup.isVoiceModelDownloaded());

    // Replaces the dropped reply for the same path. The same setup object is then run again, so an
    // earlier error must not block a new run.
    m_world->host().serve(kCompanionPath, HostedFile::bytes(kCompanion));
    await(setup.run());
    QVERIFY(setup.isComplete());
    // One request for the model over both runs and two for the companion, the second from the
    // retry.
    QCOMPARE(m_world->host().requestedPaths(), (QStringList{kModelPath, kCompanionPath, kCompanionPath}));
    QCOMPARE(readFile(companionFile()), kCompanion);
    QVERIFY(setup.isVoiceModelDownloaded());
}

void TestPiperSetup::cancelWhilePiperIsAsked()
{
    place(QStringLiteral("home/.local/bin/piper"));
    qputenv("FAKE_PIPER_HELP", "hang");
    PiperSetup setup;
    std::stop_source stop;
    // A QCoro task starts running when it is called, up to its first suspension, so the run is
    // under way before it is awaited.
    QCoro::Task<> running = setup.run(stop.get_token());
    // Waits until piper has been started; a stop requested sooner would test a cancel before the
    // question instead of during it.
    QTRY_COMPARE(m_world->piperHelpRuns(), 1);
    stop.request_stop();
    await(std::move(running));
    // Not "not found": the question was never answered.
    QCOMPARE(setup.errorMessage(), QStringLiteral("Verifying piper was cancelled."));
    QVERIFY(m_world->host().requestedPaths().isEmpty());
}

void TestPiperSetup::cancelDuringDownload()
{
    placePiper();
    HostedFile held = HostedFile::generated(PiperSetup::kModelMinBytes);
    // 1100000 / 1048576 is a little over 1, so the text waited for below reads 1 MB and stays
    // there while the host holds the rest.
    held.pauseAfter = 1'100'000;
    m_world->host().serve(kModelPath, held);
    m_world->host().serve(kCompanionPath, HostedFile::bytes(kCompanion));

    PiperSetup setup;
    std::stop_source stop;
    QCoro::Task<> running = setup.run(stop.get_token());
    QTRY_COMPARE(m_world->host().pausedTransfers(), 1);
    // The host having sent the bytes doesn't mean the setup has read them, hence a second wait, on
    // the setup's own message.
    QTRY_COMPARE(setup.currentMessage(), QStringLiteral("Downloading... 1 / 67 MB"));
    stop.request_stop();
    // The cancelled run still has to finish normally; without this the checks below could come
    // before it has tidied up.
    await(std::move(running));

    QCOMPARE(setup.errorMessage(), QStringLiteral("Download failed: The download was cancelled."));
    QCOMPARE(setup.currentMessage(), setup.errorMessage());
    QCOMPARE(m_world->host().requestedPaths(), QStringList{kModelPath});
    QVERIFY(!QFile::exists(modelFile()));
    QVERIFY(!QFile::exists(modelFile() + QStringLiteral(".part")));
    QTRY_COMPARE(m_world->host().openConnections(), 0);
}

// A host answering 200 with a page of its own (a sign-in wall, an error page)
// announces that page's length: no voice model is that small, so none is kept.
void TestPiperSetup::pageInPlaceOfTheModelIsRefused()
{
    placePiper();
    m_world->host().serve(kModelPath, HostedFile::bytes("<html><body>Please sign in to continue.</body></html>\n"));
    m_world->host().serve(kCompanionPath, HostedFile::bytes(kCompanion));

    PiperSetup setup;
    await(setup.run());

    // The page is 54 bytes including its newline. The limit is 95 per cent of the 75000000 byte
    // hint, and the announced length is enough to refuse it.
    const QString refused =
        QStringLiteral("Download failed: The server offered 54 bytes, less than the 71250000 bytes a whole model has at the least.");
    QCOMPARE(setup.errorMessage(), refused);
    QVERIFY(!setup.isComplete());
    QCOMPARE(setup.phaseState(SetupPhase::download), PhaseState::error(refused));
    QCOMPARE(m_world->host().requestedPaths(), QStringList{kModelPath});
    QVERIFY(!QFile::exists(modelFile()));
    QVERIFY(!QFile::exists(modelFile() + QStringLiteral(".part")));
    QVERIFY(!setup.isVoiceModelDownloaded());
}

// The app's quit deletes the wizard, and with it its setup, with no event loop
// left to run: the download in flight ends there, its partial file with it.
void TestPiperSetup::quitMidDownloadLeavesNoPart_data()
{
    QTest::addColumn<QString>("held"); // the file the host holds back halfway
    QTest::newRow("the voice model") << QStringLiteral("model");
    QTest::newRow("the companion") << QStringLiteral("companion");
}

void TestPiperSetup::quitMidDownloadLeavesNoPart()
{
    QFETCH(QString, held);
    placePiper();
    HostedFile model = HostedFile::generated(PiperSetup::kModelMinBytes);
    model.chunkSize = 1024 * 1024;
    // A companion as big as a many-speaker voice's (its speaker map): the part of
    // it that arrives before the pause is more than the file's write buffer holds,
    // so it is on disk when the quit comes.
    QJsonObject speakers;
    for (int speaker = 0; speaker < 904; ++speaker)
        speakers.insert(QStringLiteral("speaker-%1").arg(speaker), speaker);
    const QByteArray manySpeakers =
        QJsonDocument(QJsonObject{{"audio", QJsonObject{{"sample_rate", 22050}}}, {"speaker_id_map", speakers}})
            .toJson();
    // toJson() indents by default, so the 904 speakers take lines of at most 28 bytes, about 25 KB
    // together. Less the 4096 held back, some 21 KB arrive before the pause.
    HostedFile companion = HostedFile::bytes(manySpeakers);
    // Just one transfer is held per row. For the companion's row the model must first arrive
    // whole, which is why the wait below allows 60 seconds.
    if (held == u"model")
        model.pauseAfter = 2'000'000;
    else
        companion.pauseAfter = manySpeakers.size() - 4096;
    m_world->host().serve(kModelPath, model);
    m_world->host().serve(kCompanionPath, companion);
    const QString part = (held == u"model" ? modelFile() : companionFile()) + QStringLiteral(".part");

    // On the heap so that it can be deleted in the middle of its run, as the quitting app does.
    auto *setup = new PiperSetup;
    QCoro::Task<> running = setup->run();
    QTRY_COMPARE_WITH_TIMEOUT(m_world->host().pausedTransfers(), 1, 60000);
    // Without a partial file holding data, its absence after the delete would prove nothing.
    // QFileInfo is made anew at each try because it remembers the size it has read.
    QTRY_VERIFY(QFileInfo(part).size() > 0);

    // No event loop turns between the delete and the next two checks, so the file has to be
    // removed within the destructor and not by work put off for later. The task isn't awaited
    // afterwards, as its setup is gone.
    delete setup;
    QVERIFY(!QFile::exists(part));
    QVERIFY(!QFile::exists(companionFile()));
    QTRY_COMPARE(m_world->host().openConnections(), 0);
}

// A crash mid-download leaves its partial files; the next run removes them.
void TestPiperSetup::partsLeftByACrashGoAtTheNextStart()
{
    placePiper();
    const QString modelPlace = QStringLiteral("home/.tessivane/piper/models/en_US-libritts_r-medium.onnx");
    // Both files are whole and the host serves nothing, so the run completes without a download.
    // The leftovers must go even then, not just when a new download would overwrite them.
    QVERIFY(!m_world->placeModel(modelPlace).isEmpty());
    QVERIFY(!m_world->placeModel(modelPlace + QStringLiteral(".json")).isEmpty());
    QVERIFY(!m_world->placeModel(modelPlace + QStringLiteral(".part"), 40'000'000).isEmpty());
    QVERIFY(!m_world->placeFile(modelPlace + QStringLiteral(".json.part"), "{\"audio\":").isEmpty());

    PiperSetup setup;
    await(setup.run());

    QVERIFY(setup.isComplete());
    QVERIFY(!QFile::exists(modelFile() + QStringLiteral(".part")));
    QVERIFY(!QFile::exists(companionFile() + QStringLiteral(".part")));
    QVERIFY(setup.isVoiceModelDownloaded());
}

// The guiless main creates a QCoreApplication, so the tests need no display but still have the
// event loop that timers, processes and network rely on. The moc include after it is needed
// because a class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(TestPiperSetup)
#include "tst_PiperSetup.moc"
