/*
 * Drives a repeating progress value from 0 up to 1 for decorative animation, and ticks only while
 * the loop is running, visible and in a window that is on screen. updateTimer decides this and
 * adds the loop to, or removes it from, one shared timer. Each tick calls step, which derives
 * progress from the shared clock instead of adding increments, so late or missed ticks do not slow
 * the loop.
 */
#include "Tessivane/ui/DecorativeLoop.h"

#include <QElapsedTimer>
#include <QQuickWindow>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <functional>

namespace tessivane {

namespace {

// One timer for every loop that ticks, so their steps fall on the same frames;
// the wall clock they all read.
class Ticker {
public:
    static Ticker &instance()
    {
        static Ticker ticker;
        return ticker;
    }
    qint64 now() const { return m_clock.elapsed(); }
    void add(DecorativeLoop *loop, const std::function<void()> &step)
    {
        m_loops.insert(loop, step);
        if (!m_timer.isActive())
            m_timer.start();
    }
    void remove(DecorativeLoop *loop)
    {
        m_loops.remove(loop);
        if (m_loops.isEmpty())
            m_timer.stop();
    }

private:
    Ticker()
    {
        m_clock.start();
        m_timer.setInterval(DecorativeLoop::kStepIntervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // A step may stop a loop (a binding on its progress): step a copy.
            const auto loops = m_loops;
            for (const auto &step : loops)
                step();
        });
    }
    QElapsedTimer m_clock;
    QTimer m_timer;
    QHash<DecorativeLoop *, std::function<void()>> m_loops;
};

} // namespace

DecorativeLoop::DecorativeLoop(QQuickItem *parent)
    : QQuickItem(parent)
{
}

DecorativeLoop::~DecorativeLoop()
{
    // The ticker keeps a raw pointer as its key, so the loop has to leave before it is gone.
    if (m_ticking)
        Ticker::instance().remove(this);
    m_presence.follow(nullptr);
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
    // step() divides by the duration and takes a remainder with it, so zero must never be stored.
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
    const qint64 now = Ticker::instance().now();
    if (m_startedAt < 0)
        m_startedAt = now;
    // Started at 500 with a duration of 2000, a clock of 3000 gives 2500 % 2000 = 500, so progress
    // is 0.25.
    const qreal progress = qreal((now - m_startedAt) % m_duration) / qreal(m_duration);
    if (progress == m_progress)
        return;
    m_progress = progress;
    Q_EMIT progressChanged();
}

void DecorativeLoop::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange)
        m_presence.follow(value.window);
    if (change == ItemSceneChange || change == ItemVisibleHasChanged)
        updateTimer();
}




void DecorativeLoop::updateTimer()
{
    const bool run = m_running && isVisible() && WindowPresence::onScreen(window());
    if (run == m_ticking)
        return;
    m_ticking = run;
    if (run) {
        // The ticker steps a copy of its list, so this closure can still be called after another
        // loop's step destroyed the item; the guarded pointer is null by then.
        QPointer<DecorativeLoop> self(this);
        Ticker::instance().add(this, [self] {
            if (self)
                self->step();
        });
        // Progress is brought up to date at once instead of waiting for the first tick.
        step();
    } else {
        Ticker::instance().remove(this);
        // A loop that is only hidden keeps its start time, so on return it resumes at the phase
        // the clock has reached, in step with loops that kept ticking.
        if (!m_running) {
            m_startedAt = -1; // a new run starts from the beginning
            if (m_progress != 0) {
                m_progress = 0;
                Q_EMIT progressChanged();
            }
        }
    }
    Q_EMIT tickingChanged();
}

} // namespace tessivane
