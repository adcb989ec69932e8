// The Markdown and logo views as screens show them (see ScreenRenderer).
#include "Tessivane/ui/WebContent.h"
#include "Tessivane/ui/WebViewCoordinators.h"

#include "support/RecordingDesktop.h"
#include "support/ScreenRenderer.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

using namespace tessivane;
using tessivane::test::RecordingDesktop;
using tessivane::test::ScreenRenderer;

namespace {

// The address rows in clickedLinkGoesToTheBrowser_data must match links written here. The text
// mixes what should show with two remote pictures, raw HTML and a file link, and one of the
// pictures is wrapped in a link.
const QString kSample = QStringLiteral(
    "# Weather server\n\n"
    "Gives the agent **today's forecast** and `alerts` for a place.\n\n"
    "- Set `WEATHER_KEY` first\n"
    "- Read [the setup guide](https://example.org/weather/setup)\n\n"
    "[![build passing](https://img.example/ci.svg)](https://example.org/weather/ci)\n\n"
    "```sh\nnpx weather-mcp --port 3000\n```\n\n"
    "![banner](https://tracker.example/banner.png) <b>raw html</b> and [local](file:///etc/passwd)\n");

// Walks the visual children depth first, testing a child before its own children, and returns the
// first match or null; the root itself is not tested. The class is matched by name because
// QQuickText belongs to Qt's private headers. The item stays owned by its scene.
QQuickItem *findText(QQuickItem *root)
{
    for (QQuickItem *child : root->childItems()) {
        if (child->inherits("QQuickText"))
            return child;
        if (QQuickItem *found = findText(child))
            return found;
    }
    return nullptr;
}

QQuickItem *findImage(QQuickItem *root)
{
    for (QQuickItem *child : root->childItems()) {
        if (child->inherits("QQuickImage"))
            return child;
        if (QQuickItem *found = findImage(child))
            return found;
    }
    return nullptr;
}

const QString kIcon = QStringLiteral(TESSIVANE_SOURCE_DIR "/Tessivane/ui/icons/sparkles.svg");

// Returns the full path, or an empty string when the file cannot be opened, which callers check.
// The QFile closes as it goes out of scope, so the file is complete before the path is used.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(content);
    return file.fileName();
}

QByteArray pngBytes()
{
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A logo that asks for a huge drawing surface of its own.
QByteArray hugeSvg()
{
    // The size asked for is 4000 x 4000 although the view box is only 10 units wide. Drawn like
    // that it would take 16 million pixels, 64 MB at four bytes each, so a decoded side of 512
    // shows that a limit was applied.
    return R"(<svg xmlns="http://www.w3.org/2000/svg" width="4000" height="4000" viewBox="0 0 10 10">)"
           R"(<rect width="10" height="10" fill="#2aabee"/></svg>)";
}

} // namespace

class TestWebViews : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void markdownRendersWithoutFetching();
    void hugeMarkdownEndsWithANote();
    void clickedLinkGoesToTheBrowser_data();
    void clickedLinkGoesToTheBrowser();
    void linkActivationTable_data();
    void linkActivationTable();
    void logoFromLocalSvgOrFallback_data();
    void logoFromLocalSvgOrFallback();
    void logoLoadsOffTheGuiThread();
    void logoSizeIsCapped_data();
    void logoSizeIsCapped();

private:
    // Filled by initTestCase before the data functions build addresses from it, and removed with
    // the test object.
    QTemporaryDir m_files;
};

void TestWebViews::initTestCase()
{
    // The style must be chosen before the first Qt Quick Controls item is loaded, so it is set
    // here, ahead of the first ScreenRenderer. A fixed style keeps the rendering independent of
    // the desktop.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QVERIFY(m_files.isValid());
    QVERIFY(!writeFile(m_files, QStringLiteral("logo.png"), pngBytes()).isEmpty());
    QVERIFY(!writeFile(m_files, QStringLiteral("png-inside.svg"), pngBytes()).isEmpty());
    QVERIFY(!writeFile(m_files, QStringLiteral("huge.svg"), hugeSvg()).isEmpty());
}

void TestWebViews::markdownRendersWithoutFetching()
{
    ScreenRenderer renderer;
    QQuickItem *view = renderer.show(QStringLiteral("MarkdownWebView"),
                                     {.size = {480, 320}, .properties = {{QStringLiteral("markdown"), kSample}}});
    QVERIFY(view);
    auto *coordinator = view->findChild<MarkdownWebViewCoordinator *>();
    QVERIFY(coordinator);
    QCOMPARE(coordinator->pendingMarkdown(), kSample);
    // Both pictures of the sample have to be gone from the HTML: without an image tag the text
    // item has no picture address to load.
    QVERIFY(!coordinator->html().contains(QLatin1String("<img")));
    QVERIFY(coordinator->html().contains(QLatin1String("#2aabee")));
    QVERIFY(!renderer.save(QStringLiteral("markdown-view")).isEmpty());
    QVERIFY(view->implicitHeight() > 100);

    // A new text renders at once.
    view->setProperty("markdown", QStringLiteral("Just *one* line."));
    // Compared without waiting, so the coordinator has to be up to date when setProperty returns.
    QCOMPARE(coordinator->pendingMarkdown(), QStringLiteral("Just *one* line."));
    QVERIFY(coordinator->html().contains(QLatin1String("one")));
    view->setProperty("markdown", QStringLiteral("[a link](https://example.org)"));
    // Only the colour changes here, and the text already shown has to be rendered again with it.
    // The number's hex digits are red, green and blue: 0xe53935 becomes #e53935.
    view->setProperty("brandColor", 0xe53935);
    QVERIFY(coordinator->html().contains(QLatin1String("#e53935")));
}

// A huge text shows its beginning and, at the end of what is shown, says so.
void TestWebViews::hugeMarkdownEndsWithANote()
{
    QString markdown;
    // Adds paragraphs until the text is at least twice the limit, so it is cut whatever the
    // limit's value. Both %1 marks take the same number.
    for (int i = 0; markdown.size() < 2 * webcontent::kMarkdownShownLimit; ++i)
        markdown += QStringLiteral("Entry %1 of a generated changelog, with `code` and a [link](https://example.org/%1).\n\n").arg(i);
    ScreenRenderer renderer;
    QQuickItem *view = renderer.show(QStringLiteral("MarkdownWebView"),
                                     {.size = {480, 320}, .properties = {{QStringLiteral("markdown"), markdown}}});
    QVERIFY(view);
    QQuickItem *text = findText(view);
    QVERIFY(text);
    QVERIFY(text->property("text").toString().contains(webcontent::markdownCutNote()));
    // The end of what is shown, in view.
    view->setY(320 - view->implicitHeight());
    QVERIFY(!renderer.save(QStringLiteral("markdown-view-cut")).isEmpty());
}

void TestWebViews::clickedLinkGoesToTheBrowser_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("text link") << "https://example.org/weather/setup";
    // The badge's picture is left out, yet the link around it has to stay clickable.
    QTest::newRow("badge in a link") << "https://example.org/weather/ci";
}

void TestWebViews::clickedLinkGoesToTheBrowser()
{
    QFETCH(QString, address);
    ScreenRenderer renderer;
    QQuickItem *view = renderer.show(QStringLiteral("MarkdownWebView"),
                                     {.size = {480, 320}, .properties = {{QStringLiteral("markdown"), kSample}}});
    QVERIFY(view);
    auto *coordinator = view->findChild<MarkdownWebViewCoordinator *>();
    QVERIFY(coordinator);
    RecordingDesktop desktop;
    coordinator->setURLOpening(&desktop);

    // Find the link on screen and click it as a user would.
    QQuickItem *text = findText(view);
    QVERIFY(text);
    std::optional<QPointF> at;
    // Tries a point every two pixels, row by row. Testing the result in both loop conditions ends
    // both loops at the first hit.
    for (int y = 0; y < int(text->height()) && !at; y += 2) {
        for (int x = 0; x < int(text->width()) && !at; x += 2) {
            QString link;
            QMetaObject::invokeMethod(text, "linkAt", Q_RETURN_ARG(QString, link), Q_ARG(qreal, x), Q_ARG(qreal, y));
            if (link == address)
                at = QPointF(x, y);
        }
    }
    QVERIFY2(at, "the link is on screen");
    // linkAt works in the text item's own coordinates and mouse events in those of the window, so
    // the point is mapped to the scene first.
    QTest::mouseClick(renderer.window(), Qt::LeftButton, {}, text->mapToScene(*at).toPoint());
    QTRY_COMPARE(desktop.openedURLs, QList<QUrl>{QUrl(address)});
}

void TestWebViews::linkActivationTable_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("opened");
    QTest::newRow("https") << "https://example.org/a?b=1" << true;
    QTest::newRow("http") << "http://example.org" << true;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("own scheme") << "tessivane://auth?x=1" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("smb") << "smb://host/share" << false;
    QTest::newRow("empty") << "" << false;
}

void TestWebViews::linkActivationTable()
{
    QFETCH(QString, link);
    QFETCH(bool, opened);
    MarkdownWebViewCoordinator coordinator;
    RecordingDesktop desktop;
    coordinator.setURLOpening(&desktop);
    QCOMPARE(coordinator.linkActivated(link), opened);
    // Checked apart from the return value: a refused link must answer false and also leave the
    // recorder empty.
    QCOMPARE(desktop.openedURLs.size(), opened ? 1 : 0);
    if (opened)
        QCOMPARE(desktop.openedURLs.constFirst(), QUrl(link));
}

void TestWebViews::logoFromLocalSvgOrFallback_data()
{
    QTest::addColumn<QUrl>("svgURL");
    QTest::addColumn<bool>("showsLogo");
    QTest::newRow("local file") << QUrl::fromLocalFile(kIcon) << true;
    QTest::newRow("absolute path") << QUrl(kIcon) << true;
    QTest::newRow("resource") << QUrl(QStringLiteral("qrc:/Tessivane/ui/icons/sparkles.svg")) << true;
    // Only SVG is drawn: other pictures, also under an SVG name, are not decoded.
    QTest::newRow("png") << QUrl::fromLocalFile(m_files.filePath(QStringLiteral("logo.png"))) << false;
    // Holds the same bytes as logo.png, so the content has to decide and not the file name.
    QTest::newRow("png named svg") << QUrl::fromLocalFile(m_files.filePath(QStringLiteral("png-inside.svg"))) << false;
    // Never resolved against whatever folder the application was started in.
    QTest::newRow("relative path") << QUrl(QStringLiteral("sparkles.svg")) << false;
    // From the icons folder, which the test makes the current one, this leads back to the same
    // sparkles.svg, so it would show a logo if it were resolved.
    QTest::newRow("relative upwards") << QUrl(QStringLiteral("../icons/sparkles.svg")) << false;
    QTest::newRow("remote") << QUrl(QStringLiteral("https://example.org/logo.svg")) << false;
    QTest::newRow("missing") << QUrl::fromLocalFile(QStringLiteral("/nonexistent/logo.svg")) << false;
    QTest::newRow("none") << QUrl() << false;
}

void TestWebViews::logoFromLocalSvgOrFallback()
{
    QFETCH(QUrl, svgURL);
    QFETCH(bool, showsLogo);
    // Where a relative address would find a logo if it were resolved.
    const QString startedIn = QDir::currentPath();
    QVERIFY(QDir::setCurrent(QStringLiteral(TESSIVANE_SOURCE_DIR "/Tessivane/ui/icons")));
    // The current folder belongs to the whole process. The guard puts it back on each way out,
    // including the early return of a failed QVERIFY.
    const auto restore = qScopeGuard([&] { QDir::setCurrent(startedIn); });
    ScreenRenderer renderer;
    QQuickItem *view = renderer.show(QStringLiteral("MCPLogoSVGView"),
                                     {.size = {64, 64},
                                      .properties = {{QStringLiteral("svgURL"), svgURL},
                                                     {QStringLiteral("fallbackText"), QStringLiteral("GH")}}});
    QVERIFY(view);
    auto *coordinator = view->findChild<MCPLogoSVGViewCoordinator *>();
    QVERIFY(coordinator);
    // Not waited for: the coordinator settles at once whether there is a source, and an address it
    // refuses leaves the source empty.
    QCOMPARE(coordinator->source().isEmpty(), !showsLogo);
    QQuickItem *fallback = findText(view);
    QVERIFY(fallback);
    // Waited for, because the fallback text disappears only after the picture has loaded.
    QTRY_COMPARE(fallback->isVisible(), !showsLogo);
    QVERIFY(!renderer.save(QStringLiteral("mcp-logo-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-')).isEmpty());
}

// Decoding a logo never holds up the window: the picture arrives after the address.
void TestWebViews::logoLoadsOffTheGuiThread()
{
    // A file of its own, so no earlier test left it decoded in the cache.
    QFile icon(kIcon);
    QVERIFY(icon.open(QIODevice::ReadOnly));
    const QString fresh = writeFile(m_files, QStringLiteral("fresh.svg"), icon.readAll());
    QVERIFY(!fresh.isEmpty());

    ScreenRenderer renderer;
    QQuickItem *view = renderer.show(QStringLiteral("MCPLogoSVGView"),
                                     {.size = {64, 64}, .properties = {{QStringLiteral("fallbackText"), QStringLiteral("GH")}}});
    QVERIFY(view);
    QQuickItem *image = findImage(view);
    QVERIFY(image);
    view->setProperty("svgURL", QUrl::fromLocalFile(fresh));
    // The event loop has not run since the address was set. Were the decoding done in place, the
    // status would already be Ready.
    QCOMPARE(image->property("status").toInt(), 2); // Image.Loading
    QVERIFY(findText(view)->isVisible());
    QTRY_COMPARE(image->property("status").toInt(), 1); // Image.Ready
    QTRY_VERIFY(!findText(view)->isVisible());
}

void TestWebViews::logoSizeIsCapped_data()
{
    QTest::addColumn<QSizeF>("size");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("largest");
    // A side of zero gives no size to decode for, and 512 applies instead of the logo's own 4000.
    QTest::newRow("no size") << QSizeF(0, 0) << "huge.svg" << 512;
    QTest::newRow("no width") << QSizeF(0, 64) << "huge.svg" << 512;
    QTest::newRow("very large view") << QSizeF(3000, 3000) << "huge.svg" << 512;
    QTest::newRow("small view") << QSizeF(48, 48) << "huge.svg" << 48;
}

// However the view is sized, the logo is decoded at most 512 pixels a side.
void TestWebViews::logoSizeIsCapped()
{
    QFETCH(QSizeF, size);
    QFETCH(QString, file);
    QFETCH(int, largest);
    ScreenRenderer renderer;
    QQuickItem *view = renderer.show(QStringLiteral("MCPLogoSVGView"), {.size = {64, 64}});
    QVERIFY(view);
    // Resized before the address is set, so loading starts with the size of the row and not with
    // 64 x 64.
    view->setSize(size);
    view->setProperty("svgURL", QUrl::fromLocalFile(m_files.filePath(file)));
    QQuickItem *image = findImage(view);
    QVERIFY(image);
    // Until loading starts the status is Null, which would pass the next check as well, so the
    // load gets time to begin.
    QTest::qWait(300);
    QTRY_VERIFY(image->property("status").toInt() != 2);
    // An Image takes its implicit size from the loaded picture, which makes the decoded size
    // visible from outside.
    QVERIFY2(image->implicitWidth() <= largest && image->implicitHeight() <= largest,
             qPrintable(QStringLiteral("decoded at %1 x %2").arg(image->implicitWidth()).arg(image->implicitHeight())));
}

QTEST_MAIN(TestWebViews)
#include "tst_WebViews.moc"
