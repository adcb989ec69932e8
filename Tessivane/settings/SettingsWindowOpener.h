#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

class QQmlEngine;
class QQuickWindow;

namespace tessivane {

class SettingsViewModel;

// Opens the settings window: made on the first open, then shown again and
// brought to the front. Closing only hides it, so its view model (and the
// readiness checks it started) live on. The app calls open() from its menu and
// from the start error banner.
class SettingsWindowOpener : public QObject {
    Q_OBJECT
public:
    SettingsWindowOpener(QQmlEngine &engine, SettingsViewModel &viewModel, QObject *parent = nullptr);
    ~SettingsWindowOpener() override;

    // False when the window could not be made (the QML errors are logged).
    Q_INVOKABLE bool open();
    QQuickWindow *window() const { return m_window.get(); }

private:
    QPointer<QQmlEngine> m_engine;
    QPointer<SettingsViewModel> m_viewModel;
    std::unique_ptr<QQuickWindow> m_window;
};

} // namespace tessivane
