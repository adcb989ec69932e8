/*
 * Creates the settings window from a small inline QML component on the first open() and keeps it
 * for later calls. Each call shows, raises and activates it, and tells the view model only when
 * the window was hidden before.
 */
#include "Tessivane/settings/SettingsWindowOpener.h"

#include "Tessivane/settings/SettingsViewModel.h"

#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

namespace tessivane {

namespace {
Q_LOGGING_CATEGORY(lcSettingsWindow, "tessivane.settings.window")
}

SettingsWindowOpener::SettingsWindowOpener(QQmlEngine &engine, SettingsViewModel &viewModel, QObject *parent)
    : QObject(parent)
    , m_engine(&engine)
    , m_viewModel(&viewModel)
{
}

// Defined here because the header only forward-declares QQuickWindow, and unique_ptr needs the
// full type to delete it.
SettingsWindowOpener::~SettingsWindowOpener() = default;

bool SettingsWindowOpener::open()
{
    if (!m_window) {
        if (!m_engine || !m_viewModel)
            return false;
        QQmlComponent component(m_engine);
        component.setData("import Tessivane\nSettingsWindow {}\n", QUrl(QStringLiteral("qrc:/Tessivane/settings-window.qml")));
        QObject *object = component.isReady()
                              ? component.createWithInitialProperties(
                                    {{QStringLiteral("viewModel"), QVariant::fromValue<QObject *>(m_viewModel.data())}})
                              : nullptr;
        // The cast gives null both for a failed creation and for a root object that is not a
        // window; deleting a null object does nothing.
        auto *window = qobject_cast<QQuickWindow *>(object);
        if (!window) {
            qCWarning(lcSettingsWindow).noquote() << "the settings window did not load:" << component.errorString();
            delete object;
            return false;
        }
        m_window.reset(window);
    }
    // Shown anew (not merely brought to the front): back to General, and the visit recorded.
    const bool wasVisible = m_window->isVisible();
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
    // Visibility was read before show(), which would otherwise make it true on each call.
    if (!wasVisible && m_viewModel)
        m_viewModel->windowShown();
    return true;
}

} // namespace tessivane
