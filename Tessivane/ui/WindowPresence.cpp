/*
 * Watches one window at a time through two signals and an event filter, and calls back whenever
 * its visibility may have changed. The callback carries no state: the receiver asks onScreen().
 * follow() itself does not call back, so a caller that switches windows must look again itself.
 */
#include "Tessivane/ui/WindowPresence.h"

#include <QEvent>
#include <QQuickWindow>

namespace tessivane {

WindowPresence::WindowPresence(std::function<void()> changed, QObject *parent)
    : QObject(parent), m_changed(std::move(changed))
{
}

void WindowPresence::follow(QQuickWindow *window)
{
    if (window == m_window)
        return;
    // Detached first, so the old window no longer calls back; a destroyed window has already
    // cleared the pointer.
    if (m_window) {
        m_window->removeEventFilter(this);
        disconnect(m_window, nullptr, this, nullptr);
    }
    m_window = window;
    if (!window)
        return;
    // Shown, hidden, minimised, restored; exposure changes arrive as events only.
    connect(window, &QWindow::visibleChanged, this, [this] { m_changed(); });
    connect(window, &QWindow::windowStateChanged, this, [this] { m_changed(); });
    window->installEventFilter(this);
}

bool WindowPresence::onScreen(const QQuickWindow *window)
{
    return window && window->isVisible() && window->isExposed() && !(window->windowStates() & Qt::WindowMinimized);
}

bool WindowPresence::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Expose)
        m_changed();
    return QObject::eventFilter(watched, event);
}

} // namespace tessivane
