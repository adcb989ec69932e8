#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace tessivane {

class URLOpening;

// Behind MarkdownWebView.qml: turns the Markdown into rich text without raw HTML
// or fetched images, and sends clicked web links to the desktop's browser instead
// of following them.
class MarkdownWebViewCoordinator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString pendingMarkdown READ pendingMarkdown WRITE setPendingMarkdown NOTIFY contentChanged FINAL)
    // 0xRRGGBB, the colour of links (an int, as QML has no unsigned type).
    Q_PROPERTY(int brandColor READ brandColor WRITE setBrandColor NOTIFY contentChanged FINAL)
    Q_PROPERTY(QString html READ html NOTIFY contentChanged FINAL)

public:
    explicit MarkdownWebViewCoordinator(QObject *parent = nullptr);

    QString pendingMarkdown() const { return m_pendingMarkdown; }
    void setPendingMarkdown(const QString &markdown);
    int brandColor() const { return int(m_brandColor); }
    void setBrandColor(int rgb);
    QString html() const { return m_html; }

    // Where web links go: the desktop's browser unless a test records them.
    void setURLOpening(URLOpening *opener) { m_opener = opener; }

    // A link in the text was clicked. True when it was handed to the browser.
    Q_INVOKABLE bool linkActivated(const QString &link);

Q_SIGNALS:
    void contentChanged();

private:
    void render();

    QString m_pendingMarkdown;
    uint m_brandColor = 0x2aabee;
    QString m_html;
    URLOpening *m_opener;
};

// Behind MCPLogoSVGView.qml: the logo is shown only from a local SVG file or our
// resources; any other address, or a file that is not there, gives the fallback.
class MCPLogoSVGViewCoordinator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl svgURL READ svgURL WRITE setSvgURL NOTIFY svgURLChanged FINAL)
    Q_PROPERTY(QUrl source READ source NOTIFY svgURLChanged FINAL)

public:
    explicit MCPLogoSVGViewCoordinator(QObject *parent = nullptr);

    QUrl svgURL() const { return m_svgURL; }
    void setSvgURL(const QUrl &url);
    QUrl source() const { return m_source; }

Q_SIGNALS:
    void svgURLChanged();

private:
    QUrl m_svgURL;
    QUrl m_source;
};

} // namespace tessivane
