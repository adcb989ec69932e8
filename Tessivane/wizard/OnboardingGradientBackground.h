#pragma once

#include "Tessivane/ui/DecorativeLoop.h"

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace tessivane {

// The wizard's background: a white fill under a slowly drifting linear gradient
// and three glows, redrawn at most 30 times a second while it can be seen.
class OnboardingGradientBackground : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QColor surface MEMBER m_surface NOTIFY coloursChanged)
    Q_PROPERTY(QColor brandDeep MEMBER m_brandDeep NOTIFY coloursChanged)
    // Seconds since 2001; follows the wall clock unless set (screenshots fix it).
    Q_PROPERTY(double time READ time WRITE setTime NOTIFY timeChanged)

public:
    explicit OnboardingGradientBackground(QQuickItem *parent = nullptr);

    void paint(QPainter *painter) override;

    double time() const;
    void setTime(double seconds);

Q_SIGNALS:
    void coloursChanged();
    void timeChanged();

private:
    QColor m_surface{Qt::white};
    QColor m_brandDeep{0x18, 0x62, 0x88};
    double m_fixedTime = -1;
    DecorativeLoop m_frames; // its steps are the frames
};

} // namespace tessivane
