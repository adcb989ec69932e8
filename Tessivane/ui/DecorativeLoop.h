#pragma once

#include "Tessivane/ui/WindowPresence.h"

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace tessivane {

// The clock of a decorative loop (a turning icon, a pulse, a breathing glow). Its
// `progress` runs from 0 to 1 over `duration` ms, again and again, on the wall
// clock, so the loop keeps its timing; `wave` goes 0 → 1 → 0 over one duration,
// eased in and out. All loops step together (so the window draws once for all of
// them), at most 30 times a second, and a loop does not step at all while its
// item is hidden or its window is hidden, minimised or covered: a loop driven by
// Qt Quick's animations would redraw the window at the display's full rate.
// Put it inside the item it moves; when it stops running, both go back to 0.
class DecorativeLoop : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged FINAL)
    Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY durationChanged FINAL)
    Q_PROPERTY(qreal progress READ progress NOTIFY progressChanged FINAL)
    Q_PROPERTY(qreal wave READ wave NOTIFY progressChanged FINAL)
    Q_PROPERTY(bool ticking READ ticking NOTIFY tickingChanged FINAL)

public:
    static constexpr int kStepIntervalMs = 34; // at least 1/30 s between steps

    explicit DecorativeLoop(QQuickItem *parent = nullptr);
    ~DecorativeLoop() override;

    bool running() const { return m_running; }
    void setRunning(bool running);
    int duration() const { return m_duration; }
    void setDuration(int milliseconds);
    qreal progress() const { return m_progress; }
    qreal wave() const;
    // Stepping now: running, and someone may see it.
    bool ticking() const { return m_ticking; }

Q_SIGNALS:
    void runningChanged();
    void durationChanged();
    void progressChanged();
    void tickingChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private:
    void step();
    void updateTimer();

    bool m_running = true;
    bool m_ticking = false;
    int m_duration = 1000;
    qreal m_progress = 0;
    qint64 m_startedAt = -1; // on the shared clock, at the first step the loop ever makes
    WindowPresence m_presence{[this] { updateTimer(); }};
};

} // namespace tessivane
