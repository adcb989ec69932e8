#include "Tessivane/ui/WebContent.h"

#include <QFileInfo>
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

QString markdownToHtml(const QString &markdown, const QString &linkColor)
{
    QTextDocument document;
    document.setMarkdown(markdown, QTextDocument::MarkdownFeatures(
                                       QTextDocument::MarkdownDialectGitHub | QTextDocument::MarkdownNoHTML));

    struct Image {
        int position;
        int length;
        QString address;
    };
    QList<Image> images;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.isValid() && fragment.charFormat().isImageFormat())
                images.append({fragment.position(), fragment.length(),
                               fragment.charFormat().toImageFormat().name()});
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
        cursor.insertText(it->address, format);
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

QUrl localSvgSource(const QUrl &url)
{
    if (url.isEmpty())
        return {};
    if (url.scheme() == QLatin1String("qrc"))
        return QFileInfo::exists(QLatin1Char(':') + url.path()) ? url : QUrl();
    if (url.isLocalFile() || url.scheme().isEmpty()) {
        const QString path = url.isLocalFile() ? url.toLocalFile() : url.path();
        const QFileInfo info(path);
        return info.isFile() && info.isReadable() ? QUrl::fromLocalFile(info.absoluteFilePath()) : QUrl();
    }
    return {};
}

} // namespace tessivane::webcontent
