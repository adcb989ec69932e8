/*
 * Drives WhisperSetup through its tool search, status check and model download, against a
 * throwaway home and a local model host instead of the user's machine and the network. A test
 * places tools and model files in the fixture and tells the host what to serve, then runs the
 * setup and compares messages, phase states, progress, requests received and files left on disk. A
 * run passes through a tool phase and then a download phase, and the tests cover stops, failures,
 * cancelling and destruction along that path. What the host serves has to be arranged before the
 * run that asks for it.
 */
#include "Tessivane/voice/WhisperSetup.h"
#include "Tessivane/voice/SpeechToolLocator.h"

#include "support/SpeechSetupFixture.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;

namespace {

// The host serves files by these request paths, and the tests compare them with the paths it was
// asked for. They hold the default publisher, so they match only while WHISPER_MODEL_PUBLISHER is
// unset.
const QString kMediumPath = QStringLiteral("/ggerganov/whisper.cpp/resolve/main/ggml-medium.bin");
const QString kBasePath = QStringLiteral("/ggerganov/whisper.cpp/resolve/main/ggml-base.bin");
const QString kSmallPath = QStringLiteral("/ggerganov/whisper.cpp/resolve/main/ggml-small.bin");

// The smallest base model the setup keeps, as the host sends it.
HostedFile wholeBase()
{
    // Taking the size from minBytes puts the body exactly on the limit. The tests that expect it
    // to be stored therefore also show that the limit is inclusive: a file of exactly minBytes
    // counts as whole.
    HostedFile model = HostedFile::generated(WhisperSetup::minBytes(WhisperModelSize::base));
    model.chunkSize = 1024 * 1024;
    return model;
}
// The two texts are compared in full, so a change to their wording in the setup has to be made
// here too.
const QString kWhisperMissing = QStringLiteral(
    "whisper-cli not found. Clone whisper.cpp into ~/.tessivane/whisper/whisper.cpp and build it there with CMake "
    "(cmake -B build && cmake --build build --config Release).");
const QString kFfmpegMissing =
    QStringLiteral("ffmpeg not found. Install it with your package manager (sudo apt install ffmpeg).");

} // namespace

// Qt Test calls the private slots in the order of declaration and runs a test once for each row
// that the slot of the same name ending in _data adds. A new test must be declared among these
// slots to be run at all.
class TestWhisperSetup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void constructionState();
    void findsToolsInOrder_data();
    void findsToolsInOrder();
    void findsToolsWhereLinuxUsersPutThem_data();
    void findsToolsWhereLinuxUsersPutThem();
    void checkStatusReportsToolsAndModels_data();
    void checkStatusReportsToolsAndModels();
    void runDownloadsMissingModel();
    void bodyCutShortWithoutLengthIsRefused_data();
    void bodyCutShortWithoutLengthIsRefused();
    void shortModelOnDiskIsFetchedAgain_data();
    void shortModelOnDiskIsFetchedAgain();
    void runSkipsModelOnDisk_data();
    void runSkipsModelOnDisk();
    void runStopsWhenToolMissing_data();
    void runStopsWhenToolMissing();
    void downloadFailureFailsPhase_data();
    void downloadFailureFailsPhase();
    void cancelDuringDownload();
    void secondRunWhileRunningChangesNothing();
    void destroyedDuringDownloadCancelsTransfer();
    void pageInPlaceOfTheModelIsRefused();
    void quitMidDownloadLeavesNoPart();
    void partsLeftByACrashGoAtTheNextStart();

private:
    // Puts the two tools in different places, one among the bundle helpers and one in the system
    // folder, so a run that passes its tool phase has searched for each tool separately.
    void placeTools()
    {
        m_world->placeExecutable(QStringLiteral("helpers/whisper-cli"));
        m_world->placeExecutable(QStringLiteral("system/ffmpeg"));
    }
    // Spells out the path from the fixture's home rather than asking the setup for modelsDir(), so
    // a setup that stored models elsewhere would fail the tests instead of agreeing with itself.
    QString destination(const QString &size) const
    {
        return m_world->home() + QStringLiteral("/.tessivane/whisper/models/ggml-") + size + QStringLiteral(".bin");
    }

    std::unique_ptr<SpeechSetupFixture> m_world;
};

// Runs before each test and again before each data row, so no row sees files or requests of an
// earlier one. If the check fails here, Qt Test does not call the test function for that row.
void TestWhisperSetup::init()
{
    m_world = std::make_unique<SpeechSetupFixture>();
    QVERIFY(m_world->isValid());
}

// A WhisperSetup held as a local of a test is gone by now, since locals die when the test function
// returns. The setup therefore never outlives the home and host it works with.
void TestWhisperSetup::cleanup()
{
    m_world.reset();
}

void TestWhisperSetup::constructionState()
{
    WhisperSetup setup;
    QCOMPARE(setup.whisperHome(), m_world->home() + QStringLiteral("/.tessivane/whisper"));
    QCOMPARE(setup.modelsDir(), m_world->home() + QStringLiteral("/.tessivane/whisper/models"));
    QCOMPARE(setup.toolsBinDir(), m_world->home() + QStringLiteral("/.tessivane/tools/bin"));
    QCOMPARE(setup.bundleHelpersPath(), m_world->helpersDir());
    QCOMPARE(setup.currentMessage(), QStringLiteral("Initializing..."));
    QCOMPARE(WhisperSetup::downloadUrl(WhisperModelSize::small).toString(),
             m_world->host().baseUrl() + QStringLiteral("/ggerganov/whisper.cpp/resolve/main/ggml-small.bin"));
    // downloadUrl is static and reads the variable at each call: the same function gave the
    // default publisher just above and gives this one now.
    qputenv("WHISPER_MODEL_PUBLISHER", "mirror-account");
    QCOMPARE(WhisperSetup::downloadUrl(WhisperModelSize::base).path(),
             QStringLiteral("/mirror-account/whisper.cpp/resolve/main/ggml-base.bin"));
    // Environment variables belong to the process, not to the test. Left set, this one could
    // change the request paths of later tests, which expect the default publisher.
    qunsetenv("WHISPER_MODEL_PUBLISHER");
    // Neither constructing the setup nor asking for its paths and addresses may create a folder.
    // Looking at the state leaves the home untouched until a run needs it.
    QVERIFY(!QFile::exists(m_world->home() + QStringLiteral("/.tessivane")));
}

// Each row on precedence sets one folder of ours (the bundle helpers, the tools folder or the
// whisper.cpp build) against the system folder, and ours wins. The remaining rows cover a sole
// copy and names that are present but cannot be run.
void TestWhisperSetup::findsToolsInOrder_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("executables");
    QTest::addColumn<QStringList>("plainFiles");
    QTest::addColumn<QString>("found"); // a place, or empty for none

    const QString cli = QStringLiteral("whisper-cli");
    QTest::newRow("bundle copy wins over the system's")
        << cli << QStringList{"helpers/whisper-cli", "system/whisper-cli"} << QStringList{} << "helpers/whisper-cli";
    QTest::newRow("only in the system folder") << cli << QStringList{"system/whisper-cli"} << QStringList{}
                                               << "system/whisper-cli";
    QTest::newRow("our tools folder before the system's")
        << cli << QStringList{"home/.tessivane/tools/bin/whisper-cli", "system/whisper-cli"} << QStringList{}
        << "home/.tessivane/tools/bin/whisper-cli";
    QTest::newRow("whisper.cpp build, as transcription finds it")
        << cli << QStringList{"home/.tessivane/whisper/whisper.cpp/build/bin/whisper-cli", "system/whisper-cli"}
        << QStringList{} << "home/.tessivane/whisper/whisper.cpp/build/bin/whisper-cli";
    QTest::newRow("a file that is not executable is passed over")
        << cli << QStringList{"system/whisper-cli"} << QStringList{"helpers/whisper-cli"} << "system/whisper-cli";
    // Placing a file below helpers/whisper-cli turns that name into a folder. Folders usually
    // carry the execute permission as well, so a search that looked at permissions alone would
    // take it for the tool.
    QTest::newRow("a folder of that name is passed over")
        << cli << QStringList{"system/whisper-cli"} << QStringList{"helpers/whisper-cli/placeholder"}
        << "system/whisper-cli";
    // The only candidate is a plain file without execute permission, so the search must come back
    // with nothing rather than fall back to a file it cannot run.
    QTest::newRow("nowhere") << cli << QStringList{} << QStringList{"helpers/whisper-cli"} << QString();
    QTest::newRow("ffmpeg in our tools folder")
        << QStringLiteral("ffmpeg") << QStringList{"home/.tessivane/tools/bin/ffmpeg", "system/ffmpeg"}
        << QStringList{} << "home/.tessivane/tools/bin/ffmpeg";
}

void TestWhisperSetup::findsToolsInOrder()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, executables);
    QFETCH(QStringList, plainFiles);
    QFETCH(QString, found);

    for (const QString &place : executables)
        m_world->placeExecutable(place);
    for (const QString &place : plainFiles)
        m_world->placeFile(place);

    WhisperSetup setup;
    const std::optional<QString> result = setup.findTool(tool);
    if (found.isEmpty())
        QCOMPARE(result, std::nullopt);
    else
        QCOMPARE(result, m_world->pathFor(found));
    // Transcription uses the locator, so the setup must reach the same answer, including the
    // answer that there is none. Otherwise the setup could report a tool that transcription does
    // not find.
    if (tool == u"whisper-cli")
        QCOMPARE(result, SpeechToolLocator::findWhisperCli());
}

// These rows cover the places searched after the system folders: first ~/.local/bin, then the
// folders of PATH. They matter for users who built or installed the tool themselves.
void TestWhisperSetup::findsToolsWhereLinuxUsersPutThem_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("executables");
    QTest::addColumn<QStringList>("searchPath"); // the folders of PATH, as places
    QTest::addColumn<QString>("found");

    const QString cli = QStringLiteral("whisper-cli");
    QTest::newRow("~/.local/bin") << cli << QStringList{"home/.local/bin/whisper-cli"} << QStringList{}
                                  << "home/.local/bin/whisper-cli";
    QTest::newRow("the system folders before ~/.local/bin")
        << cli << QStringList{"home/.local/bin/whisper-cli", "system/whisper-cli"} << QStringList{}
        << "system/whisper-cli";
    QTest::newRow("a folder of PATH") << cli << QStringList{"home/src/whisper.cpp/build/bin/whisper-cli"}
                                      << QStringList{"home/src/whisper.cpp/build/bin"}
                                      << "home/src/whisper.cpp/build/bin/whisper-cli";
    QTest::newRow("~/.local/bin before PATH")
        << cli << QStringList{"home/bin/whisper-cli", "home/.local/bin/whisper-cli"} << QStringList{"home/bin"}
        << "home/.local/bin/whisper-cli";
    // PATH names home/b first, although home/a was filled first and sorts first. Finding the copy
    // in home/b shows that the order of PATH decides, not the order of names or of creation.
    QTest::newRow("PATH in its order") << cli << QStringList{"home/a/whisper-cli", "home/b/whisper-cli"}
                                       << QStringList{"home/b", "home/a"} << "home/b/whisper-cli";
    QTest::newRow("ffmpeg on PATH") << QStringLiteral("ffmpeg") << QStringList{"home/bin/ffmpeg"}
                                    << QStringList{"home/bin"} << "home/bin/ffmpeg";
}

void TestWhisperSetup::findsToolsWhereLinuxUsersPutThem()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, executables);
    QFETCH(QStringList, searchPath);
    QFETCH(QString, found);
    for (const QString &place : executables)
        m_world->placeExecutable(place);
    m_world->setSearchPath(searchPath);

    WhisperSetup setup;
    const std::optional<QString> result = setup.findTool(tool);
    QCOMPARE(result, m_world->pathFor(found));
    // Both tools go through the shared locator comparison here, so a new search place has to be
    // added for the setup and the locator alike.
    if (tool == u"whisper-cli")
        QCOMPARE(result, SpeechToolLocator::findWhisperCli());
    else
        QCOMPARE(result, SpeechToolLocator::findFfmpeg());
}

void TestWhisperSetup::checkStatusReportsToolsAndModels_data()
{
    QTest::addColumn<QStringList>("executables");
    QTest::addColumn<QStringList>("models");
    QTest::addColumn<bool>("toolsReady");
    QTest::addColumn<QList<bool>>("downloaded"); // base, small, medium

    QTest::newRow("nothing") << QStringList{} << QStringList{} << false << QList<bool>{false, false, false};
    // One tool alone is not enough: toolsReady needs both, and this row and the next leave out one
    // of them in turn.
    QTest::newRow("whisper-cli without ffmpeg") << QStringList{"system/whisper-cli"} << QStringList{} << false
                                                << QList<bool>{false, false, false};
    QTest::newRow("ffmpeg without whisper-cli") << QStringList{"system/ffmpeg"} << QStringList{} << false
                                                << QList<bool>{false, false, false};
    // The tools may come from different places and still count as ready. A model counts as
    // downloaded whether it lies in our models folder or in the whisper.cpp source tree, while
    // medium, placed in neither, stays false.
    QTest::newRow("both tools, models in both places")
        << QStringList{"system/whisper-cli", "helpers/ffmpeg"}
        << QStringList{"home/.tessivane/whisper/models/ggml-base.bin",
                       "home/.tessivane/whisper/whisper.cpp/models/ggml-small.bin"}
        << true << QList<bool>{true, true, false};
    QTest::newRow("each size at the size the host publishes")
        << QStringList{"system/whisper-cli", "system/ffmpeg"}
        << QStringList{"home/.tessivane/whisper/models/ggml-base.bin", "home/.tessivane/whisper/models/ggml-small.bin",
                       "home/.tessivane/whisper/models/ggml-medium.bin"}
        << true << QList<bool>{true, true, true};
}

void TestWhisperSetup::checkStatusReportsToolsAndModels()
{
    QFETCH(QStringList, executables);
    QFETCH(QStringList, models);
    QFETCH(bool, toolsReady);
    QFETCH(QList<bool>, downloaded);

    for (const QString &place : executables)
        m_world->placeExecutable(place);
    for (const QString &place : models)
        m_world->placeModel(place);

    WhisperSetup setup;
    const WhisperStatus status = setup.checkStatus();
    QCOMPARE(status.toolsReady, toolsReady);
    QCOMPARE(status.models.at(WhisperModelSize::base), downloaded[0]);
    QCOMPARE(status.models.at(WhisperModelSize::small), downloaded[1]);
    QCOMPARE(status.models.at(WhisperModelSize::medium), downloaded[2]);
    // The small model is found where it was placed.
    for (const QString &place : models) {
        if (place.endsWith(QLatin1String("/ggml-small.bin")))
            QCOMPARE(setup.findModel(WhisperModelSize::small), m_world->pathFor(place));
    }
}

// Follows a whole successful run: the order of messages, the progress values, the final phase
// states, the single request and the stored file.
void TestWhisperSetup::runDownloadsMissingModel()
{
    placeTools();
    // Progress against the announced length (without one, see bodyCutShortWithoutLengthIsRefused).
    m_world->host().serve(kBasePath, wholeBase());

    WhisperSetup setup;
    // The recorder and the progress connection have to be in place before run() is called, because
    // the first message and the first progress value belong to the start of the run.
    MessageRecorder messages(&setup);
    QList<double> progress;
    connect(&setup, &SpeechSetupFlow::overallProgressChanged, this,
            [&] { progress << setup.overallProgress(); });

    await(setup.run(WhisperModelSize::base));

    const QStringList shown = messages.distinct();
    QCOMPARE(shown.mid(0, 3),
             (QStringList{"Verifying tools...", "Tools verified", "Downloading Base model..."}));
    QCOMPARE(shown.mid(shown.size() - 3),
             (QStringList{"Downloading... 134 / 134 MB", "Model downloaded", "Whisper is ready!"}));
    // Cuts off the three opening and three closing messages checked above and keeps the progress
    // texts between them. With nine messages, mid(3, 3) leaves the entries at 3, 4 and 5.
    const QStringList downloading = shown.mid(3, shown.size() - 6);
    // With an empty list the loop below would pass without having checked anything.
    QVERIFY(!downloading.isEmpty());
    // The total must be 134 MB in each text, which is the announced length of this body. The
    // setup's own size hint would show as 141 MB, so this tells the two sources apart.
    static const QRegularExpression againstLength(QStringLiteral("^Downloading\\.\\.\\. [0-9]+ / 134 MB$"));
    for (const QString &text : downloading)
        QVERIFY2(againstLength.match(text).hasMatch(), qPrintable(text));

    QVERIFY(setup.isComplete());
    QVERIFY(!setup.hasError());
    QVERIFY(!setup.isRunning());
    QCOMPARE(setup.overallProgress(), 1.0);
    QCOMPARE(setup.phaseState(SetupPhase::setup), PhaseState::done());
    QCOMPARE(setup.phaseState(SetupPhase::download), PhaseState::done());
    QCOMPARE(setup.activePhase(), std::nullopt);
    // A run first sets progress back to 0.0, reaches 0.05 once the tools are verified, and ends at
    // 1.0. The download moves it between the last two values.
    QCOMPARE(progress.first(), 0.0);
    QVERIFY(progress.contains(0.05));
    QCOMPARE(progress.last(), 1.0);
    QCOMPARE(m_world->host().requestedPaths(), QStringList{kBasePath});
    QFile stored(destination(QStringLiteral("base")));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.size(), WhisperSetup::minBytes(WhisperModelSize::base));
    // Only the first million bytes are compared with the generator's output; the size check above
    // covers the length of the whole file.
    QCOMPARE(stored.read(1'000'000), FakeModelHost::generatedContent(1'000'000));
    // Asks again after the run: the status comes from what is on disk now, so the new model shows
    // up without a new setup object.
    QVERIFY(setup.checkStatus().models.at(WhisperModelSize::base));
}

// A body sent without a length ends as a cut connection does (a proxy or mirror
// that streams): one short of the size the setup knows is refused, none of it kept.
void TestWhisperSetup::bodyCutShortWithoutLengthIsRefused_data()
{
    QTest::addColumn<HostedFile::Framing>("framing");
    QTest::newRow("connection closed halfway") << HostedFile::Framing::CloseDelimited;
    QTest::newRow("chunked body ended halfway") << HostedFile::Framing::Chunked;
}

void TestWhisperSetup::bodyCutShortWithoutLengthIsRefused()
{
    QFETCH(HostedFile::Framing, framing);
    placeTools();
    // Exactly half of the 148,000,000 bytes that the setup expects for base. Neither framing
    // announces a total, so the expected size is the only thing that reveals the cut.
    HostedFile half = HostedFile::generated(74'000'000, framing);
    half.chunkSize = 1024 * 1024;
    m_world->host().serve(kBasePath, half);

    WhisperSetup setup;
    MessageRecorder messages(&setup);
    await(setup.run(WhisperModelSize::base));

    const QString refused = QStringLiteral("Download failed: The download ended after 74000000 of 148000000 bytes.");
    QCOMPARE(setup.errorMessage(), refused);
    QVERIFY(setup.hasError());
    QVERIFY(!setup.isComplete());
    QCOMPARE(setup.phaseState(SetupPhase::download), PhaseState::error(refused));
    // Measured against the size hint all along: 141 MB is 148,000,000 bytes.
    const QStringList shown = messages.distinct();
    // A MB here is 1,048,576 bytes and fractions are dropped. 74,000,000 bytes are 70.57 MB and
    // show as 70; the hint of 148,000,000 bytes is 141.14 MB and shows as 141.
    QVERIFY2(shown.contains(QStringLiteral("Downloading... 70 / 141 MB")), qPrintable(shown.join(u'|')));
    QVERIFY(!QFile::exists(destination(QStringLiteral("base"))));
    QVERIFY(!QFile::exists(destination(QStringLiteral("base")) + QStringLiteral(".part")));
    QCOMPARE(setup.checkStatus().models.at(WhisperModelSize::base), false);
}

// A model on disk plainly short of its size (a download cut by an earlier version)
// is missing: the wizard offers the download, and the run fetches it again.
void TestWhisperSetup::shortModelOnDiskIsFetchedAgain_data()
{
    QTest::addColumn<QString>("modelPlace");
    QTest::newRow("our models folder") << QStringLiteral("home/.tessivane/whisper/models/ggml-base.bin");
    QTest::newRow("whisper.cpp source tree") << QStringLiteral("home/.tessivane/whisper/whisper.cpp/models/ggml-base.bin");
}

void TestWhisperSetup::shortModelOnDiskIsFetchedAgain()
{
    QFETCH(QString, modelPlace);
    placeTools();
    // A whole base model shows as 134 MB, which is at least 140,509,184 bytes, so 74,000,000 bytes
    // is far below the limit in either folder.
    QVERIFY(!m_world->placeModel(modelPlace, 74'000'000).isEmpty());
    m_world->host().serve(kBasePath, wholeBase());

    WhisperSetup setup;
    // Status and lookup are asked before the run, so that both are seen to reject the short file
    // itself and not merely to react to the later download.
    QCOMPARE(setup.checkStatus().models.at(WhisperModelSize::base), false);
    QCOMPARE(setup.findModel(WhisperModelSize::base), std::nullopt);
    MessageRecorder messages(&setup);
    await(setup.run(WhisperModelSize::base));

    QVERIFY(setup.isComplete());
    QVERIFY(messages.distinct().contains(QStringLiteral("Downloading Base model...")));
    QVERIFY(messages.distinct().contains(QStringLiteral("Model downloaded")));
    QCOMPARE(m_world->host().requestedPaths(), QStringList{kBasePath});
    QCOMPARE(QFileInfo(destination(QStringLiteral("base"))).size(), WhisperSetup::minBytes(WhisperModelSize::base));
    // In the first row the fetched file takes the place of the short one at the same path. In the
    // second the short copy sits in the source tree, and the lookup must return the new file in
    // our folder instead.
    QCOMPARE(setup.findModel(WhisperModelSize::base), destination(QStringLiteral("base")));
}

void TestWhisperSetup::runSkipsModelOnDisk_data()
{
    QTest::addColumn<QString>("modelPlace");
    QTest::newRow("our models folder") << QStringLiteral("home/.tessivane/whisper/models/ggml-small.bin");
    QTest::newRow("whisper.cpp source tree") << QStringLiteral("home/.tessivane/whisper/whisper.cpp/models/ggml-small.bin");
}

void TestWhisperSetup::runSkipsModelOnDisk()
{
    QFETCH(QString, modelPlace);
    placeTools();
    QVERIFY(!m_world->placeModel(modelPlace).isEmpty());

    WhisperSetup setup;
    MessageRecorder messages(&setup);
    await(setup.run(WhisperModelSize::small));

    // The complete list is compared, so no download message may slip in. A model on disk takes the
    // cache branch, which has its own two messages between the tool check and the end.
    QCOMPARE(messages.distinct(), (QStringList{"Verifying tools...", "Tools verified", "Verifying model cache...",
                                               "Model already downloaded", "Whisper is ready!"}));
    QVERIFY(setup.isComplete());
    QCOMPARE(setup.overallProgress(), 1.0);
    // A whole model in either folder spares the request altogether; the host is not even asked for
    // its length.
    QVERIFY(m_world->host().requestedPaths().isEmpty());
}

void TestWhisperSetup::runStopsWhenToolMissing_data()
{
    QTest::addColumn<QStringList>("executables");
    QTest::addColumn<QString>("message");
    QTest::newRow("whisper-cli missing") << QStringList{"system/ffmpeg"} << kWhisperMissing;
    // With both tools gone only whisper-cli is named, so the user learns of ffmpeg from the next
    // run, after the first tool is in place.
    QTest::newRow("both missing: whisper-cli named") << QStringList{} << kWhisperMissing;
    QTest::newRow("ffmpeg missing") << QStringList{"system/whisper-cli"} << kFfmpegMissing;
}

void TestWhisperSetup::runStopsWhenToolMissing()
{
    QFETCH(QStringList, executables);
    QFETCH(QString, message);
    for (const QString &place : executables)
        m_world->placeExecutable(place);

    WhisperSetup setup;
    MessageRecorder messages(&setup);
    await(setup.run(WhisperModelSize::base));

    // The run ends in its tool phase: the error is the second and last message, the download phase
    // is still waiting, and progress stays at 0.0 because the 0.05 is granted only once both tools
    // are found.
    QCOMPARE(messages.distinct(), (QStringList{"Verifying tools...", message}));
    QCOMPARE(setup.phaseState(SetupPhase::setup), PhaseState::error(message));
    QCOMPARE(setup.phaseState(SetupPhase::download), PhaseState::waiting());
    QVERIFY(setup.hasError());
    QCOMPARE(setup.errorMessage(), message);
    QVERIFY(!setup.isComplete());
    QVERIFY(!setup.isRunning());
    QCOMPARE(setup.overallProgress(), 0.0);
    QVERIFY(m_world->host().requestedPaths().isEmpty());
}

void TestWhisperSetup::downloadFailureFailsPhase_data()
{
    QTest::addColumn<HostedFile>("file");
    QTest::addColumn<bool>("serverDown");
    QTest::addColumn<QString>("message"); // empty: any text after the prefix
    QTest::addColumn<bool>("progressed");

    QTest::newRow("404") << HostedFile::error(404, "Entry not found") << false
                         << QStringLiteral("Download failed: The server answered with HTTP status 404.") << false;
    // The connection breaks after 1,200,000 bytes, under one percent of the body. That is enough
    // to lift progress above 0.05 and far too little to bring it near 1.0, which is what the row's
    // last column claims.
    HostedFile dropped = wholeBase();
    dropped.dropAfter = 1'200'000;
    QTest::newRow("connection dropped") << dropped << false << QString() << true;
    QTest::newRow("network down") << HostedFile() << true << QString() << false;
}

void TestWhisperSetup::downloadFailureFailsPhase()
{
    QFETCH(HostedFile, file);
    QFETCH(bool, serverDown);
    QFETCH(QString, message);
    QFETCH(bool, progressed);

    placeTools();
    m_world->host().serve(kBasePath, file);
    if (serverDown) {
        // Listening on port 0 makes the system pick a free port. The probe closes at the end of
        // this block, so the address put into MODEL_HOST_URL is one where nothing listens any
        // more.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        qputenv("MODEL_HOST_URL", QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort()).toUtf8());
    }

    WhisperSetup setup;
    await(setup.run(WhisperModelSize::base));

    QVERIFY(setup.hasError());
    QVERIFY(!setup.isComplete());
    QVERIFY(!setup.isRunning());
    QVERIFY(setup.errorMessage().startsWith(QStringLiteral("Download failed: ")));
    QVERIFY(setup.errorMessage().size() > QStringLiteral("Download failed: ").size());
    // The 404 row fixes the whole text. For the other rows the checks above ask only for the
    // prefix and some reason after it.
    if (!message.isEmpty())
        QCOMPARE(setup.errorMessage(), message);
    QCOMPARE(setup.currentMessage(), setup.errorMessage());
    // A failed download leaves the tool phase done; the error belongs to the download phase alone.
    QCOMPARE(setup.phaseState(SetupPhase::setup), PhaseState::done());
    QCOMPARE(setup.phaseState(SetupPhase::download), PhaseState::error(setup.errorMessage()));
    // The progress stays where the last element left it.
    if (progressed)
        QVERIFY(setup.overallProgress() > 0.05 && setup.overallProgress() < 1.0);
    else
        QCOMPARE(setup.overallProgress(), 0.05);
    QVERIFY(!QFile::exists(destination(QStringLiteral("base"))));
    QVERIFY(!QFile::exists(destination(QStringLiteral("base")) + QStringLiteral(".part")));

    // The next run starts over from the setup phase and downloads again.
    qputenv("MODEL_HOST_URL", m_world->host().baseUrl().toUtf8());
    // Replaces the failing file at the same path. The same setup object runs again, so an error is
    // not final: the second run has to clear the error text and pick up the host address anew.
    m_world->host().serve(kBasePath, wholeBase());
    await(setup.run(WhisperModelSize::base));
    QVERIFY(setup.isComplete());
    QVERIFY(setup.errorMessage().isEmpty());
    QCOMPARE(QFileInfo(destination(QStringLiteral("base"))).size(), WhisperSetup::minBytes(WhisperModelSize::base));
}

void TestWhisperSetup::cancelDuringDownload()
{
    placeTools();
    HostedFile held = wholeBase();
    // Holds the transfer after exactly one MB of 1,048,576 bytes, so the text awaited below is a
    // fixed one: 1 / 134 MB.
    held.pauseAfter = 1'048'576;
    m_world->host().serve(kBasePath, held);

    WhisperSetup setup;
    // A QCoro task starts running at the call, not when awaited. Keeping it lets the test act in
    // the middle of the download and await the end later.
    QCoro::Task<> running = setup.run(WhisperModelSize::base);
    QTRY_COMPARE(m_world->host().pausedTransfers(), 1);
    // The host pausing shows only that the bytes were sent. The message shows that the setup has
    // received them, so the cancel below hits a download truly under way.
    QTRY_COMPARE(setup.currentMessage(), QStringLiteral("Downloading... 1 / 134 MB"));
    QVERIFY(QFile::exists(destination(QStringLiteral("base")) + QStringLiteral(".part")));

    setup.cancel();
    // The task can only be moved, not copied. Cancelling does not abandon the run: it comes to its
    // end through the same error path as a failed download, with the same prefix and phase state.
    await(std::move(running));

    QCOMPARE(setup.errorMessage(), QStringLiteral("Download failed: The download was cancelled."));
    QCOMPARE(setup.phaseState(SetupPhase::download), PhaseState::error(setup.errorMessage()));
    QVERIFY(!setup.isRunning());
    QVERIFY(!QFile::exists(destination(QStringLiteral("base"))));
    QVERIFY(!QFile::exists(destination(QStringLiteral("base")) + QStringLiteral(".part")));
    // The host learns of the closed connection through the event loop, so this needs waiting,
    // unlike the file checks before it.
    QTRY_COMPARE(m_world->host().openConnections(), 0);
}

void TestWhisperSetup::secondRunWhileRunningChangesNothing()
{
    placeTools();
    HostedFile held = wholeBase();
    held.pauseAfter = 500'000;
    m_world->host().serve(kBasePath, held);

    WhisperSetup setup;
    QCoro::Task<> first = setup.run(WhisperModelSize::base);
    QTRY_COMPARE(m_world->host().pausedTransfers(), 1);

    // From here to the count below control does not return to the event loop, so no network data
    // is handled in between. A signal counted there can come only from the second run() call.
    QSignalSpy message(&setup, &SpeechSetupFlow::currentMessageChanged);
    QSignalSpy progress(&setup, &SpeechSetupFlow::overallProgressChanged);
    QSignalSpy phases(&setup, &SpeechSetupFlow::phaseStatesChanged);
    QSignalSpy running(&setup, &SpeechSetupFlow::isRunningChanged);
    QCoro::Task<> second = setup.run(WhisperModelSize::small);
    // The second call returns a finished task at once instead of queueing behind the first, and
    // the size it asked for is dropped: the host sees only the base path at the end.
    QVERIFY(second.isReady());
    QCOMPARE(message.count() + progress.count() + phases.count() + running.count(), 0);
    QVERIFY(setup.isRunning());

    // The held transfer must go on before the first task is awaited, or that task would have
    // nothing to finish with.
    m_world->host().resume();
    await(std::move(first));
    QVERIFY(setup.isComplete());
    QCOMPARE(m_world->host().requestedPaths(), QStringList{kBasePath});
}

void TestWhisperSetup::destroyedDuringDownloadCancelsTransfer()
{
    placeTools();
    HostedFile held = wholeBase();
    held.pauseAfter = 500'000;
    m_world->host().serve(kBasePath, held);

    auto setup = std::make_unique<WhisperSetup>();
    // Uses the entry that takes the size by name and hands back no task, so nothing outside the
    // setup holds the run when the object is destroyed.
    setup->start(QStringLiteral("base"));
    QTRY_COMPARE(m_world->host().pausedTransfers(), 1);
    setup.reset();

    QTRY_COMPARE(m_world->host().openConnections(), 0);
    QTRY_VERIFY(!QFile::exists(destination(QStringLiteral("base")) + QStringLiteral(".part")));
    QVERIFY(!QFile::exists(destination(QStringLiteral("base"))));
}

// A host answering 200 with a page of its own (a sign-in wall, an error page)
// announces that page's length: no model is that small, so none is kept and the
// wizard does not go on as if it had one.
void TestWhisperSetup::pageInPlaceOfTheModelIsRefused()
{
    placeTools();
    // The page is 54 bytes long including its line break, and that number returns in the message
    // below next to the 463,600,000 bytes a small model needs at the least.
    m_world->host().serve(kSmallPath, HostedFile::bytes("<html><body>Please sign in to continue.</body></html>\n"));

    WhisperSetup setup;
    await(setup.run(WhisperModelSize::small));

    const QString refused =
        QStringLiteral("Download failed: The server offered 54 bytes, less than the 463600000 bytes a whole model has at the least.");
    QCOMPARE(setup.errorMessage(), refused);
    QVERIFY(setup.hasError());
    QVERIFY(!setup.isComplete());
    QCOMPARE(setup.phaseState(SetupPhase::download), PhaseState::error(refused));
    QVERIFY(!QFile::exists(destination(QStringLiteral("small"))));
    QVERIFY(!QFile::exists(destination(QStringLiteral("small")) + QStringLiteral(".part")));
    QCOMPARE(setup.checkStatus().models.at(WhisperModelSize::small), false);
}

// The app's quit deletes the wizard, and with it its setup, with no event loop
// left to run: the download in flight ends there, its partial file with it.
void TestWhisperSetup::quitMidDownloadLeavesNoPart()
{
    placeTools();
    HostedFile held = HostedFile::generated(WhisperSetup::minBytes(WhisperModelSize::medium));
    held.pauseAfter = 2'000'000;
    m_world->host().serve(kMediumPath, held);
    // Worked out ahead of time, since the setup is gone when the path is needed for the last
    // checks.
    const QString part = destination(QStringLiteral("medium")) + QStringLiteral(".part");

    auto *setup = new WhisperSetup;
    MessageRecorder messages(setup);
    QCoro::Task<> running = setup->run(WhisperModelSize::medium);
    // Waits up to a minute instead of the usual five seconds, since a medium body is much larger
    // than the base one used elsewhere.
    QTRY_COMPARE_WITH_TIMEOUT(m_world->host().pausedTransfers(), 1, 60000);
    // QFileInfo gives size 0 for a file that does not exist, so a size above 0 shows both that the
    // partial file is there and that data has reached it.
    QTRY_VERIFY(QFileInfo(part).size() > 0);
    QVERIFY(messages.distinct().contains(QStringLiteral("Downloading Medium model...")));

    delete setup;
    // A plain check without waiting: no event loop runs between the delete and this line, so the
    // partial file has to be removed within the destructor. Cleanup put off with deleteLater or a
    // queued call would fail here.
    QVERIFY(!QFile::exists(part));
    QVERIFY(!QFile::exists(destination(QStringLiteral("medium"))));
    QTRY_COMPARE(m_world->host().openConnections(), 0);
}

// A crash mid-download leaves its partial file, of whichever size was being
// fetched; the next run removes them all.
void TestWhisperSetup::partsLeftByACrashGoAtTheNextStart()
{
    placeTools();
    // With a whole base model on disk the run has nothing to download. The leftovers must go all
    // the same, including the medium one, whose size this run does not ask for.
    QVERIFY(!m_world->placeModel(QStringLiteral("home/.tessivane/whisper/models/ggml-base.bin")).isEmpty());
    for (const QString &size : {QStringLiteral("base"), QStringLiteral("medium")}) {
        QVERIFY(!m_world->placeModel(QStringLiteral("home/.tessivane/whisper/models/ggml-") + size
                                         + QStringLiteral(".bin.part"),
                                     300'000'000)
                     .isEmpty());
    }

    WhisperSetup setup;
    await(setup.run(WhisperModelSize::base));

    QVERIFY(setup.isComplete());
    QVERIFY(!QFile::exists(destination(QStringLiteral("base")) + QStringLiteral(".part")));
    QVERIFY(!QFile::exists(destination(QStringLiteral("medium")) + QStringLiteral(".part")));
    // Confirms that the run took the branch without a download, so the partial files were removed
    // by the cleanup and not by a transfer writing over them.
    QVERIFY(m_world->host().requestedPaths().isEmpty());
}

// Builds a main with a QCoreApplication, which supplies the event loop that the waits and network
// transfers need, without requiring a display. The moc file is included after it because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestWhisperSetup)
#include "tst_WhisperSetup.moc"
