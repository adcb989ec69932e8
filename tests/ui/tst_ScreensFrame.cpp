// The screens' shared frame: palette, icons, inherited UI scale and plain text,
// rendered as users see them (see ScreenRenderer).

#include "Tessivane/ui/Icons.h"
#include "Tessivane/ui/UIScale.h"

#include "support/ScreenRenderer.h"
#include "support/TestSupport.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTest>

using namespace tessivane;
using tessivane::test::ScreenOptions;
using tessivane::test::ScreenRenderer;

namespace {

// The test views are read from the source tree, whose path is fixed when the test is built. The
// trailing slash lets a file name be appended directly.
const QString kTestViews = QStringLiteral(TESSIVANE_SOURCE_DIR "/tests/ui/");

// The palette as the screens must draw it.
struct Swatch {
    // The property's name in AppPalette, also used as the data row's tag and, after "swatch-", to
    // find the item in the test view.
    const char *name;
    QColor color;
};
// Written out here rather than read from AppPalette, so that a colour changed there fails the test
// until it is changed here too.
const QList<Swatch> kPalette = {
    {"surface", QColor(255, 255, 255)},          {"background", QColor(240, 242, 245)},
    {"border", QColor(228, 232, 237)},           {"brand", QColor(42, 171, 238)},
    {"brandDark", QColor(34, 158, 217)},         {"brandDeep", QColor(24, 98, 136)},
    {"brandLight", QColor(91, 195, 245)},        {"success", QColor(79, 174, 78)},
    {"successDark", QColor(46, 125, 50)},        {"successLight", QColor(107, 196, 106)},
    {"error", QColor(229, 57, 53)},              {"warning", QColor(245, 166, 35)},
    {"textPrimary", QColor(26, 26, 26)},         {"textSecondary", QColor(112, 117, 121)},
    {"textTertiary", QColor(157, 163, 171)},     {"shadow", QColor::fromRgbF(0, 0, 0, 0.08f)},
    {"shadowStrong", QColor::fromRgbF(0, 0, 0, 0.15f)}, {"white", QColor(255, 255, 255)},
    {"canvas", QColor(240, 242, 245)},           {"consoleBackground", QColor(13, 17, 23)},
    {"gradientStart", QColor(42, 171, 238)},     {"gradientEnd", QColor(24, 98, 136)},
    {"focusInk", QColor(26, 26, 26)},
};

QStringList paletteNames()
{
    QStringList names;
    for (const auto &swatch : kPalette)
        names << QString::fromLatin1(swatch.name);
    return names;
}

// Reaches AppPalette through a small QML object that holds it in a property, since a QML singleton
// is made and owned by its engine. The pointer must not outlive that engine. Null if the QML fails
// to build.
QObject *paletteSingleton(QQmlEngine &engine)
{
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Tessivane\nQtObject { readonly property QtObject palette: AppPalette }\n",
                      QUrl(QStringLiteral("qrc:/Tessivane/palette-test.qml")));
    // A null result usually means the import or the type failed; the warning prints the reason, as
    // the caller sees just the null.
    QObject *holder = component.create();
    if (!holder)
        qWarning() << component.errorString();
    return holder ? holder->property("palette").value<QObject *>() : nullptr;
}

// The colour at the centre of a child item, in window pixels.
QColor colorAtCentre(const QImage &image, QQuickItem *item)
{
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    // Items are measured in logical pixels, the image in device pixels: at a ratio of 2, a centre
    // at x = 100 is pixel 200.
    const qreal ratio = image.devicePixelRatio();
    return image.pixelColor(int(centre.x() * ratio), int(centre.y() * ratio));
}

// Compares red, green and blue one by one and ignores alpha. The tolerance absorbs rounding in
// drawing: with 2, a red of 42 matches 40 to 44.
bool near(const QColor &a, const QColor &b, int tolerance = 2)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

class TestScreensFrame : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rendersWithTheAskedBackend();
    void paletteHoldsEveryColour_data();
    void paletteHoldsEveryColour();
    void paletteSwatchesDrawTheirColours();
    void everyIconRendersTinted();
    void iconLookupRefusesUnknownAndStrangeNames_data();
    void iconLookupRefusesUnknownAndStrangeNames();
    void hugeIconsAreBounded();
    void iconGallery();
    void uiScaleIsInheritedFromTheNearestSetter();
    void plainTextNeverLoadsRemoteImages();
    void finishingAnimationsShowsTheEndState();
};

void TestScreensFrame::rendersWithTheAskedBackend()
{
    ScreenRenderer renderer;
    // No swatches are needed: an empty view is enough to start the renderer.
    QVERIFY(renderer.show(kTestViews + "PaletteSwatches.qml", {.size = {200, 100}, .properties = {{"names", QStringList()}}}));
    QCOMPARE(renderer.backendName(), ScreenRenderer::expectedBackendName());
}

void TestScreensFrame::paletteHoldsEveryColour_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QColor>("expected");
    for (const auto &swatch : kPalette)
        QTest::newRow(swatch.name) << QString::fromLatin1(swatch.name) << swatch.color;
}

void TestScreensFrame::paletteHoldsEveryColour()
{
    QFETCH(QString, name);
    QFETCH(QColor, expected);
    ScreenRenderer renderer;
    QObject *palette = paletteSingleton(renderer.engine());
    QVERIFY(palette);
    const QVariant value = palette->property(name.toLatin1());
    // property() gives an invalid QVariant for a name the palette lacks; without this check a
    // missing colour would show up as a puzzling mismatch.
    QVERIFY2(value.isValid(), qPrintable("no colour " + name));
    const QColor color = value.value<QColor>();
    // rgb() leaves the alpha out, so it is compared separately below.
    QCOMPARE(color.rgb(), expected.rgb());
    // In hundredths, because alpha loses precision when stored in few bits: 0.08 kept as 20 of 255
    // is 0.078, which still rounds to 8.
    QCOMPARE(qRound(color.alphaF() * 100), qRound(expected.alphaF() * 100));
    // The two pairs the screens rely on.
    QCOMPARE(palette->property("canvas").value<QColor>(), palette->property("background").value<QColor>());
    // rgba() compares the colours as plain numbers, so two QColors that store the same colour
    // differently still match.
    QCOMPARE(palette->property("surface").value<QColor>().rgba(), palette->property("white").value<QColor>().rgba());
}

void TestScreensFrame::paletteSwatchesDrawTheirColours()
{
    ScreenRenderer renderer;
    QQuickItem *view = renderer.show(kTestViews + "PaletteSwatches.qml",
                                     {.size = {960, 500}, .properties = {{"names", paletteNames()}}});
    QVERIFY(view);
    const QImage image = renderer.grab();
    QVERIFY(!image.isNull());
    for (const auto &swatch : kPalette) {
        if (swatch.color.alpha() != 255)
            continue; // the shadows blend with what is under them
        // findItem() goes by the name the view gives each swatch, so a palette name the view did
        // not draw fails on the next line.
        auto *item = ScreenRenderer::findItem(view, QStringLiteral("swatch-") + swatch.name);
        QVERIFY(item);
        const QColor drawn = colorAtCentre(image, item);
        QVERIFY2(near(drawn, swatch.color), qPrintable(QStringLiteral("%1 drawn as %2").arg(swatch.name, drawn.name())));
    }
    // The gradient runs from the brand blue to the deep blue.
    auto *gradient = ScreenRenderer::findItem(view, QStringLiteral("gradient"));
    QVERIFY(gradient);
    // Taken 12 pixels in from each end, where the gradient has already moved a little from its end
    // colour; hence the tolerance of 8 below rather than 2.
    const QPointF left = gradient->mapToScene(QPointF(12, gradient->height() / 2));
    const QPointF right = gradient->mapToScene(QPointF(gradient->width() - 12, gradient->height() / 2));
    QVERIFY(near(image.pixelColor(left.toPoint()), QColor(42, 171, 238), 8));
    QVERIFY(near(image.pixelColor(right.toPoint()), QColor(24, 98, 136), 8));
    // Keeps the picture for people to look at; an empty result counts as a failure.
    QVERIFY(!renderer.save(QStringLiteral("palette-swatches")).isEmpty());
}

void TestScreensFrame::everyIconRendersTinted()
{
    const QStringList names = Icons::names();
    // An empty list would let the loop below pass without checking anything.
    QVERIFY(names.size() >= 60);
    const QColor brand(42, 171, 238);
    for (const QString &name : names) {
        const QImage image = Icons::render(name, QSize(32, 32), brand);
        QVERIFY2(!image.isNull(), qPrintable(name));
        int covered = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Edge pixels are partly transparent and their colour is less exact, so just the
                // nearly opaque ones are counted and compared.
                if (pixel.alpha() > 200) {
                    ++covered;
                    QVERIFY2(near(pixel, brand, 3), qPrintable(name + " has a pixel of " + pixel.name()));
                }
            }
        }
        // Something is drawn, and not a filled square.
        QVERIFY2(covered > 20 && covered < 32 * 32 * 9 / 10, qPrintable(name + ": " + QString::number(covered)));
    }
    // The white marks of a filled symbol are holes, not paint.
    const QImage check = Icons::render(QStringLiteral("checkmark.circle.fill"), QSize(96, 96), brand);
    // The tint must be opaque on the disc and fully absent on the mark, so that whatever lies
    // behind the icon shows through the check.
    QCOMPARE(check.pixelColor(20, 48).alpha(), 255);   // the disc
    QCOMPARE(check.pixelColor(40, 61).alpha(), 0);     // on the check's stroke
}

void TestScreensFrame::iconLookupRefusesUnknownAndStrangeNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("unknown") << "no.such.symbol";
    QTest::newRow("empty") << "";
    // A name must not lead out of the icon folder to some other file.
    QTest::newRow("path") << "../../etc/passwd";
    QTest::newRow("upper case") << "Checkmark";
    QTest::newRow("leading dot") << ".checkmark";
}

void TestScreensFrame::iconLookupRefusesUnknownAndStrangeNames()
{
    QFETCH(QString, name);
    // The lookup and the drawing are checked separately, since render() can be called without
    // filePath().
    QVERIFY(Icons::filePath(name).isEmpty());
    QVERIFY(Icons::render(name, QSize(16, 16), Qt::black).isNull());
    // The provider still answers, with nothing drawn.
    IconImageProvider provider;
    QSize size;
    // An image id is the icon's name, a slash and the tint in hex.
    const QImage image = provider.requestImage(name + QStringLiteral("/ff0000"), &size, QSize(16, 16));
    // The answer has the size asked for and is fully transparent, so an unknown name leaves a
    // blank space in the layout.
    QCOMPARE(size, QSize(16, 16));
    QCOMPARE(image.pixelColor(8, 8).alpha(), 0);
}

// A zoom level of a million written by hand must not ask for terapixels.
void TestScreensFrame::hugeIconsAreBounded()
{
    const QString name = QStringLiteral("checkmark.circle.fill");
    // Unbounded, this would be 28000000 * 28000000, or 784 million million pixels.
    const QImage image = Icons::render(name, QSize(28000000, 28000000), Qt::black);
    QCOMPARE(image.size(), QSize(Icons::kMaximumSide, Icons::kMaximumSide));
    IconImageProvider provider;
    QSize size;
    const QImage provided = provider.requestImage(name + QStringLiteral("/ff0000"), &size, QSize(28000000, 64));
    // Each side is limited by itself: the width is cut to the maximum while the height of 64
    // stays, so the proportions are not kept.
    QCOMPARE(size, QSize(Icons::kMaximumSide, 64));
    QCOMPARE(provided.size(), size);
}

void TestScreensFrame::iconGallery()
{
    ScreenRenderer renderer;
    QQuickItem *view = renderer.show(kTestViews + "IconGallery.qml",
                                     {.size = {1140, 760}, .properties = {{"names", Icons::names()}}});
    QVERIFY(view);
    const QImage image = renderer.grab();
    int brand = 0;
    int dark = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // near() adds 1 for a match and 0 otherwise. The tolerance of 6 lets in pixels that
            // are slightly blended.
            brand += near(pixel, QColor(42, 171, 238), 6);
            dark += near(pixel, QColor(26, 26, 26), 6);
        }
    }
    // Both tints reach the window: the icons loaded through the provider.
    QVERIFY2(brand > 2000 && dark > 2000, qPrintable(QStringLiteral("brand %1, dark %2").arg(brand).arg(dark)));
    QVERIFY(!renderer.save(QStringLiteral("icon-set")).isEmpty());
    // At a zoom of 1.5 the icons that scale grow.
    QVERIFY(renderer.show(kTestViews + "IconGallery.qml",
                          {.size = {1140, 760}, .zoom = 1.5, .properties = {{"names", Icons::names().mid(0, 24)}}}));
    QVERIFY(!renderer.save(QStringLiteral("icon-set-zoom-150")).isEmpty());
}

void TestScreensFrame::uiScaleIsInheritedFromTheNearestSetter()
{
    ScreenRenderer renderer;
    QQuickItem *view = renderer.show(kTestViews + "ScaledChildren.qml", {.size = {100, 100}, .zoom = 1.3});
    QVERIFY(view);
    // childScale and deepScale are read in the view without being set there, so both must come
    // from the zoom given to the renderer.
    QCOMPARE(view->property("childScale").toReal(), 1.3);
    QCOMPARE(view->property("deepScale").toReal(), 1.3);
    // Built later, by a Loader that parents it after building it.
    view->setProperty("loaderActive", true);
    // Polled, because the Loader's item may read its scale before it has a parent and take the
    // right one afterwards.
    QTRY_COMPARE(view->property("loadedScale").toReal(), 1.3);
    // A new zoom reaches every reader.
    auto *content = renderer.window()->contentItem();
    // The zoom is set on the window's content item, an ancestor of the whole view. Passing true
    // creates the attached object if the item has none.
    qobject_cast<UIScale *>(qmlAttachedPropertiesObject<UIScale>(content, true))->setValue(0.8);
    QCOMPARE(view->property("deepScale").toReal(), 0.8);
    QCOMPARE(view->property("loadedScale").toReal(), 0.8);
    // A nearer setter wins; an item outside any setter reads 1.0.
    auto *child = view->childItems().constFirst();
    // The item behind deepScale sits below this child and the loaded item does not, so the new
    // value must change the first and leave the second at 0.8.
    qobject_cast<UIScale *>(qmlAttachedPropertiesObject<UIScale>(child, true))->setValue(2.0);
    QCOMPARE(view->property("deepScale").toReal(), 2.0);
    QCOMPARE(view->property("loadedScale").toReal(), 0.8);
    // Has no parent and no window, so there is no setter to find above it.
    QQuickItem outside;
    QCOMPARE(UIScale::of(&outside), 1.0);
    // Moved out from under the setter, an item goes back to 1.0.
    child->setParentItem(&outside);
    // The child carries its own setter with it, so deepScale stays at 2.0 after the move; it
    // becomes 1.0 when that setter's value is changed below.
    QCOMPARE(view->property("deepScale").toReal(), 2.0);
    qobject_cast<UIScale *>(qmlAttachedPropertiesObject<UIScale>(child, true))->setValue(1.0);
    QCOMPARE(view->property("deepScale").toReal(), 1.0);
    // "outside" is destroyed at the end of this function, before the renderer, so the child goes
    // back to the view first.
    child->setParentItem(view);
}

void TestScreensFrame::plainTextNeverLoadsRemoteImages()
{
    QTcpServer server;
    // Listens on a free port chosen by the system, which is then written into the image address.
    QVERIFY(server.listen(QHostAddress::LocalHost));
    int connections = 0;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        // One signal can stand for several waiting connections, so all of them are taken.
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            ++connections;
            // No answer is sent: the connection alone proves that something tried to load the
            // image.
            socket->deleteLater();
        }
    });
    const QString line = QStringLiteral("bot said <b>hi</b> <img src=\"http://127.0.0.1:%1/track.png\" width=40 height=40>")
                             .arg(server.serverPort());

    ScreenRenderer renderer;
    QQuickItem *view = renderer.show(kTestViews + "RemoteImageText.qml",
                                     {.size = {600, 200}, .properties = {{"outsideText", line}}});
    QVERIFY(view);
    auto *plain = ScreenRenderer::findItem(view, QStringLiteral("plain"));
    QVERIFY(plain);
    QCOMPARE(plain->property("text").toString(), line); // shown as written, tags and all
    // A load would start from the event loop, so it needs time to show up before the count means
    // anything.
    QTest::qWait(300);
    QCOMPARE(connections, 0);
    renderer.save(QStringLiteral("plain-text-with-markup"));

    // The same line in a Text left to detect rich text fetches the image: what
    // the plain components exist to prevent.
    view->setProperty("withDefaultText", true);
    // Also proves that the server and the line can reveal a load at all; without this, the 0 above
    // could come from a broken setup.
    QTRY_VERIFY_WITH_TIMEOUT(connections > 0, 5000);
}

void TestScreensFrame::finishingAnimationsShowsTheEndState()
{
    ScreenRenderer renderer;
    QQuickItem *view = renderer.show(kTestViews + "Entrance.qml", {.size = {200, 120}});
    QVERIFY(view);
    auto *panel = ScreenRenderer::findItem(view, QStringLiteral("panel"));
    QVERIFY(panel);
    // Just shown, the panel waits out its delay below its place, unseen.
    QCOMPARE(panel->opacity(), 0.0);
    // Its final place is y = 20, so anything above 50 is clearly still the start.
    QVERIFY(panel->y() > 50);

    QVERIFY(renderer.show(kTestViews + "Entrance.qml", {.size = {200, 120}, .finishAnimations = true}));
    // The view has been built anew, so the earlier pointer must not be used again; the new panel
    // is looked up from the window's content item.
    panel = ScreenRenderer::findItem(renderer.window()->contentItem(), QStringLiteral("panel"));
    QVERIFY(panel);
    QCOMPARE(panel->opacity(), 1.0);
    QCOMPARE(panel->y(), 20.0);
    // The middle of the 200 by 120 window, which the panel covers once it is in place.
    QVERIFY(near(renderer.grab().pixelColor(100, 60), QColor(42, 171, 238)));
    QVERIFY(!renderer.save(QStringLiteral("entrance-finished")).isEmpty());
}

QTEST_MAIN(TestScreensFrame)
#include "tst_ScreensFrame.moc"
