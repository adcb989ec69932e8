#pragma once

#include <QColor>
#include <QPointF>

#include <array>

namespace tessivane {

// A radial glow: `colour` at the inner radius fading to clear at the outer one.
struct GradientGlow {
    QPointF centre; // unit point: fractions of width and height from the top-left
    QColor colour;
    double innerRadius = 0; // points
    double outerRadius = 0;
    bool operator==(const GradientGlow &) const = default;
};

// One frame of the wizard's drifting background, drawn over a white fill.
struct OnboardingGradientFrame {
    QPointF linearStart; // unit points
    QPointF linearEnd;
    std::array<QColor, 3> linearStops; // evenly spaced
    std::array<GradientGlow, 3> glows; // back to front
};

// The frame at `t`, seconds since 2001-01-01 UTC. A function of the clock alone,
// so the picture carries on unbroken from page to page.
OnboardingGradientFrame onboardingGradientFrame(double t, const QColor &brandDeep);

} // namespace tessivane
