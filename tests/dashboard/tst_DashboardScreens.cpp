// The dashboard as users see it, rendered by ScreenRenderer over a real
// BotManager whose engines run against the loopback Bot API.
#include "Tessivane/dashboard/AbilitiesPanelViewModel.h"
#include "Tessivane/dashboard/BotConsoleModel.h"
#include "Tessivane/dashboard/BotConsoleViewModel.h"
#include "Tessivane/dashboard/ProfileFooterModel.h"

#include "DashboardScreenTest.h"

#include <QFontMetricsF>
#include <QTcpServer>

using namespace tessivane;
using namespace tessivane::test;

// Tests share one shape: bots are put in the fleet, makeModel builds the view model, showDashboard
// renders it, and the assertions read QML items by object name through the base class helpers.
// After a change to the model or fleet, settle() comes before the next look at the screen. A
// failed QVERIFY or QCOMPARE returns from the test function at once, so pictures are often saved
// ahead of the checks that may fail.
class TestDashboardScreens : public DashboardScreenTest {
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs init before each test function and again for each data row, and cleanup
    // afterwards even when a check failed, so no row sees the bots, account or window of another.
    void init() { setUpFleet(); }
    void cleanup() { tearDownFleet(); }

    // QtTest pairs this with twoBots by the _data suffix and runs the test once per row.
    // emptyAndWelcome_data calls it too, so a row added here also runs there.
    void twoBots_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::newRow("1x") << 1.0;
        QTest::newRow("2x") << 2.0;
    }

    // One bot online, one whose start failed for want of the runtime, selected.
    void twoBots()
    {
        QFETCH(qreal, zoom);
        fleet->add(QStringLiteral("botshop"), QStringLiteral("Shop Helper"), QStringLiteral("claude-opus-4-6"));
        BotConfig docs = fleet->add(QStringLiteral("botdocs"), QStringLiteral("Docs Bot"), QStringLiteral("claude-haiku-4-5"));
        givePhoto(QStringLiteral("botshop"));
        makeModel();
        model->toggle(QStringLiteral("botshop"));
        // Leaving the starting list only says that the start has ended, not how it went. The
        // Online text on the card, checked further down, proves that it succeeded.
        QTRY_VERIFY_WITH_TIMEOUT(!fleet->manager->startingBots().contains(QStringLiteral("botshop")), 10000);
        // Switched off only after the first bot's start is over, so the missing runtime hits the
        // second bot alone.
        fleet->runtimeReady = false;
        model->toggle(docs.id);
        // Toggling also selects the bot, with no select call here. The console and the open action
        // row checked below depend on that selection.
        QCOMPARE(model->selectedBotId(), docs.id);

        // The window grows with the zoom, so the layout has the same room in zoomed units: 1080 x
        // 680 at 1x, 2160 x 1360 at 2x. everyZoomFits keeps the window fixed instead.
        QVERIFY(showDashboard(QSize(1080, 680) * zoom, zoom));
        const QString suffix = zoom > 1 ? QStringLiteral("-2x") : QStringLiteral("-1x");
        save(QStringLiteral("dashboard-two-bots") + suffix);
        QCOMPARE(renderer->backendName(), ScreenRenderer::expectedBackendName());
        QVERIFY(shown(QStringLiteral("splitView")));
        QVERIFY(!shown(QStringLiteral("emptyState")));
        QCOMPARE(text(QStringLiteral("configuredText")), QStringLiteral("2 configured"));
        QVERIFY(shown(QStringLiteral("startErrorBanner")));
        QCOMPARE(text(QStringLiteral("bannerTitle")), QStringLiteral("Runtime not ready"));
        QVERIFY(shown(QStringLiteral("openSettingsButton")));
        QVERIFY(shown(QStringLiteral("botConsole")));
        QVERIFY(!shown(QStringLiteral("welcomePane")));
        // The banner keeps its sizes at any zoom; the sidebar scales.
        QCOMPARE(item(QStringLiteral("dismissButton"))->width(), 22.0);
        // The sidebar's range scales with the zoom: 280 to 400 pixels at 1x, 560 to 800 at 2x,
        // with half a pixel allowed for rounding in the layout.
        QVERIFY(item(QStringLiteral("sidebar"))->width() >= 280 * zoom - 0.5);
        QVERIFY(item(QStringLiteral("sidebar"))->width() <= 400 * zoom + 0.5);
        QVERIFY(item(QStringLiteral("detailPane"))->width() >= 400 * zoom - 0.5);

        QQuickItem *shop = item(QStringLiteral("botCard_botshop"));
        QVERIFY(shop);
        // Searched from the card rather than the whole window, because each card has an item named
        // cardState.
        QCOMPARE(ScreenRenderer::findItem(shop, QStringLiteral("cardState"))->property("text").toString(),
                 QStringLiteral("Online"));
        QQuickItem *docsCard = item(QStringLiteral("botCard_botdocs"));
        QCOMPARE(ScreenRenderer::findItem(docsCard, QStringLiteral("cardState"))->property("text").toString(),
                 QStringLiteral("Offline"));
        QCOMPARE(ScreenRenderer::findItem(docsCard, QStringLiteral("powerLabel"))->property("text").toString(),
                 QStringLiteral("Go Online"));
        // Without a photo the card shows the app's own icon; the sidebar header too.
        QVERIFY(isAppIcon(ScreenRenderer::findItem(docsCard, QStringLiteral("cardIcon"))));
        QVERIFY(ScreenRenderer::findItem(docsCard, QStringLiteral("cardIcon"))->isVisible());
        QVERIFY(isAppIcon(item(QStringLiteral("headerIcon"))));
        // The selected card shows its action row; the other does not.
        QQuickItem *docsActions = ScreenRenderer::findItem(docsCard, QStringLiteral("actionRow"));
        QVERIFY(docsActions->isVisible() && docsActions->height() > 0 && docsActions->opacity() > 0.99);
        QQuickItem *shopActions = ScreenRenderer::findItem(shop, QStringLiteral("actionRow"));
        // A fuzzy comparison with zero has no slack, so the collapsed row must be exactly 0 high
        // and fully transparent. A row that was only faded out would still take up space in the
        // card.
        QCOMPARE(shopActions->height(), 0.0);
        QCOMPARE(shopActions->opacity(), 0.0);

        // Dismissing the banner leaves the console.
        model->dismissStartError();
        settle();
        // The start error and the selection are separate state: clearing the first must not
        // deselect the bot, or the welcome pane would replace the console.
        QVERIFY(!shown(QStringLiteral("startErrorBanner")));
        QVERIFY(shown(QStringLiteral("botConsole")));
    }

    // The default window's content (1080 x 680 under the menu bar) at each bound
    // of the zoom and between: both panes inside the window, the console's tabs
    // inside its header and clear of Copy Log and Clear Log.
    void everyZoomFits_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::newRow("0.8") << 0.8;
        QTest::newRow("1.4") << 1.4;
        QTest::newRow("2.0") << 2.0;
    }
    void everyZoomFits()
    {
        QFETCH(qreal, zoom);
        fleet->add(QStringLiteral("botshop"), QStringLiteral("Shop Helper"), QStringLiteral("claude-opus-4-6"));
        makeModel();
        model->select(QStringLiteral("botshop"));
        // Not multiplied by the zoom, so higher zooms squeeze the layout. At 2.0 the pane minimums
        // that twoBots checks would need 560 + 800 = 1360 pixels, more than the 1080 here, so this
        // test asks only that the panes stay inside.
        const QSize size(1080, 680);
        QVERIFY(showDashboard(size, zoom));
        // One fixed decimal keeps the file names even: 2.0 gives "2.0", where the default
        // formatting would give "2".
        save(QStringLiteral("dashboard-zoom-%1").arg(zoom, 0, 'f', 1));
        // Item geometry is relative to the parent. Mapping to the scene puts items from different
        // branches of the tree into one coordinate system, so that their edges can be compared.
        const auto sceneBox = [](QQuickItem *found) {
            return found->mapRectToScene(QRectF(0, 0, found->width(), found->height()));
        };
        // The right edge of a QRectF is left plus width, here 1080, unlike the integer QRect whose
        // right() is one less.
        const QRectF window(QPointF(0, 0), QSizeF(size));
        QVERIFY(shown(QStringLiteral("botConsole")));
        for (const char *pane : {"sidebar", "detailPane", "consoleHeader"}) {
            const QRectF box = sceneBox(item(QLatin1String(pane)));
            QVERIFY2(box.left() >= -0.5 && box.right() <= window.right() + 0.5,
                     qPrintable(QStringLiteral("%1: %2 to %3").arg(QLatin1String(pane)).arg(box.left()).arg(box.right())));
        }
        const QRectF header = sceneBox(item(QStringLiteral("consoleHeader")));
        const QRectF tools = sceneBox(item(QStringLiteral("logTools")));
        for (const char *tab : {"tab-Console", "tab-Skills", "tab-Abilities", "tab-Settings"}) {
            QQuickItem *found = item(QLatin1String(tab));
            // The null check comes first because sceneBox dereferences its argument. The tab's
            // name is the failure message.
            QVERIFY2(found && found->isVisible(), tab);
            const QRectF box = sceneBox(found);
            // Ending left of the tools' left edge is what keeps a tab from lying under Copy Log or
            // Clear Log. There is no half pixel of slack here, as there is for the panes.
            QVERIFY2(box.left() >= header.left() && box.right() <= tools.left(),
                     qPrintable(QStringLiteral("%1: %2 to %3, tools from %4")
                                    .arg(QLatin1String(tab)).arg(box.left()).arg(box.right()).arg(tools.left())));
        }
        // Together with the loop above this fixes the order across the header: tabs, then tools,
        // then the header's right edge.
        QVERIFY(tools.right() <= header.right() + 0.5);
    }

    // A direct call fills the table of the test now being prepared, so both tests run with the
    // same zooms and the same "1x" and "2x" row names.
    void emptyAndWelcome_data() { twoBots_data(); }

    void emptyAndWelcome()
    {
        QFETCH(qreal, zoom);
        const QString suffix = zoom > 1 ? QStringLiteral("-2x") : QStringLiteral("-1x");
        makeModel();
        QVERIFY(showDashboard(QSize(1080, 680) * zoom, zoom));
        save(QStringLiteral("dashboard-empty") + suffix);
        QVERIFY(shown(QStringLiteral("emptyState")));
        QVERIFY(!shown(QStringLiteral("splitView")));
        QCOMPARE(text(QStringLiteral("emptyTitle")), QStringLiteral("No Bots Yet"));
        QVERIFY(isAppIcon(item(QStringLiteral("emptyStateIcon"))));

        // The first bot added elsewhere shows the split view with the welcome pane.
        fleet->add(QStringLiteral("botnew"), QString(), QStringLiteral("my-opus-test"));
        settle();
        save(QStringLiteral("dashboard-welcome") + suffix);
        QVERIFY(shown(QStringLiteral("splitView")));
        QVERIFY(shown(QStringLiteral("welcomePane")));
        QCOMPARE(text(QStringLiteral("configuredText")), QStringLiteral("1 configured"));
        QVERIFY(!shown(QStringLiteral("botPane")));
        QQuickItem *card = item(QStringLiteral("botCard_botnew"));
        QCOMPARE(ScreenRenderer::findItem(card, QStringLiteral("cardName"))->property("text").toString(),
                 QStringLiteral("Unnamed Bot"));
        // The information cards keep their texts whole: wrapped, never elided.
        for (int i = 0; i < 4; ++i) {
            QQuickItem *info = item(QStringLiteral("welcomeCard%1").arg(i));
            QVERIFY(info);
            auto *body = ScreenRenderer::findItem(info, QStringLiteral("welcomeCardText"));
            // At least one line shows that the text was laid out at all; an empty layout would
            // also count as not truncated.
            QVERIFY(body->property("lineCount").toInt() >= 1);
            QVERIFY(!body->property("truncated").toBool());
        }
        QVERIFY(item(QStringLiteral("welcomeCards"))->width() <= 460 * zoom + 0.5);

        // Deleting the last bot goes back to the empty state.
        model->requestDelete(QStringLiteral("botnew"));
        settle();
        QVERIFY(shown(QStringLiteral("deleteMessage")));
        save(QStringLiteral("dashboard-delete-alert") + suffix);
        // Escape dismisses the alert as Cancel does; asked again, Delete confirms.
        renderer->window()->requestActivate();
        // Activation is asynchronous, and the Escape key can only reach the focused item or a
        // shortcut once the window is active. Sending the key without waiting would make the test
        // depend on timing.
        QVERIFY(QTest::qWaitForWindowActive(renderer->window()));
        QTest::keyClick(renderer->window(), Qt::Key_Escape);
        settle();
        // confirmDelete holds the id of the bot awaiting an answer. Empty means that Escape
        // withdrew the request itself and did not just hide the alert.
        QCOMPARE(model->confirmDelete(), QString());
        QVERIFY(!shown(QStringLiteral("deleteMessage")));
        // Asking again for the same bot also shows that Escape did not delete it.
        model->requestDelete(QStringLiteral("botnew"));
        settle();
        QVERIFY(shown(QStringLiteral("deleteMessage")));
        model->confirmDeletion();
        settle();
        QVERIFY(shown(QStringLiteral("emptyState")));
    }

    void footerPopover()
    {
        fleet->add(QStringLiteral("bota"), QStringLiteral("Alpha"));
        makeModel();
        QVERIFY(showDashboard(QSize(1080, 680), 1.0));
        QCOMPARE(text(QStringLiteral("footerName")), QStringLiteral("ada lovelace"));
        // The letter is the upper-case initial of the name, so "ada lovelace" gives "A" while the
        // footer shows the name unchanged.
        QCOMPARE(text(QStringLiteral("avatarLetter")), QStringLiteral("A"));
        QVERIFY(!shown(QStringLiteral("popoverEmail")));
        model->footer()->toggle();
        settle();
        QVERIFY(shown(QStringLiteral("popoverEmail")));
        QCOMPARE(text(QStringLiteral("popoverEmail")), QStringLiteral("ada@example.com"));
        save(QStringLiteral("dashboard-footer-popover"));
        model->footer()->signOut();
        settle();
        // Exactly one sign-out must reach the account, and the popover must close along with it.
        QCOMPARE(account.signOuts, 1);
        QVERIFY(!shown(QStringLiteral("popoverEmail")));
    }

    // The selected running card scrolled up under the sidebar's header leaves
    // nothing drawn on it: the header looks as before, but for its turning icon.
    void scrolledAwayCardLeavesTheHeaderAlone_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::newRow("0.8x") << 0.8;
        QTest::newRow("1x") << 1.0;
        QTest::newRow("2x") << 2.0;
    }
    void scrolledAwayCardLeavesTheHeaderAlone()
    {
        QFETCH(qreal, zoom);
        addTwentyBots();
        makeModel();
        // No value means that startBot reported no error. The start itself goes on in the
        // background, hence the wait that follows.
        QCOMPARE(fleet->manager->startBot(QStringLiteral("bot02")), std::nullopt);
        QTRY_VERIFY_WITH_TIMEOUT(!fleet->manager->startingBots().contains(QStringLiteral("bot02")), 10000);
        model->select(QStringLiteral("bot02"));
        QVERIFY(showDashboard(QSize(1080, 680), zoom));
        QQuickItem *header = item(QStringLiteral("sidebarHeader"));
        QQuickItem *icon = item(QStringLiteral("headerIcon"));
        QQuickItem *list = item(QStringLiteral("botList"));
        QVERIFY(header && icon && list);
        // Guards the premise: with a card that is not running, the pixel comparison could pass
        // without testing anything.
        QVERIFY(ScreenRenderer::findItem(list, QStringLiteral("botCard_bot02"))->property("isRunning").toBool());
        // Whole pixels only: at a fractional zoom the last row is part list.
        const QRectF headerArea = header->mapRectToScene(QRectF(0, 0, header->width(), header->height()));
        // Rounds inwards to whole pixels. QRect takes its bottom right corner as inclusive, hence
        // the -1: a header from 0 to 70.4 gives rows 0 to 69, and row 70, shared with the list, is
        // left out.
        const QRect headerBox(QPoint(int(std::ceil(headerArea.left())), int(std::ceil(headerArea.top()))),
                              QPoint(int(std::floor(headerArea.right())) - 1, int(std::floor(headerArea.bottom())) - 1));
        // The icon turns; its white disc holds it.
        QQuickItem *disc = icon->parentItem();
        // Rounded outwards so that partly covered edge pixels count as icon, then moved so that
        // its origin is the header's corner, as in the cropped images. Without the shift the mask
        // would sit in the wrong place whenever the header does not start at 0,0.
        const QRect turning = disc->mapRectToScene(QRectF(0, 0, disc->width(), disc->height()))
                                  .toAlignedRect()
                                  .translated(-headerBox.topLeft());
        // The reference has to be grabbed before the first scroll step, with the card still in its
        // starting place.
        const QImage before = renderer->grab().copy(headerBox);

        // Up in steps, as a wheel scrolls, until the card is past the top.
        const qreal start = list->property("contentY").toReal();
        // Fifteen steps of 20 zoomed units: 16 to 240 pixels at 0.8x, 40 to 600 at 2x. Each
        // position is compared, since something may stick out over the header only while the card
        // is partly under it.
        for (qreal step = 20 * zoom; step <= 300 * zoom; step += 20 * zoom) {
            list->setProperty("contentY", start + step);
            settle();
            const QImage after = renderer->grab().copy(headerBox);
            int changed = 0;
            for (int y = 0; y < before.height(); ++y) {
                // Pixels under the turning icon are skipped because they differ between grabs
                // anyway. Any other difference counts, however small.
                for (int x = 0; x < before.width(); ++x)
                    changed += !turning.contains(x, y) && before.pixel(x, y) != after.pixel(x, y);
            }
            // The QVERIFY2 below leaves the function on failure, so the picture of the failing
            // position must be saved first.
            if (changed > 0)
                save(QStringLiteral("dashboard-running-card-scrolled-away-%1x").arg(zoom));
            QVERIFY2(changed == 0, qPrintable(QStringLiteral("%1 pixels changed at %2 scrolled").arg(changed).arg(step)));
        }
        save(QStringLiteral("dashboard-running-card-scrolled-away-%1x").arg(zoom));
    }

    // At a large zoom in a small window a card keeps at least the first word of
    // its bot's name and folder: the name takes a second line and the badge goes
    // under it, rather than the name being cut to two letters.
    void namesKeepTheirFirstWord_data()
    {
        QTest::addColumn<qreal>("zoom");
        QTest::addColumn<QSize>("size");
        // Stacked: the names take the card's width under the avatar, the badge under them.
        QTest::addColumn<bool>("stacked");
        // The window's width divided by the zoom separates the cases: 450 and 540 for the two
        // stacked rows, against 960, 900, 1125 and 2400 for the others.
        QTest::newRow("2x, 900x640") << 2.0 << QSize(900, 640) << true;
        QTest::newRow("2x, 1080x680") << 2.0 << QSize(1080, 680) << true;
        QTest::newRow("2x, 1920x1080") << 2.0 << QSize(1920, 1080) << false;
        QTest::newRow("1x, 900x640") << 1.0 << QSize(900, 640) << false;
        QTest::newRow("0.8x, 900x640") << 0.8 << QSize(900, 640) << false;
        QTest::newRow("0.8x, 1920x1080") << 0.8 << QSize(1920, 1080) << false;
    }
    void namesKeepTheirFirstWord()
    {
        QFETCH(qreal, zoom);
        QFETCH(QSize, size);
        QFETCH(bool, stacked);
        // Id, name, model and folder of each bot. Names of two words and of different lengths make
        // wrapping likely, while the folders are single words that must fit whole.
        const QList<std::tuple<QString, QString, QString, QString>> bots{
            {QStringLiteral("botres"), QStringLiteral("Research Assistant"), QStringLiteral("claude-sonnet-4-6"), QStringLiteral("papers")},
            {QStringLiteral("botshop"), QStringLiteral("Shop Helper"), QStringLiteral("claude-opus-4-6"), QStringLiteral("storefront")},
            {QStringLiteral("botdocs"), QStringLiteral("Documentation Writer"), QStringLiteral("claude-haiku-4-5"), QStringLiteral("handbook")}};
        for (const auto &[id, name, modelId, folder] : bots) {
            BotConfig config = fleet->add(id, name, modelId);
            // The folder is appended to the directory the fixture gave the bot, and the card is
            // expected to show just this last part, such as "papers". Each update is awaited, so
            // the next bot is added only after it has finished.
            config.projectDir += u'/' + folder;
            await(fleet->manager->updateBot(config));
        }
        makeModel();
        model->select(QStringLiteral("botshop"));
        QVERIFY(showDashboard(size, zoom));
        save(QStringLiteral("dashboard-names-%1x-%2x%3").arg(zoom).arg(size.width()).arg(size.height()));
        const auto box = [](QQuickItem *found) { return found->mapRectToScene(QRectF(0, 0, found->width(), found->height())); };
        for (const auto &[id, name, modelId, folder] : bots) {
            QQuickItem *card = item(QStringLiteral("botCard_") + id);
            QVERIFY(card);
            for (const auto &[textName, whole] : {std::pair(QStringLiteral("cardName"), name), std::pair(QStringLiteral("cardFolder"), folder)}) {
                QQuickItem *shownText = ScreenRenderer::findItem(card, textName);
                QVERIFY(shownText);
                QCOMPARE(shownText->property("text").toString(), whole);
                // Wrapping may break a word in two without marking the text as truncated, so the
                // width of the first word is measured separately below.
                QVERIFY2(!shownText->property("truncated").toBool(), qPrintable(textName + u' ' + id));
                // The first word fits on one of its lines, so it is shown whole.
                const QString firstWord = whole.section(u' ', 0, 0);
                // Measured in the item's own font, which already carries the zoom. For
                // "Documentation Writer" only "Documentation" has to fit; a folder without a space
                // is measured whole.
                const qreal needed = QFontMetricsF(shownText->property("font").value<QFont>()).horizontalAdvance(firstWord);
                QVERIFY2(needed <= shownText->width() + 0.5,
                         qPrintable(QStringLiteral("%1 of %2: \"%3\" needs %4, has %5")
                                        .arg(textName, id, firstWord).arg(needed).arg(shownText->width())));
                // Inside its card, clear of the badge and the state.
                const QRectF textBox = box(shownText);
                // QRectF::contains gives no tolerance: a text box sticking out of its card by a
                // fraction of a pixel fails.
                QVERIFY(box(card).contains(textBox));
                // Boxes that only share an edge do not intersect, so a text may touch the badge or
                // the state but not overlap it.
                for (const char *other : {"modelBadge", "cardState"})
                    QVERIFY2(!textBox.intersects(box(ScreenRenderer::findItem(card, QLatin1String(other)))),
                             qPrintable(textName + u' ' + QLatin1String(other)));
            }
            // The badge inside its card: under the names when the row is stacked,
            // beside them otherwise.
            const QRectF badge = box(ScreenRenderer::findItem(card, QStringLiteral("modelBadge")));
            const QRectF nameBox = box(ScreenRenderer::findItem(card, QStringLiteral("cardName")));
            const QRectF folderBox = box(ScreenRenderer::findItem(card, QStringLiteral("cardFolder")));
            const QRectF avatar = box(ScreenRenderer::findItem(card, QStringLiteral("cardAvatar")));
            QVERIFY2(box(card).contains(badge), qPrintable(id));
            // In the stacked form the order down the card is avatar, name, folder, badge. The half
            // pixel absorbs rounding where two neighbours touch.
            if (stacked) {
                QVERIFY2(badge.top() >= folderBox.bottom() - 0.5, qPrintable(id));
                QVERIFY2(nameBox.top() >= avatar.bottom() - 0.5, qPrintable(id));
            } else {
                // The badge must clear the wider of the two texts, so the larger right edge
                // decides.
                QVERIFY2(badge.left() >= std::max(nameBox.right(), folderBox.right()) - 0.5, qPrintable(id));
                QVERIFY2(nameBox.left() >= avatar.right() - 0.5, qPrintable(id));
            }
        }
        // The cards further down, as the list scrolled to its end shows them.
        QVERIFY(QMetaObject::invokeMethod(item(QStringLiteral("botList")), "positionViewAtEnd"));
        settle();
        // Moving the view can bring new cards into being, and these need a layout pass before the
        // picture is taken. No check follows; this position is kept for the eye only.
        QVERIFY(renderer->waitForLayout());
        save(QStringLiteral("dashboard-names-%1x-%2x%3-end").arg(zoom).arg(size.width()).arg(size.height()));
    }

    // Text from outside is shown as it stands: no markup rendered, no image loaded.
    void outsideTextStaysLiteral()
    {
        // A listener on this machine, on a port the system picks, stands in for an image host. If
        // some text item treated the markup as rich text and fetched the image, it would connect
        // here and be counted.
        QTcpServer trap;
        QVERIFY(trap.listen(QHostAddress::LocalHost));
        int connections = 0;
        connect(&trap, &QTcpServer::newConnection, this, [&] { ++connections; });
        // Port 1 is not the trap's, so this line checks only that the markup is shown literally.
        // The string below carries the trap's port and also detects loading.
        const QString literal = QStringLiteral("<b>x</b><img src=\"http://127.0.0.1:1/x\">");
        const QString trapped = QStringLiteral("<img src=\"http://127.0.0.1:%1/y.png\"><i>y</i>").arg(trap.serverPort());

        fleet->add(QStringLiteral("bota"), trapped);
        makeModel();
        // The same markup goes in as bot name, account details and log output, so one picture
        // covers the card, the footer and its popover, and the console.
        account.set(trapped, trapped);
        model->select(QStringLiteral("bota"));
        fleet->manager->appendOutput(QStringLiteral("bota"), literal);
        fleet->manager->appendOutput(QStringLiteral("bota"), trapped);
        // Both lines must have reached the console's model before the dashboard is shown; the
        // retry allows for output that arrives later through the event loop.
        QTRY_COMPARE(model->console()->count(), 2);
        QVERIFY(showDashboard(QSize(1080, 680), 1.0));
        model->footer()->toggle();
        settle();
        // The popover open and the log's rows built, as the shot shows them.
        QVERIFY(shown(QStringLiteral("popoverEmail")));
        QVERIFY(renderer->waitForLayout());
        save(QStringLiteral("dashboard-literal-text"));

        QQuickItem *console = item(QStringLiteral("logList"));
        QVERIFY(console);
        QStringList shownLines;
        // A list view keeps its rows as children of its contentItem, next to other items. The loop
        // skips children without a logLine.
        const auto rows = console->property("contentItem").value<QQuickItem *>()->childItems();
        for (QQuickItem *row : rows) {
            QQuickItem *line = ScreenRenderer::findItem(row, QStringLiteral("logLine"));
            // A row in any other text format is left out too, so a line rendered as markup makes
            // the contains checks below fail, although its text property would still hold the same
            // string.
            if (!line || line->property("textFormat").toInt() != Qt::PlainText)
                continue;
            shownLines << line->property("text").toString();
        }
        QVERIFY2(shownLines.contains(literal), qPrintable(shownLines.join(u'|')));
        QVERIFY(shownLines.contains(trapped));
        QQuickItem *card = item(QStringLiteral("botCard_bota"));
        QCOMPARE(ScreenRenderer::findItem(card, QStringLiteral("cardName"))->property("text").toString(), trapped);
        // The text property returns the source string whether or not it is rendered as markup, so
        // the comparison above proves nothing without the format.
        QCOMPARE(ScreenRenderer::findItem(card, QStringLiteral("cardName"))->property("textFormat").toInt(),
                 int(Qt::PlainText));
        QCOMPARE(text(QStringLiteral("popoverEmail")), trapped);
        // Checked last, after the card, popover and log have been laid out. An earlier check could
        // pass before an image request had been made.
        QCOMPARE(connections, 0);
    }
};

// Generates main with the application object and runs the slots of the class. The moc file is
// included below because a class with Q_OBJECT defined in a .cpp file needs its generated code in
// the same translation unit.
QTEST_MAIN(TestDashboardScreens)
#include "tst_DashboardScreens.moc"
