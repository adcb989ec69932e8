// One wizard run from welcome to completion, driven through the pages' view
// models: the loopback Bot API verifies the token, the speech setups find fake
// tools and fetch from the loopback model host, and the readiness check runs a
// setup service with a fake node and a scripted health check.

#include "Tessivane/agent/ClaudeSetupService.h"
#include "Tessivane/base/URLFetching.h"
#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/wizard/ClaudeSetupStepModel.h"
#include "Tessivane/wizard/CompletionStepModel.h"
#include "Tessivane/wizard/DownloadStepModel.h"
#include "Tessivane/wizard/ModelSizeStepModel.h"
#include "Tessivane/wizard/ModelStepModel.h"
#include "Tessivane/wizard/ProfileStepModel.h"
#include "Tessivane/wizard/ProjectStepModel.h"
#include "Tessivane/wizard/TokenStepModel.h"
#include "Tessivane/wizard/VoiceMethodStepModel.h"
#include "Tessivane/wizard/WelcomeStepModel.h"
#include "Tessivane/wizard/WizardHost.h"
#include "Tessivane/wizard/WizardState.h"

#include "RecordingEvents.h"
#include "Tessivane/voice/PiperSetup.h"

#include "support/FakeBotApiServer.h"
#include "support/RecordingDesktop.h"
#include "support/SpeechSetupFixture.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;

// Makes both enums usable as QTest data columns, which store their values through the meta type
// system.
Q_DECLARE_METATYPE(tessivane::BotMode)
Q_DECLARE_METATYPE(tessivane::WizardStep)

namespace {

const QString kToken = QStringLiteral("123456789:AAH-fakeSecretTokenForTests_0123456789");
// The path under which the model host serves the voice. The companion is fetched from the same
// path plus .json, and the run later compares the requested paths with these two.
const QString kVoicePath =
    QStringLiteral("/rhasspy/piper-voices/resolve/v1.0.0/en/en_US/libritts_r/medium/en_US-libritts_r-medium.onnx");

// A health check that succeeds at once: the SDK counts as installed and the result carries only an
// account email, with its other fields left at their defaults.
class Healthy : public SDKHealthChecking {
public:
    QCoro::Task<bool> isSDKInstalled() override { co_return true; }
    QCoro::Task<SDKHealthCheckResult> runHealthCheck(QString, QString) override
    {
        SDKHealthCheckResult result;
        result.email = QStringLiteral("me@example.com");
        co_return result;
    }
};

// Reports that no claude binary exists, so the run does not depend on what is installed on the
// machine. Opening a login terminal claims success without starting one.
class NoClaude : public ClaudeBinaryDiscovery {
public:
    std::optional<QString> findClaudeBinary() override { return std::nullopt; }
    bool openLoginTerminal(const QString &) override { return true; }
};

} // namespace

// The tests act as the user: they write answers into the host's state, press Continue on the
// current page's model and wait for the next step. Unlike the single page tests, the real host
// does the navigation here, so an answer given on one page shows its effect several steps later.
class TestWizardFlow : public QObject {
    Q_OBJECT

    template<typename Page>
    Page *pageOf(WizardHost &host)
    {
        // The cast gives null when the host is on a page of another type, and the warning then
        // names the step the run is really on. Pages are looked up again after each move, because
        // the host's current page changes with the step.
        auto *page = qobject_cast<Page *>(host.pageModel());
        if (!page)
            qWarning() << "on" << host.state()->currentStepName();
        return page;
    }
    // whisper-cli, ffmpeg and piper where the setups find them.
    static bool placeSpeechTools(SpeechSetupFixture &world)
    {
        // Each placing returns an empty path on failure, and the chain stops at the first one that
        // fails.
        return world.isValid() && !world.placeExecutable(QStringLiteral("helpers/whisper-cli")).isEmpty()
               && !world.placeExecutable(QStringLiteral("system/ffmpeg")).isEmpty()
               && !world.placePiperRelease(QStringLiteral("helpers/")).isEmpty();
    }
    // Waits for the step, then for the navigation lock of that move to pass.
    static bool reach(WizardHost &host, WizardStep step)
    {
        // The voice download page moves on once a whole model's bytes have arrived.
        return QTest::qWaitFor([&] { return host.state()->currentStep() == step; }, 60000)
               && QTest::qWaitFor([&] { return !host.state()->transitioning(); }, 5000);
    }

private Q_SLOTS:
    void wholeRun_data()
    {
        // The two rows differ in mode and in voice. Local voice adds the model size and Whisper
        // download pages; OpenAI voice skips both, but still needs the spoken reply voice.
        QTest::addColumn<BotMode>("mode");
        QTest::addColumn<QString>("voice");
        QTest::newRow("developer, local voice") << BotMode::developer << "local";
        QTest::newRow("chat, OpenAI voice") << BotMode::chat << "openai";
    }
    void wholeRun()
    {
        QFETCH(BotMode, mode);
        QFETCH(QString, voice);

        SpeechSetupFixture world;
        QVERIFY(placeSpeechTools(world));
        // The voice model is fetched from the host; the Whisper model is put in
        // place once its size is chosen (below), as a whole one is on disk.
        HostedFile voiceModel = HostedFile::generated(PiperSetup::kModelMinBytes);
        // Sends the body in pieces of 1024 * 1024 = 1048576 bytes, which keeps a model of full
        // size quick to transfer.
        voiceModel.chunkSize = 1024 * 1024;
        world.host().serve(kVoicePath, voiceModel);
        world.host().serve(kVoicePath + QStringLiteral(".json"), HostedFile::bytes(kPiperVoiceConfig));

        FakeBotApiServer telegram;
        QVERIFY(telegram.listen());
        // Set before the host is built, so the token check goes to the loopback server.
        qputenv("TELEGRAM_API_URL", telegram.baseUrl().toUtf8());
        telegram.setDefaultReply(QStringLiteral("getMe"),
                                 FakeReply::ok(Json{{"id", 7012345678}, {"is_bot", true}, {"first_name", "Helper"},
                                                    {"username", "helper_bot"}}));

        const QString project = world.home() + QStringLiteral("/work/shop");
        // Creates the missing parent folder work as well. The project lies inside the fixture's
        // home, so nothing outside it is touched.
        QVERIFY(QDir().mkpath(project));
        const QString node = world.home() + QStringLiteral("/node");
        QFile script(node);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho v22.12.0\n");
        script.close();

        RecordingEvents events;
        RecordingDesktop desktop;
        // The last service is a factory that makes a new setup service whenever it is called. It
        // captures the path by value, so it does not depend on the local variable.
        WizardServices services{std::make_shared<NetworkAccessFetcher>(), &desktop, &desktop, [node] {
                                    ClaudeSetupService::Options options;
                                    // Both finders return the same file: the check needs a path
                                    // for node and one for the bridge script, and neither is
                                    // looked up on the real machine.
                                    options.findNode = [node]() -> std::optional<QString> { return node; };
                                    options.findBridgeScript = [node]() -> std::optional<QString> { return node; };
                                    return std::make_shared<ClaudeSetupService>(std::make_unique<Healthy>(),
                                                                                std::make_unique<NoClaude>(),
                                                                                std::nullopt, std::move(options));
                                }};
        WizardHost host(events, services);
        QList<BotConfig> finished;
        std::optional<TokenVerificationResult> verification;
        // Collects each completion in a list instead of keeping the last one, so a second one
        // would show up in the count.
        host.setOnComplete([&](const BotConfig &config, const std::optional<TokenVerificationResult> &result) {
            finished << config;
            verification = result;
        });
        // The host's own state, not a copy: what is written here is what the pages read.
        WizardState &state = *host.state();

        pageOf<WelcomeStepModel>(host)->appeared();
        pageOf<WelcomeStepModel>(host)->continueToNext();
        QVERIFY(reach(host, WizardStep::token));

        state.setToken(kToken);
        pageOf<TokenStepModel>(host)->verify();
        // The check runs in the background; Continue on the token page leads on only once the
        // result is in the state.
        QTRY_VERIFY(state.isTokenVerified());
        pageOf<TokenStepModel>(host)->continueToNext();
        QVERIFY(reach(host, WizardStep::project));

        state.setProjectDir(project);
        pageOf<ProjectStepModel>(host)->continueToNext();
        QVERIFY(reach(host, WizardStep::profile));

        // No page asks for the mode, and the token page leads only to the project
        // page, which a chat bot does not have: the mode is set once past it.
        state.setBotMode(mode);
        state.setBotName(QStringLiteral("Shop helper"));
        pageOf<ProfileStepModel>(host)->continueToNext();
        QVERIFY(reach(host, WizardStep::model));

        // Differs from a preset value only if the choice is carried through, which the
        // configuration at the end shows by naming this model.
        pageOf<ModelStepModel>(host)->select(QStringLiteral("claude-opus-4-6"));
        pageOf<ModelStepModel>(host)->continueToNext();
        QVERIFY(reach(host, WizardStep::voiceMethod));

        pageOf<VoiceMethodStepModel>(host)->choose(voice);
        // The key is typed only for OpenAI; the page would let the user continue without it.
        if (voice == QLatin1String("openai"))
            state.setOpenaiKey(QStringLiteral("sk-test"));
        pageOf<VoiceMethodStepModel>(host)->continueToNext();
        if (voice == QLatin1String("local")) {
            QVERIFY(reach(host, WizardStep::modelSize));
            pageOf<ModelSizeStepModel>(host)->appeared();
            // Small is neither the starting size, which is base, nor on disk yet, so both the
            // choice and the missing file have to be handled.
            pageOf<ModelSizeStepModel>(host)->select(QStringLiteral("small"));
            // Missing when the page looked, so the download page follows; there
            // its setup finds the model whole on disk.
            QVERIFY(!world.placeModel(QStringLiteral("home/.tessivane/whisper/models/ggml-small.bin")).isEmpty());
            pageOf<ModelSizeStepModel>(host)->continueToNext();
            QVERIFY(reach(host, WizardStep::voiceDownload));
            // The same page model serves both download steps. appeared() starts the work, and the
            // page moves on by itself when it is done, so no Continue is pressed.
            pageOf<DownloadStepModel>(host)->appeared();
        }
        // Voice replies are on by default and the voice model is missing.
        QVERIFY(reach(host, WizardStep::piperDownload));
        // Fetches the voice model and then its companion from the loopback host. The next step is
        // reached only after both are in place.
        pageOf<DownloadStepModel>(host)->appeared();
        QVERIFY(reach(host, WizardStep::claudeSetup));

        pageOf<ClaudeSetupStepModel>(host)->appeared();
        // Continue is enabled once the readiness check has ended, which happens some time after
        // appeared() returns.
        QTRY_VERIFY(pageOf<ClaudeSetupStepModel>(host)->continueEnabled());
        pageOf<ClaudeSetupStepModel>(host)->continueToNext();
        QVERIFY(reach(host, WizardStep::completion));

        // The pointer can be kept here, since completion is the last page and no move follows.
        auto *completion = pageOf<CompletionStepModel>(host);
        completion->appeared();
        completion->finish();
        completion->finish(); // a second press adds nothing
        QCOMPARE(finished.size(), 1);

        const BotConfig config = finished.first();
        QCOMPARE(config.token, kToken);
        // Only the developer mode has a project directory to compare; a chat bot works without
        // one.
        if (mode == BotMode::developer)
            QCOMPARE(config.projectDir, project);
        QCOMPARE(config.name, QStringLiteral("Shop helper"));
        QCOMPARE(config.model, QStringLiteral("claude-opus-4-6"));
        QCOMPARE(config.mode, rawValue(mode));
        // The method is stored under the same raw name the page's card uses, so the data column
        // can be compared directly.
        QCOMPARE(config.whisperMethod, voice);
        QCOMPARE(config.voiceReplyEnabled, true);
        // The size matters for local transcription and the key for OpenAI, so each row compares
        // the field its method uses.
        if (voice == QLatin1String("local"))
            QCOMPARE(config.whisperModelSize, QStringLiteral("small"));
        else
            QCOMPARE(config.openaiKey, QStringLiteral("sk-test"));
        // Checked before the next line dereferences it: an empty optional ends the test here.
        QVERIFY(verification);
        QCOMPARE(verification->username, QStringLiteral("helper_bot"));
        // The downloaded voice is saved under the fixture's home, in the place where the setup
        // looks for it on a later run.
        QVERIFY(QFile::exists(world.home() + QStringLiteral("/.tessivane/piper/models/en_US-libritts_r-medium.onnx")));
        // The Whisper model on disk was taken as it was.
        QCOMPARE(world.host().requestedPaths(), (QStringList{kVoicePath, kVoicePath + QStringLiteral(".json")}));

        // Every step reached was reported once, in order.
        QStringList viewed;
        for (const auto &event : events.events) {
            if (event.first == QLatin1String("Wizard Step Viewed"))
                viewed << event.second.value(QStringLiteral("step_name")).toString();
        }
        // Welcome is not in the list: the steps reported start with the token page. The OpenAI run
        // gives 5 + 3 = 8 entries and the local one two more, 10 in all.
        QStringList expected{"token", "project", "profile", "model", "voiceMethod"};
        if (voice == QLatin1String("local"))
            expected << "modelSize" << "voiceDownload";
        expected << "piperDownload" << "claudeSetup" << "completion";
        QCOMPARE(viewed, expected);
        QVERIFY(events.names().contains(QStringLiteral("Wizard Completed")));
        qunsetenv("TELEGRAM_API_URL");
    }

    // Local transcription with its tools ready and the chosen model on disk: the
    // Whisper download has nothing to do, the voice's may.
    void modelOnDiskLeadsToTheVoiceWhenItIsMissing_data()
    {
        // With the Whisper model ready, two things decide the next step: the voice is fetched only
        // if replies are spoken and its files are missing.
        QTest::addColumn<bool>("spokenReplies");
        QTest::addColumn<bool>("voicePresent");
        QTest::addColumn<WizardStep>("next");
        QTest::newRow("spoken replies on, voice missing") << true << false << WizardStep::piperDownload;
        QTest::newRow("spoken replies on, voice present") << true << true << WizardStep::claudeSetup;
        // The voice is missing in this row too, but without spoken replies that does not matter.
        QTest::newRow("spoken replies off") << false << false << WizardStep::claudeSetup;
    }
    void modelOnDiskLeadsToTheVoiceWhenItIsMissing()
    {
        QFETCH(bool, spokenReplies);
        QFETCH(bool, voicePresent);
        QFETCH(WizardStep, next);

        SpeechSetupFixture world;
        QVERIFY(placeSpeechTools(world));
        // Base is the size a new state starts with, so no page has to select it; the check further
        // down confirms that it stayed so.
        QVERIFY(!world.placeModel(QStringLiteral("home/.tessivane/whisper/models/ggml-base.bin")).isEmpty());
        if (voicePresent) {
            const QString voice = QStringLiteral("home/.tessivane/piper/models/en_US-libritts_r-medium.onnx");
            QVERIFY(!world.placeModel(voice).isEmpty());
            // The companion counts as well: with the model alone the voice would be incomplete and
            // the download page would follow.
            QVERIFY(!world.placeModel(voice + QStringLiteral(".json")).isEmpty());
        }

        RecordingEvents events;
        // Built without services, because this run visits neither the token page nor the Claude
        // setup check.
        WizardHost host(events);
        WizardState &state = *host.state();
        pageOf<WelcomeStepModel>(host)->appeared();
        state.setVoiceMethod(VoiceMethod::local);
        state.setVoiceReplyEnabled(spokenReplies);
        // Jumps over the earlier pages, so the answers they would have collected, the voice method
        // and the reply switch, are written into the state beforehand.
        host.goToStep(WizardStep::modelSize);
        QVERIFY(reach(host, WizardStep::modelSize));
        // Reads the status from disk; Continue then decides with that status and not with a new
        // look at the files.
        pageOf<ModelSizeStepModel>(host)->appeared();
        QCOMPARE(state.modelSize(), WhisperModelSize::base);
        pageOf<ModelSizeStepModel>(host)->continueToNext();
        // The run ends on arrival. On the download page appeared() is not called, and this test
        // has no voice on the model host to fetch.
        QVERIFY(reach(host, next));
    }
};

// The moc file is included below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestWizardFlow)
#include "tst_WizardFlow.moc"
