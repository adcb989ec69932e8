#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/wizard/ProjectStepModel.h"
#include "Tessivane/wizard/TokenStepModel.h"
#include "Tessivane/wizard/WelcomeStepModel.h"
#include "Tessivane/wizard/WizardHost.h"
#include "Tessivane/wizard/VoiceMethodStepModel.h"
#include "Tessivane/wizard/WizardState.h"

#include "RecordingEvents.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tessivane;
using namespace std::chrono_literals;
using tessivane::test::RecordingEvents;

namespace {

QVariantMap step(const QString &name, int index)
{
    return {{QStringLiteral("step_name"), name}, {QStringLiteral("step_index"), index}};
}

} // namespace

class TestWizardHost : public QObject {
    Q_OBJECT

    MockAnalyticsTracking silent;
    ManualClock *clock = nullptr;
    std::unique_ptr<ScopedClockOverride> override;

    // Lets the unlock that the clock woke run.
    void pass(std::chrono::milliseconds by)
    {
        clock->advance(by);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

private Q_SLOTS:
    void init()
    {
        clock = new ManualClock;
        override = std::make_unique<ScopedClockOverride>(*clock);
    }
    void cleanup()
    {
        override.reset();
        delete clock;
    }

    // Two requests 0.1 s apart: the second is dropped, not queued; one 0.5 s
    // after the first goes through. Both directions share the lock.
    void navigationLock_data()
    {
        QTest::addColumn<bool>("secondIsBack");
        QTest::newRow("continue, continue") << false;
        QTest::newRow("continue, back") << true;
    }
    void navigationLock()
    {
        QFETCH(bool, secondIsBack);
        RecordingEvents events;
        WizardHost host(events);
        WizardState &state = *host.state();

        host.goToStep(WizardStep::token);
        QCOMPARE(state.currentStep(), WizardStep::token);
        QVERIFY(state.transitioning());

        pass(100ms);
        if (secondIsBack)
            host.goBackStep();
        else
            host.goToStep(WizardStep::project);
        QCOMPARE(state.currentStep(), WizardStep::token);

        pass(299ms);
        QVERIFY(state.transitioning());
        pass(1ms);
        QVERIFY(!state.transitioning()); // 0.4 s after the first; nothing queued ran
        QCOMPARE(state.currentStep(), WizardStep::token);

        pass(100ms); // 0.5 s after the first
        if (secondIsBack)
            host.goBackStep();
        else
            host.goToStep(WizardStep::project);
        QCOMPARE(state.currentStep(), secondIsBack ? WizardStep::welcome : WizardStep::project);
    }

    // A step that is not visible changes nothing but still takes the lock.
    void hiddenTargetTakesTheLock()
    {
        RecordingEvents events;
        WizardHost host(events);
        WizardState &state = *host.state();
        state.setTrack(OnboardingTrack::advanced);
        state.setCurrentStep(WizardStep::voiceMethod);
        events.events.clear();

        host.goToStep(WizardStep::modelSize);
        QCOMPARE(state.currentStep(), WizardStep::voiceMethod);
        QVERIFY(state.transitioning());
        pass(200ms);
        host.goToStep(WizardStep::piperDownload);
        QCOMPARE(state.currentStep(), WizardStep::voiceMethod);
        pass(200ms);
        host.goToStep(WizardStep::piperDownload);
        QCOMPARE(state.currentStep(), WizardStep::piperDownload);

        pass(400ms);
        host.goToStep(QStringLiteral("noSuchStep"));
        QCOMPARE(state.currentStep(), WizardStep::piperDownload);
        QVERIFY(state.transitioning());
    }

    void stepAnalytics()
    {
        RecordingEvents events;
        WizardHost host(events);
        WizardState &state = *host.state();
        QVERIFY(events.events.isEmpty()); // nothing for the first page

        // Continue on welcome.
        host.goToStep(WizardStep::token);
        QCOMPARE(events.events.size(), 2);
        QCOMPARE(events.events[0].first, QStringLiteral("Wizard Step Completed"));
        QCOMPARE(events.events[0].second, step(QStringLiteral("welcome"), 0));
        QCOMPARE(events.events[1].first, QStringLiteral("Wizard Step Viewed"));
        QCOMPARE(events.events[1].second, step(QStringLiteral("token"), 1));
        QCOMPARE(events.events[1].second.value(QStringLiteral("step_index")).typeId(), QMetaType::Int);

        // Back: only the view.
        pass(500ms);
        events.events.clear();
        host.goBackStep();
        QCOMPARE(state.currentStep(), WizardStep::welcome);
        QCOMPARE(events.names(), QStringList{QStringLiteral("Wizard Step Viewed")});
        QCOMPARE(events.events[0].second, step(QStringLiteral("welcome"), 0));

        // A skip over visible steps: one completion, for the step left.
        state.setCurrentStep(WizardStep::model);
        pass(500ms);
        events.events.clear();
        host.goToStep(WizardStep::claudeSetup);
        QCOMPARE(events.names(),
                 (QStringList{QStringLiteral("Wizard Step Completed"), QStringLiteral("Wizard Step Viewed")}));
        QCOMPARE(events.events[0].second, step(QStringLiteral("model"), 3));
        QCOMPARE(events.events[1].second, step(QStringLiteral("claudeSetup"), 5));

        // A step left that is no longer visible: no completion, and -1 for a
        // step reached that is not in the list.
        state.setTrack(OnboardingTrack::advanced);
        state.setVoiceMethod(VoiceMethod::local);
        state.setCurrentStep(WizardStep::modelSize);
        state.setVoiceMethod(VoiceMethod::none);
        events.events.clear();
        state.setCurrentStep(WizardStep::mcp);
        QCOMPARE(events.names(), QStringList{QStringLiteral("Wizard Step Viewed")});
        QCOMPARE(events.events[0].second, step(QStringLiteral("mcp"), -1));
    }

    void backButtonRule_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("allowed");
        for (WizardStep s : allWizardSteps) {
            const bool allowed = s != WizardStep::welcome && s != WizardStep::voiceDownload
                && s != WizardStep::piperDownload && s != WizardStep::completion;
            QTest::newRow(qPrintable(rawValue(s))) << rawValue(s) << allowed;
        }
    }
    void backButtonRule()
    {
        QFETCH(QString, step);
        QFETCH(bool, allowed);
        WizardHost host(silent);
        QVERIFY(!host.backAllowed());
        host.state()->setCurrentStep(*fromRawValue<WizardStep>(step));
        QCOMPARE(host.backAllowed(), allowed);
    }

    void finishHandsOverConfigAndVerification_data()
    {
        QTest::addColumn<bool>("verified");
        QTest::newRow("never verified") << false;
        QTest::newRow("verified") << true;
    }
    void finishHandsOverConfigAndVerification()
    {
        QFETCH(bool, verified);
        WizardHost host(silent);
        int calls = 0;
        BotConfig received;
        std::optional<TokenVerificationResult> verification{TokenVerificationResult{}};
        host.setOnComplete([&](const BotConfig &config, const std::optional<TokenVerificationResult> &result) {
            ++calls;
            received = config;
            verification = result;
        });
        host.state()->setProjectDir(QStringLiteral("/home/me/shop"));
        const TokenVerificationResult bot{QStringLiteral("shop_bot"), QStringLiteral("Shop"), 42};
        if (verified)
            host.state()->setTokenVerification(bot);
        host.finish();
        QCOMPARE(calls, 1);
        QCOMPARE(received.name, QStringLiteral("tessiVane Agent \u2014 shop"));
        QCOMPARE(verification, verified ? std::optional(bot) : std::nullopt);
    }

    // The bot is added once, however often or fast finishing is asked for.
    void finishesOnce()
    {
        WizardHost host(silent);
        int calls = 0;
        host.setOnComplete([&](const BotConfig &, const std::optional<TokenVerificationResult> &) { ++calls; });
        QMetaObject::invokeMethod(&host, "finish"); // as the page's button does
        host.finish();
        QMetaObject::invokeMethod(&host, "finish");
        QCOMPARE(calls, 1);
    }

    // The welcome page fixes the track and records the start each time it appears.
    void welcomePage()
    {
        RecordingEvents events;
        WizardHost host(events);
        auto *welcome = qobject_cast<WelcomeStepModel *>(host.pageModel());
        QVERIFY(welcome);
        welcome->appeared();
        QCOMPARE(host.state()->track(), OnboardingTrack::advanced);
        const QVariantMap advanced{{QStringLiteral("track"), QStringLiteral("advanced")}};
        QCOMPARE(events.names(), (QStringList{QStringLiteral("Wizard Started"), QStringLiteral("Track Selected")}));
        QCOMPARE(events.events[0].second, advanced);
        QCOMPARE(events.events[1].second, advanced);

        welcome->continueToNext();
        QCOMPARE(host.state()->currentStep(), WizardStep::token);
        QVERIFY(qobject_cast<TokenStepModel *>(host.pageModel()));

        // Back again: a fresh page that records the start once more.
        pass(500ms);
        host.goBackStep();
        auto *again = qobject_cast<WelcomeStepModel *>(host.pageModel());
        QVERIFY(again);
        events.events.clear();
        again->appeared();
        QCOMPARE(events.names().size(), 2);

        pass(500ms);
        host.goToStep(WizardStep::token);
        pass(500ms);
        host.state()->setTokenVerification(TokenVerificationResult{QStringLiteral("b"), QStringLiteral("B"), 1});
        qobject_cast<TokenStepModel *>(host.pageModel())->continueToNext();
        QVERIFY(qobject_cast<ProjectStepModel *>(host.pageModel()));
    }

    // The model of a page that went out lives on through its leaving transition;
    // a late press or answer on it must not move the wizard from the page now shown.
    void pageThatWentOutCannotMoveTheWizard_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("voiceMethod");
        QTest::addColumn<QByteArray>("action");
        QTest::newRow("token") << "token" << "none" << QByteArray("continueToNext");
        QTest::newRow("project") << "project" << "none" << QByteArray("continueToNext");
        QTest::newRow("profile") << "profile" << "none" << QByteArray("continueToNext");
        QTest::newRow("model") << "model" << "none" << QByteArray("continueToNext");
        QTest::newRow("voice method") << "voiceMethod" << "openai" << QByteArray("continueToNext");
        QTest::newRow("voice method, skip") << "voiceMethod" << "none" << QByteArray("skip");
        QTest::newRow("model size") << "modelSize" << "local" << QByteArray("continueToNext");
    }
    void pageThatWentOutCannotMoveTheWizard()
    {
        QFETCH(QString, page);
        QFETCH(QString, voiceMethod);
        QFETCH(QByteArray, action);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        WizardHost host(silent);
        WizardState &state = *host.state();
        state.setTrack(OnboardingTrack::advanced);
        state.setVoiceReplyEnabled(false);
        state.setVoiceMethod(*fromRawValue<VoiceMethod>(voiceMethod));
        state.setTokenVerification(TokenVerificationResult{QStringLiteral("b"), QStringLiteral("B"), 1});
        state.setProjectDir(folder.path());
        state.setCurrentStep(*fromRawValue<WizardStep>(page));
        const QPointer<QObject> left = host.pageModel();
        QVERIFY(left);

        host.goBackStep();
        const WizardStep shown = state.currentStep();
        QVERIFY(shown != *fromRawValue<WizardStep>(page));
        pass(500ms); // past the lock, within the leaving transition
        QVERIFY(left);
        QVERIFY(QMetaObject::invokeMethod(left, action.constData()));
        QCOMPARE(state.currentStep(), shown);
    }

    // The same step shown again is a new page: a late answer of the one that went
    // out (the voice page's piper check) must not move it.
    void sameStepShownAgainIsANewPage()
    {
        WizardHost host(silent);
        WizardState &state = *host.state();
        state.setTrack(OnboardingTrack::advanced);
        state.setVoiceReplyEnabled(false);
        state.setCurrentStep(WizardStep::voiceMethod);
        const QPointer<QObject> left = host.pageModel();
        host.goBackStep();
        pass(500ms);
        host.goToStep(WizardStep::voiceMethod);
        QCOMPARE(state.currentStep(), WizardStep::voiceMethod);
        QVERIFY(host.pageModel() != left.data());
        pass(500ms);
        QVERIFY(left);
        QVERIFY(QMetaObject::invokeMethod(left, "skip"));
        QCOMPARE(state.currentStep(), WizardStep::voiceMethod);
        // The page shown now still moves it.
        QVERIFY(QMetaObject::invokeMethod(host.pageModel(), "skip"));
        QCOMPARE(state.currentStep(), WizardStep::claudeSetup);
    }

    // Back from the readiness page passes the download pages, which have no choice
    // and would run and push forward again, and lands on the last page with one.
    void backSkipsDownloadPages_data()
    {
        QTest::addColumn<bool>("advanced");
        QTest::addColumn<QString>("voiceMethod");
        QTest::addColumn<bool>("voiceReply");
        QTest::addColumn<QString>("landing");
        QTest::newRow("local, voice replies") << true << "local" << true << "modelSize";
        QTest::newRow("openai, voice replies") << true << "openai" << true << "voiceMethod";
        QTest::newRow("simple, voice replies") << false << "none" << true << "model";
        QTest::newRow("openai, no voice replies") << true << "openai" << false << "voiceMethod";
    }
    void backSkipsDownloadPages()
    {
        QFETCH(bool, advanced);
        QFETCH(QString, voiceMethod);
        QFETCH(bool, voiceReply);
        QFETCH(QString, landing);
        WizardHost host(silent);
        WizardState &state = *host.state();
        state.setTrack(advanced ? OnboardingTrack::advanced : OnboardingTrack::simple);
        state.setVoiceMethod(*fromRawValue<VoiceMethod>(voiceMethod));
        state.setVoiceReplyEnabled(voiceReply);
        state.setCurrentStep(WizardStep::claudeSetup);
        host.goBackStep();
        QCOMPARE(state.currentStepName(), landing);
    }

    // Cancel exists only when the router gives somewhere to go; it leaves once and
    // the wizard adds nothing afterwards.
    void cancel()
    {
        WizardHost host(silent);
        QVERIFY(!host.cancelAllowed());
        host.cancel(); // nothing to call
        int cancels = 0;
        int completions = 0;
        host.setOnComplete([&](const BotConfig &, const std::optional<TokenVerificationResult> &) { ++completions; });
        QSignalSpy allowed(&host, &WizardHost::cancelAllowedChanged);
        host.setOnCancel([&] { ++cancels; });
        QCOMPARE(allowed.size(), 1);
        QVERIFY(host.cancelAllowed());
        QVERIFY(QMetaObject::invokeMethod(&host, "cancel"));
        host.cancel();
        host.finish();
        QCOMPARE(cancels, 1);
        QCOMPARE(completions, 0);
    }

    // The unlock scheduled by a host that is gone touches nothing.
    void unlockAfterHostIsGone()
    {
        auto host = std::make_unique<WizardHost>(silent);
        host->goToStep(WizardStep::token);
        host.reset();
        pass(500ms);
        QCOMPARE(clock->pendingSleepers(), 0);
    }
};

QTEST_GUILESS_MAIN(TestWizardHost)
#include "tst_WizardHost.moc"
