// The starfield as a screen shows it, rendered offscreen and under Xvfb (see ScreenRenderer).
#include "Tessivane/ui/EmojiStarfieldBackground.h"
#include "Tessivane/ui/MotionPreference.h"

#include "support/ScreenRenderer.h"

#include <QDir>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using namespace tessivane;
using tessivane::test::ScreenOptions;
using tessivane::test::ScreenRenderer;

namespace {

// The macro must expand to a string literal, since it is joined to the next one at compile time.
// File names are appended directly, so the final slash is needed.
const QString kReferenceDir = QStringLiteral(TESSIVANE_SOURCE_DIR "/tests/ui/reference/");
// Two moments a few seconds apart: 2026-12-14 03:00:00 UTC, and 2.5 s later.
constexpr double kTime1 = 819'514'800.0;
constexpr double kTime2 = kTime1 + 2.5;
constexpr QSize kSize{1080, 720};

// How far two renderings of the same picture may differ: a few levels per channel
// from the two renderers' blending, in a few pixels.
struct Difference {
    // Pixels above the caller's tolerance; largest covers every pixel, including those within it.
    int pixels = 0;
    int largest = 0;
};

// Both images must have the same size, because the rows and columns are counted from the first
// alone. Alpha is ignored.
Difference compare(const QImage &a, const QImage &b, int tolerance)
{
    Difference result;
    // Format_ARGB32 stores one QRgb per pixel, which is what makes the scan line casts below valid
    // whatever format the grab had.
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    for (int row = 0; row < x.height(); ++row) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int column = 0; column < x.width(); ++column) {
            // A pixel's difference is its worst channel, not the sum: (10, 20, 30) against (12,
            // 20, 27) gives 3. With a tolerance of 4 that pixel is not counted.
            const int d = std::max({std::abs(qRed(p[column]) - qRed(q[column])),
                                    std::abs(qGreen(p[column]) - qGreen(q[column])),
                                    std::abs(qBlue(p[column]) - qBlue(q[column]))});
            result.largest = std::max(result.largest, d);
            if (d > tolerance)
                ++result.pixels;
        }
    }
    return result;
}

// The area must lie inside the image. QRect's bottom() and right() name the last row and column
// within it, so the loops include them; the mask drops alpha.
bool allWhite(const QImage &image, QRect area)
{
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if ((image.pixel(x, y) & 0xffffff) != 0xffffff)
                return false;
    return true;
}

} // namespace

// Qt Test runs initTestCase once before the other slots, and a slot ending in _data supplies the
// rows for the slot it is named after.
class TestStarfieldView : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void stillFrameMatchesReference();
    void stillFrameIsDrawnOnce();
    void motionAtFixedTimes();
    void motionFollowsTheClockAtMost30PerSecond();
    void switchingReduceMotionActsAtOnce();
    void restsWhileItsWindowIsAway_data();
    void restsWhileItsWindowIsAway();
    void zeroSizedViewDrawsNothing_data();
    void zeroSizedViewDrawsNothing();

private:
    // Gives null when the shown item is of another type, so callers check the pointer before using
    // it. Properties passed here are part of the show call, while a setter called later acts on an
    // item already on screen.
    EmojiStarfieldBackground *show(ScreenRenderer &renderer, const QVariantMap &properties, QSize size = kSize)
    {
        return qobject_cast<EmojiStarfieldBackground *>(
            renderer.show(QStringLiteral("EmojiStarfieldBackground"), {.size = size, .properties = properties}));
    }
};

void TestStarfieldView::initTestCase()
{
    // Qt Quick Controls fixes its style when it is first loaded, so this has to run before any
    // test shows a screen.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    // The desktop's own setting does not decide these pictures.
    qputenv(MotionPreference::kOverrideVariable, "0");
}

void TestStarfieldView::stillFrameMatchesReference()
{
    ScreenRenderer renderer;
    auto *field = show(renderer, {{QStringLiteral("reduceMotion"), true}});
    QVERIFY(field);
    // The pixels depend on the backend that draws them, so a wrong one is reported here and not as
    // a puzzling picture difference further down.
    QCOMPARE(renderer.backendName(), ScreenRenderer::expectedBackendName());
    const QImage still = renderer.grab();
    QVERIFY(!renderer.save(QStringLiteral("starfield-still")).isEmpty());
    QCOMPARE(still.size(), kSize);

    // The middle and the far corners stay clear; particle 0 shows at its grid point.
    QVERIFY(allWhite(still, QRect(440, 300, 200, 120)));
    QVERIFY(allWhite(still, QRect(0, 700, 20, 20)));
    // Particle 0 is centred at 0.107490 * 1080 = 116 and 0.059189 * 720 = 43, and this square
    // covers x 106 to 125 and y 33 to 52.
    QVERIFY(!allWhite(still, QRect(106, 33, 20, 20)));
    // Emoji keep their own colours: the heart is red, not a brand-blue outline.
    const StarfieldParticle &heart = starfield::particles().at(2);
    const QPoint centre(qRound(heart.gridX * kSize.width()), qRound(heart.gridY * kSize.height()));
    // The lowest value red minus blue can take, so the first pixel replaces it. White scores 0,
    // which means that only a reddish pixel can pass the limit below.
    int redness = -255;
    for (int y = centre.y() - 8; y <= centre.y() + 8; ++y)
        for (int x = centre.x() - 8; x <= centre.x() + 8; ++x)
            redness = std::max(redness, qRed(still.pixel(x, y)) - qBlue(still.pixel(x, y)));
    QVERIFY2(redness > 8, qPrintable(QStringLiteral("red exceeds blue by at most %1 at (%2, %3)")
                                          .arg(redness).arg(centre.x()).arg(centre.y())));

    const QString reference = kReferenceDir + QStringLiteral("starfield-still.png");
    // With the variable set, even to nothing, the new picture replaces the reference before it is
    // loaded below, so such a run records the picture instead of testing it against the old one.
    if (qEnvironmentVariableIsSet("TESSIVANE_UPDATE_REFERENCES")) {
        QDir().mkpath(kReferenceDir);
        QVERIFY(still.save(reference));
    }
    const QImage expected(reference);
    QVERIFY2(!expected.isNull(), qPrintable(reference));
    // compare() relies on equal sizes, so this check has to come before it.
    QCOMPARE(expected.size(), still.size());
    const Difference difference = compare(still, expected, 4);
    QVERIFY2(difference.pixels <= 20, qPrintable(QStringLiteral("%1 pixels differ, by up to %2")
                                                     .arg(difference.pixels).arg(difference.largest)));
}

void TestStarfieldView::stillFrameIsDrawnOnce()
{
    ScreenRenderer renderer;
    auto *field = show(renderer, {{QStringLiteral("reduceMotion"), true}});
    QVERIFY(field);
    // Painting happens some time after the item is shown, so the count is taken only once a first
    // frame exists.
    QTRY_VERIFY(field->framesPainted() >= 1);
    const quint64 first = field->framesPainted();
    QVERIFY(!field->animating());
    // At 30 frames a second, 400 ms would hold about 12 frames, so a timer left running would show
    // in the count.
    QTest::qWait(400);
    QCOMPARE(field->framesPainted(), first);
}

void TestStarfieldView::motionAtFixedTimes()
{
    ScreenRenderer renderer;
    auto *field = show(renderer, {{QStringLiteral("frameTime"), kTime1}});
    QVERIFY(field);
    QVERIFY(!field->reduceMotion());
    // A fixed time needs no timer.
    QVERIFY(!field->animating());
    const QImage first = renderer.grab();
    QVERIFY(!renderer.save(QStringLiteral("starfield-motion-1")).isEmpty());

    field->setFrameTime(kTime2);
    const QImage second = renderer.grab();
    QVERIFY(!renderer.save(QStringLiteral("starfield-motion-2")).isEmpty());
    // Guards the comparison below: if the time had no effect on the picture, going back to the
    // first moment would prove nothing.
    QVERIFY(compare(first, second, 4).pixels > 100);

    // The same moment gives the same picture.
    field->setFrameTime(kTime1);
    // Tolerance 0 counts a difference of a single level in any channel, so the picture must depend
    // on the time alone and not on what was drawn before.
    QCOMPARE(compare(first, renderer.grab(), 0).pixels, 0);
    QVERIFY(allWhite(first, QRect(490, 330, 100, 60)));
}

void TestStarfieldView::motionFollowsTheClockAtMost30PerSecond()
{
    ScreenRenderer renderer;
    auto *field = show(renderer, {});
    QVERIFY(field);
    QVERIFY(field->animating());
    const QImage before = renderer.grab();
    // Read after the grab, so that a frame painted for the grab itself is not counted.
    const quint64 start = field->framesPainted();
    QTest::qWait(1000);
    const quint64 frames = field->framesPainted() - start;
    // The upper bound is 30 a second with one frame to spare; the lower one asks only that the
    // picture keeps being redrawn.
    QVERIFY2(frames >= 2 && frames <= 31, qPrintable(QString::number(frames)));
    QVERIFY(compare(before, renderer.grab(), 4).pixels > 0);

    // Hidden, it stops drawing.
    field->setVisible(false);
    // Checked without waiting: the animation must stop inside the setVisible call itself, and
    // start again in the same way below.
    QVERIFY(!field->animating());
    field->setVisible(true);
    QVERIFY(field->animating());
}

void TestStarfieldView::switchingReduceMotionActsAtOnce()
{
    ScreenRenderer renderer;
    auto *field = show(renderer, {{QStringLiteral("frameTime"), kTime1}});
    QVERIFY(field);
    // NaN as the frame time means no fixed time, which hands the item back to the clock and starts
    // the animation.
    field->setFrameTime(std::numeric_limits<double>::quiet_NaN());
    QVERIFY(field->animating());
    QSignalSpy changed(field, &EmojiStarfieldBackground::reduceMotionChanged);
    field->setReduceMotion(true);
    QCOMPARE(changed.count(), 1);
    QVERIFY(!field->animating());
    // The still picture, whatever the clock says.
    ScreenRenderer still;
    QVERIFY(show(still, {{QStringLiteral("reduceMotion"), true}}));
    // The switched item must match one that was still from the start, pixel for pixel, so no drift
    // or twinkle from the moving frames may remain.
    QCOMPARE(compare(renderer.grab(), still.grab(), 0).pixels, 0);

    field->setReduceMotion(false);
    QVERIFY(field->animating());
    // Back to the desktop's setting (motion allowed here).
    field->resetReduceMotion();
    QVERIFY(!field->reduceMotion());
}

void TestStarfieldView::restsWhileItsWindowIsAway_data()
{
    QTest::addColumn<QString>("away");
    QTest::newRow("window hidden") << "hidden";
    QTest::newRow("window minimised") << "minimised";
    QTest::newRow("parent hidden") << "parent";
}

// Nobody sees a hidden or minimised window: no timer wakes for it until it is back.
void TestStarfieldView::restsWhileItsWindowIsAway()
{
    QFETCH(QString, away);
    ScreenRenderer renderer;
    auto *field = show(renderer, {});
    QVERIFY(field);
    QQuickWindow *window = renderer.window();
    QVERIFY(window);
    QVERIFY(field->animating());
    // Created once the animation is already running, so it counts only the stop and the restart.
    QSignalSpy animatingChanged(field, &EmojiStarfieldBackground::animatingChanged);

    if (away == QLatin1String("hidden"))
        window->hide();
    else if (away == QLatin1String("minimised"))
        window->showMinimized();
    else
        field->parentItem()->setVisible(false);
    // Window changes arrive through the event loop, so the state is polled. The count then has to
    // be exactly one: a stop, a start and another stop would also end at rest but fail here.
    QTRY_VERIFY(!field->animating());
    QCOMPARE(animatingChanged.count(), 1);

    if (away == QLatin1String("parent"))
        field->parentItem()->setVisible(true);
    else
        window->showNormal();
    // showNormal brings back a hidden window as well as a minimised one, so one call serves both
    // cases.
    QTRY_VERIFY(field->animating());
    QCOMPARE(animatingChanged.count(), 2);
    // Drawing again, from the clock.
    const quint64 frames = field->framesPainted();
    QTRY_VERIFY(field->framesPainted() > frames);
}

// One side is zero at a time, so an item that looked at only its width or only its height would
// fail a row.
void TestStarfieldView::zeroSizedViewDrawsNothing_data()
{
    QTest::addColumn<bool>("reduceMotion");
    QTest::addColumn<QSizeF>("size");
    QTest::newRow("moving, no width") << false << QSizeF(0, 720);
    QTest::newRow("moving, no height") << false << QSizeF(1080, 0);
    QTest::newRow("still, no width") << true << QSizeF(0, 720);
    QTest::newRow("still, no height") << true << QSizeF(1080, 0);
}

void TestStarfieldView::zeroSizedViewDrawsNothing()
{
    QFETCH(bool, reduceMotion);
    QFETCH(QSizeF, size);
    ScreenRenderer renderer;
    auto *field = show(renderer, {{QStringLiteral("reduceMotion"), reduceMotion}});
    QVERIFY(field);
    // The item is shown at full size first, so the white check below also proves that the earlier
    // picture was cleared and not just left standing.
    field->setSize(size);
    QVERIFY(!field->animating());
    QTest::qWait(50);
    QVERIFY(allWhite(renderer.grab(), QRect(QPoint(0, 0), kSize)));
    // Given room again, it draws.
    field->setSize(QSizeF(kSize));
    // The macro evaluates its expression anew on each try, so every attempt grabs a fresh picture.
    QTRY_VERIFY(!allWhite(renderer.grab(), QRect(QPoint(0, 0), kSize)));
}

// These tests open real windows, so they need a GUI application object.
QTEST_MAIN(TestStarfieldView)
#include "tst_StarfieldView.moc"
