#pragma once

#include "Tessivane/bot/BotConfig.h"
#include "Tessivane/dashboard/AbilitiesPanelViewModel.h"
#include "Tessivane/dashboard/SkillsPanelViewModel.h"
#include "Tessivane/mcp/Skill.h"

#include <QAbstractItemModel>
#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace tessivane {

class AnalyticsTracking;
class FolderRevealing;
class Pasteboard;

// The selected bot's console: its four tabs, the log with Copy Log and Clear
// Log, and the content of the active tab, made afresh each time its tab is
// shown or the bot changes. Everything about the bot comes in from the
// dashboard; what the user asks of the bot goes out as signals.
class BotConsoleViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The dashboard creates the console's view model")

    Q_PROPERTY(QString botId READ botId NOTIFY botChanged FINAL)
    Q_PROPERTY(QString botName READ botName NOTIFY botChanged FINAL)
    // Rows of the log with the roles "line" (text) and "number" (1-based).
    Q_PROPERTY(QObject *lines READ linesObject NOTIFY linesChanged FINAL)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged FINAL)
    Q_PROPERTY(QString emptyLogText READ emptyLogText NOTIFY isRunningChanged FINAL)
    Q_PROPERTY(int activeTab READ activeTabIndex NOTIFY contentChanged FINAL)
    Q_PROPERTY(QStringList tabTitles READ tabTitles CONSTANT FINAL)
    Q_PROPERTY(QStringList tabIcons READ tabIcons CONSTANT FINAL)
    // Copy Log and Clear Log are offered only on the Console tab.
    Q_PROPERTY(bool showsLogTools READ showsLogTools NOTIFY contentChanged FINAL)
    Q_PROPERTY(bool showCopied READ showCopied NOTIFY showCopiedChanged FINAL)
    // Changes whenever the tab's content must be built afresh (also with the tab).
    Q_PROPERTY(int contentGeneration READ contentGeneration NOTIFY contentChanged FINAL)
    // The active tab's panel; null on the other tabs.
    Q_PROPERTY(tessivane::SkillsPanelViewModel *skillsPanel READ skillsPanel NOTIFY contentChanged FINAL)
    Q_PROPERTY(tessivane::AbilitiesPanelViewModel *abilitiesPanel READ abilitiesPanel NOTIFY contentChanged FINAL)
    // The Settings tab's form for the bot (a BotSettingsViewModel); null on the
    // other tabs, without a bot, or when nothing makes forms.
    Q_PROPERTY(QObject *settingsForm READ settingsForm NOTIFY contentChanged FINAL)

public:
    enum class Tab { console, skills, abilities, settings };
    Q_ENUM(Tab)

    BotConsoleViewModel(AnalyticsTracking *analytics, Pasteboard *pasteboard, FolderRevealing *folders,
                        QObject *parent = nullptr);
    ~BotConsoleViewModel() override;

    // Makes the settings form of one bot, owned by `parent`. The form lives on a
    // floor the console may not include, so the application hands in its maker.
    using SettingsFormFactory = std::function<QObject *(const BotConfig &bot, QObject *parent)>;
    void setSettingsFormFactory(SettingsFormFactory factory);

    static QString title(Tab tab);
    static QString icon(Tab tab);
    static QString analyticsEvent(Tab tab);

    // The dashboard's inputs.
    void setBot(const BotConfig &bot);
    void setLines(QAbstractItemModel *lines);
    void setRunning(bool running);
    void setSkills(const QList<Skill> &skills);
    void setScanningSkills(bool scanning);

    const BotConfig &bot() const { return m_bot; }
    QString botId() const { return m_bot.id; }
    QString botName() const { return m_bot.name; }
    QAbstractItemModel *lines() const { return m_lines; }
    QObject *linesObject() const { return m_lines; }
    bool isRunning() const { return m_running; }
    const QList<Skill> &skills() const { return m_skills; }
    bool isScanningSkills() const { return m_scanningSkills; }
    QString emptyLogText() const;
    Tab activeTab() const { return m_activeTab; }
    int activeTabIndex() const { return int(m_activeTab); }
    QStringList tabTitles() const;
    QStringList tabIcons() const;
    bool showsLogTools() const { return m_activeTab == Tab::console; }
    bool showCopied() const { return m_showCopied; }
    int contentGeneration() const { return m_contentGeneration; }
    SkillsPanelViewModel *skillsPanel() const { return m_skillsPanel; }
    AbilitiesPanelViewModel *abilitiesPanel() const { return m_abilitiesPanel; }
    QObject *settingsForm() const { return m_settingsForm; }

    // A tab button was pressed (also the active one: its event is recorded again).
    Q_INVOKABLE void selectTab(int tab);
    // A drag over the content ended with this total translation. Only a mostly
    // horizontal drag at least `minimumDistance` long changes the tab: leftwards
    // to the next, rightwards to the previous, never past either end. True when
    // the tab changed.
    Q_INVOKABLE bool swipe(qreal dx, qreal dy, qreal minimumDistance);
    // Puts the whole log on the clipboard and shows the confirmation for 1.5 s.
    Q_INVOKABLE void copyLog();
    Q_INVOKABLE void clearLog();
    // The log as Copy Log writes it: the lines joined by line feeds.
    QString logText() const;
    Q_INVOKABLE QColor lineColor(const QString &line) const;

    // Longer lines are shown cut (laying out a line of a megabyte would freeze
    // the window for many seconds); Copy Log still copies them whole.
    static constexpr qsizetype kShownLineLength = 16 * 1024;
    // A line as the log shows it: whole up to kShownLineLength characters, else
    // its start and "… (N more characters)"; without the one line feed that ends
    // it; breaking at a line feed wherever its selectable copy would break (a
    // carriage return, a paragraph separator).
    Q_INVOKABLE static QString shownLine(const QString &line);

Q_SIGNALS:
    void botChanged();
    void linesChanged();
    void isRunningChanged();
    void skillsChanged();
    void showCopiedChanged();
    void contentChanged();

    // For the dashboard to carry out.
    void clearLogRequested();
    void refreshSkillsRequested();
    void syncSkillsRequested();
    // The settings form's "Restart Now".
    void restartBotRequested();
    // A "[Tessivane] " line the console's panels want in the bot's log.
    void consoleLineRequested(const QString &line);

private:
    void setActiveTab(Tab tab);
    void rebuildContent();
    int lineRole() const;

    AnalyticsTracking *m_analytics;
    Pasteboard *m_pasteboard;
    FolderRevealing *m_folders;

    BotConfig m_bot;
    QPointer<QAbstractItemModel> m_lines;
    bool m_running = false;
    QList<Skill> m_skills;
    bool m_scanningSkills = false;

    Tab m_activeTab = Tab::console;
    bool m_showCopied = false;
    int m_contentGeneration = 0;
    QPointer<SkillsPanelViewModel> m_skillsPanel;
    QPointer<AbilitiesPanelViewModel> m_abilitiesPanel;
    QPointer<QObject> m_settingsForm;
    SettingsFormFactory m_settingsFormFactory;
};

} // namespace tessivane
