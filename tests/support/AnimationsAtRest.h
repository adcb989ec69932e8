#pragma once

#include <QStringList>

class QQuickItem;
class QQuickWindow;

namespace tessivane::test {

// What still moves under `root` on the animation clock, as the app's own clock
// runs it: each finite animation or transition running, each Behavior whose
// property has not reached the value it heads for, each Flickable still moving,
// each Loader or image still loading. Endless animations (a spinner, a pulse)
// never come to rest and are left out, as is whatever is hidden. Empty when all
// is at rest.
QStringList stillMoving(QQuickItem *root);

// Waits until the window has laid out every change made so far and nothing under
// its content moves any more: an entrance has landed where it stays, a page that
// went out is gone, and a grab shows the screen as the user is left to see it.
// False, with what still moved logged, when that did not come within `timeoutMs`.
bool waitForAnimationsAtRest(QQuickWindow *window, int timeoutMs = 30000);

} // namespace tessivane::test
