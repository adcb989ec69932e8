/*
 * Loads the zoom level once at construction, then changes it through static arithmetic whose
 * result goes to store(), which writes the setting before it updates the member and signals.
 */
#include "Tessivane/app/ZoomLevel.h"

#include <QSettings>

#include <cmath>

namespace tessivane {

ZoomLevel::ZoomLevel(QObject *parent)
    : QObject(parent)
{
    bool ok = false;
    const double stored = QSettings().value(QLatin1StringView(kSettingsKey)).toDouble(&ok);
    // "nan" and "inf" read as numbers, and no command could move them back.
    if (ok && std::isfinite(stored))
        m_level = stored;
}

double ZoomLevel::zoomedIn(double level)
{
    const double next = level + kStep;
    return next > kMaximum ? kMaximum : next;
}

double ZoomLevel::zoomedOut(double level)
{
    const double next = level - kStep;
    return next <= kMinimum ? kMinimum : next;
}

void ZoomLevel::zoomIn()
{
    store(zoomedIn(m_level));
}

void ZoomLevel::zoomOut()
{
    store(zoomedOut(m_level));
}

void ZoomLevel::actualSize()
{
    store(kActualSize);
}

void ZoomLevel::store(double level)
{
    QSettings().setValue(QLatin1StringView(kSettingsKey), level);
    // The setting has been written by now even if nothing changed: zoomIn() at 2.0 computes 2.1,
    // is held to 2.0 and ends here without a signal.
    if (level == m_level)
        return;
    m_level = level;
    Q_EMIT levelChanged();
}

} // namespace tessivane
