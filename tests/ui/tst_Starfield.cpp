/*
 * Checks the numbers behind the starfield without drawing a pixel. A seeded generator yields 30
 * fixed particles, and the tests pin its first outputs, the particle values derived from them and
 * their places on a grid. For a moving frame, glyphAt turns a particle, a time and a view size
 * into position, scale and alpha, with ringFade dimming by distance from the centre; stillGlyph
 * gives the motionless counterpart. The expected frame values are worked out again here from the
 * same formulas, so a change to a formula has to be made on both sides. The tests read one shared
 * particle list and change only copies of it.
 */
#include "Tessivane/ui/Starfield.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using namespace tessivane;
using namespace tessivane::starfield;

class TestStarfield : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void generatorFollowsReference();
    void particleValues_data();
    void particleValues();
    void layoutOfTokens();
    void builtOnceAndShared();
    void ringFadeTable_data();
    void ringFadeTable();
    void frameArithmetic();
    void stillFrame();
    void codeTokensShowAtAlphaSquared();
    void zeroSizedViewShowsNothing_data();
    void zeroSizedViewShowsNothing();
};

void TestStarfield::generatorFollowsReference()
{
    // The first outputs of the published generator seeded with 0.
    SplitMix64 random(0);
    QCOMPARE(random.next(), 0xe220a8397b1dcdafULL);
    QCOMPARE(random.next(), 0x6e789e6aa1b965f4ULL);
    // A second generator is needed because the first has already advanced twice. unit() keeps the
    // top 53 of 64 bits (64 - 11) and divides by 2^53, so each value is exact in a double and
    // stays below 1.
    SplitMix64 unit(0);
    QCOMPARE(unit.unit(), double(0xe220a8397b1dcdafULL >> 11) / 9007199254740992.0);
}

void TestStarfield::particleValues_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("isCode");
    QTest::addColumn<QList<double>>("values"); // gridX gridY fontSize baseOpacity [driftDuration ...]

    // Each row may list fewer values than there are fields: this one gives nine, the code token
    // below only the first four, and the check stops where the row's list ends.
    QTest::newRow("first, an emoji") << 0 << QString::fromUcs4(U"\U0001F525") << false
        << QList<double>{0.107490, 0.059189, 18.228809, 0.236048, 16.760603, 46.046842, 1.372280, 2.700948, 2.135850};
    QTest::newRow("24, the first code token") << 24 << QStringLiteral("{") << true
        << QList<double>{0.106117, 0.841498, 14.0, 0.187814};
}

void TestStarfield::particleValues()
{
    QFETCH(int, index);
    QFETCH(QString, content);
    QFETCH(bool, isCode);
    QFETCH(QList<double>, values);

    const StarfieldParticle &p = particles().at(index);
    QCOMPARE(p.content, content);
    QCOMPARE(p.isCodeToken, isCode);
    // The order must match the columns in the data rows, since values are paired with fields by
    // position alone.
    const double fields[] = {p.gridX, p.gridY, p.fontSize, p.baseOpacity, p.driftDuration,
                             p.driftDistance, p.driftPhase, p.sparkleSpeed, p.sparklePhase};
    for (qsizetype i = 0; i < values.size(); ++i) {
        // The expected numbers are rounded to six decimals, so a correct field can be off by up to
        // half a unit in the last place, which is 5e-7.
        if (std::abs(fields[i] - values[i]) > 5e-7)
            QFAIL(qPrintable(QStringLiteral("field %1 is %2, expected %3").arg(i).arg(fields[i], 0, 'f', 6).arg(values[i], 0, 'f', 6)));
    }
}

void TestStarfield::layoutOfTokens()
{
    const auto &list = particles();
    QCOMPARE(list.size(), 30);
    QCOMPARE(emojiTokens().size(), 24);
    QCOMPARE(codeTokens().size(), 8);
    // The heart on fire is one grapheme of four code points.
    QCOMPARE(emojiTokens().at(21).toUcs4(), (QList<uint>{0x2764, 0xFE0F, 0x200D, 0x1F525}));
    for (int i = 0; i < 30; ++i) {
        const StarfieldParticle &p = list.at(i);
        // Slots 0 to 23 take the emoji in order and slots 24 to 29 the first six code tokens, so
        // the last two of the eight tokens have no particle.
        QCOMPARE(p.content, i < 24 ? emojiTokens().at(i) : codeTokens().at(i - 24));
        QCOMPARE(p.isCodeToken, i >= 24);
        QVERIFY(p.content != QLatin1String(";") && p.content != QLatin1String("[]"));
        // Each stays within its own cell of the 6 x 5 grid.
        const int r = i / 6, c = i % 6;
        QVERIFY(p.gridX > c / 6.0 && p.gridX < (c + 1) / 6.0);
        QVERIFY(p.gridY > r * 0.2 && p.gridY < (r + 1) * 0.2);
        QVERIFY(p.baseOpacity >= 0.15 && p.baseOpacity < 0.40);
        QVERIFY(p.fontSize >= 14 && p.fontSize < 24);
    }
}

void TestStarfield::builtOnceAndShared()
{
    // Several first uses at once get the same list, and a fresh build equals it.
    std::vector<const QList<StarfieldParticle> *> seen(8);
    {
        // Each thread writes only its own slot, so no lock is needed. The jthreads join when this
        // inner scope ends; without it the loop below could read slots that are not written yet.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&seen, i] { seen[i] = &particles(); });
    }
    // Comparing addresses, not contents, shows that no caller got a list of its own.
    for (const auto *list : seen)
        QCOMPARE(list, &particles());
    const auto again = buildParticles();
    for (int i = 0; i < 30; ++i) {
        QCOMPARE(again.at(i).gridX, particles().at(i).gridX);
        QCOMPARE(again.at(i).sparklePhase, particles().at(i).sparklePhase);
    }
}

void TestStarfield::ringFadeTable_data()
{
    QTest::addColumn<double>("distance");
    QTest::addColumn<double>("fade");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("centre") << 0.0 << 0.0;
    QTest::newRow("just inside the clear middle") << 0.2499 << 0.0;
    QTest::newRow("0.25 starts the rise") << 0.25 << 0.0;
    // The rise runs from 0.25 to 0.55: (0.40 - 0.25) / 0.30 = 0.5. The fall is steeper, from 0.55
    // to 0.75: at 0.65 it is 1 - 0.10 / 0.20 = 0.5.
    QTest::newRow("0.40 half way up") << 0.40 << 0.5;
    QTest::newRow("just below the ring") << 0.5499 << (0.5499 - 0.25) / 0.3;
    QTest::newRow("0.55 full") << 0.55 << 1.0;
    QTest::newRow("0.65 half way down") << 0.65 << 0.5;
    // Particle 0 sits at (0.107490, 0.059189), so its distance is hypot(0.392510, 0.440811) =
    // 0.590236 and its fade 1 - 0.040236 / 0.2 = 0.798820.
    QTest::newRow("particle 0 at rest") << 0.590236 << 0.798820;
    QTest::newRow("just below 0.75") << 0.7499 << 1.0 - (0.7499 - 0.55) / 0.2;
    QTest::newRow("0.75 clear") << 0.75 << 0.0;
    // A corner is hypot(0.5, 0.5) = 0.7071 from the centre, still short of 0.75, so even there the
    // fade is about 0.21 and not zero.
    QTest::newRow("far corner") << 0.7071 << 1.0 - (0.7071 - 0.55) / 0.2;
    QTest::newRow("beyond") << 3.0 << 0.0;
    QTest::newRow("negative") << -0.6 << 0.0;
    QTest::newRow("infinite") << inf << 0.0;
    // NaN fails every ordered comparison, so it must not slip past the range checks into a ramp,
    // where it would make the alpha NaN too.
    QTest::newRow("not a number") << nan << 0.0;
}

void TestStarfield::ringFadeTable()
{
    QFETCH(double, distance);
    QFETCH(double, fade);
    QVERIFY2(std::abs(starfield::ringFade(distance) - fade) < 1e-6,
             qPrintable(QString::number(starfield::ringFade(distance), 'f', 8)));
}

void TestStarfield::frameArithmetic()
{
    const StarfieldParticle &p = particles().at(0);
    const double w = 1080, h = 720;
    for (const double t : {0.0, 787'000'000.25, 818'000'000.0}) {
        const StarfieldGlyph g = glyphAt(p, t, w, h);
        // The formula has to be grouped as in glyphAt. QCOMPARE allows doubles a relative error of
        // about 1e-12, but for the later times the twinkle angle passes 2e9, where neighbouring
        // doubles lie some 1e-7 apart, so a different rounding order can show in the sine.
        const double a = t / p.driftDuration + p.driftPhase;
        QCOMPARE(g.x, p.gridX * w + p.driftDistance * std::sin(a));
        QCOMPARE(g.y, p.gridY * h + p.driftDistance * std::cos(a + 1.3));
        const double s = 0.85 + 0.15 * std::sin(p.sparkleSpeed * t + p.sparklePhase);
        QCOMPARE(g.scale, s);
        QVERIFY(g.scale >= 0.70 && g.scale <= 1.0);
        // The fade follows the drifted position, not the grid point, and each axis is divided by
        // its own length, so the ring is an ellipse in a view that is not square.
        const double d = std::hypot(g.x / w - 0.5, g.y / h - 0.5);
        QCOMPARE(g.alpha, p.baseOpacity * s * starfield::ringFade(d));
    }
    // At time 0 the drift angle is the phase itself.
    const StarfieldGlyph g0 = glyphAt(p, 0, w, h);
    QCOMPARE(g0.x, p.gridX * w + p.driftDistance * std::sin(p.driftPhase));

    // A glyph that drifts into the clear middle is invisible at any twinkle.
    StarfieldParticle centred = p;
    centred.gridX = centred.gridY = 0.5;
    centred.driftDistance = 0;
    // QCOMPARE's tolerance is relative, so against 0.0 it accepts nothing but an exact zero.
    QCOMPARE(glyphAt(centred, 1234.5, w, h).alpha, 0.0);
    // One exactly on the ring shows at its full twinkled opacity.
    StarfieldParticle onRing = centred;
    // This puts the glyph at x = 1.05, outside the view, which does not matter to the arithmetic.
    // Rounding may land it on either side of 0.55, but both ramps meet at 1 there, hence the small
    // tolerance.
    onRing.gridX = 0.5 + 0.55;
    const StarfieldGlyph ring = glyphAt(onRing, 1234.5, w, h);
    QVERIFY(std::abs(ring.alpha - p.baseOpacity * ring.scale) < 1e-12);
}

void TestStarfield::stillFrame()
{
    const StarfieldParticle &p = particles().at(0);
    const StarfieldGlyph g = stillGlyph(p, 1080, 720);
    QCOMPARE(g.x, p.gridX * 1080);
    QCOMPARE(g.y, p.gridY * 720);
    QCOMPARE(g.scale, 1.0);
    // Full scale and no drift leave base opacity times fade: 0.236048 * 0.798820 = 0.188560.
    QVERIFY(std::abs(g.alpha - 0.188560) < 5e-7);
    // The still picture does not depend on the view's aspect.
    QCOMPARE(stillGlyph(p, 300, 900).alpha, g.alpha);
}

void TestStarfield::codeTokensShowAtAlphaSquared()
{
    const StarfieldParticle &emoji = particles().at(0);
    const StarfieldParticle &code = particles().at(24);
    QCOMPARE(visibleOpacity(emoji, 0.3), 0.3);
    // A code token's alpha is applied twice, 0.3 * 0.3 = 0.09, while an emoji keeps 0.3.
    QVERIFY(std::abs(visibleOpacity(code, 0.3) - 0.09) < 1e-12);
    QCOMPARE(visibleOpacity(code, 0.0), 0.0);
}

void TestStarfield::zeroSizedViewShowsNothing_data()
{
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::newRow("no width") << 0.0 << 720.0;
    QTest::newRow("no height") << 1080.0 << 0.0;
    QTest::newRow("nothing") << 0.0 << 0.0;
}

void TestStarfield::zeroSizedViewShowsNothing()
{
    QFETCH(double, width);
    QFETCH(double, height);
    for (const StarfieldParticle &p : particles()) {
        for (const double t : {0.0, 818'000'000.5}) {
            // Dividing a position by a zero width or height would give an infinite or NaN
            // distance; neither may reach the alpha.
            const StarfieldGlyph g = glyphAt(p, t, width, height);
            QCOMPARE(g.alpha, 0.0);
        }
    }
}

QTEST_GUILESS_MAIN(TestStarfield)
#include "tst_Starfield.moc"
