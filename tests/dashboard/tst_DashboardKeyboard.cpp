// The dashboard from the keyboard alone, rendered by ScreenRenderer over a real
// BotManager whose engines run against the loopback Bot API: Tab, Shift+Tab, the
// keys that press, and the focus rings they show.
#include "Tessivane/dashboard/AbilitiesPanelViewModel.h"
#include "Tessivane/dashboard/BotConsoleModel.h"
#include "Tessivane/dashboard/BotConsoleViewModel.h"
#include "Tessivane/dashboard/ProfileFooterModel.h"

#include "DashboardScreenTest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>

#include <functional>

using namespace tessivane;
using namespace tessivane::test;

class TestDashboardKeyboard : public DashboardScreenTest {
    Q_OBJECT

private Q_SLOTS:
    void init() { setUpFleet(); }
    void cleanup() { tearDownFleet(); }

    // Three whole Tab rounds and three Shift+Tab rounds over twenty bots, the list
    // scrolled (by the wheel and by jumps) and the window resized between them:
    // every round enters the list at its first bot from "+" (at its last from the
    // footer), goes through each card's three stops in the rows' order, each stop
    // in view, and leaves it for the footer (for "+").
    void tabRoundsHoldRoundAfterRound_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::newRow("0.8x") << 0.8;
        QTest::newRow("1x") << 1.0;
        QTest::newRow("2x") << 2.0;
    }
    void tabRoundsHoldRoundAfterRound()
    {
        QFETCH(qreal, zoom);
        const QStringList cards = addTwentyBots();
        makeModel();
        QQuickWindow *window = showActiveDashboard(zoom);
        QVERIFY(window);
        // The pointer rests in the window's far corner, outside the list.
        const auto away = [window] { return QPoint(window->width() - 10, window->height() - 10); };
        QTest::mouseMove(window, away());
        QQuickItem *list = item(QStringLiteral("botList"));
        QQuickItem *add = item(QStringLiteral("headerAddArea"));
        QQuickItem *footerButton = item(QStringLiteral("footerButton"));
        QVERIFY(list && add && footerButton);
        QStringList forward;
        for (const QString &card : cards)
            forward << card + QStringLiteral("/card") << card + QStringLiteral("/powerArea") << card + QStringLiteral("/deleteArea");
        const QStringList backward(forward.crbegin(), forward.crend());

        // From the item that has the keyboard round to it again; every stop in view.
        const auto round = [&](bool backwards, QStringList &stops) {
            QQuickItem *start = window->activeFocusItem();
            QVERIFY(start);
            for (int press = 0; press < 200; ++press) {
                QTest::keyClick(window, Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
                QQuickItem *focused = window->activeFocusItem();
                QVERIFY2(focused, qPrintable(QStringLiteral("nothing focused after %1").arg(stops.join(u' '))));
                if (focused == start)
                    return;
                stops << stopName(focused);
                QVERIFY2(ScreenRenderer::showsFocusRing(focused), qPrintable(stops.last()));
                QQuickItem *area = cardAround(focused) ? list : window->contentItem();
                const auto box = [&] { return focused->mapRectToItem(area, QRectF(0, 0, focused->width(), focused->height())); };
                // The list scrolls it into view; a loaded machine draws that slowly.
                QTRY_VERIFY2_WITH_TIMEOUT(box().top() >= -0.5 && box().bottom() <= area->height() + 0.5,
                                          qPrintable(QStringLiteral("%1 at %2..%3 of %4").arg(stops.last())
                                                         .arg(box().top()).arg(box().bottom()).arg(area->height())),
                                          30000);
            }
            QFAIL("the round did not come back");
        };
        const auto wheelDownBy = [&](int notches) {
            const QPointF over = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
            QTest::mouseMove(window, over.toPoint());
            for (int notch = 0; notch < notches; ++notch)
                QVERIFY(wheelDown(window, list, over, notch));
            QTest::mouseMove(window, away());
            settle();
        };
        const auto jump = [&](const char *method) {
            QVERIFY(QMetaObject::invokeMethod(list, method));
            settle();
        };

        // What each round starts from, the stops it must go through first and
        // where it must go then, and what changes after it.
        struct Rounds {
            bool backwards;
            QQuickItem *start;
            QStringList stops;
            QQuickItem *then;
            std::function<void(int)> between;
        };
        const Rounds sides[] = {
            {false, add, forward, footerButton,
             [&](int r) {
                 if (r == 0)
                     wheelDownBy(4);
                 else if (r == 1)
                     jump("positionViewAtEnd");
             }},
            {true, footerButton, backward, add,
             [&](int r) {
                 if (r == 0) {
                     // Narrower and lower, the list still taller than a card opened at 2x.
                     resizeWindow(QSize(960, 600));
                     wheelDownBy(3);
                 } else if (r == 1) {
                     resizeWindow(QSize(1080, 680));
                     QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 9), Q_ARG(int, 1 /* Center */)));
                     settle();
                 }
             }},
        };
        for (const Rounds &side : sides) {
            side.start->forceActiveFocus(Qt::TabFocusReason);
            for (int r = 0; r < 3; ++r) {
                QStringList stops;
                round(side.backwards, stops);
                if (QTest::currentTestFailed())
                    return;
                QCOMPARE(window->activeFocusItem(), side.start);
                QVERIFY2(stops.size() > side.stops.size(), qPrintable(stops.join(u' ')));
                QCOMPARE(stops.mid(0, side.stops.size()), side.stops);
                QCOMPARE(stops.at(side.stops.size()), stopName(side.then));
                side.between(r);
                if (QTest::currentTestFailed())
                    return;
            }
            jump("positionViewAtBeginning");
        }
    }

    // Tab goes through twenty cards in their order, also after the list was
    // scrolled away and back, and each card it reaches comes into view; Shift+Tab
    // from the footer then goes back through exactly the same stops.
    void tabReachesEveryCard_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::addColumn<bool>("scrolledFirst");
        QTest::addColumn<bool>("pointerOnList");
        QTest::addColumn<bool>("leftAtTheEnd");
        QTest::newRow("1x") << 1.0 << false << false << false;
        QTest::newRow("1x, scrolled to the end and back") << 1.0 << true << false << false;
        // Tab from the header enters at the first bot, not at the first one built.
        QTest::newRow("1x, scrolled to the end") << 1.0 << true << false << true;
        QTest::newRow("2x, scrolled to the end") << 2.0 << true << false << true;
        QTest::newRow("2x") << 2.0 << false << false << false;
        QTest::newRow("0.8x") << 0.8 << false << false << false;
        // A card under a resting pointer opens its action row as the list scrolls
        // it there, and the cards after it move down.
        QTest::newRow("1x, pointer resting on the list") << 1.0 << false << true << false;
        QTest::newRow("2x, pointer resting on the list") << 2.0 << false << true << false;
    }
    void tabReachesEveryCard()
    {
        QFETCH(qreal, zoom);
        QFETCH(bool, scrolledFirst);
        QFETCH(bool, pointerOnList);
        QFETCH(bool, leftAtTheEnd);
        const QStringList cards = addTwentyBots();
        makeModel();
        QQuickWindow *window = showActiveDashboard(zoom);
        QVERIFY(window);
        QQuickItem *list = item(QStringLiteral("botList"));
        QVERIFY(list);
        if (scrolledFirst) {
            QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtEnd"));
            settle();
            if (!leftAtTheEnd) {
                QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtBeginning"));
                settle();
            }
        }
        if (pointerOnList)
            QTest::mouseMove(window, list->mapToScene(QPointF(list->width() / 2, list->height() / 3)).toPoint());
        const auto inView = [list](QQuickItem *card) {
            const QRectF box = card->mapRectToItem(list, QRectF(0, 0, card->width(), card->height()));
            return box.top() >= 0 && box.bottom() <= list->height();
        };
        QStringList reached;
        QStringList stops;
        // A card, its power button and its delete button: three stops each.
        for (int i = 0; i < 120; ++i) {
            QTest::keyClick(window, Qt::Key_Tab);
            QQuickItem *focused = window->activeFocusItem();
            QVERIFY(focused);
            if (focused->objectName() == QLatin1String("footerButton"))
                break;
            stops << stopName(focused);
            QQuickItem *card = focused->parentItem();
            if (!card || !card->objectName().startsWith(QLatin1String("botCard_")))
                continue;
            QVERIFY(ScreenRenderer::showsFocusRing(focused));
            const auto where = [&] {
                const QRectF box = card->mapRectToItem(list, QRectF(0, 0, card->width(), card->height()));
                return QStringLiteral("%1 box %2..%3 list h %4 cy %5 oy %6 ch %7 ah %8 moving %9")
                    .arg(card->objectName()).arg(box.top()).arg(box.bottom()).arg(list->height())
                    .arg(list->property("contentY").toReal()).arg(list->property("originY").toReal())
                    .arg(list->property("contentHeight").toReal())
                    .arg(ScreenRenderer::findItem(card, QStringLiteral("actionRow"))->height())
                    .arg(list->property("moving").toBool());
            };
            QTRY_VERIFY2_WITH_TIMEOUT(inView(card), qPrintable(where()), 30000);
            reached << card->objectName();
        }
        settle();
        if (!scrolledFirst && !pointerOnList) {
            // The last card has closed its action row behind the focus.
            QQuickItem *lastActions = ScreenRenderer::findItem(item(cards.last()), QStringLiteral("actionRow"));
            QTRY_COMPARE_WITH_TIMEOUT(lastActions->height(), 0.0, 30000);
            settle();
            save(QStringLiteral("dashboard-keyboard-last-card-%1x").arg(zoom));
        }
        QCOMPARE(reached, cards);

        // Shift+Tab from the footer goes back through the same stops, the last
        // card's Delete first, each card coming into view.
        QStringList back;
        for (qsizetype i = 0; i < stops.size(); ++i) {
            QTest::keyClick(window, Qt::Key_Tab, Qt::ShiftModifier);
            QQuickItem *focused = window->activeFocusItem();
            QVERIFY(focused);
            back.prepend(stopName(focused));
            if (QQuickItem *card = cardOf(focused))
                QTRY_VERIFY2_WITH_TIMEOUT(inView(card), qPrintable(card->objectName()), 30000);
        }
        QCOMPARE(back, stops);

        // Space on the last card, reached back from the footer, selects that bot.
        QQuickItem *footerButton = item(QStringLiteral("footerButton"));
        QVERIFY(footerButton);
        footerButton->forceActiveFocus(Qt::TabFocusReason);
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(window, Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(cardOf(window->activeFocusItem()), item(cards.last()));
        QTest::keyClick(window, Qt::Key_Space);
        QCOMPARE(model->selectedBotId(), QStringLiteral("bot20"));
    }

    // The card Tab reached is kept in view only until the user scrolls the list: a
    // card then opening its action row under the pointer does not pull the list back.
    void wheelingAwayFromTheFocusedCardIsNotUndone()
    {
        addTwentyBots();
        makeModel();
        QQuickWindow *window = showActiveDashboard(1.0);
        QVERIFY(window);
        QQuickItem *list = item(QStringLiteral("botList"));
        QQuickItem *third = item(QStringLiteral("botCard_bot03"));
        QVERIFY(list && third);
        QVERIFY(tabToCard(window, third));
        settle();

        // Down by the wheel, the pointer resting over the list, until the card is out of view.
        const QPointF over = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
        QTest::mouseMove(window, over.toPoint());
        const auto thirdBottom = [&] { return third->mapToItem(list, QPointF(0, third->height())).y(); };
        for (int notch = 0; notch < 20 && thirdBottom() > 0; ++notch)
            QVERIFY(wheelDown(window, list, over, notch));
        QVERIFY(thirdBottom() <= 0);
        QCOMPARE(cardOf(window->activeFocusItem()), third);

        // The pointer moves up to another card: the card it leaves closes its action
        // row, the one it reaches opens it, and the list lays out again.
        QQuickItem *content = list->property("contentItem").value<QQuickItem *>();
        const QPointF higher = list->mapToScene(QPointF(list->width() / 2, list->height() / 6));
        const QPointF inContent = content->mapFromScene(higher);
        QQuickItem *slot = content->childAt(inContent.x(), inContent.y());
        QQuickItem *reached = nullptr;
        for (QQuickItem *child : slot ? slot->childItems() : QList<QQuickItem *>()) {
            if (child->objectName().startsWith(QLatin1String("botCard_")))
                reached = child;
        }
        QVERIFY(reached && reached->objectName().startsWith(QLatin1String("botCard_")));
        QVERIFY(!reached->property("hovered").toBool());
        QTest::mouseMove(window, higher.toPoint());
        QTRY_VERIFY(reached->property("hovered").toBool());
        QTRY_VERIFY(ScreenRenderer::findItem(reached, QStringLiteral("actionRow"))->height() > 0);
        settle();
        QVERIFY2(thirdBottom() <= 0, qPrintable(QString::number(thirdBottom())));
    }

    // Shift+Tab goes back through all twenty cards in their order, though the list
    // builds the cards it scrolls back to after the others: from the last card, and
    // into the list from the account footer, wherever the list is scrolled (the
    // nearest built card was the one Shift+Tab reached, the bots after it never).
    void shiftTabReachesEveryCardBackwards_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::addColumn<QString>("start");
        for (const qreal zoom : {0.8, 1.0, 2.0}) {
            QTest::addRow("%gx, from the last card", zoom) << zoom << QStringLiteral("last card");
            QTest::addRow("%gx, from the footer, list at its top", zoom) << zoom << QStringLiteral("footer, top");
        }
        QTest::newRow("1x, from the footer, list in its middle") << 1.0 << QStringLiteral("footer, middle");
        QTest::newRow("1x, from the footer, a bot selected") << 1.0 << QStringLiteral("footer, selected");
    }
    void shiftTabReachesEveryCardBackwards()
    {
        QFETCH(qreal, zoom);
        QFETCH(QString, start);
        const QStringList cards = addTwentyBots();
        makeModel();
        QTest::failOnWarning(QRegularExpression(QStringLiteral("DashboardView\\.qml")));
        QQuickWindow *window = showActiveDashboard(zoom);
        QVERIFY(window);
        QQuickItem *list = item(QStringLiteral("botList"));
        QVERIFY(list);
        QStringList reached;
        if (start == QLatin1String("last card")) {
            for (int i = 0; i < 120; ++i) {
                QTest::keyClick(window, Qt::Key_Tab);
                QQuickItem *card = cardOf(window->activeFocusItem());
                if (card && card->objectName() == cards.last())
                    break;
            }
            QVERIFY(cardOf(window->activeFocusItem()));
            QCOMPARE(cardOf(window->activeFocusItem())->objectName(), cards.last());
            reached << cards.last();
        } else {
            if (start == QLatin1String("footer, selected"))
                model->select(QStringLiteral("bot12"));
            QQuickItem *footerButton = item(QStringLiteral("footerButton"));
            QVERIFY(footerButton);
            footerButton->forceActiveFocus(Qt::TabFocusReason);
            QCOMPARE(window->activeFocusItem(), footerButton);
            if (start == QLatin1String("footer, middle"))
                QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 9), Q_ARG(int, 1 /* Center */)));
            else
                QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtBeginning"));
            settle();
            // Not every card is built: the list builds those near its view.
            QVERIFY(!ScreenRenderer::findItem(list, cards.last()));
        }
        for (int i = 0; i < 120; ++i) {
            QTest::keyClick(window, Qt::Key_Tab, Qt::ShiftModifier);
            QQuickItem *focused = window->activeFocusItem();
            QVERIFY(focused);
            if (focused->objectName() == QLatin1String("headerAddArea"))
                break;
            QQuickItem *card = cardOf(focused);
            if (!card)
                continue;
            QTRY_VERIFY2_WITH_TIMEOUT(card->mapRectToItem(list, QRectF(0, 0, card->width(), card->height())).top() >= 0,
                                      qPrintable(card->objectName()), 30000);
            reached.prepend(card->objectName());
        }
        QCOMPARE(reached, cards);
    }

    // A card's height follows from its parts one way: action rows opening and
    // closing (by the pointer, the keyboard and the selection) while they animate,
    // while the list lays out and the sidebar changes width, warn of no loop.
    void actionRowsOpenWithoutABindingLoop_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::newRow("0.8x") << 0.8;
        QTest::newRow("1x") << 1.0;
        QTest::newRow("2x") << 2.0;
    }
    void actionRowsOpenWithoutABindingLoop()
    {
        QFETCH(qreal, zoom);
        addTwentyBots();
        makeModel();
        QTest::failOnWarning(QRegularExpression(QStringLiteral("[Bb]inding loop")));
        QQuickWindow *window = showActiveDashboard(zoom);
        QVERIFY(window);
        // The rows go through the same heights at every run, on any machine.
        renderer->holdAnimationClock();
        QQuickItem *list = item(QStringLiteral("botList"));
        QVERIFY(list);
        const QPoint over = list->mapToScene(QPointF(list->width() / 2, list->height() / 3)).toPoint();
        for (int step = 0; step < 24; ++step) {
            // Wide and narrow by turns: the sidebar, and its cards, change width.
            window->resize(QSize(step % 2 ? 520 : 1080, 680));
            QTest::mouseMove(window, over + QPoint(0, int((step % 4) * 30 * zoom)));
            QTest::keyClick(window, Qt::Key_Tab);
            const QString id = QStringLiteral("bot%1").arg(step % 20 + 1, 2, 10, QLatin1Char('0'));
            model->select(id);
            // The selected bot deleted while its row still opens: the list lets go
            // of its card as the row's height changes.
            if (step % 6 == 5) {
                renderer->advanceAnimations(60);
                model->requestDelete(id);
                model->confirmDeletion();
            }
            QVERIFY(renderer->waitForLayout());
            // Part of the way: the rows are still opening and closing at the next step.
            renderer->advanceAnimations(60);
        }
        settle();
    }

    // "Delete Bot?" opens with the keyboard on Cancel, shown with the app's ring;
    // Delete comes after it in the Tab order, and Return on Cancel keeps the bot.
    void deleteAlertOpensOnCancel_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::newRow("1x") << 1.0;
        QTest::newRow("2x") << 2.0;
    }
    void deleteAlertOpensOnCancel()
    {
        QFETCH(qreal, zoom);
        fleet->add(QStringLiteral("bota"), QStringLiteral("Alpha"));
        fleet->add(QStringLiteral("botb"), QStringLiteral("Beta"));
        makeModel();
        QQuickWindow *window = showActiveDashboard(zoom);
        QVERIFY(window);
        QTest::mouseMove(window, QPoint(window->width() - 10, window->height() - 10));
        QQuickItem *deleteArea = ScreenRenderer::findItem(item(QStringLiteral("botCard_botb")), QStringLiteral("deleteArea"));
        QVERIFY(deleteArea);
        QVERIFY(tabTo(window, deleteArea, 20));
        QTest::keyClick(window, Qt::Key_Space);
        QTRY_VERIFY(shown(QStringLiteral("deleteMessage")));
        settle();
        QVERIFY(renderer->waitForLayout());
        QQuickItem *cancel = item(QStringLiteral("cancelDeleteButton"));
        QQuickItem *confirm = item(QStringLiteral("confirmDeleteButton"));
        QVERIFY(cancel && confirm);
        QQuickItem *focused = window->activeFocusItem();
        QVERIFY2(focused == cancel, qPrintable(focused ? focused->metaObject()->className() + QStringLiteral(" ") + focused->objectName()
                                                       : QStringLiteral("nothing focused")));
        QVERIFY(ScreenRenderer::showsFocusRing(cancel));
        const QRect around = cancel->mapRectToScene(QRectF(-6, -6, cancel->width() + 12, cancel->height() + 12)).toAlignedRect();
        const QImage ringed = renderer->grab().copy(around);
        save(QStringLiteral("dashboard-delete-alert-opened-%1x").arg(zoom));

        // Delete after Cancel, and back; the ring leaves Cancel and comes back.
        QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(window->activeFocusItem(), confirm);
        QVERIFY(ScreenRenderer::showsFocusRing(confirm));
        const QImage plain = renderer->grab().copy(around);
        const int ring = pixelsStandingOut(plain, ringed);
        QVERIFY2(ring >= 2 * int(cancel->width()), qPrintable(QString::number(ring)));
        QTest::keyClick(window, Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(window->activeFocusItem(), cancel);

        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(!shown(QStringLiteral("deleteMessage")));
        QCOMPARE(model->confirmDelete(), QString());
        QCOMPARE(fleet->manager->bots().size(), 2);
        QCOMPARE(window->activeFocusItem(), deleteArea);
    }

    // Shift+Tab from the account footer goes back through exactly the stops Tab
    // goes through, each card's Go Online and Delete included.
    void shiftTabRoundReversesTheTabRound_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::newRow("0.8x") << 0.8;
        QTest::newRow("1x") << 1.0;
        QTest::newRow("2x") << 2.0;
    }
    void shiftTabRoundReversesTheTabRound()
    {
        QFETCH(qreal, zoom);
        for (const char *id : {"bota", "botb", "botc", "botd"})
            fleet->add(QLatin1String(id), QStringLiteral("Bot ") + QChar(QLatin1Char(id[3])).toUpper());
        makeModel();
        model->select(QStringLiteral("botc"));
        QTest::failOnWarning(QRegularExpression(QStringLiteral("\\.qml")));
        QQuickWindow *window = showActiveDashboard(zoom);
        QVERIFY(window);
        QTest::mouseMove(window, QPoint(window->width() - 10, window->height() - 10));
        QQuickItem *footerButton = item(QStringLiteral("footerButton"));
        QVERIFY(footerButton);
        const auto round = [&](bool backwards) {
            footerButton->forceActiveFocus(Qt::TabFocusReason);
            QStringList stops;
            for (int i = 0; i < 80; ++i) {
                QTest::keyClick(window, Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
                QQuickItem *focused = window->activeFocusItem();
                if (!focused || focused == footerButton)
                    break;
                stops << stopName(focused);
            }
            return stops;
        };
        const QStringList forward = round(false);
        QCOMPARE(window->activeFocusItem(), footerButton);
        QVERIFY2(forward.contains(QStringLiteral("botCard_bota/powerArea")), qPrintable(forward.join(u' ')));
        QVERIFY(forward.contains(QStringLiteral("botCard_botd/deleteArea")));
        const QStringList backward = round(true);
        QCOMPARE(window->activeFocusItem(), footerButton);
        QStringList reversed(backward.crbegin(), backward.crend());
        QCOMPARE(reversed, forward);
    }

    // A bot deleted from the keyboard alone: Tab reaches the delete button of the
    // selected card, and of the card Tab is on, shown with its ring; Space asks
    // "Delete Bot?", whose buttons take the keyboard, and Enter on Delete deletes.
    void deleteFromTheKeyboard_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::addColumn<bool>("selected");
        QTest::newRow("1x, the selected card") << 1.0 << true;
        QTest::newRow("1x, the card Tab is on") << 1.0 << false;
        QTest::newRow("0.8x, the card Tab is on") << 0.8 << false;
        QTest::newRow("2x, the selected card") << 2.0 << true;
    }
    void deleteFromTheKeyboard()
    {
        QFETCH(qreal, zoom);
        QFETCH(bool, selected);
        fleet->add(QStringLiteral("bota"), QStringLiteral("Alpha"));
        fleet->add(QStringLiteral("botb"), QStringLiteral("Beta"));
        fleet->add(QStringLiteral("botc"), QStringLiteral("Gamma"));
        makeModel();
        if (selected)
            model->select(QStringLiteral("botb"));
        QQuickWindow *window = showActiveDashboard(zoom);
        QVERIFY(window);
        // The pointer rests outside the list: nothing is hovered.
        QTest::mouseMove(window, QPoint(window->width() - 10, window->height() - 10));
        QQuickItem *beta = item(QStringLiteral("botCard_botb"));
        QVERIFY(beta);
        QQuickItem *deleteButton = ScreenRenderer::findItem(beta, QStringLiteral("deleteButton"));
        QVERIFY(deleteButton);
        QQuickItem *deleteArea = nullptr;
        for (QQuickItem *child : deleteButton->childItems()) {
            if (child->inherits("QQuickMouseArea"))
                deleteArea = child;
        }
        QVERIFY(deleteArea);
        QVERIFY(tabTo(window, deleteArea, 20));
        settle();
        // The card Tab left has closed its action row again.
        QQuickItem *alphaActions = ScreenRenderer::findItem(item(QStringLiteral("botCard_bota")), QStringLiteral("actionRow"));
        QTRY_COMPARE(alphaActions->height(), 0.0);
        settle();
        QVERIFY(ScreenRenderer::showsFocusRing(deleteArea));
        QCOMPARE(deleteButton->opacity(), 1.0);
        for (QQuickItem *i = deleteButton; i; i = i->parentItem())
            QVERIFY(i->isVisible() && i->opacity() > 0.99);
        save(QStringLiteral("dashboard-delete-button-focused-%1x%2").arg(zoom).arg(selected ? QStringLiteral("-selected") : QString()));

        // Escape cancels the alert; the keyboard is back on the delete button.
        QTest::keyClick(window, Qt::Key_Space);
        settle();
        QCOMPARE(model->confirmDelete(), QStringLiteral("botb"));
        QTest::keyClick(window, Qt::Key_Escape);
        settle();
        QCOMPARE(model->confirmDelete(), QString());
        QCOMPARE(window->activeFocusItem(), deleteArea);

        QTest::keyClick(window, Qt::Key_Space);
        settle();
        QCOMPARE(model->confirmDelete(), QStringLiteral("botb"));
        QVERIFY(shown(QStringLiteral("deleteMessage")));
        QQuickItem *confirm = item(QStringLiteral("confirmDeleteButton"));
        QVERIFY(confirm);
        // The keyboard is in the alert.
        QVERIFY(window->activeFocusItem());
        QVERIFY(!beta->isAncestorOf(window->activeFocusItem()));
        QVERIFY(tabTo(window, confirm, 4));
        settle();
        save(QStringLiteral("dashboard-delete-alert-keyboard-%1x").arg(zoom));
        QTest::keyClick(window, Qt::Key_Return);
        settle();
        QVERIFY(!shown(QStringLiteral("deleteMessage")));
        QCOMPARE(model->confirmDelete(), QString());
        QStringList left;
        for (const BotConfig &bot : fleet->manager->bots())
            left << bot.id;
        QCOMPARE(left, (QStringList{QStringLiteral("bota"), QStringLiteral("botc")}));
        QTRY_VERIFY(!item(QStringLiteral("botCard_botb")));
    }

    // Every stop Tab reaches on the dashboard shows its ring whole: inside the
    // window and inside every area that clips it.
    void everyFocusRingShowsWhole_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::addColumn<int>("tab");
        for (const auto &[name, tab] : {std::pair("console", BotConsoleViewModel::Tab::console),
                                        std::pair("skills", BotConsoleViewModel::Tab::skills),
                                        std::pair("abilities", BotConsoleViewModel::Tab::abilities)}) {
            QTest::addRow("0.8x, %s", name) << 0.8 << int(tab);
            QTest::addRow("1x, %s", name) << 1.0 << int(tab);
            QTest::addRow("2x, %s", name) << 2.0 << int(tab);
        }
    }
    void everyFocusRingShowsWhole()
    {
        QFETCH(qreal, zoom);
        QFETCH(int, tab);
        const BotConfig alpha = fleet->add(QStringLiteral("bota"), QStringLiteral("Alpha"));
        fleet->add(QStringLiteral("botb"), QStringLiteral("Beta"));
        // Skills and servers for the panels to list.
        for (const auto &[path, text] :
             {std::pair("/.claude/commands/deploy.md", "---\ndescription: Ship the current branch to staging\n---\nRun it.\n"),
              std::pair("/.claude/commands/review.md", "Review the open pull request.\n"),
              std::pair("/.mcp.json", "{\"mcpServers\":{\"github\":{\"command\":\"npx\",\"args\":[\"-y\",\"@modelcontextprotocol/server-github\"]},"
                                      "\"notes\":{\"type\":\"http\",\"url\":\"https://notes.example.com/mcp\"}}}")}) {
            QFile file(alpha.projectDir + QLatin1String(path));
            QVERIFY(QDir().mkpath(QFileInfo(file).path()));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text);
        }
        makeModel();
        model->select(QStringLiteral("bota"));
        QTRY_VERIFY_WITH_TIMEOUT(fleet->manager->botSkills().contains(QStringLiteral("bota")), 10000);
        model->botConsole()->selectTab(tab);
        QVERIFY(showDashboard(QSize(1080, 680), zoom));
        if (AbilitiesPanelViewModel *abilities = model->botConsole()->abilitiesPanel())
            QTRY_VERIFY(!abilities->servers().isEmpty());
        settle();
        QQuickWindow *window = renderer->window();
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        const QRectF windowBox(QPointF(0, 0), QSizeF(window->size()));
        const auto ringOf = [](QQuickItem *focused) -> QQuickItem * {
            QQuickItem *ring = ScreenRenderer::findItem(focused, QStringLiteral("focusRing"));
            return ring && ring->isVisible() ? ring : nullptr;
        };
        QStringList clipped;
        const QList<QQuickItem *> visited = tabRound(window, 40, [&](QQuickItem *focused) {
            QQuickItem *ring = ringOf(focused);
            if (!ring)
                return;
            settle();
            const QRectF box = ring->mapRectToScene(QRectF(0, 0, ring->width(), ring->height()));
            bool whole = windowBox.contains(box);
            for (QQuickItem *above = ring->parentItem(); above && whole; above = above->parentItem()) {
                if (above->clip())
                    whole = above->mapRectToScene(QRectF(0, 0, above->width(), above->height())).contains(box);
            }
            if (!whole) {
                clipped << focused->objectName() + u' ' + QString::fromLatin1(focused->metaObject()->className());
                save(QStringLiteral("dashboard-ring-clipped-%1-%2x-%3").arg(focused->objectName()).arg(zoom).arg(tab));
            }
        });
        if (QTest::currentTestFailed())
            return;
        QVERIFY(visited.size() >= 5);
        // Tab went into the tab's own content too.
        const QString inside = QStringList{QStringLiteral("logList"), QStringLiteral("skillCard-project:review"),
                                           QStringLiteral("rescanButton")}[tab];
        QQuickItem *content = item(inside);
        QVERIFY2(content, qPrintable(inside));
        QVERIFY(std::any_of(visited.cbegin(), visited.cend(), [content](QQuickItem *focused) {
            return focused == content || content->isAncestorOf(focused);
        }));
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QStringLiteral(", "))));
    }

    // The account popover from the keyboard: it opens with Space on the footer,
    // takes the keyboard, Tab reaches Sign Out and Escape closes it.
    void popoverFromTheKeyboard()
    {
        fleet->add(QStringLiteral("bota"), QStringLiteral("Alpha"));
        makeModel();
        QQuickWindow *window = showActiveDashboard(1.0);
        QVERIFY(window);
        QQuickItem *footerButton = item(QStringLiteral("footerButton"));
        QVERIFY(footerButton);
        QVERIFY(tabTo(window, footerButton));
        QTest::keyClick(window, Qt::Key_Space);
        QTRY_VERIFY(shown(QStringLiteral("popoverEmail")));

        QQuickItem *signOut = item(QStringLiteral("signOutArea"));
        QVERIFY(signOut);
        QVERIFY(tabTo(window, signOut, 4));
        QVERIFY(ScreenRenderer::showsFocusRing(signOut));
        settle();
        save(QStringLiteral("dashboard-footer-popover-keyboard"));

        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!shown(QStringLiteral("popoverEmail")));
        QVERIFY(!model->footer()->showPopover());
        QCOMPARE(window->activeFocusItem(), footerButton);
        QCOMPARE(account.signOuts, 0);

        // Once more, and Enter on Sign Out signs out.
        QTest::keyClick(window, Qt::Key_Space);
        QTRY_VERIFY(shown(QStringLiteral("popoverEmail")));
        QVERIFY(tabTo(window, signOut, 4));
        QTest::keyClick(window, Qt::Key_Return);
        QCOMPARE(account.signOuts, 1);
    }

    // A bot deleted from its own card, asked from the keyboard or with the pointer,
    // hands the keyboard to the card now in its place (the one before it when it
    // was the last), its ring shown, so Tab and Space go on from there; with no bot
    // left, to New Bot.
    void deletingHandsTheKeyboardOn_data()
    {
        QTest::addColumn<QStringList>("bots");
        QTest::addColumn<QString>("deleted");
        QTest::addColumn<QString>("focusedAfter");
        QTest::addColumn<bool>("byPointer");
        const QStringList three{QStringLiteral("bota"), QStringLiteral("botb"), QStringLiteral("botc")};
        const QStringList one{QStringLiteral("bota")};
        for (const bool byPointer : {false, true}) {
            const char *how = byPointer ? "with the pointer" : "from the keyboard";
            QTest::addRow("a middle card, %s", how) << three << QStringLiteral("botb") << QStringLiteral("botCard_botc") << byPointer;
            QTest::addRow("the last card, %s", how) << three << QStringLiteral("botc") << QStringLiteral("botCard_botb") << byPointer;
            QTest::addRow("the only card, %s", how) << one << QStringLiteral("bota") << QString() << byPointer;
        }
        QTest::newRow("the first card, from the keyboard") << three << QStringLiteral("bota") << QStringLiteral("botCard_botb") << false;
    }
    void deletingHandsTheKeyboardOn()
    {
        QFETCH(QStringList, bots);
        QFETCH(QString, deleted);
        QFETCH(QString, focusedAfter);
        QFETCH(bool, byPointer);
        for (const QString &id : bots)
            fleet->add(id, QStringLiteral("Bot ") + id.right(1).toUpper());
        makeModel();
        QTest::failOnWarning(QRegularExpression(QStringLiteral("\\.qml")));
        QQuickWindow *window = showActiveDashboard(1.0);
        QVERIFY(window);
        QTest::mouseMove(window, QPoint(window->width() - 10, window->height() - 10));
        QQuickItem *card = item(QStringLiteral("botCard_") + deleted);
        QQuickItem *deleteArea = ScreenRenderer::findItem(card, QStringLiteral("deleteArea"));
        QVERIFY(deleteArea);
        const auto centre = [](QQuickItem *found) {
            return found->mapToScene(QPointF(found->width() / 2, found->height() / 2)).toPoint();
        };
        if (byPointer) {
            // Over the card its delete button shows; a click asks, a click deletes.
            QTest::mouseMove(window, centre(card));
            QTRY_VERIFY(card->property("hovered").toBool());
            settle();
            // The list has moved the cards after it down, clear of its action row.
            QVERIFY(renderer->waitForLayout());
            QTest::mouseMove(window, centre(deleteArea));
            QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre(deleteArea));
            QTRY_VERIFY2(shown(QStringLiteral("deleteMessage")),
                         qPrintable(QStringLiteral("asked for %1; the pointer at %2,%3 on %4")
                                        .arg(model->confirmDelete()).arg(centre(deleteArea).x()).arg(centre(deleteArea).y())
                                        .arg(deleteArea->property("acceptedButtons").toInt())));
            settle();
            QVERIFY(renderer->waitForLayout());
            QQuickItem *confirm = item(QStringLiteral("confirmDeleteButton"));
            QVERIFY(confirm);
            QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre(confirm));
        } else {
            QVERIFY(tabTo(window, deleteArea, 20));
            QTest::keyClick(window, Qt::Key_Space);
            QTRY_VERIFY(shown(QStringLiteral("deleteMessage")));
            QQuickItem *confirm = item(QStringLiteral("confirmDeleteButton"));
            QVERIFY(tabTo(window, confirm, 4));
            QTest::keyClick(window, Qt::Key_Return);
        }
        QTRY_VERIFY(!item(QStringLiteral("botCard_") + deleted));
        settle();
        QCOMPARE(fleet->manager->bots().size(), bots.size() - 1);
        QQuickItem *focused = window->activeFocusItem();
        const QString focusedName = focused ? focused->metaObject()->className() + QStringLiteral(" ") + focused->objectName()
                                            : QStringLiteral("nothing focused");
        if (focusedAfter.isEmpty()) {
            QTRY_VERIFY(shown(QStringLiteral("emptyAddButton")));
            QVERIFY2(focused == item(QStringLiteral("emptyAddArea")), qPrintable(focusedName));
            QVERIFY(ScreenRenderer::showsFocusRing(focused));
            save(QStringLiteral("dashboard-last-bot-deleted-%1").arg(byPointer ? QStringLiteral("pointer") : QStringLiteral("keyboard")));
            // Return held down on Delete: its repeats reach New Bot and press nothing.
            QSignalSpy adds(model.get(), &DashboardViewModel::addBotRequested);
            for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
                QKeyEvent repeat(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
                QGuiApplication::sendEvent(window, &repeat);
            }
            QCOMPARE(adds.size(), 0);
            QTest::keyClick(window, Qt::Key_Return);
            QCOMPARE(adds.size(), 1);
            return;
        }
        QVERIFY2(cardOf(focused) && cardOf(focused)->objectName() == focusedAfter, qPrintable(focusedName));
        QVERIFY(ScreenRenderer::showsFocusRing(focused));
        QTest::keyClick(window, Qt::Key_Space);
        QCOMPARE(model->selectedBotId(), focusedAfter.mid(int(qstrlen("botCard_"))));
    }

    // Space on the power button of a card Tab is on starts its bot; the button,
    // deaf while the bot connects, keeps the keyboard and its ring all the while,
    // without a word in the log, and Tab goes on from it.
    void startFromTheKeyboard()
    {
        fleet->add(QStringLiteral("bota"), QStringLiteral("Alpha"));
        fleet->add(QStringLiteral("botb"), QStringLiteral("Beta"));
        makeModel();
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
        QQuickWindow *window = showActiveDashboard(1.0);
        QVERIFY(window);
        QTest::mouseMove(window, QPoint(window->width() - 10, window->height() - 10));
        QQuickItem *beta = item(QStringLiteral("botCard_botb"));
        QQuickItem *power = ScreenRenderer::findItem(beta, QStringLiteral("powerArea"));
        QVERIFY(power);
        QVERIFY(tabTo(window, power, 20));
        // Keys delivered at once, with no turn of the event loop between them: the
        // bot is still connecting when the next one comes.
        const auto press = [window](Qt::Key key) {
            QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
            QGuiApplication::sendEvent(window, &down);
            QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
            QGuiApplication::sendEvent(window, &up);
        };
        press(Qt::Key_Space);
        // Connecting: the keyboard stays, with its ring; another Space does not stop it.
        QVERIFY(beta->property("isStarting").toBool());
        QCOMPARE(ScreenRenderer::findItem(beta, QStringLiteral("powerLabel"))->property("text").toString(),
                 QStringLiteral("Connecting…"));
        QCOMPARE(window->activeFocusItem(), power);
        QVERIFY(ScreenRenderer::showsFocusRing(power));
        press(Qt::Key_Space);
        QVERIFY(beta->property("isStarting").toBool());
        QVERIFY(beta->property("isRunning").toBool());
        QCOMPARE(window->activeFocusItem(), power);
        // Tab goes on from it while the bot connects.
        press(Qt::Key_Tab);
        QCOMPARE(window->activeFocusItem(), ScreenRenderer::findItem(beta, QStringLiteral("deleteArea")));
        QVERIFY(beta->property("isStarting").toBool());
        // Started, Shift+Tab comes back to the button.
        QTRY_VERIFY_WITH_TIMEOUT(!beta->property("isStarting").toBool(), 10000);
        QVERIFY(beta->property("isRunning").toBool());
        QTest::keyClick(window, Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(window->activeFocusItem(), power);
        QVERIFY(ScreenRenderer::showsFocusRing(power));
    }

    // A card holding the keyboard stays wholly in view in every frame drawn while
    // its action row opens, also the last card in view of a list longer than the
    // sidebar, which the opening row would push past the list's bottom.
    void focusedCardStaysInViewAsItsRowOpens_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::newRow("0.8x") << 0.8;
        QTest::newRow("1x") << 1.0;
        QTest::newRow("2x") << 2.0;
    }
    void focusedCardStaysInViewAsItsRowOpens()
    {
        QFETCH(qreal, zoom);
        addTwentyBots();
        makeModel();
        QQuickWindow *window = showActiveDashboard(zoom);
        QVERIFY(window);
        renderer->holdAnimationClock();
        QTest::mouseMove(window, QPoint(window->width() - 10, window->height() - 10));
        QQuickItem *list = item(QStringLiteral("botList"));
        QVERIFY(list);
        const auto boxOf = [list](QQuickItem *card) {
            return card->mapRectToItem(list, QRectF(0, 0, card->width(), card->height()));
        };
        // The fifteenth card at the bottom of the view, with cards after it.
        QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 14), Q_ARG(int, 2 /* End */)));
        QVERIFY(renderer->waitForLayout());
        QQuickItem *last = item(QStringLiteral("botCard_bot15"));
        QVERIFY(last);
        const QRectF start = boxOf(last);
        QVERIFY2(start.top() >= 0 && start.bottom() <= list->height() && start.bottom() > list->height() - 10 * zoom,
                 qPrintable(QStringLiteral("%1..%2 in %3").arg(start.top()).arg(start.bottom()).arg(list->height())));
        QQuickItem *actions = ScreenRenderer::findItem(last, QStringLiteral("actionRow"));
        QCOMPARE(actions->height(), 0.0);

        // Where the card is in each frame as it is drawn.
        QStringList outOfView;
        int frames = 0;
        const QMetaObject::Connection watch = connect(window, &QQuickWindow::beforeSynchronizing, this, [&] {
            ++frames;
            const QRectF box = boxOf(last);
            if (box.top() < -0.5 || box.bottom() > list->height() + 0.5)
                outOfView << QStringLiteral("%1..%2 (row %3) in %4").arg(box.top()).arg(box.bottom()).arg(actions->height()).arg(list->height());
        }, Qt::DirectConnection);
        QVERIFY(QMetaObject::invokeMethod(last, "takeFocus"));
        QVERIFY(ScreenRenderer::showsFocusRing(window->activeFocusItem()));
        // The row opens a step at a time (in 200 ms), each step drawn.
        int grew = 0;
        for (int step = 0; step < 20; ++step) {
            const qreal before = actions->height();
            const int drawn = frames;
            renderer->advanceAnimations(16);
            if (actions->height() != before) {
                ++grew;
                QVERIFY(QTest::qWaitFor([&] { return frames > drawn; }));
            }
        }
        disconnect(watch);
        QVERIFY2(grew > 3, qPrintable(QString::number(grew)));
        QVERIFY(actions->height() > 0);
        QVERIFY2(outOfView.isEmpty(), qPrintable(outOfView.join(QStringLiteral(", "))));
        const QRectF box = boxOf(last);
        QVERIFY(box.top() >= 0 && box.bottom() <= list->height());
    }


    // The card Tab was on, scrolled far away by the wheel, is gone with the cards
    // the list let go of; Tab then goes on at the first card in view and Shift+Tab
    // at the last one's Delete, as it enters every card going back, not out of the list.
    void tabAfterTheFocusedCardScrolledAway_data()
    {
        QTest::addColumn<bool>("backwards");
        QTest::newRow("Tab") << false;
        QTest::newRow("Shift+Tab") << true;
    }
    void tabAfterTheFocusedCardScrolledAway()
    {
        QFETCH(bool, backwards);
        addTwentyBots();
        makeModel();
        QTest::failOnWarning(QRegularExpression(QStringLiteral("\\.qml")));
        QQuickWindow *window = showActiveDashboard(1.0);
        QVERIFY(window);
        QQuickItem *list = item(QStringLiteral("botList"));
        QPointer<QQuickItem> third = item(QStringLiteral("botCard_bot03"));
        QVERIFY(list && third);
        QVERIFY(tabToCard(window, third.get()));
        settle();

        // Down by the wheel to the list's end: the third card is let go of.
        const QPointF over = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
        QTest::mouseMove(window, over.toPoint());
        for (int notch = 0; notch < 60 && !list->property("atYEnd").toBool(); ++notch)
            QVERIFY(wheelDown(window, list, over, notch));
        QVERIFY(list->property("atYEnd").toBool());
        QTRY_VERIFY(!third);
        // The screen at rest before the cards in view are read: the action rows the
        // resting pointer opened as the list went by have opened, and the list has
        // laid out the cards after them again (until it has, they stand where they
        // stood, and a frame drawn before the press moves them). Time then stands
        // still up to the press: no row moves between this reading and the list's.
        QVERIFY(renderer->settle());
        renderer->holdAnimationClock();
        const qreal scrolled = list->property("contentY").toReal();

        // The cards wholly in view as the key is pressed, in their order: the card
        // taken opens its action row and the list follows it only afterwards.
        QStringList inView;
        for (int i = 1; i <= 20; ++i) {
            QQuickItem *built = item(QStringLiteral("botCard_bot%1").arg(i, 2, 10, QLatin1Char('0')));
            const QRectF box = built ? built->mapRectToItem(list, QRectF(0, 0, built->width(), built->height())) : QRectF();
            if (built && box.top() >= 0 && box.bottom() <= list->height())
                inView << built->objectName();
        }
        QVERIFY(!inView.isEmpty());
        QTest::keyClick(window, Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
        QQuickItem *focused = window->activeFocusItem();
        QQuickItem *card = cardAround(focused);
        QVERIFY2(card, qPrintable(focused ? focused->metaObject()->className() + QStringLiteral(" ") + focused->objectName()
                                          : QStringLiteral("nothing focused")));
        QCOMPARE(card->objectName(), backwards ? inView.last() : inView.first());
        QCOMPARE(stopName(focused), card->objectName() + (backwards ? QStringLiteral("/deleteArea") : QStringLiteral("/card")));
        QVERIFY(ScreenRenderer::showsFocusRing(focused));
        // Where the user scrolled, give or take the room for its ring.
        settle();
        const QRectF box = card->mapRectToItem(list, QRectF(0, 0, card->width(), card->height()));
        QVERIFY2(box.top() >= 0 && box.bottom() <= list->height(), qPrintable(card->objectName()));
        QVERIFY(std::abs(list->property("contentY").toReal() - scrolled) < card->height());
    }

    // Tab onto a button of the card it is on, that card scrolled partly or just
    // wholly out of view above the list (still built): the whole card comes into
    // view, its name with it, not the button alone under the edge with the next
    // bot's name nearest to it.
    void tabOntoAButtonShowsItsWholeCard_data()
    {
        QTest::addColumn<qreal>("zoom");
        // How much of the card stands above the list's top, in cards.
        QTest::addColumn<qreal>("above");
        QTest::newRow("1x, its name cut off") << 1.0 << 0.5;
        QTest::newRow("1x, just out of view") << 1.0 << 1.05;
        QTest::newRow("2x, just out of view") << 2.0 << 1.05;
    }
    void tabOntoAButtonShowsItsWholeCard()
    {
        QFETCH(qreal, zoom);
        QFETCH(qreal, above);
        addTwentyBots();
        makeModel();
        QTest::failOnWarning(QRegularExpression(QStringLiteral("\\.qml")));
        QQuickWindow *window = showActiveDashboard(zoom);
        QVERIFY(window);
        const QPoint away(window->width() - 10, window->height() - 10);
        QTest::mouseMove(window, away);
        QQuickItem *list = item(QStringLiteral("botList"));
        QVERIFY(list);
        // Tab on to the fourth card itself, which the list builds as Tab comes near.
        const auto onFourth = [window] {
            QQuickItem *focused = window->activeFocusItem();
            return focused && stopName(focused) == QLatin1String("botCard_bot04/card");
        };
        for (int i = 0; i < 30 && !onFourth(); ++i)
            QTest::keyClick(window, Qt::Key_Tab);
        QVERIFY(onFourth());
        QPointer<QQuickItem> fourth = cardOf(window->activeFocusItem());
        QVERIFY(renderer->settle());
        const auto boxOf = [list](QQuickItem *shown) {
            return shown->mapRectToItem(list, QRectF(0, 0, shown->width(), shown->height()));
        };

        // The user scrolls the list away from it: a notch of the wheel, then to an
        // exact place, as with a scroll bar.
        const QPointF over = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
        QTest::mouseMove(window, over.toPoint());
        QVERIFY(wheelDown(window, list, over, 0));
        QTest::mouseMove(window, away);
        QVERIFY(renderer->settle());
        const QRectF at = boxOf(fourth);
        list->setProperty("contentY", list->property("contentY").toReal() + at.bottom() - (1 - above) * at.height());
        QVERIFY(renderer->settle());
        // Still built: the list keeps the cards near its view.
        QVERIFY(fourth);
        QVERIFY2(boxOf(fourth).top() < 0, qPrintable(QString::number(boxOf(fourth).top())));
        QQuickItem *name = ScreenRenderer::findItem(fourth, QStringLiteral("cardName"));
        QVERIFY(name && boxOf(name).top() < 0);

        QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(stopName(window->activeFocusItem()), QStringLiteral("botCard_bot04/powerArea"));
        QVERIFY(renderer->settle());
        save(QStringLiteral("dashboard-tab-onto-a-button-of-a-card-above-%1x-%2").arg(zoom).arg(above));
        const QRectF card = boxOf(fourth);
        QVERIFY2(card.top() >= 0 && card.bottom() <= list->height(),
                 qPrintable(QStringLiteral("%1..%2 in %3").arg(card.top()).arg(card.bottom()).arg(list->height())));
        QVERIFY(boxOf(name).top() >= 0);

        // On to Delete, and back onto Go Online: the card stays where it is.
        QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(stopName(window->activeFocusItem()), QStringLiteral("botCard_bot04/deleteArea"));
        QTest::keyClick(window, Qt::Key_Tab, Qt::ShiftModifier);
        QVERIFY(renderer->settle());
        QCOMPARE(boxOf(fourth), card);
    }

    // "Delete Bot?" asked from the last card's Delete, then the window made so low
    // under the alert that the list lets go of that card: Cancel keeps the bot and
    // gives the keyboard to its card, brought back into view, not to nothing; also
    // when a bot above it went meanwhile and its card moved up a row.
    void cancelAfterTheAskingCardWasLetGo_data()
    {
        QTest::addColumn<bool>("oneAboveGoes");
        QTest::newRow("the list unchanged") << false;
        QTest::newRow("a bot above it gone meanwhile") << true;
    }
    void cancelAfterTheAskingCardWasLetGo()
    {
        QFETCH(bool, oneAboveGoes);
        addTwentyBots();
        makeModel();
        QTest::failOnWarning(QRegularExpression(QStringLiteral("\\.qml")));
        QQuickWindow *window = showActiveDashboard(1.0);
        QVERIFY(window);
        QTest::mouseMove(window, QPoint(window->width() - 10, window->height() - 10));
        // The list builds the last card as Tab reaches it.
        const auto onLastDelete = [window] {
            QQuickItem *focused = window->activeFocusItem();
            QQuickItem *card = focused && focused->objectName() == QStringLiteral("deleteArea") ? cardAround(focused) : nullptr;
            return card && card->objectName() == QStringLiteral("botCard_bot20");
        };
        for (int i = 0; i < 80 && !onLastDelete(); ++i)
            QTest::keyClick(window, Qt::Key_Tab);
        QVERIFY(onLastDelete());
        QPointer<QQuickItem> last = cardAround(window->activeFocusItem());
        QTest::keyClick(window, Qt::Key_Space);
        QTRY_VERIFY(shown(QStringLiteral("deleteMessage")));
        settle();

        window->resize(1080, 240);
        window->contentItem()->childItems().constFirst()->setSize(QSizeF(1080, 240));
        QTRY_VERIFY(!last);
        if (oneAboveGoes) {
            fleet->manager->removeBot(QStringLiteral("bot05"));
            QTRY_COMPARE(item(QStringLiteral("botList"))->property("count").toInt(), 19);
        }
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!shown(QStringLiteral("deleteMessage")));
        settle();
        QCOMPARE(fleet->manager->bots().size(), oneAboveGoes ? 19 : 20);
        save(QStringLiteral("dashboard-low-window-delete-cancelled") + (oneAboveGoes ? QStringLiteral("-one-gone") : QString()));
        QQuickItem *focused = window->activeFocusItem();
        QQuickItem *card = cardOf(focused);
        QVERIFY2(card && card->objectName() == QStringLiteral("botCard_bot20"),
                 qPrintable(focused ? focused->metaObject()->className() + QStringLiteral(" ") + focused->objectName()
                                    : QStringLiteral("nothing focused")));
        QVERIFY(ScreenRenderer::showsFocusRing(focused));
        QQuickItem *list = item(QStringLiteral("botList"));
        const QRectF box = card->mapRectToItem(list, QRectF(0, 0, card->width(), card->height()));
        QVERIFY2(box.top() >= 0 && box.bottom() <= list->height(),
                 qPrintable(QStringLiteral("%1..%2 in %3").arg(box.top()).arg(box.bottom()).arg(list->height())));
    }

    // The focus ring of Add Bot, on the brand-blue header, stands out from it.
    void addBotRingStandsOut_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::newRow("0.8x") << 0.8;
        QTest::newRow("1x") << 1.0;
        QTest::newRow("2x") << 2.0;
    }
    void addBotRingStandsOut()
    {
        QFETCH(qreal, zoom);
        fleet->add(QStringLiteral("bota"), QStringLiteral("Alpha"));
        makeModel();
        QQuickWindow *window = showActiveDashboard(zoom);
        QVERIFY(window);
        QQuickItem *add = item(QStringLiteral("headerAddButton"));
        QVERIFY(add);
        QQuickItem *area = nullptr;
        for (QQuickItem *child : add->childItems()) {
            if (child->activeFocusOnTab())
                area = child;
        }
        QVERIFY(area);
        const QRect box = add->mapRectToScene(QRectF(-6, -6, add->width() + 12, add->height() + 12)).toAlignedRect();
        const QImage before = renderer->grab().copy(box);
        QVERIFY(tabTo(window, area, 10));
        QVERIFY(ScreenRenderer::showsFocusRing(area));
        const QImage after = renderer->grab().copy(box);
        save(QStringLiteral("dashboard-add-bot-focused-%1x").arg(zoom));
        // The ring's pixels against the header's under them.
        int strongest = 0;
        for (int y = 0; y < before.height(); ++y) {
            for (int x = 0; x < before.width(); ++x) {
                const QColor was(before.pixel(x, y));
                const QColor is(after.pixel(x, y));
                strongest = std::max(strongest, std::abs(was.red() - is.red()) + std::abs(was.green() - is.green())
                                                    + std::abs(was.blue() - is.blue()));
            }
        }
        QVERIFY2(strongest >= 200, qPrintable(QString::number(strongest)));
    }
};

QTEST_MAIN(TestDashboardKeyboard)
#include "tst_DashboardKeyboard.moc"
