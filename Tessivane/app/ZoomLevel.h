#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tessivane {

// The main window's zoom: the three zoom commands over a level kept in QSettings
// under "zoomLevel" (1.0 when never stored). The main window's content carries it
// as its UIScale. Each command applies only its own bound, and sums are stored as
// computed (1.0 + 0.1 + 0.1 is 1.2000000000000002), so a level written by hand
// outside 0.8...2.0 is used as it stands until a command moves it.
class ZoomLevel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application owns the zoom level")
    Q_PROPERTY(double level READ level NOTIFY levelChanged FINAL)

public:
    static constexpr auto kSettingsKey = "zoomLevel";
    static constexpr double kStep = 0.1;
    static constexpr double kMaximum = 2.0;
    static constexpr double kMinimum = 0.8;
    static constexpr double kActualSize = 1.0;

    explicit ZoomLevel(QObject *parent = nullptr);

    double level() const { return m_level; }

    // The arithmetic of each command, from a level to the next.
    static double zoomedIn(double level);
    static double zoomedOut(double level);

    Q_INVOKABLE void zoomIn();
    Q_INVOKABLE void zoomOut();
    Q_INVOKABLE void actualSize();

Q_SIGNALS:
    void levelChanged();

private:
    void store(double level);

    double m_level = kActualSize;
};

} // namespace tessivane
