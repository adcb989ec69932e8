#include "Tessivane/ui/DecorativeLoop.h"

#include <QQuickWindow>

#include <cmath>

namespace tessivane {

DecorativeLoop::DecorativeLoop(QQuickItem *parent)
    : QQuickItem(parent)
{
    m_timer.setInterval(kStepIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &DecorativeLoop::step);
}

DecorativeLoop::~DecorativeLoop()
{
    followWindow(nullptr);
}

void DecorativeLoop::setRunning(bool running)
{
    if (m_running == running)
        return;
    m_running = running;
    Q_EMIT runningChanged();
    updateTimer();
}

void DecorativeLoop::setDuration(int milliseconds)
{
    milliseconds = std::max(1, milliseconds);
    if (m_duration == milliseconds)
        return;
    m_duration = milliseconds;
    Q_EMIT durationChanged();
}

qreal DecorativeLoop::wave() const
{
    // A triangle 0 → 1 → 0, eased in and out on each half (a quadratic ease).
    const qreal t = m_progress < 0.5 ? 2 * m_progress : 2 - 2 * m_progress;
    return t < 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t);
}

void DecorativeLoop::step()
{
    if (!m_clock.isValid())
        m_clock.start();
    const qreal progress = qreal(m_clock.elapsed() % m_duration) / qreal(m_duration);
    if (progress == m_progress)
        return;
    m_progress = progress;
    Q_EMIT progressChanged();
}

void DecorativeLoop::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange)
        followWindow(value.window);
    if (change == ItemSceneChange || change == ItemVisibleHasChanged)
        updateTimer();
}

void DecorativeLoop::followWindow(QQuickWindow *window)
{
    if (window == m_window)
        return;
    if (m_window) {
        m_window->removeEventFilter(this);
        disconnect(m_window, nullptr, this, nullptr);
    }
    m_window = window;
    if (!window)
        return;
    // Shown, hidden, minimised, restored; exposure changes arrive as events only.
    connect(window, &QWindow::visibleChanged, this, &DecorativeLoop::updateTimer);
    connect(window, &QWindow::windowStateChanged, this, &DecorativeLoop::updateTimer);
    window->installEventFilter(this);
}

bool DecorativeLoop::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Expose)
        updateTimer();
    return QQuickItem::eventFilter(watched, event);
}

bool DecorativeLoop::windowOnScreen() const
{
    const QQuickWindow *shownIn = window();
    return shownIn && shownIn->isVisible() && shownIn->isExposed() && !(shownIn->windowStates() & Qt::WindowMinimized);
}

void DecorativeLoop::updateTimer()
{
    const bool run = m_running && isVisible() && windowOnScreen();
    if (run == m_timer.isActive())
        return;
    if (run) {
        m_timer.start();
        step();
    } else {
        m_timer.stop();
        if (!m_running && m_progress != 0) {
            m_progress = 0;
            Q_EMIT progressChanged();
        }
    }
    Q_EMIT tickingChanged();
}

} // namespace tessivane
