/*
 * Drives the bot token page's view model against a loopback Bot API server and checks what the
 * page shows, what it sends, which events it reports and when it lets the user go on. The tests
 * type by editing the shared wizard state, and the page derives its texts and buttons from that
 * state. A check is asynchronous: verify() starts it, the server's queued or default reply ends
 * it, and the result lands in the state. init() starts the server and publishes its address in the
 * environment before a page is made.
 */
#include "Tessivane/base/ManualClock.h"
#include "Tessivane/base/NetworkAccessFetcher.h"
#include "Tessivane/wizard/TokenStepModel.h"
#include "Tessivane/wizard/WizardState.h"

#include "RecordingEvents.h"
#include "support/FakeBotApiServer.h"
#include "support/RecordingDesktop.h"

#include <QSignalSpy>
#include <QTest>

using namespace tessivane;
using namespace tessivane::test;
using namespace std::chrono_literals;

namespace {

const QString kToken = QStringLiteral("123456789:AAH-fakeSecretTokenForTests_0123456789");
// Everything after the first colon, which is the part that must not appear in an error text.
const QString kSecret = kToken.section(u':', 1);
// 29 characters: 10 lowercase, 10 uppercase, 7 digits, an underscore and a hyphen. One more gives
// the shortest accepted length after the colon, so the rows below can test both sides of the
// limit.
const QString k29 = QStringLiteral("abcdefghijABCDEFGHIJ0123456_-");

} // namespace

// One instance serves all test functions and data rows, so the members keep their values between
// them unless init() resets them.
class TestTokenStep : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeBotApiServer> server;
    std::shared_ptr<NetworkAccessFetcher> fetcher;
    RecordingEvents events;
    RecordingDesktop desktop;
    std::unique_ptr<WizardState> state;
    QList<WizardStep> moves;

    std::unique_ptr<TokenStepModel> makePage()
    {
        // The recording desktop fills two service slots, so one object sees both the copied texts
        // and the opened links.
        TokenStepModel::Services services{fetcher, &events, &desktop, &desktop};
        // The navigation callback only records the requested step. No wizard host is involved, so
        // the page under test stays in place after a move.
        return std::make_unique<TokenStepModel>(
            state.get(), [this](WizardStep step) { moves << step; }, services);
    }

    static bool waitForCheck(const WizardState &state)
    {
        // Spins the event loop until the in-flight flag clears, for 10 seconds at most, and
        // returns false on timeout. With no check running it returns true at once, so verify() has
        // to come first.
        return QTest::qWaitFor([&] { return !state.isTokenVerificationInFlight(); }, 10000);
    }

private Q_SLOTS:
    void init()
    {
        server = std::make_unique<FakeBotApiServer>();
        QVERIFY(server->listen());
        // The address belongs to this test's own server, so it is published after listen() and
        // again for each test.
        qputenv("TELEGRAM_API_URL", server->baseUrl().toUtf8());
        fetcher = std::make_shared<NetworkAccessFetcher>();
        // Answers getMe whenever a test has queued no reply of its own. The id 7012345678 is above
        // 4294967295, so it does not fit in 32 bits.
        server->setDefaultReply(QStringLiteral("getMe"),
                                FakeReply::ok(Json{{"id", 7012345678}, {"is_bot", true}, {"first_name", "Helper"},
                                                   {"username", "helper_bot"}}));
        events.events.clear();
        desktop = RecordingDesktop();
        state = std::make_unique<WizardState>();
        moves.clear();
    }
    void cleanup()
    {
        // Taken down in the opposite order to init(): the state, then the fetcher, then the
        // server. Pages are locals of the tests and are already gone here.
        state.reset();
        fetcher.reset();
        server.reset();
        qunsetenv("TELEGRAM_API_URL");
    }

    // What the page shows while the token is typed; nothing is sent.
    void shapeWhileTyping_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("validity");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<bool>("canVerify");

        // An empty field asks for a bot to be created instead of complaining about the format.
        QTest::newRow("empty") << "" << "" << "Create your bot first, then paste the token here." << false;
        QTest::newRow("29 after the colon") << "123456789:" + k29 << "invalid"
                                            << "Expected format: 123456789:ABCdef..." << false;
        QTest::newRow("30 after the colon") << "123456789:" + k29 + "x" << "valid" << "Token format looks good."
                                            << true;
        // The field is judged as typed: surrounding spaces are not trimmed away, they make the
        // token invalid.
        QTest::newRow("leading space") << " " + kToken << "invalid" << "Expected format: 123456789:ABCdef..."
                                       << false;
        QTest::newRow("trailing space") << kToken + " " << "invalid" << "Expected format: 123456789:ABCdef..."
                                        << false;
        // A regular expression that ends in $ also matches before a final line break, so this case
        // needs a row of its own.
        QTest::newRow("trailing line break") << kToken + "\n" << "invalid"
                                             << "Expected format: 123456789:ABCdef..." << false;
        // The part after the colon is long enough here, so only the missing digits can fail it.
        QTest::newRow("no digits") << ":" + k29 + "x" << "invalid" << "Expected format: 123456789:ABCdef..." << false;
        // 38 accepted characters and then a dot: the length passes, the character does not.
        QTest::newRow("a dot") << kToken + "." << "invalid" << "Expected format: 123456789:ABCdef..." << false;
        QTest::newRow("good") << kToken << "valid" << "Token format looks good." << true;
    }
    void shapeWhileTyping()
    {
        QFETCH(QString, token);
        QFETCH(QString, validity);
        QFETCH(QString, hint);
        QFETCH(bool, canVerify);

        auto page = makePage();
        state->setToken(token);
        QCOMPARE(page->fieldValidity(), validity);
        QCOMPARE(page->hint(), hint);
        QCOMPARE(page->canVerify(), canVerify);
        QCOMPARE(page->tokenEmpty(), token.isEmpty());
        // The format row knows two texts only: whatever is not valid, the empty field included,
        // reads as invalid.
        QCOMPARE(page->formatRowText(),
                 validity == u"valid" ? QStringLiteral("Valid token format") : QStringLiteral("Invalid token format"));
        QVERIFY(!page->continueEnabled());
        // Runs the event loop for a moment. Without it the request list would be empty even if
        // typing had started a request, because nothing could have arrived yet.
        QTest::qWait(50);
        QVERIFY(server->requests().isEmpty()); // typing sends nothing
        QVERIFY(events.events.isEmpty());
    }

    void verifiedShowsSummaryAndContinue()
    {
        auto page = makePage();
        state->setToken(kToken);
        page->continueToNext();
        QVERIFY(moves.isEmpty()); // a good shape is not enough

        page->verify();
        // These three hold as soon as verify() returns, before the event loop has run, so the
        // button is blocked from the first moment.
        QVERIFY(state->isTokenVerificationInFlight());
        QCOMPARE(page->verifyLabel(), QStringLiteral("Verifying..."));
        QVERIFY(!page->canVerify());
        QVERIFY(waitForCheck(*state));

        QVERIFY(page->verified());
        // The @ is added for display; the state keeps the bare name from the reply.
        QCOMPARE(page->verifiedUsername(), QStringLiteral("@helper_bot"));
        QCOMPARE(state->tokenVerification()->username, QStringLiteral("helper_bot"));
        QVERIFY(page->errorText().isEmpty());
        QCOMPARE(page->verifyLabel(), QStringLiteral("Verify Token"));
        QVERIFY(page->continueEnabled());
        QCOMPARE(events.names(), QStringList{QStringLiteral("Token Verified")});
        QCOMPARE(events.events[0].second, (QVariantMap{{QStringLiteral("success"), true}}));
        QCOMPARE(server->requests(QStringLiteral("getMe")).size(), 1);

        page->continueToNext();
        QCOMPARE(moves, QList<WizardStep>{WizardStep::project});

        // One character more: the summary and Continue go at once.
        state->setToken(kToken + u'x');
        // kToken plus x still has a valid shape, so it is the changed text alone that takes the
        // verification away.
        QVERIFY(!page->verified());
        QVERIFY(!page->continueEnabled());
    }

    void failures_data()
    {
        QTest::addColumn<int>("kind"); // 0 refused, 1 network, 2 unexpected reply
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("recorded");
        QTest::newRow("refused") << 0 << "Unauthorized" << true;
        // Only the start is compared for this row, because the rest of the text comes from the
        // network layer.
        QTest::newRow("network failure") << 1 << "Network error: " << true;
        QTest::newRow("unexpected reply") << 2 << "Telegram returned an unexpected response." << true;
    }
    void failures()
    {
        QFETCH(int, kind);
        QFETCH(QString, error);
        QFETCH(bool, recorded);

        // Three ways to fail: a queued 401 answer, a server closed while its address stays in the
        // environment, and a successful answer that has an id but none of the other bot fields. A
        // queued reply is used before the default one.
        if (kind == 0)
            server->enqueueReply(QStringLiteral("getMe"), FakeReply::apiError(401, QStringLiteral("Unauthorized")));
        else if (kind == 1)
            server->close();
        else
            server->enqueueReply(QStringLiteral("getMe"), FakeReply::ok(Json{{"id", 1}}));

        auto page = makePage();
        state->setToken(kToken);
        page->verify();
        QVERIFY(waitForCheck(*state));

        QVERIFY(!page->verified());
        QVERIFY(!page->continueEnabled());
        if (kind == 1)
            QVERIFY2(page->errorText().startsWith(error), qPrintable(page->errorText()));
        else
            QCOMPARE(page->errorText(), error);
        // Bot API requests carry the token in the URL, so a network error that quotes the URL
        // would put the secret on screen.
        QVERIFY(!page->errorText().contains(kSecret));
        QCOMPARE(events.names().size(), recorded ? 1 : 0);
        // A failed check is reported too, with success false, whichever way it failed.
        QCOMPARE(events.events[0].second, (QVariantMap{{QStringLiteral("success"), false}}));
        QVERIFY(page->canVerify()); // the user can try again

        // The first edit clears the error.
        state->setToken(kToken + u'y');
        QVERIFY(page->errorText().isEmpty());
    }

    // A check that ends after the token was edited stores nothing: only a result
    // for the token in the field counts.
    void staleResultIsDropped()
    {
        // The 300 ms delay keeps the check in flight while the token is edited below.
        server->enqueueReply(QStringLiteral("getMe"),
                             FakeReply::ok(Json{{"id", 7}, {"is_bot", true}, {"first_name", "Old"},
                                                {"username", "old_bot"}})
                                 .after(300ms));
        auto page = makePage();
        state->setToken(kToken);
        page->verify();
        state->setToken(kToken + QStringLiteral("Z"));
        QVERIFY(state->isTokenVerificationInFlight()); // the edit does not cancel the check
        QVERIFY(waitForCheck(*state));
        QVERIFY(!page->verified());
        QVERIFY(!page->continueEnabled());
        QVERIFY(page->errorText().isEmpty());
        // A dropped result is not reported either, neither as a success nor as a failure.
        QVERIFY(events.events.isEmpty());

        // Typed back to the token that was checked, the result counts again.
        server->enqueueReply(QStringLiteral("getMe"),
                             FakeReply::ok(Json{{"id", 7}, {"is_bot", true}, {"first_name", "Old"},
                                                {"username", "old_bot"}})
                                 .after(200ms));
        // This check is for kToken plus Z. The field goes to ZZ and back to Z before the 200 ms
        // reply, and the result is accepted: what counts is the text when the check ends, not
        // whether it was edited meanwhile.
        page->verify();
        state->setToken(kToken + QStringLiteral("ZZ"));
        state->setToken(kToken + QStringLiteral("Z"));
        QVERIFY(waitForCheck(*state));
        QCOMPARE(page->verifiedUsername(), QStringLiteral("@old_bot"));
    }

    void secondPressWhileCheckingIsIgnored()
    {
        server->enqueueReply(QStringLiteral("getMe"),
                             FakeReply::ok(Json{{"id", 7}, {"is_bot", true}, {"first_name", "H"},
                                                {"username", "helper_bot"}})
                                 .after(200ms));
        auto page = makePage();
        state->setToken(kToken);
        page->verify();
        page->verify();
        QVERIFY(waitForCheck(*state));
        // Gives a second request time to show up at the server before the requests are counted.
        QTest::qWait(100);
        QCOMPARE(server->requests(QStringLiteral("getMe")).size(), 1);
        QCOMPARE(events.names().size(), 1);
    }

    // The page may be left mid-check: the result still reaches the wizard's
    // state, which outlives the page.
    void pageLeftMidCheck()
    {
        server->enqueueReply(QStringLiteral("getMe"),
                             FakeReply::ok(Json{{"id", 7}, {"is_bot", true}, {"first_name", "H"},
                                                {"username", "helper_bot"}})
                                 .after(200ms));
        auto page = makePage();
        state->setToken(kToken);
        page->verify();
        // The check is still waiting for its 200 ms reply here, so it has to finish without the
        // page that started it.
        page.reset();
        QVERIFY(waitForCheck(*state));
        QCOMPARE(state->tokenVerification()->username, QStringLiteral("helper_bot"));

        // And with the state gone too, the check ends quietly.
        server->enqueueReply(QStringLiteral("getMe"), FakeReply::ok(Json{{"id", 7}}).after(200ms));
        // Drops the first result so that the new page starts unverified and verify() has something
        // to check.
        state->setTokenVerification(std::nullopt);
        page = makePage();
        page->verify();
        page.reset();
        state.reset();
        // 400 ms outlasts the 200 ms reply, so the answer arrives after both page and state are
        // gone. Nothing is compared: the test passes if the late answer does no harm.
        QTest::qWait(400);
    }

    void copyChips()
    {
        ManualClock clock;
        // The override is in place before the page is made and, as an earlier local, outlives it,
        // so the page's timers run on the manual clock throughout.
        ScopedClockOverride override(clock);
        auto page = makePage();
        QSignalSpy copied(page.get(), &TokenStepModel::copiedCommandChanged);

        page->copyCommand(QStringLiteral("/newbot"));
        QCOMPARE(desktop.copiedTexts, QStringList{QStringLiteral("/newbot")});
        QCOMPARE(page->copiedCommand(), QStringLiteral("/newbot"));
        QCOMPARE(page->copiedCaption(), QStringLiteral("Copied /newbot to clipboard"));

        // Time moves only through advance(); processEvents() then lets the work that became due
        // run.
        clock.advance(1000ms);
        QCoreApplication::processEvents();
        page->copyCommand(QStringLiteral("/token"));
        QCOMPARE(page->copiedCommand(), QStringLiteral("/token"));
        clock.advance(300ms); // the first timer ends: nothing changes
        QCoreApplication::processEvents();
        QCOMPARE(page->copiedCommand(), QStringLiteral("/token"));
        // The caption lasts 1300 ms from the latest copy. The second copy was made at 1000 ms, so
        // it ends at 2300: the clock now reads 1000 + 300 + 999 = 2299, and the last millisecond
        // clears it.
        clock.advance(999ms);
        QCoreApplication::processEvents();
        QCOMPARE(page->copiedCommand(), QStringLiteral("/token"));
        clock.advance(1ms);
        QCoreApplication::processEvents();
        QVERIFY(page->copiedCommand().isEmpty());
        QVERIFY(page->copiedCaption().isEmpty());
        QCOMPARE(desktop.copiedTexts, (QStringList{QStringLiteral("/newbot"), QStringLiteral("/token")}));
        // Three changes: to /newbot, to /token and to empty. The first timer's end at 1300 ms adds
        // none.
        QCOMPARE(copied.count(), 3);

        // The page gone before its timer: nothing is touched.
        page->copyCommand(QStringLiteral("/newbot"));
        page.reset();
        clock.advance(2s);
        QCoreApplication::processEvents();
    }

    void botFatherLink()
    {
        auto page = makePage();
        page->openBotFather();
        QCOMPARE(desktop.openedURLs, QList<QUrl>{QUrl(QStringLiteral("https://t.me/BotFather"))});
        QVERIFY(events.events.isEmpty());
    }

    void guide()
    {
        auto page = makePage();
        const QStringList steps = page->guideSteps();
        // The step count and one text are pinned; index 4 is the fifth step.
        QCOMPARE(steps.size(), 7);
        QCOMPARE(steps[4], QStringLiteral("Set a unique username that ends with \"bot\"."));
    }
};

// Runs on a QCoreApplication, which is enough for the event loop and the network, so no display is
// needed. The moc file is included below because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(TestTokenStep)
#include "tst_TokenStep.moc"
