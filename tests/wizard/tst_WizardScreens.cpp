// The wizard's pages as users see them, rendered by ScreenRenderer in their main
// states and saved as PNGs.

#include "Tessivane/agent/ClaudeSetupService.h"
#include "Tessivane/base/Clock.h"
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/base/URLFetching.h"
#include "Tessivane/analytics/AnalyticsTracking.h"
#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/voice/PiperSetup.h"
#include "Tessivane/voice/WhisperSetup.h"
#include "Tessivane/wizard/DownloadStepModel.h"
#include "Tessivane/wizard/ModelStepModel.h"
#include "Tessivane/wizard/ProjectStepModel.h"
#include "Tessivane/wizard/TokenStepModel.h"
#include "Tessivane/wizard/WizardHost.h"
#include "Tessivane/wizard/WizardState.h"

#include "support/FakeBotApiServer.h"
#include "support/RecordingDesktop.h"
#include "support/SpeechSetupFixture.h"
#include "support/ScreenRenderer.h"

#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <functional>
#include <limits>

using namespace tessivane;
using tessivane::test::FakeBotApiServer;
using tessivane::test::HostedFile;
using tessivane::test::RecordingDesktop;
using tessivane::test::ScreenOptions;
using tessivane::test::ScreenRenderer;
using tessivane::test::SpeechSetupFixture;
using tessivane::test::tabRound;

Q_DECLARE_METATYPE(tessivane::WizardStep)

namespace {

// The readiness check's answer, fixed per screenshot.
class ScriptedHealth : public SDKHealthChecking {
public:
    ScriptedHealth(SDKHealthCheckResult result, std::chrono::milliseconds delay)
        : m_result(std::move(result))
        , m_delay(delay)
    {
    }
    QCoro::Task<bool> isSDKInstalled() override { co_return true; }
    QCoro::Task<SDKHealthCheckResult> runHealthCheck(QString, QString) override
    {
        SDKHealthCheckResult copy = m_result;
        if (m_delay.count() > 0)
            co_await sleepFor(m_delay);
        co_return copy;
    }

private:
    SDKHealthCheckResult m_result;
    std::chrono::milliseconds m_delay;
};

// The Claude CLI as the test sets it: absent unless a path is given; its terminal
// opens unless told otherwise.
class NoClaude : public ClaudeBinaryDiscovery {
public:
    NoClaude(std::optional<QString> claude, bool terminalOpens)
        : m_claude(std::move(claude))
        , m_terminalOpens(terminalOpens)
    {
    }
    std::optional<QString> findClaudeBinary() override { return m_claude; }
    bool openLoginTerminal(const QString &) override { return m_terminalOpens; }

private:
    std::optional<QString> m_claude;
    bool m_terminalOpens;
};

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

    // What the readiness page's health check answers, after how long, and the CLI.
    SDKHealthCheckResult health;
    std::chrono::milliseconds healthDelay{0};
    std::optional<QString> claude;
    bool terminalOpens = true;

    // The main window's default 1080 x 720 gives its content 680 under the menu bar.
    void showWizard(QSize size = {1080, 680})
    {
        // The view of the host before is gone before that host is.
        auto next = std::make_unique<WizardHost>(
            silent, WizardHost::Services{nullptr, &desktop, &desktop, [this] {
                                              ClaudeSetupService::Options options;
                                              options.findNode = [] { return std::optional(QStringLiteral("/bin/sh")); };
                                              options.findBridgeScript = [] {
                                                  return std::optional(QStringLiteral("/bin/sh"));
                                              };
                                              return std::make_shared<ClaudeSetupService>(
                                                  std::make_unique<ScriptedHealth>(health, healthDelay),
                                                  std::make_unique<NoClaude>(claude, terminalOpens), std::nullopt,
                                                  std::move(options));
                                          }});
        // A fixed instant keeps the drifting background the same in every shot.
        view = renderer.show(QStringLiteral("WizardView"),
                             {.size = size,
                              .viewModel = next.get(),
                              .properties = {{QStringLiteral("backgroundTime"), 819000000.0}},
                              .finishAnimations = true});
        host = std::move(next);
        QVERIFY(view);
        settle();
    }

    // Animations started by a change register on the next frame; run them to their
    // end. Rows and columns place their items only in the polish before the next
    // frame, which a timer of the window brings: wait for it, and for what the
    // placing set moving.
    void settle()
    {
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 3; ++i)
                renderer.finishAnimations();
            QVERIFY(renderer.waitForLayout());
        }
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

    // Whether the item lies whole inside the part of the page the window shows.
    bool inPageView(QQuickItem *found) const
    {
        auto *scroller = item("pageScroller");
        if (!found || !scroller || !found->isVisible())
            return false;
        const QRectF box = found->mapRectToItem(scroller, QRectF(0, 0, found->width(), found->height()));
        return box.top() >= 0 && box.bottom() <= scroller->height();
    }
    QString describe(QQuickItem *found) const
    {
        if (!found)
            return QStringLiteral("nothing");
        auto *scroller = item("pageScroller");
        const QRectF box = found->mapRectToItem(scroller, QRectF(0, 0, found->width(), found->height()));
        return found->objectName() + u' ' + QString::fromLatin1(found->metaObject()->className())
            + QStringLiteral(" at %1..%2 of %3").arg(box.top()).arg(box.bottom()).arg(scroller->height());
    }
    void activate()
    {
        renderer.window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(renderer.window()));
    }

    void save(const QString &name) { QVERIFY(!renderer.save(name).isEmpty()); }

private Q_SLOTS:
    void init()
    {
        health = {};
        healthDelay = std::chrono::milliseconds(0);
        claude.reset();
        terminalOpens = true;
    }
    void welcome()
    {
        showWizard();
        QCOMPARE(renderer.backendName(), ScreenRenderer::expectedBackendName());
        QCOMPARE(host->state()->track(), OnboardingTrack::advanced); // set as the page appeared
        save(QStringLiteral("wizard-welcome"));
        QVERIFY(shown("welcomeTitle"));
        QVERIFY(shown("continueButton"));
        QVERIFY(!shown("backButton"));
        // The orb holds the application's own icon, the one the splash shows.
        QVERIFY(shown("welcomeIcon"));
        QCOMPARE(item("welcomeIcon")->property("source").toUrl(),
                 QUrl(QStringLiteral("qrc:/Tessivane/ui/images/TessivaneIcon.svg")));
        // The page's glow is flat inside its inner radius, at its centre too.
        const QImage shot = renderer.grab();
        const QPoint centre(shot.width() / 2, shot.height() / 2);
        for (const QPoint &offset : {QPoint(0, 0), QPoint(1, 0), QPoint(0, -1), QPoint(-1, -1)}) {
            const QColor at = shot.pixelColor(centre + offset);
            const QColor beside = shot.pixelColor(centre + offset + QPoint(6, 0));
            QVERIFY2(std::abs(at.lightness() - beside.lightness()) <= 3, qPrintable(at.name() + u' ' + beside.name()));
        }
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
        // Continue fits, or the page shows a scroll bar that reaches it.
        auto *scroller = item("pageScroller");
        QVERIFY(scroller);
        const qreal visibleHeight = scroller->height();
        const QRectF continueBox = item("continueButton")->mapRectToItem(
            scroller, QRectF(0, 0, item("continueButton")->width(), item("continueButton")->height()));
        if (continueBox.bottom() > visibleHeight) {
            QQuickItem *bar = item("pageScrollBar");
            QVERIFY(bar && bar->isVisible());
            auto *handle = bar->property("contentItem").value<QQuickItem *>();
            QVERIFY(handle && handle->opacity() > 0.5 && handle->height() > 0);
            scroller->setProperty("contentY", scroller->property("contentHeight").toReal() - visibleHeight);
            settle();
            save(QStringLiteral("wizard-token-verified-scrolled"));
            const QRectF scrolledBox = item("continueButton")->mapRectToItem(
                scroller, QRectF(0, 0, item("continueButton")->width(), item("continueButton")->height()));
            QVERIFY(scrolledBox.bottom() <= visibleHeight);
        }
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

        // Browse opens the desktop's folder picker; cancelling it changes nothing.
        QObject *picker = item("currentPage")->findChild<QObject *>(QStringLiteral("folderPicker"));
        QVERIFY(picker);
        QQuickItem *browse = item("browseButton");
        QTest::mouseClick(renderer.window(), Qt::LeftButton, {},
                          browse->mapToScene(QPointF(browse->width() / 2, browse->height() / 2)).toPoint());
        QTRY_VERIFY(picker->property("visible").toBool());
        QVERIFY(QMetaObject::invokeMethod(picker, "reject"));
        settle();
        QVERIFY(!picker->property("visible").toBool());
        QCOMPARE(state.projectDir(), folder.path() + QStringLiteral("/missing/new-app"));

        // A folder chosen in the picker becomes the project folder.
        QTemporaryDir chosen;
        QVERIFY(chosen.isValid());
        QTest::mouseClick(renderer.window(), Qt::LeftButton, {},
                          browse->mapToScene(QPointF(browse->width() / 2, browse->height() / 2)).toPoint());
        QTRY_VERIFY(picker->property("visible").toBool());
        QVERIFY(picker->setProperty("selectedFolder", QUrl::fromLocalFile(chosen.path())));
        QVERIFY(QMetaObject::invokeMethod(picker, "accept"));
        settle();
        QCOMPARE(state.projectDir(), chosen.path());
        QCOMPARE(text("statusText"), QStringLiteral("Directory is ready and writable"));
        save(QStringLiteral("wizard-project-picked"));
    }

    void model()
    {
        showWizard();
        WizardState &state = *host->state();
        state.setTrack(OnboardingTrack::advanced);
        goTo(WizardStep::model);
        save(QStringLiteral("wizard-model"));
        QVERIFY(shown("modelCard-claude-sonnet-4-6"));
        QVERIFY(item("modelCard-claude-sonnet-4-6")->property("isSelected").toBool());
        QVERIFY(!item("modelCard-claude-haiku-4-5")->property("isSelected").toBool());
        QVERIFY(!shown("modelCard-claude-opus-4-5"));
        QCOMPARE(text("olderToggleText"), QStringLiteral("Show older models"));
        QVERIFY(shown("continueButton"));

        // A click on a card selects it.
        QQuickItem *haiku = item("modelCard-claude-haiku-4-5");
        QTest::mouseClick(renderer.window(), Qt::LeftButton, {},
                          haiku->mapToScene(QPointF(haiku->width() / 2, haiku->height() / 2)).toPoint());
        settle();
        QCOMPARE(state.selectedModel(), ClaudeModel::haiku);
        QVERIFY(item("modelCard-claude-haiku-4-5")->property("isSelected").toBool());

        QQuickItem *toggle = item("olderToggle");
        QTest::mouseClick(renderer.window(), Qt::LeftButton, {},
                          toggle->mapToScene(QPointF(toggle->width() / 2, toggle->height() / 2)).toPoint());
        settle();
        QVERIFY(shown("modelCard-claude-opus-4-5"));
        QCOMPARE(text("olderToggleText"), QStringLiteral("Hide older models"));
        save(QStringLiteral("wizard-model-older"));
    }

    // On the model page the card Tab is on and the selected card cannot be taken
    // for each other: the focused card is ringed in dark ink (a white line inside
    // it), the selected one outlined in brand blue with no ink around it. Counted
    // over the rendered band along each card's edge.
    void modelFocusAndSelectionDiffer()
    {
        showWizard();
        host->state()->setTrack(OnboardingTrack::advanced);
        goTo(WizardStep::model);
        activate();
        QQuickWindow *window = renderer.window();
        QTest::mouseMove(window, QPoint(5, window->height() - 5));
        QQuickItem *haiku = item("modelCard-claude-haiku-4-5");
        QQuickItem *sonnet = item("modelCard-claude-sonnet-4-6");
        QVERIFY(haiku && sonnet);
        QVERIFY(sonnet->property("isSelected").toBool());
        const auto haikuFocused = [&] {
            QQuickItem *focused = window->activeFocusItem();
            return focused && haiku->isAncestorOf(focused);
        };
        for (int i = 0; i < 12 && !haikuFocused(); ++i)
            QTest::keyClick(window, Qt::Key_Tab);
        QVERIFY(haikuFocused());
        settle();
        save(QStringLiteral("wizard-model-focus-and-selection"));
        const QImage shot = renderer.grab();
        struct Band {
            int ink = 0;   // dark: the focus ring's outer line
            int brand = 0; // the brand blue of a selection
            int outline = 0;
        };
        const QColor brand(0x2a, 0xab, 0xee);
        const auto band = [&](QQuickItem *card) {
            const QRect box = card->mapRectToScene(QRectF(0, 0, card->width(), card->height())).toAlignedRect();
            const QRect outer = box.adjusted(-6, -6, 6, 6);
            const QRect inner = box.adjusted(3, 3, -3, -3);
            Band found;
            found.outline = 2 * (box.width() + box.height());
            for (int y = outer.top(); y <= outer.bottom(); ++y) {
                for (int x = outer.left(); x <= outer.right(); ++x) {
                    if (inner.contains(x, y))
                        continue;
                    const QColor c(shot.pixel(x, y));
                    found.ink += c.lightness() < 60;
                    found.brand += std::abs(c.red() - brand.red()) + std::abs(c.green() - brand.green())
                            + std::abs(c.blue() - brand.blue()) < 60;
                }
            }
            return found;
        };
        const Band focused = band(haiku);
        const Band selected = band(sonnet);
        const QString counts = QStringLiteral("focused: %1 ink, %2 brand; selected: %3 ink, %4 brand; outline %5")
                                   .arg(focused.ink).arg(focused.brand).arg(selected.ink).arg(selected.brand)
                                   .arg(focused.outline);
        QVERIFY2(focused.ink >= focused.outline, qPrintable(counts));
        QVERIFY2(focused.brand < focused.outline / 10, qPrintable(counts));
        QVERIFY2(selected.ink == 0, qPrintable(counts));
        QVERIFY2(selected.brand >= selected.outline / 2, qPrintable(counts));
    }

    // A link's words stand where the page places them: "Show older models" 16
    // under the cards, with 12 to Continue; "Skip voice transcription" 10 under
    // Continue. Its focus ring stands clear of the link's own letters and of the
    // button beside it: on the rendered pages no pixel the ring changes lies next
    // to a pixel of the text (or its chevron) or of Continue.
    void linkRingsClearOfTheirText_data()
    {
        QTest::addColumn<WizardStep>("step");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("glyphs");
        QTest::addColumn<QString>("above");
        QTest::addColumn<qreal>("spaceAbove");
        QTest::addColumn<QString>("below");
        QTest::addColumn<qreal>("spaceBelow");
        QTest::newRow("Show older models") << WizardStep::model << "olderToggle" << "olderToggleRow"
                                           << "modelCard-claude-haiku-4-5" << 16.0 << "continueButton" << 12.0;
        QTest::newRow("Skip voice transcription") << WizardStep::voiceMethod << "skipLink" << "skipLink"
                                                  << "continueButton" << 10.0 << QString() << 0.0;
    }
    void linkRingsClearOfTheirText()
    {
        QFETCH(WizardStep, step);
        QFETCH(QString, link);
        QFETCH(QString, glyphs);
        QFETCH(QString, above);
        QFETCH(qreal, spaceAbove);
        QFETCH(QString, below);
        QFETCH(qreal, spaceBelow);
        showWizard();
        host->state()->setTrack(OnboardingTrack::advanced);
        host->state()->setVoiceMethod(VoiceMethod::openai); // Continue is there above the skip link
        goTo(step);
        activate();
        QQuickWindow *window = renderer.window();
        QTest::mouseMove(window, QPoint(5, window->height() - 5));
        QQuickItem *linkItem = item(link.toLatin1().constData());
        QQuickItem *text = item(glyphs.toLatin1().constData());
        QQuickItem *continueButton = item("continueButton");
        QVERIFY(linkItem && text && continueButton);
        QVERIFY(shown("continueButton"));
        // Where the words are: the text's box, inside any padding around it.
        const QRectF box = text->mapRectToScene(QRectF(0, 0, text->width(), text->height()));
        const qreal wordsTop = box.top() + text->property("topPadding").toReal();
        const qreal wordsBottom = box.bottom() - text->property("bottomPadding").toReal();
        QQuickItem *over = item(above.toLatin1().constData());
        QVERIFY(over);
        const qreal overBottom = over->mapRectToScene(QRectF(0, 0, over->width(), over->height())).bottom();
        QVERIFY2(std::abs(wordsTop - overBottom - spaceAbove) < 0.5,
                 qPrintable(QStringLiteral("%1 under %2").arg(wordsTop - overBottom).arg(above)));
        if (!below.isEmpty()) {
            QQuickItem *under = item(below.toLatin1().constData());
            QVERIFY(under);
            const qreal underTop = under->mapRectToScene(QRectF(0, 0, under->width(), under->height())).top();
            QVERIFY2(std::abs(underTop - wordsBottom - spaceBelow) < 0.5,
                     qPrintable(QStringLiteral("%1 over %2").arg(underTop - wordsBottom).arg(below)));
        }
        for (int i = 0; i < 20 && !linkItem->isAncestorOf(window->activeFocusItem()); ++i)
            QTest::keyClick(window, Qt::Key_Tab);
        QQuickItem *focused = window->activeFocusItem();
        QVERIFY(linkItem->isAncestorOf(focused));
        settle();
        save(QStringLiteral("wizard-link-focus-") + link);
        const QImage ringed = renderer.grab();
        focused->setFocus(false);
        QVERIFY(!focused->hasActiveFocus());
        const QImage plain = renderer.grab();
        text->setOpacity(0);
        const QImage noText = renderer.grab();
        text->setOpacity(1);
        continueButton->setOpacity(0);
        const QImage noContinue = renderer.grab();

        // What one item draws in the part of the page around the link: the pixels
        // that change when it comes and goes. Faint edges count.
        const QRect around = linkItem->mapRectToScene(QRectF(0, 0, linkItem->width(), linkItem->height()))
                                 .toAlignedRect()
                                 .adjusted(-40, -40, 40, 40)
                                 .intersected(QRect(QPoint(0, 0), plain.size()));
        const auto drawn = [&](const QImage &with, const QImage &without) {
            QList<QPoint> points;
            for (int y = around.top(); y <= around.bottom(); ++y) {
                for (int x = around.left(); x <= around.right(); ++x) {
                    if (tessivane::test::contrastRatio(QColor(with.pixel(x, y)), QColor(without.pixel(x, y))) >= 1.2)
                        points << QPoint(x, y);
                }
            }
            return points;
        };
        const QList<QPoint> ring = drawn(ringed, plain);
        const QList<QPoint> letters = drawn(plain, noText);
        const QList<QPoint> button = drawn(plain, noContinue);
        QVERIFY2(ring.size() >= 2 * (linkItem->width() + linkItem->height()), qPrintable(QString::number(ring.size())));
        QVERIFY(!letters.isEmpty());
        QVERIFY(!button.isEmpty());
        // The nearest two pixels of the ring and of the other, in whole pixels between them.
        const auto gap = [](const QList<QPoint> &a, const QList<QPoint> &b) {
            int nearest = std::numeric_limits<int>::max();
            for (const QPoint &p : a) {
                for (const QPoint &q : b)
                    nearest = std::min(nearest, std::max(std::abs(p.x() - q.x()), std::abs(p.y() - q.y())) - 1);
            }
            return nearest;
        };
        const int fromLetters = gap(ring, letters);
        const int fromContinue = gap(ring, button);
        QVERIFY2(fromLetters >= 2, qPrintable(QStringLiteral("%1 px from the letters").arg(fromLetters)));
        QVERIFY2(fromContinue >= 2, qPrintable(QStringLiteral("%1 px from Continue").arg(fromContinue)));
    }

    // At the window's smallest size a page taller than the window scrolls: its
    // header and its Continue can both be brought into view.
    void smallWindowScrolls_data()
    {
        QTest::addColumn<WizardStep>("step");
        QTest::addColumn<QString>("shot");
        QTest::newRow("token") << WizardStep::token << QStringLiteral("wizard-token-small-window");
        QTest::newRow("model") << WizardStep::model << QStringLiteral("wizard-model-small-window");
        QTest::newRow("project") << WizardStep::project << QStringLiteral("wizard-project-small-window");
        QTest::newRow("profile") << WizardStep::profile << QStringLiteral("wizard-profile-small-window");
    }
    void smallWindowScrolls()
    {
        QFETCH(WizardStep, step);
        QFETCH(QString, shot);
        showWizard({900, 640});
        WizardState &state = *host->state();
        state.setTrack(OnboardingTrack::advanced);
        state.setToken(kToken);
        state.setTokenVerification(TokenVerificationResult{QStringLiteral("helper_bot"), QStringLiteral("Helper"), 7});
        QTemporaryDir folder;
        state.setProjectDir(folder.path());
        goTo(step);
        save(shot);
        auto *scroller = qobject_cast<QQuickItem *>(item("pageScroller"));
        QVERIFY(scroller);
        const qreal windowHeight = renderer.window()->height();
        const auto inView = [&](const char *name) {
            QQuickItem *found = item(name);
            if (!found)
                return false;
            const QRectF box = found->mapRectToScene(QRectF(0, 0, found->width(), found->height()));
            return box.top() >= 0 && box.bottom() <= windowHeight;
        };
        QVERIFY(inView("stepTitle"));
        const qreal contentHeight = scroller->property("contentHeight").toReal();
        if (contentHeight > windowHeight) {
            scroller->setProperty("contentY", contentHeight - windowHeight);
            settle();
            save(shot + QStringLiteral("-scrolled"));
        }
        QVERIFY(inView("continueButton"));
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

        // A long folder name makes long placeholders: they end in an ellipsis
        // inside their fields.
        state.setBotName(QString());
        QTemporaryDir parent;
        const QString longFolder = parent.path() + u'/' + QStringLiteral("a-very-long-project-folder-name-").repeated(4);
        QVERIFY(QDir().mkpath(longFolder));
        state.setProjectDir(longFolder);
        goTo(WizardStep::welcome);
        goTo(WizardStep::profile);
        save(QStringLiteral("wizard-profile-long-placeholder"));
        QList<QQuickItem *> placeholders;
        const std::function<void(QQuickItem *)> collect = [&](QQuickItem *under) {
            for (QQuickItem *child : under->childItems()) {
                if (child->objectName() == QLatin1String("fieldPlaceholder"))
                    placeholders << child;
                collect(child);
            }
        };
        collect(renderer.window()->contentItem());
        int checked = 0;
        for (QQuickItem *placeholder : placeholders) {
            if (!placeholder->isVisible() || placeholder->property("text").toString().isEmpty())
                continue;
            ++checked;
            const qreal drawn = placeholder->property("contentWidth").toReal();
            QVERIFY2(drawn <= placeholder->width() + 0.5,
                     qPrintable(placeholder->property("text").toString() + QStringLiteral(": %1 > %2")
                                                                              .arg(drawn).arg(placeholder->width())));
        }
        QCOMPARE(checked, 3);
    }

    // A keyboard user: Tab and Shift+Tab visit every field and button with a
    // visible mark, and Enter presses the page's main button, from a field too.
    void keyboard()
    {
        showWizard();
        QQuickWindow *window = renderer.window();
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        WizardState &state = *host->state();
        state.setProjectDir(QStringLiteral("/home/me/work/shop"));
        goTo(WizardStep::profile);

        QList<QQuickItem *> visited;
        for (int i = 0; i < 20; ++i) {
            QTest::keyClick(window, Qt::Key_Tab);
            settle();
            QQuickItem *focused = window->activeFocusItem();
            QVERIFY(focused);
            if (visited.contains(focused))
                break;
            visited << focused;
            const bool field = focused->objectName() == QLatin1String("fieldInput");
            const bool marked = field ? ScreenRenderer::findItem(focused->parentItem(), QStringLiteral("fieldFrame"))
                                                ->property("border").value<QObject *>()->property("width").toReal() >= 2
                                      : ScreenRenderer::showsFocusRing(focused);
            QVERIFY2(marked, qPrintable(focused->objectName() + u' ' + QString::fromLatin1(focused->metaObject()->className())));
        }
        save(QStringLiteral("wizard-profile-keyboard-focus"));
        const auto named = [&](const char *name) {
            return std::count_if(visited.cbegin(), visited.cend(),
                                 [name](QQuickItem *i) { return i->objectName() == QLatin1String(name); });
        };
        QCOMPARE(named("fieldInput"), 3);
        QCOMPARE(named("continueButton"), 1);
        QCOMPARE(named("backButton"), 1);
        QTest::keyClick(window, Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(window->activeFocusItem(), visited.last());

        // Enter in the name field (the first field; Back comes before it) presses Continue.
        QQuickItem *nameField = *std::find_if(visited.cbegin(), visited.cend(), [](QQuickItem *i) {
            return i->objectName() == QLatin1String("fieldInput");
        });
        nameField->forceActiveFocus();
        QVERIFY(nameField->hasActiveFocus());
        QTest::keyClick(window, Qt::Key_Return);
        settle();
        QCOMPARE(state.currentStep(), WizardStep::model);
        // Enter, then Space on the focused Continue, held down: their repeats, each
        // after the page has settled, move on no further.
        QTRY_VERIFY(!state.transitioning());
        QQuickItem *next = item("continueButton");
        QVERIFY(next);
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
            if (key == Qt::Key_Space)
                next->forceActiveFocus(Qt::TabFocusReason);
            for (int i = 0; i < 3; ++i) {
                QKeyEvent repeat(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
                QGuiApplication::sendEvent(window, &repeat);
                settle();
                QTRY_VERIFY(!state.transitioning());
                QCOMPARE(state.currentStep(), WizardStep::model);
            }
        }
        // On the next page too, without a click first (once the page change has
        // settled: a key during it does not move on twice).
        QTRY_VERIFY(!state.transitioning());
        QTest::keyClick(window, Qt::Key_Return);
        settle();
        QVERIFY2(state.currentStep() != WizardStep::model,
                 window->activeFocusItem() ? window->activeFocusItem()->metaObject()->className() : "no focus");
    }

    // Tab through the token page in the main window's default size: every field and
    // button it reaches is in view, and so is what Verify brings, the verified bot
    // and Continue, whatever the scroll before.
    void tokenPageFollowsTheKeyboard()
    {
        FakeBotApiServer api;
        QVERIFY(api.listen());
        api.setBotUsername(QStringLiteral("helper_bot"));
        qputenv("TELEGRAM_API_URL", api.baseUrl().toUtf8());
        showWizard({1080, 680});
        activate();
        WizardState &state = *host->state();
        goTo(WizardStep::token);
        state.setToken(kToken);
        settle();
        QQuickWindow *window = renderer.window();
        const QList<QQuickItem *> visited = tabRound(window, 30, [&](QQuickItem *focused) {
            if (focused->objectName() == QLatin1String("backButton"))
                return; // outside the page, where the host keeps it
            QTRY_VERIFY2(inPageView(focused), qPrintable(describe(focused)));
        });
        if (QTest::currentTestFailed())
            return;
        QVERIFY(visited.size() >= 6);
        save(QStringLiteral("wizard-token-keyboard"));

        // The page scrolled back to its top; Enter in the token field verifies it.
        item("pageScroller")->setProperty("contentY", 0);
        QQuickItem *field = item("fieldInput");
        field->forceActiveFocus();
        item("pageScroller")->setProperty("contentY", 0);
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_COMPARE(state.verifiedUsername(), QStringLiteral("helper_bot"));
        QTRY_VERIFY2(inPageView(item("verifiedSummary")), qPrintable(describe(item("verifiedSummary"))));
        QTRY_VERIFY2(inPageView(item("continueButton")), qPrintable(describe(item("continueButton"))));
        settle();
        save(QStringLiteral("wizard-token-verified-by-keyboard"));
        qunsetenv("TELEGRAM_API_URL");
    }

    // Verify's icon turns while the token is checked and stands upright again
    // once the check is over, whatever its answer.
    void verifyIconUprightAfterTheCheck_data()
    {
        QTest::addColumn<bool>("verified");
        QTest::newRow("verified") << true;
        QTest::newRow("refused") << false;
    }
    void verifyIconUprightAfterTheCheck()
    {
        QFETCH(bool, verified);
        showWizard();
        goTo(WizardStep::token);
        WizardState &state = *host->state();
        state.setToken(kToken);
        state.setTokenVerificationInFlight(true);
        QCoreApplication::processEvents();
        renderer.advanceAnimations(300);
        QQuickItem *icon = item("verifyIcon");
        QVERIFY(icon);
        // Turning: on a held clock, 300 ms on is a third of a turn further. (A single
        // read on the real clock can fall on the end of a turn, upright again.)
        renderer.holdAnimationClock();
        const auto released = qScopeGuard([this] { renderer.releaseAnimationClock(); });
        const qreal before = icon->rotation();
        renderer.advanceAnimations(300);
        const qreal turned = std::fmod(icon->rotation() - before + 360.0, 360.0);
        QVERIFY2(qAbs(turned - 120.0) < 0.01, qPrintable(QStringLiteral("turned by %1").arg(turned)));
        state.setTokenVerificationInFlight(false);
        if (verified)
            state.setTokenVerification(TokenVerificationResult{QStringLiteral("helper_bot"), QStringLiteral("Helper"), 7});
        else
            state.setTokenVerificationError(QStringLiteral("Unauthorized"));
        settle();
        QCOMPARE(std::fmod(icon->rotation(), 360.0), 0.0);
        save(QStringLiteral("wizard-token-after-check-") + QString::fromLatin1(QTest::currentDataTag()));
    }

    // The keyboard goes through the page in reading order: Back and Cancel at its
    // top first, then the page's own fields and buttons from top to bottom.
    void tabOrderFollowsReadingOrder_data()
    {
        QTest::addColumn<WizardStep>("step");
        QTest::addColumn<bool>("anotherBot");
        QTest::newRow("token, another bot") << WizardStep::token << true;
        QTest::newRow("token, first bot") << WizardStep::token << false;
        QTest::newRow("project") << WizardStep::project << false;
        QTest::newRow("profile, another bot") << WizardStep::profile << true;
    }
    void tabOrderFollowsReadingOrder()
    {
        QFETCH(WizardStep, step);
        QFETCH(bool, anotherBot);
        showWizard();
        if (anotherBot)
            host->setOnCancel([] {});
        WizardState &state = *host->state();
        state.setToken(kToken);
        state.setTokenVerification(TokenVerificationResult{QStringLiteral("helper_bot"), QStringLiteral("Helper"), 7});
        state.setProjectDir(QStringLiteral("/home/me/work/shop"));
        goTo(step);
        activate();
        QQuickWindow *window = renderer.window();
        QList<QQuickItem *> visited = tabRound(window, 30);
        if (QTest::currentTestFailed())
            return;
        const auto name = [](QQuickItem *focused) { return focused->objectName(); };
        QVERIFY(visited.size() >= 3);
        QCOMPARE(name(visited.takeFirst()), QStringLiteral("backButton"));
        if (anotherBot)
            QCOMPARE(name(visited.takeFirst()), QStringLiteral("cancelWizardArea"));
        // The rest lies on the page, visited by rows from its top, each row from its left.
        QQuickItem *page = qobject_cast<QQuickItem *>(item("pageScroller")->property("contentItem").value<QObject *>());
        QVERIFY(page);
        for (qsizetype i = 1; i < visited.size(); ++i) {
            const QRectF before = visited[i - 1]->mapRectToItem(page, QRectF(0, 0, visited[i - 1]->width(), visited[i - 1]->height()));
            const QRectF after = visited[i]->mapRectToItem(page, QRectF(0, 0, visited[i]->width(), visited[i]->height()));
            const bool sameRow = std::abs(after.center().y() - before.center().y()) < std::min(before.height(), after.height()) / 2;
            QVERIFY2(sameRow ? after.left() > before.left() : after.top() > before.top(),
                     qPrintable(name(visited[i]) + QStringLiteral(" after ") + name(visited[i - 1])));
            QVERIFY2(visited[i]->isVisible() && page->isAncestorOf(visited[i]), qPrintable(name(visited[i])));
        }
        save(QStringLiteral("wizard-tab-order-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-').remove(u','));
    }

    // The project folder is a field Tab reaches, with its mark; typed text goes in.
    void projectFieldTakesTyping()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        showWizard();
        activate();
        goTo(WizardStep::project);
        QQuickWindow *window = renderer.window();
        QQuickItem *path = item("pathInput");
        QVERIFY(path);
        for (int i = 0; i < 10 && window->activeFocusItem() != path; ++i)
            QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(window->activeFocusItem(), path);
        QCOMPARE(item("pathFrame")->property("border").value<QObject *>()->property("width").toReal(), 2.0);
        for (const QChar c : folder.path())
            QTest::keyClick(window, c.toLatin1());
        QCOMPARE(host->state()->projectDir(), folder.path());
        settle();
        QCOMPARE(text("statusText"), QStringLiteral("Directory is ready and writable"));
        save(QStringLiteral("wizard-project-keyboard"));
        // Enter in the field goes on.
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(host->state()->currentStep() != WizardStep::project);
    }

    // Enter with nothing focused presses the page's main button: the readiness
    // page's action of the moment, and "Start Bot + Open Telegram".
    void enterPressesTheMainButton_data()
    {
        QTest::addColumn<WizardStep>("step");
        QTest::newRow("readiness") << WizardStep::claudeSetup;
        QTest::newRow("completion") << WizardStep::completion;
    }
    void enterPressesTheMainButton()
    {
        QFETCH(WizardStep, step);
        QTemporaryDir folder;
        health = {}; // not signed in
        claude = QStringLiteral("/home/me/.tessivane/tools/node/bin/claude");
        showWizard();
        activate();
        int finishes = 0;
        host->setOnComplete([&](const BotConfig &, const std::optional<TokenVerificationResult> &) { ++finishes; });
        host->state()->setProjectDir(folder.path());
        goTo(step);
        QQuickWindow *window = renderer.window();
        if (step == WizardStep::claudeSetup) {
            QTRY_COMPARE(item("primaryButton")->property("label").toString(), QStringLiteral("Sign in to Claude"));
            QTRY_VERIFY(item("primaryButton")->isEnabled());
            QTest::keyClick(window, Qt::Key_Return);
            QTRY_COMPARE(item("primaryButton")->property("label").toString(), QStringLiteral("Proceed"));
        } else {
            QTest::keyClick(window, Qt::Key_Return);
            QCOMPARE(finishes, 1);
        }
    }

    // Enter on the token page presses Verify Token, typed in the token field or
    // with nothing focused: the token is checked with the Bot API.
    void enterVerifiesTheToken_data()
    {
        QTest::addColumn<bool>("inField");
        QTest::newRow("in the token field") << true;
        QTest::newRow("nothing focused") << false;
    }
    void enterVerifiesTheToken()
    {
        QFETCH(bool, inField);
        FakeBotApiServer api;
        QVERIFY(api.listen());
        api.setBotUsername(QStringLiteral("helper_bot"));
        qputenv("TELEGRAM_API_URL", api.baseUrl().toUtf8());
        showWizard();
        QQuickWindow *window = renderer.window();
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        WizardState &state = *host->state();
        goTo(WizardStep::token);
        state.setToken(kToken);
        settle();
        if (inField) {
            QQuickItem *field = item("fieldInput");
            QVERIFY(field);
            field->forceActiveFocus();
            QVERIFY(field->hasActiveFocus());
        }

        QTest::keyClick(window, Qt::Key_Return);
        QTRY_COMPARE(api.requests(QStringLiteral("getMe")).size(), 1);
        QTRY_COMPARE(state.verifiedUsername(), QStringLiteral("helper_bot"));
        qunsetenv("TELEGRAM_API_URL");
    }

    void voiceMethod()
    {
        showWizard();
        WizardState &state = *host->state();
        state.setTrack(OnboardingTrack::advanced);
        goTo(WizardStep::voiceMethod);
        save(QStringLiteral("wizard-voice-method-none"));
        QVERIFY(!shown("continueButton"));
        QVERIFY(shown("skipLink"));
        QVERIFY(!shown("openaiKeyField"));

        QQuickItem *openai = item("voiceCard-openai");
        QTest::mouseClick(renderer.window(), Qt::LeftButton, {},
                          openai->mapToScene(QPointF(openai->width() / 2, openai->height() / 2)).toPoint());
        settle();
        QCOMPARE(state.voiceMethod(), VoiceMethod::openai);
        QVERIFY(shown("openaiKeyField"));
        QVERIFY(shown("continueButton"));
        state.setOpenaiKey(QStringLiteral("sk-proj-secret"));
        settle();
        save(QStringLiteral("wizard-voice-method-openai"));

        QQuickItem *toggle = item("voiceReplySwitch");
        QTest::mouseClick(renderer.window(), Qt::LeftButton, {},
                          toggle->mapToScene(QPointF(toggle->width() / 2, toggle->height() / 2)).toPoint());
        settle();
        QVERIFY(!state.voiceReplyEnabled());
        state.setVoiceMethod(VoiceMethod::local);
        settle();
        QVERIFY(!shown("openaiKeyField"));
        save(QStringLiteral("wizard-voice-method-local"));
    }

    void modelSize()
    {
        SpeechSetupFixture world;
        QVERIFY(world.isValid());
        world.placeExecutable(QStringLiteral("helpers/whisper-cli"));
        world.placeExecutable(QStringLiteral("system/ffmpeg"));
        world.placeModel(QStringLiteral("home/.tessivane/whisper/models/ggml-small.bin"));
        showWizard();
        WizardState &state = *host->state();
        state.setVoiceMethod(VoiceMethod::local);
        goTo(WizardStep::modelSize);
        QCOMPARE(state.modelSize(), WhisperModelSize::small); // the model on disk
        QVERIFY(item("sizeCard-small")->property("isSelected").toBool());
        QVERIFY(shown("continueButton"));
        save(QStringLiteral("wizard-model-size"));
    }

    // The Whisper download failing for want of its tools, then completing.
    void whisperDownload()
    {
        SpeechSetupFixture world;
        QVERIFY(world.isValid());
        showWizard();
        WizardState &state = *host->state();
        state.setVoiceMethod(VoiceMethod::local);
        goTo(WizardStep::voiceDownload);
        QTRY_VERIFY(host->whisperSetup()->hasError());
        settle();
        QCOMPARE(text("stepTitle"), QStringLiteral("Setup Paused"));
        QVERIFY(shown("retryButton"));
        QVERIFY(!shown("backButton"));
        save(QStringLiteral("wizard-whisper-download-failed"));

        world.placeExecutable(QStringLiteral("helpers/whisper-cli"));
        world.placeExecutable(QStringLiteral("system/ffmpeg"));
        world.placeModel(QStringLiteral("home/.tessivane/whisper/models/ggml-base.bin"));
        state.setVoiceReplyEnabled(false);
        QQuickItem *retry = item("retryButton");
        QTest::mouseClick(renderer.window(), Qt::LeftButton, {},
                          retry->mapToScene(QPointF(retry->width() / 2, retry->height() / 2)).toPoint());
        QTRY_VERIFY(host->whisperSetup()->isComplete());
        QCOMPARE(state.currentStep(), WizardStep::claudeSetup); // a retry moves on at once
    }

    void whisperDownloadDone()
    {
        SpeechSetupFixture world;
        QVERIFY(world.isValid());
        world.placeExecutable(QStringLiteral("helpers/whisper-cli"));
        world.placeExecutable(QStringLiteral("system/ffmpeg"));
        world.placeModel(QStringLiteral("home/.tessivane/whisper/models/ggml-base.bin"));
        // "All Set" shows for a moment before the page moves on; on the test's own
        // clock that moment lasts until the shot is taken, however slow the machine.
        ManualClock clock;
        ScopedClockOverride onTheTestsClock(clock);
        showWizard();
        host->state()->setVoiceMethod(VoiceMethod::local);
        goTo(WizardStep::voiceDownload);
        // Each look moves the clock on past the phases' shortest showing; the first
        // look that finds it complete stops well short of the moment.
        QTRY_VERIFY((clock.advance(std::chrono::milliseconds(100)), host->whisperSetup()->isComplete()));
        settle();
        QCOMPARE(host->state()->currentStep(), WizardStep::voiceDownload);
        QCOMPARE(text("stepTitle"), QStringLiteral("All Set"));
        QCOMPARE(text("percent"), QStringLiteral("100%"));
        save(QStringLiteral("wizard-whisper-download-done"));

        clock.advance(DownloadStepModel::advanceDelay);
        QTRY_COMPARE(host->state()->currentStep(), WizardStep::piperDownload);
    }

    void voiceDownloadFailed()
    {
        SpeechSetupFixture world;
        QVERIFY(world.isValid());
        showWizard();
        host->state()->setTrack(OnboardingTrack::advanced);
        host->state()->setVoiceMethod(VoiceMethod::openai);
        goTo(WizardStep::piperDownload);
        QTRY_VERIFY(host->piperSetup()->hasError());
        settle();
        QCOMPARE(text("stepTitle"), QStringLiteral("Setup Paused"));
        // Not a dead end: the way back to the voice method beside Retry.
        QVERIFY(shown("downloadBackButton"));
        QCOMPARE(item("downloadBackButton")->property("label").toString(), QStringLiteral("Back to voice options"));
        save(QStringLiteral("wizard-voice-download-failed"));
        QQuickItem *back = item("downloadBackButton");
        QTest::mouseClick(renderer.window(), Qt::LeftButton, {},
                          back->mapToScene(QPointF(back->width() / 2, back->height() / 2)).toPoint());
        QCOMPARE(host->state()->currentStep(), WizardStep::voiceMethod);
        QCOMPARE(host->state()->voiceMethod(), VoiceMethod::openai);
    }

    // A failure on a download page takes the keyboard to Retry, shown with its
    // ring, wherever the keyboard was: Return retries. While the retry runs, the
    // error section gone, the keyboard rests on the page, never on nothing; the
    // next failure takes it to Retry again.
    void downloadFailureTakesTheKeyboardToRetry_data()
    {
        QTest::addColumn<bool>("voice");
        QTest::newRow("whisper, its tools missing") << false;
        QTest::newRow("voice, its companion file refused") << true;
    }
    void downloadFailureTakesTheKeyboardToRetry()
    {
        QFETCH(bool, voice);
        SpeechSetupFixture world;
        QVERIFY(world.isValid());
        QByteArray companion = R"({"audio":{"sample_rate":22050}})";
        const QString companionPath = PiperSetup::modelJsonUrl().path();
        if (voice) {
            QVERIFY(!world.placePiperRelease(QStringLiteral("helpers/")).isEmpty());
            world.placeExecutable(QStringLiteral("system/ffmpeg"));
            world.host().serve(companionPath, HostedFile::error(403, "refused"));
        }
        showWizard();
        // The voice model is in place already: only its companion is fetched.
        if (voice)
            QVERIFY(!world.placeModel(QStringLiteral("home/") + QDir(world.home()).relativeFilePath(host->piperSetup()->modelFile())).isEmpty());
        host->state()->setTrack(OnboardingTrack::advanced);
        host->state()->setVoiceMethod(voice ? VoiceMethod::openai : VoiceMethod::local);
        activate();
        QQuickWindow *window = renderer.window();
        QTest::mouseMove(window, QPoint(5, window->height() - 5));
        SpeechSetupFlow *flow = voice ? static_cast<SpeechSetupFlow *>(host->piperSetup())
                                      : static_cast<SpeechSetupFlow *>(host->whisperSetup());
        goTo(voice ? WizardStep::piperDownload : WizardStep::voiceDownload);
        QTRY_VERIFY(flow->hasError());
        settle();
        if (voice)
            QCOMPARE(world.host().requestedPaths(), QStringList{companionPath});
        QQuickItem *retry = item("retryButton");
        QVERIFY(retry);
        const auto focusName = [window] {
            QQuickItem *focused = window->activeFocusItem();
            return focused ? focused->objectName() + u' ' + QString::fromLatin1(focused->metaObject()->className())
                           : QStringLiteral("nothing");
        };
        QVERIFY2(window->activeFocusItem() == retry, qPrintable(focusName()));
        QVERIFY(ScreenRenderer::showsFocusRing(retry));
        save(QStringLiteral("wizard-%1-download-failed-keyboard").arg(voice ? QStringLiteral("voice") : QStringLiteral("whisper")));

        // The retry held in the middle: the companion file comes only in part.
        if (voice) {
            HostedFile held = HostedFile::bytes(companion);
            held.pauseAfter = 4;
            held.announcedSize = companion.size() + 64; // then cut short: refused again
            world.host().serve(companionPath, held);
        }
        QTest::keyClick(window, Qt::Key_Return);
        if (voice) {
            QTRY_COMPARE(world.host().pausedTransfers(), 1);
            QVERIFY(!flow->hasError());
            settle();
            QVERIFY(!shown("retryButton"));
            QQuickItem *focused = window->activeFocusItem();
            QVERIFY2(focused && focused->isVisible() && item("currentPage")->isAncestorOf(focused), qPrintable(focusName()));
            QVERIFY(!item("errorSection")->isAncestorOf(focused));
            world.host().resume();
        }
        QTRY_VERIFY(flow->hasError());
        settle();
        QVERIFY2(window->activeFocusItem() == retry, qPrintable(focusName()));
        QVERIFY(ScreenRenderer::showsFocusRing(retry));
    }

    // While the check runs its button is disabled, so not there at all: it takes
    // no space (Continue, disabled too, neither); the spinner works.
    void claudeSetupChecking()
    {
        QTemporaryDir folder;
        health = {};
        health.email = QStringLiteral("me@example.com");
        healthDelay = std::chrono::milliseconds(3000);
        // The check lasts on the test's own clock until the test has looked, however
        // slow the machine.
        ManualClock clock;
        ScopedClockOverride onTheTestsClock(clock);
        showWizard();
        host->state()->setProjectDir(folder.path());
        goTo(WizardStep::claudeSetup);
        QTRY_COMPARE(text("statusText"), QStringLiteral("Checking Claude login & health..."));
        settle();
        QQuickItem *primary = item("primaryButton");
        QVERIFY(primary);
        QVERIFY(!primary->isVisible());
        QCOMPARE(primary->implicitWidth(), 0.0);
        QCOMPARE(primary->implicitHeight(), 0.0);
        QVERIFY(!primary->activeFocusOnTab());
        QCOMPARE(primary->property("label").toString(), QStringLiteral("Run quick check"));
        QVERIFY(!item("continueButton")->isVisible());
        // The row of the two buttons is empty.
        QCOMPARE(primary->parentItem()->width(), 0.0);
        save(QStringLiteral("wizard-claude-checking"));

        clock.advance(healthDelay);
        QTRY_COMPARE(text("statusText"), QStringLiteral("Claude is ready. (me@example.com)"));
    }

    // Space on the readiness page's button, reached with Tab, starts the check: the
    // button goes while it runs, without a word in the log, and comes back with
    // the keyboard still on it once the check is done.
    void claudeSetupCheckFromTheKeyboard()
    {
        QTemporaryDir folder;
        health = {}; // not signed in
        healthDelay = std::chrono::milliseconds(1500);
        claude = QStringLiteral("/home/me/.tessivane/tools/node/bin/claude");
        showWizard();
        activate();
        host->state()->setProjectDir(folder.path());
        goTo(WizardStep::claudeSetup);
        QQuickWindow *window = renderer.window();
        QQuickItem *primary = item("primaryButton");
        QVERIFY(primary);
        QTRY_COMPARE_WITH_TIMEOUT(primary->property("label").toString(), QStringLiteral("Sign in to Claude"), 30000);
        for (int i = 0; i < 12 && window->activeFocusItem() != primary; ++i)
            QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(window->activeFocusItem(), primary);
        QTest::keyClick(window, Qt::Key_Space);
        QTRY_COMPARE(primary->property("label").toString(), QStringLiteral("Proceed"));
        QCOMPARE(window->activeFocusItem(), primary);

        QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
        QTest::keyClick(window, Qt::Key_Space);
        QCOMPARE(text("statusText"), QStringLiteral("Checking Claude login & health..."));
        QVERIFY(!primary->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(primary->isVisible(), 30000);
        QCOMPARE(primary->property("label").toString(), QStringLiteral("Sign in to Claude"));
        QCOMPARE(window->activeFocusItem(), primary);
        QVERIFY(ScreenRenderer::showsFocusRing(primary));
    }

    // No terminal could be opened for the login: the page says so and shows the
    // command, selectable.
    void claudeSetupNoTerminal()
    {
        QTemporaryDir folder;
        health = {};
        claude = QStringLiteral("/home/me/.tessivane/tools/node/bin/claude");
        terminalOpens = false;
        showWizard();
        host->state()->setProjectDir(folder.path());
        goTo(WizardStep::claudeSetup);
        QTRY_COMPARE(item("primaryButton")->property("label").toString(), QStringLiteral("Sign in to Claude"));
        QQuickItem *signIn = item("primaryButton");
        QTest::mouseClick(renderer.window(), Qt::LeftButton, {},
                          signIn->mapToScene(QPointF(signIn->width() / 2, signIn->height() / 2)).toPoint());
        QTRY_VERIFY(shown("loginCommandBox"));
        settle();
        QCOMPARE(text("loginHint"),
                 QStringLiteral("No terminal could be opened. Run this command in a terminal, then tap Proceed:"));
        QCOMPARE(text("loginCommandText"), QStringLiteral("/home/me/.tessivane/tools/node/bin/claude auth login"));
        save(QStringLiteral("wizard-claude-no-terminal"));
    }

    // A wizard for another bot offers Cancel: a Tab stop with its mark, pressed
    // with Space; Escape does the same.
    void cancelControl_data()
    {
        QTest::addColumn<bool>("byTab");
        QTest::newRow("Escape") << false;
        QTest::newRow("Tab, then Space") << true;
    }
    void cancelControl()
    {
        QFETCH(bool, byTab);
        showWizard();
        QVERIFY(!shown("cancelWizardButton"));
        int cancels = 0;
        host->setOnCancel([&] { ++cancels; });
        goTo(WizardStep::token);
        QVERIFY(shown("cancelWizardButton"));
        save(QStringLiteral("wizard-cancel-control"));
        // A shortcut answers in the active window, as the user's is.
        activate();
        QQuickWindow *window = renderer.window();
        if (!byTab) {
            QTest::keyClick(window, Qt::Key_Escape);
            QCOMPARE(cancels, 1);
            return;
        }
        QQuickItem *cancel = item("cancelWizardArea");
        QVERIFY(cancel);
        for (int i = 0; i < 20 && window->activeFocusItem() != cancel; ++i)
            QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(window->activeFocusItem(), cancel);
        QVERIFY(ScreenRenderer::showsFocusRing(cancel));
        settle();
        save(QStringLiteral("wizard-cancel-focused"));
        QTest::keyClick(window, Qt::Key_Space);
        QCOMPARE(cancels, 1);
    }

    void claudeSetup_data()
    {
        QTest::addColumn<bool>("ready");
        QTest::newRow("ready") << true;
        QTest::newRow("sign-in needed") << false;
    }
    void claudeSetup()
    {
        QFETCH(bool, ready);
        QTemporaryDir folder;
        health = {};
        if (ready)
            health.email = QStringLiteral("me@example.com");
        showWizard();
        host->state()->setProjectDir(folder.path());
        goTo(WizardStep::claudeSetup);
        QTRY_VERIFY(!text("statusText").contains(QStringLiteral("check")) || ready);
        QTRY_COMPARE(shown("continueButton"), ready);
        settle();
        QCOMPARE(shown("apiKeyLink"), !ready);
        QCOMPARE(text("stepTitle"), QStringLiteral("Prepare Claude"));
        save(ready ? QStringLiteral("wizard-claude-ready") : QStringLiteral("wizard-claude-sign-in"));
    }

    // The completion page's button finishes the wizard, once.
    void completion()
    {
        showWizard();
        int finishes = 0;
        host->setOnComplete([&](const BotConfig &, const std::optional<TokenVerificationResult> &) { ++finishes; });
        goTo(WizardStep::completion);
        QVERIFY(!shown("backButton"));
        QCOMPARE(text("completionTitle"), QStringLiteral("You're Ready to Go"));
        QVERIFY(shown("pill-Agent SDK"));
        save(QStringLiteral("wizard-completion"));
        QQuickItem *button = item("finishButton");
        const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
        QTest::mouseClick(renderer.window(), Qt::LeftButton, {}, centre);
        QTest::mouseClick(renderer.window(), Qt::LeftButton, {}, centre);
        QCOMPARE(finishes, 1);
    }

    // The page going out still fades on screen, but it takes no more input: keys
    // typed right after Continue must not edit the verified token behind the user.
    void leavingPageTakesNoInput()
    {
        showWizard();
        goTo(WizardStep::token);
        WizardState &state = *host->state();
        state.setToken(kToken);
        const TokenVerificationResult bot{QStringLiteral("helper_bot"), QStringLiteral("Helper"), 7};
        state.setTokenVerification(bot);
        settle();
        QQuickItem *input = item("fieldInput");
        QVERIFY(input);
        input->forceActiveFocus();
        QVERIFY(input->hasActiveFocus());

        state.setCurrentStep(WizardStep::project); // no settling: the token page is leaving
        QQuickItem *leaving = item("leavingPage");
        QVERIFY(leaving);
        QVERIFY(leaving->isVisible());
        QVERIFY(!leaving->isEnabled());
        QTest::keyClick(renderer.window(), Qt::Key_X);
        QTest::keyClick(renderer.window(), Qt::Key_Backspace);
        QCOMPARE(state.token(), kToken);
        QCOMPARE(state.tokenVerification(), std::optional(bot));
    }

    // A page whose rows follow their column must not read a parent that is
    // already gone while it is taken down after leaving.
    void leavingPagesLeaveNoWarnings_data()
    {
        QTest::addColumn<WizardStep>("step");
        QTest::newRow("model size") << WizardStep::modelSize;
        QTest::newRow("whisper download") << WizardStep::voiceDownload;
        QTest::newRow("readiness") << WizardStep::claudeSetup;
    }
    void leavingPagesLeaveNoWarnings()
    {
        QFETCH(WizardStep, step);
        SpeechSetupFixture world;
        QVERIFY(world.isValid());
        QTemporaryDir folder;
        health = {};
        showWizard();
        WizardState &state = *host->state();
        state.setVoiceMethod(VoiceMethod::local);
        state.setProjectDir(folder.path());
        goTo(step);
        QVERIFY(item("stepTitle"));
        const QPointer<QQuickItem> leaving = item("currentPage");
        QVERIFY(leaving);
        QTest::failOnWarning(QRegularExpression(QStringLiteral("TypeError|of null")));
        goTo(WizardStep::completion);
        // Faded out, the page is taken down on a later turn of the event loop.
        QTRY_VERIFY(leaving.isNull());
        settle();
        QVERIFY(shown("finishButton"));
    }

    // Back on the token page returns to a fresh welcome page.
    void backButton()
    {
        showWizard();
        goTo(WizardStep::token);
        QVERIFY(shown("backButton"));
        QTest::mouseClick(renderer.window(), Qt::LeftButton, {}, QPoint(20 + 24, 16 + 24));
        settle();
        QCOMPARE(host->state()->currentStep(), WizardStep::welcome);
        QVERIFY(!shown("backButton"));
    }
};

QTEST_MAIN(TestWizardScreens)
#include "tst_WizardScreens.moc"
