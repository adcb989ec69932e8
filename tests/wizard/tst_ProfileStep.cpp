/*
 * Checks the page for the bot's name and descriptions with two tables. One compares the
 * placeholders with what buildConfig() puts into fields left empty, so the page cannot promise one
 * text and the configuration use another. The other follows a name from the shared state through
 * its validity and hint to whether Continue moves on.
 */
#include "Tessivane/wizard/ProfileStepModel.h"
#include "Tessivane/wizard/WizardState.h"

#include <QTest>

using namespace tessivane;

Q_DECLARE_METATYPE(tessivane::BotMode)

class TestProfileStep : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void placeholders_data()
    {
        QTest::addColumn<BotMode>("mode");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("shortDescription");
        // "shop" is the last part of the project folder set in the test; the chat texts do not use
        // the folder.
        QTest::newRow("developer") << BotMode::developer << QStringLiteral("tessiVane Agent \u2014 shop")
                                   << "tessiVane agent for shop. Send a message to start." << "tessiVane agent for shop";
        QTest::newRow("chat") << BotMode::chat << "tessiVane Chat"
                              << "Your AI assistant on Telegram. Send a message to start." << "AI assistant";
    }
    void placeholders()
    {
        QFETCH(BotMode, mode);
        QFETCH(QString, name);
        QFETCH(QString, description);
        QFETCH(QString, shortDescription);
        WizardState state;
        state.setBotMode(mode);
        state.setProjectDir(QStringLiteral("/Users/me/work/shop"));
        ProfileStepModel page(&state, {});
        QCOMPARE(page.namePlaceholder(), name);
        QCOMPARE(page.descriptionPlaceholder(), description);
        QCOMPARE(page.shortDescriptionPlaceholder(), shortDescription);
        // The placeholders are what an empty field becomes.
        const BotConfig config = state.buildConfig();
        QCOMPARE(config.name, name);
        QCOMPARE(config.description, description);
        QCOMPARE(config.shortDescription, shortDescription);
    }

    void nameCheck_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("validity");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<bool>("canContinue");
        // An empty name is neither valid nor invalid, but it may continue because its placeholder
        // takes its place.
        QTest::newRow("empty") << "" << "" << "Shown in Telegram chat list" << true;
        QTest::newRow("clean") << "Shop helper" << "valid" << "Shown in Telegram chat list" << true;
        // The name is not trimmed before the check: three spaces count as a name, not as an empty
        // field.
        QTest::newRow("three spaces") << "   " << "valid" << "Shown in Telegram chat list" << true;
        // The match ignores case, and the hint quotes the term in lower case, not as it was typed.
        QTest::newRow("claude") << "My Claude Bot" << "invalid"
                                << QStringLiteral("Cannot contain \"claude\" \u2014 trademarked term") << false;
        // The hint names "claude" although ChatGPT comes first in the name: the order of the list
        // decides, not the place in the text.
        QTest::newRow("list order") << "ChatGPT and Claude" << "invalid"
                                    << QStringLiteral("Cannot contain \"claude\" \u2014 trademarked term") << false;
        QTest::newRow("google ai") << "Google AI bot" << "invalid"
                                   << QStringLiteral("Cannot contain \"google ai\" \u2014 trademarked term") << false;
        // The term is matched with its space, so the joined spelling passes.
        QTest::newRow("googleai") << "GoogleAI" << "valid" << "Shown in Telegram chat list" << true;
    }
    void nameCheck()
    {
        QFETCH(QString, name);
        QFETCH(QString, validity);
        QFETCH(QString, hint);
        QFETCH(bool, canContinue);
        WizardState state;
        QList<WizardStep> moves;
        ProfileStepModel page(&state, [&](WizardStep step) { moves << step; });
        // The name is set after the page is built, so the answers below have to follow the state.
        state.setBotName(name);
        QCOMPARE(page.nameValidity(), validity);
        QCOMPARE(page.nameHint(), hint);
        QCOMPARE(page.continueEnabled(), canContinue);
        // Called for barred names too: the method itself must refuse, whatever a button shows, and
        // then the list of moves stays empty.
        page.continueToNext();
        QCOMPARE(moves, canContinue ? QList<WizardStep>{WizardStep::model} : QList<WizardStep>{});
    }
};

QTEST_GUILESS_MAIN(TestProfileStep)
#include "tst_ProfileStep.moc"
