#pragma once

#include <QFont>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessivane {

// The fonts the screens choose on purpose. "monospace" and the desktop's default
// resolve to whatever a machine happens to carry (Noto Sans Mono, Nimbus Mono,
// Droid Sans Fallback, ...), which changes how the console wraps and how code
// looks; the screens name these families instead, with fallbacks that Debian
// ships, so they look the same on every desktop.
class AppFonts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    // The family of code, console lines, paths and tokens.
    Q_PROPERTY(QString mono READ mono CONSTANT FINAL)

public:
    explicit AppFonts(QObject *parent = nullptr);

    // DejaVu Sans Mono; where it is missing, the first of its fallbacks found.
    static QString monoFamily();
    // The fallbacks, in order, registered as substitutes of monoFamily().
    static QStringList monoFallbacks();
    // A font of monoFamily() at a pixel size, fallbacks included.
    static QFont monoFont(int pixelSize);
    // Registers the fallbacks once; the QML engine's setup calls it.
    static void registerFallbacks();

    QString mono() const { return monoFamily(); }
};

} // namespace tessivane
