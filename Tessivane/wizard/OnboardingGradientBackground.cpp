/*
 * Paints the gradient frame for the current time, scaled to the item's size. Steps of the loop and
 * colour changes request repaints, and paint() asks time() afresh, so no animation state is kept
 * between frames.
 */
#include "Tessivane/wizard/OnboardingGradientBackground.h"

#include "Tessivane/base/Dates.h"
#include "Tessivane/wizard/OnboardingGradient.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

namespace tessivane {

OnboardingGradientBackground::OnboardingGradientBackground(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    // As a child item it takes on this item's scene and effective visibility.
    m_frames.setParentItem(this);
    connect(&m_frames, &DecorativeLoop::progressChanged, this, [this] { update(); });
    connect(this, &OnboardingGradientBackground::coloursChanged, this, [this] { update(); });
}

double OnboardingGradientBackground::time() const
{
    // A negative fixed time means following the clock; zero is already a fixed time.
    return m_fixedTime >= 0 ? m_fixedTime : secondsSince2001(WallClock::now());
}

void OnboardingGradientBackground::setTime(double seconds)
{
    if (m_fixedTime == seconds)
        return;
    m_fixedTime = seconds;
    // A fixed time stops the loop, as the picture no longer moves; a negative one starts it again.
    m_frames.setRunning(seconds < 0);
    update();
    Q_EMIT timeChanged();
}

void OnboardingGradientBackground::paint(QPainter *painter)
{
    const double w = width();
    const double h = height();
    const QRectF area(0, 0, w, h);
    const OnboardingGradientFrame frame = onboardingGradientFrame(time(), m_brandDeep);
    const auto at = [&](QPointF unit) { return QPointF(unit.x() * w, unit.y() * h); };

    // Goes first, because the layers above are translucent.
    painter->fillRect(area, m_surface);

    QLinearGradient linear(at(frame.linearStart), at(frame.linearEnd));
    linear.setColorAt(0.0, frame.linearStops[0]);
    linear.setColorAt(0.5, frame.linearStops[1]);
    linear.setColorAt(1.0, frame.linearStops[2]);
    painter->fillRect(area, linear);

    for (const GradientGlow &glow : frame.glows) {
        const QPointF centre = at(glow.centre);
        // The colour held out to the inner radius as a stop: a focal radius on the
        // same centre leaves the centre pixels unpainted in the raster engine.
        QRadialGradient radial(centre, glow.outerRadius);
        // Same hue with zero alpha, so the glow fades without shifting toward another colour.
        QColor clear = glow.colour;
        clear.setAlpha(0);
        radial.setColorAt(0.0, glow.colour);
        // For radii 20 and 560 the stop lies at about 0.036.
        radial.setColorAt(glow.innerRadius / glow.outerRadius, glow.colour);
        radial.setColorAt(1.0, clear);
        painter->fillRect(area, radial);
    }
}

} // namespace tessivane
