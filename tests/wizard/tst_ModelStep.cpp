/*
 * Checks the model page of the wizard against a bare WizardState: the two lists of cards, what a
 * click does to the state and to the reported events, and which step follows on each track. Each
 * test builds its own state and page, so no selection carries over. The page reaches the outside
 * through two constructor arguments, a callback for moves and an object for events; a test leaves
 * empty or null whichever it does not look at.
 */
#include "Tessivane/wizard/ModelStepModel.h"
#include "Tessivane/wizard/WizardState.h"

#include "RecordingEvents.h"

#include <QColor>
#include <QTest>

using namespace tessivane;
using tessivane::test::RecordingEvents;

Q_DECLARE_METATYPE(tessivane::OnboardingTrack)
Q_DECLARE_METATYPE(tessivane::WizardStep)

class TestModelStep : public QObject {
    Q_OBJECT

    static QStringList field(const QVariantList &cards, const char *key)
    {
        // A card without the key adds an empty string instead of being left out, so a comparison
        // shows the gap at that card's place.
        QStringList result;
        for (const QVariant &card : cards)
            result << card.toMap().value(QString::fromLatin1(key)).toString();
        return result;
    }

private Q_SLOTS:
    // The cards in their order with their fixed texts and price colours.
    void cards()
    {
        WizardState state;
        ModelStepModel page(&state, {}, nullptr);
        QCOMPARE(field(page.currentModels(), "id"),
                 (QStringList{"claude-haiku-4-5", "claude-sonnet-4-6", "claude-opus-4-6"}));
        QCOMPARE(field(page.currentModels(), "name"), (QStringList{"Haiku 4.5", "Sonnet 4.6", "Opus 4.6"}));
        QCOMPARE(field(page.currentModels(), "description"),
                 (QStringList{"Fast and light. Great for quick tasks", "Balanced power. The sweet spot",
                              "Maximum capability. Complex work"}));
        QCOMPARE(field(page.currentModels(), "symbol"), (QStringList{"hare", "scalemass", "brain.head.profile"}));
        QCOMPARE(field(page.currentModels(), "priceLabel"), (QStringList{"Cheap", "Affordable", "Expensive"}));
        QCOMPARE(field(page.olderModels(), "name"), (QStringList{"Sonnet 4.5", "Opus 4.5"}));
        QCOMPARE(field(page.olderModels(), "description"),
                 (QStringList{"Previous generation balanced model", "Previous generation flagship"}));
        QCOMPARE(field(page.olderModels(), "priceLabel"), (QStringList{"Affordable", "Expensive"}));
        // The colour travels as a QColor inside the card, so it is read as one; name() gives
        // lower-case #rrggbb, hence toUpper().
        QStringList colours;
        for (const QVariant &card : page.currentModels())
            colours << card.toMap().value(QStringLiteral("priceColor")).value<QColor>().name().toUpper();
        QCOMPARE(colours, (QStringList{"#4FAE4E", "#F5A623", "#E53935"}));
        QCOMPARE(page.selectedModelId(), QStringLiteral("claude-sonnet-4-6")); // the default
    }

    // Every click selects and reports, also on the selected card; an older model
    // stays selected when its row is hidden.
    void selecting()
    {
        WizardState state;
        RecordingEvents events;
        ModelStepModel page(&state, {}, &events);
        page.select(QStringLiteral("claude-haiku-4-5"));
        // The second click leaves the selection as it is but must still be reported, which makes
        // two of the three events expected below.
        page.select(QStringLiteral("claude-haiku-4-5"));
        page.select(QStringLiteral("claude-opus-4-5"));
        page.select(QStringLiteral("gpt-4")); // no such card: nothing
        // The enum value carries no version, so the id is compared as well to show that the 4.5
        // card was taken.
        QCOMPARE(state.selectedModel(), ClaudeModel::opus);
        QCOMPARE(page.selectedModelId(), QStringLiteral("claude-opus-4-5"));
        QCOMPARE(events.names(), QStringList(3, QStringLiteral("Model Selected")));
        QCOMPARE(events.events[0].second, (QVariantMap{{"model", "claude-haiku-4-5"}}));
        QCOMPARE(events.events[2].second, (QVariantMap{{"model", "claude-opus-4-5"}}));
    }

    void continueByTrack_data()
    {
        QTest::addColumn<OnboardingTrack>("track");
        QTest::addColumn<WizardStep>("next");
        QTest::newRow("advanced") << OnboardingTrack::advanced << WizardStep::voiceMethod;
        QTest::newRow("simple") << OnboardingTrack::simple << WizardStep::claudeSetup;
    }
    void continueByTrack()
    {
        QFETCH(OnboardingTrack, track);
        QFETCH(WizardStep, next);
        WizardState state;
        state.setTrack(track);
        // The callback holds this list by reference, so the list is declared before the page and
        // outlives it. Comparing the whole list also catches a second move.
        QList<WizardStep> moves;
        ModelStepModel page(&state, [&](WizardStep step) { moves << step; }, nullptr);
        page.continueToNext();
        QCOMPARE(moves, QList<WizardStep>{next});
    }
};

QTEST_GUILESS_MAIN(TestModelStep)
#include "tst_ModelStep.moc"
