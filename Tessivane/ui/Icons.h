#pragma once

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <QStringList>

namespace tessivane {

// Our own SVG icon set: one file per symbol name the screens use
// (ui/icons/<name>.svg, for example "checkmark.seal.fill"), drawn in one colour and
// tinted when rendered. QML shows them through the Icon component.
namespace Icons {

inline constexpr auto kProviderId = "icon";
// No icon is drawn larger than this a side, whatever the zoom asks.
inline constexpr int kMaximumSide = 1024;

// The resource path of a symbol's file; empty when the set has no such symbol.
QString filePath(const QString &name);
// Every symbol name the set holds, sorted.
QStringList names();
// The symbol drawn at `size` pixels in `color`; a null image for an unknown name
// or an empty size.
QImage render(const QString &name, QSize size, const QColor &color);

} // namespace Icons

// Serves image://icon/<name>/<rrggbb or aarrggbb>: the symbol tinted in that colour.
class IconImageProvider : public QQuickImageProvider {
public:
    IconImageProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace tessivane
