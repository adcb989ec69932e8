#pragma once

// What the dashboard's screen tests share: a real fleet, the dashboard's view
// model over it, the view rendered by ScreenRenderer, and ways to look at it.

#include "Tessivane/analytics/MockAnalyticsTracking.h"
#include "Tessivane/base/Paths.h"
#include "Tessivane/dashboard/DashboardViewModel.h"
#include "Tessivane/fleet/BotAvatarProvider.h"

#include "DashboardFleet.h"
#include "support/ScreenRenderer.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <QWheelEvent>

#include <memory>

namespace tessivane::test {

class DashboardScreenTest : public QObject {
protected:
    std::unique_ptr<DashboardFleet> fleet;
    MockAnalyticsTracking analytics;
    FakeAccountProfile account;
    std::unique_ptr<DashboardViewModel> model;
    // Declared last, so the view goes before the models it shows.
    std::unique_ptr<ScreenRenderer> renderer;

    QQuickItem *item(const QString &name) const
    {
        return ScreenRenderer::findItem(renderer->window()->contentItem(), name);
    }
    bool shown(const QString &name) const
    {
        QQuickItem *found = item(name);
        if (!found)
            return false;
        for (QQuickItem *i = found; i; i = i->parentItem()) {
            if (!i->isVisible() || i->opacity() <= 0.01)
                return false;
        }
        return true;
    }
    QString text(const QString &name) const
    {
        QQuickItem *found = item(name);
        return found ? found->property("text").toString() : QString();
    }
    void save(const QString &name) { QVERIFY(!renderer->save(name).isEmpty()); }
    // The app's own icon "TessivaneIcon", drawn as loaded.
    static bool isAppIcon(QQuickItem *icon)
    {
        return icon && icon->property("source").toUrl().path().endsWith(QLatin1String("/TessivaneIcon.svg"))
            && icon->property("status").toInt() == 1; // Image.Ready
    }

    // The card whose own area holds the focus (not one of its buttons).
    static QQuickItem *cardOf(QQuickItem *focused)
    {
        QQuickItem *card = focused ? focused->parentItem() : nullptr;
        return card && card->objectName().startsWith(QLatin1String("botCard_")) ? card : nullptr;
    }

    // The card `at` lies in, at any depth (one of its buttons, or the card itself).
    static QQuickItem *cardAround(QQuickItem *at)
    {
        while (at && !at->objectName().startsWith(QLatin1String("botCard_")))
            at = at->parentItem();
        return at;
    }

    // A Tab stop by its card and its own name; a stop outside the cards by itself.
    static QString stopName(QQuickItem *focused)
    {
        if (QQuickItem *card = cardAround(focused))
            return card->objectName() + u'/' + (card == focused->parentItem() ? QStringLiteral("card") : focused->objectName());
        return focused->objectName() + u'@' + QString::number(quintptr(focused), 16);
    }

    void settle()
    {
        for (int i = 0; i < 3; ++i)
            renderer->finishAnimations();
    }

    QQuickItem *showDashboard(QSize size, qreal zoom)
    {
        renderer = std::make_unique<ScreenRenderer>();
        renderer->engine().addImageProvider(QLatin1String(BotAvatarProvider::kProviderId),
                                            new BotAvatarProvider(fleet->manager->avatarImages()));
        QQuickItem *view = renderer->show(QStringLiteral("DashboardView"),
                                          {.size = size, .zoom = zoom, .viewModel = model.get(), .finishAnimations = true});
        settle();
        return view;
    }

    // bot01 … bot20, named Bot 1 … Bot 20; their cards' names in order.
    QStringList addTwentyBots()
    {
        QList<std::pair<QString, QString>> bots;
        QStringList cards;
        for (int i = 1; i <= 20; ++i) {
            const QString id = QStringLiteral("bot%1").arg(i, 2, 10, QLatin1Char('0'));
            bots.append({id, QStringLiteral("Bot %1").arg(i)});
            cards << QStringLiteral("botCard_") + id;
        }
        fleet->addMany(bots);
        return cards;
    }

    void makeModel()
    {
        account.set(QStringLiteral("ada lovelace"), QStringLiteral("ada@example.com"));
        model = std::make_unique<DashboardViewModel>(fleet->manager.get(), analytics, &account);
    }

    // The dashboard at 1080×680 in a window that has the keyboard; null if it would not take it.
    QQuickWindow *showActiveDashboard(qreal zoom)
    {
        if (!showDashboard(QSize(1080, 680), zoom))
            return nullptr;
        QQuickWindow *window = renderer->window();
        window->requestActivate();
        return QTest::qWaitForWindowActive(window) ? window : nullptr;
    }

    // The window and the dashboard in it made another size, as a user drags it.
    void resizeWindow(QSize size)
    {
        renderer->window()->resize(size);
        renderer->window()->contentItem()->childItems().constFirst()->setSize(QSizeF(size));
        settle();
    }

    // Tab pressed until `target` has the keyboard, at most `presses` times.
    static bool tabTo(QQuickWindow *window, QQuickItem *target, int presses = 30)
    {
        for (int i = 0; i < presses && window->activeFocusItem() != target; ++i)
            QTest::keyClick(window, Qt::Key_Tab);
        return window->activeFocusItem() == target;
    }

    // Tab pressed until the card itself (not one of its buttons) has the keyboard.
    static bool tabToCard(QQuickWindow *window, QQuickItem *card, int presses = 20)
    {
        for (int i = 0; i < presses && cardOf(window->activeFocusItem()) != card; ++i)
            QTest::keyClick(window, Qt::Key_Tab);
        return cardOf(window->activeFocusItem()) == card;
    }

    // One notch of the wheel down at `at` (window coordinates), then the list at rest.
    bool wheelDown(QQuickWindow *window, QQuickItem *list, QPointF at, int notch)
    {
        QWheelEvent wheel(at, window->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        wheel.setTimestamp(1000 * (notch + 1)); // the list takes a notch as a new one only by its time
        QGuiApplication::sendEvent(window, &wheel);
        if (!QTest::qWaitFor([list] { return !list->property("moving").toBool(); }))
            return false;
        settle();
        return true;
    }

    // A round photo-like picture in the avatars folder, loaded as at start-up.
    void givePhoto(const QString &botId)
    {
        QImage image(128, 128, QImage::Format_RGB32);
        image.fill(QColor("#ffcc80"));
        QPainter painter(&image);
        painter.setBrush(QColor("#6d4c41"));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPoint(64, 52), 26, 26);
        painter.drawEllipse(QPoint(64, 140), 50, 44);
        painter.end();
        QVERIFY(image.save(Paths::avatarFile(botId), "JPG"));
        fleet->manager->loadCachedAvatars();
    }

    void setUpFleet()
    {
        // A binding loop is a fault waiting for a zoom or a timing to show it.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Binding loop detected")));
        account.signOuts = 0;
        fleet = std::make_unique<DashboardFleet>();
    }

    void tearDownFleet()
    {
        renderer.reset();
        model.reset();
        fleet.reset();
    }
};

} // namespace tessivane::test
