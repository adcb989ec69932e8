/*
 * Computes the background's colours and positions from the time alone, with no stored state, so
 * equal inputs give equal frames.
 */
#include "Tessivane/wizard/OnboardingGradient.h"

#include <cmath>

namespace tessivane {

namespace {

QColor srgb(int r, int g, int b, double opacity)
{
    QColor colour(r, g, b);
    colour.setAlphaF(float(opacity));
    return colour;
}

// Multiplies the alpha already there: 0.5 scaled by 0.16 gives 0.08.
QColor withOpacity(QColor colour, double opacity)
{
    colour.setAlphaF(float(colour.alphaF() * opacity));
    return colour;
}

} // namespace

OnboardingGradientFrame onboardingGradientFrame(double t, const QColor &brandDeep)
{
    using std::cos;
    using std::sin;
    OnboardingGradientFrame frame;
    // Each sine swings around its base: x runs from -0.03 to 0.13, so the start can lie slightly
    // outside the area.
    frame.linearStart = {0.05 + 0.08 * sin(0.08 * t), 0.0};
    frame.linearEnd = {0.95 + 0.06 * cos(0.07 * t), 1.0};
    frame.linearStops = {srgb(234, 245, 255, 0.55), srgb(236, 252, 248, 0.4), srgb(255, 255, 255, 0.85)};
    frame.glows = {
        GradientGlow{{0.18 + 0.12 * sin(0.18 * t), 0.12 + 0.08 * cos(0.22 * t)}, srgb(106, 178, 242, 0.18), 20, 560},
        GradientGlow{{0.82 + 0.1 * cos(0.16 * t), 0.84 + 0.09 * sin(0.2 * t)}, withOpacity(brandDeep, 0.16), 20, 540},
        GradientGlow{{0.5 + 0.08 * sin(0.14 * t + 1.1), 0.52 + 0.08 * cos(0.12 * t + 0.7)},
                     srgb(122, 162, 255, 0.12), 18, 500},
    };
    return frame;
}

} // namespace tessivane
