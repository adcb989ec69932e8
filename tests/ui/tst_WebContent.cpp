/*
 * Checks how untrusted text and addresses are turned into something a view may show or open.
 * Markdown takes two routes: into a script call, which is run in node to see what the page would
 * receive, and into HTML, which is read back through a QTextDocument so that the visible text and
 * links are judged as well as the markup. The other tests cover which navigations stay in the
 * page, which go to an outside program and which are dropped, and which logo addresses are
 * accepted. Each test builds its own input and shares no state with the others.
 */
#include "Tessivane/ui/WebContent.h"

#include "support/TestSupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

using namespace tessivane;
using namespace tessivane::webcontent;

class TestWebContent : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void escaping_data();
    void escaping();
    void emptyMarkdownScript();
    void pageReceivesTheExactText_data();
    void pageReceivesTheExactText();
    void linkPolicy_data();
    void linkPolicy();
    void markdownHasNoHtmlAndNoRemoteImages();
    void markdownLinksTakeTheBrandColour();
    void imagesBecomeLinks_data();
    void imagesBecomeLinks();
    void longMarkdownIsCut_data();
    void longMarkdownIsCut();
    void logoSourceIsLocalOnly();
};

void TestWebContent::escaping_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("plain") << "# Title" << "# Title";
    QTest::newRow("backslash") << R"(a\b)" << R"(a\\b)";
    QTest::newRow("backtick") << "`code`" << R"(\`code\`)";
    // Only the dollar needs a backslash: without a live dollar sign the brace starts no
    // interpolation.
    QTest::newRow("dollar brace") << "${x}" << R"(\${x})";
    // Backslashes first: the ones added for the backtick and dollar stay single.
    QTest::newRow("backslash before backtick") << R"(\`)" << R"(\\\`)";
    // Input is a backslash and a dollar. Doubling the backslash first and then escaping the dollar
    // gives three backslashes and the dollar, which reads back as the input. In the other order
    // the added backslash would be doubled too, giving four and leaving the dollar live.
    QTest::newRow("backslash before dollar") << R"(\$)" << R"(\\\$)";
    QTest::newRow("empty") << "" << "";
}

void TestWebContent::escaping()
{
    QFETCH(QString, text);
    QFETCH(QString, escaped);
    QCOMPARE(escapeForTemplateLiteral(text), escaped);
}

void TestWebContent::emptyMarkdownScript()
{
    // A null string still produces a complete call with an empty literal as its argument.
    QCOMPARE(renderMarkdownScript(QString()), QStringLiteral("renderMarkdown(``);"));
}

void TestWebContent::pageReceivesTheExactText_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::newRow("empty") << "";
    QTest::newRow("backslash before backtick") << R"(a \` b)";
    // If the interpolation were evaluated, node would exit with code 3; the row that closes the
    // call would give 4. The exit code thus tells which text was run as code.
    QTest::newRow("interpolation") << "cost: ${process.exit(3)} and $100";
    QTest::newRow("escapes stay text") << R"(\n \t \u0041 \x41 \\ \)";
    // A lone backslash at the end would escape the closing backtick and leave the literal open.
    QTest::newRow("trailing backslash") << "end\\";
    QTest::newRow("fenced code") << "```js\nconst a = `x${1}`;\n```\n";
    QTest::newRow("closing the call") << "`); process.exit(4); (`";
    // U+2028 is a line terminator in JavaScript, as the newline is; a template literal may span
    // lines, so both must arrive unchanged.
    QTest::newRow("lines and unicode") << QString::fromUtf8("line\nнова \U0001F525\u2028end");
}

void TestWebContent::pageReceivesTheExactText()
{
    QFETCH(QString, markdown);
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    QVERIFY2(!node.isEmpty(), "node is needed to run the generated script");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The page's function writes what it received as JSON, so nothing is lost on the way back.
    const QString page =
        QStringLiteral("function renderMarkdown(text) { process.stdout.write(JSON.stringify({text})); }\n")
        + renderMarkdownScript(markdown) + QLatin1Char('\n');
    QFile file(dir.filePath(QStringLiteral("page.js")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(page.toUtf8());
    // Closing flushes the buffered text to disk, so node reads the whole script.
    file.close();

    QProcess process;
    // The file name is passed as a separate argument with no shell between, so a temporary path
    // with spaces needs no quoting.
    process.start(node, {file.fileName()});
    QVERIFY(process.waitForFinished(30000));
    // An exit code means something only after a normal exit, so a crash is ruled out first. The
    // wait above already fails if node does not start or runs for over 30 seconds.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
    const QJsonDocument received = QJsonDocument::fromJson(process.readAllStandardOutput());
    QCOMPARE(received[QStringLiteral("text")].toString(), markdown);
}

// A clicked link with an address does not load in the page: http and https with a host are opened
// outside, the other schemes and relative links are dropped. Clicks without an address and
// navigations that are not clicks go ahead in the page, and nothing is opened for them.
void TestWebContent::linkPolicy_data()
{
    QTest::addColumn<bool>("clicked");
    QTest::addColumn<QString>("url"); // "<none>" for a request without an address
    QTest::addColumn<bool>("allow");
    QTest::addColumn<QString>("opened");

    const QString none = QStringLiteral("<none>");
    QTest::newRow("clicked https") << true << "https://example.org/docs?a=1#b" << false << "https://example.org/docs?a=1#b";
    QTest::newRow("clicked http") << true << "http://example.org" << false << "http://example.org";
    // QUrl lowercases the scheme when it parses, which is why the expected address differs from
    // the text clicked.
    QTest::newRow("clicked HTTPS upper case") << true << "HTTPS://example.org/" << false << "https://example.org/";
    QTest::newRow("clicked file") << true << "file:///etc/passwd" << false << "";
    QTest::newRow("clicked own scheme") << true << "tessivane://auth?code=1" << false << "";
    QTest::newRow("clicked javascript") << true << "javascript:alert(1)" << false << "";
    QTest::newRow("clicked smb") << true << "smb://server/share" << false << "";
    QTest::newRow("clicked mailto") << true << "mailto:a@example.org" << false << "";
    // The scheme alone is not enough: with no host there is no site to open.
    QTest::newRow("clicked http without host") << true << "http:relative" << false << "";
    QTest::newRow("clicked relative") << true << "docs/readme.md" << false << "";
    QTest::newRow("clicked without address") << true << none << true << "";
    QTest::newRow("clicked empty address") << true << "" << true << "";
    QTest::newRow("first load") << false << "about:blank" << true << "";
    // The same kind of address is refused when clicked, so the type of navigation decides here and
    // not the URL.
    QTest::newRow("other navigation to the web") << false << "https://example.org" << true << "";
    QTest::newRow("other navigation without address") << false << none << true << "";
}

void TestWebContent::linkPolicy()
{
    QFETCH(bool, clicked);
    QFETCH(QString, url);
    QFETCH(bool, allow);
    QFETCH(QString, opened);

    // Keeps two cases apart: the marker becomes no address at all, while an empty string becomes a
    // QUrl that is present but empty.
    const std::optional<QUrl> address = url == QLatin1String("<none>") ? std::nullopt : std::optional(QUrl(url));
    const NavigationDecision decision =
        decideNavigation(clicked ? NavigationType::LinkActivated : NavigationType::Other, address);
    QCOMPARE(decision.policy == NavigationPolicy::Allow, allow);
    // An empty expected address stands for nothing to open, so the optional itself must be empty
    // and not hold an empty URL.
    QCOMPARE(decision.open.has_value(), !opened.isEmpty());
    if (decision.open)
        QCOMPARE(decision.open->toString(), opened);
}

void TestWebContent::markdownHasNoHtmlAndNoRemoteImages()
{
    const QString html = markdownToHtml(
        QStringLiteral("# Notes\n\n<img src=\"https://tracker.example/p.png\"> <b>bold?</b>\n\n"
                       "![logo](https://cdn.example/logo.png) and **strong**\n\n<script>alert(1)</script>\n"),
        QStringLiteral("#2aabee"));
    // Looks for real tags only: raw HTML shown as text has its angle bracket written as an entity
    // and does not match. The check ignores case because HTML tag names do.
    QVERIFY2(!html.contains(QLatin1String("<img"), Qt::CaseInsensitive), qPrintable(html));
    QVERIFY(!html.contains(QLatin1String("<script"), Qt::CaseInsensitive));
    QVERIFY(!html.contains(QLatin1String("<b>")));
    // Raw HTML shows as its text; the image as a link to its address.
    QTextDocument rendered;
    // Parsing the HTML again turns entities back into characters, so the checks below see what a
    // reader would see.
    rendered.setHtml(html);
    const QString text = rendered.toPlainText();
    QVERIFY2(text.contains(QLatin1String("<b>bold?</b>")), qPrintable(text));
    QVERIFY(text.contains(QLatin1String("https://cdn.example/logo.png")));
    QVERIFY(html.contains(QLatin1String("href=\"https://cdn.example/logo.png\"")));
    // Bold set by Markdown itself comes out as a font-weight style, so it survives although the b
    // tag typed in the source does not.
    QVERIFY(html.contains(QLatin1String("font-weight")));
}

void TestWebContent::markdownLinksTakeTheBrandColour()
{
    const QString html = markdownToHtml(QStringLiteral("See [the docs](https://example.org/docs)."),
                                        QStringLiteral("#2aabee"));
    QVERIFY2(html.contains(QLatin1String("href=\"https://example.org/docs\"")), qPrintable(html));
    QVERIFY2(html.contains(QLatin1String("#2aabee")), qPrintable(html));
}

namespace {

// The links of rendered rich text, as "text -> address", in reading order.
QStringList linksOf(const QString &html)
{
    QTextDocument document;
    document.setHtml(html);
    QStringList links;
    QString text;
    QString href;
    // Ends the current run: it is recorded if it had an address and dropped if it was plain text.
    // Both strings are cleared so that nothing leaks into the next run.
    auto flush = [&] {
        if (!href.isEmpty())
            links.append(text + QStringLiteral(" -> ") + href);
        text.clear();
        href.clear();
    };
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            // Text outside an anchor gets an empty address, so it separates two links. In an image
            // followed by docs, the word between them closes the first link and is then dropped.
            const QString fragmentHref = fragment.charFormat().isAnchor() ? fragment.charFormat().anchorHref() : QString();
            // Formatting may split one link into several fragments. They stay together while the
            // address is the same, so "see ", "ci" and " here" become one entry. The flush must
            // come before href changes, because it records the old address.
            if (fragmentHref != href)
                flush();
            href = fragmentHref;
            text += fragment.text();
        }
        // Records a link that runs to the end of the block and keeps links in neighbouring
        // paragraphs from joining.
        flush();
    }
    return links;
}

} // namespace

void TestWebContent::imagesBecomeLinks_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QStringList>("links");
    // An image outside a link is named by its address, not by its alternative text.
    QTest::newRow("image alone")
        << "![logo](https://cdn.example/logo.png)"
        << QStringList{"https://cdn.example/logo.png -> https://cdn.example/logo.png"};
    // A badge keeps going where its link says, named by its text.
    QTest::newRow("badge in a link")
        << "[![build passing](https://img.example/ci.svg)](https://example.org/ci)"
        << QStringList{"build passing -> https://example.org/ci"};
    // One image address appears three times here, and the outcome depends on whether each
    // occurrence sits in a link. Replacing by address alone would treat all three alike.
    QTest::newRow("same badge twice, two links")
        << "[![ci](https://img.example/ci.svg)](https://example.org/a) ![ci](https://img.example/ci.svg) [![ci](https://img.example/ci.svg)](https://example.org/b)"
        << QStringList{"ci -> https://example.org/a", "https://img.example/ci.svg -> https://img.example/ci.svg", "ci -> https://example.org/b"};
    QTest::newRow("image then a link")
        << "![logo](https://cdn.example/logo.png) and [docs](https://example.org/docs)"
        << QStringList{"https://cdn.example/logo.png -> https://cdn.example/logo.png", "docs -> https://example.org/docs"};
    QTest::newRow("two badges")
        << "[![ci](https://img.example/ci.svg)](https://example.org/ci) [![npm](https://img.example/npm.svg)](https://example.org/npm)"
        << QStringList{"ci -> https://example.org/ci", "npm -> https://example.org/npm"};
    // The alternative text must land between the words around it and carry the same address, so
    // that the whole phrase stays a single link.
    QTest::newRow("words and a badge in a link")
        << "[see ![ci](https://img.example/ci.svg) here](https://example.org/ci)"
        << QStringList{"see ci here -> https://example.org/ci"};
}

void TestWebContent::imagesBecomeLinks()
{
    QFETCH(QString, markdown);
    QFETCH(QStringList, links);
    const QString html = markdownToHtml(markdown, QStringLiteral("#2aabee"));
    QVERIFY(!html.contains(QLatin1String("<img"), Qt::CaseInsensitive));
    QCOMPARE(linksOf(html), links);
}

void TestWebContent::longMarkdownIsCut_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<bool>("cut");
    QTest::addColumn<QString>("lastShown"); // what the shown text ends with, before any note

    QString lines;
    // Three times the limit leaves far more text than can be shown, so the cut must fall in the
    // middle of the lines.
    for (int i = 0; lines.size() < 3 * kMarkdownShownLimit; ++i)
        lines += QStringLiteral("Line %1 of a very long file\n\n").arg(i);
    // Cut after the last whole line that fits.
    const QString fits = lines.left(kMarkdownShownLimit);
    const QString lastLine = fits.left(fits.lastIndexOf(QLatin1Char('\n'))).trimmed().section(QLatin1Char('\n'), -1);
    QTest::newRow("many lines") << lines << true << lastLine;

    // No line breaks and characters of two code units: cut between characters.
    QString emoji;
    while (emoji.size() < kMarkdownShownLimit + 11)
        emoji += QString::fromUtf8("\U0001F525");
    // With x at index 0 the pairs start at odd indexes, so an even number of units ends in half a
    // pair: 8 units hold x, three pairs and one half of the fourth.
    emoji.insert(0, QLatin1Char('x')); // so the limit falls inside a pair
    QTest::newRow("one line of emoji") << emoji << true << QString::fromUtf8("\U0001F525");

    QTest::newRow("short") << QStringLiteral("# Short\n\nAll of it.") << false << QStringLiteral("All of it.");
    // The closing b is the last character allowed, so seeing "ab" at the end proves that text of
    // exactly the limit is shown whole and without a note.
    const QString exact = QString(kMarkdownShownLimit - 1, QLatin1Char('a')) + QLatin1Char('b');
    QTest::newRow("exactly the limit") << exact << false << QStringLiteral("ab");
}

// A huge file shows its beginning and says that the rest was left out.
void TestWebContent::longMarkdownIsCut()
{
    QFETCH(QString, markdown);
    QFETCH(bool, cut);
    QFETCH(QString, lastShown);
    QTextDocument rendered;
    rendered.setHtml(markdownToHtml(markdown, QStringLiteral("#2aabee")));
    QString text = rendered.toPlainText();
    // A character cut in half leaves a lone surrogate, which can surface as the replacement
    // character.
    QVERIFY(!text.contains(QChar(QChar::ReplacementCharacter)));
    // The limit applies to the Markdown; the extra 200 leave room for the note and for line breaks
    // added in rendering.
    QVERIFY(text.size() <= kMarkdownShownLimit + 200);
    const QString note = markdownCutNote();
    // Checked both ways: the note must be there when text was cut and absent when it was not. It
    // is compared with rendered text, so its wording has to pass through the conversion unchanged.
    QCOMPARE(text.endsWith(note), cut);
    // The note is removed first, so that what remains ends with the last line or character shown.
    if (cut)
        text.chop(note.size());
    QVERIFY2(text.trimmed().endsWith(lastShown), qPrintable(text.right(80)));
}

void TestWebContent::logoSourceIsLocalOnly()
{
    QTemporaryDir dir;
    const QString svg = dir.filePath(QStringLiteral("logo.svg"));
    QFile file(svg);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>)");
    // The file must exist on disk before the lookups below, as a missing one is refused.
    file.close();

    QCOMPARE(localSvgSource(QUrl::fromLocalFile(svg)), QUrl::fromLocalFile(svg));
    // A plain path has no scheme, yet it is accepted and comes back as a file URL, the same result
    // as the line above.
    QCOMPARE(localSvgSource(QUrl(svg)), QUrl::fromLocalFile(svg));
    QCOMPARE(localSvgSource(QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing.svg")))), QUrl());
    // A directory exists and is local but is not a file, so it is refused as well. A refusal is an
    // empty QUrl in each of these cases.
    QCOMPARE(localSvgSource(QUrl::fromLocalFile(dir.path())), QUrl());
    QCOMPARE(localSvgSource(QUrl(QStringLiteral("https://example.org/logo.svg"))), QUrl());
    QCOMPARE(localSvgSource(QUrl()), QUrl());
}

// The tests parse rich text and read it back but draw nothing, so an application object without a
// GUI is used.
QTEST_GUILESS_MAIN(TestWebContent)
#include "tst_WebContent.moc"
