#include "Tessivane/ui/WebContent.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QList>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>

namespace tessivane::webcontent {

QString escapeForTemplateLiteral(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('`'), QStringLiteral("\\`"));
    escaped.replace(QLatin1Char('$'), QStringLiteral("\\$"));
    return escaped;
}

QString renderMarkdownScript(const QString &markdown)
{
    return QStringLiteral("renderMarkdown(`") + escapeForTemplateLiteral(markdown) + QStringLiteral("`);");
}

bool isOpenableLink(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

NavigationDecision decideNavigation(NavigationType type, const std::optional<QUrl> &url)
{
    if (type != NavigationType::LinkActivated || !url || url->isEmpty())
        return {NavigationPolicy::Allow, std::nullopt};
    if (!isOpenableLink(*url))
        return {NavigationPolicy::Cancel, std::nullopt};
    return {NavigationPolicy::Cancel, *url};
}

QString markdownCutNote()
{
    return QStringLiteral("This text is too long to show in full: only its beginning is shown.");
}

namespace {

// The beginning of a text that fits the limit: up to its last line break there,
// or, in one endless line, up to the limit without splitting a character.
QString shownPart(const QString &markdown)
{
    if (markdown.size() <= kMarkdownShownLimit)
        return markdown;
    qsizetype end = markdown.lastIndexOf(QLatin1Char('\n'), kMarkdownShownLimit - 1);
    if (end <= 0) {
        end = kMarkdownShownLimit;
        if (markdown.at(end - 1).isHighSurrogate())
            --end;
    }
    return markdown.left(end);
}

// For each image in the Markdown, in order, by its address: the address of the
// link it sits in, or an empty text. An image in a link is followed, before any
// other bracket, by the link's closing "](address".
QHash<QString, QStringList> imageLinks(const QString &markdown)
{
    static const QRegularExpression image(QStringLiteral(
        R"re(!\[(?:[^\]\\]|\\.)*\]\(\s*<?([^\s)>]*)>?(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)(?:[^\[\]\n]*\]\(\s*<?([^\s)>]*))?)re"));
    QHash<QString, QStringList> links;
    for (auto it = image.globalMatch(markdown); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        links[match.captured(1)].append(match.captured(2));
    }
    return links;
}

} // namespace

QString markdownToHtml(const QString &markdown, const QString &linkColor)
{
    const QString shown = shownPart(markdown);
    QTextDocument document;
    document.setMarkdown(shown, QTextDocument::MarkdownFeatures(
                                    QTextDocument::MarkdownDialectGitHub | QTextDocument::MarkdownNoHTML));
    if (shown.size() < markdown.size()) {
        QTextCursor cursor(&document);
        cursor.movePosition(QTextCursor::End);
        QTextCharFormat note;
        note.setFontItalic(true);
        note.setForeground(QColor(0x70, 0x75, 0x79));
        cursor.insertBlock(QTextBlockFormat(), note);
        cursor.insertText(markdownCutNote(), note);
    }

    struct Image {
        int position;
        int length;
        QString text;
        QString address;
    };
    QList<Image> images;
    QHash<QString, qsizetype> seen; // how many images of each address came before
    const QHash<QString, QStringList> linksAround = imageLinks(shown);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid() || !fragment.charFormat().isImageFormat())
                continue;
            const QTextImageFormat image = fragment.charFormat().toImageFormat();
            const QString address = image.name();
            // The text document forgets the link an image sits in; the text keeps it.
            const qsizetype index = seen[address]++;
            const QString link = linksAround.value(address).value(index);
            if (link.isEmpty()) {
                images.append({fragment.position(), fragment.length(), address, address});
            } else {
                // A badge: it still goes where its link says, named by its own text.
                const QString alt = image.property(QTextFormat::ImageAltText).toString().simplified();
                images.append({fragment.position(), fragment.length(), alt.isEmpty() ? link : alt, link});
            }
        }
    }
    // From the end, so earlier positions stay valid. A text item would fetch the
    // image itself, so it becomes a link the user may choose to open.
    for (auto it = images.crbegin(); it != images.crend(); ++it) {
        QTextCursor cursor(&document);
        cursor.setPosition(it->position);
        cursor.setPosition(it->position + it->length, QTextCursor::KeepAnchor);
        QTextCharFormat format;
        format.setAnchor(true);
        format.setAnchorHref(it->address);
        cursor.insertText(it->text, format);
    }

    const QColor colour(linkColor);
    if (colour.isValid()) {
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                if (!fragment.isValid() || !fragment.charFormat().isAnchor())
                    continue;
                QTextCursor cursor(&document);
                cursor.setPosition(fragment.position());
                cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
                QTextCharFormat format;
                format.setForeground(colour);
                cursor.mergeCharFormat(format);
            }
        }
    }
    QString html = document.toHtml();
    // The text item's own font applies, not the document's default one.
    static const QRegularExpression bodyStyle(QStringLiteral("<body style=\"[^\"]*\">"));
    html.replace(bodyStyle, QStringLiteral("<body>"));
    // Links are coloured, not underlined: a text item draws a list item's link
    // underline from the start of the line, under the bullet.
    html.replace(QStringLiteral("<a href="), QStringLiteral("<a style=\"text-decoration: none\" href="));
    return html;
}

namespace {

// What the file holds, not what it is called: only SVG is handed to the decoder.
bool isSvg(const QString &path)
{
    const QByteArray format = QImageReader::imageFormat(path);
    return format == "svg" || format == "svgz";
}

} // namespace

QUrl localSvgSource(const QUrl &url)
{
    if (url.isEmpty())
        return {};
    if (url.scheme() == QLatin1String("qrc")) {
        const QString path = QLatin1Char(':') + url.path();
        return QFileInfo::exists(path) && isSvg(path) ? url : QUrl();
    }
    if (url.isLocalFile() || url.scheme().isEmpty()) {
        const QString path = url.isLocalFile() ? url.toLocalFile() : url.path();
        // Never resolved against the folder the application happened to start in.
        if (!QDir::isAbsolutePath(path))
            return {};
        const QFileInfo info(path);
        return info.isFile() && info.isReadable() && isSvg(info.absoluteFilePath())
                   ? QUrl::fromLocalFile(info.absoluteFilePath())
                   : QUrl();
    }
    return {};
}

} // namespace tessivane::webcontent
