// The Markdown and logo views as screens show them (see ScreenRenderer).
#include "Tessivane/ui/WebViewCoordinators.h"

#include "support/RecordingDesktop.h"
#include "support/ScreenRenderer.h"

#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

using namespace tessivane;
using tessivane::test::RecordingDesktop;
using tessivane::test::ScreenRenderer;

namespace {

const QString kSample = QStringLiteral(
    "# Weather server\n\n"
    "Gives the agent **today's forecast** and `alerts` for a place.\n\n"
    "- Set `WEATHER_KEY` first\n"
    "- Read [the setup guide](https://example.org/weather/setup)\n\n"
    "```sh\nnpx weather-mcp --port 3000\n```\n\n"
    "![banner](https://tracker.example/banner.png) <b>raw html</b> and [local](file:///etc/passwd)\n");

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

} // namespace

class TestWebViews : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QQuickStyle::setStyle(QStringLiteral("Basic")); }
    void markdownRendersWithoutFetching();
    void clickedLinkGoesToTheBrowser();
    void linkActivationTable_data();
    void linkActivationTable();
    void logoFromLocalSvgOrFallback_data();
    void logoFromLocalSvgOrFallback();
};

void TestWebViews::markdownRendersWithoutFetching()
{
    ScreenRenderer renderer;
    QQuickItem *view = renderer.show(QStringLiteral("MarkdownWebView"),
                                     {.size = {480, 320}, .properties = {{QStringLiteral("markdown"), kSample}}});
    QVERIFY(view);
    auto *coordinator = view->findChild<MarkdownWebViewCoordinator *>();
    QVERIFY(coordinator);
    QCOMPARE(coordinator->pendingMarkdown(), kSample);
    QVERIFY(!coordinator->html().contains(QLatin1String("<img")));
    QVERIFY(coordinator->html().contains(QLatin1String("#2aabee")));
    QVERIFY(!renderer.save(QStringLiteral("markdown-view")).isEmpty());
    QVERIFY(view->implicitHeight() > 100);

    // A new text renders at once.
    view->setProperty("markdown", QStringLiteral("Just *one* line."));
    QCOMPARE(coordinator->pendingMarkdown(), QStringLiteral("Just *one* line."));
    QVERIFY(coordinator->html().contains(QLatin1String("one")));
    view->setProperty("markdown", QStringLiteral("[a link](https://example.org)"));
    view->setProperty("brandColor", 0xe53935);
    QVERIFY(coordinator->html().contains(QLatin1String("#e53935")));
}

void TestWebViews::clickedLinkGoesToTheBrowser()
{
    ScreenRenderer renderer;
    QQuickItem *view = renderer.show(QStringLiteral("MarkdownWebView"),
                                     {.size = {480, 320}, .properties = {{QStringLiteral("markdown"), kSample}}});
    QVERIFY(view);
    auto *coordinator = view->findChild<MarkdownWebViewCoordinator *>();
    QVERIFY(coordinator);
    RecordingDesktop desktop;
    coordinator->setURLOpening(&desktop);

    // Find the guide's link on screen and click it as a user would.
    QQuickItem *text = findText(view);
    QVERIFY(text);
    std::optional<QPointF> at;
    for (int y = 0; y < int(text->height()) && !at; y += 2) {
        for (int x = 0; x < int(text->width()) && !at; x += 2) {
            QString link;
            QMetaObject::invokeMethod(text, "linkAt", Q_RETURN_ARG(QString, link), Q_ARG(qreal, x), Q_ARG(qreal, y));
            if (link == QLatin1String("https://example.org/weather/setup"))
                at = QPointF(x, y);
        }
    }
    QVERIFY2(at, "the guide's link is on screen");
    QTest::mouseClick(renderer.window(), Qt::LeftButton, {}, text->mapToScene(*at).toPoint());
    QTRY_COMPARE(desktop.openedURLs, QList<QUrl>{QUrl(QStringLiteral("https://example.org/weather/setup"))});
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
    QCOMPARE(desktop.openedURLs.size(), opened ? 1 : 0);
    if (opened)
        QCOMPARE(desktop.openedURLs.constFirst(), QUrl(link));
}

void TestWebViews::logoFromLocalSvgOrFallback_data()
{
    QTest::addColumn<QUrl>("svgURL");
    QTest::addColumn<bool>("showsLogo");
    QTest::newRow("local file") << QUrl::fromLocalFile(QStringLiteral(TESSIVANE_SOURCE_DIR "/Tessivane/ui/icons/sparkles.svg")) << true;
    QTest::newRow("remote") << QUrl(QStringLiteral("https://example.org/logo.svg")) << false;
    QTest::newRow("missing") << QUrl::fromLocalFile(QStringLiteral("/nonexistent/logo.svg")) << false;
    QTest::newRow("none") << QUrl() << false;
}

void TestWebViews::logoFromLocalSvgOrFallback()
{
    QFETCH(QUrl, svgURL);
    QFETCH(bool, showsLogo);
    ScreenRenderer renderer;
    QQuickItem *view = renderer.show(QStringLiteral("MCPLogoSVGView"),
                                     {.size = {64, 64},
                                      .properties = {{QStringLiteral("svgURL"), svgURL},
                                                     {QStringLiteral("fallbackText"), QStringLiteral("GH")}}});
    QVERIFY(view);
    auto *coordinator = view->findChild<MCPLogoSVGViewCoordinator *>();
    QVERIFY(coordinator);
    QCOMPARE(coordinator->source().isEmpty(), !showsLogo);
    QQuickItem *fallback = findText(view);
    QVERIFY(fallback);
    QTRY_COMPARE(fallback->isVisible(), !showsLogo);
    QVERIFY(!renderer.save(QStringLiteral("mcp-logo-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-')).isEmpty());
}

QTEST_MAIN(TestWebViews)
#include "tst_WebViews.moc"
