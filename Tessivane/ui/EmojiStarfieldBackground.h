#pragma once

#include "Tessivane/ui/Starfield.h"

#include <QImage>
#include <QList>
#include "Tessivane/ui/WindowPresence.h"

#include <QPointer>
#include <QQuickPaintedItem>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <limits>
#include <optional>

class QPainter;
class QQuickWindow;

namespace tessivane {

// Draws the starfield: each particle at time `time` (seconds since 2001-01-01 UTC),
// or still at its grid point when `time` is absent. Nothing in an empty size.
class StarfieldPainter {
public:
    void paint(QPainter &painter, QSizeF size, std::optional<double> time, qreal devicePixelRatio);

private:
    // Each glyph drawn once into an image of its own, centred; a frame only places
    // and blends these.
    const QImage &glyphImage(int index, qreal devicePixelRatio);

    QList<QImage> m_glyphs;
    qreal m_glyphRatio = 0;
};

// A transparent, decorative layer of drifting, twinkling glyphs that fills its
// parent's space behind a screen's content. It redraws at most 30 times a second
// while it is shown (in a window that is on screen and not minimised) and motion
// is allowed; with reduced motion it draws one still picture and runs no timer.
class EmojiStarfieldBackground : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // Follows the desktop's setting until set here.
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion RESET resetReduceMotion
                   NOTIFY reduceMotionChanged FINAL)
    // A fixed frame time (seconds since 2001-01-01 UTC) for pictures that must not
    // change; not a number follows the clock.
    Q_PROPERTY(double frameTime READ frameTime WRITE setFrameTime NOTIFY frameTimeChanged FINAL)
    Q_PROPERTY(bool animating READ animating NOTIFY animatingChanged FINAL)

public:
    static constexpr int kFrameIntervalMs = 34; // at least 1/30 s between frames

    explicit EmojiStarfieldBackground(QQuickItem *parent = nullptr);
    ~EmojiStarfieldBackground() override;

    bool reduceMotion() const;
    void setReduceMotion(bool reduce);
    void resetReduceMotion();
    double frameTime() const { return m_frameTime; }
    void setFrameTime(double seconds);
    bool animating() const { return m_timer.isActive(); }
    // How many times the field was drawn (the benchmark counts frames).
    quint64 framesPainted() const { return m_framesPainted; }

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void reduceMotionChanged();
    void frameTimeChanged();
    void animatingChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    void updateTimer();

    std::optional<bool> m_reduceMotion;
    double m_frameTime = std::numeric_limits<double>::quiet_NaN();
    QTimer m_timer;
    WindowPresence m_presence{[this] { updateTimer(); }};
    StarfieldPainter m_painter;
    quint64 m_framesPainted = 0;
};

} // namespace tessivane
