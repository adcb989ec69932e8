/*
 * Loads the application's real main window from QML and checks it from the outside: its picture,
 * the buttons of the update answer and its keyboard shortcuts. Each test creates its own engine,
 * calls loadMainWindow(), takes the first root object as the window and waits until it is exposed
 * or active before grabbing pixels or sending input. Objects inside the QML are reached by
 * property or object name, such as "updater" or "updateDialog", so a renamed one shows up here
 * when the test runs and not when it is compiled.
 */
#include "Tessivane/app/AppEngine.h"

#include "support/FakeModelHost.h"
#include "support/TestSupport.h"

#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QSignalSpy>
#include <QQuickStyle>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

using namespace tessivane;

class TestMainWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Quick Controls takes its style before the first QML that uses it is loaded, so it is set
    // ahead of all tests; a fixed style keeps the look from depending on the platform.
    void initTestCase() { QQuickStyle::setStyle(QStringLiteral("Basic")); }
    void rendersOffscreen();
    void updateAnswerOffersOnlyAWebPage_data();
    void updateAnswerOffersOnlyAWebPage();
    void shortcutsWhateverHasFocus_data();
    void shortcutsWhateverHasFocus();
};

namespace {

// The texts of the visible buttons under `item`.
void collectButtonTexts(QQuickItem *item, QStringList &texts)
{
    // The walk follows the visual tree, not QObject ownership, so it finds what is really shown in
    // the footer. A hidden item is skipped with everything below it.
    for (QQuickItem *child : item->childItems()) {
        if (!child->isVisible())
            continue;
        // The button class is private to Qt, so it is recognised by its class name instead of a
        // cast.
        if (child->inherits("QQuickAbstractButton"))
            texts << child->property("text").toString();
        collectButtonTexts(child, texts);
    }
}

} // namespace

// The answer of a check offers to open the newer version's page only when the
// feed named a web page.
void TestMainWindow::updateAnswerOffersOnlyAWebPage_data()
{
    QTest::addColumn<QByteArray>("feed");
    QTest::addColumn<QStringList>("buttons");
    QTest::newRow("web page") << QByteArray(R"({"version": "9.0.0", "url": "https://example.org/r"})")
                              << QStringList{QStringLiteral("Open Download Page"), QStringLiteral("Close")};
    // The version is newer here as well; only the link's scheme differs from the row above, so the
    // missing button can be put down to the link.
    QTest::newRow("refused link") << QByteArray(R"({"version": "9.0.0", "url": "file:///usr/bin/xterm"})")
                                  << QStringList{QStringLiteral("Close")};
    QTest::newRow("up to date") << QByteArray(R"({"version": "0.0.1"})") << QStringList{QStringLiteral("Close")};
}

void TestMainWindow::updateAnswerOffersOnlyAWebPage()
{
    QFETCH(QByteArray, feed);
    QFETCH(QStringList, buttons);
    test::FakeModelHost host;
    QVERIFY(host.listen());
    host.serve(QStringLiteral("/feed.json"), test::HostedFile::bytes(feed));
    // The address is in the environment only while the window loads, so the check started further
    // down depends on its having been read by then. Clearing it keeps it from later rows and
    // tests.
    qputenv("UPDATE_FEED_URL", (host.baseUrl() + QStringLiteral("/feed.json")).toUtf8());
    QQmlApplicationEngine engine;
    QVERIFY(loadMainWindow(engine));
    qunsetenv("UPDATE_FEED_URL");
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto *updater = window->property("updater").value<QObject *>();
    QVERIFY(updater);
    QVERIFY(QMetaObject::invokeMethod(updater, "checkForUpdates"));
    auto *dialog = window->findChild<QObject *>(QStringLiteral("updateDialog"));
    QVERIFY(dialog);
    // The answer arrives over the network and the dialog may animate, so the footer is read only
    // once the dialog reports that it is fully open.
    QTRY_VERIFY(dialog->property("opened").toBool());
    auto *footer = dialog->property("footer").value<QQuickItem *>();
    QVERIFY(footer);
    QStringList texts;
    collectButtonTexts(footer, texts);
    // Both lists are sorted because the order of the buttons is not what is tested.
    texts.sort();
    QStringList expected = buttons;
    expected.sort();
    QCOMPARE(texts, expected);
    // Each row saves its own picture; "up to date" becomes update-answer-up-to-date.png.
    QVERIFY(window->grabWindow().save(test::artifactsDir() + QStringLiteral("/update-answer-%1.png")
                                           .arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'))));
}

void TestMainWindow::rendersOffscreen()
{
    QQmlApplicationEngine engine;
    QVERIFY(loadMainWindow(engine));
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    QVERIFY(window);
    QCOMPARE(window->title(), QStringLiteral("Tessivane"));
    QVERIFY(QTest::qWaitForWindowExposed(window));

    const QImage image = window->grabWindow();
    QVERIFY(!image.isNull());
    // A grabbed image is measured in device pixels: at a ratio of 2, a window of 800 by 600 gives
    // 1600 by 1200.
    QCOMPARE(image.size(), window->size() * window->devicePixelRatio());
    QVERIFY(image.save(test::artifactsDir() + QStringLiteral("/main-window.png")));
}

void TestMainWindow::shortcutsWhateverHasFocus_data()
{
    QTest::addColumn<QKeyCombination>("key");
    QTest::addColumn<qreal>("zoom");
    QTest::addColumn<bool>("quits");
    // Starting from 1.0, one press moves the level by 0.1. The Quit row expects 1.0, so that key
    // must leave the zoom alone.
    QTest::newRow("Zoom In") << QKeyCombination(Qt::ControlModifier, Qt::Key_Equal) << 1.1 << false;
    QTest::newRow("Zoom Out") << QKeyCombination(Qt::ControlModifier, Qt::Key_Minus) << 0.9 << false;
    QTest::newRow("Quit") << QKeyCombination(Qt::ControlModifier, Qt::Key_Q) << 1.0 << true;
}

// After a click into selectable text (a console line), the window's shortcuts
// still act: the text does not keep them to itself.
void TestMainWindow::shortcutsWhateverHasFocus()
{
    QFETCH(QKeyCombination, key);
    QFETCH(qreal, zoom);
    QFETCH(bool, quits);
    QQmlApplicationEngine engine;
    QVERIFY(loadMainWindow(engine));
    // QQmlApplicationEngine connects this signal to the application's own quit, which would end
    // the test run at Ctrl+Q. The cut removes every receiver, so the spy has to be attached after
    // it.
    QObject::disconnect(&engine, &QQmlEngine::quit, nullptr, nullptr);
    QSignalSpy quit(&engine, &QQmlEngine::quit);
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    QVERIFY(window);
    window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(window));
    auto *zoomLevel = window->property("zoom").value<QObject *>();
    QVERIFY(zoomLevel);
    // The expected levels count from 1.0, so the zoom is reset before the key press.
    QMetaObject::invokeMethod(zoomLevel, "actualSize");

    QQmlComponent lineComponent(&engine);
    lineComponent.setData("import QtQuick\nimport Tessivane\nSelectableText { x: 40; y: 200; width: 400; "
                          "text: \"[bot] a console line the user clicked into\" }",
                          QUrl(QStringLiteral("qrc:/line.qml")));
    auto *line = qobject_cast<QQuickItem *>(lineComponent.create());
    QVERIFY2(line, qPrintable(lineComponent.errorString()));
    // Inside the window's content, where the console's lines are.
    auto *content = window->findChild<QQuickItem *>(QStringLiteral("content"));
    QVERIFY(content);
    line->setParentItem(content);
    // The click lands 20 to the right of and 5 below the line's top left corner, converted to
    // window coordinates because mouseClick() expects those.
    QTest::mouseClick(window, Qt::LeftButton, {}, line->mapToScene(QPointF(20, 5)).toPoint());
    // Without the focus in the text, the key press would prove nothing about text that holds on to
    // shortcuts.
    QTRY_VERIFY(line->hasActiveFocus());

    QTest::keyClick(window, key.key(), key.keyboardModifiers());
    QTRY_COMPARE(quit.count(), quits ? 1 : 0);
    // Steps of 0.1 have no exact binary form, so the level is compared with a small tolerance.
    QVERIFY(qAbs(zoomLevel->property("level").toReal() - zoom) < 1e-9);
    // A parent item only places the line in the scene and does not own it, so it is deleted here
    // while the window still exists.
    delete line;
}

QTEST_MAIN(TestMainWindow)
#include "tst_MainWindow.moc"
