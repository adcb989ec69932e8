/*
 * Paints a field of drifting glyphs and decides when it needs a new frame. A timer tick or a
 * changed setting only asks for an update; paint() then settles on a time (none with reduced
 * motion, the fixed frame time, or the clock) and hands it to StarfieldPainter, which places and
 * blends cached glyph images. Changes of window, window presence, visibility, size, frame time and
 * motion setting go through updateTimer(), which alone starts and stops the timer.
 */
#include "Tessivane/ui/EmojiStarfieldBackground.h"

#include "Tessivane/base/Dates.h"
#include "Tessivane/ui/AppFonts.h"
#include "Tessivane/ui/MotionPreference.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QQuickWindow>
#include <QWindow>

#include <chrono>
#include <cmath>

namespace tessivane {

namespace {

// The brand colour of the palette.
constexpr QRgb kBrand = 0x2aabee;

// Glyphs are drawn large once and scaled down to their size: font sizes are
// fractional, and pixel sizes take only whole numbers.
constexpr int kRenderPixelSize = 64;

QFont glyphFont(const StarfieldParticle &particle)
{
    QFont font;
    if (particle.isCodeToken) {
        font = AppFonts::monoFont(kRenderPixelSize);
        font.setWeight(QFont::Medium);
    } else {
        // The colour emoji font first: the usual text fonts carry black-and-white
        // forms of some (hearts, smileys) that would otherwise win.
        font.setFamilies({QStringLiteral("Noto Color Emoji"), font.family()});
    }
    // Sets the size for the emoji branch, whose default font does not come with kRenderPixelSize.
    font.setPixelSize(kRenderPixelSize);
    return font;
}

} // namespace

const QImage &StarfieldPainter::glyphImage(int index, qreal ratio)
{
    // The cached images are scaled for one device pixel ratio, so a new ratio, such as after a
    // move to another screen, drops them all.
    if (ratio != m_glyphRatio) {
        m_glyphs.clear();
        m_glyphRatio = ratio;
    }
    const auto &particles = starfield::particles();
    if (m_glyphs.isEmpty())
        m_glyphs.resize(particles.size());
    // A reference into the cache: filling it below stores the glyph for later frames, and it stays
    // valid only until the list is cleared or resized.
    QImage &image = m_glyphs[index];
    if (!image.isNull())
        return image;

    const StarfieldParticle &particle = particles.at(index);
    const QFont font = glyphFont(particle);
    const QFontMetricsF metrics(font);
    const QRectF bounds = metrics.boundingRect(particle.content);
    // A glyph's ink can be wider than its advance or the other way round, so the larger counts.
    // The 8 extra pixels leave about 4 on each side of the centred text, against clipped edges.
    const QSizeF large(std::ceil(std::max(bounds.width(), metrics.horizontalAdvance(particle.content))) + 8,
                       std::ceil(std::max(bounds.height(), metrics.height())) + 8);
    QImage drawn(large.toSize(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is read for scaling.
        QPainter painter(&drawn);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setFont(font);
        // Emoji keep their own colours; code tokens take the brand colour.
        painter.setPen(QColor::fromRgb(kBrand));
        painter.drawText(QRectF(QPointF(0, 0), large), Qt::AlignCenter, particle.content);
    }
    // A font size of 16 at ratio 2 gives 16 / 64 * 2 = 0.5, so an image 80 pixels wide becomes 40.
    // At least one pixel a side remains, since scaling to zero would give a null image that never
    // counts as cached.
    const double factor = particle.fontSize / kRenderPixelSize * ratio;
    image = drawn.scaled(qMax(1, qRound(large.width() * factor)), qMax(1, qRound(large.height() * factor)),
                         Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Lets paint() get the logical size back: 40 pixels at ratio 2 measure 20 units.
    image.setDevicePixelRatio(ratio);
    return image;
}

void StarfieldPainter::paint(QPainter &painter, QSizeF size, std::optional<double> time, qreal ratio)
{
    const double width = size.width();
    const double height = size.height();
    // Written as a negation so that a NaN size is turned away too.
    if (!(width > 0) || !(height > 0))
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const auto &particles = starfield::particles();
    // In list order, so later glyphs lie over earlier ones. One faded to nothing is
    // skipped: it would change no pixel.
    for (int i = 0; i < particles.size(); ++i) {
        const StarfieldParticle &particle = particles.at(i);
        const StarfieldGlyph glyph = time ? starfield::glyphAt(particle, *time, width, height)
                                          : starfield::stillGlyph(particle, width, height);
        const double opacity = starfield::visibleOpacity(particle, glyph.alpha);
        if (!(opacity > 0))
            continue;
        const QImage &image = glyphImage(i, ratio);
        const QSizeF glyphSize = image.deviceIndependentSize();
        painter.save();
        painter.translate(glyph.x, glyph.y);
        painter.scale(glyph.scale, glyph.scale);
        painter.setOpacity(opacity);
        // The image is centred on the origin, so the translation places the glyph's middle and the
        // scale grows it about that point.
        painter.drawImage(QRectF(QPointF(-glyphSize.width() / 2, -glyphSize.height() / 2), glyphSize), image);
        painter.restore();
    }
}

EmojiStarfieldBackground::EmojiStarfieldBackground(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setFillColor(Qt::transparent);
    setOpaquePainting(false);
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kFrameIntervalMs);
    // The tick carries no time: paint() reads the clock itself, so a late or dropped tick costs
    // smoothness but does not slow the drift.
    connect(&m_timer, &QTimer::timeout, this, [this] { update(); });
    connect(&MotionPreference::instance(), &MotionPreference::reduceMotionChanged, this, [this] {
        // With a value set on the item, a change on the desktop leaves the effective setting as it
        // was.
        if (!m_reduceMotion) {
            Q_EMIT reduceMotionChanged();
            updateTimer();
            update();
        }
    });
}

EmojiStarfieldBackground::~EmojiStarfieldBackground()
{
    // Lets go of the window while the timer and the other members that the presence callback
    // reaches through updateTimer() still exist.
    m_presence.follow(nullptr);
}

bool EmojiStarfieldBackground::reduceMotion() const
{
    return m_reduceMotion.value_or(MotionPreference::instance().reduceMotion());
}

void EmojiStarfieldBackground::setReduceMotion(bool reduce)
{
    // Compares effective values: setting true while the desktop already asks for reduced motion
    // stores the choice but signals nothing.
    const bool before = reduceMotion();
    m_reduceMotion = reduce;
    if (before != reduce) {
        Q_EMIT reduceMotionChanged();
        updateTimer();
        update();
    }
}

void EmojiStarfieldBackground::resetReduceMotion()
{
    const bool before = reduceMotion();
    m_reduceMotion.reset();
    if (before != reduceMotion()) {
        Q_EMIT reduceMotionChanged();
        updateTimer();
        update();
    }
}

void EmojiStarfieldBackground::setFrameTime(double seconds)
{
    // NaN never equals itself, so without the second test setting it again would signal a change
    // each time.
    if (seconds == m_frameTime || (std::isnan(seconds) && std::isnan(m_frameTime)))
        return;
    m_frameTime = seconds;
    Q_EMIT frameTimeChanged();
    updateTimer();
    update();
}

void EmojiStarfieldBackground::paint(QPainter *painter)
{
    ++m_framesPainted;
    std::optional<double> time;
    // Reduced motion wins over a fixed frame time: the time stays absent and the still picture is
    // drawn.
    if (!reduceMotion())
        time = std::isnan(m_frameTime) ? secondsSince2001(std::chrono::system_clock::now()) : m_frameTime;
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    m_painter.paint(*painter, size(), time, ratio);
}

void EmojiStarfieldBackground::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickPaintedItem::itemChange(change, value);
    if (change == ItemSceneChange)
        m_presence.follow(value.window);
    if (change == ItemSceneChange || change == ItemVisibleHasChanged)
        updateTimer();
}




void EmojiStarfieldBackground::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    updateTimer();
}

void EmojiStarfieldBackground::updateTimer()
{
    // Frames only while something moves and someone may see it: shown in a window
    // that is on screen, with room, on the clock, motion allowed.
    const bool run = WindowPresence::onScreen(window()) && isVisible() && width() > 0 && height() > 0 && std::isnan(m_frameTime)
                     && !reduceMotion();
    // Leaves a running timer alone, so a series of resizes does not keep restarting its interval,
    // and signals only real changes.
    if (run == m_timer.isActive())
        return;
    if (run)
        m_timer.start();
    else
        m_timer.stop();
    Q_EMIT animatingChanged();
}

} // namespace tessivane
