// The splash as it is seen: coming in, and long into a slow start-up.
#include "support/ScreenRenderer.h"

#include <QQuickItem>
#include <QTest>

using namespace tessivane::test;

class TestSplashView : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void entranceAndFill();
    void barStopsAt85PercentAndTheHighlightStaysInIt();
};

void TestSplashView::entranceAndFill()
{
    ScreenRenderer renderer;
    QQuickItem *splash = renderer.show(QStringLiteral("SplashView"));
    QVERIFY(splash);
    QCOMPARE(splash->property("appeared").toBool(), true);
    QQuickItem *icon = ScreenRenderer::findItem(splash, QStringLiteral("iconGroup"));
    QVERIFY(icon);
    // Two and a half seconds in, the entrance is long over.
    renderer.advanceAnimations(2500);
    QCOMPARE(icon->opacity(), 1.0);
    QVERIFY(qAbs(icon->scale() - 1.0) < 0.01);
    QVERIFY(renderer.waitForLayout());
    renderer.save(QStringLiteral("splash"));
}

void TestSplashView::barStopsAt85PercentAndTheHighlightStaysInIt()
{
    ScreenRenderer renderer;
    QQuickItem *splash = renderer.show(QStringLiteral("SplashView"));
    QVERIFY(splash);
    QQuickItem *bar = ScreenRenderer::findItem(splash, QStringLiteral("progressBar"));
    QQuickItem *fill = ScreenRenderer::findItem(splash, QStringLiteral("progressFill"));
    QVERIFY(bar && fill);
    // Clipping cuts off whatever the fill's children paint outside it, and this is what keeps the
    // highlight inside the filled part.
    QVERIFY(fill->clip());
    // Forty steps of 250 ms make ten seconds of animation. Checking after each step catches a fill
    // that overshoots and then comes back; the 1e-9 absorbs rounding in the product.
    for (int step = 0; step < 40; ++step) {
        renderer.advanceAnimations(250);
        QVERIFY(fill->width() <= 0.85 * bar->width() + 1e-9);
    }
    // The fill has to end at 0.85 * 240 = 204, because the bound in the loop would also hold for a
    // fill that never grew.
    QCOMPARE(fill->width(), 0.85 * 240);
}

QTEST_MAIN(TestSplashView)
#include "tst_SplashView.moc"
