#include "Tessivane/engine/ScreenCapture.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>

using namespace tessivane;

class TestScreenCapture : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pathFormat();
    void capturesFirstScreenAtTwiceItsSize();
};

void TestScreenCapture::pathFormat()
{
    QCOMPARE(screenshotPath(1767000000), QStringLiteral("/tmp/tessivane_screenshot_1767000000.png"));
}

void TestScreenCapture::capturesFirstScreenAtTwiceItsSize()
{
    const auto result = captureScreenshot();
    QVERIFY2(result.has_value(), result ? "" : qPrintable(result.error().description()));
    QVERIFY(result->startsWith(QStringLiteral("/tmp/tessivane_screenshot_")));
    QImage image(*result);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QGuiApplication::screens().constFirst()->geometry().size() * 2);
    QFile::remove(*result);
}

QTEST_MAIN(TestScreenCapture)
#include "tst_ScreenCapture.moc"
