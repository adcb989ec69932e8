/*
 * Turns a symbol name into a tinted image. The image provider splits a request into name, colour
 * and size, and render() checks the name through filePath(), draws the SVG, then converts its
 * darkness into the opacity of the wanted colour. An unknown name or a file that does not parse
 * gives a null image from render(), which the provider replaces with a transparent one.
 */
#include "Tessivane/ui/Icons.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPainter>
#include <QSvgRenderer>

Q_LOGGING_CATEGORY(lcIcons, "tessivane.ui.icons")

namespace tessivane {

namespace {

const QString kIconFolder = QStringLiteral(":/Tessivane/ui/icons");

// Symbol names are dotted words; anything else never reaches the file system.
bool isSymbolName(const QString &name)
{
    // Together with the character test below, which admits no slash, this keeps a name inside the
    // icon folder: "checkmark.seal.fill" passes, "a..b" and "../a" do not.
    if (name.isEmpty() || name.startsWith(u'.') || name.endsWith(u'.') || name.contains(QStringLiteral("..")))
        return false;
    for (const QChar c : name) {
        if (!(c.isLower() || c.isDigit() || c == u'.'))
            return false;
    }
    return true;
}

} // namespace

QString Icons::filePath(const QString &name)
{
    if (!isSymbolName(name))
        return {};
    const QString path = kIconFolder + u'/' + name + QStringLiteral(".svg");
    return QFileInfo::exists(path) ? path : QString();
}

QStringList Icons::names()
{
    QStringList names;
    const auto files = QDir(kIconFolder).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name);
    for (const QString &file : files)
        names << file.chopped(4);
    return names;
}

QImage Icons::render(const QString &name, QSize size, const QColor &color)
{
    const QString path = filePath(name);
    if (path.isEmpty()) {
        qCWarning(lcIcons) << "no icon named" << name;
        return {};
    }
    if (size.isEmpty())
        return {};
    // A zoom level written by hand can ask for millions of pixels a side.
    size = size.boundedTo(QSize(kMaximumSide, kMaximumSide));
    QSvgRenderer svg(path);
    if (!svg.isValid()) {
        qCWarning(lcIcons) << "icon file does not parse:" << name;
        return {};
    }
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return {};
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Keep the drawing's aspect, centred.
    QSizeF drawn = svg.viewBoxF().size();
    // A square 24 by 24 view box in a 64 by 32 image scales to 32 by 32 and starts at x = 16, y =
    // 0.
    drawn.scale(QSizeF(size), Qt::KeepAspectRatio);
    const QRectF target((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2,
                        drawn.width(), drawn.height());
    svg.render(&painter, target);
    painter.end();
    // The files are drawn in black, with white marks cut out of the black (a check
    // in a disc): darkness is coverage, and the colour is the caller's.
    QImage tinted(size, QImage::Format_ARGB32);
    if (tinted.isNull())
        return {};
    const QRgb rgb = color.rgb();
    for (int y = 0; y < size.height(); ++y) {
        const auto *in = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        auto *out = reinterpret_cast<QRgb *>(tinted.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            // Premultiplied white at half opacity is stored as mid grey and would count as half
            // dark; undoing that gives white again, hence no coverage.
            const QRgb pixel = qUnpremultiply(in[x]);
            const int darkness = 255 - qGray(pixel);
            // An opaque grey of 128 has darkness 127; with a colour of alpha 128 the coverage is
            // 127 * 128 / 255 = 63.
            const int coverage = qAlpha(pixel) * darkness / 255 * color.alpha() / 255;
            out[x] = qRgba(qRed(rgb), qGreen(rgb), qBlue(rgb), coverage);
        }
    }
    return tinted.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

IconImageProvider::IconImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

QImage IconImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    // "checkmark.seal.fill/80ff0000" gives that name and a half-transparent red. Without a slash,
    // or with a colour that does not parse, the icon is black.
    const qsizetype slash = id.lastIndexOf(u'/');
    const QString name = slash < 0 ? id : id.left(slash);
    QColor color = Qt::black;
    if (slash >= 0) {
        const QColor parsed(u'#' + id.mid(slash + 1));
        if (parsed.isValid())
            color = parsed;
    }
    // Each side the request leaves unset, or not positive, becomes 32 on its own.
    const QSize wanted = QSize(requestedSize.width() > 0 ? requestedSize.width() : 32,
                               requestedSize.height() > 0 ? requestedSize.height() : 32)
                             .boundedTo(QSize(Icons::kMaximumSide, Icons::kMaximumSide));
    QImage image = Icons::render(name, wanted, color);
    // Qt Quick treats a null image as a failed load, so a blank one of the wanted size goes out
    // instead.
    if (image.isNull()) {
        image = QImage(wanted, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
    }
    if (size)
        *size = image.size();
    return image;
}

} // namespace tessivane
