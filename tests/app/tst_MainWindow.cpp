#include "Tessivane/app/AppEngine.h"

#include "support/TestSupport.h"

#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

using namespace tessivane;

class TestMainWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QQuickStyle::setStyle(QStringLiteral("Basic")); }
    void rendersOffscreen();
};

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
    QCOMPARE(image.size(), window->size() * window->devicePixelRatio());
    QVERIFY(image.save(test::artifactsDir() + QStringLiteral("/main-window.png")));
}

QTEST_MAIN(TestMainWindow)
#include "tst_MainWindow.moc"
