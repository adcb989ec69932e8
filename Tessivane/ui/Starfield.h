#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace tessivane {

// One glyph of the starfield, fixed once built.
struct StarfieldParticle {
    QString content;
    bool isCodeToken = false;
    double gridX = 0;           // home position, fraction of the width
    double gridY = 0;           // home position, fraction of the height
    double fontSize = 0;        // points
    double baseOpacity = 0;     // before twinkle and fade
    double driftDuration = 0;   // seconds per radian of drift
    double driftDistance = 0;   // points
    double driftPhase = 0;      // radians
    double sparkleSpeed = 0;    // radians per second
    double sparklePhase = 0;    // radians
};

// Where and how one particle shows in one frame.
struct StarfieldGlyph {
    double x = 0;       // centre, points
    double y = 0;
    double scale = 1;   // the twinkle
    double alpha = 0;   // opacity before the code tokens' second application
};

// The reference SplitMix64 generator: the same sequence on every run.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next();
    // A double in [0, 1) from the top 53 bits of the next output.
    double unit();

private:
    std::uint64_t m_state;
};

namespace starfield {

inline constexpr int kColumns = 6;
inline constexpr int kRows = 5;
inline constexpr std::uint64_t kSeed = 42;
inline constexpr int kFramesPerSecond = 30;

const QStringList &emojiTokens();
const QStringList &codeTokens();

// The 30 particles, built on first use (thread-safe) and shared by every view.
const QList<StarfieldParticle> &particles();
// Builds the list afresh; particles() keeps the one result of this.
QList<StarfieldParticle> buildParticles();

// Fade by distance from the centre, in fractions of the view's size: clear in the
// middle and the far corners, full on a ring at 0.55. Not a number fades to 0.
double ringFade(double distance);

// A particle at time t (seconds since 2001-01-01 UTC) in a W x H view.
StarfieldGlyph glyphAt(const StarfieldParticle &particle, double t, double width, double height);
// A particle held still at its grid point: no drift, no twinkle.
StarfieldGlyph stillGlyph(const StarfieldParticle &particle, double width, double height);

// The opacity a glyph shows with: a code token is drawn at alpha into a layer that
// is itself composited at alpha, so it shows at alpha squared; an emoji at alpha.
double visibleOpacity(const StarfieldParticle &particle, double alpha);

} // namespace starfield
} // namespace tessivane
