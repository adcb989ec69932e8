#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace tessivane::test {

struct ScreenOptions {
    // The main window's content at its default 1080 x 720: 680 under the menu bar.
    QSize size{1080, 680};
    // The UI scale the view inherits, as the main window's content gives it.
    qreal zoom = 1.0;
    // Given to the view as its "viewModel" property when set.
    QObject *viewModel = nullptr;
    // Further initial properties of the view.
    QVariantMap properties{};
    // Runs every animation to its end before the view is grabbed, so a screen with
    // a staged entrance is shot as it looks once it has come in.
    bool finishAnimations = false;
};

// Renders one view as a user would see it: a window of the given size whose
// content carries the zoom, the view filling it. `view` is a type of the
// "Tessivane" module ("Dashboard") or a QML file (tests' own views).
//
// Tests that use it run twice (tests/CMakeLists.txt sees to it): offscreen with
// Qt Quick's software renderer, and under Xvfb with its default OpenGL renderer
// on Mesa. PNGs go to <artifacts>/screens/<software|opengl>/<name>.png.
class ScreenRenderer {
public:
    ScreenRenderer();
    ~ScreenRenderer();
    ScreenRenderer(const ScreenRenderer &) = delete;
    ScreenRenderer &operator=(const ScreenRenderer &) = delete;

    QQmlEngine &engine();

    // Shows the view in a fresh window; null (with the errors logged) when it does
    // not load. The item lives until the next show() or the renderer's end.
    QQuickItem *show(const QString &view, const ScreenOptions &options = {});
    QQuickWindow *window() const;

    // Moves animation time on by `milliseconds` at once (in steps, so springs settle).
    void advanceAnimations(int milliseconds);
    void finishAnimations() { advanceAnimations(60000); }
    // From now on animation time moves only by advanceAnimations(), not with the
    // clock: every run goes through the same frames of an animation, however
    // fast the machine draws.
    void holdAnimationClock();
    // Animation time follows the clock again, on from where it was held.
    void releaseAnimationClock();

    // Waits until the window has laid out every change made so far (no item
    // waits for its polish, which the next frame runs): positioners have placed
    // their items, and sizes bound to theirs hold. False when it did not come to
    // that within QtTest's wait limit.
    bool waitForLayout();

    // Brings the screen to rest after a change: runs every animation it started to
    // its end and waits for the layout, over and over, since a change's animations
    // join the clock on a later turn of the event loop and a layout may start more
    // (a Behavior on a size a row sets). Objects let go of are deleted on the way.
    // False, with what still moved logged, when it did not come to rest within
    // QtTest's wait limit.
    bool settle();

    QImage grab();
    // Grabs and saves <name>.png; returns the path, empty when saving failed.
    QString save(const QString &name);

    // The first item named `objectName` under `root`, searched through the visual
    // tree (a Repeater's items have no QObject parent, so findChild misses them).
    static QQuickItem *findItem(QQuickItem *root, const QString &objectName);

    // Whether the item shows the keyboard focus mark (a visible "focusRing" of
    // its own, or of its face one level down).
    static bool showsFocusRing(QQuickItem *item);

    // "software" or "opengl": the renderer of the window shown.
    QString backendName() const;
    // The renderer the test command asked for (TESSIVANE_SCREEN_BACKEND), "software" by default.
    static QString expectedBackendName();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// The contrast ratio of two colours as WCAG reckons it, from 1 (the same
// luminance) to 21 (black on white); 3 is the least a focus mark needs.
qreal contrastRatio(const QColor &a, const QColor &b);
// How many pixels of two grabs of the same place differ by at least `ratio`: what
// a mark drawn between them adds that a user can tell from what lay under it.
int pixelsStandingOut(const QImage &before, const QImage &after, qreal ratio = 3.0);

// Presses Tab until the focus comes back to an item it had (or `limit` presses),
// handing each newly focused item to `reached` while it holds the focus. Returns
// them in order. A press that leaves nothing focused fails the test and ends the
// round, as does a failure inside `reached`.
QList<QQuickItem *> tabRound(QQuickWindow *window, int limit, const std::function<void(QQuickItem *)> &reached = {});

} // namespace tessivane::test
