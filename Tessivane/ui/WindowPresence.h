#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class QQuickWindow;

namespace tessivane {

// Follows whether an item's window can be seen (shown, not minimised, exposed) and
// calls back on every change, so a moving item draws nothing nobody sees.
class WindowPresence : public QObject {
public:
    explicit WindowPresence(std::function<void()> changed, QObject *parent = nullptr);

    // The window to follow now; nullptr stops following.
    void follow(QQuickWindow *window);
    static bool onScreen(const QQuickWindow *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::function<void()> m_changed;
    QPointer<QQuickWindow> m_window;
};

} // namespace tessivane
