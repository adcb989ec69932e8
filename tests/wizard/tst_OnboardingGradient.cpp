/*
 * Checks the moving onboarding background at two levels. onboardingGradientFrame turns a time and
 * a brand colour into points, colours and radii, and these are compared with values worked out by
 * hand. OnboardingGradientBackground is then painted into an image, and its pixels are sampled
 * around the glow centres that the frame function gives for the same time. Points are fractions of
 * the picture size, so the pixel test scales them by width and height.
 */
#include "Tessivane/wizard/OnboardingGradient.h"
#include "Tessivane/wizard/OnboardingGradientBackground.h"

#include <QImage>
#include <QPainter>

#include <QTest>

#include <cmath>
#include <numbers>

using namespace tessivane;

namespace {

// An absolute tolerance per axis suits these fractions: 1e-9 of a 1080 pixel width is about a
// millionth of a pixel, yet it absorbs rounding in the sines.
bool near(QPointF a, QPointF b) { return std::abs(a.x() - b.x()) < 1e-9 && std::abs(a.y() - b.y()) < 1e-9; }

} // namespace

class TestOnboardingGradient : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Positions at instants where the terms are easy to work out by hand.
    void positions_data()
    {
        using std::numbers::pi;
        QTest::addColumn<double>("t");
        QTest::addColumn<QPointF>("linearStart");
        QTest::addColumn<QPointF>("linearEnd");
        QTest::addColumn<QPointF>("glow1");
        QTest::addColumn<QPointF>("glow2");
        QTest::addColumn<QPointF>("glow3");

        // At t = 0 the sines without a phase are 0 and the cosines 1, so the end point's x is 0.95
        // + 0.06 = 1.01 and the first glow's y is 0.12 + 0.08 = 0.20. The third glow has phases of
        // 1.1 and 0.7 and keeps its sine and cosine.
        QTest::newRow("reference date") << 0.0 << QPointF(0.05, 0) << QPointF(1.01, 1) << QPointF(0.18, 0.20)
                                        << QPointF(0.92, 0.84)
                                        << QPointF(0.5 + 0.08 * std::sin(1.1), 0.52 + 0.08 * std::cos(0.7));
        // At t = pi / 0.16, sin(0.08 t) = 1 and cos(0.16 t) = -1.
        const double t1 = pi / 0.16;
        // The two terms above settle the start point's x, 0.05 + 0.08 = 0.13, and the second
        // glow's x, 0.82 - 0.10 = 0.72. The other terms run at different speeds and are written
        // out as formulas.
        QTest::newRow("quarter turn")
            << t1 << QPointF(0.13, 0) << QPointF(0.95 + 0.06 * std::cos(0.07 * t1), 1)
            << QPointF(0.18 + 0.12 * std::sin(0.18 * t1), 0.12 + 0.08 * std::cos(0.22 * t1))
            << QPointF(0.72, 0.84 + 0.09 * std::sin(0.2 * t1))
            << QPointF(0.5 + 0.08 * std::sin(0.14 * t1 + 1.1), 0.52 + 0.08 * std::cos(0.12 * t1 + 0.7));
    }

    void positions()
    {
        QFETCH(double, t);
        QFETCH(QPointF, linearStart);
        QFETCH(QPointF, linearEnd);
        QFETCH(QPointF, glow1);
        QFETCH(QPointF, glow2);
        QFETCH(QPointF, glow3);

        const OnboardingGradientFrame frame = onboardingGradientFrame(t, QColor(0x18, 0x62, 0x88));
        QVERIFY2(near(frame.linearStart, linearStart), "linear start");
        QVERIFY2(near(frame.linearEnd, linearEnd), "linear end");
        QVERIFY2(near(frame.glows[0].centre, glow1), "first glow");
        QVERIFY2(near(frame.glows[1].centre, glow2), "second glow");
        QVERIFY2(near(frame.glows[2].centre, glow3), "third glow");
    }

    void colours()
    {
        const QColor brandDeep(0x18, 0x62, 0x88);
        const OnboardingGradientFrame frame = onboardingGradientFrame(0, brandDeep);
        // Channels must match exactly. An alpha rounded to 8 bits can be off by half of 1/255,
        // about 0.002, so 0.003 lets that pass while an opacity wrong by 0.01 fails.
        const auto check = [](const QColor &colour, int r, int g, int b, double opacity) {
            return colour.red() == r && colour.green() == g && colour.blue() == b
                && std::abs(colour.alphaF() - opacity) < 0.003;
        };
        QVERIFY(check(frame.linearStops[0], 234, 245, 255, 0.55));
        QVERIFY(check(frame.linearStops[1], 236, 252, 248, 0.4));
        QVERIFY(check(frame.linearStops[2], 255, 255, 255, 0.85));
        QVERIFY(check(frame.glows[0].colour, 106, 178, 242, 0.18));
        // This is the one expected colour with the channels of the brand colour passed in; it
        // shows that the argument reaches the frame, with an opacity of its own.
        QVERIFY(check(frame.glows[1].colour, 0x18, 0x62, 0x88, 0.16));
        QVERIFY(check(frame.glows[2].colour, 122, 162, 255, 0.12));
        QCOMPARE(frame.glows[0].innerRadius, 20.0);
        QCOMPARE(frame.glows[0].outerRadius, 560.0);
        QCOMPARE(frame.glows[1].innerRadius, 20.0);
        QCOMPARE(frame.glows[1].outerRadius, 540.0);
        QCOMPARE(frame.glows[2].innerRadius, 18.0);
        QCOMPARE(frame.glows[2].outerRadius, 500.0);
    }

    // Inside its inner radius a glow is one flat colour: the pixels at its very
    // centre must not stand out from those around them.
    void glowCentresAreFlat_data()
    {
        QTest::addColumn<double>("t");
        // At such times the sines get huge arguments: 0.18 * 819000000 is 147420000, where a float
        // moves in steps of 16, more than two full turns. The time therefore has to stay a double.
        QTest::newRow("screenshot instant") << 819000000.0;
        QTest::newRow("reference date") << 0.0;
        QTest::newRow("later") << 819012345.6;
    }
    void glowCentresAreFlat()
    {
        QFETCH(double, t);
        const QSize size(1080, 760);
        OnboardingGradientBackground background;
        // The item is painted directly, without a window, so its size and time are set by hand
        // first.
        background.setSize(size);
        background.setTime(t);
        QImage picture(size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined contents; the fill gives the translucent colours a known
        // ground.
        picture.fill(Qt::black);
        {
            // The inner block destroys the painter, and so ends the painting, before the pixels
            // are read.
            QPainter painter(&picture);
            background.paint(&painter);
        }
        // Just the centres of this frame are used. The time must be the one given to the item, or
        // the samples would fall beside the painted glows.
        const OnboardingGradientFrame frame = onboardingGradientFrame(t, QColor(0x18, 0x62, 0x88));
        for (const GradientGlow &glow : frame.glows) {
            // int() cuts to the pixel that holds the point: at t = 0 the second glow, at (0.92,
            // 0.84), gives (993, 638). The lowest that glow can sink is 0.84 + 0.09 = 0.93, row
            // 706, so the samples up to 7 pixels further down stay inside the picture.
            const QPoint centre(int(glow.centre.x() * size.width()), int(glow.centre.y() * size.height()));
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const QColor at = picture.pixelColor(centre + QPoint(dx, dy));
                    // This sample is at most 7 pixels right and 7 down from the centre, about 9.9
                    // away, which is within the smallest inner radius of 18 that colours() checks.
                    const QColor beside = picture.pixelColor(centre + QPoint(dx + 6, dy + 6));
                    const int difference = std::max({std::abs(at.red() - beside.red()),
                                                      std::abs(at.green() - beside.green()),
                                                      std::abs(at.blue() - beside.blue())});
                    // The linear gradient and the other glows may still change a little over six
                    // pixels, so the worst channel may differ by 3 levels.
                    QVERIFY2(difference <= 3, qPrintable(QStringLiteral("(%1, %2): %3 against %4")
                                                             .arg(centre.x() + dx)
                                                             .arg(centre.y() + dy)
                                                             .arg(at.name(), beside.name())));
                }
            }
        }
    }
};

QTEST_MAIN(TestOnboardingGradient)
#include "tst_OnboardingGradient.moc"
