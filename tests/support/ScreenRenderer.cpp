#include "support/ScreenRenderer.h"

#include "support/AnimationsAtRest.h"
#include "support/TestSupport.h"

#include "Tessivane/ui/QmlEngineSetup.h"
#include "Tessivane/ui/UIScale.h"

#include <QAbstractAnimation>
#include <QAnimationDriver>
#include <QDir>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QtQuickTest/quicktest.h>

#include <cmath>

namespace tessivane::test {

namespace {

// Animation time that follows the real clock, plus whatever a test skips; held,
// only what the test skips.
class SkippingAnimationDriver final : public QAnimationDriver {
public:
    SkippingAnimationDriver()
    {
        m_clock.start();
        m_tick.setInterval(16);
        QObject::connect(&m_tick, &QTimer::timeout, this, [this] { advance(); });
    }
    // Held, the time counts from the driver's start, as Qt's own driver's does:
    // animations started from rest then begin at their first frame, not at a jump
    // by all the time skipped before.
    qint64 elapsed() const override { return now() - m_startedAt; }
    void hold()
    {
        if (m_heldAt >= 0)
            return;
        m_heldAt = m_clock.elapsed();
        // Animations catch up with the instant held, or the real time since the last
        // tick would join the next skip.
        advance();
    }
    void release()
    {
        if (m_heldAt < 0)
            return;
        // The real time that passed while held is not added: time goes on from the hold.
        m_skipped -= m_clock.elapsed() - m_heldAt;
        m_heldAt = -1;
    }
    void skip(int milliseconds)
    {
        constexpr int kStep = 100;
        for (int done = 0; done < milliseconds; done += kStep) {
            m_skipped += std::min(kStep, milliseconds - done);
            advance();
        }
    }

protected:
    void start() override
    {
        m_startedAt = m_heldAt >= 0 ? now() : 0;
        QAnimationDriver::start();
        m_tick.start();
    }
    void stop() override
    {
        QAnimationDriver::stop();
        m_tick.stop();
    }

private:
    qint64 now() const { return (m_heldAt >= 0 ? m_heldAt : m_clock.elapsed()) + m_skipped; }

    QElapsedTimer m_clock;
    qint64 m_startedAt = 0;
    // Where the real clock was stopped; -1 while it runs.
    qint64 m_heldAt = -1;
    qint64 m_skipped = 0;
    QTimer m_tick;
};

} // namespace

struct ScreenRenderer::Private {
    QQmlEngine engine;
    SkippingAnimationDriver driver;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQuickItem> view;
};

ScreenRenderer::ScreenRenderer()
{
    // Animations advance from the GUI thread, where the driver below can move them.
    qputenv("QSG_RENDER_LOOP", "basic");
    d = std::make_unique<Private>();
    prepareQmlEngine(d->engine);
    d->driver.install();
}

ScreenRenderer::~ScreenRenderer()
{
    d->view.reset();
    d->window.reset();
    d->driver.uninstall();
}

QQmlEngine &ScreenRenderer::engine()
{
    return d->engine;
}

QQuickWindow *ScreenRenderer::window() const
{
    return d->window.get();
}

QQuickItem *ScreenRenderer::show(const QString &view, const ScreenOptions &options)
{
    d->view.reset();
    d->window = std::make_unique<QQuickWindow>();
    d->window->setColor(Qt::white);
    d->window->resize(options.size);

    QQmlComponent component(&d->engine);
    if (view.endsWith(QStringLiteral(".qml"))) {
        component.loadUrl(QUrl::fromLocalFile(view));
    } else {
        component.setData("import Tessivane\n" + view.toUtf8() + " {}\n",
                          QUrl(QStringLiteral("qrc:/Tessivane/screen-test.qml")));
    }
    QVariantMap properties = options.properties;
    if (options.viewModel)
        properties.insert(QStringLiteral("viewModel"), QVariant::fromValue(options.viewModel));
    QObject *object = component.isReady() ? component.createWithInitialProperties(properties, d->engine.rootContext())
                                          : nullptr;
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!item) {
        qWarning().noquote() << "view" << view << "did not load:" << component.errorString();
        delete object;
        return nullptr;
    }
    d->view.reset(item);
    QQuickItem *content = d->window->contentItem();
    // The content carries the zoom as the main window's content does.
    if (auto *scale = qobject_cast<UIScale *>(qmlAttachedPropertiesObject<UIScale>(content, true)))
        scale->setValue(options.zoom);
    item->setParentItem(content);
    item->setSize(QSizeF(options.size));

    d->window->show();
    if (!QTest::qWaitForWindowExposed(d->window.get()))
        qWarning() << "window for" << view << "was not exposed";
    if (options.finishAnimations)
        finishAnimations();
    return item;
}

void ScreenRenderer::advanceAnimations(int milliseconds)
{
    // Animations started since the last turn join the clock on the next one: let
    // them, or the skip passes them by.
    QCoreApplication::processEvents();
    d->driver.skip(milliseconds);
    QCoreApplication::processEvents();
}

void ScreenRenderer::holdAnimationClock()
{
    d->driver.hold();
}

void ScreenRenderer::releaseAnimationClock()
{
    d->driver.release();
}

bool ScreenRenderer::waitForLayout()
{
    if (!d->window)
        return false;
    return QQuickTest::qWaitForPolish(d->window.get());
}

bool ScreenRenderer::settle()
{
    if (!d->window)
        return false;
    QStringList moving;
    // A pause that starts an animation (a staged entrance's delay) runs on the
    // real clock while nothing else moves, so skipping cannot pass it: skip again
    // on each turn of the event loop until nothing is left.
    const bool atRest = QTest::qWaitFor([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        finishAnimations();
        if (!waitForLayout()) {
            moving = {QStringLiteral("a polish that did not run")};
            return false;
        }
        moving = stillMoving(d->window->contentItem());
        return moving.isEmpty() && !QQuickTest::qIsPolishScheduled(d->window.get());
    });
    if (!atRest)
        qWarning().noquote() << "the screen did not come to rest:" << moving.join(QStringLiteral("; "));
    return atRest;
}

QImage ScreenRenderer::grab()
{
    return d->window ? d->window->grabWindow() : QImage();
}

QString ScreenRenderer::save(const QString &name)
{
    const QString dir = artifactsDir() + QStringLiteral("/screens/") + backendName();
    QDir().mkpath(dir);
    const QString path = dir + u'/' + name + QStringLiteral(".png");
    return grab().save(path) ? path : QString();
}

QQuickItem *ScreenRenderer::findItem(QQuickItem *root, const QString &objectName)
{
    if (!root)
        return nullptr;
    if (root->objectName() == objectName)
        return root;
    const auto children = root->childItems();
    for (QQuickItem *child : children) {
        if (QQuickItem *found = findItem(child, objectName))
            return found;
    }
    return nullptr;
}

QString ScreenRenderer::backendName() const
{
    if (!d->window || !d->window->rendererInterface())
        return QStringLiteral("none");
    switch (d->window->rendererInterface()->graphicsApi()) {
    case QSGRendererInterface::Software:
        return QStringLiteral("software");
    case QSGRendererInterface::OpenGL:
        return QStringLiteral("opengl");
    default:
        return QStringLiteral("other");
    }
}

QString ScreenRenderer::expectedBackendName()
{
    const QString asked = qEnvironmentVariable("TESSIVANE_SCREEN_BACKEND");
    return asked.isEmpty() ? QStringLiteral("software") : asked;
}

bool ScreenRenderer::showsFocusRing(QQuickItem *item)
{
    if (!item)
        return false;
    for (QQuickItem *child : item->childItems()) {
        if (child->objectName() == QLatin1String("focusRing"))
            return child->isVisible();
        for (QQuickItem *grandChild : child->childItems()) {
            if (grandChild->objectName() == QLatin1String("focusRing") && grandChild->isVisible())
                return true;
        }
    }
    return false;
}

qreal contrastRatio(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &c) {
        const auto channel = [](qreal v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const qreal la = luminance(a);
    const qreal lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

int pixelsStandingOut(const QImage &before, const QImage &after, qreal ratio)
{
    int count = 0;
    for (int y = 0; y < std::min(before.height(), after.height()); ++y) {
        for (int x = 0; x < std::min(before.width(), after.width()); ++x)
            count += contrastRatio(QColor(before.pixel(x, y)), QColor(after.pixel(x, y))) >= ratio;
    }
    return count;
}

QList<QQuickItem *> tabRound(QQuickWindow *window, int limit, const std::function<void(QQuickItem *)> &reached)
{
    QList<QQuickItem *> visited;
    for (int i = 0; i < limit; ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        QQuickItem *focused = window->activeFocusItem();
        // QVERIFY's bare return does not fit a function with a result.
        if (!QTest::qVerify(focused != nullptr, "focused", "", __FILE__, __LINE__))
            break;
        if (visited.contains(focused))
            break;
        visited << focused;
        if (reached) {
            reached(focused);
            // A failed check returns from `reached` only; the round ends with it.
            if (QTest::currentTestFailed())
                break;
        }
    }
    return visited;
}

} // namespace tessivane::test
