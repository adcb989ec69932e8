/*
 * Builds a fixed field of glyphs from a seeded random generator and works out where and how
 * strongly each one shows. particles() runs buildParticles() once and hands out that same list
 * afterwards. glyphAt() and stillGlyph() only read a particle, so a frame depends on nothing but
 * the particle, the size and, when it moves, the time. Both fade by distance from the centre
 * through ringFade().
 */
#include "Tessivane/ui/Starfield.h"

#include <cmath>
#include <numbers>

namespace tessivane {

std::uint64_t SplitMix64::next()
{
    // The odd increment takes the state through all 2^64 values before it repeats; unsigned
    // overflow, here and in the products, simply wraps.
    m_state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = m_state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

double SplitMix64::unit()
{
    // Dropping 11 bits leaves 53, which a double holds exactly, so the largest result is 1 - 2^-53
    // and never 1.0.
    return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

namespace starfield {

const QStringList &emojiTokens()
{
    static const QStringList tokens = [] {
        // Code point sequences, so no editor or compiler changes a glyph.
        const std::u32string sequences[] = {
            U"\U0001F525", U"\U0001F680", U"\u2764\uFE0F", U"\U0001F60D", U"\U0001F602", U"\U0001F4AF",
            U"\U0001F64F", U"\U0001F389", U"\u2728", U"\U0001F44D", U"\U0001F4AA", U"\U0001F60E",
            U"\u26A1", U"\U0001F3AF", U"\U0001F44F", U"\U0001F48E", U"\u2B50", U"\U0001F929",
            U"\U0001F64C", U"\U0001F4A5", U"\u270C\uFE0F", U"\u2764\uFE0F\u200D\U0001F525", U"\U0001F31F",
            U"\U0001F60A",
        };
        QStringList list;
        for (const auto &sequence : sequences)
            list.append(QString::fromUcs4(sequence.data(), qsizetype(sequence.size())));
        return list;
    }();
    return tokens;
}

const QStringList &codeTokens()
{
    static const QStringList tokens = {
        QStringLiteral("{"), QStringLiteral("}"), QStringLiteral("=>"), QStringLiteral("()"),
        QStringLiteral("//"), QStringLiteral("async"), QStringLiteral(";"), QStringLiteral("[]"),
    };
    return tokens;
}

QList<StarfieldParticle> buildParticles()
{
    const QStringList tokens = emojiTokens() + codeTokens();
    SplitMix64 random(kSeed);
    constexpr double columnWidth = 1.0 / kColumns;
    // One fifth, to match kRows: the two must change together for the rows to fill the height
    // exactly.
    constexpr double rowHeight = 0.2;
    constexpr double jitter = 0.6;

    QList<StarfieldParticle> list;
    list.reserve(kRows * kColumns);
    // Row-major; the generator runs on from one particle to the next, and each
    // field takes its draw in this order.
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kColumns; ++c) {
            const int i = kColumns * r + c;
            StarfieldParticle p;
            // With 24 emoji and 8 code tokens for 30 cells nothing repeats; indexes 24 to 29, the
            // whole last row, are code tokens.
            p.content = tokens.at(i % tokens.size());
            p.isCodeToken = codeTokens().contains(p.content);
            // The offset is at most 0.3 of a cell either way, so a home position stays in its
            // cell: column 0 spans about 0.033 to 0.133.
            p.gridX = (c + 0.5) * columnWidth + ((random.unit() - 0.5) * columnWidth) * jitter;
            p.gridY = (r + 0.5) * rowHeight + ((random.unit() - 0.5) * rowHeight) * jitter;
            // A code token has a fixed size and takes no draw.
            p.fontSize = p.isCodeToken ? 14.0 : 16.0 + 8.0 * random.unit();
            p.baseOpacity = 0.15 + 0.25 * random.unit();
            p.driftDuration = 16.0 + 20.0 * random.unit();
            p.driftDistance = 20.0 + 30.0 * random.unit();
            p.driftPhase = 2.0 * std::numbers::pi * random.unit();
            p.sparkleSpeed = 1.5 + 1.5 * random.unit();
            p.sparklePhase = 2.0 * std::numbers::pi * random.unit();
            list.append(p);
        }
    }
    return list;
}

const QList<StarfieldParticle> &particles()
{
    // A function-local static is initialised exactly once, even under contention.
    static const QList<StarfieldParticle> list = buildParticles();
    return list;
}

double ringFade(double distance)
{
    if (std::isnan(distance) || distance < 0.25)
        return 0.0;
    // 0.4 gives 0.5 on the way up, and 0.65 gives 0.5 on the way down.
    if (distance < 0.55)
        return (distance - 0.25) / 0.3;
    if (distance < 0.75)
        return 1.0 - (distance - 0.55) / 0.2;
    return 0.0;
}

static double distanceFromCentre(double fx, double fy)
{
    // Each axis is a fraction of its own side, so the ring is an ellipse in a view that is not
    // square.
    return std::hypot(fx - 0.5, fy - 0.5);
}

StarfieldGlyph glyphAt(const StarfieldParticle &p, double t, double width, double height)
{
    // One full drift takes 2 pi times driftDuration: about 100 seconds at the shortest, 16.
    const double a = t / p.driftDuration + p.driftPhase;
    StarfieldGlyph glyph;
    glyph.x = p.gridX * width + p.driftDistance * std::sin(a);
    glyph.y = p.gridY * height + p.driftDistance * std::cos(a + 1.3);
    glyph.scale = 0.85 + 0.15 * std::sin(p.sparkleSpeed * t + p.sparklePhase);
    const double opacity = p.baseOpacity * glyph.scale;
    // In an empty view the fractions are infinite or not a number, and so the fade 0.
    const double d = distanceFromCentre(glyph.x / width, glyph.y / height);
    glyph.alpha = opacity * ringFade(d);
    return glyph;
}

StarfieldGlyph stillGlyph(const StarfieldParticle &p, double width, double height)
{
    StarfieldGlyph glyph;
    glyph.x = p.gridX * width;
    glyph.y = p.gridY * height;
    glyph.scale = 1.0;
    // Uses the grid fractions directly, with no division by the size, so an empty view does not
    // bring the fade to 0 here.
    glyph.alpha = p.baseOpacity * ringFade(distanceFromCentre(p.gridX, p.gridY));
    return glyph;
}

double visibleOpacity(const StarfieldParticle &p, double alpha)
{
    return p.isCodeToken ? alpha * alpha : alpha;
}

} // namespace starfield
} // namespace tessivane
