/*
 * Runs the real screenshot capture against the real /tmp and checks what it leaves there: file
 * name, image size, permissions and clean-up. Two tests first occupy the names the clock makes
 * predictable, one with symbolic links and one with folders, then capture and inspect the result
 * with lstat, which reports a link itself and not what it points to. A finished capture goes to
 * removeScreenshot, which must delete file and folder but leave a file of the same name pattern
 * elsewhere. A screen is needed, since the expected size comes from the first one.
 */
#include "Tessivane/engine/ScreenCapture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace tessivane;

class TestScreenCapture : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pathFormat();
    void capturesFirstScreenAtTwiceItsSize();
    void capturesArePrivateAndUnique();
};

void TestScreenCapture::pathFormat()
{
    QCOMPARE(screenshotFileName(1767000000), QStringLiteral("tessivane_screenshot_1767000000.png"));
}

void TestScreenCapture::capturesFirstScreenAtTwiceItsSize()
{
    // Links planted at the names of this second and the next are replaced, never written through.
    QTemporaryDir victim;
    QVERIFY(victim.isValid());
    const QString target = victim.filePath(QStringLiteral("target"));
    // Read before the capture, so the loop covers the second it starts in and the one after,
    // should the clock tick over in between. With now = 1767000000 the links end in
    // _1767000000.png and _1767000001.png.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QStringList planted;
    for (qint64 second = now; second <= now + 1; ++second) {
        const QString name = QStringLiteral("/tmp/") + screenshotFileName(second);
        // QFile::link fails where the name is taken, so a leftover has to go first.
        QFile::remove(name);
        if (QFile::link(target, name))
            planted << name;
    }
    const auto result = captureScreenshot();
    // Removed before the checks, because a failed QVERIFY returns at once and would leave the
    // links in /tmp. A link whose name the capture returned is spared: that path is the screenshot
    // still to be examined.
    for (const QString &link : planted) {
        if (link != result.value_or(QString()))
            QFile::remove(link);
    }
    // The target was never created, so the links dangle; a capture that created its file through
    // one would have made it.
    QVERIFY(!QFileInfo::exists(target));
    QVERIFY2(result.has_value(), result ? "" : qPrintable(result.error().description()));
    QVERIFY(result->startsWith(QStringLiteral("/tmp/tessivane_screenshot_")));
    QImage image(*result);
    QVERIFY(!image.isNull());
    // A screen of 1280x800 must give an image of 2560x1600.
    QCOMPARE(image.size(), QGuiApplication::screens().constFirst()->geometry().size() * 2);
    QVERIFY(!QFileInfo(*result).isSymLink());
    struct stat status {};
    QCOMPARE(::lstat(QFile::encodeName(*result).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, mode_t(0600));
    removeScreenshot(*result);
}

void TestScreenCapture::capturesArePrivateAndUnique()
{
    // Whatever stands at the names a capture of this second or the next could have
    // taken, it must not stop the capture.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QStringList planted;
    for (qint64 second = now; second <= now + 2; ++second) {
        const QString name = QStringLiteral("/tmp/") + screenshotFileName(second);
        // A plain file cannot replace a folder, so this blocks the name harder than a link does.
        // Where mkdir fails, something else stands there; it is not recorded, and the clean-up
        // leaves it alone.
        if (QDir().mkdir(name))
            planted << name;
    }
    // Two captures in a row can fall in the same second, where the time alone would name both
    // alike.
    const auto first = captureScreenshot();
    const auto second = captureScreenshot();
    for (const QString &name : planted)
        QDir().rmdir(name);
    QVERIFY2(first.has_value(), first ? "" : qPrintable(first.error().description()));
    QVERIFY2(second.has_value(), second ? "" : qPrintable(second.error().description()));
    QVERIFY(*first != *second);

    static const QRegularExpression fileName(QStringLiteral("^tessivane_screenshot_[0-9]+\\.png$"));
    for (const QString &path : {*first, *second}) {
        QVERIFY2(fileName.match(QFileInfo(path).fileName()).hasMatch(), qPrintable(path));
        // A folder of its own in /tmp that only this user can enter or write.
        const QString folder = QFileInfo(path).path();
        QVERIFY(folder.startsWith(QStringLiteral("/tmp/")));
        QVERIFY(folder != u"/tmp");
        struct stat status {};
        QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &status), 0);
        QVERIFY(S_ISDIR(status.st_mode));
        QCOMPARE(status.st_uid, ::getuid());
        QCOMPARE(status.st_mode & 0777, mode_t(0700));
        // From here status describes the screenshot, no longer its folder.
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &status), 0);
        QVERIFY(S_ISREG(status.st_mode));
        QCOMPARE(status.st_mode & 0777, mode_t(0600));
        QVERIFY(!QImage(path).isNull());

        removeScreenshot(path);
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!QFileInfo::exists(folder));
    }

    // Only a capture's own files are removed.
    QTemporaryDir other;
    // The name fits the pattern but no capture made the folder, so a matching name alone must not
    // be enough for removal.
    const QString kept = other.filePath(QStringLiteral("tessivane_screenshot_1.png"));
    QFile file(kept);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    removeScreenshot(kept);
    QVERIFY(QFileInfo::exists(kept));
}

QTEST_MAIN(TestScreenCapture)
#include "tst_ScreenCapture.moc"
