// The wizard's pages as users see them, rendered by ScreenRenderer in their main
// states and saved as PNGs.

#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/wizard/ProjectStepModel.h"
#include "Tessivane/wizard/TokenStepModel.h"
#include "Tessivane/wizard/WizardHost.h"
#include "Tessivane/wizard/WizardState.h"

#include "support/RecordingDesktop.h"
#include "support/ScreenRenderer.h"

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

using namespace tessivane;
using tessivane::test::RecordingDesktop;
using tessivane::test::ScreenOptions;
using tessivane::test::ScreenRenderer;

namespace {

const QString kToken = QStringLiteral("123456789:AAH-fakeSecretTokenForTests_0123456789");

} // namespace

class TestWizardScreens : public QObject {
    Q_OBJECT

    MockAnalyticsTracking silent;
    RecordingDesktop desktop;
    std::unique_ptr<WizardHost> host;
    // Declared last, so the view goes before the host it shows.
    ScreenRenderer renderer;
    QQuickItem *view = nullptr;

    void showWizard()
    {
        // The view of the host before is gone before that host is.
        auto next = std::make_unique<WizardHost>(silent, WizardHost::Services{nullptr, &desktop, &desktop});
        // A fixed instant keeps the drifting background the same in every shot.
        view = renderer.show(QStringLiteral("WizardView"),
                             {.size = {1080, 760},
                              .viewModel = next.get(),
                              .properties = {{QStringLiteral("backgroundTime"), 819000000.0}},
                              .finishAnimations = true});
        host = std::move(next);
        QVERIFY(view);
        settle();
    }

    // Animations started by a change register on the next frame; run them to their end.
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            renderer.finishAnimations();
    }

    void goTo(WizardStep step)
    {
        host->state()->setCurrentStep(step);
        settle();
    }

    QQuickItem *item(const char *name) const
    {
        return ScreenRenderer::findItem(renderer.window()->contentItem(), QString::fromLatin1(name));
    }

    bool shown(const char *name) const
    {
        QQuickItem *found = item(name);
        return found && found->isVisible() && found->opacity() > 0.5;
    }

    QString text(const char *name) const
    {
        QQuickItem *found = item(name);
        return found ? found->property("text").toString() : QString();
    }

    void save(const QString &name) { QVERIFY(!renderer.save(name).isEmpty()); }

private Q_SLOTS:
    void welcome()
    {
        showWizard();
        QCOMPARE(renderer.backendName(), ScreenRenderer::expectedBackendName());
        QCOMPARE(host->state()->track(), OnboardingTrack::advanced); // set as the page appeared
        save(QStringLiteral("wizard-welcome"));
        QVERIFY(shown("welcomeTitle"));
        QVERIFY(shown("continueButton"));
        QVERIFY(!shown("backButton"));
        save(QStringLiteral("wizard-welcome"));
    }

    void token()
    {
        showWizard();
        goTo(WizardStep::token);
        save(QStringLiteral("wizard-token-empty"));
        QVERIFY(shown("backButton"));
        QVERIFY(!shown("formatRow"));
        QVERIFY(!shown("continueButton"));
        QCOMPARE(text("fieldHint"), QStringLiteral("Create your bot first, then paste the token here."));
        save(QStringLiteral("wizard-token-empty"));

        WizardState &state = *host->state();
        state.setToken(QStringLiteral("123456789:ABC"));
        settle();
        QVERIFY(shown("formatRow"));
        QCOMPARE(text("fieldHint"), QStringLiteral("Expected format: 123456789:ABCdef..."));
        save(QStringLiteral("wizard-token-bad-shape"));

        state.setToken(kToken);
        state.setTokenVerificationInFlight(true);
        settle();
        save(QStringLiteral("wizard-token-verifying"));

        state.setTokenVerificationInFlight(false);
        state.setTokenVerificationError(QStringLiteral("Unauthorized"));
        settle();
        QVERIFY(shown("verifyError"));
        QVERIFY(!shown("continueButton"));
        save(QStringLiteral("wizard-token-refused"));

        state.setTokenVerificationError({});
        state.setTokenVerification(TokenVerificationResult{QStringLiteral("helper_bot"), QStringLiteral("Helper"), 7});
        qobject_cast<TokenStepModel *>(host->pageModel())->copyCommand(QStringLiteral("/newbot"));
        settle();
        QVERIFY(shown("verifiedSummary"));
        QVERIFY(shown("continueButton"));
        save(QStringLiteral("wizard-token-verified"));
        QCOMPARE(desktop.copiedTexts, QStringList{QStringLiteral("/newbot")});
    }

    void project()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        showWizard();
        goTo(WizardStep::project);
        QCOMPARE(text("statusText"), QStringLiteral("Pick a folder or type an absolute path"));
        QVERIFY(!shown("continueButton"));
        save(QStringLiteral("wizard-project-empty"));

        WizardState &state = *host->state();
        state.setProjectDir(QStringLiteral("~/code"));
        settle();
        QCOMPARE(text("statusText"), QStringLiteral("Must be an absolute path starting with /"));
        save(QStringLiteral("wizard-project-relative"));

        state.setProjectDir(folder.path());
        settle();
        QCOMPARE(text("statusText"), QStringLiteral("Directory is ready and writable"));
        QVERIFY(shown("continueButton"));
        save(QStringLiteral("wizard-project-ready"));

        state.setProjectDir(folder.path() + QStringLiteral("/new-app"));
        settle();
        QCOMPARE(text("statusText"), QStringLiteral("Directory can be created and used"));
        save(QStringLiteral("wizard-project-new"));

        state.setProjectDir(folder.path() + QStringLiteral("/missing/new-app"));
        settle();
        QCOMPARE(text("statusText"), QStringLiteral("Folder is not writable or cannot be created"));
        QVERIFY(!shown("continueButton"));
        save(QStringLiteral("wizard-project-unusable"));

        // The picker's answer goes through the page's entry point.
        qobject_cast<ProjectStepModel *>(host->pageModel())->folderPicked(QUrl::fromLocalFile(folder.path()));
        settle();
        QCOMPARE(state.projectDir(), folder.path());
    }

    void profile()
    {
        showWizard();
        WizardState &state = *host->state();
        state.setProjectDir(QStringLiteral("/home/me/work/shop"));
        goTo(WizardStep::profile);
        save(QStringLiteral("wizard-profile-empty"));
        QVERIFY(shown("continueButton"));
        save(QStringLiteral("wizard-profile-empty"));

        state.setBotName(QStringLiteral("My Claude Bot"));
        settle();
        QVERIFY(!shown("continueButton"));
        save(QStringLiteral("wizard-profile-brand-term"));
    }

    // Back on the token page returns to a fresh welcome page.
    void backButton()
    {
        showWizard();
        goTo(WizardStep::token);
        QTest::qWait(450);
        QTest::mouseClick(renderer.window(), Qt::LeftButton, {}, QPoint(20 + 24, 16 + 24));
        settle();
        QCOMPARE(host->state()->currentStep(), WizardStep::welcome);
        QVERIFY(!shown("backButton"));
    }
};

QTEST_MAIN(TestWizardScreens)
#include "tst_WizardScreens.moc"
