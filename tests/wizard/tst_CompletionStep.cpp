/*
 * Checks the wizard's closing page as a bare model, with no window and no services: a WizardState
 * goes in, and pills, analytics events and a finish callback come out. Each test builds its own
 * state and declares it before the page, which keeps a pointer to it. Showing the page sends the
 * events, while finishing is a separate call that runs the callback.
 */
#include "Tessivane/wizard/CompletionStepModel.h"
#include "Tessivane/wizard/WizardState.h"

#include "RecordingEvents.h"

#include <QColor>
#include <QTest>

using namespace tessivane;
using tessivane::test::RecordingEvents;

Q_DECLARE_METATYPE(tessivane::BotMode)

class TestCompletionStep : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void pillsByMode_data()
    {
        QTest::addColumn<BotMode>("mode");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QStringList>("icons");
        QTest::newRow("developer") << BotMode::developer
                                   << QStringList{"Agent SDK", "Permission Control", "Voice Ready"}
                                   << QStringList{"bolt.fill", "lock.shield.fill", "waveform"};
        QTest::newRow("chat") << BotMode::chat << QStringList{"General Chat", "Claude AI", "Voice Ready"}
                              << QStringList{"bubble.left.fill", "brain.head.profile", "waveform"};
    }
    void pillsByMode()
    {
        QFETCH(BotMode, mode);
        QFETCH(QStringList, texts);
        QFETCH(QStringList, icons);
        WizardState state;
        state.setBotMode(mode);
        state.setVoiceMethod(VoiceMethod::none); // "Voice Ready" all the same
        // No callback and no tracker: this test neither shows nor finishes the page, it only reads
        // the pills.
        CompletionStepModel page(&state, {}, nullptr);
        QStringList shownTexts;
        QStringList shownIcons;
        for (const QVariant &pill : page.pills()) {
            shownTexts << pill.toMap().value(QStringLiteral("text")).toString();
            shownIcons << pill.toMap().value(QStringLiteral("icon")).toString();
        }
        // Lists compare by position, so the order of the pills is fixed along with their texts.
        QCOMPARE(shownTexts, texts);
        QCOMPARE(shownIcons, icons);
        QCOMPARE(page.pills().last().toMap().value(QStringLiteral("color")).value<QColor>(), QColor(139, 92, 246));
    }

    // Both events on every appearance, "Bot Created" first; the button only hands over.
    void eventsAndFinish()
    {
        WizardState state;
        state.setTrack(OnboardingTrack::advanced);
        RecordingEvents events;
        int finishes = 0;
        CompletionStepModel page(&state, [&] { ++finishes; }, &events);
        page.appeared();
        // Apart from the track nothing was set on the state, so these values also pin its
        // defaults: sonnet, no voice method, voice replies on.
        const QVariantMap created{{"model", "claude-sonnet-4-6"}, {"voice_method", "none"}, {"has_voice_reply", true}};
        QVariantMap completed = created;
        completed.insert(QStringLiteral("track"), QStringLiteral("advanced"));
        QCOMPARE(events.events, (QList<QPair<QString, QVariantMap>>{{QStringLiteral("Bot Created"), created},
                                                                    {QStringLiteral("Wizard Completed"), completed}}));
        // QVariant compares numbers across types, so a 1 would have passed as true in the
        // comparison above; the type has to be checked by itself.
        QCOMPARE(events.events[0].second.value("has_voice_reply").metaType(), QMetaType::fromType<bool>());
        QCOMPARE(finishes, 0);
        page.finish();
        QCOMPARE(finishes, 1);
    }
};

// QColor is a plain value and needs no GUI application, so a core application is enough.
QTEST_GUILESS_MAIN(TestCompletionStep)
#include "tst_CompletionStep.moc"
