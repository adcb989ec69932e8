// The download page over the real Whisper and voice setups, with the model files
// served by the loopback model host.

#include "Tessivane/base/ManualClock.h"
#include "Tessivane/voice/PiperSetup.h"
#include "Tessivane/voice/WhisperSetup.h"
#include "Tessivane/wizard/DownloadStepModel.h"
#include "Tessivane/wizard/WizardHost.h"
#include "Tessivane/wizard/WizardState.h"

#include "RecordingEvents.h"
#include "support/SpeechSetupFixture.h"

#include <QFile>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;

Q_DECLARE_METATYPE(tessivane::WizardStep)

namespace {

const QString kBasePath = QStringLiteral("/ggerganov/whisper.cpp/resolve/main/ggml-base.bin");
const QString kVoicePath =
    QStringLiteral("/rhasspy/piper-voices/resolve/v1.0.0/en/en_US/libritts_r/medium/en_US-libritts_r-medium.onnx");

// The smallest base model the setup keeps, sent in large pieces; `pauseAfter`
// holds the rest back until resumed.
HostedFile wholeBase(std::optional<std::int64_t> pauseAfter = std::nullopt)
{
    HostedFile model = HostedFile::generated(WhisperSetup::minBytes(WhisperModelSize::base));
    model.chunkSize = 1024 * 1024;
    model.pauseAfter = pauseAfter;
    return model;
}

QVariantMap whisperStarted(const QString &size)
{
    return {{"download_type", "whisper"}, {"model_size", size}};
}

} // namespace

class TestDownloadStep : public QObject {
    Q_OBJECT

    std::unique_ptr<SpeechSetupFixture> world;
    WizardState *state = nullptr;
    RecordingEvents events;
    QList<WizardStep> moves;

    void placeWhisperTools()
    {
        world->placeExecutable(QStringLiteral("helpers/whisper-cli"));
        world->placeExecutable(QStringLiteral("system/ffmpeg"));
    }
    std::unique_ptr<DownloadStepModel> page(WhisperSetup *whisper, PiperSetup *piper = nullptr)
    {
        return std::make_unique<DownloadStepModel>(state, whisper, piper, [this](WizardStep step) { moves << step; },
                                                   &events);
    }
    QVariantMap phase(const DownloadStepModel &model, int index) const
    {
        return model.phases().value(index).toMap();
    }

private Q_SLOTS:
    void init()
    {
        world = std::make_unique<SpeechSetupFixture>();
        QVERIFY(world->isValid());
        state = new WizardState;
        events.events.clear();
        moves.clear();
    }
    void cleanup()
    {
        delete state;
        world.reset();
    }

    void percentIsCutTowardZero_data()
    {
        QTest::addColumn<double>("progress");
        QTest::addColumn<int>("percent");
        QTest::newRow("0") << 0.0 << 0;
        QTest::newRow("0.999") << 0.999 << 99;
        QTest::newRow("0.4567") << 0.4567 << 45;
        QTest::newRow("1") << 1.0 << 100;
        QTest::newRow("nan") << qQNaN() << 0;
    }
    void percentIsCutTowardZero()
    {
        QFETCH(double, progress);
        QFETCH(int, percent);
        QCOMPARE(DownloadStepModel::floorPercent(progress), percent);
    }

    // Downloaded from the host or already on disk: "All Set" at 100 %, the
    // events, and one move 1.2 seconds later to the voice download or onward.
    void whisperSucceeds_data()
    {
        QTest::addColumn<bool>("onDisk");
        QTest::addColumn<bool>("voiceReplies");
        QTest::addColumn<WizardStep>("next");
        QTest::newRow("downloaded, replies on") << false << true << WizardStep::piperDownload;
        QTest::newRow("downloaded, replies off") << false << false << WizardStep::claudeSetup;
        QTest::newRow("on disk, replies on") << true << true << WizardStep::piperDownload;
    }
    void whisperSucceeds()
    {
        QFETCH(bool, onDisk);
        QFETCH(bool, voiceReplies);
        QFETCH(WizardStep, next);
        placeWhisperTools();
        if (onDisk)
            world->placeModel(QStringLiteral("home/.tessivane/whisper/models/ggml-base.bin"));
        else
            world->host().serve(kBasePath, wholeBase());
        state->setVoiceReplyEnabled(voiceReplies);
        // The moment "All Set" shows passes on the test's own clock, so a slow
        // machine cannot let it pass before the test has looked.
        ManualClock clock;
        ScopedClockOverride onTheTestsClock(clock);
        WhisperSetup whisper;
        auto model = page(&whisper);
        QCOMPARE(model->title(), QStringLiteral("Preparing Whisper"));
        QCOMPARE(model->percent(), 0);
        QStringList titles;
        connect(model.get(), &DownloadStepModel::changed, this, [&] {
            if (titles.isEmpty() || titles.last() != model->title())
                titles << model->title();
        });

        model->appeared();
        // Each look moves the clock past the phases' shortest showing; the look that
        // finds the run complete has moved it well short of the moment.
        QTRY_VERIFY_WITH_TIMEOUT((clock.advance(std::chrono::milliseconds(100)), model->isComplete()),
                                 120000); // a whole model's worth of bytes
        QCOMPARE(model->title(), QStringLiteral("All Set"));
        QCOMPARE(model->subtitle(), QStringLiteral("Whisper is installed and ready"));
        QCOMPARE(model->percent(), 100);
        QVERIFY(titles.contains(QStringLiteral("Verifying Tools")));
        QVERIFY(titles.contains(QStringLiteral("All Set")));
        QCOMPARE(phase(*model, 1).value("title"), QStringLiteral("Download Base Model"));
        QCOMPARE(phase(*model, 1).value("state"), QStringLiteral("done"));
        QCOMPARE(phase(*model, 1).value("subtitle"), QStringLiteral("Complete"));
        QTRY_COMPARE(events.names().size(), 2);
        QCOMPARE(events.names(), (QStringList{"Download Started", "Download Completed"}));
        QCOMPARE(events.events[0].second, whisperStarted(QStringLiteral("base")));
        const QVariantMap completed = events.events[1].second;
        QCOMPARE(completed.value("download_type"), QStringLiteral("whisper"));
        QCOMPARE(completed.value("duration_ms").metaType(), QMetaType::fromType<qint64>());
        QVERIFY(completed.value("duration_ms").toLongLong() >= 0);
        QVERIFY(moves.isEmpty()); // "All Set" shows a moment first
        clock.advance(DownloadStepModel::advanceDelay);
        QTRY_COMPARE(moves, QList<WizardStep>{next});
        clock.advance(std::chrono::minutes(1));
        QCoreApplication::processEvents();
        QCOMPARE(moves.size(), 1);
    }

    // A failure: "Setup Paused", the error on its row and in the box, reported;
    // a successful Retry moves on at once, unreported.
    void whisperFailsThenRetries()
    {
        placeWhisperTools();
        world->host().serve(kBasePath, HostedFile::error(503, "busy"));
        WhisperSetup whisper;
        auto model = page(&whisper);
        model->appeared();
        QTRY_VERIFY(model->hasError());
        QCOMPARE(model->title(), QStringLiteral("Setup Paused"));
        QCOMPARE(model->subtitle(), QStringLiteral("An error occurred during setup"));
        QVERIFY(!model->errorMessage().isEmpty());
        QCOMPARE(phase(*model, 1).value("state"), QStringLiteral("error"));
        QCOMPARE(phase(*model, 1).value("subtitle").toString(), model->errorMessage());
        QCOMPARE(phase(*model, 0).value("state"), QStringLiteral("done"));
        QTRY_COMPARE(events.names(), (QStringList{"Download Started", "Download Failed"}));
        QCOMPARE(events.events[1].second,
                 (QVariantMap{{"download_type", "whisper"}, {"error_message", model->errorMessage()}}));
        QVERIFY(moves.isEmpty());

        world->host().serve(kBasePath, wholeBase());
        events.events.clear();
        model->retry();
        QTRY_VERIFY_WITH_TIMEOUT(model->isComplete(), 120000); // a whole model's worth of bytes
        QCOMPARE(moves, QList<WizardStep>{WizardStep::piperDownload}); // no pause
        QVERIFY(events.events.isEmpty());
        QVERIFY(!model->hasError());
    }

    // The page shown again during a run: a second start, but one completion and
    // one move. A page left mid-run is not written to; the run goes on.
    void pageShownAgainDuringRun()
    {
        placeWhisperTools();
        world->host().serve(kBasePath, wholeBase(500'000));
        WhisperSetup whisper;
        auto first = page(&whisper);
        first->appeared();
        QTRY_COMPARE(world->host().pausedTransfers(), 1);
        QCOMPARE(first->title(), QStringLiteral("Downloading Model"));
        QCOMPARE(first->subtitle(), QStringLiteral("Fetching the Base model weights"));
        first.reset(); // the page went

        auto second = page(&whisper);
        QCOMPARE(second->title(), QStringLiteral("Downloading Model")); // the flow's true state
        second->appeared();
        world->host().resume();
        QTRY_VERIFY_WITH_TIMEOUT(second->isComplete(), 120000); // a whole model's worth of bytes
        QTRY_COMPARE(moves.size(), 1);
        QTest::qWait(1500);
        QCOMPARE(moves.size(), 1);
        QCOMPARE(events.names(), (QStringList{"Download Started", "Download Started", "Download Completed"}));
    }

    // The wizard closed mid-download: its setup goes with it, the run stops
    // without a word to the page or the analytics, and no half model is left in
    // the model's place.
    void wizardClosedMidDownload()
    {
        placeWhisperTools();
        world->host().serve(kBasePath, wholeBase(500'000));
        auto host = std::make_unique<WizardHost>(events);
        WizardState &wizard = *host->state();
        wizard.setTrack(OnboardingTrack::advanced);
        wizard.setVoiceMethod(VoiceMethod::local);
        wizard.setCurrentStep(WizardStep::voiceDownload);
        auto *shown = qobject_cast<DownloadStepModel *>(host->pageModel());
        QVERIFY(shown);
        events.events.clear();
        shown->appeared();
        QTRY_COMPARE(world->host().pausedTransfers(), 1);
        host.reset();
        world->host().resume();
        QTest::qWait(500);
        QCOMPARE(events.names(), QStringList{"Download Started"});
        QVERIFY(!QFile::exists(world->pathFor(QStringLiteral("home/.tessivane/whisper/models/ggml-base.bin"))));
    }

    // Cancel (another bot's wizard) mid-download: the download stops, nothing is
    // kept of it, and the left wizard never moves on by itself.
    void cancelledMidDownload()
    {
        placeWhisperTools();
        world->host().serve(kBasePath, wholeBase(500'000));
        auto host = std::make_unique<WizardHost>(events);
        int cancels = 0;
        host->setOnCancel([&] { ++cancels; });
        WizardState &wizard = *host->state();
        wizard.setTrack(OnboardingTrack::advanced);
        wizard.setVoiceMethod(VoiceMethod::local);
        wizard.setCurrentStep(WizardStep::voiceDownload);
        auto *shown = qobject_cast<DownloadStepModel *>(host->pageModel());
        QVERIFY(shown);
        shown->appeared();
        QTRY_COMPARE(world->host().pausedTransfers(), 1);
        host->cancel();
        QCOMPARE(cancels, 1);
        world->host().resume();
        QTest::qWait(int(DownloadStepModel::advanceDelay.count()) + 1000);
        QCOMPARE(wizard.currentStep(), WizardStep::voiceDownload);
        QVERIFY(!QFile::exists(world->pathFor(QStringLiteral("home/.tessivane/whisper/models/ggml-base.bin"))));
        QVERIFY(!events.names().contains(QStringLiteral("Download Completed")));
    }

    void voiceSucceeds()
    {
        QVERIFY(!world->placePiperRelease(QStringLiteral("helpers/")).isEmpty());
        world->placeExecutable(QStringLiteral("system/ffmpeg"));
        HostedFile voice = HostedFile::generated(PiperSetup::kModelMinBytes);
        voice.chunkSize = 1024 * 1024;
        world->host().serve(kVoicePath, voice);
        world->host().serve(kVoicePath + QStringLiteral(".json"), HostedFile::bytes(kPiperVoiceConfig));
        PiperSetup piper;
        auto model = page(nullptr, &piper);
        QVERIFY(!model->whisper());
        QCOMPARE(model->title(), QStringLiteral("Preparing Voice Engine"));
        QCOMPARE(phase(*model, 0).value("icon"), QStringLiteral("wrench.fill"));
        QCOMPARE(phase(*model, 1).value("title"), QStringLiteral("Download voice model"));
        model->appeared();
        QTRY_VERIFY_WITH_TIMEOUT(model->isComplete(), 120000); // a whole model's worth of bytes
        QCOMPARE(model->subtitle(), QStringLiteral("Piper TTS is installed and ready"));
        QTRY_COMPARE(moves, QList<WizardStep>{WizardStep::claudeSetup});
        QCOMPARE(events.events[0].second, (QVariantMap{{"download_type", "piper"}})); // no model size
        QCOMPARE(events.events[1].first, QStringLiteral("Download Completed"));
    }

    void voiceFailsWithoutPiper()
    {
        PiperSetup piper;
        auto model = page(nullptr, &piper);
        model->appeared();
        QTRY_VERIFY(model->hasError());
        QCOMPARE(model->title(), QStringLiteral("Setup Paused"));
        QCOMPARE(phase(*model, 0).value("state"), QStringLiteral("error"));
        QTRY_COMPARE(events.names(), (QStringList{"Download Started", "Download Failed"}));
        QVERIFY(moves.isEmpty());
    }

    // A failed download is not a dead end: the page offers the way back to the page
    // with the choice (the voice method page when there is one), answers kept.
    void failureOffersTheWayBack_data()
    {
        QTest::addColumn<bool>("whisper");
        QTest::addColumn<bool>("advanced");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("target");
        QTest::newRow("voice, advanced") << false << true << "Back to voice options" << "voiceMethod";
        QTest::newRow("whisper, advanced") << true << true << "Back to voice options" << "voiceMethod";
        QTest::newRow("voice, simple") << false << false << "Go back" << "model";
    }
    void failureOffersTheWayBack()
    {
        QFETCH(bool, whisper);
        QFETCH(bool, advanced);
        QFETCH(QString, label);
        QFETCH(QString, target);
        state->setTrack(advanced ? OnboardingTrack::advanced : OnboardingTrack::simple);
        if (advanced)
            state->setVoiceMethod(whisper ? VoiceMethod::local : VoiceMethod::openai);
        state->setOpenaiKey(QStringLiteral("sk-kept"));
        if (whisper) {
            placeWhisperTools();
            world->host().serve(kBasePath, HostedFile::error(503, "busy"));
        }
        WhisperSetup whisperSetup;
        PiperSetup piper;
        auto model = whisper ? page(&whisperSetup) : page(nullptr, &piper);
        QCOMPARE(model->backLabel(), QString()); // nothing while it runs
        model->goBack();
        QVERIFY(moves.isEmpty());
        model->appeared();
        QTRY_VERIFY(model->hasError());
        QCOMPARE(model->backLabel(), label);
        model->goBack();
        QCOMPARE(moves, QList<WizardStep>{*fromRawValue<WizardStep>(target)});
        QCOMPARE(state->openaiKey(), QStringLiteral("sk-kept"));
    }
};

QTEST_MAIN(TestDownloadStep)
#include "tst_DownloadStep.moc"
