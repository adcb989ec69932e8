#pragma once

#include "Tessivane/agent/BotStartError.h"
#include "Tessivane/bot/BotConfig.h"
#include "Tessivane/dashboard/BotConsoleModel.h"
#include "Tessivane/dashboard/BotConsoleViewModel.h"
#include "Tessivane/dashboard/BotListModel.h"
#include "Tessivane/dashboard/ProfileFooterModel.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tessivane {

class AccountProfile;
class AnalyticsTracking;
class BotManager;
class FolderRevealing;
class Pasteboard;

// The dashboard: the bots in the sidebar, the selected bot's pane and every action
// of the screen. It owns only the selection and the pending delete; everything else
// is the manager's published state.
class DashboardViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application makes the dashboard's view model")

    Q_PROPERTY(tessivane::BotListModel *bots READ bots CONSTANT)
    Q_PROPERTY(int botCount READ botCount NOTIFY botsChanged)
    Q_PROPERTY(QString configuredText READ configuredText NOTIFY botsChanged)
    // The id the user selected; it stays stored when that bot goes.
    Q_PROPERTY(QString selectedBotId READ selectedBotId NOTIFY selectionChanged)
    // A bot is selected and still exists: its pane shows, else the welcome pane.
    Q_PROPERTY(bool hasSelectedBot READ hasSelectedBot NOTIFY selectionChanged)
    Q_PROPERTY(bool selectedIsRunning READ selectedIsRunning NOTIFY selectedStateChanged)
    Q_PROPERTY(tessivane::BotConsoleModel *console READ console CONSTANT)
    // The selected bot's console, made afresh each time the bot's pane comes into
    // view and kept while another bot is selected in its place; null while the
    // welcome pane shows.
    Q_PROPERTY(tessivane::BotConsoleViewModel *botConsole READ botConsole NOTIFY botConsoleChanged)
    // The selected bot's start error, for the banner.
    Q_PROPERTY(bool hasStartError READ hasStartError NOTIFY selectedStateChanged)
    Q_PROPERTY(QString startErrorTitle READ startErrorTitle NOTIFY selectedStateChanged)
    Q_PROPERTY(QString startErrorText READ startErrorText NOTIFY selectedStateChanged)
    Q_PROPERTY(bool startErrorOffersSettings READ startErrorOffersSettings NOTIFY selectedStateChanged)
    // The bot awaiting the delete confirmation; empty while no alert is up.
    Q_PROPERTY(QString confirmDelete READ confirmDelete NOTIFY confirmDeleteChanged)
    Q_PROPERTY(tessivane::ProfileFooterModel *footer READ footer CONSTANT)
    // Decorative loops (the header icon, the running pulses) rest when the desktop asks.
    Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY reduceMotionChanged)

public:
    DashboardViewModel(BotManager *manager, AnalyticsTracking &analytics, AccountProfile *account = nullptr,
                       QObject *parent = nullptr);
    ~DashboardViewModel() override;

    // What the console needs from the desktop and the maker of its settings form;
    // consoles made from now on get them.
    struct ConsoleServices {
        Pasteboard *pasteboard = nullptr;
        FolderRevealing *folders = nullptr;
        BotConsoleViewModel::SettingsFormFactory settingsForm;
    };
    void setConsoleServices(ConsoleServices services);

    static QString startErrorTitle(const BotStartError &error);

    BotListModel *bots() const { return m_bots; }
    int botCount() const;
    QString configuredText() const;
    QString selectedBotId() const { return m_selectedBotId; }
    bool hasSelectedBot() const { return selectedBot().has_value(); }
    std::optional<BotConfig> selectedBot() const;
    bool selectedIsRunning() const;
    BotConsoleModel *console() const { return m_console; }
    BotConsoleViewModel *botConsole() const { return m_botConsole; }
    bool hasStartError() const { return selectedStartError().has_value(); }
    std::optional<BotStartError> selectedStartError() const;
    QString startErrorTitle() const;
    QString startErrorText() const;
    bool startErrorOffersSettings() const;
    QString confirmDelete() const { return m_confirmDelete; }
    ProfileFooterModel *footer() const { return m_footer; }
    bool reduceMotion() const;

    // The screen came into view.
    Q_INVOKABLE void appear();
    // Both add buttons.
    Q_INVOKABLE void addBot();
    // A card's click, power button and delete button.
    Q_INVOKABLE void select(const QString &botId);
    Q_INVOKABLE void toggle(const QString &botId);
    Q_INVOKABLE void requestDelete(const QString &botId);
    // The alert's buttons; any other dismissal cancels.
    Q_INVOKABLE void cancelDelete();
    Q_INVOKABLE void confirmDeletion();
    // The selected bot's console and banner.
    Q_INVOKABLE void clearLog();
    Q_INVOKABLE void refreshSkills();
    Q_INVOKABLE void syncSkills();
    Q_INVOKABLE void restart();
    Q_INVOKABLE void dismissStartError();
    Q_INVOKABLE void openSettings();

Q_SIGNALS:
    void botsChanged();
    void selectionChanged();
    void selectedStateChanged();
    void confirmDeleteChanged();
    void reduceMotionChanged();
    void botConsoleChanged();
    // The shell opens the wizard for a new bot.
    void addBotRequested();
    // The shell opens the settings window.
    void openSettingsRequested();

private:
    enum class ScanEvent { scanned, refreshed };

    void setSelection(const QString &botId);
    void setPaneShown(bool shown);
    void feedConsole();
    void feedConsoleState();
    void scan(const BotConfig &bot, ScanEvent event);
    static QCoro::Task<> scanAndRecord(QPointer<BotManager> manager, AnalyticsTracking *analytics, BotConfig bot,
                                       QString event);
    static int skillCount(const BotManager &manager, const QString &botId);

    QPointer<BotManager> m_manager;
    AnalyticsTracking &m_analytics;
    BotListModel *m_bots;
    BotConsoleModel *m_console;
    ProfileFooterModel *m_footer;
    QString m_selectedBotId;
    bool m_paneShown = false; // the selected bot's pane (not the welcome pane) is shown
    QString m_confirmDelete;
    ConsoleServices m_consoleServices;
    QPointer<BotConsoleViewModel> m_botConsole;
};

} // namespace tessivane
