// Decorative loops (a turning icon, a running card's pulse and ring): on the wall
// clock, at most 30 steps a second, none while nobody can see them.
#include "Tessivane/ui/DecorativeLoop.h"

#include "support/ScreenRenderer.h"

#include <QElapsedTimer>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using namespace tessivane;
using tessivane::test::ScreenOptions;
using tessivane::test::ScreenRenderer;

namespace {

// A running bot's card: its ring turns and its glow pulses.
QQuickItem *showRunningCard(ScreenRenderer &renderer)
{
    ScreenOptions options;
    options.size = QSize(280, 90);
    options.properties = {{QStringLiteral("botId"), QStringLiteral("b1")},
                          {QStringLiteral("displayName"), QStringLiteral("Helper")},
                          {QStringLiteral("folderName"), QStringLiteral("project")},
                          {QStringLiteral("modelLabel"), QStringLiteral("Sonnet")},
                          {QStringLiteral("modelColor"), QColor(0x2aabee)},
                          {QStringLiteral("isRunning"), true},
                          {QStringLiteral("isStarting"), false},
                          {QStringLiteral("avatarSource"), QString()}};
    return renderer.show(QStringLiteral("BotCard"), options);
}

// Wall-clock milliseconds, events handled meanwhile.
void waitFor(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QTest::qWait(5);
}

} // namespace

class TestDecorativeLoop : public QObject {
    Q_OBJECT

private slots:
    void stepsAtMostThirtyTimesASecond();
    void restsWhileItsWindowIsAway_data();
    void restsWhileItsWindowIsAway();
    void stoppedLoopRestsAtItsStart();
};

// The ring's angle and the pulse change at most once per 1/30 s (Qt Quick's own
// animations would change them, and redraw the window, at the display's rate).
void TestDecorativeLoop::stepsAtMostThirtyTimesASecond()
{
    ScreenRenderer renderer;
    QQuickItem *card = showRunningCard(renderer);
    QVERIFY(card);
    const QMetaObject *meta = card->metaObject();
    const QMetaMethod ringChanged = meta->property(meta->indexOfProperty("glowRotation")).notifySignal();
    const QMetaMethod pulseChanged = meta->property(meta->indexOfProperty("alivePhase")).notifySignal();
    QVERIFY(ringChanged.isValid() && pulseChanged.isValid());
    QSignalSpy ringSpy(card, ringChanged);
    QSignalSpy pulseSpy(card, pulseChanged);
    QElapsedTimer timer;
    timer.start();
    waitFor(700);
    const qint64 elapsed = timer.elapsed();
    const int ringSteps = int(ringSpy.count());
    const int pulseSteps = int(pulseSpy.count());
    QVERIFY2(ringSteps > 0, "the ring does not turn");
    QVERIFY2(pulseSteps > 0, "the glow does not pulse");
    // Qt's timers may fire up to 5% early, and a step owed from before the
    // window may fall in it: a loop that stepped with the display (60 a second)
    // would still take about twice this.
    const int allowed = int(elapsed * 1.05 / DecorativeLoop::kStepIntervalMs) + 2;
    QVERIFY2(ringSteps <= allowed, qPrintable(QStringLiteral("%1 steps in %2 ms").arg(ringSteps).arg(elapsed)));
    QVERIFY2(pulseSteps <= allowed, qPrintable(QStringLiteral("%1 steps in %2 ms").arg(pulseSteps).arg(elapsed)));
}

void TestDecorativeLoop::restsWhileItsWindowIsAway_data()
{
    QTest::addColumn<QString>("away");
    QTest::newRow("window hidden") << "hidden";
    QTest::newRow("window minimised") << "minimised";
    QTest::newRow("card hidden") << "item";
}

// Nobody sees a hidden or minimised window: the card's ring stands still until it is back.
void TestDecorativeLoop::restsWhileItsWindowIsAway()
{
    QFETCH(QString, away);
    ScreenRenderer renderer;
    QQuickItem *card = showRunningCard(renderer);
    QVERIFY(card);
    QQuickWindow *window = renderer.window();
    const qreal start = card->property("glowRotation").toReal();
    QTRY_VERIFY(card->property("glowRotation").toReal() != start);

    if (away == QLatin1String("hidden"))
        window->hide();
    else if (away == QLatin1String("minimised"))
        window->showMinimized();
    else
        card->setVisible(false);
    QCoreApplication::processEvents();
    const qreal resting = card->property("glowRotation").toReal();
    const qreal restingPulse = card->property("alivePhase").toReal();
    waitFor(300);
    QCOMPARE(card->property("glowRotation").toReal(), resting);
    QCOMPARE(card->property("alivePhase").toReal(), restingPulse);

    if (away == QLatin1String("item"))
        card->setVisible(true);
    else
        window->showNormal();
    QTRY_VERIFY(card->property("glowRotation").toReal() != resting);
}

// A card whose bot stops shows neither ring angle nor pulse; the loop goes back to 0.
void TestDecorativeLoop::stoppedLoopRestsAtItsStart()
{
    ScreenRenderer renderer;
    QQuickItem *card = showRunningCard(renderer);
    QVERIFY(card);
    QTRY_VERIFY(card->property("glowRotation").toReal() > 0);
    card->setProperty("isRunning", false);
    QCOMPARE(card->property("glowRotation").toReal(), 0.0);
    QCOMPARE(card->property("alivePhase").toReal(), 0.0);
    auto *ring = qobject_cast<DecorativeLoop *>(ScreenRenderer::findItem(card, QStringLiteral("glowRing")));
    QVERIFY(ring);
    QVERIFY(!ring->ticking());
}

QTEST_MAIN(TestDecorativeLoop)
#include "tst_DecorativeLoop.moc"
