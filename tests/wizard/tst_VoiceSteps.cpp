// The voice method and model size pages over the real speech setups, in a HOME
// of their own where the tools and models are present or not.

#include "Tessivane/voice/WhisperSetup.h"
#include "Tessivane/wizard/ModelSizeStepModel.h"
#include "Tessivane/wizard/VoiceMethodStepModel.h"
#include "Tessivane/wizard/WizardState.h"

#include "RecordingEvents.h"
#include "support/SpeechSetupFixture.h"

#include <QTest>

using namespace tessivane;
using namespace tessivane::test;

// Lets the enum be a QTest data column, which stores its values through the meta type system. The
// macro belongs at global scope, hence the qualified name.
Q_DECLARE_METATYPE(tessivane::WizardStep)

namespace {

// Relative to the fixture's root, whose home/ part serves as HOME. The voice also needs a
// companion file at this path plus .json.
const QString kVoiceModel = QStringLiteral("home/.tessivane/piper/models/en_US-libritts_r-medium.onnx");

// Builds the place of a Whisper model from its raw size name: "small" gives
// home/.tessivane/whisper/models/ggml-small.bin.
QString modelPlace(const QString &size)
{
    return QStringLiteral("home/.tessivane/whisper/models/ggml-") + size + QStringLiteral(".bin");
}

} // namespace

// Each test lays out files in the fixture first, then builds state, setup and page as locals, acts
// on the page and compares the steps its callback recorded. The files come first because the
// setups look at the disk to decide what is ready.
class TestVoiceSteps : public QObject {
    Q_OBJECT

    std::unique_ptr<SpeechSetupFixture> world;

    // whisper-cli goes where bundled helpers are looked up and ffmpeg where system tools are.
    // Leaving ffmpeg out gives a machine with the helper but without the system tool.
    void placeWhisperTools(bool withFfmpeg = true)
    {
        world->placeExecutable(QStringLiteral("helpers/whisper-cli"));
        if (withFfmpeg)
            world->placeExecutable(QStringLiteral("system/ffmpeg"));
    }

private Q_SLOTS:
    void init()
    {
        // A new fixture for each test and each data row, so files placed for one row cannot change
        // where the next one leads.
        world = std::make_unique<SpeechSetupFixture>();
        QVERIFY(world->isValid());
    }
    void cleanup() { world.reset(); }

    // Where Continue leads from the voice method page.
    void voiceMethodRouting_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("voiceReplies");
        QTest::addColumn<bool>("piperPresent");
        // Which files of the voice are on disk: "", "model", "companion" or "both".
        QTest::addColumn<QString>("voiceFiles");
        QTest::addColumn<bool>("ffmpegPresent");
        QTest::addColumn<WizardStep>("next");
        // Choosing local leads to the model size page whatever the voice files are; the spoken
        // reply voice is dealt with later in the flow.
        QTest::newRow("local, replies on") << "local" << true << false << "" << true << WizardStep::modelSize;
        QTest::newRow("local, replies off") << "local" << false << true << "both" << true << WizardStep::modelSize;
        QTest::newRow("openai, replies on, nothing")
            << "openai" << true << false << "" << true << WizardStep::piperDownload;
        QTest::newRow("openai, replies on, no model")
            << "openai" << true << true << "" << true << WizardStep::piperDownload;
        QTest::newRow("openai, replies on, no piper")
            << "openai" << true << false << "both" << true << WizardStep::piperDownload;
        // The one row with replies on that skips the download: piper, the model, its companion and
        // ffmpeg are all present. Each of the rows around it takes away at least one of them.
        QTest::newRow("openai, replies on, both") << "openai" << true << true << "both" << true << WizardStep::claudeSetup;
        // piper cannot load a voice without its .onnx.json: the download page fetches it.
        QTest::newRow("openai, replies on, model without companion")
            << "openai" << true << true << "model" << true << WizardStep::piperDownload;
        QTest::newRow("openai, replies on, companion without model")
            << "openai" << true << true << "companion" << true << WizardStep::piperDownload;
        // The download page's setup is where the missing ffmpeg is named.
        QTest::newRow("openai, replies on, both, no ffmpeg")
            << "openai" << true << true << "both" << false << WizardStep::piperDownload;
        // Without spoken replies the voice is not needed, so neither piper nor ffmpeg is asked
        // for.
        QTest::newRow("openai, replies off") << "openai" << false << false << "" << true << WizardStep::claudeSetup;
        QTest::newRow("openai, replies off, no ffmpeg")
            << "openai" << false << false << "" << false << WizardStep::claudeSetup;
    }
    void voiceMethodRouting()
    {
        QFETCH(QString, method);
        QFETCH(bool, voiceReplies);
        QFETCH(bool, piperPresent);
        QFETCH(QString, voiceFiles);
        QFETCH(bool, ffmpegPresent);
        QFETCH(WizardStep, next);
        // An empty result means the release could not be put in place, and the row would then test
        // the wrong situation.
        if (piperPresent)
            QVERIFY(!world->placePiperRelease(QStringLiteral("helpers/")).isEmpty());
        // "both" matches this condition and the next one, so it places the model and its
        // companion; "model" and "companion" match one each.
        if (voiceFiles == QLatin1String("model") || voiceFiles == QLatin1String("both"))
            world->placeModel(kVoiceModel);
        if (voiceFiles == QLatin1String("companion") || voiceFiles == QLatin1String("both"))
            world->placeModel(kVoiceModel + QStringLiteral(".json"));
        placeWhisperTools(ffmpegPresent);
        // Gives the refreshed status a model to find; the local rows look for it at the end.
        world->placeModel(modelPlace(QStringLiteral("small")));

        WizardState state;
        WhisperSetup whisper;
        RecordingEvents events;
        QList<WizardStep> moves;
        VoiceMethodStepModel page(&state, &whisper, [&](WizardStep step) { moves << step; }, &events);
        state.setVoiceReplyEnabled(voiceReplies);
        page.choose(method);
        page.continueToNext();
        // The step may be reported after continueToNext() has returned, so the comparison is
        // retried while the event loop runs.
        QTRY_COMPARE(moves, QList<WizardStep>{next});
        if (method == QLatin1String("local")) {
            // The status is refreshed on the way to the model size page.
            QVERIFY(state.whisperStatus().toolsReady);
            // Only small was placed, so finding it here shows that the status was read from this
            // fixture's disk before the move.
            QVERIFY(state.whisperStatus().models.at(WhisperModelSize::small));
        }
    }

    // No method chosen: Continue is disabled; the skip link leads on and keeps
    // every answer.
    void voiceMethodChoices()
    {
        WizardState state;
        WhisperSetup whisper;
        RecordingEvents events;
        QList<WizardStep> moves;
        VoiceMethodStepModel page(&state, &whisper, [&](WizardStep step) { moves << step; }, &events);
        QVERIFY(!page.continueEnabled());
        QVERIFY(!page.keyFieldShown());
        page.continueToNext();
        QVERIFY(moves.isEmpty());

        page.choose(QStringLiteral("openai"));
        QVERIFY(page.continueEnabled()); // with the key still empty
        QVERIFY(page.keyFieldShown());
        // Typed with spaces on purpose: switching cards must neither clear the key nor tidy it.
        state.setOpenaiKey(QStringLiteral(" sk-typed "));
        page.choose(QStringLiteral("local"));
        QVERIFY(!page.keyFieldShown());
        QCOMPARE(state.openaiKey(), QStringLiteral(" sk-typed ")); // kept, untrimmed
        // Choosing the same card again is reported again, unlike the reply switch below, which
        // reports changes only.
        page.choose(QStringLiteral("local"));
        page.choose(QStringLiteral("none")); // there is no such card
        QCOMPARE(state.voiceMethod(), VoiceMethod::local);

        // Replies are on at the start, so the first call is a real change, the second is not and
        // the third is one again.
        page.setVoiceReplyEnabled(false);
        page.setVoiceReplyEnabled(false); // no change, no event
        page.setVoiceReplyEnabled(true);
        // Five events: openai, local and local again, then the switch to off and back to on. The
        // unknown method "none" and the repeated off left no trace.
        QCOMPARE(events.names(), (QStringList{"Voice Method Selected", "Voice Method Selected",
                                              "Voice Method Selected", "Voice Reply Toggled",
                                              "Voice Reply Toggled"}));
        QCOMPARE(events.events[0].second, (QVariantMap{{"method", "openai"}}));
        QCOMPARE(events.events[1].second, (QVariantMap{{"method", "local"}}));
        QCOMPARE(events.events[3].second, (QVariantMap{{"enabled", false}}));
        QCOMPARE(events.events[4].second, (QVariantMap{{"enabled", true}}));

        // Skipping goes straight to the Claude setup, although local is chosen and replies are on,
        // and changes neither answer.
        page.skip();
        QCOMPARE(moves, QList<WizardStep>{WizardStep::claudeSetup});
        QCOMPARE(state.voiceMethod(), VoiceMethod::local);
        QVERIFY(state.voiceReplyEnabled());
        // Local transcription runs on every processor here: no card mentions a Mac.
        for (const QVariant &card : page.cards())
            QVERIFY(!card.toMap().value(QStringLiteral("detail")).toString().contains(QStringLiteral("Mac")));
    }

    // The model size page on arrival and where its Continue leads.
    void modelSizeRouting_data()
    {
        // Each row gives what is on disk and which size was chosen earlier, then the size the page
        // should select on arrival and the step that Continue leads to.
        QTest::addColumn<bool>("tools");
        QTest::addColumn<QStringList>("onDisk");
        QTest::addColumn<QString>("chosenBefore");
        QTest::addColumn<QString>("preselected");
        QTest::addColumn<QString>("clicked"); // empty: none
        QTest::addColumn<WizardStep>("next");
        QTest::newRow("nothing") << true << QStringList{} << "base" << "base" << "" << WizardStep::voiceDownload;
        QTest::newRow("nothing, kept choice") << true << QStringList{} << "medium" << "medium" << ""
                                              << WizardStep::voiceDownload;
        // The earlier choice, medium, is not on disk but small is, so the page moves the selection
        // to small and no download is needed.
        QTest::newRow("only small") << true << QStringList{"small"} << "medium" << "small" << ""
                                    << WizardStep::claudeSetup;
        // A click wins over the preselection: medium is not on disk, so the download page follows.
        QTest::newRow("only small, medium clicked") << true << QStringList{"small"} << "base" << "small" << "medium"
                                                    << WizardStep::voiceDownload;
        // Small is not on disk, so the selection falls on the smaller of the two that are. They
        // are listed out of order to show that the order of placing does not matter.
        QTest::newRow("base and medium") << true << QStringList{"medium", "base"} << "small" << "base" << ""
                                         << WizardStep::claudeSetup;
        // A model alone is not enough: without the tools the download page comes next, even though
        // base is there.
        QTest::newRow("model but no tools") << false << QStringList{"base"} << "base" << "base" << ""
                                            << WizardStep::voiceDownload;
    }
    void modelSizeRouting()
    {
        QFETCH(bool, tools);
        QFETCH(QStringList, onDisk);
        QFETCH(QString, chosenBefore);
        QFETCH(QString, preselected);
        QFETCH(QString, clicked);
        QFETCH(WizardStep, next);
        if (tools)
            placeWhisperTools();
        for (const QString &size : onDisk)
            world->placeModel(modelPlace(size));

        WizardState state;
        // fromRawValue() gives an optional that is dereferenced unchecked, so the size names in
        // the rows must be exact raw values.
        state.setModelSize(*fromRawValue<WhisperModelSize>(chosenBefore));
        // Where the voice's files lead is the wizard flow test's.
        state.setVoiceReplyEnabled(false);
        WhisperSetup whisper;
        RecordingEvents events;
        QList<WizardStep> moves;
        ModelSizeStepModel page(&state, &whisper, [&](WizardStep step) { moves << step; }, &events);
        // Reads what is on disk and sets the preselection, so it has to run after the files are
        // placed and before the selection is compared.
        page.appeared();
        QCOMPARE(page.selectedSize(), preselected);
        QVERIFY(events.events.isEmpty()); // the preselection is not reported
        QStringList downloaded;
        for (const QVariant &card : page.sizes()) {
            if (card.toMap().value(QStringLiteral("downloaded")).toBool())
                downloaded << card.toMap().value(QStringLiteral("size")).toString();
        }
        // The cards come in size order while a row may list its files in another, so {"medium",
        // "base"} is sorted to base, medium. Comparing the enum values matters: by name, medium
        // would come before small.
        QStringList expected = onDisk;
        std::sort(expected.begin(), expected.end(), [](const QString &a, const QString &b) {
            return *fromRawValue<WhisperModelSize>(a) < *fromRawValue<WhisperModelSize>(b);
        });
        QCOMPARE(downloaded, expected);
        if (!clicked.isEmpty()) {
            page.select(clicked);
            QCOMPARE(events.events, (QList<QPair<QString, QVariantMap>>{
                                        {QStringLiteral("Whisper Model Selected"), {{"model_size", clicked}}}}));
        }
        // A model placed after arrival does not count: the status read then decides.
        world->placeModel(modelPlace(QStringLiteral("medium")));
        // In the row with medium clicked, the medium file is on disk by now, yet the expected step
        // is still the download page, because the page goes by what it read on arrival.
        page.continueToNext();
        QTRY_COMPARE(moves, QList<WizardStep>{next});
    }

    void modelSizeCards()
    {
        WizardState state;
        WhisperSetup whisper;
        // The page is only read here: no navigation callback, no event recorder and no call to
        // appeared().
        ModelSizeStepModel page(&state, &whisper, {}, nullptr);
        QStringList rows;
        for (const QVariant &card : page.sizes()) {
            const QVariantMap map = card.toMap();
            // Joins each card into one line, so a mismatch shows the whole card. Number and unit
            // are separate fields, because the unit changes from MB to GB between small and
            // medium.
            rows << QStringList{map[QStringLiteral("number")].toString(), map[QStringLiteral("unit")].toString(),
                                map[QStringLiteral("name")].toString(), map[QStringLiteral("description")].toString(),
                                map[QStringLiteral("speed")].toString()}
                        .join(u'|');
        }
        QCOMPARE(rows, (QStringList{"142|MB|Base|Good for clear speech|Fastest", "466|MB|Small|Better accuracy|Balanced",
                                    "1.5|GB|Medium|Best accuracy|Slower"}));
    }
};

// The moc file is included below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestVoiceSteps)
#include "tst_VoiceSteps.moc"
