#include "Tessivane/engine/ScreenCapture.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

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
    // Links planted at the names of this second and the next are replaced, never written through.
    QTemporaryDir victim;
    QVERIFY(victim.isValid());
    const QString target = victim.filePath(QStringLiteral("target"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QStringList planted;
    for (qint64 second = now; second <= now + 1; ++second) {
        QFile::remove(screenshotPath(second));
        if (QFile::link(target, screenshotPath(second)))
            planted << screenshotPath(second);
    }
    const auto result = captureScreenshot();
    for (const QString &link : planted) {
        if (link != result.value_or(QString()))
            QFile::remove(link);
    }
    QVERIFY(!QFileInfo::exists(target));
    QVERIFY2(result.has_value(), result ? "" : qPrintable(result.error().description()));
    QVERIFY(result->startsWith(QStringLiteral("/tmp/tessivane_screenshot_")));
    QImage image(*result);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QGuiApplication::screens().constFirst()->geometry().size() * 2);
    QVERIFY(!QFileInfo(*result).isSymLink());
    struct stat status {};
    QCOMPARE(::lstat(QFile::encodeName(*result).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, mode_t(0600));
    QFile::remove(*result);
}

QTEST_MAIN(TestScreenCapture)
#include "tst_ScreenCapture.moc"
