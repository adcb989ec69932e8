/*
 * Checks the zoom factor from its stored setting to the scale seen by the main window's content. A
 * level is put into QSettings, a ZoomLevel reads it, and a command moves it by 0.1 or resets it,
 * after which both the object and the setting must hold the result. The last test loads the real
 * window and follows a zoom step into UIScale. The tests share the application's settings, so
 * these are emptied before each one.
 */
#include "Tessivane/app/AppEngine.h"
#include "Tessivane/app/ZoomLevel.h"
#include "Tessivane/ui/UIScale.h"

#include "support/TestSupport.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QTest>

using namespace tessivane;

namespace {

// Doubles compared exactly: the commands store sums as computed.
QString exact(double value)
{
    // Seventeen significant digits tell any two doubles apart. QCOMPARE on doubles allows a small
    // relative difference and would take 1.2 and 1.2000000000000002 for equal.
    return QString::number(value, 'g', 17);
}

} // namespace

class TestZoomLevel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Quick Controls needs its style chosen before QML that uses the controls is loaded.
    void initTestCase() { QQuickStyle::setStyle(QStringLiteral("Basic")); }
    // Runs before every data row too, so a level stored by one row cannot become the start of
    // another.
    void init() { QSettings().clear(); }
    void commands_data();
    void commands();
    void stepsAccumulateAndSurviveARestart();
    void aLevelWrittenByHandIsUsedAsItStands();
    void mainWindowContentCarriesTheZoom();
};

void TestZoomLevel::commands_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<QString>("command");
    QTest::addColumn<double>("expected");
    QTest::newRow("in from 1.0") << 1.0 << "in" << 1.1;
    QTest::newRow("in from 1.1 keeps the rounding") << 1.1 << "in" << 1.2000000000000002;
    QTest::newRow("in at 2.0 stays") << 2.0 << "in" << 2.0;
    QTest::newRow("in from 1.95 stops at 2.0") << 1.95 << "in" << 2.0;
    // Zooming in can lower the level: 5.0 + 0.1 is cut to the upper bound.
    QTest::newRow("in from above 2.0 stores 2.0") << 5.0 << "in" << 2.0;
    // 0.6 is still under the lower bound of 0.8, which zooming in does not apply.
    QTest::newRow("in from 0.5 applies only its own bound") << 0.5 << "in" << 0.6;
    QTest::newRow("out from 1.0") << 1.0 << "out" << 0.9;
    QTest::newRow("out at 0.8 stays") << 0.8 << "out" << 0.8;
    QTest::newRow("out from 0.85 stops at 0.8") << 0.85 << "out" << 0.8;
    QTest::newRow("out from 0.9 reaches 0.8") << 0.9 << "out" << 0.8;
    QTest::newRow("out from below 0.8 stores 0.8") << 0.5 << "out" << 0.8;
    QTest::newRow("out from 5.0 applies only its own bound") << 5.0 << "out" << 4.9;
    QTest::newRow("actual size") << 1.7 << "actual" << 1.0;
    QTest::newRow("actual size from outside the range") << 5.0 << "actual" << 1.0;
}

void TestZoomLevel::commands()
{
    QFETCH(double, start);
    QFETCH(QString, command);
    QFETCH(double, expected);
    // The start goes in through the settings because commands that begin at 1.0 never reach values
    // such as 0.5 or 5.0.
    QSettings().setValue(QStringLiteral("zoomLevel"), start);
    ZoomLevel zoom;
    QCOMPARE(exact(zoom.level()), exact(start));
    if (command == QStringLiteral("in"))
        zoom.zoomIn();
    else if (command == QStringLiteral("out"))
        zoom.zoomOut();
    else
        zoom.actualSize();
    QCOMPARE(exact(zoom.level()), exact(expected));
    QCOMPARE(exact(QSettings().value(QStringLiteral("zoomLevel")).toDouble()), exact(expected));
}

void TestZoomLevel::stepsAccumulateAndSurviveARestart()
{
    {
        ZoomLevel zoom;
        QCOMPARE(zoom.level(), 1.0); // never stored
        zoom.zoomIn();
        QCOMPARE(exact(zoom.level()), exact(1.1));
        zoom.zoomIn();
        QCOMPARE(exact(zoom.level()), QStringLiteral("1.2000000000000002"));
    }
    ZoomLevel restarted;
    QCOMPARE(exact(restarted.level()), QStringLiteral("1.2000000000000002"));
    // Eight steps from 1.2 already reach 2.0; the other twelve must leave it there.
    for (int i = 0; i < 20; ++i)
        restarted.zoomIn();
    QCOMPARE(restarted.level(), 2.0);
}

void TestZoomLevel::aLevelWrittenByHandIsUsedAsItStands()
{
    // Text that reads as a number is taken without clamping, even above 2.0; text that does not
    // read as one gives 1.0.
    QSettings().setValue(QStringLiteral("zoomLevel"), QStringLiteral("3.5"));
    QCOMPARE(ZoomLevel().level(), 3.5);
    QSettings().setValue(QStringLiteral("zoomLevel"), QStringLiteral("big"));
    QCOMPARE(ZoomLevel().level(), 1.0);
}

void TestZoomLevel::mainWindowContentCarriesTheZoom()
{
    QSettings().setValue(QStringLiteral("zoomLevel"), 1.3);
    QQmlApplicationEngine engine;
    QVERIFY(loadMainWindow(engine));
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    QVERIFY(window);
    auto *content = window->findChild<QQuickItem *>(QStringLiteral("content"));
    QVERIFY(content);
    QCOMPARE(UIScale::of(content), 1.3);
    auto *zoom = window->property("zoom").value<ZoomLevel *>();
    QVERIFY(zoom);
    zoom->zoomIn();
    // The sum is computed, not written as 1.4, because 1.3 + 0.1 in doubles is 1.4000000000000001.
    QCOMPARE(exact(UIScale::of(content)), exact(1.3 + 0.1));
    // The window itself, outside its content, keeps 1.0.
    QCOMPARE(UIScale::of(window->contentItem()), 1.0);
}

QTEST_MAIN(TestZoomLevel)
#include "tst_ZoomLevel.moc"
